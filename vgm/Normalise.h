#pragma once
// A log of any version from 1.01 to 1.71 made into the 1.50 log the packer
// and its codecs know: the header in the 1.50 layout with the data at 0x40,
// the stream read with its own version's command lengths, DAC stream control
// expanded into DAC commands. A 1.50 log never comes here: it packs as it is.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chipcrush/Result.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::vgm {

// Every version the packer takes (1.50 among them).
inline constexpr VersionRange kTakenVersions{0x101, 0x171};

// The refusal of a version outside kTakenVersions.
[[nodiscard]] Error unsupportedVersion(std::uint32_t found);

// The header checks of a log of a version other than 1.50, beyond
// checkHeader(): every chip it gives a clock is one of this console's, and
// there is one of each at most. `dataStart` is what checkHeader() gave;
// fields at or past it read as 0, as do fields the version does not define.
[[nodiscard]] std::optional<Error> checkConsoleHeader(std::span<const std::uint8_t> file, std::uint32_t dataStart);

struct NormalisedLog {
    std::vector<std::uint8_t> bytes;    // a VGM 1.50 file
    std::vector<std::string> warnings;  // "Warning: " lines: what was dropped that a player would have used
};

// normalise(): `file` as a VGM 1.50 file.
//   The header: version 0x150, data at 0x40 (offset 0x0C), the clocks (a
//   YM2612 clock before 1.10 moves from 0x10 to 0x2C, and the PSG's feedback
//   and shift width those versions imply, 0x0009 and 16, are filled in),
//   the rate, total and loop samples as they were, EOF, GD3 and loop offsets
//   for the new layout; every field defined after 1.50 is dropped, a nonzero
//   volume modifier, loop base or loop modifier with a warning. The stream as
//   expandStream() rewrites it; everything after the end command as it was.
//   Refuses what checkHeader(), checkConsoleHeader(), checkGd3Claim() and
//   expandStream() refuse, a GD3 offset into the header or the stream, and
//   a result past `maxBytes`.
[[nodiscard]] Result<NormalisedLog> normalise(std::span<const std::uint8_t> file,
                                              std::uint64_t maxBytes = kMaxFileSize);

}  // namespace chipcrush::vgm
