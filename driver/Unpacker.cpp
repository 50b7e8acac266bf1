#include "chipcrush/Unpacker.h"
#include "driver/PieceCheck.h"

#include <vector>

#include "driver/PackedHeader.h"
#include "driver/StreamDecoder.h"
#include "driver/UnpackSinks.h"
#include "vgm/VgmHeader.h"

namespace chipcrush {

using namespace unpacking;

Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed, std::optional<PackMode> mode)
{
    const PackMode packMode = mode.value_or(detectPackMode(packed));
    Result<PackedLayout> layout = readPackedHeader(packed, packMode);
    if (!layout)
        return layout.error();

    // First the size the codes add up to (refused past the limit before
    // anything is allocated), then the file, allocated once.
    SizeSink size(layout.value().dataStart);
    if (Result<DecodeEnd> sized = decode(packed, layout.value(), packMode, size); !sized)
        return sized.error();
    std::vector<std::uint8_t> restored;
    restored.reserve(static_cast<std::size_t>(size.position()));  // at most the limit: it fits
    restored.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(layout.value().dataStart));
    AppendSink sink(restored);
    Result<DecodeEnd> end = decode(packed, layout.value(), packMode, sink);
    if (!end)
        return end.error();
    restoreHeader(restored, packed.size(), restored.size(), layout.value().blockSize, end.value().restoredLoop);
    return restored;
}

namespace {

// The header the packed file `header` restores to against the original's:
// the offset of the first 32-bit field that differs.
std::optional<std::uint32_t> headerMismatch(std::span<const std::uint8_t> packedHeader, std::size_t packedSize,
                                            std::span<const std::uint8_t> original, std::size_t blockSize,
                                            std::optional<std::size_t> restoredLoop)
{
    // Small: restoring a copy costs nothing.
    std::vector<std::uint8_t> header(packedHeader.begin(), packedHeader.end());
    restoreHeader(header, packedSize, original.size(), blockSize, restoredLoop);
    for (std::size_t i = 0; i < header.size(); ++i) {
        // The restored EOF offset is the true one (size - 4), whatever the
        // original's says: real logs exist whose own is wrong.
        if (i >= vgm::kEofOffsetField && i < vgm::kEofOffsetField + 4)
            continue;
        if (header[i] != original[i])
            return static_cast<std::uint32_t>(i & ~std::size_t{3});  // the 32-bit field that differs
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t> packed, PackMode mode,
                                           std::span<const std::uint8_t> original)
{
    Result<PackedLayout> layout = readPackedHeader(packed, mode);
    if (!layout)
        return 0;

    const std::size_t headerSize = layout.value().dataStart;
    if (original.size() < headerSize)
        return static_cast<std::uint32_t>(original.size());

    // A whole file is one piece: the check of the pieces of a pack that
    // streams is the only one there is.
    const std::size_t streamStart = layout.value().streamStart;
    PieceCheck check(original, mode, headerSize);
    PieceCheck::Piece whole;
    whole.stream = packed.subspan(streamStart);
    whole.last = true;
    whole.dictionary = layout.value().dictionary;
    if (const std::size_t loop = layout.value().loopPos; loop != kNoLoop && loop >= streamStart)
        whole.loop = loop - streamStart;
    check.check(whole);
    return check.finish(packed.first(headerSize), packed.size(), layout.value().blockSize);
}

PieceCheck::PieceCheck(std::span<const std::uint8_t> original, PackMode mode, std::size_t streamStart)
    : original_(original), mode_(mode), pos_(streamStart)
{
}

void PieceCheck::check(const Piece& piece)
{
    if (mismatch_)
        return;  // the first difference is the one reported
    PackedLayout layout;
    layout.dictionary = piece.dictionary;
    std::span<const std::uint8_t> stream = piece.stream;
    std::vector<std::uint8_t> ended;
    if (piece.loop) {
        layout.loopPos = *piece.loop;
        if (!piece.last) {
            // The decoder says where the loop point came back only when it
            // reaches an end command: this piece gets one for the check.
            ended.assign(stream.begin(), stream.end());
            ended.push_back(vgm::kEndCommand);
            stream = ended;
        }
    }
    CompareSink sink(original_, pos_);
    const Result<DecodeEnd> end = decode(stream, layout, mode_, sink);
    if (end && !restoredLoop_)
        restoredLoop_ = end.value().restoredLoop;
    if (piece.last) {
        if (!end) {
            mismatch_ = sink.position();
            return;
        }
        sink.finish();
        mismatch_ = sink.mismatch();
        streamBack_ = !mismatch_;
        return;
    }
    // Everything up to `to` must have come back: the piece then stops
    // there (before the end command it lacks, or at the one it was given).
    const std::optional<std::size_t> at = sink.mismatch();
    const bool whole =
        at ? *at == piece.to : sink.position() == piece.to || (!ended.empty() && sink.position() == piece.to + 1);
    if (!whole)
        mismatch_ = at.value_or(sink.position());
    pos_ = piece.to;
}

void PieceCheck::join(const PieceCheck& next)
{
    if (mismatch_)
        return;
    mismatch_ = next.mismatch_;
    if (!restoredLoop_)
        restoredLoop_ = next.restoredLoop_;
    streamBack_ = next.streamBack_;
    pos_ = next.pos_;
}

std::optional<std::uint32_t> PieceCheck::finish(std::span<const std::uint8_t> header, std::size_t packedSize,
                                                std::size_t blockSize) const
{
    if (mismatch_)
        return static_cast<std::uint32_t>(*mismatch_);
    if (!streamBack_)
        return static_cast<std::uint32_t>(pos_);  // the last piece never came
    return headerMismatch(header, packedSize, original_, blockSize, restoredLoop_);
}

}  // namespace chipcrush
