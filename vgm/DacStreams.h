#pragma once
// The command stream of a log of any version taken, rewritten as a 1.50
// stream: every command read with its own version's length, anything for a
// chip other than this console's two refused, and DAC stream control
// (0x90..0x95) expanded into the DAC commands 0x80..0x8F that make the same
// writes at the same samples.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chipcrush/Result.h"

namespace chipcrush::vgm {

// Streams run at most one write per sample: a DAC command takes a sample.
inline constexpr std::uint32_t kMaxStreamFrequency = 44100;

struct ExpandedStream {
    std::vector<std::uint8_t> commands;  // the header room, then the stream through the end command
    std::size_t endCommandAt = 0;        // the input's end command
    std::optional<std::size_t> loopAt;   // offset in `commands` of the loop point
};

// Rewrites the stream of `file` (version `version`, data at `dataStart`).
//   loopPos: the input's loop point, nothing for a log without a loop; it
//            must be a command of the stream (the end command included).
//   maxBytes: a bound on the rewritten commands with the header room; past
//            it the rewrite is refused.
//   headerRoom: zero bytes in front of the commands, for the caller's header.
// A stream's writes follow the player's timing: write k of a stream started
// at sample t0 at frequency f falls at t0 + ceil((k - 1/2) x 44100 / f),
// after the log's own commands of that sample; a change of frequency keeps
// the progress made and goes on at the new rate. Refuses, with one line
// naming what and where: a command for another chip or PCM RAM, a byte the
// version leaves undefined, a data block of a type other than YM2612 PCM
// data, a stream set up for anything but the YM2612 DAC or reading another
// bank, a stream used before its setup, started at frequency 0 or above
// 44,100 Hz, in reverse, from a block that does not exist, or reading past
// its data; and a loop that its first pass and its replays would play
// differently (see the .cpp).
[[nodiscard]] Result<ExpandedStream> expandStream(std::span<const std::uint8_t> file, std::uint32_t version,
                                                  std::size_t dataStart, std::optional<std::size_t> loopPos,
                                                  std::uint64_t maxBytes, std::size_t headerRoom = 0);

}  // namespace chipcrush::vgm
