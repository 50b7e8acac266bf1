// The one command-length rule every reader of the stream uses.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "vgm/CommandTable.h"

namespace {

using chipcrush::vgm::commandLength;
using chipcrush::vgm::publishedCommandLength;

// The stream begins at the command to measure and may hold fewer bytes than the expected length,
// or more.
struct LengthCase {
    const char* name;
    std::vector<std::uint8_t> stream;
    std::uint64_t length;
};

TEST(CommandLength, FixedOperandsAndDataBlocks)
{
    // Zero means the length cannot be told: no bytes, or a data block with fewer than its 7 header
    // bytes. Otherwise the result may run past the stream, as 0x52 alone gives 3, so a caller must
    // compare it with the bytes left. A block is 7 plus its little-endian size: 02 01 00 00 gives
    // 7 + 258 = 265. The largest size needs more than 32 bits.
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

// The version is written as in the VGM header, two decimal digits per byte: 0x151 is 1.51.
struct PublishedCase {
    const char* name;
    std::uint32_t version;
    std::vector<std::uint8_t> stream;
    std::optional<std::uint64_t> length;  // nothing: a byte the version does not define
};

// The lengths a log of another version than 1.50 is read with: every
// command as its own version's format gives it.
TEST(CommandLength, EachVersionReadsItsOwnLengths)
{
    // The version decides two ranges here: 0x40 to 0x4E grow from 2 bytes to 3 at 0x160, and 0x93
    // is undefined at 0x151 but 11 bytes at 0x170. An undefined byte gives no value, while an
    // empty stream or a cut data block gives 0.
    const PublishedCase cases[] = {
        {"0x40..0x4E: one operand before 1.60", 0x151, {0x40}, 2},
        {"0x40..0x4E: two since", 0x160, {0x4E}, 3},
        {"0x4F and the PSG: one", 0x110, {0x4F}, 2},
        {"other FM chips: two", 0x171, {0x5F}, 3},
        {"PCM RAM write: eleven", 0x161, {0x68}, 12},
        {"stream setup", 0x160, {0x90}, 5},
        {"stream data", 0x160, {0x91}, 5},
        {"stream frequency", 0x161, {0x92}, 6},
        {"stream start", 0x170, {0x93}, 11},
        {"stream stop", 0x171, {0x94}, 2},
        {"stream fast start", 0x160, {0x95}, 5},
        {"stream control is not defined before 1.60", 0x151, {0x93}, std::nullopt},
        {"0x96..0x9F are not defined", 0x171, {0x96}, std::nullopt},
        {"0x00..0x2F are not defined", 0x160, {0x2F}, std::nullopt},
        {"0x60 and 0x64 are not defined", 0x160, {0x64}, std::nullopt},
        {"0xA0..0xBF: two", 0x101, {0xBF}, 3},
        {"0xC0..0xDF: three", 0x160, {0xC0}, 4},
        {"0xE1..0xFF: four", 0x160, {0xFF}, 5},
        {"waits and DAC commands: none", 0x110, {0x8F}, 1},
        {"a data block", 0x160, {0x67, 0x66, 0x00, 0x02, 0, 0, 0}, 9},
        {"a data block cut inside its size", 0x160, {0x67, 0x66, 0x00, 0x02}, 0},
        {"an empty stream", 0x160, {}, 0},
    };
    // An empty optional differs from one holding 0, so mixing up "undefined" and "cut off" fails
    // the case.
    for (const PublishedCase& c : cases)
        EXPECT_EQ(publishedCommandLength(c.version, c.stream), c.length) << c.name;
}

}  // namespace
