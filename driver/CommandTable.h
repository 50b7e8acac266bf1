#pragma once
// How many bytes follow each VGM command byte. The one table every reader of
// the stream shares: packer, unpacker, test generators and fuzzers.

#include <array>
#include <cstdint>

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
    for (std::uint8_t c : {0x51, 0x52, 0x53, 0x54, 0x61})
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

}  // namespace chipcrush::vgm
