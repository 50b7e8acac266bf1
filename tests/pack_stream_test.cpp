// The stream walk and the output assembly: on small handmade files, what
// passes through, where the loop point lands, how the header is fixed up,
// and how a truncated or illegal stream is refused; on seeded random files,
// whole and cut, that the walk feeds the codec what a walk of one call per
// byte feeds it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "chipcrush/Packer.h"
#include "codec/DictCodec.h"
#include "codec/RleCodec.h"
#include "support/Cuts.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"
#include "tools/VgmWriter.h"
#include "vgm/CommandTable.h"

namespace chipcrush::test {
namespace {

constexpr std::uint32_t kBlockSize = 263;

Result<PackedFile> packBytes(const Bytes& vgm, PackMode mode, unsigned* progressCalls = nullptr)
{
    PackOptions options;
    options.mode = mode;
    if (progressCalls)
        options.progress = [progressCalls] { ++*progressCalls; };
    return pack(vgm, options);
}

Bytes streamOf(const Bytes& packed, std::size_t trailerSize, std::size_t blockSize = 0)
{
    return {packed.begin() + kDataStart + static_cast<std::ptrdiff_t>(blockSize),
            packed.end() - static_cast<std::ptrdiff_t>(trailerSize)};
}

struct WalkCase {
    const char* name;
    Bytes stream;                           // input stream, end command included
    std::optional<std::size_t> loop;        // index of the loop point in `stream`
    Bytes packedStream;                     // run-length mode
    std::optional<std::size_t> packedLoop;  // index of the loop point in `packedStream`
};

void PrintTo(const WalkCase& c, std::ostream* os)
{
    *os << c.name;
}

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, StreamAndLoopPointInRunLengthMode)
{
    const WalkCase& c = GetParam();
    HandmadeVgm song(c.stream);
    song.loopAt = c.loop;
    const Bytes input = song.bytes();

    unsigned progress = 0;
    const auto packed = packBytes(input, PackMode::RunLength, &progress);
    ASSERT_TRUE(packed.ok()) << packed.error().message;
    const Bytes& out = packed.value().bytes;
    EXPECT_EQ(streamOf(out, 0), c.packedStream);
    EXPECT_EQ(progress, 10u);
    EXPECT_FALSE(packed.value().mismatchOffset);

    EXPECT_EQ(get32(out, 0x04), out.size() - 4);
    EXPECT_EQ(get32(out, 0x08), 0x151u);
    EXPECT_EQ(get32(out, 0x34), get32(input, 0x34));
    const std::uint32_t expectedLoop = c.packedLoop ? kDataStart + *c.packedLoop - 0x1C : 0;
    EXPECT_EQ(get32(out, 0x1C), expectedLoop);
}

const WalkCase kWalkCases[] = {
    {"OnlyTheEndCommand", {0x66}, std::nullopt, {0x66}, std::nullopt},
    {"LoopAtFirstCommand", {0x62, 0x66}, 0, {0x62, 0x66}, 0},
    {"LoopAfterOneByteCommand", {0x62, 0x63, 0x66}, 1, {0x62, 0x63, 0x66}, 1},
    {"LoopAfterThreeByteCommand", {0x61, 0x10, 0x00, 0x62, 0x66}, 3, {0x61, 0x10, 0x00, 0x62, 0x66}, 3},
    // The loop point ends the run: the player jumps between the two codes.
    {"LoopSplitsARun", {0x85, 0x85, 0x85, 0x85, 0x85, 0x85, 0x66}, 3, {0xA5, 0x02, 0xA5, 0x02, 0x66}, 2},
    {"LoopOnTheEndCommand", {0x85, 0x85, 0x85, 0x66}, 3, {0xA5, 0x02, 0x66}, 2},
    {"EmptyDataBlockPassesThrough",
     {0x67, 0x66, 0x00, 0, 0, 0, 0, 0x62, 0x66},
     std::nullopt,
     {0x67, 0x66, 0x00, 0, 0, 0, 0, 0x62, 0x66},
     std::nullopt},
    // Data and operand bytes are never taken for DAC commands.
    {"DataBlockBytesAreNotCommands",
     {0x67, 0x66, 0x00, 4, 0, 0, 0, 0x85, 0x85, 0x85, 0x66, 0x62, 0x66},
     std::nullopt,
     {0x67, 0x66, 0x00, 4, 0, 0, 0, 0x85, 0x85, 0x85, 0x66, 0x62, 0x66},
     std::nullopt},
    {"OperandsAreNotCommands",
     {0x52, 0x85, 0x85, 0xE0, 0x85, 0x85, 0x85, 0x85, 0x4F, 0x66, 0x66},
     std::nullopt,
     {0x52, 0x85, 0x85, 0xE0, 0x85, 0x85, 0x85, 0x85, 0x4F, 0x66, 0x66},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, Walk, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Finisher, Gd3OffsetMovesByTheChangeInSizeAndTrailerIsKept)
{
    HandmadeVgm song({0x85, 0x85, 0x85, 0x85, 0x85, 0x52, 0x2B, 0x80, 0x66});
    song.trailer = {'G', 'd', '3', ' ', 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0};
    song.gd3 = true;
    const Bytes input = song.bytes();
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        const auto packed = packBytes(input, mode);
        ASSERT_TRUE(packed.ok()) << packed.error().message;
        const Bytes& out = packed.value().bytes;
        const auto change = static_cast<std::uint32_t>(out.size() - input.size());
        EXPECT_EQ(get32(out, 0x14), get32(input, 0x14) + change);
        EXPECT_TRUE(std::equal(song.trailer.begin(), song.trailer.end(), out.end() - 12));
        EXPECT_EQ(get32(out, 0x14) + 0x14, out.size() - song.trailer.size()) << "GD3 offset must point at the tag";
    }
}

TEST(Finisher, ZeroOffsetsStayZero)
{
    const Bytes input = HandmadeVgm({0x85, 0x85, 0x85, 0x66}).bytes();
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        const auto packed = packBytes(input, mode);
        ASSERT_TRUE(packed.ok());
        EXPECT_EQ(get32(packed.value().bytes, 0x14), 0u);
        EXPECT_EQ(get32(packed.value().bytes, 0x1C), 0u);
    }
}

TEST(Finisher, LoopNeverMetKeepsItsPositionPlusTheBlock)
{
    // The loop offset points into the middle of the FM write.
    HandmadeVgm song({0x52, 0x2B, 0x80, 0x66});
    song.loopAt = 1;
    const Bytes input = song.bytes();
    const auto rle = packBytes(input, PackMode::RunLength);
    const auto dict = packBytes(input, PackMode::Dictionary);
    ASSERT_TRUE(rle.ok() && dict.ok());
    EXPECT_EQ(get32(rle.value().bytes, 0x1C), get32(input, 0x1C));
    EXPECT_EQ(get32(dict.value().bytes, 0x1C), get32(input, 0x1C) + kBlockSize);
}

TEST(Finisher, DictionaryModeWithoutDacHasAnEmptyBlockAndGrowsBy263)
{
    HandmadeVgm song({0x62, 0x52, 0x2B, 0x80, 0x61, 0x00, 0x01, 0x66});
    song.loopAt = 1;
    song.trailer = kEmptyGd3Tag;
    song.gd3 = true;
    const Bytes input = song.bytes();
    const auto packed = packBytes(input, PackMode::Dictionary);
    ASSERT_TRUE(packed.ok()) << packed.error().message;
    const Bytes& out = packed.value().bytes;

    Bytes expected = input;
    expected[0x08] = 0x51;
    put32(expected, 0x04, get32(input, 0x04) + kBlockSize);
    put32(expected, 0x14, get32(input, 0x14) + kBlockSize);
    put32(expected, 0x1C, get32(input, 0x1C) + kBlockSize);
    Bytes block = {0x67, 0x66, 0x01, 0x00, 0x01, 0x00, 0x00};
    block.resize(kBlockSize, 0x00);
    expected.insert(expected.begin() + kDataStart, block.begin(), block.end());
    EXPECT_EQ(out, expected);
}

struct RefusedStream {
    const char* name;
    Bytes stream;
    std::string message;
};

void PrintTo(const RefusedStream& c, std::ostream* os)
{
    *os << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedStream> {};

TEST_P(Refused, InBothModes)
{
    const RefusedStream& c = GetParam();
    const Bytes input = HandmadeVgm(c.stream).bytes();
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        unsigned progress = 0;
        const auto packed = packBytes(input, mode, &progress);
        ASSERT_FALSE(packed.ok());
        EXPECT_EQ(packed.error().message, c.message);
        EXPECT_LT(progress, 10u) << "the bar is not completed for a refused stream";
    }
}

const std::string kNoEnd = "Error: Truncated VGM stream: the file ends before the end command";
const std::string kCutAt40 = "Error: Truncated VGM stream: the command at 0x40 runs past the end of the file";
const std::string kCutAt41 = "Error: Truncated VGM stream: the command at 0x41 runs past the end of the file";

const RefusedStream kRefusedStreams[] = {
    {"missing_end_command", {0x62, 0x85, 0x85, 0x85}, kNoEnd},
    {"operands_cut_short", {0x62, 0x52, 0x2B}, kCutAt41},
    {"seek_cut_short", {0x62, 0xE0, 0x00, 0x00, 0x00}, kCutAt41},
    {"data_block_command_last", {0x62, 0x67}, kCutAt41},
    {"data_block_header_cut_short", {0x67, 0x66, 0x00, 0x10, 0x00}, kCutAt40},
    {"data_block_runs_past_end", {0x67, 0x66, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x66}, kCutAt40},
    // 6 + size wraps to 0 in 32 bits: still a block running past the end, not an empty one.
    {"data_block_size_wraps", {0x67, 0x66, 0x00, 0xFA, 0xFF, 0xFF, 0xFF, 0x66}, kCutAt40},
    {"data_block_without_marker", {0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x66}, "Illegal command: 0x67 0x00"},
};

INSTANTIATE_TEST_SUITE_P(Table, Refused, ::testing::ValuesIn(kRefusedStreams),
                         [](const auto& info) { return std::string(info.param.name); });

// A cut inside the GD3 tag leaves a stream that reads well: the tag's claims
// are what tell. A wrong EOF offset alone is no reason to refuse.
TEST(Refused, FileCutInsideItsGd3Tag)
{
    const auto song = [](std::vector<std::uint8_t> trailer, std::uint32_t gd3Shift = 0) {
        HandmadeVgm vgm({0x62, 0x66});
        vgm.trailer = std::move(trailer);
        vgm.gd3 = true;
        Bytes bytes = vgm.bytes();
        put32(bytes, 0x14, get32(bytes, 0x14) + gd3Shift);
        return bytes;
    };
    Bytes stringsCut = kEmptyGd3Tag;
    stringsCut[8] = 4;  // four bytes of strings are declared, two follow
    stringsCut.push_back(0x41);
    stringsCut.push_back(0x00);
    const std::string cut = "Error: Truncated VGM file: the GD3 tag at 0x42 runs past the end of the file";
    const struct {
        const char* name;
        Bytes vgm;
        std::string message;  // empty: packs
    } cases[] = {
        {"tag-complete", song(kEmptyGd3Tag), ""},
        {"tag-gone", song({}), cut + " (66 bytes)"},
        {"tag-header-cut", song({'G', 'd', '3', ' ', 0x00}), cut + " (71 bytes)"},
        {"tag-strings-cut", song(stringsCut), cut + " (80 bytes)"},
        {"tag-offset-past-end", song(kEmptyGd3Tag, 0x100),
         "Error: Truncated VGM file: the GD3 tag at 0x142 runs past the end of the file (78 bytes)"},
        // Not a tag where the offset points: nothing to check it by.
        {"offset-not-at-a-tag", song(Bytes(12, 0x00)), ""},
    };
    for (const auto& c : cases) {
        const auto packed = packBytes(c.vgm, PackMode::RunLength);
        EXPECT_EQ(packed.ok() ? std::string() : packed.error().message, c.message) << c.name;
    }

    Bytes wrongEof = song(kEmptyGd3Tag);
    put32(wrongEof, 0x04, get32(wrongEof, 0x04) + 0x1000);
    const auto packed = packBytes(wrongEof, PackMode::RunLength);
    ASSERT_TRUE(packed.ok()) << packed.error().message;
    EXPECT_EQ(get32(packed.value().bytes, 0x04), packed.value().bytes.size() - 4) << "the true EOF offset is written";
}

// `text` as a pattern that matches it literally: a temporary folder may hold
// '(' or '+'.
std::string literally(const std::string& text)
{
    std::string pattern;
    for (const char ch : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(ch) != std::string_view::npos)
            pattern += '\\';
        pattern += ch;
    }
    return pattern;
}

TEST(Refused, MessageFollowsTheProgressCharactersOnTheLine)
{
    TempDir dir;
    for (const auto& c : {kRefusedStreams[0], kRefusedStreams[7]}) {
        writeFile(dir.file("in.vgm"), HandmadeVgm(c.stream).bytes());
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
        EXPECT_EQ(run.status, 1);
        const std::regex line(".*\nPacking " + literally(dir.file("in.vgm")) + ":\xB1*" + literally(c.message) + "\n");
        EXPECT_TRUE(std::regex_match(run.out, line)) << run.out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    }
}

TEST(OutputErrors, MissingDirectoryAndFullDevice)
{
    TempDir dir;
    const Bytes input = HandmadeVgm({0x85, 0x85, 0x85, 0x66}).bytes();
    writeFile(dir.file("in.vgm"), input);
    const std::string missing = dir.file("no/such/dir/out.vgm");
    struct {
        std::string output;
        std::string error;
    } cases[] = {{missing, "Error: unable to open " + missing}, {"/dev/full", "Error: failed to write /dev/full"}};
    for (const auto& c : cases) {
        if (c.output == "/dev/full" && !std::filesystem::exists("/dev/full"))
            continue;
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), c.output});
        EXPECT_EQ(run.status, 1) << c.output;
        // In place of the size line, which a script would take for a file written.
        const std::string progress = "Packing " + dir.file("in.vgm") + ":" + std::string(10, '\xB1') + "\n";
        EXPECT_TRUE(run.out.ends_with(progress + c.error + "\n")) << run.out;
        EXPECT_EQ(run.out.find("Input size: "), std::string::npos) << run.out;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no stray temporary file";
}

// The walk takes stretches in one call each; it must feed the codec what a
// walk of one call per byte feeds it.
constexpr std::uint32_t kWalkSeeds = 200;

// What a walk that gives the codec every byte on its own, flushing at the
// loop point, produces: the packed stream, the loop's output position, the
// progress characters drawn (one at most per command, when pos * 10 /
// fileSize passes the count) and where a file cut short stops it.
struct ReferenceWalk {
    Bytes stream;
    std::uint32_t loopOut = 0;
    unsigned dots = 0;
    bool ended = false;                     // the end command was reached
    std::optional<std::size_t> cutCommand;  // the command running past the end
};

ReferenceWalk walkByteByByte(const Bytes& vgm, PackMode mode)
{
    const std::size_t size = vgm.size();
    const std::uint32_t dataStart = get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField;
    const std::uint32_t loopPos = get32(vgm, vgm::kLoopOffsetField) + vgm::kLoopOffsetField;
    OutputBuffer out;
    std::unique_ptr<Codec> codec;
    if (mode == PackMode::RunLength)
        codec = std::make_unique<RleCodec>(out);
    else
        codec = std::make_unique<DictCodec>(out);
    ReferenceWalk walk;
    walk.loopOut = loopPos;
    std::size_t pos = dataStart;
    for (;;) {
        walk.dots += pos * 10 / size > walk.dots;
        if (pos == loopPos) {
            codec->flush();
            walk.loopOut = static_cast<std::uint32_t>(dataStart + out.size());
        }
        if (pos >= size)
            break;
        const std::size_t commandPos = pos;
        const std::uint8_t c = vgm[pos++];
        codec->putCommand(c);
        if (c == vgm::kEndCommand) {
            walk.ended = true;
            break;
        }
        // Operand bytes; a data block cut inside its header has no length.
        const std::uint64_t length = vgm::commandLength(std::span(vgm).subspan(commandPos));
        std::uint64_t count = length == 0 ? UINT64_MAX : length - 1;
        if (size - pos < count) {
            walk.cutCommand = commandPos;
            break;
        }
        for (; count > 0; --count)
            codec->writeByte(vgm[pos++]);
    }
    walk.stream = out.release();
    return walk;
}

void expectWalkMatches(const Bytes& vgm, PackMode mode)
{
    const ReferenceWalk reference = walkByteByByte(vgm, mode);
    unsigned dots = 0;
    Result<PackedFile> result = pack(vgm, PackOptions{mode, [&] { ++dots; }, false});
    if (!reference.ended) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(dots, reference.dots);
        char at[32];
        std::snprintf(at, sizeof at, "at 0x%zX ", reference.cutCommand.value_or(0));
        const std::string expected = reference.cutCommand ? at : "ends before the end command";
        EXPECT_NE(result.error().message.find(expected), std::string::npos) << result.error().message;
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    const Bytes& packed = result.value().bytes;

    const std::size_t blockSize = mode == PackMode::RunLength ? 0 : format::kDictionaryBlockSize;
    const std::size_t streamStart = get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField + blockSize;
    ASSERT_GE(packed.size(), streamStart + reference.stream.size());
    const Bytes stream(packed.begin() + static_cast<std::ptrdiff_t>(streamStart),
                       packed.begin() + static_cast<std::ptrdiff_t>(streamStart + reference.stream.size()));
    ASSERT_EQ(stream, reference.stream);
    if (get32(vgm, vgm::kLoopOffsetField) != 0) {
        EXPECT_EQ(get32(packed, vgm::kLoopOffsetField) + vgm::kLoopOffsetField, reference.loopOut + blockSize);
    }
}

// The walk takes DAC stretches and runs of other commands in one call each,
// stopping at the loop point and at each progress step: over random files
// with loop points on any command, data blocks and every kind of command,
// whole and cut anywhere after the header.
TEST(Walk, FeedsWhatAByteByByteWalkFeeds)
{
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        for (std::uint32_t seed = 1; seed <= kWalkSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " seed " << seed);
            tools::RandomVgmOptions options;
            options.events = 20 + seed % 300;
            options.allowReserved = seed % 4 == 0;  // passed through like any command
            Bytes vgm = tools::randomVgm(seed, options);
            expectWalkMatches(vgm, mode);

            const std::size_t dataStart = get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField;
            put32(vgm, vgm::kGd3OffsetField, 0);  // else the tag's claim refuses the cut before the walk
            tools::Rng cut(seed);
            vgm.resize(cut.between(static_cast<std::uint32_t>(dataStart + 1), static_cast<std::uint32_t>(vgm.size())));
            SCOPED_TRACE(testing::Message() << "cut to " << vgm.size());
            expectWalkMatches(vgm, mode);
        }
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " DAC-heavy seed " << seed);
            expectWalkMatches(tools::dacHeavyVgm(std::size_t{1} << 18, seed), mode);
        }
    }
}

// A file cut short shows how far the walk got: the progress characters drawn
// before the error and the command it names. Cut at every position, small
// files pin each progress step and loop point the bulk steps must stop at.
TEST(Walk, CutAnywhereDrawsAndNamesWhatAByteByByteWalkDoes)
{
    forEveryCut(12, 12, false, [](const Bytes& vgm) { expectWalkMatches(vgm, PackMode::RunLength); });
}

// Stretches of one to five DAC commands between FM writes and waits, the
// short ones handed over with the plain commands around them: before and
// after the dictionary is full (a long varied prefix fills it), with the
// loop point and the progress steps falling inside them, and every cut of
// the last part of the file.
TEST(Walk, ShortDacStretchesBetweenPlainCommandsFeedWhatAByteByByteWalkFeeds)
{
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        tools::Rng rng(seed);
        tools::VgmWriter writer;
        const bool fillFirst = seed % 2 == 0;
        for (unsigned i = 0; fillFirst && i < 6000; ++i) {
            writer.dac(rng.below(16));
            if (rng.chance(1, 8))
                writer.shortWait(rng.between(1, 16));
        }
        const unsigned pieces = 300 + rng.below(300);
        const unsigned loopAt = rng.below(pieces);
        for (unsigned piece = 0; piece < pieces; ++piece) {
            writer.ym2612(rng.below(2), rng.byte(), rng.byte());
            if (rng.chance(1, 3))
                writer.shortWait(rng.between(1, 16));
            const unsigned length = rng.between(1, 5);
            const bool copies = rng.chance(1, 3);  // a run code from three on
            const unsigned first = rng.below(16);
            for (unsigned k = 0; k < length; ++k) {
                if (piece == loopAt && k == rng.below(length))
                    writer.loopHere();
                writer.dac(copies ? first : rng.below(16));
            }
        }
        const Bytes whole = std::move(writer).finish();
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " seed " << seed);
            expectWalkMatches(whole, mode);
        }
        for (std::size_t size = whole.size() - 120; size < whole.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " cut to " << size);
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary})
                expectWalkMatches(cut, mode);
        }
    }
}

}  // namespace
}  // namespace chipcrush::test
