#pragma once
// Unpacking in memory: the inverse of pack(). Restores the VGM 1.50 file.
// Installed as <chipcrush/Unpacker.h>. As in <chipcrush/Packer.h>: refusals
// are one "Error: " line in a Result, never an exception; running out of
// memory throws std::bad_alloc; no state is kept between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// By file name: installed, these headers sit beside this one.
#include "PackOptions.h"
#include "Result.h"

namespace chipcrush {

// The version check of unpack() alone, on the first bytes of a packed file
// still being read: nothing while there are fewer than 12 bytes.
[[nodiscard]] std::optional<Error> checkPackedStart(std::span<const std::uint8_t> start);

// The mode a packed file was written in: dictionary mode exactly when the
// 7 bytes at its data start are the dictionary block header and each of the
// 256 entries after them is a DAC command or 0x00 (a run-length stream may
// begin with a data block of that type and size).
[[nodiscard]] PackMode detectPackMode(std::span<const std::uint8_t> packed);

// unpack(): restores the VGM 1.50 file from a file packed by pack().
//   packed:  the whole packed file; only read.
//   mode:    the mode it was packed in; detected with detectPackMode() when
//            not given. A wrong mode restores other bytes or is refused.
//   returns: the restored file. Its header reads version 0x150, EOF = size
//            - 4, a nonzero GD3 offset moved by the change in size, a loop
//            offset that lands on a command or code boundary moved with the
//            stream (any other nonzero one loses the dictionary block's
//            size); everything else is the input's. For an input of pack()
//            without a self-check mismatch, these are the input's bytes.
//   refusals: the header refusals of readHeader() with the version message
//     "Error: Only files packed by chipcrush (version 0x151) supported, this
//     one reads 0xNNN"  instead, and no GD3 check; then
//     "Error: Dictionary block missing at the data start 0x..."  and
//     "Error: Dictionary block at 0x... cut short (...)"  (dictionary mode);
//     "Error: Truncated packed stream: the file ends before the end command";
//     "Error: Truncated packed stream: the <run code | nibble block |
//     dictionary reference | data block | command> at 0x... runs past the
//     end of the file";
//     "Error: Illegal command: 0x67 0xNN at 0x..."  a data block without
//     its 0x66 marker;
//     "Error: The restored file would exceed 4294967295 bytes".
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
