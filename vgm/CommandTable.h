#pragma once
// How many bytes follow each VGM command byte. The one table every reader of
// the stream shares: packer, unpacker, test generators and fuzzers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vgm/VgmHeader.h"

namespace chipcrush::vgm {

enum class OperandClass : std::uint8_t {
    None,       // no operand
    One,        // 1 operand byte
    Two,        // 2 operand bytes
    Four,       // 4 operand bytes
    End,        // 0x66: the stream ends
    DataBlock,  // 0x67: 0x66 marker, type, 32-bit size, data
};

namespace detail {
constexpr std::array<OperandClass, 256> makeOperandTable()
{
    std::array<OperandClass, 256> table{};  // every entry None
    table[0x4F] = table[0x50] = OperandClass::One;
    for (const unsigned c : {0x51u, 0x52u, 0x53u, 0x54u, 0x61u})
        table[c] = OperandClass::Two;
    table[0xE0] = OperandClass::Four;
    table[0x66] = OperandClass::End;
    table[0x67] = OperandClass::DataBlock;
    return table;
}
inline constexpr std::array<OperandClass, 256> kOperandTable = makeOperandTable();
}  // namespace detail

[[nodiscard]] constexpr OperandClass operandClass(std::uint8_t command) noexcept
{
    return detail::kOperandTable[command];
}

// Operand bytes of the fixed-length classes (0 for None, End and DataBlock).
[[nodiscard]] constexpr unsigned fixedOperandCount(OperandClass cls) noexcept
{
    switch (cls) {
    case OperandClass::One: return 1;
    case OperandClass::Two: return 2;
    case OperandClass::Four: return 4;
    default: return 0;
    }
}

// A data block's bytes after the 0x67: marker, type and the 32-bit size.
inline constexpr unsigned kDataBlockHeaderSize = 6;
inline constexpr std::uint8_t kDataBlockMarker = 0x66;
inline constexpr unsigned kDataBlockSizeField = 3;  // from the 0x67

// The bytes of a command that its first byte alone gives, operands included;
// 0 for a data block, whose own header gives its length.
[[nodiscard]] constexpr unsigned fixedLength(std::uint8_t command) noexcept
{
    const OperandClass cls = operandClass(command);
    return cls == OperandClass::DataBlock ? 0 : 1 + fixedOperandCount(cls);
}

// The length of the command at the front of `stream`, operands included: the
// operand table's, or for a data block its 7 header bytes plus the size they
// give. 0 when the stream ends before the length is known (an empty stream, a
// data block cut inside its header). It may run past the end of `stream`:
// callers check it against the bytes left. 64 bits, as a data block may claim
// nearly 4 GiB. The data block's 0x66 marker is not checked here.
[[nodiscard]] inline std::uint64_t commandLength(std::span<const std::uint8_t> stream) noexcept
{
    if (stream.empty())
        return 0;
    if (const unsigned length = fixedLength(stream[0]); length != 0)
        return length;
    if (stream.size() < 1 + kDataBlockHeaderSize)
        return 0;
    return 1 + kDataBlockHeaderSize + std::uint64_t{readLe32(stream, kDataBlockSizeField)};
}

// The versions a log may have besides 1.50 and be taken: each is read with
// the command lengths its own format gives (below), never with the 1.50
// table's reserved bytes of no operands.
inline constexpr std::uint32_t kOldestVersion = 0x101;
inline constexpr std::uint32_t kNewestVersion = 0x171;
inline constexpr std::uint32_t kVersionStreams = 0x160;  // DAC stream control, two-byte 0x40..0x4E

namespace detail {
inline constexpr std::uint8_t kUndefined = 0xFF;
inline constexpr std::uint8_t kBlockHeader = 0xFE;
// Operand bytes of every command byte as the published format gives them,
// for a log before 1.60 or since; kUndefined for a byte it does not define
// (its length unknown, so nothing after it can be read).
constexpr std::array<std::uint8_t, 256> makePublishedTable(bool since160)
{
    std::array<std::uint8_t, 256> table{};
    table.fill(kUndefined);
    const auto range = [&table](unsigned first, unsigned last, std::uint8_t operands) {
        for (unsigned c = first; c <= last; ++c)
            table[c] = operands;
    };
    range(0x30, 0x3F, 1);
    range(0x40, 0x4E, since160 ? 2 : 1);
    range(0x4F, 0x50, 1);
    range(0x51, 0x5F, 2);
    range(0x61, 0x61, 2);
    range(0x62, 0x63, 0);
    range(0x66, 0x66, 0);
    range(0x67, 0x67, kBlockHeader);
    range(0x68, 0x68, 11);
    range(0x70, 0x8F, 0);
    if (since160) {
        const std::uint8_t streams[] = {4, 4, 5, 10, 1, 4};
        for (unsigned i = 0; i < 6; ++i)
            table[0x90 + i] = streams[i];
    }
    range(0xA0, 0xBF, 2);
    range(0xC0, 0xDF, 3);
    range(0xE0, 0xFF, 4);
    return table;
}
inline constexpr std::array<std::uint8_t, 256> kPublishedBefore160 = makePublishedTable(false);
inline constexpr std::array<std::uint8_t, 256> kPublishedSince160 = makePublishedTable(true);
}  // namespace detail

// The length of the command at the front of `stream` in a log of `version`
// (BCD), operands and a data block's data included, as the published format
// gives it; nothing for a byte that format leaves undefined. 0 when the
// stream ends before the length is known, as commandLength(). For the
// versions besides 1.50: a 1.50 log keeps commandLength().
[[nodiscard]] inline std::optional<std::uint64_t> publishedCommandLength(std::uint32_t version,
                                                                         std::span<const std::uint8_t> stream) noexcept
{
    if (stream.empty())
        return 0;
    const std::uint8_t operands =
        (version >= kVersionStreams ? detail::kPublishedSince160 : detail::kPublishedBefore160)[stream[0]];
    if (operands == detail::kUndefined)
        return std::nullopt;
    if (operands != detail::kBlockHeader)
        return 1 + operands;
    if (stream.size() < 1 + kDataBlockHeaderSize)
        return 0;
    return 1 + kDataBlockHeaderSize + std::uint64_t{readLe32(stream, kDataBlockSizeField)};
}

}  // namespace chipcrush::vgm
