#pragma once
// The output of a streamed pack: handed to the sink a piece at a time and
// checked as it goes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "driver/HelperThread.h"
#include "driver/OutputAssembly.h"
#include "driver/PackStream.h"
#include "driver/PieceCheck.h"

namespace chipcrush::packing {

// The output of a streaming run: handed to the sink a piece at a time, each
// checked as it goes. The first piece's front (header and block room) is
// kept here to be filled in at the end and written over.
class StreamedOutput {
public:
    StreamedOutput(PackSink& sink, std::span<const std::uint8_t> in, const VgmLayout& layout,
                   const PackOptions& options, std::size_t pieceBytes)
        : sink_(sink), pieceBytes_(std::max<std::size_t>(pieceBytes, 1)),
          frontSize_(layout.dataStart +
                     (options.mode != PackMode::RunLength ? format::kDictionaryBlockSize : std::size_t{0})),
          headerSize_(layout.dataStart), loopPoint_(layout.loopPos > vgm::kLoopOffsetField), in_(in)
    {
        if (options.selfCheck)
            check_.emplace(in, options.mode, layout.dataStart);
    }

    // Room for the buffer the walk fills while the helper holds the other.
    void reserve(std::size_t bytes) { spare_.reserve(bytes); }

    // Plain commands are taken a piece at a time, so that a piece is handed
    // over before it grows much past its size.
    [[nodiscard]] std::uint64_t stopBefore(std::uint64_t pos) const noexcept { return pos + pieceBytes_; }
    [[nodiscard]] static constexpr std::uint64_t until() noexcept { return UINT64_MAX; }

    template <class ConcreteCodec>
    void boundary(OutputBuffer& out, const ConcreteCodec& codec, std::uint64_t pos, std::uint32_t loopOut)
    {
        if (out.size() < pieceBytes_)
            return;
        std::span<const std::uint8_t> dictionary;
        if (const DictionaryEntries* entries = codec.dictionary(0); entries && check_) {
            // Entries once stored never change, and every reference so far
            // names stored ones: the block as it stands serves this piece.
            for (std::size_t k = 0; k < entries->size(); ++k)
                dictionary_[k] = static_cast<std::uint8_t>((*entries)[k] & 0xFF);  // an empty 0x100 gives 0x00
            dictionary = dictionary_;
        }
        handOver(out, dictionary, pos, loopOut, false);
    }

    [[nodiscard]] std::span<std::uint8_t> front(OutputBuffer& out, std::size_t frontSize)
    {
        return handedOver(out) ? std::span<std::uint8_t>(front_) : out.bytes().first(frontSize);
    }

    // The last piece, then the front written over if it went out earlier.
    // `block`: the dictionary block (dictionary mode).
    void finish(OutputBuffer& out, std::uint32_t loopOut, std::span<const std::uint8_t> block)
    {
        const bool overwrite = handedOver(out);
        handOver(out, block.empty() ? block : block.subspan(format::kDictionaryBlockHeader.size()), in_.size(), loopOut,
                 true);
        if (overwrite)
            sink_.writeAt(0, front_);
    }

    [[nodiscard]] std::optional<std::uint32_t> mismatch(std::uint64_t total) const
    {
        if (!check_)
            return std::nullopt;
        return check_->finish(std::span<const std::uint8_t>(front_).first(frontHeaderSize()),
                              static_cast<std::size_t>(total), blockSize());
    }

private:
    [[nodiscard]] static bool handedOver(const OutputBuffer& out) noexcept { return out.position() != out.size(); }
    [[nodiscard]] std::size_t blockSize() const noexcept { return frontSize_ - headerSize_; }
    [[nodiscard]] std::size_t frontHeaderSize() const noexcept { return headerSize_; }

    void handOver(OutputBuffer& out, std::span<const std::uint8_t> dictionary, std::uint64_t pos, std::uint32_t loopOut,
                  bool last)
    {
        const std::span<const std::uint8_t> bytes = out.bytes();
        const std::uint64_t at = out.position() - bytes.size();
        std::size_t skip = 0;
        if (at == 0) {
            // The front is final only at the end; the last piece brings it
            // along complete when nothing went out before it.
            front_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frontSize_));
            skip = frontSize_;
        }
        PieceCheck::Piece piece;
        piece.stream = bytes.subspan(skip);
        piece.to = static_cast<std::size_t>(pos);
        piece.last = last;
        const std::uint64_t streamAt = at + skip;
        if (loopPoint_ && loopOut > vgm::kLoopOffsetField && loopOut >= streamAt &&
            loopOut <= streamAt + piece.stream.size())
            piece.loop = static_cast<std::size_t>(loopOut - streamAt);
        if (last) {
            // The walk is over: nothing left to overlap with.
            helper_.wait();
            piece.dictionary = dictionary;
            checkAndWrite(piece, bytes);
            out.handOver();
            return;
        }
        // The helper checks and writes this piece while the walk fills the
        // other buffer; the piece's bytes stay where they are when their
        // vector moves. The dictionary as it stands goes along by value.
        helper_.wait();
        std::vector<std::uint8_t> full = out.exchange(std::move(spare_));
        const bool hasDictionary = !dictionary.empty();
        std::array<std::uint8_t, format::kDictionarySize> entries{};
        if (hasDictionary)
            std::copy(dictionary.begin(), dictionary.end(), entries.begin());
        helper_.run([this, piece, full = std::move(full), entries, hasDictionary]() mutable {
            if (hasDictionary)
                piece.dictionary = entries;
            checkAndWrite(piece, full);
            full.clear();
            spare_ = std::move(full);
        });
    }

    void checkAndWrite(const PieceCheck::Piece& piece, std::span<const std::uint8_t> bytes)
    {
        if (check_)
            check_->check(piece);
        sink_.append(bytes);
    }

    PackSink& sink_;
    std::size_t pieceBytes_;
    std::size_t frontSize_;
    std::size_t headerSize_;
    bool loopPoint_;
    std::span<const std::uint8_t> in_;
    std::vector<std::uint8_t> front_;
    std::optional<PieceCheck> check_;
    std::array<std::uint8_t, format::kDictionarySize> dictionary_{};
    std::vector<std::uint8_t> spare_;  // the other output buffer, while the helper does not hold it
    HelperThread helper_;              // last: joined before the rest goes
};

template <class ConcreteCodec, class... CodecArgs>
Result<PackSummary> streamWith(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                               PackSink& sink, std::size_t pieceBytes, const CodecArgs&... codecArgs)
{
    OutputBuffer out;
    // A piece and the most one more run of plain commands adds to it, or
    // the whole output when it is smaller.
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(in.size(), 2 * std::min<std::uint64_t>(pieceBytes, in.size())) + layout.dataStart +
        format::kDictionaryBlockSize);
    out.reserve(room);
    StreamedOutput pieces(sink, in, layout, options, pieceBytes);
    pieces.reserve(room);
    const Result<std::uint64_t> total = packStream<ConcreteCodec>(in, layout, options, out, pieces, codecArgs...);
    if (!total)
        return total.error();
    std::optional<std::uint32_t> mismatch;
    if (options.selfCheck)
        mismatch = misreadAsDictionary(in, layout, options.mode);
    return PackSummary{total.value(), mismatch ? mismatch : pieces.mismatch(total.value())};
}

}  // namespace chipcrush::packing
