#pragma once
// The self-check of a packed file that is written a piece at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "chipcrush/PackOptions.h"

namespace chipcrush {

// The one self-check: of a packed file handed over in pieces while it is
// written, each compared while it is still in the cache, or of a whole file
// as one piece (firstMismatch()). The verdict does not depend on the pieces.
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

    // The original is still being written: it now reaches as far as
    // `original`, which starts with what it held before.
    void originalSoFar(std::span<const std::uint8_t> original) noexcept { original_ = original; }

    // Pieces in order. After a difference the rest are not decoded.
    void check(const Piece& piece);

    // Takes on the verdict of `next`, a check of the pieces that follow
    // this one's, started where they end and run on its own (on another
    // thread): afterwards this check stands as if it had checked them
    // itself. The first difference stays the first in stream order.
    void join(const PieceCheck& next);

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
