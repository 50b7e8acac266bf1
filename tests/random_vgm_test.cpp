/*
 * Checks the generators of VGM test logs by walking the files they make. walk() scans a file
 * command by command and gathers what it finds in a Walked, which the tests then hold against the
 * header, against the options asked for and against the shapes other tests need. Generated files
 * must parse to their end command before anything else about them is judged. The random number
 * generator is tested on its own, since the same seed has to give the same file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "codec/PackedFormat.h"
#include "vgm/CommandTable.h"
#include "vgm/VgmHeader.h"
#include "support/Bytes.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"

namespace {

using chipcrush::test::Bytes;
using chipcrush::tools::randomVgm;
using chipcrush::tools::RandomVgmOptions;
using chipcrush::tools::Rng;
using chipcrush::vgm::readLe32;

// What one generated file holds, as seen by walking it.
struct Walked {
    bool ok = false;
    std::size_t dataStart = 0;
    std::size_t endCommand = 0;
    std::size_t loop = 0;  // 0: no loop
    bool loopOnCommand = false;
    // True if the loop point is a DAC command with at least one more directly before it, so that
    // the loop splits a stretch.
    bool loopInsideDacStretch = false;
    std::size_t reservedCommands = 0;
    std::set<std::uint8_t> commands;
    std::size_t emptyDataBlocks = 0;
    // The most times one and the same DAC command follows itself, as opposed to stretchLengths,
    // which counts neighbouring DAC commands of whatever value.
    std::size_t longestRun = 0;
    std::vector<std::size_t> endingIn88;  // lengths of stretches ending in 0x88
    std::set<std::size_t> stretchLengths;
    std::size_t dacCommands = 0;
};

// Follows DAC stretches with three running values: `length` commands so far, `run` equal ones at
// the end, and the `previous` command. For 0x80 0x80 0x88 the run goes 1, 2, 1, so the longest run
// is 2 and a stretch of 3 ending in 0x88 is recorded.
Walked walk(const Bytes& file)
{
    Walked w;
    const std::uint32_t loopField = readLe32(file, chipcrush::vgm::kLoopOffsetField);
    w.loop = loopField == 0 ? 0 : loopField + chipcrush::vgm::kLoopOffsetField;
    std::size_t length = 0, run = 0;
    std::uint8_t previous = 0;
    // Runs at each command that is no DAC command. With no stretch open it records nothing, so
    // lengths of 0 never enter the set.
    const auto closeStretch = [&] {
        if (length > 0) {
            w.stretchLengths.insert(length);
            if (previous == 0x88)
                w.endingIn88.push_back(length);
        }
        length = run = 0;
    };
    const auto scan = chipcrush::tools::scanVgm(file, [&](std::size_t at) {
        const std::uint8_t c = file[at];
        // Looked at before `length` takes in the current command, so it still counts only the DAC
        // commands ahead of the loop point. A loop of 0 matches no command, as the stream starts
        // after the header.
        if (at == w.loop) {
            w.loopOnCommand = true;
            w.loopInsideDacStretch = length > 0 && chipcrush::format::isDacCommand(c);
        }
        w.commands.insert(c);
        w.reservedCommands += chipcrush::format::isReservedCode(c);
        // A block whose full length is the command byte plus its header carries no data.
        if (c == chipcrush::vgm::kDataBlockCommand &&
            chipcrush::vgm::commandLength(std::span(file).subspan(at)) == 1 + chipcrush::vgm::kDataBlockHeaderSize)
            ++w.emptyDataBlocks;
        if (!chipcrush::format::isDacCommand(c)) {
            closeStretch();
            return;
        }
        ++w.dacCommands;
        run = length > 0 && c == previous ? run + 1 : 1;
        w.longestRun = std::max(w.longestRun, run);
        previous = c;
        ++length;
    });
    w.ok = scan.ok;
    w.dataStart = scan.dataStart;
    w.endCommand = scan.endCommand;
    // EXPECT, because a function that returns a value cannot use ASSERT. Callers therefore assert
    // w.ok themselves before they trust the other fields.
    EXPECT_TRUE(scan.ok) << scan.error;
    return w;
}

// Header claims that must match the file's layout.
void expectConsistentHeader(const Bytes& file, const Walked& w)
{
    EXPECT_EQ(readLe32(file, 0x08), 0x150u);
    EXPECT_EQ(readLe32(file, 0x04), file.size() - 4);
    if (w.loop != 0) {
        EXPECT_TRUE(w.loopOnCommand) << "loop at " << w.loop << " is not on a command boundary";
    }
    const std::uint32_t gd3Field = readLe32(file, 0x14);
    if (gd3Field != 0) {
        const std::size_t gd3 = gd3Field + 0x14;
        // The tag has to lie after the end command, and its 12 header bytes (identifier, version
        // and length) have to fit in the file before they are read below. The length then must not
        // reach past the end of the file.
        ASSERT_GT(gd3, w.endCommand);
        ASSERT_LE(gd3 + 12, file.size());
        // The parentheses around the expected bytes are needed: the preprocessor would otherwise
        // split the macro's arguments at the commas inside the braces.
        EXPECT_EQ(
            Bytes(file.begin() + static_cast<std::ptrdiff_t>(gd3), file.begin() + static_cast<std::ptrdiff_t>(gd3 + 4)),
            (Bytes{'G', 'd', '3', ' '}));
        EXPECT_EQ(readLe32(file, gd3 + 4), 0x100u);
        EXPECT_LE(gd3 + 12 + readLe32(file, gd3 + 8), file.size());
    }
}

TEST(Rng, MatchesPcg32)
{
    // Reference values of PCG32 XSH-RR, default increment, seeded as in the
    // reference implementation's srandom.
    Rng zero(0);
    EXPECT_EQ(zero.next(), 0xe823a24eu);
    EXPECT_EQ(zero.next(), 0x7a7ecbd9u);
    Rng answer(42);
    EXPECT_EQ(answer.next(), 0xc2f57bd6u);
    EXPECT_EQ(answer.next(), 0x6b07c4a9u);
}

TEST(Rng, RangesAreInclusiveAndCovered)
{
    Rng rng(7);
    // Seven values over 7000 draws should come up about 1000 times each. The seed is fixed, so the
    // tolerance of 150 cannot make the test fail now and then.
    std::array<int, 7> seen{};
    for (int i = 0; i < 7000; ++i) {
        const std::uint32_t v = rng.between(3, 9);
        ASSERT_GE(v, 3u);
        ASSERT_LE(v, 9u);
        ++seen[v - 3];
    }
    for (int count : seen)
        EXPECT_NEAR(count, 1000, 150);
    EXPECT_EQ(rng.below(1), 0u);
    EXPECT_EQ(rng.below(0), 0u);
    // The width of this range is 2^32, which wraps to 0 in 32 bits. Since below(0) gives 0, a
    // range computed that way would return the same number each time and leave one entry in the
    // set.
    std::set<std::uint32_t> full;
    for (int i = 0; i < 8; ++i)
        full.insert(rng.between(0, 0xFFFFFFFFu));
    EXPECT_GT(full.size(), 1u) << "the whole 32-bit range";
}

TEST(RandomVgm, SameSeedSameBytesOtherSeedOtherBytes)
{
    EXPECT_EQ(randomVgm(5), randomVgm(5));
    EXPECT_EQ(randomVgm(5, {.allowReserved = true}), randomVgm(5, {.allowReserved = true}));
    EXPECT_NE(randomVgm(5), randomVgm(6));
}

TEST(RandomVgm, EveryFileWalksCleanlyWithoutReservedCommands)
{
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        SCOPED_TRACE(seed);
        const Bytes file = randomVgm(seed);
        const Walked w = walk(file);
        ASSERT_TRUE(w.ok);
        expectConsistentHeader(file, w);
        EXPECT_EQ(w.reservedCommands, 0u);
    }
}

TEST(RandomVgm, LargeAndTinyFilesWalkCleanly)
{
    // With 0 events the generator still has to give a complete file, with a header and an end
    // command.
    for (const std::size_t events : {0u, 1u, 2u, 5000u}) {
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            SCOPED_TRACE(testing::Message() << events << " events, seed " << seed);
            const Bytes file = randomVgm(seed, {.events = events});
            const Walked w = walk(file);
            ASSERT_TRUE(w.ok);
            expectConsistentHeader(file, w);
            EXPECT_EQ(w.reservedCommands, 0u);
        }
    }
}

TEST(RandomVgm, ReservedCommandsOnlyWhenAsked)
{
    std::set<std::uint8_t> reserved;
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
        SCOPED_TRACE(seed);
        const Bytes file = randomVgm(seed, {.allowReserved = true});
        const Walked w = walk(file);
        ASSERT_TRUE(w.ok);
        expectConsistentHeader(file, w);
        for (std::uint8_t c : w.commands)
            if (chipcrush::format::isReservedCode(c))
                reserved.insert(c);
    }
    EXPECT_EQ(reserved.size(), 18u) << "0x4D, 0x4E and 0xA0..0xAF all appear";
}

// The round-trip tests rely on these shapes turning up in a modest seed range.
TEST(RandomVgm, SeedsCoverEveryPromisedShape)
{
    std::set<std::uint8_t> commands;
    std::set<std::size_t> dataStarts, stretchLengths;
    bool loopFirst = false, loopAtEnd = false, loopInStretch = false, noLoop = false;
    bool gd3 = false, nothingAfterEnd = false, otherTrailer = false;
    bool emptyBlock = false, run128 = false, runPast256 = false, odd88 = false, even88 = false;
    std::size_t distinctDacWords = 0;
    // The flags and sets gather over all 100 seeds, so a shape needs to turn up in just one of
    // them. A change to the generator that shifts its random draws can lose a shape here.
    for (std::uint64_t seed = 0; seed < 100; ++seed) {
        const Bytes file = randomVgm(seed);
        const Walked w = walk(file);
        commands.insert(w.commands.begin(), w.commands.end());
        dataStarts.insert(w.dataStart);
        stretchLengths.insert(w.stretchLengths.begin(), w.stretchLengths.end());
        noLoop |= w.loop == 0;
        loopFirst |= w.loop != 0 && w.loop == w.dataStart;
        loopAtEnd |= w.loop != 0 && w.loop == w.endCommand;
        loopInStretch |= w.loopInsideDacStretch;
        const bool hasGd3 = readLe32(file, 0x14) != 0;
        gd3 |= hasGd3;
        nothingAfterEnd |= w.endCommand + 1 == file.size();
        otherTrailer |= !hasGd3 && w.endCommand + 1 < file.size();
        emptyBlock |= w.emptyDataBlocks > 0;
        run128 |= w.longestRun >= 128;
        runPast256 |= w.longestRun > 256;
        // The conditional picks which of the two flags to set. Both parities matter separately, so
        // one long 0x88 ending is not enough.
        for (std::size_t n : w.endingIn88)
            (n % 2 == 0 ? even88 : odd88) = true;

        // Distinct pairs of neighbouring DAC commands: enough variety to fill
        // a 256-entry dictionary without repeating one entry.
        std::set<std::uint16_t> words;
        for (std::size_t i = w.dataStart; i + 1 < w.endCommand; ++i)
            if (chipcrush::format::isDacCommand(file[i]) && chipcrush::format::isDacCommand(file[i + 1]))
                words.insert(static_cast<std::uint16_t>(file[i] << 8 | file[i + 1]));
        // Takes the largest count of a single file, not the union over the seeds. Two of the 16
        // DAC commands can form 256 pairs, and one file must show more than 200 of them.
        distinctDacWords = std::max(distinctDacWords, words.size());
    }
    for (std::uint8_t c : {0x4F, 0x50, 0x51, 0x52, 0x53, 0x54, 0x61, 0x62, 0x63, 0x67, 0xE0})
        EXPECT_TRUE(commands.count(c)) << std::hex << int(c);
    for (unsigned c = 0x70; c <= 0x8F; ++c)
        EXPECT_TRUE(commands.count(static_cast<std::uint8_t>(c))) << std::hex << c;
    EXPECT_GE(dataStarts.size(), 3u);
    for (std::size_t n : {5u, 6u, 7u})
        EXPECT_TRUE(stretchLengths.count(n)) << n;
    EXPECT_TRUE(loopFirst && loopAtEnd && loopInStretch && noLoop);
    EXPECT_TRUE(gd3 && nothingAfterEnd && otherTrailer);
    EXPECT_TRUE(emptyBlock);
    EXPECT_TRUE(run128 && runPast256);
    EXPECT_TRUE(odd88 && even88);
    EXPECT_GT(distinctDacWords, 200u);
}

// The sized generators: about the asked size, a header that matches the
// stream, a loop and a GD3 tag, the same bytes for a seed and other bytes for
// another; `shape` checks what is particular to each.
void expectSizedGenerator(Bytes (*make)(std::size_t, std::uint64_t),
                          const std::function<void(const Bytes&, const Walked&)>& shape)
{
    for (const std::size_t size : {std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const Bytes file = make(size, 1);
        // The allowance is added to the file's size, not taken from the asked one, so the unsigned
        // arithmetic cannot wrap for small sizes.
        EXPECT_GE(file.size() + 1024, size);
        EXPECT_LE(file.size(), size + 1024);
        const Walked w = walk(file);
        ASSERT_TRUE(w.ok);
        expectConsistentHeader(file, w);
        EXPECT_NE(w.loop, 0u);
        EXPECT_NE(readLe32(file, 0x14), 0u);
        shape(file, w);
    }
    EXPECT_EQ(make(10000, 3), make(10000, 3));
    EXPECT_NE(make(10000, 3), make(10000, 4));
}

TEST(DacHeavyVgm, HasAboutTheAskedSizeAndIsMostlyDac)
{
    // A DAC command is one byte long, so this count compares directly with the file size: over
    // half of all bytes.
    expectSizedGenerator(&chipcrush::tools::dacHeavyVgm,
                         [](const Bytes& file, const Walked& w) { EXPECT_GT(w.dacCommands, file.size() / 2); });
}

TEST(InterleavedDacVgm, HasAboutTheAskedSizeAndNoTwoDacCommandsInARow)
{
    expectSizedGenerator(&chipcrush::tools::interleavedDacVgm, [](const Bytes& file, const Walked& w) {
        // Equality with {1} says two things at once: there is at least one DAC command, and none
        // has another as its neighbour.
        EXPECT_EQ(w.stretchLengths, std::set<std::size_t>{1});
        // About one DAC command per 5.8 bytes, as in the real logs of this kind.
        EXPECT_GT(w.dacCommands, file.size() / 8);
        EXPECT_TRUE(w.commands.count(0x52) && w.commands.count(0x53));
    });
}

}  // namespace
