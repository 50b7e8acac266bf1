#pragma once
// The pack in segments: the stream is cut into segments that are packed
// side by side on a pool's threads and handed to the finisher in order.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "codec/RleCodec.h"
#include "common/ThreadPool.h"
#include "driver/OrderedJobs.h"
#include "driver/PackFinisher.h"
#include "driver/ParallelScan.h"

namespace chipcrush::packing {

// The walk of a segment: it ends where the next segment starts.
struct SegmentWalk : WholeWalk {
    std::uint64_t end = UINT64_MAX;
    [[nodiscard]] std::uint64_t stopBefore(std::uint64_t) const noexcept { return end; }
    [[nodiscard]] std::uint64_t until() const noexcept { return end; }
};

// The scan of a parallel pack: the walk without a codec. It meets every
// command, refusal and progress step where the codec's walk does.
struct ScanCodec {
    static void putCommand(std::uint8_t) {}
    static void writeByte(std::uint8_t) {}
    static void putDacCommands(std::span<const std::uint8_t>) {}
    static void putOtherCommands(std::span<const std::uint8_t>) {}
    static void flush() {}
    [[nodiscard]] static constexpr std::size_t plainDacStretch() noexcept { return RleCodec::plainDacStretch(); }
};

// One segment of a parallel pack, from its input range to its packed
// pieces.
struct Segment {
    std::size_t from = 0;
    std::size_t to = 0;
    std::vector<std::size_t> cuts;  // input positions where its pieces end, but the last
    bool last = false;              // holds the end command; its bytes take the trailer along
    OutputBuffer out;
    std::vector<std::size_t> pieceEnds;  // in `out`
    std::size_t loopPiece = SIZE_MAX;    // the piece that meets the loop point
    std::uint32_t loopOut = 0;           // there, in `out`
    std::optional<Error> error;
    // Dictionary mode: the entries the segment's codec holds at its end,
    // and as the block's bytes, which serve every piece's check.
    std::optional<DictionaryEntries> entries;
    std::array<std::uint8_t, format::kDictionarySize> dictionary{};
    // The self-check of the pieces on the worker, started at `from`, and the
    // loop point each piece was given there: the finisher takes the verdict
    // on when the pieces' loop points as it sees them agree.
    std::optional<PieceCheck> check;
    std::vector<std::optional<std::size_t>> checkedLoops;
};

// A parallel pack hands its workers this much input at a time at least.
constexpr std::size_t kMinSegmentBytes = 64 * 1024;
// Its scan's chunks: small enough that the first segments go to the
// workers soon (a chunk's cuts are known once it is walked), large enough
// that a chunk's start costs little.
constexpr std::size_t kMinScanChunkBytes = 64 * 1024;
constexpr std::size_t kMaxScanChunkBytes = 1 << 20;

// Piece k of a worked segment, `start` its first byte in the segment's
// output; its loop point not yet set.
inline PieceCheck::Piece segmentPiece(const Segment& segment, std::size_t k, std::size_t start)
{
    PieceCheck::Piece piece;
    piece.stream = segment.out.bytes().subspan(start, segment.pieceEnds[k] - start);
    piece.to = k < segment.cuts.size() ? segment.cuts[k] : segment.to;
    piece.last = segment.last && k + 1 == segment.pieceEnds.size();
    if (segment.entries)
        piece.dictionary = segment.dictionary;
    return piece;
}

// Whether packing the stream from `from` in segments pays: a pool to run
// them on, and more than one piece of stream.
inline bool segmentsPay(std::span<const std::uint8_t> in, std::size_t from, const ThreadPool& pool,
                        std::size_t pieceBytes)
{
    return pool.size() > 1 && in.size() > from && in.size() - from > pieceBytes;
}

// The least a segment holds: a piece, and kMinSegmentBytes.
inline std::size_t segmentBytesFor(std::size_t pieceBytes)
{
    return std::max(pieceBytes, kMinSegmentBytes);
}

// The pool threads a pack in segments keeps busy: one worker per segment,
// at most one per pool thread.
inline unsigned segmentThreads(std::span<const std::uint8_t> in, std::size_t from, const ThreadPool& pool,
                               std::size_t pieceBytes)
{
    const std::size_t segments = (in.size() - from) / segmentBytesFor(pieceBytes) + 1;
    return static_cast<unsigned>(std::clamp<std::size_t>(segments, 1, pool.size() - 1));
}

// Packing on several threads. At a cut after a non-DAC command the codec
// holds nothing pending, and its state there is what makeCodec() gives
// (run-length mode: none; dictionary mode: the dictionary, given up front
// or full already), so the parallel scan cuts the stream from `from` into
// segments there, workers encode and self-check them in buffers of their
// own with a codec each, and the finisher joins the verdicts and hands the
// segments to the sink in stream order. The finisher has the output before
// `from` already, the loop point at `loopOut` as it stands there, and `bar`
// where the walk to `from` left it. The progress characters are drawn on
// the caller's thread as the segments go out; a refused stream is walked
// again on the caller's thread from `from` for its progress and refusal.
// The bytes, the verdict and the refusals are one walk's.
template <class MakeCodec>
Result<PackSummary> packInSegments(std::span<const std::uint8_t> in, const VgmLayout& layout, std::size_t from,
                                   ProgressBar& bar, const ProgressFn& progressFn, std::uint64_t loopOut,
                                   PackFinisher& finisher, ThreadPool& pool, std::size_t pieceBytes,
                                   MakeCodec makeCodec)
{
    std::optional<Error> failed;
    const PackMode mode = finisher.mode();
    const bool check = finisher.checks();
    // Dictionary mode: every position a segment's codec filled.
    DictionaryEntries entries;
    entries.fill(format::kEmptyEntry);
    bool dictionaryMode = false;

    auto work = [&](Segment& segment) {
        segment.out.reserve(segment.to - segment.from + (segment.last ? in.size() - segment.to : 0));
        auto codec = makeCodec(segment.out);
        const ProgressFn none;
        ProgressBar silent(none, layout.fileSize);
        VgmLayout part = layout;
        std::size_t at = segment.from;
        for (std::size_t k = 0; k <= segment.cuts.size(); ++k) {
            const std::size_t to = k < segment.cuts.size() ? segment.cuts[k] : segment.to;
            part.dataStart = static_cast<std::uint32_t>(at);
            SegmentWalk until;
            if (!segment.last || k < segment.cuts.size())
                until.end = to;
            Result<WalkEnd> walked = walkStream(in, part, codec, segment.out, silent, until);
            if (!walked) {
                segment.error = walked.error();  // the scan passed this segment: never expected
                return;
            }
            if (walked.value().loopMet) {
                segment.loopPiece = k;
                segment.loopOut = walked.value().loopOut;
            }
            if (segment.last && k == segment.cuts.size())
                segment.out.append(in.subspan(walked.value().pos));  // the trailer
            segment.pieceEnds.push_back(segment.out.size());
            at = to;
        }
        if (const DictionaryEntries* stored = codec.dictionary(0)) {
            segment.entries = *stored;
            entryBytes(*stored, segment.dictionary);
        }
        if (!check)
            return;
        // Checked here while the bytes are in this core's cache. Only the
        // piece that meets the loop point can know it here; a loop offset
        // that points inside a command (never met) falls to the piece whose
        // output reaches it, which only the finishing step can tell.
        segment.check.emplace(in, mode, segment.from);
        std::size_t start = 0;
        for (std::size_t k = 0; k < segment.pieceEnds.size(); ++k) {
            PieceCheck::Piece piece = segmentPiece(segment, k, start);
            if (layout.loopPos > vgm::kLoopOffsetField && k == segment.loopPiece)
                piece.loop = segment.loopOut - start;
            segment.checkedLoops.push_back(piece.loop);
            segment.check->check(piece);
            start = segment.pieceEnds[k];
        }
    };
    auto finish = [&](Segment& segment) {
        if (segment.error || failed) {
            if (!failed)
                failed = segment.error;
            return;
        }
        if (segment.entries) {
            dictionaryMode = true;
            for (std::size_t k = 0; k < entries.size(); ++k)
                if ((*segment.entries)[k] != format::kEmptyEntry)
                    entries[k] = (*segment.entries)[k];
        }
        std::uint64_t at = finisher.written();
        std::vector<PieceCheck::Piece> pieces;
        std::size_t start = 0;
        for (std::size_t k = 0; k < segment.pieceEnds.size(); ++k) {
            PieceCheck::Piece piece = segmentPiece(segment, k, start);
            if (k == segment.loopPiece)
                loopOut = at + segment.loopOut - start;
            const std::span<const std::uint8_t> dictionary = piece.dictionary;
            piece = finisher.piece(piece.stream, at, loopOut, piece.to, piece.last);
            piece.dictionary = dictionary;
            at += piece.stream.size();
            pieces.push_back(piece);
            start = segment.pieceEnds[k];
        }
        finisher.takeChecked(pieces, segment.check, segment.checkedLoops);
    };
    const std::size_t segmentBytes = segmentBytesFor(pieceBytes);
    const unsigned threads = pool.size();
    // Two segments in hand per worker keep them busy while one goes out.
    const unsigned workers = segmentThreads(in, from, pool, pieceBytes);
    std::optional<OrderedJobs<Segment>> jobs;
    jobs.emplace(pool, 2 * std::size_t{workers} + 2, work, finish);

    unsigned dots = bar.dots();  // progress characters up to the segment handed in last
    unsigned drawn = dots;
    std::vector<unsigned> dotsAt;  // dots reached when each segment was cut
    const auto draw = [&](unsigned upTo) {
        for (; drawn < upTo; ++drawn)
            if (progressFn)
                progressFn();
    };
    const ProgressFn count = [&] { ++dots; };
    ProgressBar progress(count, bar);
    // Segments are handed in while the scan goes on as far as there is room
    // for them, the rest kept in order; nothing is drawn before the scan has
    // passed the whole stream, so that a refused stream draws what one
    // thread's walk draws.
    std::deque<Segment> waiting;
    bool scanned = false;
    const auto handIn = [&](Segment segment) {
        const std::size_t to = segment.to;
        if (!scanned) {
            if (!waiting.empty() || !jobs->trySubmit(segment))
                waiting.push_back(std::move(segment));
        } else {
            jobs->submit(std::move(segment));
        }
        while (progress.nextPosition() <= to)
            progress.update(to);
        dotsAt.push_back(dots);
        if (const std::size_t done = jobs->finished(); scanned && done != 0)
            draw(dotsAt[done - 1]);
    };
    const auto cut = [&](std::size_t first, std::size_t to, std::vector<std::size_t> cuts, bool last) {
        Segment segment;
        segment.from = first;
        segment.to = to;
        segment.cuts = std::move(cuts);
        segment.last = last;
        handIn(std::move(segment));
    };
    // Pieces end at the scan's cuts, handed in as the scan's join reaches
    // them; a segment takes pieces until it holds `segmentBytes`.
    std::size_t start = from;
    std::vector<std::size_t> pieceEnds;
    const auto pieceEnd = [&](std::size_t at) {
        if (at - start < segmentBytes) {
            pieceEnds.push_back(at);
            return;
        }
        cut(start, at, std::exchange(pieceEnds, {}), false);
        start = at;
    };
    const std::size_t pieceSize = std::max<std::size_t>(pieceBytes, 1);
    const std::size_t chunkBytes =
        std::clamp((in.size() - from) / (std::size_t{threads} * 16), kMinScanChunkBytes, kMaxScanChunkBytes);
    const Result<std::size_t> end = scanChunks(in, from, pieceSize, chunkStarts(in.size(), from, chunkBytes), pool,
                                               ScanPlan{}.prefixBytes, pieceEnd);
    if (!end) {
        // Walked again on this thread, so that the progress characters
        // before the refusal and the refusal itself are one walk's.
        jobs.reset();
        VgmLayout rest = layout;
        rest.dataStart = static_cast<std::uint32_t>(from);
        OutputBuffer none;
        ScanCodec scan;
        WholeWalk whole;
        const Result<WalkEnd> walked = walkStream(in, rest, scan, none, bar, whole);
        return walked ? end.error() : walked.error();
    }
    cut(start, end.value(), std::exchange(pieceEnds, {}), true);
    scanned = true;
    for (; !waiting.empty(); waiting.pop_front()) {
        jobs->submit(std::move(waiting.front()));
        if (const std::size_t done = jobs->finished(); done != 0)
            draw(dotsAt[done - 1]);
    }
    jobs->drain();
    if (failed) {
        draw(dots);
        return *failed;
    }
    Result<PackSummary> packed = finisher.finish(loopOut, dictionaryMode ? &entries : nullptr);
    if (packed) {
        progress.finish();
        draw(dots);
    }
    return packed;
}

}  // namespace chipcrush::packing
