#pragma once
// How many bytes follow each VGM command byte. The one table every reader of
// the stream shares: packer, unpacker, test generators and fuzzers.

#include <array>
#include <cstdint>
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

}  // namespace chipcrush::vgm
