#pragma once
// Packing in memory: a whole VGM 1.50 file in, the whole packed file out.
// No files, no console: the caller prints what it is given.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/PackOptions.h"
#include "driver/Result.h"

namespace chipcrush {

// The header fields a packing run works with, as absolute positions.
struct VgmLayout {
    std::uint32_t fileSize = 0;
    std::uint32_t dataStart = 0;
    std::uint32_t loopPos = 0;  // 0x1C when the song has no loop
};

// Checks that `vgm` is a VGM 1.50 file whose header can be trusted: the
// version first (when there are 12 bytes to read it), then the header size,
// the data offset and the file size. Refusals carry their "Error: " line.
[[nodiscard]] Result<VgmLayout> readHeader(std::span<const std::uint8_t> vgm);

struct PackedFile {
    std::vector<std::uint8_t> bytes;  // header, dictionary block, stream, trailer
    // Self-check: the input offset of the first command that the packed file
    // does not give back, if any (an input holding reserved code bytes).
    std::optional<std::uint32_t> mismatchOffset;
};

// Packs a whole VGM 1.50 file. Refuses what readHeader() refuses, a stream
// that runs past the end of the input, and a 0x67 not followed by 0x66.
[[nodiscard]] Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const PackOptions& options);

}  // namespace chipcrush
