#pragma once
// The one finishing path of every pack: whatever walk made the packed
// stream (in order on one thread, or in segments side by side), its pieces
// come here in stream order. The finisher alone owns the front (the header
// and the dictionary block), the header fields that move with the sizes,
// the loop point's place in the output, the size limit and the self-check.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "chipcrush/Unpacker.h"
#include "codec/DictCodec.h"
#include "codec/DictParse.h"
#include "codec/PackedFormat.h"
#include "driver/PackSink.h"
#include "driver/PieceCheck.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::packing {

// The mode a codec writes: the codec type is the one place it is decided.
template <class ConcreteCodec> constexpr PackMode modeOf() noexcept
{
    return std::is_same_v<ConcreteCodec, DictCodec> || std::is_same_v<ConcreteCodec, DictParseCodec>
               ? PackMode::Dictionary
               : PackMode::RunLength;
}

// The dictionary block's bytes after its header: the 256 entries, an
// empty one as 0x00.
inline void entryBytes(const DictionaryEntries& entries, std::span<std::uint8_t, format::kDictionarySize> into)
{
    for (std::size_t k = 0; k < entries.size(); ++k)
        into[k] = static_cast<std::uint8_t>(entries[k] & 0xFF);
}

class PackFinisher {
public:
    // `in` and `sink` must outlive the finisher.
    PackFinisher(std::span<const std::uint8_t> in, const VgmLayout& layout, PackMode mode, bool selfCheck,
                 PackSink& sink)
        : in_(in), layout_(layout), mode_(mode),
          blockSize_(mode == PackMode::Dictionary ? format::kDictionaryBlockSize : 0), sink_(sink),
          front_(std::size_t{layout.dataStart} + blockSize_)
    {
        copyHeader();
        if (selfCheck)
            check_.emplace(in, mode, layout.dataStart);
    }

    // An input still being written (pruned on another thread): the pieces
    // from here on give back `in`, as far as it is final; its header is
    // the one given so far until inputWhole().
    void inputSoFar(std::span<const std::uint8_t> in)
    {
        in_ = in;
        if (check_)
            check_->originalSoFar(in);
    }
    // ... and now whole, with its final header: before the last piece.
    void inputWhole(std::span<const std::uint8_t> in, const VgmLayout& layout)
    {
        inputSoFar(in);
        layout_ = layout;
        copyHeader();
    }

    [[nodiscard]] PackMode mode() const noexcept { return mode_; }
    [[nodiscard]] bool checks() const noexcept { return check_.has_value(); }
    // The header and the dictionary block's room: the packed stream starts here.
    [[nodiscard]] std::size_t frontSize() const noexcept { return front_.size(); }
    // Where a loop point the walk never meets lands: it keeps its place,
    // moved by the dictionary block.
    [[nodiscard]] std::uint32_t unmetLoop() const noexcept
    {
        return layout_.loopPos + static_cast<std::uint32_t>(blockSize_);
    }

    // The front goes out first, as room: it is final only at the end.
    void start() { append(front_); }

    // The piece of the packed stream `stream` that starts at output
    // position `at` and gives back the input up to `to`, with the loop point
    // as it stands (`loopOut`): the loop offset, met or not, goes to each
    // piece whose bytes reach it, as the header will give it to the whole
    // file's decoder.
    [[nodiscard]] PieceCheck::Piece piece(std::span<const std::uint8_t> stream, std::uint64_t at, std::uint64_t loopOut,
                                          std::size_t to, bool last) const
    {
        PieceCheck::Piece p;
        p.stream = stream;
        p.to = to;
        p.last = last;
        if (layout_.loopPos > vgm::kLoopOffsetField && loopOut > vgm::kLoopOffsetField && loopOut >= at &&
            loopOut <= at + stream.size())
            p.loop = static_cast<std::size_t>(loopOut - at);
        return p;
    }

    // The next piece in stream order: checked, then handed to the sink.
    void take(const PieceCheck::Piece& piece)
    {
        if (check_)
            check_->check(piece);
        append(piece.stream);
    }

    // The next piece in stream order, already in the sink's memory (it was
    // written there): only checked.
    void takeInPlace(const PieceCheck::Piece& piece)
    {
        if (check_)
            check_->check(piece);
        written_ += piece.stream.size();
    }
    // The sink's memory, if it lends it (PackSink::memory()).
    [[nodiscard]] std::vector<std::uint8_t>* sinkMemory() noexcept { return sink_.memory(); }

    // The next pieces in stream order, checked already by `checked` (run
    // on its own from where they start) with the loop points `checkedLoops`:
    // its verdict stands when those are the loop points they get here, else
    // they are checked again.
    void takeChecked(std::span<const PieceCheck::Piece> pieces, const std::optional<PieceCheck>& checked,
                     std::span<const std::optional<std::size_t>> checkedLoops)
    {
        if (check_) {
            const bool agreed =
                checked && std::equal(pieces.begin(), pieces.end(), checkedLoops.begin(), checkedLoops.end(),
                                      [](const PieceCheck::Piece& p, const auto& loop) { return p.loop == loop; });
            if (agreed) {
                check_->join(*checked);
            } else {
                for (const PieceCheck::Piece& p : pieces)
                    check_->check(p);
            }
        }
        for (const PieceCheck::Piece& p : pieces)
            append(p.stream);
    }

    // Output bytes so far, the front included.
    [[nodiscard]] std::uint64_t written() const noexcept { return written_; }

    // After the last piece: the size limit, the dictionary block (`entries`
    // in dictionary mode) and the header fields written over the front, and
    // the self-check's verdict.
    [[nodiscard]] Result<PackSummary> finish(std::uint64_t loopOut, const DictionaryEntries* entries)
    {
        if (written_ > vgm::kMaxFileSize)
            return error<Msg::PackedTooLarge>();
        const auto total = static_cast<std::uint32_t>(written_);
        if (blockSize_ != 0 && entries) {
            const auto block = std::span<std::uint8_t>(front_).subspan(layout_.dataStart);
            std::copy(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end(), block.begin());
            entryBytes(*entries, block.subspan(format::kDictionaryBlockHeader.size()).first<format::kDictionarySize>());
        }
        vgm::writeLe32(front_, vgm::kEofOffsetField, total - std::uint32_t{vgm::kEofOffsetField});
        if (const std::uint32_t gd3 = vgm::readLe32(front_, vgm::kGd3OffsetField); gd3 != 0)
            vgm::writeLe32(front_, vgm::kGd3OffsetField, gd3 + total - layout_.fileSize);
        if (layout_.loopPos > vgm::kLoopOffsetField)
            vgm::writeLe32(front_, vgm::kLoopOffsetField,
                           static_cast<std::uint32_t>(loopOut) - std::uint32_t{vgm::kLoopOffsetField});
        sink_.writeAt(0, front_);
        return PackSummary{written_, verdict()};
    }

private:
    void copyHeader()
    {
        const std::span<const std::uint8_t> header = in_.first(layout_.dataStart);
        std::copy(header.begin(), header.end(), front_.begin());
        vgm::writeLe32(front_, vgm::kVersionField, vgm::kVersionPacked);
    }

    void append(std::span<const std::uint8_t> bytes)
    {
        sink_.append(bytes);
        written_ += bytes.size();
    }

    [[nodiscard]] std::optional<std::uint32_t> verdict() const
    {
        if (!check_)
            return std::nullopt;
        // chipcrush-unpack takes a run-length file whose stream starts with
        // a data block shaped like the dictionary block for a dictionary-mode
        // file, and restores it wrong: the verdict then is the data start.
        // The packed stream starts with the input's first command unchanged,
        // so the input tells.
        if (mode_ == PackMode::RunLength && detectPackMode(in_) == PackMode::Dictionary)
            return layout_.dataStart;
        return check_->finish(std::span<const std::uint8_t>(front_).first(layout_.dataStart),
                              static_cast<std::size_t>(written_), blockSize_);
    }

    std::span<const std::uint8_t> in_;
    VgmLayout layout_;
    PackMode mode_;
    std::size_t blockSize_;
    PackSink& sink_;
    std::vector<std::uint8_t> front_;
    std::optional<PieceCheck> check_;
    std::uint64_t written_ = 0;
};

}  // namespace chipcrush::packing
