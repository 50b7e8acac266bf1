#pragma once
// The scan that finds where a stream may be cut, in parallel: chunks of the
// stream are walked side by side from starts that need not be command
// boundaries, and stitched in order where the true walk meets each chunk's
// walk. A walk started inside an operand or a data block falls into step
// with the true one after a few commands (after the block), since both
// then read the same command at the same place; the stitch trusts a chunk
// only from a position that both walks reach, and walks a chunk again from
// the true position where they do not meet within its recorded start.
//
// The result is the serial scan's, whatever the chunks and threads: the
// same cuts, the same end, the same refusal.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/ThreadPool.h"
#include "driver/StreamWalk.h"
#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"

namespace chipcrush::packing {

// Where a stream may be cut, and where it ends. A clean boundary is the
// start of a command that follows a non-DAC command (a run-length codec
// holds nothing there). The stream from the data start is divided into
// cells of `pieceBytes`; each cell's first clean boundary is a cut.
struct StreamScan {
    std::vector<std::size_t> cuts;  // ascending, each in its own cell
    std::size_t end = 0;            // just after the end command
};

struct ScanPlan {
    std::size_t pieceBytes = 256 * 1024;  // the cells
    std::size_t chunkBytes = 1 << 20;     // the stream handed to a thread at a time
    unsigned threads = 1;                 // the caller's included
    // Command starts recorded at the front of each chunk: the true walk
    // must meet the chunk's walk there, else the chunk is walked again.
    std::size_t prefixBytes = 4096;
};

namespace scan {

// Bytes of a command that its first byte gives, DAC commands included; 0
// for the end command and data blocks.
constexpr std::array<std::uint8_t, 256> makeStepLengths()
{
    std::array<std::uint8_t, 256> lengths{};
    for (unsigned c = 0; c < lengths.size(); ++c) {
        const auto command = static_cast<std::uint8_t>(c);
        if (command != vgm::kEndCommand)
            lengths[c] = static_cast<std::uint8_t>(vgm::fixedLength(command));
    }
    return lengths;
}
inline constexpr std::array<std::uint8_t, 256> kStepLength = makeStepLengths();
inline constexpr std::size_t kLongestStep = 8;  // more than any fixed command (5 bytes) and its next byte

// One walk over a chunk.
struct ChunkWalk {
    enum class Stop { Exit, End, Fault };
    // The command starts before the walk's `recordUntil`, each as
    // position * 2 + 1 when it follows a non-DAC command.
    std::vector<std::uint64_t> prefix;
    std::vector<std::size_t> cuts;  // from the prefix's end on: the first clean boundary of each cell
    Stop stop = Stop::Exit;
    // Exit: the first command start at or past the chunk's end; End: just
    // after the end command; Fault: the faulty command's position.
    std::size_t pos = 0;
    bool clean = false;  // Exit: `pos` follows a non-DAC command
    std::optional<Error> fault;
};

inline void stopWalk(ChunkWalk& walk, ChunkWalk::Stop stop, std::size_t pos, bool clean = false)
{
    walk.stop = stop;
    walk.pos = pos;
    walk.clean = clean;
}

inline void refuse(ChunkWalk& walk, std::size_t pos, Error error)
{
    stopWalk(walk, ChunkWalk::Stop::Fault, pos);
    walk.fault = std::move(error);
}

// Walks from `from` (a clean boundary when `clean`) until a command starts
// at or past `to`, or the end command, or a command the walk refuses
// (refused as walkStream() refuses it).
inline void walkChunk(std::span<const std::uint8_t> in, std::size_t dataStart, std::size_t pieceBytes, std::size_t from,
                      bool clean, std::size_t to, std::size_t recordUntil, ChunkWalk& walk)
{
    const std::size_t size = in.size();
    const std::uint8_t* const bytes = in.data();
    const std::size_t stretchStop = std::min(to, size);
    std::size_t pos = from;
    std::size_t cellLimit = 0;  // the next cut comes at or past it
    // Commands that need no bounds test: the longest fixed command fits.
    const std::size_t safeEnd = size > kLongestStep ? size - kLongestStep : 0;
    for (;;) {
        if (pos >= recordUntil && pos < cellLimit) {
            // Past the recorded front and before the next cell: no command
            // start here is recorded or cut, so plain commands and lone DAC
            // commands go in a tight loop (a DAC stretch and the commands
            // with lengths of their own leave it).
            const std::size_t fastStop = std::min({to, cellLimit, safeEnd});
            while (pos < fastStop) {
                const std::uint8_t c = bytes[pos];
                const std::size_t length = kStepLength[c];
                if (length == 0 || (format::isDacCommand(c) && format::isDacCommand(bytes[pos + 1])))
                    break;
                clean = !format::isDacCommand(c);
                pos += length;
            }
        }
        if (pos >= to)
            return stopWalk(walk, ChunkWalk::Stop::Exit, pos, clean);
        if (pos < recordUntil) {
            walk.prefix.push_back(std::uint64_t{pos} * 2 + (clean ? 1 : 0));
        } else if (clean && pos >= cellLimit) {
            walk.cuts.push_back(pos);
            cellLimit = pos + pieceBytes - (pos - dataStart) % pieceBytes;
        }
        if (pos >= size)
            return refuse(walk, pos, missingEnd());
        const std::uint8_t c = bytes[pos];
        if (format::isDacCommand(c)) {
            // Every DAC command of a stretch is a command start, none clean:
            // past the recorded front a stretch goes in one step.
            ++pos;
            if (pos >= recordUntil && pos < stretchStop && format::isDacCommand(bytes[pos]))
                pos = dacStretchEnd(in, pos + 1, stretchStop);
            clean = false;
            continue;
        }
        if (const std::size_t length = kStepLength[c]; length != 0) {
            if (size - pos < length)
                return refuse(walk, pos, truncatedAt(pos));
            pos += length;
            clean = true;
            continue;
        }
        if (c == vgm::kEndCommand)
            return stopWalk(walk, ChunkWalk::Stop::End, pos + 1);
        if (size - pos > 1 && bytes[pos + 1] != vgm::kDataBlockMarker)
            return refuse(walk, pos, error<Msg::IllegalDataBlock>(bytes[pos + 1]));
        const std::uint64_t blockBytes = vgm::commandLength(in.subspan(pos));
        if (blockBytes == 0 || size - pos < blockBytes)
            return refuse(walk, pos, truncatedAt(pos));
        pos += static_cast<std::size_t>(blockBytes);
        clean = true;
    }
}

// Which chunks have been walked, for the thread that joins them. A mutex
// and a condition variable, not std::atomic::wait: where the library has no
// futex to build that on (mingw), its wait can sleep through the wake-up.
class ChunksWalked {
public:
    explicit ChunksWalked(std::size_t chunks) : walked_(chunks, false) {}

    void set(std::size_t k)
    {
        {
            const std::lock_guard lock(mutex_);
            walked_[k] = true;
        }
        changed_.notify_all();
    }

    [[nodiscard]] bool has(std::size_t k)
    {
        const std::lock_guard lock(mutex_);
        return walked_[k];
    }

    // Only called while another thread walks chunk k.
    void waitFor(std::size_t k)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return walked_[k]; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> walked_;
};

// Joins the chunk walks in stream order. `starts` are the chunks' starts
// (the first the data start); walkOf(k) gives chunk k's walk (and may wait
// for it; done(k) says it is no longer needed); cut(pos) sees each cut as
// the join reaches it. Gives the end.
template <class WalkOf, class Done, class Cut>
Result<std::size_t> stitch(std::span<const std::uint8_t> in, std::size_t dataStart, std::size_t pieceBytes,
                           std::span<const std::size_t> starts, WalkOf walkOf, Done done, Cut cut)
{
    const auto cellEnd = [&](std::size_t pos) { return pos + pieceBytes - (pos - dataStart) % pieceBytes; };
    std::size_t cellLimit = 0;
    const auto offer = [&](std::size_t pos) {
        if (pos >= cellLimit) {
            cut(pos);
            cellLimit = cellEnd(pos);
        }
    };
    std::size_t entry = dataStart;  // where the true walk enters the chunk
    bool entryClean = false;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t to = k + 1 < starts.size() ? starts[k + 1] : SIZE_MAX;
        if (entry >= to) {
            done(k);
            continue;  // inside a data block that spans the chunk
        }
        const ChunkWalk* walk = &walkOf(k);
        const auto met = std::lower_bound(walk->prefix.begin(), walk->prefix.end(), std::uint64_t{entry} * 2);
        ChunkWalk again;
        std::size_t from = 0;
        if (met != walk->prefix.end() && *met / 2 == entry) {
            from = static_cast<std::size_t>(met - walk->prefix.begin());
        } else {
            // The walks do not meet where the chunk's was recorded: walk the
            // chunk again from the true position.
            walkChunk(in, dataStart, pieceBytes, entry, entryClean, to, entry, again);
            walk = &again;
        }
        for (std::size_t p = from; p < walk->prefix.size(); ++p) {
            const bool clean = p == from ? entryClean : (walk->prefix[p] & 1) != 0;
            if (clean)
                offer(static_cast<std::size_t>(walk->prefix[p] / 2));
        }
        for (const std::size_t at : walk->cuts)
            offer(at);
        switch (walk->stop) {
        case ChunkWalk::Stop::End: return walk->pos;
        case ChunkWalk::Stop::Fault: return *walk->fault;
        case ChunkWalk::Stop::Exit:
            entry = walk->pos;
            entryClean = walk->clean;
            break;
        }
        done(k);
    }
    return missingEnd();  // not reached: the last chunk runs to the end
}

}  // namespace scan

// The serial scan: one walk from the data start.
inline Result<StreamScan> scanSerially(std::span<const std::uint8_t> in, std::size_t dataStart, std::size_t pieceBytes)
{
    pieceBytes = std::max<std::size_t>(pieceBytes, 1);
    const std::size_t starts[] = {dataStart};
    scan::ChunkWalk walk;
    // Its first command start recorded: the stitch finds the true walk there.
    scan::walkChunk(in, dataStart, pieceBytes, dataStart, false, SIZE_MAX, dataStart + 1, walk);
    StreamScan result;
    const Result<std::size_t> end = scan::stitch(
        in, dataStart, pieceBytes, starts, [&](std::size_t) -> const scan::ChunkWalk& { return walk; },
        [](std::size_t) {}, [&](std::size_t at) { result.cuts.push_back(at); });
    if (!end)
        return end.error();
    result.end = end.value();
    return result;
}

// The scan over chunks starting at `starts` (ascending, the first the data
// start), walked on the pool's threads and the caller's. The caller joins
// the walks in order as they come in, and walks chunks itself while the
// next to join is not there yet; cut(pos) sees each cut as soon as the join
// reaches it, so that work on the stream can start before the scan is over.
// Gives the end.
template <class Cut>
Result<std::size_t> scanChunks(std::span<const std::uint8_t> in, std::size_t dataStart, std::size_t pieceBytes,
                               std::span<const std::size_t> starts, ThreadPool& pool, std::size_t prefixBytes, Cut cut)
{
    pieceBytes = std::max<std::size_t>(pieceBytes, 1);
    const std::size_t chunks = starts.size();
    std::vector<scan::ChunkWalk> walks(chunks);
    scan::ChunksWalked walked(chunks);
    std::vector<std::exception_ptr> failures(chunks);  // what a chunk's walk threw (memory running out)
    std::atomic<std::size_t> next{0};
    // Takes the next chunk not yet started and walks it; false when none is left.
    const auto walkOne = [&] {
        const std::size_t k = next.fetch_add(1);
        if (k >= chunks)
            return false;
        const std::size_t to = k + 1 < chunks ? starts[k + 1] : SIZE_MAX;
        try {
            scan::walkChunk(in, dataStart, pieceBytes, starts[k], false, to, starts[k] + prefixBytes, walks[k]);
        } catch (...) {
            failures[k] = std::current_exception();  // rethrown by the join, which waits for this chunk
        }
        walked.set(k);
        return true;
    };
    const auto walkOf = [&](std::size_t k) -> const scan::ChunkWalk& {
        while (!walked.has(k)) {
            if (walkOne())
                continue;
            walked.waitFor(k);
        }
        if (failures[k])
            std::rethrow_exception(failures[k]);
        return walks[k];
    };
    const auto done = [&](std::size_t k) {
        if (walked.has(k))
            walks[k] = scan::ChunkWalk{};  // its memory back while the rest goes on
    };
    struct Helpers {
        TaskGroup group;
        std::atomic<std::size_t>& next;
        std::size_t chunks;
        ~Helpers()
        {
            next.store(chunks);  // the chunks not yet started are not needed any more
        }                        // then the group waits for the helpers
    } helpers{TaskGroup(pool), next, chunks};
    // Helpers only where a thread is free now: the caller walks what they
    // leave, as the join needs it.
    for (std::size_t t = 1; t < std::min<std::size_t>(pool.size(), chunks); ++t)
        if (!helpers.group.tryRun([&] {
                while (walkOne()) {
                }
            }))
            break;
    return scan::stitch(in, dataStart, pieceBytes, starts, walkOf, done, cut);
}

// The same on `threads` threads of a pool of its own.
template <class Cut>
Result<std::size_t> scanChunks(std::span<const std::uint8_t> in, std::size_t dataStart, std::size_t pieceBytes,
                               std::span<const std::size_t> starts, unsigned threads, std::size_t prefixBytes, Cut cut)
{
    ThreadPool pool(threads);
    return scanChunks(in, dataStart, pieceBytes, starts, pool, prefixBytes, cut);
}

// The same, the cuts gathered.
inline Result<StreamScan> scanChunks(std::span<const std::uint8_t> in, std::size_t dataStart, std::size_t pieceBytes,
                                     std::span<const std::size_t> starts, unsigned threads, std::size_t prefixBytes)
{
    StreamScan result;
    const Result<std::size_t> end = scanChunks(in, dataStart, pieceBytes, starts, threads, prefixBytes,
                                               [&](std::size_t at) { result.cuts.push_back(at); });
    if (!end)
        return end.error();
    result.end = end.value();
    return result;
}

// The chunk starts of a scan of the stream from `dataStart` in chunks of
// `chunkBytes`.
inline std::vector<std::size_t> chunkStarts(std::size_t size, std::size_t dataStart, std::size_t chunkBytes)
{
    chunkBytes = std::max<std::size_t>(chunkBytes, 1);
    std::vector<std::size_t> starts;
    starts.reserve(size > dataStart ? (size - dataStart) / chunkBytes + 1 : 1);
    for (std::size_t s = dataStart; s < size || s == dataStart; s += chunkBytes)
        starts.push_back(s);
    return starts;
}

// The scan of the stream from `dataStart` in chunks of plan.chunkBytes on
// plan.threads threads: the serial scan's result.
inline Result<StreamScan> scanInParallel(std::span<const std::uint8_t> in, std::size_t dataStart, const ScanPlan& plan)
{
    const std::size_t chunk = std::max<std::size_t>(plan.chunkBytes, 1);
    if (plan.threads <= 1 || in.size() <= dataStart || in.size() - dataStart <= chunk)
        return scanSerially(in, dataStart, plan.pieceBytes);
    return scanChunks(in, dataStart, plan.pieceBytes, chunkStarts(in.size(), dataStart, chunk), plan.threads,
                      plan.prefixBytes);
}

}  // namespace chipcrush::packing
