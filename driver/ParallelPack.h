#pragma once
// The run-length pack on several threads: the stream is cut into
// segments that are packed side by side and written in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "driver/ParallelScan.h"
#include "driver/StreamedOutput.h"

#if CHIPCRUSH_HELPER_THREAD
#include "driver/OrderedJobs.h"
#include "vgm/Messages.h"
#endif

namespace chipcrush::packing {

// The walk of a segment: it ends where the next segment starts.
struct SegmentOutput : WholeOutput {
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

// The cores this process may run on: a run pinned to one core gets one
// thread, not one per core of the machine.
inline unsigned availableCores()
{
#if !CHIPCRUSH_HELPER_THREAD
    return 1;
#else
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
#endif
}

#if CHIPCRUSH_HELPER_THREAD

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
    // The self-check of the pieces on the worker, started at `from`, and the
    // loop point each piece was given there: the finishing thread takes the
    // verdict on when the pieces' loop points as it sees them agree.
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
    return piece;
}

// Run-length packing on several threads. The codec's output for a stretch
// depends on that stretch alone (nothing is pending across a non-DAC command
// or the loop point), so the parallel scan cuts the stream into segments
// there, workers encode and self-check them in buffers of their own, and a
// finishing thread joins the verdicts and hands the segments to the sink in
// stream order. The progress characters are drawn on the caller's thread as
// the segments go out; a refused stream is walked again on the caller's
// thread for its progress and refusal. The bytes, the verdict and the
// refusals are streamWith()'s.
template <class ConcreteCodec>
Result<PackSummary> streamSegmented(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                    const PackOptions& options, PackSink& sink, std::size_t pieceBytes,
                                    unsigned threads)
{
    std::optional<PieceCheck> check;
    if (options.selfCheck)
        check.emplace(in, options.mode, layout.dataStart);
    std::vector<std::uint8_t> front(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(layout.dataStart));
    vgm::writeLe32(front, vgm::kVersionField, vgm::kVersionPacked);
    std::uint64_t written = front.size();    // the finishing thread's, until drained
    std::uint32_t loopOut = layout.loopPos;  // a loop point never met keeps its place
    std::optional<Error> failed;

    auto work = [&](Segment& segment) {
        segment.out.reserve(segment.to - segment.from + (segment.last ? in.size() - segment.to : 0));
        ConcreteCodec codec(segment.out);
        const ProgressFn none;
        ProgressBar silent(none, layout.fileSize);
        VgmLayout part = layout;
        std::size_t from = segment.from;
        for (std::size_t k = 0; k <= segment.cuts.size(); ++k) {
            const std::size_t to = k < segment.cuts.size() ? segment.cuts[k] : segment.to;
            part.dataStart = static_cast<std::uint32_t>(from);
            SegmentOutput until;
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
            from = to;
        }
        if (!check)
            return;
        // Checked here while the bytes are in this core's cache. Only the
        // piece that meets the loop point can know it here; a loop offset
        // that points inside a command (never met) falls to the piece whose
        // output reaches it, which only the finishing thread can tell.
        segment.check.emplace(in, options.mode, segment.from);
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
        const std::uint64_t segmentAt = written;
        std::vector<PieceCheck::Piece> pieces;
        std::size_t start = 0;
        for (std::size_t k = 0; k < segment.pieceEnds.size(); ++k) {
            PieceCheck::Piece piece = segmentPiece(segment, k, start);
            if (k == segment.loopPiece)
                loopOut = static_cast<std::uint32_t>(segmentAt + segment.loopOut);
            // As the walk's pieces: the loop offset as it stands, met or
            // not, goes to each piece whose bytes reach it.
            if (layout.loopPos > vgm::kLoopOffsetField && loopOut > vgm::kLoopOffsetField && loopOut >= written &&
                loopOut <= written + piece.stream.size())
                piece.loop = static_cast<std::size_t>(loopOut - written);
            pieces.push_back(piece);
            written += piece.stream.size();
            start = segment.pieceEnds[k];
        }
        if (check) {
            const bool agreed =
                std::equal(pieces.begin(), pieces.end(), segment.checkedLoops.begin(), segment.checkedLoops.end(),
                           [](const PieceCheck::Piece& p, const auto& loop) { return p.loop == loop; });
            if (agreed && segment.check) {
                check->join(*segment.check);
            } else {
                for (const PieceCheck::Piece& piece : pieces)
                    check->check(piece);
            }
        }
        for (const PieceCheck::Piece& piece : pieces)
            sink.append(piece.stream);
    };
    const std::size_t segmentBytes = std::max(pieceBytes, kMinSegmentBytes);
    std::optional<OrderedJobs<Segment>> jobs;
    try {
        // Two segments in hand per worker keep them busy while one goes out.
        const std::size_t segments = (in.size() - layout.dataStart) / segmentBytes + 1;
        const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(segments, 1, threads - 1));
        jobs.emplace(workers, 2 * std::size_t{workers} + 2, work, finish);
    } catch (const std::system_error&) {
        return streamWith<ConcreteCodec>(in, layout, options, sink, pieceBytes);  // no threads to be had
    }
    sink.append(front);

    unsigned dots = 0;  // progress characters up to the segment handed in last
    unsigned drawn = 0;
    std::vector<unsigned> dotsAt;  // dots reached when each segment was cut
    const auto draw = [&](unsigned upTo) {
        for (; drawn < upTo; ++drawn)
            if (options.progress)
                options.progress();
    };
    const ProgressFn count = [&] { ++dots; };
    ProgressBar progress(count, layout.fileSize);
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
    const auto cut = [&](std::size_t from, std::size_t to, std::vector<std::size_t> cuts, bool last) {
        Segment segment;
        segment.from = from;
        segment.to = to;
        segment.cuts = std::move(cuts);
        segment.last = last;
        handIn(std::move(segment));
    };
    // Pieces end at the scan's cuts, handed in as the scan's join reaches
    // them; a segment takes pieces until it holds `segmentBytes`.
    std::size_t from = layout.dataStart;
    std::vector<std::size_t> pieceEnds;
    const auto pieceEnd = [&](std::size_t at) {
        if (at - from < segmentBytes) {
            pieceEnds.push_back(at);
            return;
        }
        cut(from, at, std::exchange(pieceEnds, {}), false);
        from = at;
    };
    const std::size_t pieceSize = std::max<std::size_t>(pieceBytes, 1);
    const std::size_t chunkBytes = std::clamp((in.size() - layout.dataStart) / (std::size_t{threads} * 16),
                                              kMinScanChunkBytes, kMaxScanChunkBytes);
    const Result<std::size_t> end =
        scanChunks(in, layout.dataStart, pieceSize, chunkStarts(in.size(), layout.dataStart, chunkBytes), threads,
                   ScanPlan{}.prefixBytes, pieceEnd);
    if (!end) {
        // Walked again on this thread, so that the progress characters
        // before the refusal and the refusal itself are one thread's.
        jobs.reset();
        ProgressBar oneThread(options.progress, layout.fileSize);
        OutputBuffer none;
        ScanCodec scan;
        WholeOutput whole;
        const Result<WalkEnd> walked = walkStream(in, layout, scan, none, oneThread, whole);
        return walked ? end.error() : walked.error();
    }
    cut(from, end.value(), std::exchange(pieceEnds, {}), true);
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

    if (written > vgm::kMaxFileSize)
        return error<Msg::PackedTooLarge>();
    fillHeader(front, layout, static_cast<std::uint32_t>(written), loopOut);
    sink.writeAt(0, front);
    progress.finish();
    draw(dots);
    std::optional<std::uint32_t> mismatch;
    if (check) {
        mismatch = misreadAsDictionary(in, layout, options.mode);
        if (!mismatch)
            mismatch = check->finish(front, static_cast<std::size_t>(written), 0);
    }
    return PackSummary{written, mismatch};
}

#endif  // CHIPCRUSH_HELPER_THREAD

}  // namespace chipcrush::packing
