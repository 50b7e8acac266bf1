#include "vgm/PlayModel.h"

#include <algorithm>
#include <array>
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
        const unsigned fixed = fixedLength(command);
        const std::uint64_t length = fixed != 0 ? fixed : commandLength(vgm.subspan(pos));
        if (length == 0 || length > vgm.size() - pos)
            return Error{
                formatLine("Error: Truncated VGM stream: the command at 0x%zX runs past the end of the file", pos)};
        if (command == kDataBlockCommand) {
            if (vgm[pos + 1] != kDataBlockMarker)
                return Error{formatLine("Illegal command: 0x67 0x%02x", vgm[pos + 1])};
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

bool SoundPlayer::fmWrite(unsigned port, std::uint8_t reg, std::uint8_t& value)
{
    std::int16_t& held = fm_[port * 256 + reg];
    if (port == 0 && csm_ && (reg == 0x24 || reg == 0x25 || reg == kTimerControl)) {
        held = value;
        return true;
    }
    if (port == 0 && reg == kTimerControl)
        value = static_cast<std::uint8_t>(value & kChannel3Mode);  // the timer bits make no sound
    else if (!holdsValue(port, reg))
        return true;
    if (held == value)
        return false;
    held = value;
    return true;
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

std::size_t SoundPlayer::fill(std::span<SoundEvent> events)
{
    std::size_t count = 0;
    const std::size_t room = events.size() - 1;  // a command may give two events
    const std::uint8_t* const bytes = vgm_.data();
    while (count < room && !done_) {
        {
            // Most of a log: DAC commands and short waits, taken in a loop
            // of its own on local copies of the player's state.
            std::size_t pos = pos_;
            std::uint64_t sample = sample_;
            std::size_t bankPos = bankPos_;
            const std::size_t filled = bankFilled_;
            const std::uint8_t* const bank = bank_.data();
            SoundEvent* const out = events.data();
            for (;;) {
                const std::uint8_t c = bytes[pos];
                if ((c & 0xF0) == 0x80) {
                    // A read past the bank's end plays silence (0) in any log alike.
                    out[count++] = SoundEvent{sample, SoundTarget::FmPort0, kDacRegister,
                                              bankPos < filled ? bank[bankPos] : std::uint8_t{0}};
                    ++bankPos;
                    sample += c & 0x0Fu;
                    ++pos;
                    if (count == room)
                        break;
                } else if ((c & 0xF0) == 0x70) {
                    sample += (c & 0x0Fu) + 1;
                    ++pos;
                } else {
                    break;  // the stream ends with its end command: the loop always stops
                }
            }
            pos_ = pos;
            sample_ = sample;
            bankPos_ = bankPos;
            if (count == room)
                break;
        }
        const std::uint8_t command = bytes[pos_];
        const std::size_t at = pos_;
        if (command == kEndCommand) {
            endPass();
            continue;
        }
        if (command == kDataBlockCommand) {
            const auto length = static_cast<std::size_t>(commandLength(vgm_.subspan(at)));
            // The first pass fills the bank; a replay finds it filled already.
            if (firstPass_ && bytes[at + 2] == kPcmBlockType)
                bankFilled_ += length - 1 - kDataBlockHeaderSize;
            pos_ += length;
            continue;
        }
        pos_ += fixedLength(command);
        switch (command) {
        case kWaitN: sample_ += bytes[at + 1] | unsigned{bytes[at + 2]} << 8; continue;
        case kWaitNtsc: sample_ += 735; continue;
        case kWaitPal: sample_ += 882; continue;
        case kSeek: bankPos_ = readLe32(vgm_, at + 1); continue;
        case kPsgWrite: events[count++] = SoundEvent{sample_, SoundTarget::Psg, 0, bytes[at + 1]}; continue;
        case kFmPort0Write:
        case kFmPort1Write: {
            const unsigned port = command == kFmPort0Write ? 0u : 1u;
            std::uint8_t value = bytes[at + 2];
            if (fmWrite(port, bytes[at + 1], value))
                events[count++] =
                    SoundEvent{sample_, port == 0 ? SoundTarget::FmPort0 : SoundTarget::FmPort1, bytes[at + 1], value};
            continue;
        }
        default: break;
        }
        const OperandClass operands = operandClass(command);
        events[count++] = SoundEvent{sample_, SoundTarget::Other, command,
                                     operands == OperandClass::None ? std::uint8_t{0} : bytes[at + 1]};
        if (operands == OperandClass::Two)
            events[count++] = SoundEvent{sample_, SoundTarget::Other, command, bytes[at + 2]};
    }
    return count;
}

std::optional<SoundEvent> SoundPlayer::next()
{
    if (taken_ == buffer_.size()) {
        buffer_.resize(256);
        buffer_.resize(fill(buffer_));
        taken_ = 0;
        if (buffer_.empty())
            return std::nullopt;
    }
    return buffer_[taken_++];
}

Result<PlayedSound> playSound(std::span<const std::uint8_t> vgm, unsigned loopReplays)
{
    Result<SoundPlayer> player = SoundPlayer::open(vgm, loopReplays);
    if (!player)
        return player.error();
    PlayedSound sound;
    std::array<SoundEvent, 1024> events;
    while (const std::size_t count = player.value().fill(events))
        sound.events.insert(sound.events.end(), events.begin(), events.begin() + static_cast<std::ptrdiff_t>(count));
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
