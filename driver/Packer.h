#pragma once
// Packing in memory: a whole VGM 1.50 file in, the whole packed file out.
// No files, no console: the caller prints what it is given.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/PackOptions.h"
#include "driver/PackSink.h"
#include "driver/Result.h"

namespace chipcrush {

// The header fields a packing run works with, as absolute positions.
struct VgmLayout {
    std::uint32_t fileSize = 0;
    std::uint32_t dataStart = 0;
    std::uint32_t loopPos = 0;  // 0x1C when the song has no loop
};

// Checks that `vgm` is a VGM 1.50 file whose header can be trusted, and gives
// where its parts lie. Refuses, each with its "Error: " line and in this
// order: fewer than 12 bytes (no version to read); a version other than 1.50;
// a file above 4 GiB; a header shorter than 0x38 bytes; a data start inside
// the header or at or past the end of the file; a GD3 tag cut by the end of
// the file (vgm::checkGd3Claim). A wrong EOF offset is not refused.
[[nodiscard]] Result<VgmLayout> readHeader(std::span<const std::uint8_t> vgm);

struct PackedFile {
    std::vector<std::uint8_t> bytes;  // header, dictionary block, stream, trailer
    // Self-check: the input offset of the first command that the packed file
    // does not give back, if any (an input holding reserved code bytes).
    std::optional<std::uint32_t> mismatchOffset;
};

// Packs a whole VGM 1.50 file whose header readHeader() gave as `layout`
// (the layout must come from this very `vgm`). Refuses a stream that runs
// past the end of the input and a 0x67 not followed by 0x66.
[[nodiscard]] Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout,
                                      const PackOptions& options);

// The same, reading the header first: refuses what readHeader() refuses too.
[[nodiscard]] Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const PackOptions& options);

// What a packing run that streamed its output tells its caller.
struct PackSummary {
    std::uint64_t size = 0;                       // bytes of the packed file
    std::optional<std::uint32_t> mismatchOffset;  // as in PackedFile
};

// The packed stream goes out in pieces of about this many bytes.
inline constexpr std::size_t kPackPieceBytes = 256 * 1024;

// Packs as pack() does, handing the packed file to `sink` in pieces of about
// `pieceBytes` while the walk goes on: each ends after whole commands, the
// header and the dictionary block are written over at the end (room is kept
// for them in front), and the self-check compares each piece as it goes. The
// bytes are pack()'s, whatever the piece size. A refused input may leave
// pieces in the sink: its owner discards them.
[[nodiscard]] Result<PackSummary> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout,
                                       const PackOptions& options, PackSink& sink,
                                       std::size_t pieceBytes = kPackPieceBytes);

}  // namespace chipcrush
