#include "vgm/DacStreams.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

// How the loop point is kept right. After the jump back a player's streams
// and its data bank position are as the song's end left them, while the
// rewritten log has only its data bank position to carry over: its loop body
// is one fixed list of writes. So the loop body is expanded once, from the
// state the first pass reaches there, and it is right on every replay
// exactly when the end leaves the same state behind (relative to the time:
// a stream in the middle of a sample at the loop point must be as far into
// one at the end). When the end leaves another state, the loop body is
// expanded once more from it; the rewrite stands when that gives the same
// commands, and is refused otherwise. The data bank position is tracked as
// a value or as "the loop point's, plus n", so that plain DAC commands after
// the loop point read on from wherever each pass brings it; the end seeks
// back to the input's position when a stream moved it.

namespace chipcrush::vgm {

namespace {

constexpr std::int64_t kSampleRate = 44100;
constexpr std::int64_t kWriteCost = 2 * kSampleRate;  // `need` per write: twice 44100 x one write
constexpr std::uint32_t kKeepPosition = 0xFFFFFFFF;
constexpr std::size_t kTotalSamplesField = 0x18;
constexpr std::uint8_t kAllStreams = 0xFF;
constexpr std::uint8_t kDacChipType = 0x02;
constexpr std::uint8_t kDacRegister = 0x2A;
constexpr std::uint8_t kPcmBank = 0x00;
constexpr std::uint8_t kReverse = 0x10;
constexpr std::uint8_t kLoopFlag = 0x80;
constexpr std::uint8_t kFastLoopFlag = 0x01;

constexpr std::uint8_t kDacCommand = 0x80;
constexpr std::uint8_t kSeekCommand = 0xE0;
constexpr std::uint8_t kWaitCommand = 0x61;
constexpr std::uint8_t kWaitNtsc = 0x62;
constexpr std::uint8_t kWaitPal = 0x63;
constexpr std::uint8_t kShortWait = 0x70;
constexpr std::uint64_t kNtscFrame = 735;
constexpr std::uint64_t kPalFrame = 882;
constexpr std::uint64_t kLongestWait = 0xFFFF;
constexpr std::uint64_t kLongestPeriod = 4096;  // writes of a stream's wait pattern worth copying

// A data bank position as the rewritten log knows it: a value, or the one
// the loop point's pass found there plus `value`.
struct BankPosition {
    bool fromLoop = false;
    std::uint64_t value = 0;
    friend bool operator==(const BankPosition&, const BankPosition&) = default;
};

// What a loop body reads of an idle stream's settings before it sets them:
// only those can make a replay differ from the first pass.
struct StreamUse {
    bool dataSet = false;
    bool frequencySet = false;
    bool positionSet = false;
    bool dataRead = false;
    bool frequencyRead = false;
    bool positionRead = false;

    void started(bool keepsPosition) noexcept
    {
        dataRead = dataRead || !dataSet;
        frequencyRead = frequencyRead || !frequencySet;
        positionRead = positionRead || (keepsPosition && !positionSet);
        dataSet = frequencySet = positionSet = true;
    }
};

struct Stream {
    bool setUp = false;
    bool hasBank = false;
    std::uint8_t step = 1;
    std::uint8_t base = 0;
    std::uint32_t frequency = 0;
    std::uint64_t pos = 0;  // bank position of the next write
    bool running = false;
    std::uint64_t left = 0;  // writes left in this run
    std::uint64_t runStart = 0;
    std::uint64_t runLength = 0;
    bool loops = false;
    // Progress, exactly, in units of 1/88200 of a write: `over` is how far
    // the progress at the due sample has gone past what the next write
    // needs (0 or less: it is due there, and not one sample sooner). The
    // whole samples and the rest of one period, so that a write costs no
    // division.
    std::uint64_t dueAt = 0;
    std::int64_t over = 0;
    std::uint64_t periodWhole = 0;
    std::int64_t periodRest = 0;
    std::size_t startedAt = 0;  // the command that started the run, for messages
    std::uint8_t startedBy = 0;

    [[nodiscard]] std::int64_t rate() const noexcept { return 2 * std::int64_t{frequency}; }
    // What the next write still needs at `sample` (not after the due sample).
    [[nodiscard]] std::int64_t needAt(std::uint64_t sample) const noexcept
    {
        return over + rate() * static_cast<std::int64_t>(dueAt - sample);
    }
    // The next write, needing `need` at sample `now`.
    void schedule(std::int64_t need, std::uint64_t now) noexcept
    {
        const std::uint64_t wait = need <= 0 ? 0 : static_cast<std::uint64_t>((need + rate() - 1) / rate());
        dueAt = now + wait;
        over = need - rate() * static_cast<std::int64_t>(wait);
    }
    void setFrequency(std::uint32_t hertz) noexcept
    {
        frequency = hertz;
        if (hertz != 0) {
            periodWhole = static_cast<std::uint64_t>(kWriteCost / rate());
            periodRest = kWriteCost % rate();
        }
    }
    // The write at dueAt is made: the next one.
    void advance() noexcept
    {
        if (over <= -rate()) {  // only after a start: more than one period's progress owed
            schedule(over + kWriteCost, dueAt);
            return;
        }
        const bool oneMore = over + periodRest > 0;
        dueAt += periodWhole + (oneMore ? 1 : 0);
        over += periodRest - (oneMore ? rate() : 0);
    }
    // Two streams that will do the same, one seen at `at`, the other at
    // `otherAt`, in a loop body that uses `use` of an idle one.
    [[nodiscard]] bool sameFuture(std::uint64_t at, const Stream& other, std::uint64_t otherAt,
                                  const StreamUse& use) const noexcept
    {
        if (running || other.running)
            return running == other.running && hasBank == other.hasBank && step == other.step && base == other.base &&
                   frequency == other.frequency && pos == other.pos && left == other.left &&
                   runStart == other.runStart && runLength == other.runLength && loops == other.loops &&
                   needAt(at) == other.needAt(otherAt);
        return (!use.dataRead || (hasBank == other.hasBank && step == other.step && base == other.base)) &&
               (!use.frequencyRead || frequency == other.frequency) && (!use.positionRead || pos == other.pos);
    }
};

struct Block {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

const char* foreignCommandName(std::uint8_t command)
{
    if (command == 0x30)
        return messageText(Msg::ChipSecondSn76489);
    if (command <= 0x3F)
        return messageText(Msg::ChipSecondChipOrReserved);
    if (command == 0x4F)
        return messageText(Msg::ChipGameGearStereo);
    if (command == 0x51)
        return messageText(Msg::ChipYm2413);
    if (command == 0x54)
        return messageText(Msg::ChipYm2151);
    if (command == 0x68)
        return messageText(Msg::ChipPcmRam);
    if (command == 0xA0)
        return messageText(Msg::ChipAy8910);
    if (command == 0xA2 || command == 0xA3)
        return messageText(Msg::ChipSecondYm2612);
    if (command <= 0x5F)
        return messageText(Msg::ChipOther);
    return messageText(Msg::ChipOtherOrReserved);
}

class Expander {
public:
    Expander(std::span<const std::uint8_t> file, std::uint32_t version, std::optional<std::size_t> loopPos,
             std::uint64_t maxBytes, std::size_t headerRoom)
        : file_(file), version_(version), loopPos_(loopPos), maxBytes_(maxBytes)
    {
        out_.reserve(file.size() + headerRoom);
        out_.assign(headerRoom, 0);
    }

    // The first pass: from the data start to the end command.
    [[nodiscard]] std::optional<Error> run(std::size_t from);
    // After the first pass: checks that every replay plays the loop body as
    // the first pass did (the comment at the top).
    [[nodiscard]] std::optional<Error> checkReplay() const;
    [[nodiscard]] Error replayDifference() const;

    [[nodiscard]] ExpandedStream take() && { return ExpandedStream{std::move(out_), endCommandAt_, loopOut_}; }

private:
    [[nodiscard]] std::optional<Error> command(std::size_t at, std::size_t length);
    [[nodiscard]] std::optional<Error> control(std::size_t at);
    [[nodiscard]] std::optional<Error> start(Stream& s, std::size_t at, std::uint64_t pos, std::uint64_t count,
                                             bool loops);
    [[nodiscard]] std::optional<Error> checkFrequency(std::uint8_t id, std::uint32_t frequency, std::size_t at) const;
    [[nodiscard]] std::optional<Error> wait(std::uint64_t samples, std::span<const std::uint8_t> original);
    [[nodiscard]] std::optional<Error> streamWrite(std::uint8_t id);
    void writeOnAlone(Stream& s, std::uint64_t end);
    void reserveForStreams(std::size_t at);
    [[nodiscard]] std::optional<Error> syncPlainPosition();
    [[nodiscard]] std::optional<Error> sizeCheck() const;
    [[nodiscard]] Stream* nextWriter(std::uint64_t before);
    [[nodiscard]] bool writesBefore(std::uint64_t end);
    void markLoop();
    void copy(std::span<const std::uint8_t> bytes);
    void emitSeek(std::uint64_t pos);
    void emitWait(std::uint64_t samples);
    [[nodiscard]] std::uint64_t plainValue() const noexcept
    {
        return inPos_.fromLoop ? loopEntry_ + inPos_.value : inPos_.value;
    }

    std::span<const std::uint8_t> file_;
    std::uint32_t version_ = 0;
    std::optional<std::size_t> loopPos_;
    std::uint64_t maxBytes_ = 0;
    bool replay_ = false;  // a replay's second expansion of the loop body: no loop point, the bank full

    std::uint64_t now_ = 0;
    std::array<Stream, 255> streams_{};
    std::vector<std::uint8_t> setUpIds_;  // in order: streams writing at one sample write in id order
    std::uint64_t bankSize_ = 0;
    std::vector<Block> blocks_;

    BankPosition inPos_;     // where the input's plain DAC commands read
    BankPosition outPos_;    // where the rewritten log's DAC commands read
    bool foldable_ = false;  // the last byte is a DAC command of no wait, a wait may join it
    std::vector<std::uint8_t> out_;

    std::optional<std::size_t> loopOut_;
    bool loopMet_ = false;
    std::uint64_t loopEntry_ = 0;  // the plain position the loop point's pass found
    bool usedEntry_ = false;       // a seek of this pass depends on loopEntry_
    std::uint64_t loopNow_ = 0;
    std::array<Stream, 255> loopStreams_{};
    std::size_t endCommandAt_ = 0;
    std::array<StreamUse, 255> loopUse_{};  // of the first pass's loop body
    bool reserved_ = false;                 // the output's room for the streams
};

void Expander::copy(std::span<const std::uint8_t> bytes)
{
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    foldable_ = false;
}

void Expander::emitSeek(std::uint64_t pos)
{
    out_.push_back(kSeekCommand);
    for (unsigned i = 0; i < 4; ++i)
        out_.push_back(static_cast<std::uint8_t>(pos >> (8 * i)));
    foldable_ = false;
}

void Expander::emitWait(std::uint64_t samples)
{
    if (samples != 0 && foldable_) {
        const auto folded = static_cast<std::uint8_t>(std::min<std::uint64_t>(samples, 15));
        out_.back() = static_cast<std::uint8_t>(out_.back() | folded);
        samples -= folded;
    }
    foldable_ = false;
    while (samples != 0) {
        const std::uint64_t piece = std::min(samples, kLongestWait);
        if (piece == kNtscFrame) {
            out_.push_back(kWaitNtsc);
        } else if (piece == kPalFrame) {
            out_.push_back(kWaitPal);
        } else if (piece <= 16) {
            out_.push_back(static_cast<std::uint8_t>(kShortWait + piece - 1));
        } else {
            out_.push_back(kWaitCommand);
            out_.push_back(static_cast<std::uint8_t>(piece));
            out_.push_back(static_cast<std::uint8_t>(piece >> 8));
        }
        samples -= piece;
    }
}

std::optional<Error> Expander::sizeCheck() const
{
    if (out_.size() > maxBytes_)
        return error<Msg::StreamsExpandTooFar>(maxBytes_);
    return std::nullopt;
}

Stream* Expander::nextWriter(std::uint64_t before)
{
    Stream* next = nullptr;
    std::uint64_t nextDue = before;
    for (const std::uint8_t id : setUpIds_) {
        Stream& s = streams_[id];
        if (s.running && s.dueAt < nextDue) {
            next = &s;
            nextDue = s.dueAt;
        }
    }
    return next;
}

bool Expander::writesBefore(std::uint64_t end)
{
    return nextWriter(end) != nullptr;
}

std::optional<Error> Expander::streamWrite(std::uint8_t id)
{
    Stream& s = streams_[id];
    if (s.pos >= bankSize_)
        return error<Msg::StreamReadsPastData>(id, s.startedBy, s.startedAt, s.pos, bankSize_);
    const BankPosition at{false, s.pos};
    if (outPos_ != at)
        emitSeek(s.pos);
    out_.push_back(kDacCommand);
    foldable_ = true;
    outPos_ = BankPosition{false, s.pos + 1};

    s.advance();
    s.pos += s.step;
    if (--s.left == 0) {
        if (s.loops) {
            s.pos = s.runStart;
            s.left = s.runLength;
        } else {
            s.running = false;
        }
    }
    return std::nullopt;
}

void Expander::writeOnAlone(Stream& s, std::uint64_t end)
{
    // The common case, one stream alone reading on byte by byte, written
    // without the general path's checks: every write a DAC command, its
    // wait up to the next folded in.
    if (!s.running || s.step != 1 || !foldable_ || s.pos >= bankSize_ || outPos_ != BankPosition{false, s.pos})
        return;
    // At most the writes that fall before `end` (one more for the rounding).
    const std::uint64_t fitting = (end - now_) * s.frequency / kSampleRate + 2;
    const std::uint64_t room = std::min({s.left - 1, bankSize_ - s.pos, end - now_, fitting});
    const std::size_t base = out_.size();
    out_.resize(base + static_cast<std::size_t>(room));
    // On locals: the byte writes could alias any member.
    std::uint8_t* const first = out_.data() + base;
    std::uint8_t* last = first - 1;
    std::uint64_t now = now_;
    std::uint64_t due = s.dueAt;
    std::int64_t over = s.over;
    const std::uint64_t whole = s.periodWhole;
    const std::int64_t rest = s.periodRest;
    const std::int64_t rate = s.rate();
    std::uint64_t made = 0;
    if (over > -rate) {  // advance()'s plain case throughout
        // Each DAC command is written once its wait is known; the last stays
        // of no wait, for the next to fold into.
        const auto writeOn = [&](std::uint64_t upTo) {
            while (made < upTo && due < end && due - now <= 15) {
                *last = static_cast<std::uint8_t>(kDacCommand | (due - now));
                last = first + made;
                now = due;
                const bool oneMore = over + rest > 0;
                due += whole + (oneMore ? 1 : 0);
                over += rest - (oneMore ? rate : 0);
                ++made;
            }
        };
        // The waits between writes repeat every `period` writes, when the
        // progress is back where it was: after one period written out, the
        // rest of whole periods are copies of it.
        // (The first wait, from the start's write, may stand apart.)
        const std::uint64_t period = static_cast<std::uint64_t>(rate / std::gcd(rest, rate));
        writeOn(std::min<std::uint64_t>(room, 1));
        const std::int64_t startOver = over;
        const std::uint64_t startDue = due;
        writeOn(std::min(room, 1 + period));
        if (made == 1 + period && over == startOver && whole < 15 && period <= kLongestPeriod) {
            const std::uint64_t periodSamples = due - startDue;
            const std::uint64_t periods =
                std::min((room - made) / period, now < end ? (end - 1 - now) / periodSamples : 0);
            const std::size_t bytes = static_cast<std::size_t>(periods * period);
            const auto pattern = static_cast<std::size_t>(period);
            for (std::size_t done = 0; done < bytes;) {
                const std::size_t n = std::min(pattern + done, bytes - done);
                std::memcpy(last + done, last - pattern, n);
                done += n;
            }
            last += bytes;
            made += bytes;
            now += periods * periodSamples;
            due += periods * periodSamples;
        }
        writeOn(room);
    }
    *last = kDacCommand;
    now_ = now;
    s.dueAt = due;
    s.over = over;
    out_.resize(base + static_cast<std::size_t>(made));
    s.pos += made;
    s.left -= made;
    outPos_ = BankPosition{false, s.pos};
}

std::optional<Error> Expander::wait(std::uint64_t samples, std::span<const std::uint8_t> original)
{
    const std::uint64_t end = now_ + samples;
    if (!writesBefore(end)) {
        // No stream writes meanwhile: the wait stays as it was written.
        if (original.empty())
            emitWait(samples);
        else
            copy(original);
        now_ = end;
        return std::nullopt;
    }
    while (Stream* writer = nextWriter(end)) {
        const std::uint64_t due = writer->dueAt;
        emitWait(due - now_);
        now_ = due;
        if (std::optional<Error> failed = streamWrite(static_cast<std::uint8_t>(writer - streams_.data())))
            return failed;
        if (setUpIds_.size() == 1)
            writeOnAlone(*writer, end);
        if (std::optional<Error> tooLarge = sizeCheck())
            return tooLarge;
    }
    emitWait(end - now_);
    now_ = end;
    return std::nullopt;
}

std::optional<Error> Expander::syncPlainPosition()
{
    if (outPos_ == inPos_)
        return std::nullopt;
    const std::uint64_t value = plainValue();
    if (value > 0xFFFFFFFFu)
        return error<Msg::DacPast4GiB>(value);
    usedEntry_ = usedEntry_ || inPos_.fromLoop;
    emitSeek(value);
    outPos_ = inPos_;
    return std::nullopt;
}

void Expander::markLoop()
{
    loopMet_ = true;
    // The loop body starts with the input's position in the rewritten log
    // too; from here on both count from what each pass brings.
    if (outPos_ != inPos_)
        emitSeek(inPos_.value);
    foldable_ = false;
    loopOut_ = out_.size();
    loopEntry_ = inPos_.value;
    inPos_ = outPos_ = BankPosition{true, 0};
    loopNow_ = now_;
    loopStreams_ = streams_;
}

std::optional<Error> Expander::checkFrequency(std::uint8_t id, std::uint32_t frequency, std::size_t at) const
{
    if (frequency == 0)
        return error<Msg::StreamFrequencyZero>(id, file_[at], at);
    if (frequency > kMaxStreamFrequency)
        return error<Msg::StreamFrequencyHigh>(id, frequency, file_[at], at);
    return std::nullopt;
}

void Expander::reserveForStreams(std::size_t at)
{
    // A stream writes at most once a sample, a byte a write: room for the
    // song's remaining samples (as the header counts them, within reason)
    // at once saves growing the output, which costs more than the rewrite.
    // Room reserved is only address space until written.
    if (reserved_)
        return;
    reserved_ = true;
    const std::uint64_t totalSamples = readLe32(file_, kTotalSamplesField);
    const std::uint64_t samplesLeft = totalSamples > now_ ? totalSamples - now_ : 0;
    const std::uint64_t more =
        (file_.size() - at) + std::min<std::uint64_t>(samplesLeft, 8 * std::uint64_t{file_.size()});
    if (out_.size() + more > maxBytes_ || out_.size() + more > std::numeric_limits<std::size_t>::max())
        return;
    try {
        out_.reserve(out_.size() + static_cast<std::size_t>(more));
    } catch (const std::bad_alloc&) {
        // Only a hint: the output grows as it is written instead.
    }
}

std::optional<Error> Expander::start(Stream& s, std::size_t at, std::uint64_t pos, std::uint64_t count, bool loops)
{
    reserveForStreams(at);
    const auto id = static_cast<std::uint8_t>(&s - streams_.data());
    if (std::optional<Error> bad = checkFrequency(id, s.frequency, at))
        return bad;
    s.pos = pos;
    s.running = count != 0;
    s.left = s.runLength = count;
    s.runStart = pos;
    s.loops = loops;
    s.schedule(-kSampleRate, now_);  // half a write ahead: the first write falls at the start
    s.startedAt = at;
    s.startedBy = file_[at];
    return std::nullopt;
}

std::optional<Error> Expander::control(std::size_t at)
{
    const std::uint8_t command = file_[at];
    const std::uint8_t id = file_[at + 1];
    if (command == 0x94) {
        if (id == kAllStreams)
            for (Stream& s : streams_)
                s.running = false;
        else
            streams_[id].running = false;
        return std::nullopt;
    }
    if (id == kAllStreams)
        return error<Msg::StreamFfMissing>(command, at);
    Stream& s = streams_[id];
    if (command == 0x90) {
        const std::uint8_t chip = file_[at + 2];
        const std::uint8_t port = file_[at + 3];
        const std::uint8_t reg = file_[at + 4];
        if (chip != kDacChipType || port != 0 || reg != kDacRegister)
            return error<Msg::StreamForeignChip>(id, chip, port, reg, at);
        if (!s.setUp) {
            s.setUp = true;
            setUpIds_.insert(std::lower_bound(setUpIds_.begin(), setUpIds_.end(), id), id);
        }
        return std::nullopt;
    }
    if (!s.setUp)
        return error<Msg::StreamNotSetUp>(id, command, at);
    switch (command) {
    case 0x91: {
        if (file_[at + 2] != kPcmBank)
            return error<Msg::StreamForeignBank>(id, file_[at + 2], at);
        s.hasBank = true;
        s.step = file_[at + 3];
        s.base = file_[at + 4];
        loopUse_[id].dataSet = loopUse_[id].dataSet || loopMet_;
        return std::nullopt;
    }
    case 0x92: {
        const std::uint32_t frequency = readLe32(file_, at + 2);
        if (s.running) {
            if (std::optional<Error> bad = checkFrequency(id, frequency, at))
                return bad;
            // The progress made so far stays; from here it grows at the new rate.
            const std::int64_t need = s.needAt(now_);
            s.setFrequency(frequency);
            s.schedule(need, now_);
            return std::nullopt;
        }
        s.setFrequency(frequency);
        loopUse_[id].frequencySet = loopUse_[id].frequencySet || loopMet_;
        return std::nullopt;
    }
    default: break;
    }
    if (!s.hasBank)
        return error<Msg::StreamNoBank>(id, command, at);
    if (command == 0x93) {
        const std::uint32_t offset = readLe32(file_, at + 2);
        const std::uint8_t mode = file_[at + 6];
        const std::uint32_t length = readLe32(file_, at + 7);
        if ((mode & kReverse) != 0)
            return error<Msg::StreamReverse93>(id, at);
        const std::uint64_t pos = offset == kKeepPosition ? s.pos : std::uint64_t{offset} + s.base;
        if (loopMet_ && !replay_) {
            if ((mode & 0x03) != 0)
                loopUse_[id].started(offset == kKeepPosition);
            else if (offset != kKeepPosition)
                loopUse_[id].positionSet = true;
        }
        switch (mode & 0x03) {
        case 0:  // the position alone
            s.pos = pos;
            return std::nullopt;
        case 1: return start(s, at, pos, length, (mode & kLoopFlag) != 0);
        case 2: {
            if (std::optional<Error> bad = checkFrequency(id, s.frequency, at))
                return bad;
            return start(s, at, pos, std::uint64_t{length} * s.frequency / 1000, (mode & kLoopFlag) != 0);
        }
        default: {
            // A step of 0 writes one byte as often as there are bytes to the end.
            std::uint64_t count = 0;
            if (pos < bankSize_)
                count = s.step == 0 ? bankSize_ - pos : (bankSize_ - pos + s.step - 1) / s.step;
            return start(s, at, pos, count, (mode & kLoopFlag) != 0);
        }
        }
    }
    // 0x95: a block of the bank, to its end.
    const unsigned blockId = file_[at + 2] | unsigned{file_[at + 3]} << 8;
    const std::uint8_t flags = file_[at + 4];
    if (blockId >= blocks_.size())
        return error<Msg::StreamMissingBlock>(id, blockId, at, blocks_.size());
    if ((flags & kReverse) != 0)
        return error<Msg::StreamReverse95>(id, at);
    if (loopMet_ && !replay_)
        loopUse_[id].started(false);
    const Block& block = blocks_[blockId];
    const std::uint64_t pos = block.start + s.base;
    const std::uint64_t blockEnd = block.start + block.length;
    std::uint64_t count = 0;
    if (pos < blockEnd)
        count = s.step == 0 ? blockEnd - pos : (blockEnd - pos + s.step - 1) / s.step;
    return start(s, at, pos, count, (flags & kFastLoopFlag) != 0);
}

std::optional<Error> Expander::command(std::size_t at, std::size_t length)
{
    const std::uint8_t command = file_[at];
    const std::span<const std::uint8_t> bytes = file_.subspan(at, length);
    if (command >= 0x70 && command <= 0x7F)
        return wait((command & 0x0Fu) + 1u, bytes);
    if (command >= 0x80 && command <= 0x8F) {
        if (std::optional<Error> failed = syncPlainPosition())
            return failed;
        const unsigned samples = command & 0x0Fu;
        inPos_.value += 1;
        if (!writesBefore(now_ + samples)) {
            copy(bytes);
            outPos_ = inPos_;
            now_ += samples;
            return std::nullopt;
        }
        out_.push_back(kDacCommand);
        outPos_ = inPos_;
        foldable_ = true;
        return wait(samples, {});
    }
    if (command >= 0x90 && command <= 0x95)
        return control(at);
    switch (command) {
    case 0x50:
    case 0x52:
    case 0x53: copy(bytes); return std::nullopt;
    case kWaitCommand: return wait(file_[at + 1] | unsigned{file_[at + 2]} << 8, bytes);
    case kWaitNtsc: return wait(kNtscFrame, bytes);
    case kWaitPal: return wait(kPalFrame, bytes);
    case kSeekCommand:
        inPos_ = BankPosition{false, readLe32(file_, at + 1)};
        copy(bytes);
        outPos_ = inPos_;
        return std::nullopt;
    case kDataBlockCommand: {
        if (file_[at + 1] != kDataBlockMarker)
            return error<Msg::IllegalDataBlockUpper>(file_[at + 1]);
        if (file_[at + 2] != kPcmBank)
            return error<Msg::ForeignDataBlock>(file_[at + 2], at);
        if (!replay_) {
            const std::uint64_t size = length - 1 - kDataBlockHeaderSize;
            blocks_.push_back(Block{bankSize_, size});
            bankSize_ += size;
        }
        copy(bytes);
        return std::nullopt;
    }
    default: return error<Msg::ForeignCommand>(command, at, foreignCommandName(command));
    }
}

std::optional<Error> Expander::run(std::size_t from)
{
    std::size_t pos = from;
    for (;;) {
        if (pos >= file_.size())
            return error<Msg::StreamMissingEnd>();
        if (!replay_ && loopPos_ && pos == *loopPos_)
            markLoop();
        const std::uint8_t byte = file_[pos];
        const std::optional<std::uint64_t> length = publishedCommandLength(version_, file_.subspan(pos));
        if (!length)
            return error<Msg::UndefinedCommand>(byte, pos, version_ >> 8, version_ & 0xFFu);
        if (*length == 0 || *length > file_.size() - pos)
            return error<Msg::StreamTruncatedAt>(pos);
        if (byte == kEndCommand) {
            endCommandAt_ = pos;
            // Writes due at the end's sample are not made: the song ends first.
            if (loopPos_)
                if (std::optional<Error> failed = syncPlainPosition())
                    return failed;
            out_.push_back(kEndCommand);
            break;
        }
        if (std::optional<Error> failed = command(pos, static_cast<std::size_t>(*length)))
            return failed;
        if (std::optional<Error> tooLarge = sizeCheck())
            return tooLarge;
        pos += static_cast<std::size_t>(*length);
    }
    if (loopPos_ && !replay_ && !loopMet_)
        return error<Msg::LoopPointNoCommand>(*loopPos_);
    return std::nullopt;
}

Error Expander::replayDifference() const
{
    // What the end leaves that the loop point did not find, for the message.
    std::string what = messageText(Msg::ReplayBankPosition);
    for (std::size_t id = 0; id < streams_.size(); ++id) {
        const Stream& atLoop = loopStreams_[id];
        const Stream& atEnd = streams_[id];
        if (atLoop.sameFuture(loopNow_, atEnd, now_, loopUse_[id]))
            continue;
        if (atEnd.running && !atLoop.running)
            what = message<Msg::ReplayStillPlaysAtEnd>(id);
        else if (atLoop.running && !atEnd.running)
            what = message<Msg::ReplayAcrossLoopOnly>(id);
        else if (atLoop.running)
            what = message<Msg::ReplayAtEndOnly>(id);
        else
            what = message<Msg::ReplaySettingsDiffer>(id);
        break;
    }
    return error<Msg::LoopReplaysOtherwise>(*loopPos_, what.c_str());
}

std::optional<Error> Expander::checkReplay() const
{
    if (!loopOut_)
        return std::nullopt;
    const std::uint64_t endEntry = plainValue();
    bool same = !usedEntry_ || endEntry == loopEntry_;
    for (std::size_t id = 0; same && id < streams_.size(); ++id)
        same = loopStreams_[id].sameFuture(loopNow_, streams_[id], now_, loopUse_[id]);
    if (same)
        return std::nullopt;

    Expander replay = *this;
    replay.replay_ = true;
    replay.out_.clear();
    replay.foldable_ = false;
    replay.loopEntry_ = endEntry;
    replay.usedEntry_ = false;
    replay.inPos_ = replay.outPos_ = BankPosition{true, 0};
    const Error differs = replayDifference();
    if (std::optional<Error> failed = replay.run(*loopPos_))
        return failed;
    const auto body = std::span<const std::uint8_t>(out_).subspan(*loopOut_);
    if (!std::equal(body.begin(), body.end(), replay.out_.begin(), replay.out_.end()))
        return differs;
    // The next replay starts from what this one leaves: the same again.
    if (replay.usedEntry_ && replay.plainValue() != endEntry)
        return differs;
    for (std::size_t id = 0; id < streams_.size(); ++id)
        if (!streams_[id].sameFuture(now_, replay.streams_[id], replay.now_, loopUse_[id]))
            return differs;
    return std::nullopt;
}

}  // namespace

Result<ExpandedStream> expandStream(std::span<const std::uint8_t> file, std::uint32_t version, std::size_t dataStart,
                                    std::optional<std::size_t> loopPos, std::uint64_t maxBytes, std::size_t headerRoom)
{
    Expander expander(file, version, loopPos, maxBytes, headerRoom);
    if (std::optional<Error> failed = expander.run(dataStart))
        return *std::move(failed);
    if (std::optional<Error> failed = expander.checkReplay())
        return *std::move(failed);
    return std::move(expander).take();
}

}  // namespace chipcrush::vgm
