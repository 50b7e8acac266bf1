#include "vgm/Prune.h"

#include <array>
#include <cinttypes>
#include <optional>

#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::vgm {

namespace {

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

unsigned waitSamples(std::span<const std::uint8_t> in, std::size_t at) noexcept
{
    switch (in[at]) {
    case kWaitN: return in[at + 1] | unsigned{in[at + 2]} << 8;
    case kWaitNtsc: return kNtscFrame;
    case kWaitPal: return kPalFrame;
    default: return (in[at] & 0x0Fu) + 1;
    }
}

// What a pass over the stream must know before it drops anything.
struct StreamFacts {
    std::size_t end = 0;  // position of the end command
    std::optional<std::size_t> loopPos;
    bool csm = false;
};

Result<StreamFacts> scanStream(std::span<const std::uint8_t> in, std::size_t dataStart)
{
    const std::uint32_t loopOffset = readLe32(in, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint32_t{loopOffset + std::uint32_t{kLoopOffsetField}};
    StreamFacts facts;
    std::size_t pos = dataStart;
    for (;;) {
        if (pos >= in.size())
            return error<Msg::StreamMissingEnd>();
        if (pos == loopPos && loopOffset != 0)
            facts.loopPos = pos;
        const std::uint8_t command = in[pos];
        if (command == kEndCommand)
            break;
        if (isDac(command) && pos + 1 < in.size() && isDac(in[pos + 1]) && loopPos != pos + 1) {
            ++pos;  // the bulk of a log with samples, one byte each
            continue;
        }
        const std::uint64_t length = commandLength(in.subspan(pos));
        if (length == 0 || length > in.size() - pos)
            return error<Msg::StreamTruncatedAt>(pos);
        if (command == kDataBlockCommand && in[pos + 1] != kDataBlockMarker)
            return error<Msg::IllegalDataBlock>(in[pos + 1]);
        if (command == kFmPort0Write && in[pos + 1] == kTimerControl && (in[pos + 2] & kChannel3Mode) == kCsmMode)
            facts.csm = true;
        pos += static_cast<std::size_t>(length);
    }
    facts.end = pos;
    if (loopOffset != 0 && !facts.loopPos)
        return error<Msg::LoopOffsetNoCommand>(loopPos, dataStart, pos);
    return facts;
}

// How one log is pruned: the output so far, what the registers hold, and
// the waits not yet written.
class Pruner {
public:
    Pruner(std::span<const std::uint8_t> in, const StreamFacts& facts, const PruneOptions& options)
        : in_(in), facts_(facts), options_(options)
    {
        out_.reserve(in.size());
        forget();
    }

    void run(std::size_t dataStart)
    {
        append(0, dataStart);
        std::size_t pos = dataStart;
        copyFrom_ = pos;
        for (;;) {
            if (facts_.loopPos && pos == *facts_.loopPos) {
                // A replay arrives here with the end's state: what was
                // written before counts for nothing after this point.
                flushCopy(pos);
                flushWaits();
                lastDac_.reset();
                forget();
                loopOut_ = out_.size();
            }
            const std::uint8_t command = in_[pos];
            if (isDac(command)) {
                // Most of a log with samples: DAC commands, kept as they are.
                const std::size_t stop = facts_.loopPos && *facts_.loopPos > pos ? *facts_.loopPos : facts_.end;
                if (waitCommands_ != 0)
                    flushWaits();
                do
                    ++pos;
                while (pos < stop && isDac(in_[pos]));
                lastKeptIsDac_ = true;
                continue;
            }
            if (command == kEndCommand)
                break;
            const unsigned fixed = fixedLength(command);
            const auto length =
                fixed != 0 ? std::size_t{fixed} : static_cast<std::size_t>(commandLength(in_.subspan(pos)));
            if (isWait(command)) {
                flushCopy(pos);
                waitTotal_ += waitSamples(in_, pos);
                ++waitCommands_;
                waitBytes_.insert(waitBytes_.end(), in_.begin() + static_cast<std::ptrdiff_t>(pos),
                                  in_.begin() + static_cast<std::ptrdiff_t>(pos + length));
                copyFrom_ = pos + length;
            } else if ((command == kFmPort0Write || command == kFmPort1Write) &&
                       repeats(command == kFmPort0Write ? 0 : 1, in_[pos + 1], in_[pos + 2])) {
                flushCopy(pos);
                ++counts_.writes;
                copyFrom_ = pos + length;
            } else {
                // Kept as it is: it joins the run of bytes copied at once.
                if (waitCommands_ != 0)
                    flushWaits();
                lastKeptIsDac_ = isDac(command);
            }
            pos += length;
        }
        flushCopy(pos);
        flushWaits();
        append(pos, in_.size());
    }

    [[nodiscard]] PrunedLog finish() &&
    {
        const std::uint64_t removed = in_.size() - out_.size();
        counts_.bytes = removed;
        const auto delta = static_cast<std::uint32_t>(removed);
        writeLe32(out_, kEofOffsetField, static_cast<std::uint32_t>(out_.size() - kEofOffsetField));
        // A tag after the end command moves with it; an offset that points
        // anywhere else (no tag of this log) stays as it is.
        if (const std::uint32_t gd3 = readLe32(out_, kGd3OffsetField);
            gd3 != 0 && std::uint64_t{gd3} + kGd3OffsetField > facts_.end)
            writeLe32(out_, kGd3OffsetField, gd3 - delta);
        if (facts_.loopPos)
            writeLe32(out_, kLoopOffsetField, static_cast<std::uint32_t>(loopOut_ - kLoopOffsetField));
        return PrunedLog{std::move(out_), counts_};
    }

private:
    void forget() { held_.fill(-1); }

    void append(std::size_t from, std::size_t to)
    {
        out_.insert(out_.end(), in_.begin() + static_cast<std::ptrdiff_t>(from),
                    in_.begin() + static_cast<std::ptrdiff_t>(to));
    }

    // The commands kept as they are since copyFrom_, up to `pos`, written at
    // once; a DAC command among them last may take in the waits that follow.
    void flushCopy(std::size_t pos)
    {
        if (pos == copyFrom_)
            return;
        append(copyFrom_, pos);
        if (lastKeptIsDac_)
            lastDac_ = out_.size() - 1;
        else
            lastDac_.reset();
        copyFrom_ = pos;
    }

    // Whether a write to `reg` changes nothing: it repeats what the
    // register holds, or for 0x27 its mode bits. Records the value.
    bool repeats(unsigned port, std::uint8_t reg, std::uint8_t value)
    {
        const bool timerControl = port == 0 && reg == kTimerControl;
        if (port == 0 && facts_.csm && (reg == 0x24 || reg == 0x25 || timerControl))
            return false;
        const bool holdsValue =
            (reg >= 0x30 && reg <= 0x8F) || (reg >= 0xB0 && reg <= 0xB6) || (port == 0 && reg >= 0x24 && reg <= 0x26);
        if (!holdsValue && !timerControl)
            return false;
        const auto kept = static_cast<std::uint8_t>(timerControl ? value & kChannel3Mode : value);
        std::int16_t& held = held_[port * 256 + reg];
        if (held == kept)
            return true;
        held = kept;
        return false;
    }

    // The waits met since the last command written, as the fewest bytes, or
    // taken into the DAC command in front of them.
    void flushWaits()
    {
        if (waitCommands_ == 0)
            return;
        if (options_.foldWaitsIntoDac && lastDac_ && waitTotal_ > 0 &&
            (out_[*lastDac_] & 0x0Fu) + waitTotal_ <= kMaxDacWait) {
            out_[*lastDac_] = static_cast<std::uint8_t>(out_[*lastDac_] + waitTotal_);
            counts_.waits += waitCommands_;
            ++counts_.folds;
        } else {
            const std::vector<std::uint8_t> shortest = shortestWait(waitTotal_);
            const std::vector<std::uint8_t>& chosen = shortest.size() < waitBytes_.size() ? shortest : waitBytes_;
            std::uint64_t commands = 0;
            for (std::size_t i = 0; i < chosen.size(); i += fixedLength(chosen[i]))
                ++commands;
            counts_.waits += waitCommands_ > commands ? waitCommands_ - commands : 0;
            out_.insert(out_.end(), chosen.begin(), chosen.end());
        }
        waitTotal_ = 0;
        waitCommands_ = 0;
        waitBytes_.clear();
    }

    std::span<const std::uint8_t> in_;
    const StreamFacts& facts_;
    const PruneOptions& options_;
    std::vector<std::uint8_t> out_;
    std::size_t loopOut_ = 0;
    std::array<std::int16_t, 512> held_{};  // port * 256 + register; -1: unknown
    std::optional<std::size_t> lastDac_;    // the DAC command just written, nothing written after it
    std::size_t copyFrom_ = 0;              // the kept commands not yet written start here
    bool lastKeptIsDac_ = false;            // the last of them is a DAC command
    std::uint64_t waitTotal_ = 0;
    std::uint64_t waitCommands_ = 0;
    std::vector<std::uint8_t> waitBytes_;  // the waits met, as they were
    PruneCounts counts_;
};

// Fewest one-byte waits (1..16, 735, 882) summing to exactly `samples`, when
// one or two do it.
std::optional<std::vector<std::uint8_t>> oneByteWaits(unsigned samples)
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
        return std::vector<std::uint8_t>{*one};
    for (const unsigned first : {kPalFrame, kNtscFrame, kMaxShortWait})
        if (samples > first)
            if (const auto second = single(samples - first))
                return std::vector<std::uint8_t>{*single(first), *second};
    return std::nullopt;
}

void appendWaitN(std::vector<std::uint8_t>& out, unsigned samples)
{
    out.insert(out.end(), {kWaitN, static_cast<std::uint8_t>(samples & 0xFF), static_cast<std::uint8_t>(samples >> 8)});
}

}  // namespace

std::vector<std::uint8_t> shortestWait(std::uint64_t samples)
{
    std::vector<std::uint8_t> out;
    if (samples <= kMaxWaitN) {
        if (samples == 0)
            return out;
        if (std::optional<std::vector<std::uint8_t>> few = oneByteWaits(static_cast<unsigned>(samples)))
            return *std::move(few);
        appendWaitN(out, static_cast<unsigned>(samples));
        return out;
    }
    // k full 0x61 waits and a rest r: the rest costs a fourth 0x61 (3
    // bytes), or m one-byte waits of the largest kind with the last 0x61
    // shortened to match, or one or two that sum to it exactly.
    std::uint64_t full = samples / kMaxWaitN;
    const auto rest = static_cast<unsigned>(samples % kMaxWaitN);
    const unsigned frames = (rest + kPalFrame - 1) / kPalFrame;
    std::optional<std::vector<std::uint8_t>> exact = rest != 0 ? oneByteWaits(rest) : std::nullopt;
    if (rest == 0 || frames >= 3) {
        for (; full > 0; --full)
            appendWaitN(out, kMaxWaitN);
        if (rest != 0)
            appendWaitN(out, rest);
    } else if (exact && exact->size() <= frames) {
        for (; full > 0; --full)
            appendWaitN(out, kMaxWaitN);
        out.insert(out.end(), exact->begin(), exact->end());
    } else {
        for (; full > 1; --full)
            appendWaitN(out, kMaxWaitN);
        appendWaitN(out, kMaxWaitN + rest - frames * kPalFrame);
        out.insert(out.end(), frames, kWaitPal);
    }
    return out;
}

Result<PrunedLog> prune(std::span<const std::uint8_t> vgm, const PruneOptions& options)
{
    const std::uint32_t dataStart = readLe32(vgm, kDataOffsetField) + std::uint32_t{kDataOffsetField};
    const Result<StreamFacts> facts = scanStream(vgm, dataStart);
    if (!facts)
        return facts.error();
    Pruner pruner(vgm, facts.value(), options);
    pruner.run(dataStart);
    return std::move(pruner).finish();
}

}  // namespace chipcrush::vgm
