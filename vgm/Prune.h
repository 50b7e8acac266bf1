#pragma once
// Drops from a VGM 1.50 log what changes no sound, before it is packed:
//   - a YM2612 write that repeats the value a register holds (0x30..0x8F and
//     0xB0..0xB6 on either port, the timer values 0x24..0x26 on port 0);
//   - a write of 0x27 that leaves channel 3's mode (bits 7-6) as it is;
//   - in a log that ever sets CSM mode (0x27 bits 7-6 = 10), timer A keys
//     channel 3 on: there 0x24, 0x25 and 0x27 are kept;
//   - waits with nothing between them become the fewest bytes of waits with
//     the same total (a total of 0, nothing);
//   - optionally, a DAC command 0x8n takes in the wait of w samples after it
//     when n + w <= 15.
// What a register holds is unknown at the start and again at the loop point,
// which a player reaches with the chips as the song's end left them: nothing
// before the loop point lets a write after it go, and no merge crosses it.
// Every other byte stays as it is, in order. The header keeps its sample
// counts; the loop offset points at the same place in the sound, the EOF
// offset and a GD3 tag after the end command move with the size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chipcrush/Result.h"
#include "common/FreshBytes.h"
#include "common/Threads.h"

#if CHIPCRUSH_THREADS
#include <atomic>
#include <condition_variable>
#include <mutex>
#endif

namespace chipcrush::vgm {

struct PruneCounts {
    std::uint64_t writes = 0;  // register writes dropped
    std::uint64_t waits = 0;   // wait commands fewer, merged or taken into DAC commands
    std::uint64_t bytes = 0;   // bytes fewer in all
    std::uint64_t folds = 0;   // DAC commands that took in a wait
};

struct PrunedLog {
    FreshBytes bytes;  // the whole file
    PruneCounts counts;
    // Where waits were folded, so that unfold() need not prune again: for
    // each DAC command that took in a wait, in order, a byte holding the
    // samples it took (1..15) in its low four bits and in its high four the
    // bytes from the previous one (or the start) to it, up to 14; 15 there
    // says the count less 15 follows, 7 bits a byte, low bits first, the
    // top bit set on all but the last. About a byte a fold: a log of lone
    // samples folds every few bytes.
    std::vector<std::uint8_t> folds;
    // Where the pruned log's stretches of DAC commands, as a pack's walk
    // cuts them (at other commands and at the loop point), are not the
    // input's, so that a pack's size for the input or the unfolded log can
    // be told from the pruned log's by those alone: in order, the start of
    // each stretch that joins runs of the input's DAC commands or took in a
    // wait, and each place where such a run joins the one before it (all
    // that stood between them went). An entry is its distance from the one
    // before (or the start) times two, plus 1 for a join, 7 bits a byte,
    // low bits first, the top bit set on all but the last. A join right
    // after a folded command goes unlisted: the fold says it (a wait
    // followed the command in the input).
    std::vector<std::uint8_t> stretchChanges;
    bool gd3Moved = false;  // the GD3 offset moved with the size
};

namespace detail {

// 7 bits a byte, low bits first, the top bit set on all but the last.
inline std::size_t readVarint(std::span<const std::uint8_t> bytes, std::size_t& k) noexcept
{
    std::size_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        const std::uint8_t b = bytes[k++];
        value |= std::size_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0)
            return value;
    }
}

}  // namespace detail

// A pruned log's folds, in order.
class FoldReader {
public:
    struct Fold {
        std::size_t at;    // the DAC command's place in the pruned log
        unsigned samples;  // 1..15, taken in from the wait after it
    };
    // In a fold's high four bits: the distance's rest follows.
    static constexpr unsigned kLongGap = 15;

    explicit FoldReader(const PrunedLog& log) noexcept : bytes_(log.folds) {}
    [[nodiscard]] bool done() const noexcept { return k_ == bytes_.size(); }
    // The next fold: while not done().
    [[nodiscard]] Fold next() noexcept
    {
        const std::uint8_t fold = bytes_[k_++];
        std::size_t gap = fold >> 4;
        if (gap == kLongGap)
            gap += detail::readVarint(bytes_, k_);
        const Fold f{from_ + gap, fold & 0x0Fu};
        from_ = f.at + 1;
        return f;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t k_ = 0;
    std::size_t from_ = 0;  // just past the last fold's DAC command
};

// A pruned log's stretch changes, in order.
class StretchChangeReader {
public:
    struct Change {
        std::size_t at;  // a place in the pruned log
        bool join;       // a run of the input's joins its stretch here; else a changed stretch starts
    };
    explicit StretchChangeReader(const PrunedLog& log) noexcept : bytes_(log.stretchChanges) {}
    [[nodiscard]] bool done() const noexcept { return k_ == bytes_.size(); }
    // The next change: while not done().
    [[nodiscard]] Change next() noexcept
    {
        const std::size_t entry = detail::readVarint(bytes_, k_);
        at_ += entry >> 1;
        return Change{at_, (entry & 1) != 0};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t k_ = 0;
    std::size_t at_ = 0;
};

// The pass's output handed on while it is written, so that a reader on
// another thread (a packer) starts on it before the pass ends. What the
// reader is given never changes after: the pass publishes only after a
// command it keeps that is neither a DAC command nor a wait, where nothing
// after it can fold into it or merge with it.
class PruneFeed {
public:
    // The output as far as it is final.
    struct Part {
        // From the output's start, the header and then whole commands up
        // to one that a packer ends a walk after with nothing pending; with
        // `whole`, the whole pruned file. The header is final only then:
        // before, the pass may still write it.
        std::span<const std::uint8_t> bytes;
        std::uint32_t loopPos = 0;  // the loop point's place, once the pass met it; 0 before
        bool ended = false;         // the pass ended: nothing more comes
        bool whole = false;         // it ended with the whole pruned file, its header final
    };

    PruneFeed() = default;
    PruneFeed(const PruneFeed&) = delete;
    PruneFeed& operator=(const PruneFeed&) = delete;

    // Blocks until more than `from` bytes are final, or the pass ended.
    // The bytes stay readable while this feed lives and, once whole, while
    // the log prune() gave back does (they are its bytes).
    [[nodiscard]] Part await(std::size_t from) const;

    // Ends the feed, without the file, unless a pass ended it: for a caller
    // that gave it to no pass after all (one that failed first), so that
    // its reader stops. Not while a pass writes into it.
    void close() noexcept;

    // Whether a pass ended it with the whole file: once it ended.
    [[nodiscard]] bool endedWhole() const noexcept;

private:
    friend class FeedWriter;

    // What the reader is told, all set together. Under a lock and a
    // condition rather than an atomic's wait: GCC 12's library for Windows
    // can miss that wake-up, and the reader would wait for ever.
    struct State {
        const std::uint8_t* data = nullptr;
        std::size_t ready = 0;      // bytes final
        std::uint32_t loopPos = 0;  // 0 until the pass meets the loop point
        bool ended = false;
        bool whole = false;
    };

    FreshBytes bytes_;  // what the pass writes into, until it hands them to its log
#if CHIPCRUSH_THREADS
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::atomic<std::uint64_t> changes_{0};  // each change of the state, counted: for a reader that polls
#endif
    State state_;
};

struct PruneOptions {
    bool foldWaitsIntoDac = true;
    // Told what is final as the pass goes: a pass that must start over (a
    // log that sets CSM mode) or fails ends it without the whole file.
    PruneFeed* feed = nullptr;
};

// Prunes a whole VGM 1.50 file whose header readHeader() accepted. Refuses,
// as packing does, a stream cut short or a data block without its marker;
// and a loop offset that points at no command of the stream (there is no
// place in the pruned log to point at).
[[nodiscard]] Result<PrunedLog> prune(std::span<const std::uint8_t> vgm, const PruneOptions& options = {});

// The log prune() makes of the same input without folding, from a log it
// made with folding: the same bytes and counts, in one copy. A folded wait
// is never more than 15 samples, which one wait byte (0x70..0x7E) holds.
[[nodiscard]] PrunedLog unfold(const PrunedLog& folded);

// The fewest bytes of wait commands (0x61 nn nn, 0x62, 0x63, 0x70..0x7F)
// that wait `samples` in all; none for 0.
[[nodiscard]] std::vector<std::uint8_t> shortestWait(std::uint64_t samples);

}  // namespace chipcrush::vgm
