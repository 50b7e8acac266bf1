#include "vgm/PlayModel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <utility>

#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::vgm {

namespace {

constexpr std::uint8_t kPsgWrite = 0x50;
constexpr std::uint8_t kFmPort0Write = 0x52;
constexpr std::uint8_t kFmPort1Write = 0x53;
constexpr std::uint8_t kWaitN = 0x61;
constexpr std::uint8_t kWaitNtsc = 0x62;
constexpr std::uint8_t kWaitPal = 0x63;
constexpr std::uint8_t kSeek = 0xE0;
constexpr std::uint8_t kDacRegister = 0x2A;
constexpr std::uint8_t kTimerControl = 0x27;
constexpr std::uint8_t kChannel3Mode = 0xC0;  // bits 7-6 of 0x27
constexpr std::uint8_t kCsmMode = 0x80;
constexpr std::uint8_t kPcmBlockType = 0x00;

// Registers whose write only stores a value: rewriting the same value does nothing.
constexpr bool holdsValue(unsigned port, std::uint8_t reg) noexcept
{
    return (reg >= 0x30 && reg <= 0x8F) || (reg >= 0xB0 && reg <= 0xB6) || (port == 0 && reg >= 0x24 && reg <= 0x26);
}

Error notPlayable(std::uint32_t found)
{
    return error<Msg::PlayVersionUnsupported>(found >> 8, found & 0xFFu);
}

constexpr std::uint8_t kDacChipType = 0x02;
constexpr std::uint8_t kReversed = 0x10;
constexpr std::uint8_t kAllStreams = 0xFF;
constexpr std::uint32_t kKeepPosition = 0xFFFFFFFF;
constexpr std::int64_t kSampleRate = 44100;
constexpr std::int64_t kOneWrite = 2 * kSampleRate;

bool isStreamControl(std::uint32_t version, std::uint8_t command)
{
    return version >= kVersionStreams && command >= 0x90 && command <= 0x95;
}

// The first position from `from` on that holds no DAC command (0x80..0x8F),
// or the end of `vgm`.
std::size_t dacRunEnd(std::span<const std::uint8_t> vgm, std::size_t from) noexcept
{
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0u;
    constexpr std::uint64_t kAllDac = 0x8080808080808080u;
    for (; from + 8 <= vgm.size(); from += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, vgm.data() + from, sizeof word);  // the same test in either byte order
        if ((word & kHighNibbles) != kAllDac)
            break;
    }
    while (from < vgm.size() && (vgm[from] & 0xF0) == 0x80)
        ++from;
    return from;
}

// Writes an event in place as two 8-byte stores, where the compiler would
// write it field by field.
inline void putEvent(SoundEvent& at, std::uint64_t sample, SoundTarget target, std::uint8_t reg,
                     std::uint8_t value) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t rest =
            std::uint64_t{static_cast<std::uint8_t>(target)} | std::uint64_t{reg} << 8 | std::uint64_t{value} << 16;
        at.sample = sample;
        static_assert(offsetof(SoundEvent, target) == 8 && sizeof(SoundEvent) == 16);
        std::memcpy(reinterpret_cast<unsigned char*>(&at) + offsetof(SoundEvent, target), &rest, sizeof rest);
    } else {
        at = SoundEvent{sample, target, reg, value};
    }
}

// Whether the three bytes of a YM2612 port-0 write of 0x27 that sets CSM
// mode start anywhere in [at, end): a loop of plain byte tests the compiler
// makes vector code of. Two bytes past `end` are read.
bool holdsCsmWrite(const std::uint8_t* bytes, std::size_t at, std::size_t end) noexcept
{
    unsigned char any = 0;
    for (std::size_t i = at; i < end; ++i)
        any |= static_cast<unsigned char>((bytes[i] == kFmPort0Write) & (bytes[i + 1] == kTimerControl) &
                                          ((bytes[i + 2] & kChannel3Mode) == kCsmMode));
    return any != 0;
}

// Where such a write may start, from `from` on: every place its three bytes
// stand, in commands or not (the walk tells which are commands). Most logs
// have none, and the walk then never looks.
std::vector<std::size_t> csmWriteCandidates(std::span<const std::uint8_t> vgm, std::size_t from)
{
    std::vector<std::size_t> found;
    if (vgm.size() < 3)
        return found;
    const std::uint8_t* const bytes = vgm.data();
    const std::size_t last = vgm.size() - 2;  // past the last place a write may start
    constexpr std::size_t kBlock = 1024;
    for (std::size_t at = from; at < last;) {
        const std::size_t end = std::min(last, at + kBlock);
        if (holdsCsmWrite(bytes, at, end))
            for (std::size_t i = at; i < end; ++i)
                if (holdsCsmWrite(bytes, i, i + 1))
                    found.push_back(i);
        at = end;
    }
    return found;
}

// Writes from `pos` to `end`, `step` bytes apart; a step of 0 writes one
// byte as often as there are bytes to the end.
std::uint64_t writesToEnd(std::uint64_t pos, std::uint64_t end, std::uint8_t step)
{
    if (pos >= end)
        return 0;
    return step == 0 ? end - pos : (end - pos - 1) / step + 1;
}

}  // namespace

std::uint64_t SoundPlayer::commandLengthAt(std::size_t at) const
{
    if (const std::uint8_t length = lengths_[vgm_[at]]; length != 0)
        return length;
    const std::span<const std::uint8_t> rest = vgm_.subspan(at);
    if (version_ == kVersion150)
        return commandLength(rest);
    return publishedCommandLength(version_, rest).value_or(0);
}

Result<SoundPlayer> SoundPlayer::open(std::span<const std::uint8_t> vgm, unsigned loopReplays)
{
    const Result<std::uint32_t> dataStart = checkHeader(vgm, VersionRange{kOldestVersion, kNewestVersion}, notPlayable);
    if (!dataStart)
        return dataStart.error();
    SoundPlayer player;
    player.vgm_ = vgm;
    player.version_ = readLe32(vgm, kVersionField);
    player.dataStart_ = dataStart.value();
    player.pos_ = player.dataStart_;
    for (unsigned c = 0; c < 256; ++c) {
        // The lengths the command byte alone gives in this version; 0 where
        // the table is asked (data blocks, bytes the version leaves undefined).
        const std::array<std::uint8_t, 1> command{static_cast<std::uint8_t>(c)};
        if (c == kDataBlockCommand)
            continue;
        const std::optional<std::uint64_t> length = player.version_ == kVersion150
                                                        ? std::optional<std::uint64_t>(fixedLength(command[0]))
                                                        : publishedCommandLength(player.version_, command);
        if (length)
            player.lengths_[c] = static_cast<std::uint8_t>(*length);
    }

    const std::uint32_t loopOffset = readLe32(vgm, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint64_t{static_cast<std::uint32_t>(loopOffset + kLoopOffsetField)};
    OpeningWalk walk{.loopPos = loopPos};
    const Result<std::size_t> end = player.walkOpening(walk);
    if (!end)
        return end.error();
    player.blockStarts_.push_back(player.bank_.size());
    for (unsigned port = 0; port < 2; ++port)
        for (unsigned reg = 0; reg < 256; ++reg) {
            const auto r = static_cast<std::uint8_t>(reg);
            FmKind& kind = player.fmKinds_[port * 256 + reg];
            if (port == 0 && walk.csm && (r == 0x24 || r == 0x25 || r == kTimerControl))
                kind = FmKind::Listed;  // timer A keys channel 3 on: every write counts
            else if (port == 0 && r == kTimerControl)
                kind = FmKind::Mode;
            else
                kind = holdsValue(port, r) ? FmKind::Holds : FmKind::Listed;
            player.fmKept_[port * 256 + reg] = kind == FmKind::Mode ? kChannel3Mode : 0xFF;
        }
    if (loopOffset != 0) {
        if (!walk.loopAtCommand)
            return error<Msg::LoopOffsetNoCommand>(loopPos, player.dataStart_, end.value());
        player.loopPos_ = static_cast<std::size_t>(loopPos);
        player.replaysLeft_ = loopReplays;
        if (loopReplays != 0)
            player.loopMark_ = player.loopPos_.value();
    }
    return player;
}

Result<std::size_t> SoundPlayer::walkOpening(OpeningWalk& walk)
{
    const std::span<const std::uint8_t> vgm = vgm_;
    // The commands most of a log is made of need only their length: those
    // are skipped in a tight loop (plainCommandsEnd), and each command it
    // cannot take, or that lies where it must not pass unseen (the loop
    // point, a possible CSM write), is checked alone here.
    std::array<std::uint8_t, 256> plain{};
    for (unsigned c = 0; c < 256; ++c)
        if (lengths_[c] != 0 && c != kEndCommand && !isStreamControl(version_, static_cast<std::uint8_t>(c)))
            plain[c] = (c & 0xF0) == 0x80 ? kPlainDac : lengths_[c];
    const std::vector<std::size_t> csmAt = csmWriteCandidates(vgm, dataStart_);
    std::size_t nextCsm = 0;
    const std::size_t safeEnd = vgm.size() > kLongestPlain ? vgm.size() - kLongestPlain : 0;
    std::size_t pos = dataStart_;
    for (;;) {
        std::size_t stop = safeEnd;
        if (walk.loopPos >= pos)
            stop = static_cast<std::size_t>(std::min<std::uint64_t>(stop, walk.loopPos));
        while (nextCsm < csmAt.size() && csmAt[nextCsm] < pos)
            ++nextCsm;
        if (nextCsm < csmAt.size())
            stop = std::min(stop, csmAt[nextCsm]);
        pos = plainCommandsEnd(plain, pos, stop, walk);

        // One command, with every check.
        if (pos >= vgm.size())
            return error<Msg::StreamMissingEnd>();
        walk.loopAtCommand = walk.loopAtCommand || pos == walk.loopPos;
        const std::uint8_t command = vgm[pos];
        if (command == kEndCommand)
            return pos;
        if ((command & 0xF0) == 0x80) {
            // A run of DAC commands, one byte each in every version: the loop
            // point may be any of them.
            const std::size_t from = pos;
            pos = dacRunEnd(vgm, pos + 1);
            walk.loopAtCommand = walk.loopAtCommand || (walk.loopPos > from && walk.loopPos < pos);
            continue;
        }
        // Most commands need only their length checked: waits, chip writes
        // (a write of 0x27 on port 0 may set CSM mode).
        if (const std::uint8_t fixed = lengths_[command]; fixed != 0 && !isStreamControl(version_, command)) {
            if (fixed > vgm.size() - pos)
                return error<Msg::StreamTruncatedAt>(pos);
            if (command == kFmPort0Write && vgm[pos + 1] == kTimerControl && (vgm[pos + 2] & kChannel3Mode) == kCsmMode)
                walk.csm = true;
            pos += fixed;
            continue;
        }
        if (lengths_[command] == 0 && version_ != kVersion150 && !publishedCommandLength(version_, vgm.subspan(pos)))
            return error<Msg::UndefinedCommand>(command, pos, version_ >> 8, version_ & 0xFFu);
        const std::uint64_t length = commandLengthAt(pos);
        if (length == 0 || length > vgm.size() - pos)
            return error<Msg::StreamTruncatedAt>(pos);
        if (command == kDataBlockCommand) {
            if (vgm[pos + 1] != kDataBlockMarker)
                return error<Msg::IllegalDataBlockUpper>(vgm[pos + 1]);
            if (vgm[pos + 2] == kPcmBlockType) {
                const auto data = vgm.subspan(pos + 1 + kDataBlockHeaderSize,
                                              static_cast<std::size_t>(length) - 1 - kDataBlockHeaderSize);
                blockStarts_.push_back(bank_.size());
                bank_.insert(bank_.end(), data.begin(), data.end());
            }
        }
        if (isStreamControl(version_, command)) {
            if (command == 0x90 && vgm[pos + 1] != kAllStreams &&
                (vgm[pos + 2] != kDacChipType || vgm[pos + 3] != 0 || vgm[pos + 4] != kDacRegister))
                return error<Msg::PlayForeignStream>(pos);
            if ((command == 0x93 && (vgm[pos + 6] & kReversed) != 0) ||
                (command == 0x95 && (vgm[pos + 4] & kReversed) != 0))
                return error<Msg::PlayReverse>(command, pos);
        }
        pos += static_cast<std::size_t>(length);
    }
}

std::size_t SoundPlayer::plainCommandsEnd(const std::array<std::uint8_t, 256>& plain, std::size_t pos, std::size_t stop,
                                          OpeningWalk& walk) const
{
    // Every command started before `stop` lies whole in the log (stop is
    // kLongestPlain before its end at most).
    const std::uint8_t* const bytes = vgm_.data();
    while (pos < stop) {
        const std::uint8_t length = plain[bytes[pos]];
        if (static_cast<std::uint8_t>(length - 1) < kLongestPlain) {
            // Two at a time: the second's first byte is chosen among bytes
            // read with the first, not read once its length is known.
            const std::uint8_t b1 = bytes[pos + 1], b2 = bytes[pos + 2], b3 = bytes[pos + 3];
            pos += length;
            const std::uint8_t next = length == 1 ? b1 : length == 2 ? b2 : length == 3 ? b3 : bytes[pos];
            const std::uint8_t nextLength = plain[next];
            if (pos < stop && static_cast<std::uint8_t>(nextLength - 1) < kLongestPlain)
                pos += nextLength;
            continue;
        }
        if (length != kPlainDac)
            break;
        if ((bytes[pos + 1] & 0xF0) != 0x80) {
            ++pos;  // a DAC command alone, as between timer writes
            continue;
        }
        const std::size_t from = pos;
        pos = dacRunEnd(vgm_, pos + 2);
        walk.loopAtCommand = walk.loopAtCommand || (walk.loopPos > from && walk.loopPos < pos);
    }
    return pos;
}

std::optional<SoundEvent> SoundPlayer::fmWrite(unsigned port, std::uint8_t reg, std::uint8_t value)
{
    const std::size_t slot = port * 256 + reg;
    const auto kept = static_cast<std::uint8_t>(value & fmKept_[slot]);
    const bool listed = fm_[slot] != kept || fmKinds_[slot] == FmKind::Listed;
    fm_[slot] = kept;
    if (!listed)
        return std::nullopt;
    return SoundEvent{sample_, port == 0 ? SoundTarget::FmPort0 : SoundTarget::FmPort1, reg, kept};
}

std::uint8_t SoundPlayer::bankByte(std::uint64_t pos) const
{
    // A read past the bank's end plays silence (0) in any log alike.
    return pos < bankFilled_ ? bank_[static_cast<std::size_t>(pos)] : 0;
}

std::uint8_t SoundPlayer::dacByte()
{
    return bankByte(bankPos_++);
}

void SoundPlayer::endPass(std::uint64_t index)
{
    if (replaysLeft_ == 0 || !loopPos_) {
        done_ = true;
        return;
    }
    --replaysLeft_;
    const bool repeatsLast = startSeen_ && repeatsLastStart();
    startPass(index, repeatsLast);
    firstPass_ = false;
    pos_ = *loopPos_;
}

void SoundPlayer::markLoopStart(std::uint64_t index)
{
    // The first pass from the loop point on is the one the first replay may
    // repeat: it is told and its state kept as a replay's.
    loopMark_ = SIZE_MAX;
    startSeen_ = true;
    startPass(index, false);
}

void SoundPlayer::startPass(std::uint64_t index, bool repeatsLast)
{
    replayStart_ = ReplayStart{sample_, replaysLeft_, repeatsLast};
    passStarts_.push_back(PassStart{index, *replayStart_});
    startFm_ = fm_;
    startBankPos_ = bankPos_;
    startBankFilled_ = bankFilled_;
}

bool SoundPlayer::repeatsLastStart() const
{
    // A pass from the loop point lists what the one before it listed when
    // each first write of a register whose listing looks at what it holds
    // finds the same answer in both states, and the DAC reads the same bytes.
    // What a player holds besides is the same at every start, streams
    // aside; the bank grows only before the first replay.
    if (!liveIds_.empty() || pendingAt_ != pending_.size() || bankFilled_ != startBankFilled_)
        return false;
    std::array<bool, 512> open{};
    std::size_t opened = 0;
    for (std::size_t at = 0; at < fm_.size(); ++at)
        if (fm_[at] != startFm_[at] && fmKinds_[at] != FmKind::Listed) {
            open[at] = true;
            ++opened;
        }
    bool dacOpen = bankPos_ != startBankPos_;  // until a seek comes before any DAC command
    // The loop's commands until each open question has its answer.
    for (std::size_t at = *loopPos_; opened != 0 || dacOpen;) {
        const std::uint8_t command = vgm_[at];
        if (command == kEndCommand)
            return true;
        if (command >= 0x80 && command <= 0x8F) {
            if (dacOpen)
                return false;
            ++at;
            continue;
        }
        if (command == kSeek)
            dacOpen = false;
        if (command == kFmPort0Write || command == kFmPort1Write) {
            const std::size_t reg = (command == kFmPort0Write ? 0u : 256u) + vgm_[at + 1];
            if (open[reg]) {
                open[reg] = false;
                --opened;
                const std::uint8_t value = vgm_[at + 2];
                const auto written =
                    static_cast<std::int16_t>(fmKinds_[reg] == FmKind::Mode ? (value & kChannel3Mode) : value);
                if ((fm_[reg] == written) != (startFm_[reg] == written))
                    return false;
            }
        }
        at += static_cast<std::size_t>(commandLengthAt(at));
    }
    return true;
}

void SoundPlayer::startStream(DacStream& stream, std::uint64_t pos, std::uint64_t count, bool loops)
{
    stream.pos = stream.runStart = pos;
    stream.left = stream.runLength = count;
    stream.loops = loops;
    stream.running = stream.setUp && stream.hasBank && count != 0;
    stream.owed = kSampleRate;  // half a write past none made: the first write is due at once
}

void SoundPlayer::streamControl(std::size_t at)
{
    const std::uint8_t command = vgm_[at];
    const std::uint8_t id = vgm_[at + 1];
    if (command == 0x94) {
        for (std::size_t i = 0; i < streams_.size(); ++i)
            if (id == kAllStreams || i == id)
                streams_[i].running = false;
        return;
    }
    if (id == kAllStreams)
        return;
    DacStream& stream = streams_[id];
    switch (command) {
    case 0x90:
        if (!stream.setUp)
            liveIds_.insert(std::lower_bound(liveIds_.begin(), liveIds_.end(), id), id);
        stream.setUp = true;
        return;
    case 0x91:
        stream.hasBank = vgm_[at + 2] == kPcmBlockType;
        stream.step = vgm_[at + 3];
        stream.base = vgm_[at + 4];
        return;
    case 0x92: stream.frequency = readLe32(vgm_, at + 2); return;
    case 0x93: {
        const std::uint32_t offset = readLe32(vgm_, at + 2);
        const std::uint8_t mode = vgm_[at + 6];
        const std::uint32_t length = readLe32(vgm_, at + 7);
        const std::uint64_t pos = offset == kKeepPosition ? stream.pos : std::uint64_t{offset} + stream.base;
        const bool loops = (mode & 0x80) != 0;
        switch (mode & 3) {
        case 0: stream.pos = pos; return;
        case 1: startStream(stream, pos, length, loops); return;
        case 2: startStream(stream, pos, std::uint64_t{length} * stream.frequency / 1000, loops); return;
        default: startStream(stream, pos, writesToEnd(pos, bankFilled_, stream.step), loops); return;
        }
    }
    default: {  // 0x95
        const std::size_t block = vgm_[at + 2] | std::size_t{vgm_[at + 3]} << 8;
        if (block >= blocksMet_) {
            stream.running = false;  // no such block (yet): nothing to play
            return;
        }
        const std::uint64_t pos = blockStarts_[block] + stream.base;
        startStream(stream, pos, writesToEnd(pos, blockStarts_[block + 1], stream.step), (vgm_[at + 4] & 1) != 0);
        return;
    }
    }
}

std::optional<SoundEvent> SoundPlayer::streamWriteDue()
{
    while (sample_ < waitEnd_) {
        for (; scanFrom_ < liveIds_.size(); ++scanFrom_) {
            DacStream& stream = streams_[liveIds_[scanFrom_]];
            if (!stream.running || stream.owed < 0)
                continue;
            const SoundEvent event{sample_, SoundTarget::FmPort0, kDacRegister, bankByte(stream.pos)};
            stream.owed -= kOneWrite;
            stream.pos += stream.step;
            if (--stream.left == 0) {
                stream.running = stream.loops;
                stream.pos = stream.loops ? stream.runStart : stream.pos;
                stream.left = stream.runLength;
            }
            return event;  // the same stream is looked at again: it may owe more
        }
        scanFrom_ = 0;
        bool anyRunning = false;
        for (const std::uint8_t id : liveIds_)
            if (DacStream& stream = streams_[id]; stream.running) {
                stream.owed += 2 * std::int64_t{stream.frequency};
                anyRunning = true;
            }
        sample_ = anyRunning ? sample_ + 1 : waitEnd_;
    }
    return std::nullopt;
}

std::optional<SoundEvent> SoundPlayer::playCommand()
{
    const std::uint8_t command = vgm_[pos_];
    const std::size_t at = pos_;
    const auto length = static_cast<std::size_t>(commandLengthAt(at));
    pos_ += length;
    if (command == kDataBlockCommand) {
        // The first pass fills the bank; a replay finds it filled already.
        if (firstPass_ && vgm_[at + 2] == kPcmBlockType) {
            bankFilled_ += length - 1 - kDataBlockHeaderSize;
            ++blocksMet_;
        }
        return std::nullopt;
    }
    if (command >= 0x80 && command <= 0x8F) {
        const SoundEvent event{sample_, SoundTarget::FmPort0, kDacRegister, dacByte()};
        waitEnd_ = sample_ + (command & 0x0Fu);
        return event;
    }
    if (command >= 0x70 && command <= 0x7F) {
        waitEnd_ = sample_ + (command & 0x0Fu) + 1;
        return std::nullopt;
    }
    if (isStreamControl(version_, command)) {
        streamControl(at);
        return std::nullopt;
    }
    switch (command) {
    case kWaitN: waitEnd_ = sample_ + (vgm_[at + 1] | unsigned{vgm_[at + 2]} << 8); return std::nullopt;
    case kWaitNtsc: waitEnd_ = sample_ + 735; return std::nullopt;
    case kWaitPal: waitEnd_ = sample_ + 882; return std::nullopt;
    case kSeek: bankPos_ = readLe32(vgm_, at + 1); return std::nullopt;
    case kPsgWrite: return SoundEvent{sample_, SoundTarget::Psg, 0, vgm_[at + 1]};
    case kFmPort0Write:
    case kFmPort1Write: return fmWrite(command == kFmPort0Write ? 0u : 1u, vgm_[at + 1], vgm_[at + 2]);
    default: break;
    }
    // A command for another chip: one event for each operand byte (one with 0 for none).
    if (length == 1)
        return SoundEvent{sample_, SoundTarget::Other, command, 0};
    pending_.clear();
    pendingAt_ = 0;
    for (std::size_t i = 2; i < length; ++i)
        pending_.push_back(SoundEvent{sample_, SoundTarget::Other, command, vgm_[at + i]});
    return SoundEvent{sample_, SoundTarget::Other, command, vgm_[at + 1]};
}

std::optional<SoundEvent> SoundPlayer::next()
{
    replayStart_.reset();
    if (pendingAt_ < pending_.size()) {
        ++listed_;
        return pending_[pendingAt_++];
    }
    while (!done_) {
        if (sample_ < waitEnd_) {
            if (std::optional<SoundEvent> write = streamWriteDue()) {
                ++listed_;
                return write;
            }
            continue;
        }
        if (pos_ == loopMark_) {
            markLoopStart(listed_);
            replayStart_.reset();  // only fill() stops there
        }
        if (vgm_[pos_] == kEndCommand) {
            endPass(listed_);
            replayStart_.reset();  // an event follows: only fill() stops there
            continue;
        }
        if (std::optional<SoundEvent> event = playCommand()) {
            ++listed_;
            return event;
        }
    }
    return std::nullopt;
}

std::size_t SoundPlayer::playWithoutStreams(std::span<SoundEvent> events)
{
    // The state in locals, which the events written cannot alias. With no
    // stream to write inside it a wait only moves the sample on, at once;
    // only a DAC command's wait after the last event that fits is left
    // pending, as next() leaves it.
    if (events.empty())
        return 0;
    SoundEvent* out = events.data();
    SoundEvent* const full = out + events.size();
    std::size_t pos = pos_;
    std::uint64_t sample = std::max(sample_, waitEnd_);
    std::uint64_t pending = 0;  // of a DAC command that filled the batch
    std::size_t bankPos = bankPos_;
    const std::uint8_t* const bytes = vgm_.data();
    const std::size_t stop = loopMark_;
    // No data block comes here: the bank stands still.
    const std::uint8_t* const bank = bank_.data();
    const std::size_t filled = bankFilled_;
    std::int16_t* const held = fm_.data();
    while (pos != stop) {
        std::uint8_t command = bytes[pos];
        if ((command & 0xF0) == 0x80) {
            // A run of DAC commands in a loop of its own.
            for (;;) {
                const std::uint8_t value = bankPos < filled ? bank[bankPos] : 0;  // as bankByte()
                ++bankPos;
                putEvent(*out++, sample, SoundTarget::FmPort0, kDacRegister, value);
                ++pos;
                if (out == full) {
                    pending = command & 0x0Fu;
                    break;
                }
                sample += command & 0x0Fu;
                if (pos == stop)
                    break;
                command = bytes[pos];
                if ((command & 0xF0) != 0x80)
                    break;
            }
            if (out == full)
                break;
        } else if ((command & 0xFE) == kFmPort0Write) {
            // As fmWrite().
            const unsigned port = command & 1u;
            const std::uint8_t reg = bytes[pos + 1];
            const std::size_t slot = port * 256 + reg;
            const auto kept = static_cast<std::uint8_t>(bytes[pos + 2] & fmKept_[slot]);
            pos += 3;
            if (held[slot] != kept || fmKinds_[slot] == FmKind::Listed) {
                held[slot] = kept;  // else it holds that already
                putEvent(*out++, sample, static_cast<SoundTarget>(1 + port), reg, kept);
                if (out == full)
                    break;
            }
        } else if ((command & 0xF0) == 0x70) {
            sample += (command & 0x0Fu) + 1;
            ++pos;
        } else if (command == kPsgWrite) {
            putEvent(*out++, sample, SoundTarget::Psg, 0, bytes[pos + 1]);
            pos += 2;
            if (out == full)
                break;
        } else if (command == kWaitN) {
            sample += bytes[pos + 1] | unsigned{bytes[pos + 2]} << 8;
            pos += 3;
        } else if (command == kWaitNtsc || command == kWaitPal) {
            sample += command == kWaitNtsc ? 735 : 882;
            ++pos;
        } else {
            break;  // the rest is played by the caller
        }
    }
    pos_ = pos;
    sample_ = sample;
    waitEnd_ = sample + pending;
    bankPos_ = bankPos;
    return static_cast<std::size_t>(out - events.data());
}

std::size_t SoundPlayer::fill(std::span<SoundEvent> events)
{
    const std::size_t count = fillBatch(events);
    listed_ += count;
    return count;
}

std::size_t SoundPlayer::fillBatch(std::span<SoundEvent> events)
{
    // next() in a tight loop: the commands most events come from (DAC
    // writes, waits, chip writes) are played here, whose lengths every
    // version gives alike; the rest go through playCommand(), and waits
    // with streams set up through streamWriteDue().
    std::size_t count = 0;
    const std::size_t room = events.size();
    replayStart_.reset();
    while (count < room && pendingAt_ < pending_.size())
        events[count++] = pending_[pendingAt_++];
    const std::uint8_t* const bytes = vgm_.data();
    while (count < room && !done_) {
        if (liveIds_.empty()) {
            count += playWithoutStreams(events.subspan(count));
            if (count == room)
                break;
        }
        if (sample_ < waitEnd_) {
            if (liveIds_.empty()) {
                sample_ = waitEnd_;  // no stream can write inside the wait
            } else {
                if (const std::optional<SoundEvent> write = streamWriteDue())
                    events[count++] = *write;
                continue;
            }
        }
        const std::size_t at = pos_;
        if (at == loopMark_) {
            // As a replay's start: the batch ends there.
            markLoopStart(listed_ + count);
            if (count != 0)
                return count;
            replayStart_.reset();
        }
        const std::uint8_t command = bytes[at];
        if (command >= 0x80 && command <= 0x8F) {
            events[count++] = SoundEvent{sample_, SoundTarget::FmPort0, kDacRegister, dacByte()};
            waitEnd_ = sample_ + (command & 0x0Fu);
            pos_ = at + 1;
            continue;
        }
        if (command >= 0x70 && command <= 0x7F) {
            waitEnd_ = sample_ + (command & 0x0Fu) + 1;
            pos_ = at + 1;
            continue;
        }
        switch (command) {
        case kWaitN:
            waitEnd_ = sample_ + (bytes[at + 1] | unsigned{bytes[at + 2]} << 8);
            pos_ = at + 3;
            continue;
        case kWaitNtsc:
            waitEnd_ = sample_ + 735;
            pos_ = at + 1;
            continue;
        case kWaitPal:
            waitEnd_ = sample_ + 882;
            pos_ = at + 1;
            continue;
        case kSeek:
            bankPos_ = readLe32(vgm_, at + 1);
            pos_ = at + 5;
            continue;
        case kPsgWrite:
            events[count++] = SoundEvent{sample_, SoundTarget::Psg, 0, bytes[at + 1]};
            pos_ = at + 2;
            continue;
        case kEndCommand:
            // A replay's start ends the batch, so that a comparison sees it;
            // a batch without events goes on, as only the end gives none.
            endPass(listed_ + count);
            if (count != 0 && replayStart_)
                return count;
            replayStart_.reset();
            continue;
        case kFmPort0Write:
        case kFmPort1Write:
            pos_ = at + 3;
            if (const std::optional<SoundEvent> event =
                    fmWrite(command == kFmPort0Write ? 0u : 1u, bytes[at + 1], bytes[at + 2]))
                events[count++] = *event;
            continue;
        default: break;
        }
        // The rest, one command at a time: where a pass starts stays in
        // this loop, which knows how many events came before it.
        if (const std::optional<SoundEvent> event = playCommand()) {
            events[count++] = *event;
            while (count < room && pendingAt_ < pending_.size())
                events[count++] = pending_[pendingAt_++];
        }
    }
    return count;
}

Result<PlayedSound> playSound(std::span<const std::uint8_t> vgm, unsigned loopReplays)
{
    Result<SoundPlayer> player = SoundPlayer::open(vgm, loopReplays);
    if (!player)
        return player.error();
    PlayedSound sound;
    while (const std::optional<SoundEvent> event = player.value().next())
        sound.events.push_back(*event);
    sound.endSample = player.value().sample();
    return sound;
}

std::optional<std::size_t> firstDifference(const PlayedSound& a, const PlayedSound& b)
{
    const auto [left, right] = std::mismatch(a.events.begin(), a.events.end(), b.events.begin(), b.events.end());
    if (left != a.events.end() || right != b.events.end() || a.endSample != b.endSample)
        return static_cast<std::size_t>(left - a.events.begin());
    return std::nullopt;
}

namespace {

// An order-sensitive hash of a list of events in four lanes, each event
// going to the next lane in turn: every step is a bijection of its lane.
class EventHash {
public:
    void add(std::span<const SoundEvent> events) noexcept
    {
        std::size_t at = 0;
        // Up to the next event of lane 0, then four at a time.
        for (; at < events.size() && next_ != 0; ++at)
            step(lanes_[std::exchange(next_, (next_ + 1) & 3)], events[at]);
        auto [a, b, c, d] = lanes_;
        for (; at + 4 <= events.size(); at += 4) {
            step(a, events[at]);
            step(b, events[at + 1]);
            step(c, events[at + 2]);
            step(d, events[at + 3]);
        }
        lanes_ = {a, b, c, d};
        for (; at < events.size(); ++at)
            step(lanes_[next_++], events[at]);
    }
    [[nodiscard]] const std::array<std::uint64_t, 4>& value() const noexcept { return lanes_; }

private:
    static void step(std::uint64_t& lane, const SoundEvent& event) noexcept
    {
        std::uint64_t words[2];
        std::memcpy(words, &event, sizeof words);  // every byte has a meaning or is 0
        lane = std::rotl((lane ^ words[0]) * 0x9E3779B97F4A7C15u, 29) + words[1];
    }

    std::array<std::uint64_t, 4> lanes_{0x243F6A8885A308D3u, 0x13198A2E03707344u, 0xA4093822299F31D0u,
                                        0x082EFA98EC4E6C89u};
    unsigned next_ = 0;
};

static_assert(sizeof(SoundEvent) == 2 * sizeof(std::uint64_t));

}  // namespace

Result<SoundSummary> summariseSound(std::span<const std::uint8_t> vgm, unsigned loopReplays)
{
    Result<SoundPlayer> opened = SoundPlayer::open(vgm, loopReplays);
    if (!opened)
        return opened.error();
    SoundPlayer& player = opened.value();
    SoundSummary summary;
    EventHash hash;
    std::vector<SoundEvent> batch(4096);
    for (;;) {
        const std::size_t count = player.fill(batch);
        const std::span<const SoundEvent> events = std::span<const SoundEvent>(batch).first(count);
        // The passes that started in this batch, each where its index says.
        const std::uint64_t base = summary.events;
        std::size_t hashed = 0;
        const std::span<const PassStart> passes = player.passStarts();
        for (std::size_t p = summary.passes.size(); p < passes.size(); ++p) {
            const PassStart& pass = passes[p];
            const auto upTo = static_cast<std::size_t>(pass.index - base);
            hash.add(events.subspan(hashed, upTo - hashed));
            hashed = upTo;
            summary.passes.push_back(pass);
            const std::size_t n = summary.passes.size();
            if (n >= 2 && pass.start.repeatsLast &&
                summary.passes[n - 2].start.replaysLeft == pass.start.replaysLeft + 1) {
                summary.events = pass.index;
                summary.sample = pass.start.sample;
                summary.hash = hash.value();
                summary.repeats = true;
                return summary;
            }
        }
        hash.add(events.subspan(hashed));
        summary.events = base + count;
        if (count == 0) {
            summary.sample = player.sample();
            summary.hash = hash.value();
            return summary;
        }
    }
}

bool summariesAgree(const SoundSummary& a, const SoundSummary& b) noexcept
{
    if (a.events != b.events || a.sample != b.sample || a.hash != b.hash || a.repeats != b.repeats)
        return false;
    // Played to their ends, the events and the end tell all; stopped
    // early, the rest follows from the passes' starts.
    return !a.repeats || a.passes == b.passes;
}

Result<std::optional<SoundDifference>> compareSound(std::span<const std::uint8_t> left,
                                                    std::span<const std::uint8_t> right, unsigned loopReplays)
{
    Result<SoundPlayer> a = SoundPlayer::open(left, loopReplays);
    if (!a)
        return a.error();
    Result<SoundPlayer> b = SoundPlayer::open(right, loopReplays);
    if (!b)
        return b.error();
    return compareEvents(a.value(), b.value());
}

}  // namespace chipcrush::vgm
