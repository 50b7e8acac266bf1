#pragma once
// The packed file's header: where its parts lie, read and checked once, and
// the header fields the restored file gets.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "chipcrush/PackOptions.h"
#include "chipcrush/Result.h"

namespace chipcrush::unpacking {

inline constexpr std::size_t kNoLoop = std::numeric_limits<std::size_t>::max();

// Where the parts of a packed file lie.
struct PackedLayout {
    std::size_t dataStart = 0;
    std::size_t streamStart = 0;               // after the dictionary block, if any
    std::size_t blockSize = 0;                 // 0 or the dictionary block's 263 bytes
    std::span<const std::uint8_t> dictionary;  // the 256 entries in dictionary mode
    std::size_t loopPos = kNoLoop;             // packed position of the loop point, if it can be one
};

// The version check of readPackedHeader() alone, on a file's first bytes.
[[nodiscard]] std::optional<Error> checkPackedVersion(std::span<const std::uint8_t> start);

// Checks the header of a packed file written in `mode` (version 0x151, the
// header checks every reader makes, and in dictionary mode a whole
// dictionary block at the data start) and gives where its parts lie.
[[nodiscard]] Result<PackedLayout> readPackedHeader(std::span<const std::uint8_t> packed, PackMode mode);

// Header fields of the restored file; everything else is the packed file's.
// `restoredLoop` is the restored position of the loop point when the stream
// met it.
void restoreHeader(std::span<std::uint8_t> header, std::size_t packedSize, std::size_t restoredSize,
                   std::size_t blockSize, std::optional<std::size_t> restoredLoop);

}  // namespace chipcrush::unpacking
