#pragma once
// The pack in stream order: one walk feeds the codec from the data start to
// the end command, and its output goes to the finisher a piece at a time,
// each checked and written on a helper while the walk fills the other
// buffer. The input may still be being written (a log pruned on another
// thread): the walk then takes it a part at a time, as it becomes final,
// with the same codec, so that the bytes are those of one walk.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/ThreadPool.h"
#include "driver/PackFinisher.h"
#include "driver/SegmentedPack.h"
#include "driver/StreamWalk.h"

namespace chipcrush::packing {

// An input as far as it is final.
struct InputSoFar {
    // From the file's start: whole commands up to a command that is not a
    // DAC command (the codec holds nothing pending after it); with
    // `whole`, the whole file, its header final.
    std::span<const std::uint8_t> bytes;
    std::uint32_t loopPos = 0;  // the loop point's place, once known; 0 before
    bool whole = false;
    bool endedShort = false;  // no more comes, and the file is not whole
};

// An input that is all there from the start.
struct WholeInput {
    static constexpr bool kGrows = false;
    std::span<const std::uint8_t> in;
    const VgmLayout& layout;
    [[nodiscard]] InputSoFar await(std::size_t) const { return InputSoFar{in, layout.loopPos, true}; }
};

// What the walk hands over at its boundaries: a piece once the output
// holds `pieceBytes`, with the dictionary as it stands for its check.
class InOrderPieces {
public:
    // `memory`: the sink's buffer the walk writes into, when it lends it;
    // the output then goes to the finisher in one piece at the end.
    InOrderPieces(PackFinisher& finisher, ThreadPool& pool, std::size_t pieceBytes, std::size_t room,
                  std::vector<std::uint8_t>* memory)
        : finisher_(finisher), pieceBytes_(memory ? SIZE_MAX : std::max<std::size_t>(pieceBytes, 1)), memory_(memory),
          alone_(pool.size() == 1), helper_(pool)
    {
        // With no helper thread a piece is taken at once: one buffer serves.
        if (!memory && !alone_)
            spare_.reserve(room);
    }
    InOrderPieces(const InOrderPieces&) = delete;
    InOrderPieces& operator=(const InOrderPieces&) = delete;
    ~InOrderPieces()
    {
        try {
            helper_.wait();  // the job in hand uses this
        } catch (...) {
            // a walk that failed has its own error to report
        }
    }

    // The walk stops at the first boundary where the codec's dictionary is
    // full, when what is left of `in` is worth packing in segments.
    void stopWhenFull(std::span<const std::uint8_t> in, const ThreadPool& pool)
    {
        in_ = in;
        pool_ = &pool;
    }
    // Where the walk stopped for that, if it did.
    [[nodiscard]] bool stoppedAt(std::uint64_t pos) const noexcept { return pos == until_; }

    // Plain commands are taken a piece at a time, so that a piece is handed
    // over before it grows much past its size.
    [[nodiscard]] std::uint64_t stopBefore(std::uint64_t pos) const noexcept
    {
        return pieceBytes_ > UINT64_MAX - pos ? UINT64_MAX : pos + pieceBytes_;
    }
    [[nodiscard]] std::uint64_t until() const noexcept { return std::min(until_, partEnd_); }
    // The walk stops at `end` too: where the input is final so far.
    void walkUntil(std::uint64_t end) noexcept { partEnd_ = end; }

    template <class ConcreteCodec>
    void boundary(OutputBuffer& out, const ConcreteCodec& codec, std::uint64_t pos, std::uint32_t loopOut)
    {
        if constexpr (requires { codec.full(); }) {
            if (pool_ && codec.full() && segmentsPay(in_, static_cast<std::size_t>(pos), *pool_, pieceBytes_)) {
                until_ = pos;
                pool_ = nullptr;
            }
        }
        if (out.size() < pieceBytes_)
            return;
        // Entries once stored never change, and every reference so far
        // names stored ones: the block as it stands serves this piece.
        std::optional<std::array<std::uint8_t, format::kDictionarySize>> entries;
        if (const DictionaryEntries* stored = codec.dictionary(0); stored && finisher_.checks()) {
            entries.emplace();
            entryBytes(*stored, *entries);
        }
        const std::span<const std::uint8_t> bytes = out.bytes();
        PieceCheck::Piece piece =
            finisher_.piece(bytes, out.position() - bytes.size(), loopOut, static_cast<std::size_t>(pos), false);
        if (alone_) {
            if (entries)
                piece.dictionary = *entries;
            finisher_.take(piece);
            out.handOver();
            return;
        }
        // The helper checks and writes this piece while the walk fills the
        // other buffer; the piece's bytes stay where they are when their
        // vector moves.
        helper_.wait();
        std::vector<std::uint8_t> full = out.exchange(std::move(spare_));
        helper_.run([this, piece, full = std::move(full), entries]() mutable {
            if (entries)
                piece.dictionary = *entries;
            finisher_.take(piece);
            full.clear();
            spare_ = std::move(full);
        });
    }

    // What the walk stopped with at `pos`, on this thread, before the rest
    // goes on in segments.
    void handOff(OutputBuffer& out, const DictionaryEntries& entries, std::size_t pos, std::uint32_t loopOut)
    {
        helper_.wait();
        const std::span<const std::uint8_t> bytes = out.bytes();
        if (!bytes.empty()) {
            std::array<std::uint8_t, format::kDictionarySize> block{};
            entryBytes(entries, block);
            PieceCheck::Piece piece = finisher_.piece(bytes, out.position() - bytes.size(), loopOut, pos, false);
            piece.dictionary = block;
            finisher_.take(piece);
        }
        out.handOver();
    }

    // The last piece, on this thread: the walk is over.
    void finish(OutputBuffer& out, std::uint32_t loopOut, const DictionaryEntries* entries)
    {
        helper_.wait();
        std::array<std::uint8_t, format::kDictionarySize> block{};
        // In the sink's memory the front comes first.
        const std::size_t skip = memory_ ? finisher_.frontSize() : 0;
        const std::span<const std::uint8_t> bytes = out.bytes().subspan(skip);
        PieceCheck::Piece piece = finisher_.piece(bytes, out.position() - bytes.size(), loopOut, 0, true);
        if (entries) {
            entryBytes(*entries, block);
            piece.dictionary = block;
        }
        if (memory_) {
            finisher_.takeInPlace(piece);
            *memory_ = out.release();
            return;
        }
        finisher_.take(piece);
        out.handOver();
    }

private:
    PackFinisher& finisher_;
    std::size_t pieceBytes_;
    std::vector<std::uint8_t>* memory_;
    bool alone_;  // no thread beside the walk
    std::span<const std::uint8_t> in_;
    const ThreadPool* pool_ = nullptr;  // while the walk may stop once the dictionary is full
    std::uint64_t until_ = UINT64_MAX;
    std::uint64_t partEnd_ = UINT64_MAX;
    std::vector<std::uint8_t> spare_;  // the other output buffer, while the helper does not hold it
    Helper helper_;                    // last: waited for before the rest goes
};

// Packs `source` in stream order with `ConcreteCodec`, its output handed to
// `finisher` in pieces of about `pieceBytes`; `in` is the input whole or,
// while `source` grows, the log it grows from (of the same header, and at
// least as large). `progress` draws the bar. A codec whose state at a cut is
// its dictionary alone once that is full (DictCodec) goes on from there in
// segments side by side, when the pool has threads for them and the input
// is whole.
template <class ConcreteCodec, class Source, class... CodecArgs>
Result<PackSummary> packInOrder(std::span<const std::uint8_t> in, const Source& source, const VgmLayout& layout,
                                const ProgressFn& progress, PackFinisher& finisher, ThreadPool& pool,
                                std::size_t pieceBytes, const CodecArgs&... codecArgs)
{
    finisher.start();
    OutputBuffer out;
    // With no helper to overlap, a sink in memory takes the walk's output as
    // it is written: one buffer, no copy.
    std::vector<std::uint8_t>* const memory = pool.size() == 1 ? finisher.sinkMemory() : nullptr;
    // A piece and the most one more run of plain commands adds to it, or
    // the whole output when it is smaller.
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(in.size(), 2 * std::min<std::uint64_t>(pieceBytes, in.size())) +
        format::kDictionaryBlockSize);
    if (memory) {
        out.adopt(std::move(*memory));
    } else {
        out.reserve(room);
        out.startAt(finisher.frontSize());
    }
    InOrderPieces pieces(finisher, pool, pieceBytes, room, memory);
    constexpr bool kGoesOnInSegments = !Source::kGrows && requires(const ConcreteCodec& c)
    {
        c.full();
    };
    if constexpr (kGoesOnInSegments) {
        if (segmentsPay(in, layout.dataStart, pool, pieceBytes) &&
            pool.start(segmentThreads(in, layout.dataStart, pool, pieceBytes)))
            pieces.stopWhenFull(in, pool);
    }

    ProgressBar bar(progress, layout.fileSize);
    WalkEnd end;
    DictionaryEntries entries{};
    const DictionaryEntries* final = nullptr;
    InputSoFar part;
    {
        ConcreteCodec codec(out, codecArgs...);
        // A part at a time, each walked from where the last one stopped; a
        // loop point met in one keeps its place in the next.
        VgmLayout partLayout = layout;
        std::optional<std::uint32_t> loopOut;
        for (std::size_t from = layout.dataStart;; from = end.pos) {
            part = source.await(from);
            if (part.endedShort)
                return missingEnd();
            if constexpr (Source::kGrows) {
                if (part.whole) {
                    const Result<VgmLayout> whole = readHeader(part.bytes);
                    if (!whole)
                        return whole.error();
                    finisher.inputWhole(part.bytes, whole.value());
                } else {
                    finisher.inputSoFar(part.bytes);
                }
            }
            partLayout.dataStart = static_cast<std::uint32_t>(from);
            partLayout.loopPos = part.loopPos;
            pieces.walkUntil(part.whole ? UINT64_MAX : part.bytes.size());
            Result<WalkEnd> walked =
                walkStream(part.bytes, partLayout, codec, out, bar, pieces, loopOut.value_or(finisher.unmetLoop()));
            if (!walked)
                return walked.error();
            end = walked.value();
            if (end.loopMet)
                loopOut = end.loopOut;
            if (part.whole || pieces.stoppedAt(end.pos))
                break;
        }
        end.loopOut = loopOut.value_or(finisher.unmetLoop());
        end.loopMet = loopOut.has_value();
        if constexpr (kGoesOnInSegments) {
            if (pieces.stoppedAt(end.pos)) {
                pieces.handOff(out, *codec.dictionary(0), end.pos, end.loopOut);
                return packInSegments(in, layout, end.pos, bar, progress, end.loopOut, finisher, pool, pieceBytes,
                                      [&codec](OutputBuffer& segmentOut) { return ConcreteCodec(segmentOut, codec); });
            }
        }
        if (const DictionaryEntries* stored = codec.dictionary(0)) {
            entries = *stored;
            final = &entries;
        }
    }
    out.append(part.bytes.subspan(end.pos));  // the trailer, normally the GD3 tag
    pieces.finish(out, end.loopOut, final);
    Result<PackSummary> packed = finisher.finish(end.loopOut, final);
    if (packed)
        bar.finish();
    return packed;
}

}  // namespace chipcrush::packing
