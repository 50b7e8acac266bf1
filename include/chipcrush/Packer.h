#pragma once
// Packing in memory: a whole VGM file (1.01 to 1.71) in, the whole packed
// file out.
// No files, no console: the caller prints what it is given. Installed as
// <chipcrush/Packer.h>; link chipcrush::core (CMake) or `pkg-config chipcrush`.
//
// Errors are values: every refusal is a Result holding an Error whose
// message is one line beginning "Error: " (or "Illegal command: "), fit to
// print as it is, and whose kind (Result.h) says what sort of refusal it
// is. Nothing is thrown for a bad input. Running out of memory
// throws std::bad_alloc, as the standard containers do; an exception from
// the caller's progress hook passes through. The functions keep no state
// between calls and may run on several threads at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// By file name: installed, these headers sit beside this one.
#include "PackOptions.h"
#include "Result.h"

namespace chipcrush {

// The header fields a packing run works with, as absolute positions.
struct VgmLayout {
    std::uint32_t fileSize = 0;
    std::uint32_t dataStart = 0;
    std::uint32_t loopPos = 0;  // 0x1C when the song has no loop
};

// readHeader(): checks that `vgm` is a VGM file of a version taken (1.01 to
// 1.71) whose header can be trusted, and says where its parts lie.
//   vgm:     the whole file (not only its header: the sizes are checked).
//   returns: the layout; or, tried in this order, one of the refusals
//     "Error: File too short for a VGM header (N bytes)"  under 12 bytes;
//     "Error: Only VGM versions 1.01 to 1.71 supported (this file: 1.72)"
//       the version field is outside 0x101..0x171;
//     "Error: File too large (N bytes): VGM offsets are 32-bit"  4 GiB or more;
//     "Error: VGM header cut short (N bytes, a 1.50 header needs 56)" (before
//       1.50: "a 1.10 header needs 64"; "Error: VGM file ends with its
//       header (...)" when nothing follows those 64 bytes);
//     "Error: VGM data offset points into the header (...)"  or
//     "Error: VGM data offset points past the end of the file (...)";
//     for a version other than 1.50: "Error: Header field 0x.. gives a clock
//       to the ..., a chip this console does not have" or "... asks for a
//       second YM2612 (or SN76489) ..." (this console has one of each);
//     "Error: Truncated VGM file: the GD3 tag at 0x... runs past the end of
//     the file (N bytes)"  the GD3 offset or the tag's own length claims
//     more bytes than remain.
//   A wrong EOF offset is not refused: real logs carry them.
[[nodiscard]] Result<VgmLayout> readHeader(std::span<const std::uint8_t> vgm);

// The version check of readHeader() alone, on the first bytes of an input
// still being read: nothing while there are fewer than 12 bytes.
[[nodiscard]] std::optional<Error> checkInputStart(std::span<const std::uint8_t> start);

// The warning line for a self-check that found `mismatchOffset`: it names
// what does not come back, the loop offset, the GD3 offset, or the stream
// from an offset on.
[[nodiscard]] std::string selfCheckWarning(std::uint32_t mismatchOffset);

// What -prune took out of the log before packing it.
struct PruneReport {
    std::uint64_t writes = 0;  // register writes dropped
    std::uint64_t waits = 0;   // wait commands fewer (merged, or taken into DAC commands)
    std::uint64_t bytes = 0;   // bytes fewer in the log
};

struct PackedFile {
    std::vector<std::uint8_t> bytes;  // header, dictionary block, stream, trailer
    // Self-check: the input offset of the first command that the packed file
    // does not give back, if any (an input holding reserved code bytes). With
    // -prune, an offset of the pruned log, which is what comes back.
    std::optional<std::uint32_t> mismatchOffset;
    // "Warning: " lines of a log of another version than 1.50: header hints
    // it had that the packed (1.50) file cannot hold.
    std::vector<std::string> warnings{};
    std::optional<PruneReport> pruned = std::nullopt;  // with -prune
};

// pack(): packs a whole VGM file in the mode the options name. A version
// other than 1.50 is first made a 1.50 log (data at 0x40, fields defined
// after 1.50 dropped, DAC stream control 0x90..0x95 expanded into DAC
// commands that write the same bytes at the same samples): that log is what
// is packed, what the self-check compares with and what unpacking gives
// back. A 1.50 file packs as it is.
//   vgm:     the whole input file; it is only read, and may be freed once
//            pack() returns (the result holds its own bytes).
//   options: the mode (run-length by default), an optional progress hook
//            called ten times for a packed file (fewer when refused), and
//            whether to run the self-check (on by default).
//   returns: the packed file, as many bytes as it holds (never more than
//            the input plus the 263-byte dictionary block in dictionary
//            mode); with the self-check on, `mismatchOffset` names the
//            first input command that would not come back (an input holding
//            0x4D, 0x4E or 0xA0..0xAF as commands): the packed file is still
//            complete and usable, the caller decides whether to warn.
//   refusals: what readHeader() refuses, then
//     "Error: Truncated VGM stream: the file ends before the end command";
//     "Error: Truncated VGM stream: the command at 0x... runs past the end
//     of the file"  its operands or data block do not fit;
//     "Illegal command: 0x67 0xNN"  a data block without its 0x66 marker;
//     "Error: The packed file would exceed 4294967295 bytes";
//   and for a version other than 1.50, one "Error: " line naming the command
//   and its offset: a command for a chip other than the SN76489 and the
//   YM2612 (a second one included) or a PCM RAM write; a byte its version
//   does not define; a data block of a type other than YM2612 PCM data; a
//   DAC stream set up for anything but the YM2612 DAC (chip type 0x02, port
//   0, register 0x2A) or another bank, used before its setup, started at
//   frequency 0 or above 44,100 Hz, in reverse, from a block that does not
//   exist, or reading past its data; a loop whose replay would play the
//   streams otherwise than its first pass (the song's end leaves them
//   elsewhere); a loop or GD3 offset that points at no command or into the
//   stream.
//   With `options.prune`, the log is pruned first and the pruned log packed:
//   a YM2612 write that repeats the value of a register that only holds one
//   (0x30..0x8F, 0xB0..0xB6, port 0's 0x24..0x26) is dropped, and so is a
//   write of 0x27 that keeps channel 3's mode (not in a log that uses CSM
//   mode, where 0x24, 0x25 and 0x27 are all kept); waits in a row become the
//   fewest bytes of waits; a DAC command takes in the wait after it where
//   its own wait can hold both. Nothing is dropped or merged across the loop
//   point. Of folding and not folding waits into DAC commands, and of
//   pruning at all, the smallest packed file is kept. The pruned log is
//   played against the input (every write that changes a value or has an
//   effect, at its sample, from the start and twice from the loop point),
//   and besides the refusals above there are
//     "Error: The loop offset (0x...) points at no command of the stream, ..."
//     "Error: Pruning changed the sound: ..."  a fault of the pruning itself.
//   unpack() of the result gives back the pruned log.
//   The same input and options give the same bytes on every run and machine.
[[nodiscard]] Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const PackOptions& options);

// pack() for a caller that has read the header already: `layout` must be what
// readHeader() gave for this very `vgm`. Refuses as pack() does, less the
// header refusals.
[[nodiscard]] Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout,
                                      const PackOptions& options);

}  // namespace chipcrush
