// The one command-length rule every reader of the stream uses.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vgm/CommandTable.h"

namespace {

using chipcrush::vgm::commandLength;

struct LengthCase {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::uint64_t length;
};

TEST(CommandLength, FixedOperandsAndDataBlocks)
{
    const LengthCase cases[] = {
        {"empty stream", {}, 0},
        {"dac command", {0x85}, 1},
        {"wait 735", {0x62}, 1},
        {"psg write", {0x50, 0x9F}, 2},
        {"ym2612 write, operands cut off", {0x52}, 3},
        {"wait n", {0x61, 0x10, 0x00}, 3},
        {"pcm seek", {0xE0, 0, 0, 0, 0}, 5},
        {"end command", {0x66, 0x12}, 1},
        {"reserved byte without operands", {0x4E, 0x06}, 1},
        {"data block, empty", {0x67, 0x66, 0x00, 0, 0, 0, 0}, 7},
        {"data block, size read little-endian", {0x67, 0x66, 0x00, 0x02, 0x01, 0, 0}, 7 + 0x102},
        {"data block, largest size does not wrap", {0x67, 0x66, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 7 + 0xFFFFFFFFull},
        {"data block, marker not checked", {0x67, 0x00, 0x00, 1, 0, 0, 0, 9}, 8},
        {"data block cut inside its size", {0x67, 0x66, 0x00, 0x10, 0, 0}, 0},
        {"data block command alone", {0x67}, 0},
    };
    for (const LengthCase& c : cases)
        EXPECT_EQ(commandLength(c.stream), c.length) << c.name;
}

}  // namespace
