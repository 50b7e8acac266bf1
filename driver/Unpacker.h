#pragma once
// Unpacking in memory: the inverse of pack(). Restores the VGM 1.50 file.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/PackOptions.h"
#include "driver/Result.h"

namespace chipcrush {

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

// The self-check of a packed file handed over in pieces while it is
// written, each compared while it is still in the cache. Gives what
// firstMismatch() gives for the whole file.
class PieceCheck {
public:
    struct Piece {
        // Whole commands and codes of the packed stream (the first piece
        // starts after the dictionary block, the last holds the end command
        // and the trailer).
        std::span<const std::uint8_t> stream;
        std::size_t to = 0;                        // the piece gives back the original up to here
        bool last = false;                         // holds the end command; `to` is then not read
        std::optional<std::size_t> loop;           // the loop point's position in `stream`
        std::span<const std::uint8_t> dictionary;  // dictionary mode: the 256 entries
    };

    // The stream's first piece gives back the original from `streamStart`
    // (its data start). `original` must outlive the check.
    PieceCheck(std::span<const std::uint8_t> original, PackMode mode, std::size_t streamStart);

    // Pieces in order. After a difference the rest are not decoded.
    void check(const Piece& piece);

    // After the last piece: `header` is the packed file's first data-start
    // bytes as finally written, `packedSize` its size.
    [[nodiscard]] std::optional<std::uint32_t> finish(std::span<const std::uint8_t> header, std::size_t packedSize,
                                                      std::size_t blockSize) const;

private:
    std::span<const std::uint8_t> original_;
    PackMode mode_;
    std::size_t pos_;  // where the next piece starts giving back the original
    std::optional<std::size_t> mismatch_;
    std::optional<std::size_t> restoredLoop_;
    bool streamBack_ = false;  // the last piece came and gave back the rest
};

}  // namespace chipcrush
