#pragma once
// The packed format: a VGM 1.50 file marked 0x151 whose DAC commands are
// re-encoded with three codes of its own. The one definition of its layout.
//
//   run code              0xA0 | wait, count - 1       3..256 copies of one DAC command
//   nibble block          0x4E, L, L payload bytes     6..510 DAC commands, two per byte
//   dictionary reference  0x4D, position, count - 1    4..256 dictionary entries (mod 256)
//   dictionary block      67 66 01 00 01 00 00 + 256   at the data start, dictionary mode only
//
// Nibble payload: every byte but the last is a pair, low nibble first; the
// last is one whole command when its high nibble is 8, a pair otherwise.

#include <array>
#include <cstddef>
#include <cstdint>

namespace chipcrush::format {

inline constexpr std::uint8_t kDacFirst = 0x80;
inline constexpr std::uint8_t kDacLast = 0x8F;
inline constexpr std::uint8_t kDacNibbleMask = 0x0F;

[[nodiscard]] constexpr bool isDacCommand(std::uint8_t c) noexcept
{
    return (c & 0xF0) == kDacFirst;
}
[[nodiscard]] constexpr std::uint8_t dacCommand(unsigned wait) noexcept
{
    return static_cast<std::uint8_t>(kDacFirst | (wait & kDacNibbleMask));
}

// Run code.
inline constexpr std::uint8_t kRunCode = 0xA0;
inline constexpr std::uint8_t kRunCodeLast = 0xAF;
inline constexpr unsigned kMinRun = 3;
inline constexpr unsigned kMaxRun = 256;
inline constexpr unsigned kRunCodeBytes = 2;  // the code and the count

[[nodiscard]] constexpr std::uint8_t runCode(std::uint8_t dac) noexcept
{
    return static_cast<std::uint8_t>(kRunCode | (dac & kDacNibbleMask));
}

// Nibble block.
inline constexpr std::uint8_t kNibbleBlock = 0x4E;
inline constexpr unsigned kMinNibbleStretch = 6;
inline constexpr unsigned kMaxNibblePayload = 255;
inline constexpr unsigned kMaxNibbleStretch = 2 * kMaxNibblePayload;
inline constexpr unsigned kNibbleBlockHeaderBytes = 2;  // the code and the length, before the payload
// A growing stretch is written once its payload reaches this length.
inline constexpr unsigned kNibbleWritePayload = 254;
// A last payload byte with this high nibble reads as one whole command, so a
// block never ends on a pair whose second command is kAmbiguousPairEnd.
inline constexpr unsigned kWholeCommandNibble = kDacFirst >> 4;
inline constexpr std::uint8_t kAmbiguousPairEnd = kDacFirst | kWholeCommandNibble;

[[nodiscard]] constexpr unsigned nibblePayloadLength(unsigned commands) noexcept
{
    return (commands + 1) / 2;
}
// Low nibble first: the first command of the pair, then the second.
[[nodiscard]] constexpr std::uint8_t nibblePair(std::uint8_t first, std::uint8_t second) noexcept
{
    return static_cast<std::uint8_t>(((second & kDacNibbleMask) << 4) | (first & kDacNibbleMask));
}

// Dictionary reference and block.
inline constexpr std::uint8_t kDictionaryReference = 0x4D;
inline constexpr unsigned kMinReference = 4;
inline constexpr unsigned kMaxReference = 256;
inline constexpr unsigned kReferenceBytes = 3;  // the code, the position and the count
inline constexpr unsigned kDictionarySize = 256;
inline constexpr std::uint16_t kEmptyEntry = 0x100;
// Copies of one command stored in a row before the next copy is refused.
inline constexpr int kRepeatLimit = 128;

inline constexpr std::array<std::uint8_t, 7> kDictionaryBlockHeader{0x67, 0x66, 0x01, 0x00, 0x01, 0x00, 0x00};
inline constexpr std::size_t kDictionaryBlockSize = kDictionaryBlockHeader.size() + kDictionarySize;

[[nodiscard]] constexpr bool isReservedCode(std::uint8_t c) noexcept
{
    return c == kNibbleBlock || c == kDictionaryReference || (c >= kRunCode && c <= kRunCodeLast);
}

}  // namespace chipcrush::format
