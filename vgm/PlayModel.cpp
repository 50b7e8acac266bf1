#include "vgm/PlayModel.h"

#include <algorithm>
#include <cinttypes>

#include "vgm/CommandTable.h"
#include "vgm/Format.h"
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

Error notVersion150(std::uint32_t)
{
    return Error{"Error: Only VGM version 1.50 supported"};
}

}  // namespace

Result<SoundPlayer> SoundPlayer::open(std::span<const std::uint8_t> vgm, unsigned loopReplays)
{
    const Result<std::uint32_t> dataStart = checkHeader(vgm, kVersion150, notVersion150);
    if (!dataStart)
        return dataStart.error();
    SoundPlayer player;
    player.vgm_ = vgm;
    player.dataStart_ = dataStart.value();
    player.pos_ = player.dataStart_;

    const std::uint32_t loopOffset = readLe32(vgm, kLoopOffsetField);
    const std::uint64_t loopPos = std::uint64_t{static_cast<std::uint32_t>(loopOffset + kLoopOffsetField)};
    bool loopAtCommand = false;

    std::size_t pos = player.dataStart_;
    for (;;) {
        if (pos >= vgm.size())
            return Error{"Error: Truncated VGM stream: the file ends before the end command"};
        loopAtCommand = loopAtCommand || pos == loopPos;
        const std::uint8_t command = vgm[pos];
        if (command == kEndCommand)
            break;
        const std::uint64_t length = commandLength(vgm.subspan(pos));
        if (length == 0 || length > vgm.size() - pos)
            return Error{
                formatLine("Error: Truncated VGM stream: the command at 0x%zX runs past the end of the file", pos)};
        if (command == kDataBlockCommand) {
            if (vgm[pos + 1] != kDataBlockMarker)
                return Error{formatLine("Illegal command: 0x67 0x%02X", vgm[pos + 1])};
            if (vgm[pos + 2] == kPcmBlockType) {
                const auto data = vgm.subspan(pos + 1 + kDataBlockHeaderSize,
                                              static_cast<std::size_t>(length) - 1 - kDataBlockHeaderSize);
                player.bank_.insert(player.bank_.end(), data.begin(), data.end());
            }
        }
        if (command == kFmPort0Write && vgm[pos + 1] == kTimerControl && (vgm[pos + 2] & kChannel3Mode) == kCsmMode)
            player.csm_ = true;
        pos += static_cast<std::size_t>(length);
    }
    if (loopOffset != 0) {
        if (!loopAtCommand)
            return Error{formatLine("Error: The loop offset (0x%" PRIX64
                                    ") points at no command of the stream, which runs from 0x%zX to 0x%zX",
                                    loopPos, player.dataStart_, pos)};
        player.loopPos_ = static_cast<std::size_t>(loopPos);
        player.replaysLeft_ = loopReplays;
    }
    return player;
}

std::optional<SoundEvent> SoundPlayer::fmWrite(unsigned port, std::uint8_t reg, std::uint8_t value)
{
    const SoundTarget target = port == 0 ? SoundTarget::FmPort0 : SoundTarget::FmPort1;
    std::int16_t& held = fm_[port * 256 + reg];
    const bool changes = held != value;
    if (port == 0 && csm_ && (reg == 0x24 || reg == 0x25 || reg == kTimerControl)) {
        held = value;
        return SoundEvent{sample_, target, reg, value};
    }
    if (port == 0 && reg == kTimerControl) {
        // Only the mode bits are kept: the timer bits make no sound.
        const auto mode = static_cast<std::uint8_t>(value & kChannel3Mode);
        if (held == mode)
            return std::nullopt;
        held = mode;
        return SoundEvent{sample_, target, reg, mode};
    }
    if (holdsValue(port, reg) && !changes)
        return std::nullopt;
    held = value;
    return SoundEvent{sample_, target, reg, value};
}

std::uint8_t SoundPlayer::dacByte()
{
    // A read past the bank's end plays silence (0) in any log alike.
    const std::uint8_t byte = bankPos_ < bankFilled_ ? bank_[bankPos_] : 0;
    ++bankPos_;
    return byte;
}

void SoundPlayer::endPass()
{
    if (replaysLeft_ == 0 || !loopPos_) {
        done_ = true;
        return;
    }
    --replaysLeft_;
    firstPass_ = false;
    pos_ = *loopPos_;
}

std::optional<SoundEvent> SoundPlayer::next()
{
    if (pending_) {
        const SoundEvent event = *pending_;
        pending_.reset();
        return event;
    }
    while (!done_) {
        const std::uint8_t command = vgm_[pos_];
        if (command == kEndCommand) {
            endPass();
            continue;
        }
        const std::size_t at = pos_;
        if (command == kDataBlockCommand) {
            const auto length = static_cast<std::size_t>(commandLength(vgm_.subspan(at)));
            // The first pass fills the bank; a replay finds it filled already.
            if (firstPass_ && vgm_[at + 2] == kPcmBlockType)
                bankFilled_ += length - 1 - kDataBlockHeaderSize;
            pos_ += length;
            continue;
        }
        pos_ += fixedLength(command);
        if (command >= 0x80 && command <= 0x8F) {
            const SoundEvent event{sample_, SoundTarget::FmPort0, kDacRegister, dacByte()};
            sample_ += command & 0x0Fu;
            return event;
        }
        if (command >= 0x70 && command <= 0x7F) {
            sample_ += (command & 0x0Fu) + 1;
            continue;
        }
        switch (command) {
        case kWaitN: sample_ += vgm_[at + 1] | unsigned{vgm_[at + 2]} << 8; continue;
        case kWaitNtsc: sample_ += 735; continue;
        case kWaitPal: sample_ += 882; continue;
        case kSeek: bankPos_ = readLe32(vgm_, at + 1); continue;
        case kPsgWrite: return SoundEvent{sample_, SoundTarget::Psg, 0, vgm_[at + 1]};
        case kFmPort0Write:
        case kFmPort1Write:
            if (std::optional<SoundEvent> event =
                    fmWrite(command == kFmPort0Write ? 0u : 1u, vgm_[at + 1], vgm_[at + 2]))
                return event;
            continue;
        default: break;
        }
        switch (operandClass(command)) {
        case OperandClass::None: return SoundEvent{sample_, SoundTarget::Other, command, 0};
        case OperandClass::Two:
            pending_ = SoundEvent{sample_, SoundTarget::Other, command, vgm_[at + 2]};
            [[fallthrough]];
        default: return SoundEvent{sample_, SoundTarget::Other, command, vgm_[at + 1]};
        }
    }
    return std::nullopt;
}

std::size_t SoundPlayer::fill(std::span<SoundEvent> events)
{
    std::size_t count = 0;
    while (count < events.size()) {
        const std::optional<SoundEvent> event = next();
        if (!event)
            break;
        events[count++] = *event;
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
