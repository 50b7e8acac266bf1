#pragma once
// Unpacking in memory: the inverse of pack(). Restores the VGM 1.50 file.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/Codec.h"
#include "driver/Result.h"

namespace chipcrush {

// The mode a packed file was written in: dictionary mode exactly when the
// 7 bytes at its data start are the dictionary block header.
[[nodiscard]] PackMode detectPackMode(std::span<const std::uint8_t> packed);

// Restores the VGM 1.50 file from a packed file. Without a mode it is
// detected. Malformed input (a code cut off by the end, a missing or short
// dictionary block, no end command, a bad header) gives an "Error: " line.
[[nodiscard]] Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed,
                                                       std::optional<PackMode> mode = std::nullopt);

// The self-check: decodes `packed` in one pass, comparing with `original` as
// it goes, without building the restored file. Returns nothing when `packed`
// gives back `original` byte for byte (the original's EOF offset taken as
// the true one); else the offset in `original` of the first command that
// does not come back.
[[nodiscard]] std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t> packed, PackMode mode,
                                                         std::span<const std::uint8_t> original);

}  // namespace chipcrush
