#include "vgm/Prune.h"

#include <array>
#include <cinttypes>
#include <cstring>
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

// The first position in [from, stop) that holds no DAC command, or stop.
// Eight bytes at a time: most of a log with samples is runs of them.
std::size_t dacRunEnd(std::span<const std::uint8_t> in, std::size_t from, std::size_t stop) noexcept
{
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
    constexpr std::uint64_t kAllDac = 0x8080808080808080u;
    if (from < stop && !isDac(in[from]))
        return from;  // a lone DAC command, as between other writes
    for (; from + 8 <= stop; from += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, in.data() + from, sizeof word);  // the same test in either byte order
        if ((word & kHighNibbles) != kAllDac)
            break;
    }
    while (from < stop && isDac(in[from]))
        ++from;
    return from;
}

// fixedLength() as a table: the pass asks it for every command.
constexpr std::array<std::uint8_t, 256> kFixedLengths = [] {
    std::array<std::uint8_t, 256> lengths{};
    for (unsigned c = 0; c < 256; ++c)
        lengths[c] = static_cast<std::uint8_t>(fixedLength(static_cast<std::uint8_t>(c)));
    return lengths;
}();

unsigned waitSamples(std::span<const std::uint8_t> in, std::size_t at) noexcept
{
    switch (in[at]) {
    case kWaitN: return in[at + 1] | unsigned{in[at + 2]} << 8;
    case kWaitNtsc: return kNtscFrame;
    case kWaitPal: return kPalFrame;
    default: return (in[at] & 0x0Fu) + 1;
    }
}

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
        if (isDac(command) && pos + 1 < in.size() && isDac(in[pos + 1])) {
            // The bulk of a log with samples, one byte each: up to the loop
            // point, which the loop top must see.
            const std::size_t stop =
                loopPos > pos && loopPos < in.size() ? static_cast<std::size_t>(loopPos) : in.size();
            pos = dacRunEnd(in, pos + 1, stop);
            continue;
        }
        if (const unsigned fixed = kFixedLengths[command]; fixed != 0) {
            // Every command but a data block: its length from the table.
            if (fixed > in.size() - pos)
                return error<Msg::StreamTruncatedAt>(pos);
            if (command == kFmPort0Write && in[pos + 1] == kTimerControl && (in[pos + 2] & kChannel3Mode) == kCsmMode)
                facts.csm = true;
            pos += fixed;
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
        out_.resize(in.size());  // pruning never adds a byte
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
                loopOut_ = end_;
            }
            const std::uint8_t command = in_[pos];
            if (isDac(command)) {
                // Most of a log with samples: DAC commands, kept as they are.
                const std::size_t stop = facts_.loopPos && *facts_.loopPos > pos ? *facts_.loopPos : facts_.end;
                if (waitCommands_ != 0)
                    flushWaits();
                pos = dacRunEnd(in_, pos + 1, stop);
                lastKeptIsDac_ = true;
                continue;
            }
            if (command == kEndCommand)
                break;
            const unsigned fixed = kFixedLengths[command];
            const auto length =
                fixed != 0 ? std::size_t{fixed} : static_cast<std::size_t>(commandLength(in_.subspan(pos)));
            if (isWait(command)) {
                flushCopy(pos);
                waitTotal_ += waitSamples(in_, pos);
                ++waitCommands_;
                for (std::size_t k = pos; k < pos + length; ++k)
                    waitBytes_.push_back(in_[k]);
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
        out_.resize(end_);
        const std::uint64_t removed = in_.size() - out_.size();
        counts_.bytes = removed;
        const auto delta = static_cast<std::uint32_t>(removed);
        writeLe32(out_, kEofOffsetField, static_cast<std::uint32_t>(out_.size() - kEofOffsetField));
        // A tag after the end command moves with it; an offset that points
        // anywhere else (no tag of this log) stays as it is.
        bool gd3Moved = false;
        if (const std::uint32_t gd3 = readLe32(out_, kGd3OffsetField);
            gd3 != 0 && std::uint64_t{gd3} + kGd3OffsetField > facts_.end) {
            writeLe32(out_, kGd3OffsetField, gd3 - delta);
            gd3Moved = true;
        }
        if (facts_.loopPos)
            writeLe32(out_, kLoopOffsetField, static_cast<std::uint32_t>(loopOut_ - kLoopOffsetField));
        return PrunedLog{std::move(out_), counts_, std::move(foldedAt_), std::move(foldedSamples_), gd3Moved};
    }

private:
    void forget() { held_.fill(-1); }

    void append(std::size_t from, std::size_t to)
    {
        if (to > from)
            std::memcpy(out_.data() + end_, in_.data() + from, to - from);
        end_ += to - from;
    }

    void write(const std::vector<std::uint8_t>& bytes)
    {
        if (!bytes.empty())
            std::memcpy(out_.data() + end_, bytes.data(), bytes.size());
        end_ += bytes.size();
    }

    // The commands kept as they are since copyFrom_, up to `pos`, written at
    // once; a DAC command among them last may take in the waits that follow.
    void flushCopy(std::size_t pos)
    {
        if (pos == copyFrom_)
            return;
        append(copyFrom_, pos);
        if (lastKeptIsDac_)
            lastDac_ = end_ - 1;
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
            foldedAt_.push_back(static_cast<std::uint32_t>(*lastDac_));
            foldedSamples_.push_back(static_cast<std::uint8_t>(waitTotal_));
        } else {
            // The shortest form written in place, or the waits as they
            // were when it is no shorter.
            if (waitBytes_.size() == 1) {
                out_[end_++] = waitBytes_[0];  // one byte of one wait: none is shorter
            } else {
                shortest_.clear();
                appendShortestWait(shortest_, waitTotal_);
                const std::vector<std::uint8_t>& chosen = shortest_.size() < waitBytes_.size() ? shortest_ : waitBytes_;
                std::uint64_t commands = 0;
                for (std::size_t i = 0; i < chosen.size(); i += fixedLength(chosen[i]))
                    ++commands;
                counts_.waits += waitCommands_ > commands ? waitCommands_ - commands : 0;
                write(chosen);
            }
        }
        waitTotal_ = 0;
        waitCommands_ = 0;
        waitBytes_.clear();
    }

    std::span<const std::uint8_t> in_;
    const StreamFacts& facts_;
    const PruneOptions& options_;
    std::vector<std::uint8_t> out_;  // as long as the input: end_ bytes written
    std::size_t end_ = 0;
    std::size_t loopOut_ = 0;
    std::array<std::int16_t, 512> held_{};  // port * 256 + register; -1: unknown
    std::optional<std::size_t> lastDac_;    // the DAC command just written, nothing written after it
    std::size_t copyFrom_ = 0;              // the kept commands not yet written start here
    bool lastKeptIsDac_ = false;            // the last of them is a DAC command
    std::uint64_t waitTotal_ = 0;
    std::uint64_t waitCommands_ = 0;
    std::vector<std::uint8_t> waitBytes_;  // the waits met, as they were
    std::vector<std::uint8_t> shortest_;   // their fewest bytes, when worked out
    PruneCounts counts_;
    std::vector<std::uint32_t> foldedAt_;
    std::vector<std::uint8_t> foldedSamples_;
};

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
    const std::vector<std::uint8_t>& in = folded.bytes;
    PrunedLog log;
    log.bytes.reserve(in.size() + folded.foldedAt.size());
    const std::uint32_t loopOffset = readLe32(in, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint64_t{loopOffset} + kLoopOffsetField;
    std::uint32_t beforeLoop = 0;  // folds before the loop point
    std::size_t from = 0;
    for (std::size_t k = 0; k < folded.foldedAt.size(); ++k) {
        const std::size_t at = folded.foldedAt[k];
        const std::uint8_t samples = folded.foldedSamples[k];
        log.bytes.insert(log.bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(from),
                         in.begin() + static_cast<std::ptrdiff_t>(at));
        log.bytes.push_back(static_cast<std::uint8_t>(in[at] - samples));
        log.bytes.push_back(static_cast<std::uint8_t>(kShortWait + samples - 1));
        from = at + 1;
        if (loopOffset != 0 && at < loopPos)
            ++beforeLoop;
    }
    log.bytes.insert(log.bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(from), in.end());
    const auto added = static_cast<std::uint32_t>(folded.foldedAt.size());
    writeLe32(log.bytes, kEofOffsetField, static_cast<std::uint32_t>(log.bytes.size() - kEofOffsetField));
    if (folded.gd3Moved)
        writeLe32(log.bytes, kGd3OffsetField, readLe32(in, kGd3OffsetField) + added);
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
    const Result<StreamFacts> facts = scanStream(vgm, dataStart);
    if (!facts)
        return facts.error();
    Pruner pruner(vgm, facts.value(), options);
    pruner.run(dataStart);
    return std::move(pruner).finish();
}

}  // namespace chipcrush::vgm
