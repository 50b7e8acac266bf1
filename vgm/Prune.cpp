#include "vgm/Prune.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <optional>
#if CHIPCRUSH_THREADS
#include <chrono>
#include <thread>
#endif

#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::vgm {

// The pass's side of a PruneFeed.
class FeedWriter {
public:
    // The output goes into the feed's buffer: what a reader was given stays
    // where it is however the pass ends.
    static FreshBytes& buffer(PruneFeed& feed) noexcept { return feed.bytes_; }
    static void start(PruneFeed& feed, const std::uint8_t* data) noexcept
    {
        change(feed, [&](PruneFeed::State& s) { s.data = data; });
    }
    // Before the first publish() past it.
    static void meetLoop(PruneFeed& feed, std::size_t pos) noexcept
    {
        change(feed, [&](PruneFeed::State& s) { s.loopPos = static_cast<std::uint32_t>(pos); });
    }
    static void publish(PruneFeed& feed, std::size_t ready) noexcept
    {
        change(feed, [&](PruneFeed::State& s) { s.ready = ready; });
    }
    static void end(PruneFeed& feed, std::size_t ready, bool whole) noexcept
    {
        change(feed, [&](PruneFeed::State& s) {
            s.ready = ready;
            s.ended = true;
            s.whole = whole;
        });
    }

    // Ends it without the file unless a pass ended it.
    static void close(PruneFeed& feed) noexcept
    {
        change(feed, [](PruneFeed::State& s) {
            if (!s.ended)
                s = PruneFeed::State{.data = s.data, .ended = true};
        });
    }

private:
    template <class Change> static void change(PruneFeed& feed, Change apply) noexcept
    {
#if CHIPCRUSH_THREADS
        {
            const std::lock_guard lock(feed.mutex_);
            apply(feed.state_);
            feed.changes_.fetch_add(1, std::memory_order_release);
        }
        feed.changed_.notify_all();
#else
        apply(feed.state_);
#endif
    }
};

PruneFeed::Part PruneFeed::await(std::size_t from) const
{
#if CHIPCRUSH_THREADS
    // The pass runs on another core and tells what is final often. A
    // reader put to sleep waits to be woken as well, which can take
    // milliseconds where the scheduler queues it behind a busy thread (in
    // virtual machines, whose idle cores look taken): so it first polls,
    // giving its core away each time, for about as long.
    constexpr auto kPollFor = std::chrono::milliseconds(2);
    std::unique_lock lock(mutex_);
    const auto due = [&] { return state_.ended || state_.ready > from; };
    const auto until = std::chrono::steady_clock::now() + kPollFor;
    while (!due()) {
        const std::uint64_t seen = changes_.load(std::memory_order_relaxed);
        lock.unlock();
        bool changed = false;
        while (!(changed = changes_.load(std::memory_order_acquire) != seen) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        lock.lock();
        if (!changed) {
            changed_.wait(lock, due);
            break;
        }
    }
#else
    (void)from;  // nothing else writes: the state as it stands
#endif
    return Part{std::span<const std::uint8_t>(state_.data, state_.ready), state_.loopPos, state_.ended, state_.whole};
}

bool PruneFeed::endedWhole() const noexcept
{
#if CHIPCRUSH_THREADS
    const std::lock_guard lock(mutex_);
#endif
    return state_.ended && state_.whole;
}

void PruneFeed::close() noexcept
{
    FeedWriter::close(*this);
}

namespace {

// A feed hears of the output about this often: often enough that its
// reader starts soon and never waits long, seldom enough to cost nothing.
constexpr std::size_t kFeedBytes = 16 * 1024;

constexpr std::uint8_t kFmPort0Write = 0x52;
constexpr std::uint8_t kFmPort1Write = 0x53;
constexpr std::uint8_t kWaitN = 0x61;
constexpr std::uint8_t kWaitNtsc = 0x62;
constexpr std::uint8_t kWaitPal = 0x63;
constexpr std::uint8_t kShortWait = 0x70;   // 0x70..0x7F: 1..16 samples
constexpr std::uint8_t kDacCommand = 0x80;  // 0x80..0x8F: write, then wait 0..15
constexpr unsigned kMaxDacWait = 15;
constexpr unsigned kNtscFrame = 735;
constexpr unsigned kPalFrame = 882;
constexpr unsigned kMaxShortWait = 16;
constexpr unsigned kMaxWaitN = 0xFFFF;
constexpr std::uint8_t kTimerControl = 0x27;
constexpr std::uint8_t kChannel3Mode = 0xC0;
constexpr std::uint8_t kCsmMode = 0x80;

constexpr bool isWait(std::uint8_t c) noexcept
{
    return c == kWaitN || c == kWaitNtsc || c == kWaitPal || (c & 0xF0) == kShortWait;
}

constexpr bool isDac(std::uint8_t c) noexcept
{
    return (c & 0xF0) == kDacCommand;
}

// fixedLength() as a table: the pass asks it for every command.
constexpr std::array<std::uint8_t, 256> kFixedLengths = [] {
    std::array<std::uint8_t, 256> lengths{};
    for (unsigned c = 0; c < 256; ++c)
        lengths[c] = static_cast<std::uint8_t>(fixedLength(static_cast<std::uint8_t>(c)));
    return lengths;
}();

// Fewest one-byte waits (1..16, 735, 882) summing to exactly `samples`, when
// one or two do it.
struct OneByteWaits {
    std::array<std::uint8_t, 2> bytes{};
    std::size_t count = 0;  // 0: none do it
};

OneByteWaits oneByteWaits(unsigned samples)
{
    const auto single = [](unsigned s) -> std::optional<std::uint8_t> {
        if (s >= 1 && s <= kMaxShortWait)
            return static_cast<std::uint8_t>(kShortWait + s - 1);
        if (s == kNtscFrame)
            return kWaitNtsc;
        if (s == kPalFrame)
            return kWaitPal;
        return std::nullopt;
    };
    if (const auto one = single(samples))
        return OneByteWaits{{*one, 0}, 1};
    for (const unsigned first : {kPalFrame, kNtscFrame, kMaxShortWait})
        if (samples > first)
            if (const auto second = single(samples - first))
                return OneByteWaits{{*single(first), *second}, 2};
    return OneByteWaits{};
}

void appendWaitN(std::vector<std::uint8_t>& out, unsigned samples)
{
    out.push_back(kWaitN);
    out.push_back(static_cast<std::uint8_t>(samples & 0xFF));
    out.push_back(static_cast<std::uint8_t>(samples >> 8));
}

// shortestWait() appended to `out`: the pass writes its waits in place.
void appendShortestWait(std::vector<std::uint8_t>& out, std::uint64_t samples)
{
    if (samples <= kMaxWaitN) {
        if (samples == 0)
            return;
        if (const OneByteWaits few = oneByteWaits(static_cast<unsigned>(samples)); few.count != 0) {
            out.insert(out.end(), few.bytes.begin(), few.bytes.begin() + static_cast<std::ptrdiff_t>(few.count));
            return;
        }
        appendWaitN(out, static_cast<unsigned>(samples));
        return;
    }
    // k full 0x61 waits and a rest r: the rest costs a fourth 0x61 (3
    // bytes), or m one-byte waits of the largest kind with the last 0x61
    // shortened to match, or one or two that sum to it exactly.
    std::uint64_t full = samples / kMaxWaitN;
    const auto rest = static_cast<unsigned>(samples % kMaxWaitN);
    const unsigned frames = (rest + kPalFrame - 1) / kPalFrame;
    const OneByteWaits exact = rest != 0 ? oneByteWaits(rest) : OneByteWaits{};
    if (rest == 0 || frames >= 3) {
        for (; full > 0; --full)
            appendWaitN(out, kMaxWaitN);
        if (rest != 0)
            appendWaitN(out, rest);
    } else if (exact.count != 0 && exact.count <= frames) {
        for (; full > 0; --full)
            appendWaitN(out, kMaxWaitN);
        out.insert(out.end(), exact.bytes.begin(), exact.bytes.begin() + static_cast<std::ptrdiff_t>(exact.count));
    } else {
        for (; full > 1; --full)
            appendWaitN(out, kMaxWaitN);
        appendWaitN(out, kMaxWaitN + rest - frames * kPalFrame);
        out.insert(out.end(), frames, kWaitPal);
    }
}

// How the pass treats a write to each register (port * 256 + register): the
// bits of the value it holds, and whether it holds none.
struct HeldRule {
    std::uint16_t bits = 0xFF;  // a write holds its value & bits
    std::uint16_t none = 0;     // kNoneHeld: every write has an effect, kept
};

// Set in what a register holds, it never equals a value written (at most
// 0xFF): the next write is kept too.
constexpr std::uint16_t kNoneHeld = 0x8000;
constexpr std::uint16_t kUnknown = 0xFFFF;  // what a register holds at the start

constexpr std::array<HeldRule, 512> heldRules(bool csm)
{
    std::array<HeldRule, 512> rules{};
    for (unsigned port = 0; port < 2; ++port)
        for (unsigned reg = 0; reg < 256; ++reg) {
            const bool timerControl = port == 0 && reg == kTimerControl;
            const bool holdsValue = (reg >= 0x30 && reg <= 0x8F) || (reg >= 0xB0 && reg <= 0xB6) ||
                                    (port == 0 && reg >= 0x24 && reg <= 0x26);
            HeldRule& rule = rules[port * 256 + reg];
            // In CSM mode timer A keys channel 3 on: its value and the
            // control act whenever written.
            if ((csm && port == 0 && (reg == 0x24 || reg == 0x25 || timerControl)) || (!timerControl && !holdsValue))
                rule.none = kNoneHeld;
            else if (timerControl)
                rule.bits = kChannel3Mode;  // channel 3's mode alone
        }
    return rules;
}

constexpr std::array<HeldRule, 512> kHeldRules = heldRules(false);
constexpr std::array<HeldRule, 512> kHeldRulesCsm = heldRules(true);

// The samples each one-byte wait command waits; 0 for other commands.
constexpr std::array<std::uint16_t, 256> kShortWaitSamples = [] {
    std::array<std::uint16_t, 256> samples{};
    samples[kWaitNtsc] = kNtscFrame;
    samples[kWaitPal] = kPalFrame;
    for (unsigned c = kShortWait; c < kShortWait + 16; ++c)
        samples[c] = static_cast<std::uint16_t>((c & 0x0Fu) + 1);
    return samples;
}();

// Output of the pass lies this far past its last byte at most: short
// commands are copied as one 8-byte move.
constexpr std::size_t kSlack = 8;

// `n` bytes from `from` (which has 8 readable bytes when `spare`) to `to`
// (which has kSlack bytes of room past them).
inline void copyBytes(std::uint8_t* to, const std::uint8_t* from, std::size_t n, bool spare) noexcept
{
    if (n <= 8 && spare)
        std::memcpy(to, from, 8);  // one move, where most runs are a command or two
    else
        std::memcpy(to, from, n);
}

inline std::uint64_t load8(const std::uint8_t* from) noexcept
{
    std::uint64_t word = 0;
    std::memcpy(&word, from, sizeof word);
    return word;
}

inline void store8(std::uint8_t* to, std::uint64_t word) noexcept
{
    std::memcpy(to, &word, sizeof word);
}

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// The first byte in memory order of a word read by load8 that has a bit of
// `mask` (nonzero) set.
inline unsigned firstByteSet(std::uint64_t mask) noexcept
{
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<unsigned>(std::countr_zero(mask)) / 8;
    else
        return static_cast<unsigned>(std::countl_zero(mask)) / 8;
}

// Copies the DAC commands from `from` on, up to the first other byte or
// `stop`, to `to`: sixteen at a time, stored as they are tested (the test is
// the same in either byte order). Most of a log with samples is runs of
// them. Returns the bytes copied; `to` has room for as many as `from` has up
// to `stop`.
inline std::size_t copyDacRun(std::uint8_t* to, const std::uint8_t* from, const std::uint8_t* stop) noexcept
{
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
    constexpr std::uint64_t kAllDac = 0x8080808080808080u;
    const std::uint8_t* at = from;
    if (stop - at >= 2 && !isDac(at[1])) {
        *to = *at;  // a lone DAC command, as between other writes: no wait on the words' test
        return 1;
    }
    for (; stop - at >= 16; at += 16, to += 16) {
        const std::uint64_t first = load8(at);
        const std::uint64_t second = load8(at + 8);
        store8(to, first);
        store8(to + 8, second);
        const std::uint64_t firstOthers = (first & kHighNibbles) ^ kAllDac;
        const std::uint64_t secondOthers = (second & kHighNibbles) ^ kAllDac;
        if ((firstOthers | secondOthers) != 0)
            return static_cast<std::size_t>(at - from) +
                   (firstOthers != 0 ? firstByteSet(firstOthers) : 8 + firstByteSet(secondOthers));
    }
    if (stop - at >= 8) {
        const std::uint64_t word = load8(at);
        store8(to, word);
        if (const std::uint64_t others = (word & kHighNibbles) ^ kAllDac; others != 0)
            return static_cast<std::size_t>(at - from) + firstByteSet(others);
        at += 8;
        to += 8;
    }
    for (; at != stop && isDac(*at); ++at, ++to)
        *to = *at;
    return static_cast<std::size_t>(at - from);
}

constexpr unsigned kLongGap = FoldReader::kLongGap;

// PrunedLog::folds and ::stretchChanges are written through cursors that
// the walk holds, in room made a chunk at a time: the first entry reserves
// a sixteenth of the log's size (a log of lone samples needs about a fifth,
// most logs far less), twice as much when it fills, so that its pages are
// touched only as it fills and it is copied seldom.
constexpr std::size_t kMarkChunk = 4096;
constexpr std::size_t kMaxMarkBytes = 16;  // one entry: a byte, and up to 10 of a distance

[[gnu::noinline]] std::uint8_t* moreMarkRoom(std::vector<std::uint8_t>& marks, std::size_t logSize,
                                             std::uint8_t* cursor, std::uint8_t*& room)
{
    const std::size_t used = cursor == nullptr ? 0 : static_cast<std::size_t>(cursor - marks.data());
    if (used + kMarkChunk > marks.capacity())
        marks.reserve(std::max(2 * marks.capacity(), logSize / 16 + kMarkChunk));
    marks.resize(used + kMarkChunk);
    room = marks.data() + marks.size();
    return marks.data() + used;
}

// 7 bits a byte, low bits first, the top bit set on all but the last.
inline std::uint8_t* writeVarint(std::uint8_t* cursor, std::size_t value) noexcept
{
    for (; value >= 0x80; value >>= 7)
        *cursor++ = static_cast<std::uint8_t>(0x80 | (value & 0x7F));
    *cursor++ = static_cast<std::uint8_t>(value);
    return cursor;
}

// A fold of `samples` after `gap` bytes at `cursor`, as PrunedLog::folds
// holds it; returns the byte after it.
[[gnu::noinline]] std::uint8_t* writeLongFold(std::uint8_t* cursor, std::size_t gap, unsigned samples)
{
    *cursor++ = static_cast<std::uint8_t>(kLongGap << 4 | samples);
    return writeVarint(cursor, gap - kLongGap);
}

// Waits met one after another, merged: the bytes they take and how many
// wait commands fewer they are.
struct MergedWaits {
    std::size_t bytes = 0;
    std::uint64_t fewer = 0;
};

// `count` waits of `samples` in all, written as they were at `to` in `bytes`
// bytes: their fewest bytes written over them when those are fewer. Out of
// the walk's loop, which it seldom reaches.
[[gnu::noinline]] MergedWaits mergeWaits(std::uint8_t* to, std::uint64_t samples, std::size_t bytes,
                                         std::uint64_t count)
{
    std::array<std::uint8_t, 3> few{};
    std::vector<std::uint8_t> many;
    std::span<const std::uint8_t> shortest;
    if (samples == 0) {
        shortest = {};
    } else if (samples <= kMaxWaitN) {
        const OneByteWaits one = oneByteWaits(static_cast<unsigned>(samples));
        if (one.count != 0) {
            few[0] = one.bytes[0];
            few[1] = one.bytes[1];
            shortest = std::span(few).first(one.count);
        } else {
            few = {kWaitN, static_cast<std::uint8_t>(samples & 0xFF), static_cast<std::uint8_t>(samples >> 8)};
            shortest = few;
        }
    } else {
        appendShortestWait(many, samples);
        shortest = many;
    }
    if (shortest.size() >= bytes)
        return MergedWaits{bytes, 0};  // as they were
    std::uint64_t commands = 0;
    for (std::size_t i = 0; i < shortest.size(); i += kFixedLengths[shortest[i]])
        ++commands;
    if (!shortest.empty())
        std::memcpy(to, shortest.data(), shortest.size());
    return MergedWaits{shortest.size(), count > commands ? count - commands : 0};
}

// Whether one wait of `samples` (a 0x61 wait, 3 bytes) may be shorter:
// only 0, and sums of one or two one-byte waits (1..32, or 735..1764).
constexpr bool mayBeShorter(std::uint64_t samples) noexcept
{
    return samples <= 2 * kMaxShortWait || (samples >= kNtscFrame && samples <= 2 * kPalFrame);
}

// One walk of the stream that checks it as packing does and prunes it as
// it goes: every command is written where the output stands as it is read,
// and the output moves past it when it is kept. A log that sets CSM mode
// keeps writes that other logs drop, from its start: a walk without `kCsm`
// stops at the first such write and sets `csmMet`, and the caller walks
// again with it. With a `feed`, the output is written into its buffer and
// published as it becomes final.
template <bool kCsm>
Result<PrunedLog> walk(std::span<const std::uint8_t> in, std::size_t dataStart, bool fold, bool& csmMet,
                       PruneFeed* feed)
{
    // However the walk ends, its feed hears of it.
    struct EndFeed {
        PruneFeed* feed;
        std::size_t ready = 0;
        bool whole = false;
        ~EndFeed()
        {
            if (feed)
                FeedWriter::end(*feed, ready, whole);
        }
    } endFeed{feed};
    const std::size_t size = in.size();
    if (dataStart >= size)
        return error<Msg::StreamMissingEnd>();
    const std::uint32_t loopOffset = readLe32(in, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint32_t{loopOffset + std::uint32_t{kLoopOffsetField}};
    // Where the loop point is met; `size` (never met) without one.
    const std::size_t loopAt = loopOffset != 0 && loopPos < size ? static_cast<std::size_t>(loopPos) : size;
    const std::array<HeldRule, 512>& rules = kCsm ? kHeldRulesCsm : kHeldRules;

    FreshBytes ownBytes;
    FreshBytes& outBytes = feed ? FeedWriter::buffer(*feed) : ownBytes;
    outBytes.resize(size + kSlack);  // pruning never adds a byte
    std::uint8_t* const out = outBytes.data();
    // Published after the kept commands that end a stretch a reader may take.
    std::size_t publishAt = SIZE_MAX;
    if (feed) {
        FeedWriter::start(*feed, out);
        publishAt = dataStart + kFeedBytes;
    }
    const auto published = [&](const std::uint8_t* end) {
        const auto ready = static_cast<std::size_t>(end - out);
        if (ready >= publishAt && feed) {  // publishAt says there is one; the compiler cannot see it
            FeedWriter::publish(*feed, ready);
            endFeed.ready = ready;
            publishAt = ready + kFeedBytes;
        }
    };
    const std::uint8_t* const src = in.data();
    const std::uint8_t* const stop = src + size;
    const std::uint8_t* const loopPoint = src + loopAt;
    std::memcpy(out, src, dataStart);
    const std::uint8_t* at = src + dataStart;  // the next command read
    std::uint8_t* to = out + dataStart;        // where it is written
    std::uint8_t* lastDac = nullptr;           // the DAC command just written, nothing written after it
    // The samples of wait it may still take in: 0 when there is none, or
    // when folding is off.
    std::uint64_t dacRoom = 0;
    std::uint64_t waitTotal = 0;  // the waits met since the last command written
    std::uint64_t waitCommands = 0;
    std::size_t waitBytes = 0;  // their bytes as they were, written at `to` already
    std::size_t loopOut = 0;
    bool loopMet = false;
    std::array<std::uint16_t, 512> held{};  // port * 256 + register
    held.fill(kUnknown);
    PruneCounts counts;
    std::vector<std::uint8_t> folds;
    std::uint8_t* foldTo = nullptr;    // where the next fold is written
    std::uint8_t* foldRoom = nullptr;  // the end of the room made for them
    std::size_t afterFold = 0;         // where the bytes before the next fold start
    // The output's stretch of DAC commands that a DAC command written at
    // `to` would join: from stretchStart to stretchEnd (nullptr: none, as
    // after the loop point, where a pack's walk ends every stretch).
    std::uint8_t* stretchStart = nullptr;
    std::uint8_t* stretchEnd = nullptr;
    bool stretchChanged = false;  // listed in stretchChanges
    std::vector<std::uint8_t> stretchChanges;
    std::uint8_t* changeTo = nullptr;
    std::uint8_t* changeRoom = nullptr;
    std::size_t lastChange = 0;
    const auto noteChange = [&](const std::uint8_t* place, bool join) {
        if (changeRoom - changeTo < static_cast<std::ptrdiff_t>(kMaxMarkBytes))
            changeTo = moreMarkRoom(stretchChanges, size, changeTo, changeRoom);
        const auto pos = static_cast<std::size_t>(place - out);
        changeTo = writeVarint(changeTo, (pos - lastChange) * 2 + (join ? 1 : 0));
        lastChange = pos;
    };
    const auto markStretchChanged = [&] {
        if (!stretchChanged) {
            noteChange(stretchStart, false);
            stretchChanged = true;
        }
    };

    // The waits met since the last command written, as the fewest bytes, or
    // taken into the DAC command in front of them. They were written as
    // they were at `to` when met, so that keeping them costs nothing.
    const auto flushWaits = [&] {
        if (waitTotal - 1 < dacRoom) {  // 1..dacRoom samples
            *lastDac = static_cast<std::uint8_t>(*lastDac + waitTotal);
            counts.waits += waitCommands;
            ++counts.folds;
            const auto dacAt = static_cast<std::size_t>(lastDac - out);
            if (foldRoom - foldTo < static_cast<std::ptrdiff_t>(kMaxMarkBytes))
                foldTo = moreMarkRoom(folds, size, foldTo, foldRoom);
            const std::size_t gap = dacAt - afterFold;
            if (gap < kLongGap)
                *foldTo++ = static_cast<std::uint8_t>(gap << 4 | waitTotal);
            else
                foldTo = writeLongFold(foldTo, gap, static_cast<unsigned>(waitTotal));
            afterFold = dacAt + 1;
            markStretchChanged();  // the stretch ends in lastDac: nothing was written after it
        } else if (waitBytes == 1 || (waitCommands == 1 && !mayBeShorter(waitTotal))) {
            to += waitBytes;  // one wait with no shorter form
        } else if (waitTotal <= 2 * kMaxShortWait) {
            // The common merge, as mergeWaits() makes it: none, one short
            // wait, or the longest and one more.
            const std::size_t fewest = waitTotal == 0 ? 0 : waitTotal <= kMaxShortWait ? 1 : 2;
            if (fewest < waitBytes) {
                if (fewest == 1) {
                    to[0] = static_cast<std::uint8_t>(kShortWait + waitTotal - 1);
                } else if (fewest == 2) {
                    to[0] = kShortWait + kMaxShortWait - 1;
                    to[1] = static_cast<std::uint8_t>(kShortWait + waitTotal - kMaxShortWait - 1);
                }
                counts.waits += waitCommands > fewest ? waitCommands - fewest : 0;
                to += fewest;
            } else {
                to += waitBytes;
            }
        } else {
            const MergedWaits merged = mergeWaits(to, waitTotal, waitBytes, waitCommands);
            to += merged.bytes;
            counts.waits += merged.fewer;
        }
        waitTotal = 0;
        waitCommands = 0;
        waitBytes = 0;
    };
    const auto offset = [src](const std::uint8_t* p) { return static_cast<std::size_t>(p - src); };

    for (;;) {
        if (at == stop)
            return error<Msg::StreamMissingEnd>();
        if (at == loopPoint) {
            // A replay arrives here with the end's state: what was written
            // before counts for nothing after this point.
            if (waitCommands != 0)
                flushWaits();
            dacRoom = 0;
            stretchEnd = nullptr;
            held.fill(kUnknown);
            loopOut = static_cast<std::size_t>(to - out);
            loopMet = true;
            if (feed)
                FeedWriter::meetLoop(*feed, loopOut);
        }
        const std::uint8_t command = *at;
        // Tests in the order of how common the commands are, each its own
        // branch: one jump table for all mispredicts on mixed commands.
        if (isDac(command)) {
            // Kept as they are, up to the loop point, which the loop above
            // must see.
            if (waitCommands != 0)
                flushWaits();
            if (to == stretchEnd) {  // all that stood between went
                markStretchChanged();
                if (static_cast<std::size_t>(to - out) != afterFold)  // a join after a fold goes without saying
                    noteChange(to, true);
            } else {
                stretchStart = to;
                stretchChanged = false;
            }
            const std::size_t run = copyDacRun(to, at, at < loopPoint ? loopPoint : stop);
            at += run;
            to += run;
            stretchEnd = to;
            lastDac = to - 1;
            dacRoom = fold ? kMaxDacWait - (at[-1] & 0x0Fu) : 0;
        } else if (command == kFmPort0Write || command == kFmPort1Write) {
            if (stop - at < 3)
                return error<Msg::StreamTruncatedAt>(offset(at));
            const unsigned slot = (command & 1u) << 8 | at[1];
            const std::uint8_t value = at[2];
            const HeldRule rule = rules[slot];
            const auto kept = static_cast<std::uint16_t>(value & rule.bits);
            if (held[slot] == kept) {
                ++counts.writes;
                at += 3;
                continue;
            }
            // What 0x27 holds is never CSM mode here: the first write of it
            // is kept, and met here.
            if constexpr (!kCsm)
                if (slot == kTimerControl && (value & kChannel3Mode) == kCsmMode) {
                    csmMet = true;  // walked again with kCsm
                    return PrunedLog{};
                }
            held[slot] = kept | rule.none;
            if (waitCommands != 0)
                flushWaits();
            std::memcpy(to, at, 3);
            to += 3;
            at += 3;
            dacRoom = 0;
            published(to);
        } else if (isWait(command)) {
            if (command == kWaitN) {
                if (stop - at < 3)
                    return error<Msg::StreamTruncatedAt>(offset(at));
                waitTotal += at[1] | unsigned{at[2]} << 8;
                std::memcpy(to + waitBytes, at, 3);
                waitBytes += 3;
                at += 3;
            } else {
                waitTotal += kShortWaitSamples[command];
                to[waitBytes] = command;
                ++waitBytes;
                ++at;
            }
            ++waitCommands;
        } else if (command == kEndCommand) {
            break;
        } else {
            // Kept as it is.
            std::uint64_t length = kFixedLengths[command];
            if (length == 0) {
                length = commandLength(in.subspan(offset(at)));
                if (length == 0 || length > static_cast<std::size_t>(stop - at))
                    return error<Msg::StreamTruncatedAt>(offset(at));
                if (at[1] != kDataBlockMarker)
                    return error<Msg::IllegalDataBlock>(at[1]);
            } else if (static_cast<std::size_t>(stop - at) < length) {
                return error<Msg::StreamTruncatedAt>(offset(at));
            }
            if (waitCommands != 0)
                flushWaits();
            const auto n = static_cast<std::size_t>(length);
            copyBytes(to, at, n, stop - at >= 8);
            to += n;
            at += n;
            dacRoom = 0;
            published(to);
        }
    }
    if (loopOffset != 0 && !loopMet)
        return error<Msg::LoopOffsetNoCommand>(loopPos, dataStart, offset(at));
    const std::size_t endCommand = offset(at);
    if (waitCommands != 0)
        flushWaits();
    std::memcpy(to, at, static_cast<std::size_t>(stop - at));
    to += stop - at;

    const auto end = static_cast<std::size_t>(to - out);
    outBytes.resize(end);
    folds.resize(foldTo == nullptr ? 0 : static_cast<std::size_t>(foldTo - folds.data()));
    stretchChanges.resize(changeTo == nullptr ? 0 : static_cast<std::size_t>(changeTo - stretchChanges.data()));
    const std::uint64_t removed = size - end;
    counts.bytes = removed;
    const auto delta = static_cast<std::uint32_t>(removed);
    writeLe32(outBytes, kEofOffsetField, static_cast<std::uint32_t>(end - kEofOffsetField));
    // A tag after the end command moves with it; an offset that points
    // anywhere else (no tag of this log) stays as it is.
    bool gd3Moved = false;
    if (const std::uint32_t gd3 = readLe32(outBytes, kGd3OffsetField);
        gd3 != 0 && std::uint64_t{gd3} + kGd3OffsetField > endCommand) {
        writeLe32(outBytes, kGd3OffsetField, gd3 - delta);
        gd3Moved = true;
    }
    if (loopMet)
        writeLe32(outBytes, kLoopOffsetField, static_cast<std::uint32_t>(loopOut - kLoopOffsetField));
    endFeed.ready = end;
    endFeed.whole = true;
    return PrunedLog{std::move(outBytes), counts, std::move(folds), std::move(stretchChanges), gd3Moved};
}

}  // namespace

std::vector<std::uint8_t> shortestWait(std::uint64_t samples)
{
    std::vector<std::uint8_t> out;
    appendShortestWait(out, samples);
    return out;
}

PrunedLog unfold(const PrunedLog& folded)
{
    // Unfolded, a fold's waits are written after its DAC command, as the
    // fewest bytes or as they were: either way one byte, a wait of 1..15.
    const FreshBytes& in = folded.bytes;
    const std::uint64_t added = folded.counts.folds;
    PrunedLog log;
    log.bytes.resize(in.size() + static_cast<std::size_t>(added) + kSlack);
    std::uint8_t* const out = log.bytes.data();
    const std::uint8_t* const src = in.data();
    const std::uint32_t loopOffset = readLe32(in, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint64_t{loopOffset} + kLoopOffsetField;
    std::uint32_t beforeLoop = 0;  // folds before the loop point
    std::size_t from = 0;
    std::size_t end = 0;
    for (FoldReader folds(folded); !folds.done();) {
        const FoldReader::Fold fold = folds.next();
        const std::size_t gap = fold.at - from;
        copyBytes(out + end, src + from, gap, from + 8 <= in.size());
        end += gap;
        out[end] = static_cast<std::uint8_t>(src[fold.at] - fold.samples);
        out[end + 1] = static_cast<std::uint8_t>(kShortWait + fold.samples - 1);
        end += 2;
        from = fold.at + 1;
        if (loopOffset != 0 && fold.at < loopPos)
            ++beforeLoop;
    }
    std::memcpy(out + end, src + from, in.size() - from);
    log.bytes.resize(end + in.size() - from);
    const auto more = static_cast<std::uint32_t>(added);
    writeLe32(log.bytes, kEofOffsetField, static_cast<std::uint32_t>(log.bytes.size() - kEofOffsetField));
    if (folded.gd3Moved)
        writeLe32(log.bytes, kGd3OffsetField, readLe32(in, kGd3OffsetField) + more);
    if (loopOffset != 0)
        writeLe32(log.bytes, kLoopOffsetField, loopOffset + beforeLoop);
    log.counts = folded.counts;
    log.counts.waits -= added;  // each fold keeps one wait command
    log.counts.bytes -= added;
    log.counts.folds = 0;
    log.gd3Moved = folded.gd3Moved;
    return log;
}

Result<PrunedLog> prune(std::span<const std::uint8_t> vgm, const PruneOptions& options)
{
    const std::uint32_t dataStart = readLe32(vgm, kDataOffsetField) + std::uint32_t{kDataOffsetField};
    // Logs that set CSM mode are rare: the walk takes none to be one, and
    // walks again when it meets one.
    bool csmMet = false;
    Result<PrunedLog> pruned = walk<false>(vgm, dataStart, options.foldWaitsIntoDac, csmMet, options.feed);
    if (csmMet)  // what the feed was given no longer holds: it ended without the file
        return walk<true>(vgm, dataStart, options.foldWaitsIntoDac, csmMet, nullptr);
    return pruned;
}

}  // namespace chipcrush::vgm
