#pragma once
// Unpacking in memory: the inverse of pack(). Restores the VGM 1.50 file.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/PackOptions.h"
#include "driver/Result.h"

namespace chipcrush {

// The version check of unpack() alone, on the first bytes of a packed file
// still being read: nothing while there are fewer than 12 bytes.
[[nodiscard]] std::optional<Error> checkPackedStart(std::span<const std::uint8_t> start);

// The mode a packed file was written in: dictionary mode exactly when the
// 7 bytes at its data start are the dictionary block header.
[[nodiscard]] PackMode detectPackMode(std::span<const std::uint8_t> packed);

// Restores the VGM 1.50 file from a packed file. Without a mode it is
// detected. The restored header reads version 0x150, EOF = size - 4, a
// nonzero GD3 offset moved by the change in size, a loop offset that lands on
// a command or code boundary moved with the stream (any other nonzero one
// loses the dictionary block's size). Malformed input (not version 0x151, a
// code cut off by the end, a missing or short dictionary block, no end
// command, a bad header, a result above 4 GiB) gives an "Error: " line.
[[nodiscard]] Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed,
                                                       std::optional<PackMode> mode = std::nullopt);

// The self-check: decodes `packed` in one pass, comparing with `original` as
// it goes, without building the restored file. Returns nothing when `packed`
// gives back `original` byte for byte (the original's EOF offset taken as
// the true one); else the offset in `original` of the first command that
// does not come back (for a packed file that stops decoding, where it stops;
// when only the header differs, the offset of the 32-bit field, e.g. 0x1C).
[[nodiscard]] std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t> packed, PackMode mode,
                                                         std::span<const std::uint8_t> original);

}  // namespace chipcrush
