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

// How the pass treats a write to each register (port * 256 + register).
enum class HeldKind : std::uint8_t {
    None,   // its every write has an effect: kept
    Value,  // holds the value written: a repeat goes
    Mode,   // 0x27: holds channel 3's mode (bits 7-6) alone
};

constexpr std::array<HeldKind, 512> heldKinds(bool csm)
{
    std::array<HeldKind, 512> kinds{};
    for (unsigned port = 0; port < 2; ++port)
        for (unsigned reg = 0; reg < 256; ++reg) {
            const bool timerControl = port == 0 && reg == kTimerControl;
            const bool holdsValue = (reg >= 0x30 && reg <= 0x8F) || (reg >= 0xB0 && reg <= 0xB6) ||
                                    (port == 0 && reg >= 0x24 && reg <= 0x26);
            // In CSM mode timer A keys channel 3 on: its value and the
            // control act whenever written.
            if (csm && port == 0 && (reg == 0x24 || reg == 0x25 || timerControl))
                continue;
            kinds[port * 256 + reg] = timerControl ? HeldKind::Mode : holdsValue ? HeldKind::Value : HeldKind::None;
        }
    return kinds;
}

constexpr std::array<HeldKind, 512> kHeldKinds = heldKinds(false);
constexpr std::array<HeldKind, 512> kHeldKindsCsm = heldKinds(true);

// Output of the pass lies this far past its last byte at most: short runs
// are copied as one 8-byte move.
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

constexpr std::size_t kNone = SIZE_MAX;

constexpr unsigned kLongGap = 15;  // in a fold's high four bits: the gap's rest follows

// A fold of `samples` after `gap` bytes, as PrunedLog::folds holds it.
void recordFold(std::vector<std::uint8_t>& folds, std::size_t gap, unsigned samples)
{
    if (gap < kLongGap) {
        folds.push_back(static_cast<std::uint8_t>(gap << 4 | samples));
        return;
    }
    folds.push_back(static_cast<std::uint8_t>(kLongGap << 4 | samples));
    for (gap -= kLongGap; gap >= 0x80; gap >>= 7)
        folds.push_back(static_cast<std::uint8_t>(0x80 | (gap & 0x7F)));
    folds.push_back(static_cast<std::uint8_t>(gap));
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
MergedWaits mergeWaits(std::uint8_t* to, std::uint64_t samples, std::size_t bytes, std::uint64_t count)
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

// One walk of the stream that checks it as packing does and prunes it as
// it goes. A log that sets CSM mode keeps writes that other logs drop, from
// its start: a walk without `csm` stops at the first such write and sets
// `csmMet`, and the caller walks again with it.
Result<PrunedLog> walk(std::span<const std::uint8_t> in, std::size_t dataStart, const PruneOptions& options, bool csm,
                       bool& csmMet)
{
    const std::uint8_t* const src = in.data();
    const std::size_t size = in.size();
    if (dataStart >= size)
        return error<Msg::StreamMissingEnd>();
    const std::uint32_t loopOffset = readLe32(in, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint32_t{loopOffset + std::uint32_t{kLoopOffsetField}};
    // Where the loop point is met; `size` (never met) without one.
    const std::size_t loopAt = loopOffset != 0 && loopPos < size ? static_cast<std::size_t>(loopPos) : size;
    const std::array<HeldKind, 512>& heldKind = csm ? kHeldKindsCsm : kHeldKinds;
    const bool fold = options.foldWaitsIntoDac;

    std::vector<std::uint8_t> outBytes(size + kSlack);  // pruning never adds a byte
    std::uint8_t* const out = outBytes.data();
    std::memcpy(out, src, dataStart);
    std::size_t end = dataStart;  // bytes written
    std::size_t pos = dataStart;
    std::size_t copyFrom = pos;   // the kept commands not yet written start here
    bool lastKeptIsDac = false;   // the last of them is a DAC command
    std::size_t lastDac = kNone;  // the DAC command just written, nothing written after it
    std::uint64_t waitTotal = 0;  // the waits met since the last command written
    std::uint64_t waitCommands = 0;
    std::size_t waitBytes = 0;  // their bytes as they were, written at `end` already
    std::size_t loopOut = 0;
    bool loopMet = false;
    std::array<std::int16_t, 512> held{};  // port * 256 + register; -1: unknown
    held.fill(-1);
    PruneCounts counts;
    std::vector<std::uint8_t> folds;
    std::size_t afterFold = 0;  // where the bytes before the next fold start

    // The commands kept as they are since copyFrom, up to `to`, written at
    // once; a DAC command among them last may take in the waits that follow.
    const auto flushCopy = [&](std::size_t to) {
        if (to == copyFrom)
            return;
        copyBytes(out + end, src + copyFrom, to - copyFrom, copyFrom + 8 <= size);
        end += to - copyFrom;
        lastDac = lastKeptIsDac ? end - 1 : kNone;
        copyFrom = to;
    };
    // The waits met since the last command written, as the fewest bytes, or
    // taken into the DAC command in front of them. They were written as
    // they were at `end` when met, so that keeping them costs nothing.
    const auto flushWaits = [&] {
        if (fold && lastDac != kNone && waitTotal > 0 && (out[lastDac] & 0x0Fu) + waitTotal <= kMaxDacWait) {
            out[lastDac] = static_cast<std::uint8_t>(out[lastDac] + waitTotal);
            counts.waits += waitCommands;
            ++counts.folds;
            recordFold(folds, lastDac - afterFold, static_cast<unsigned>(waitTotal));
            afterFold = lastDac + 1;
        } else if (waitBytes == 1) {
            ++end;  // one byte of one wait: none is shorter
        } else {
            const MergedWaits merged = mergeWaits(out + end, waitTotal, waitBytes, waitCommands);
            end += merged.bytes;
            counts.waits += merged.fewer;
        }
        waitTotal = 0;
        waitCommands = 0;
        waitBytes = 0;
    };

    for (;;) {
        if (pos >= size)
            return error<Msg::StreamMissingEnd>();
        if (pos == loopAt) {
            // A replay arrives here with the end's state: what was written
            // before counts for nothing after this point.
            flushCopy(pos);
            if (waitCommands != 0)
                flushWaits();
            lastDac = kNone;
            held.fill(-1);
            loopOut = end;
            loopMet = true;
        }
        const std::uint8_t command = src[pos];
        // Tests in the order of how common the commands are, each its own
        // branch: one jump table for all mispredicts on mixed commands.
        if (isDac(command)) {
            // Most of a log with samples: DAC commands, kept as they are,
            // up to the loop point, which the loop above must see.
            if (waitCommands != 0)
                flushWaits();
            pos = dacRunEnd(in, pos + 1, loopAt > pos ? loopAt : size);
            lastKeptIsDac = true;
        } else if (command == kFmPort0Write || command == kFmPort1Write) {
            if (size - pos < 3)
                return error<Msg::StreamTruncatedAt>(pos);
            const std::uint8_t reg = src[pos + 1];
            const std::uint8_t value = src[pos + 2];
            const unsigned slot = (command == kFmPort0Write ? 0u : 256u) + reg;
            const HeldKind kind = heldKind[slot];
            if (kind != HeldKind::None) {
                if (kind == HeldKind::Mode && !csm && (value & kChannel3Mode) == kCsmMode) {
                    csmMet = true;  // walked again with csm
                    return PrunedLog{};
                }
                const auto kept = static_cast<std::int16_t>(kind == HeldKind::Mode ? value & kChannel3Mode : value);
                if (held[slot] == kept) {
                    flushCopy(pos);
                    ++counts.writes;
                    pos += 3;
                    copyFrom = pos;
                    continue;
                }
                held[slot] = kept;
            }
            if (waitCommands != 0)
                flushWaits();
            lastKeptIsDac = false;
            pos += 3;
        } else if (isWait(command)) {
            flushCopy(pos);
            if (command == kWaitN) {
                if (size - pos < 3)
                    return error<Msg::StreamTruncatedAt>(pos);
                waitTotal += src[pos + 1] | unsigned{src[pos + 2]} << 8;
                std::memcpy(out + end + waitBytes, src + pos, 3);
                waitBytes += 3;
                pos += 3;
            } else {
                waitTotal += command == kWaitNtsc  ? kNtscFrame
                             : command == kWaitPal ? kPalFrame
                                                   : (command & 0x0Fu) + 1;
                out[end + waitBytes] = command;
                ++waitBytes;
                ++pos;
            }
            ++waitCommands;
            copyFrom = pos;
        } else if (command == kEndCommand) {
            break;
        } else {
            // Kept as it is: it joins the run of bytes copied at once.
            std::uint64_t length = kFixedLengths[command];
            if (length == 0) {
                length = commandLength(in.subspan(pos));
                if (length == 0 || length > size - pos)
                    return error<Msg::StreamTruncatedAt>(pos);
                if (src[pos + 1] != kDataBlockMarker)
                    return error<Msg::IllegalDataBlock>(src[pos + 1]);
            } else if (size - pos < length) {
                return error<Msg::StreamTruncatedAt>(pos);
            }
            if (waitCommands != 0)
                flushWaits();
            lastKeptIsDac = false;
            pos += static_cast<std::size_t>(length);
        }
    }
    if (loopOffset != 0 && !loopMet)
        return error<Msg::LoopOffsetNoCommand>(loopPos, dataStart, pos);
    const std::size_t endCommand = pos;
    flushCopy(pos);
    if (waitCommands != 0)
        flushWaits();
    std::memcpy(out + end, src + pos, size - pos);
    end += size - pos;

    outBytes.resize(end);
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
    return PrunedLog{std::move(outBytes), counts, std::move(folds), gd3Moved};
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
    const std::vector<std::uint8_t>& in = folded.bytes;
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
    const std::vector<std::uint8_t>& folds = folded.folds;
    for (std::size_t k = 0; k < folds.size();) {
        const std::uint8_t fold = folds[k++];
        std::size_t gap = fold >> 4;
        if (gap == kLongGap) {
            std::size_t rest = 0;
            for (unsigned shift = 0;; shift += 7) {
                const std::uint8_t b = folds[k++];
                rest |= std::size_t{b & 0x7Fu} << shift;
                if ((b & 0x80) == 0)
                    break;
            }
            gap += rest;
        }
        const std::size_t at = from + gap;
        const auto samples = static_cast<std::uint8_t>(fold & 0x0F);
        copyBytes(out + end, src + from, gap, from + 8 <= in.size());
        end += gap;
        out[end] = static_cast<std::uint8_t>(src[at] - samples);
        out[end + 1] = static_cast<std::uint8_t>(kShortWait + samples - 1);
        end += 2;
        from = at + 1;
        if (loopOffset != 0 && at < loopPos)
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
    Result<PrunedLog> pruned = walk(vgm, dataStart, options, false, csmMet);
    if (csmMet)
        return walk(vgm, dataStart, options, true, csmMet);
    return pruned;
}

}  // namespace chipcrush::vgm
