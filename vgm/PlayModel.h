#pragma once
// What a player makes the chips do, as a list of events with their sample
// times: two logs that give the same list sound the same. Steps that rewrite
// a log (dropping writes that change nothing, normalising versions) are
// checked against it.
//
// Listing rule: a YM2612 register that only holds a value (0x30..0x8F and
// 0xB0..0xB6 on either port, 0x24..0x26 on port 0) is listed only when a
// write changes it; 0x27 only when its channel-3 mode (bits 7-6) changes, and
// then with those bits alone, since its timer bits make no sound. A log that
// ever sets CSM mode (0x27 with bits 7-6 = 10) lets timer A key channel 3
// on: there every write of 0x24, 0x25 and 0x27 is listed as written. Before
// its first write a register's value is unknown, so that write is listed.
// Every other write is listed, each time: SN76489, key on/off 0x28,
// 0x21..0x23, the DAC 0x2A (a DAC command as a write of its bank byte),
// 0x2B, SSG-EG 0x90..0x9F, frequencies 0xA0..0xAF. Commands for no chip of
// this console are listed as they stand (target Other).
//
// A log plays from its start to its end command, then `loopReplays` times
// from its loop point, each replay with the chips, the data bank and the DAC
// streams as the end left them and the sample count going on.
//
// Logs of versions 1.01 to 1.71 are read with the command lengths of their
// own version (a 1.50 log with the 1.50 table: reserved bytes without
// operands). DAC stream control (0x90..0x95) plays as a player plays it,
// sample by sample: a running stream gains its frequency in progress every
// sample and writes the next byte of its data (a DAC write, listed as every
// DAC write is) each time its progress reaches half a write past the writes
// made, so that write k of a stream started at sample t0 falls at
// t0 + ceil((k - 1/2) x 44100 / f); the writes of a sample come after the
// log's own commands of that sample, streams in the order of their ids. A
// start or a stop cuts the stream where it stands; a new frequency goes on
// from the progress made. A stream never set up, or without a data bank,
// makes no writes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "chipcrush/Result.h"

namespace chipcrush::vgm {

enum class SoundTarget : std::uint8_t {
    Psg,
    FmPort0,  // a DAC write is register 0x2A here
    FmPort1,
    Other,  // a command for another chip, or a reserved byte: reg is the command byte, value
            // its operand (0 for none; a command with two operands is two events)
};

struct SoundEvent {
    std::uint64_t sample = 0;  // 44,100 Hz samples since the song's start; replays keep counting
    SoundTarget target = SoundTarget::Psg;
    std::uint8_t reg = 0;    // 0 for the PSG
    std::uint8_t value = 0;  // for the DAC: the byte written, read through the data bank and 0xE0 seeks
    // Always 0, where padding would be: runs of events compare as bytes.
    std::array<std::uint8_t, 5> zero{};
    friend bool operator==(const SoundEvent&, const SoundEvent&) = default;
};
static_assert(sizeof(SoundEvent) == 16 && std::has_unique_object_representations_v<SoundEvent>);

struct PlayedSound {
    std::vector<SoundEvent> events;  // from the start to the end command, then the replays
    std::uint64_t endSample = 0;     // the sample at which the last pass ends
};

// Where a pass from the loop point starts, between two events: the first
// pass reaching the loop point, or a replay. What a comparison needs to know
// that the rest repeats what it has compared already.
struct ReplayStart {
    std::uint64_t sample = 0;  // of the start
    unsigned replaysLeft = 0;  // after this pass
    // It lists what the pass from the start before it listed (the chips and
    // the DAC may differ only where no listing looks): it, and each replay
    // after it, plays what that one played from there, its samples later by
    // that one's length.
    bool repeatsLast = false;
    friend bool operator==(const ReplayStart&, const ReplayStart&) = default;
};

// A pass from the loop point, where it starts in the list of events.
struct PassStart {
    std::uint64_t index = 0;  // events listed before it
    ReplayStart start;
    friend bool operator==(const PassStart&, const PassStart&) = default;
};

// Plays a log one event at a time, so that long logs compare without their
// lists in memory. The log's bytes must outlive the player.
class SoundPlayer {
public:
    // Checks the whole log first: a header of a version from 1.01 to 1.71,
    // every command defined by that version and whole, an end command, data
    // blocks with their marker, streams set up for the YM2612 DAC and played
    // forwards, and a loop offset (when not 0) at a command of the stream.
    // Refuses anything else with one "Error: " line.
    [[nodiscard]] static Result<SoundPlayer> open(std::span<const std::uint8_t> vgm, unsigned loopReplays = 2);

    // The next event; nothing once the last pass has ended.
    [[nodiscard]] std::optional<SoundEvent> next();
    // The next events into `events`: how many were written, fewer than its
    // size only at the end (0 once the last pass has ended) or where a
    // replay starts after them.
    [[nodiscard]] std::size_t fill(std::span<SoundEvent> events);
    // The sample reached so far: once next() gave nothing, where the last pass ended.
    [[nodiscard]] std::uint64_t sample() const noexcept { return sample_; }
    // The pass from the loop point (the first pass reaching it, or a
    // replay) that starts right after the events given so far, when the last
    // fill() stopped there.
    [[nodiscard]] std::optional<ReplayStart> replayStart() const noexcept { return replayStart_; }
    // Every pass from the loop point started so far, in order.
    [[nodiscard]] std::span<const PassStart> passStarts() const noexcept { return passStarts_; }

private:
    // A DAC stream as a player keeps it.
    struct DacStream {
        bool setUp = false;
        bool hasBank = false;
        std::uint8_t step = 1;
        std::uint8_t base = 0;
        std::uint32_t frequency = 0;
        bool running = false;
        bool loops = false;
        std::uint64_t pos = 0;
        std::uint64_t left = 0;
        std::uint64_t runStart = 0;
        std::uint64_t runLength = 0;
        // Twice the writes its progress owes, less the writes made, in
        // 44100ths: a write is due while this is 0 or more.
        std::int64_t owed = 0;
    };

    SoundPlayer() = default;
    [[nodiscard]] std::size_t fillBatch(std::span<SoundEvent> events);
    [[nodiscard]] std::optional<SoundEvent> playCommand();
    // What the opening walk learns besides the bank.
    struct OpeningWalk {
        std::uint64_t loopPos = 0;   // where the header's loop offset points
        bool loopAtCommand = false;  // a command starts there
        bool csm = false;            // a write of 0x27 sets CSM mode somewhere in the log
    };
    // The opening walk's table of command bytes that need only their
    // length: the length, kPlainDac for a DAC command, 0 for any other.
    static constexpr std::uint8_t kLongestPlain = 12;
    static constexpr std::uint8_t kPlainDac = 0x80;
    // Checks every command and fills the bank; the end command's place.
    [[nodiscard]] Result<std::size_t> walkOpening(OpeningWalk& walk);
    // From `pos`, past the commands `plain` gives a length, up to `stop` at
    // most: the first it cannot take or that starts at `stop` or later.
    [[nodiscard]] std::size_t plainCommandsEnd(const std::array<std::uint8_t, 256>& plain, std::size_t pos,
                                               std::size_t stop, OpeningWalk& walk) const;
    [[nodiscard]] std::optional<SoundEvent> fmWrite(unsigned port, std::uint8_t reg, std::uint8_t value);
    [[nodiscard]] std::uint8_t dacByte();
    [[nodiscard]] std::uint8_t bankByte(std::uint64_t pos) const;
    [[nodiscard]] std::uint64_t commandLengthAt(std::size_t at) const;
    [[nodiscard]] std::optional<SoundEvent> streamWriteDue();
    void streamControl(std::size_t at);
    void startStream(DacStream& stream, std::uint64_t pos, std::uint64_t count, bool loops);
    void endPass(std::uint64_t index);
    void markLoopStart(std::uint64_t index);
    // Where a pass from the loop point starts, `index` events in: told, and
    // the state it starts in kept.
    void startPass(std::uint64_t index, bool repeatsLast);
    [[nodiscard]] bool repeatsLastStart() const;
    [[nodiscard]] std::size_t playWithoutStreams(std::span<SoundEvent> events);

    std::span<const std::uint8_t> vgm_;
    std::size_t pos_ = 0;
    std::size_t dataStart_ = 0;
    std::optional<std::size_t> loopPos_;
    unsigned replaysLeft_ = 0;
    bool firstPass_ = true;
    bool done_ = false;
    std::uint64_t sample_ = 0;
    std::uint64_t listed_ = 0;  // events given so far
    std::vector<PassStart> passStarts_;
    std::uint32_t version_ = 0;
    std::vector<SoundEvent> pending_;  // further operands of an Other command, in order
    std::size_t pendingAt_ = 0;
    std::vector<std::uint8_t> bank_;          // every YM2612 PCM data block, in file order
    std::vector<std::uint64_t> blockStarts_;  // where each block starts in the bank, and (last) its end
    std::size_t bankFilled_ = 0;              // the bank's bytes the first pass has met so far
    std::size_t blocksMet_ = 0;               // and its blocks
    std::size_t bankPos_ = 0;
    std::vector<DacStream> streams_ = std::vector<DacStream>(255);
    std::vector<std::uint8_t> liveIds_;  // the streams set up, in id order
    std::uint64_t waitEnd_ = 0;          // the sample the wait being played ends at
    std::size_t scanFrom_ = 0;           // the next stream id to look at in the current sample
    std::vector<std::int16_t> fm_ = std::vector<std::int16_t>(512, -1);  // port * 256 + reg; -1: unknown
    std::array<std::uint8_t, 256> lengths_{};  // of each command byte where it alone gives it; else 0
    // How each YM2612 register's writes are listed (port * 256 + reg), from
    // the listing rule and whether the log sets CSM mode.
    enum class FmKind : std::uint8_t {
        Listed,  // every write
        Holds,   // a write that changes the value it holds
        Mode,    // 0x27: a write that changes the channel-3 mode bits, as those bits
    };
    std::array<FmKind, 512> fmKinds_{};
    // The bits of each register's writes it holds and lists: the mode bits
    // of 0x27 when it is Mode, else all.
    std::array<std::uint8_t, 512> fmKept_{};
    std::optional<ReplayStart> replayStart_;  // where the last fill() stopped
    // Where the first pass reaches the loop point, until it has: the fill
    // loops stop there to tell it.
    std::size_t loopMark_ = SIZE_MAX;
    // The chips, the bank and the DAC's place where the last pass from the
    // loop point started.
    bool startSeen_ = false;
    std::vector<std::int16_t> startFm_;
    std::size_t startBankPos_ = 0;
    std::size_t startBankFilled_ = 0;
};

// Plays a whole log into a list; refuses what SoundPlayer::open() refuses.
[[nodiscard]] Result<PlayedSound> playSound(std::span<const std::uint8_t> vgm, unsigned loopReplays = 2);

// Index of the first event where the two differ (or the shorter's size, also
// when only the end samples differ); nothing when they are equal.
[[nodiscard]] std::optional<std::size_t> firstDifference(const PlayedSound& a, const PlayedSound& b);

// Where two logs first sound different, for a message.
struct SoundDifference {
    std::uint64_t index = 0;         // of the event
    std::optional<SoundEvent> left;  // nothing: the list ended there
    std::optional<SoundEvent> right;
    std::uint64_t leftEnd = 0;  // the end samples (when the events agree, these differ)
    std::uint64_t rightEnd = 0;
};

// Plays both logs side by side, keeping no list. Refuses what
// SoundPlayer::open() refuses of either; nothing when they sound the same.
[[nodiscard]] Result<std::optional<SoundDifference>>
compareSound(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right, unsigned loopReplays = 2);

// One log's events, played alone, cut down to what tells two logs apart:
// their count, a hash of them, the sample reached and where each pass from
// the loop point started. Two logs summarised on threads of their own
// compare with nothing of their lists kept. It stops where a comparison
// would: at a replay that lists as the pass before it.
struct SoundSummary {
    std::uint64_t events = 0;
    std::uint64_t sample = 0;             // where it stopped
    std::array<std::uint64_t, 4> hash{};  // of the events, in order
    std::vector<PassStart> passes;        // started before it stopped
    bool repeats = false;                 // it stopped at a replay that repeats the pass before it
};

// Refuses what SoundPlayer::open() refuses.
[[nodiscard]] Result<SoundSummary> summariseSound(std::span<const std::uint8_t> vgm, unsigned loopReplays = 2);

// True when the summaries show that the logs list the same events and end
// at the same sample: both played to their end alike, or both stopped after
// the same events at a replay that repeats the pass before it, their passes
// starting at the same places (the rest repeats what agreed). False when
// they differ or cannot tell: then the events themselves are compared, for
// where they part.
[[nodiscard]] bool summariesAgree(const SoundSummary& a, const SoundSummary& b) noexcept;

// compareSound() over any two sources of events that fill and tell their
// sample as SoundPlayer does (fill() may give fewer events than it has
// room for; 0 only at the end), e.g. a player on another thread. A source
// may instead lend its next events, take(): a span valid until the next
// call, empty only at the end; they are compared where they lie.
//
// Sources that tell where a pass from the loop point starts (replayStart(),
// as SoundPlayer) stop early: once both have started one at the same event
// and sample, and then the next one at the same event and sample again, each
// listing as the one before, the rest repeats what compared equal.
namespace detail {

// The next events of a source: lent by it, or filled into a batch of its own.
template <class Source> class EventBatches {
public:
    explicit EventBatches(Source& source) : source_(source) {}

    [[nodiscard]] std::span<const SoundEvent> next()
    {
        if constexpr (requires { source_.take(); }) {
            return source_.take();
        } else {
            room_.resize(kBatch);
            return std::span<const SoundEvent>(room_).first(source_.fill(room_));
        }
    }

private:
    static constexpr std::size_t kBatch = 4096;
    Source& source_;
    std::vector<SoundEvent> room_;
};

// The first place where two runs of as many events differ; `size` when none.
[[nodiscard]] inline std::size_t firstMismatch(const SoundEvent* x, const SoundEvent* y, std::size_t size) noexcept
{
    // Whole events as bytes, a block at a time: most runs are equal.
    constexpr std::size_t kBlock = 64;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min(kBlock, size - at);
        if (std::memcmp(x + at, y + at, n * sizeof(SoundEvent)) != 0)
            break;
        at += n;
    }
    while (at < size && x[at] == y[at])
        ++at;
    return at;
}

}  // namespace detail

template <class Left, class Right> [[nodiscard]] std::optional<SoundDifference> compareEvents(Left& a, Right& b)
{
    // Batches from each side, compared where both have them.
    detail::EventBatches<Left> left(a);
    detail::EventBatches<Right> right(b);
    std::span<const SoundEvent> x, y;
    std::size_t xAt = 0, yAt = 0;
    std::optional<ReplayStart> together;  // the last pass from the loop point both started at the same event
    for (std::uint64_t index = 0;;) {
        if constexpr (requires {
                          a.replayStart();
                          b.replayStart();
                      }) {
            if (xAt == x.size() && yAt == y.size() && !x.empty()) {
                const std::optional<ReplayStart> l = a.replayStart();
                const std::optional<ReplayStart> r = b.replayStart();
                if (l && r && l->sample == r->sample && l->replaysLeft == r->replaysLeft) {
                    if (together && together->replaysLeft == l->replaysLeft + 1 && l->repeatsLast && r->repeatsLast)
                        return std::nullopt;
                    together = l;
                }
            }
        }
        if (xAt == x.size()) {
            x = left.next();
            xAt = 0;
        }
        if (yAt == y.size()) {
            y = right.next();
            yAt = 0;
        }
        if (x.empty() || y.empty()) {
            if (x.size() != y.size() || a.sample() != b.sample())
                return SoundDifference{index, !x.empty() ? std::optional<SoundEvent>(x[xAt]) : std::nullopt,
                                       !y.empty() ? std::optional<SoundEvent>(y[yAt]) : std::nullopt, a.sample(),
                                       b.sample()};
            return std::nullopt;
        }
        const std::size_t n = std::min(x.size() - xAt, y.size() - yAt);
        if (const std::size_t k = detail::firstMismatch(x.data() + xAt, y.data() + yAt, n); k != n)
            return SoundDifference{index + k, x[xAt + k], y[yAt + k], a.sample(), b.sample()};
        index += n;
        xAt += n;
        yAt += n;
    }
}

}  // namespace chipcrush::vgm
