// The stream walk and the output assembly on small handmade files: what
// passes through, where the loop point lands, how the header is fixed up,
// and how a truncated or illegal stream is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/Packer.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace chipcrush::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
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
    return {packed.begin() + kHandmadeDataStart + static_cast<std::ptrdiff_t>(blockSize),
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
    const std::uint32_t expectedLoop = c.packedLoop ? kHandmadeDataStart + *c.packedLoop - 0x1C : 0;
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

TEST(OutputAssembly, Gd3OffsetMovesByTheChangeInSizeAndTrailerIsKept)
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

TEST(OutputAssembly, ZeroOffsetsStayZero)
{
    const Bytes input = HandmadeVgm({0x85, 0x85, 0x85, 0x66}).bytes();
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        const auto packed = packBytes(input, mode);
        ASSERT_TRUE(packed.ok());
        EXPECT_EQ(get32(packed.value().bytes, 0x14), 0u);
        EXPECT_EQ(get32(packed.value().bytes, 0x1C), 0u);
    }
}

TEST(OutputAssembly, LoopNeverMetKeepsItsPositionPlusTheBlock)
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

TEST(OutputAssembly, DictionaryModeWithoutDacHasAnEmptyBlockAndGrowsBy263)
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
    expected.insert(expected.begin() + kHandmadeDataStart, block.begin(), block.end());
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

TEST(Refused, MessageFollowsTheProgressCharactersOnTheLine)
{
    TempDir dir;
    for (const auto& c : {kRefusedStreams[0], kRefusedStreams[7]}) {
        writeFile(dir.file("in.vgm"), HandmadeVgm(c.stream).bytes());
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
        EXPECT_EQ(run.status, 1);
        // The banner line, then the packing line: progress characters, then the message.
        const std::string head = "\nPacking " + dir.file("in.vgm") + ":";
        const std::size_t at = run.out.find(head);
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.find('\n'), at) << run.out;
        const std::string rest = run.out.substr(at + head.size());
        EXPECT_EQ(rest.substr(std::min(rest.find_first_not_of('\xB1'), rest.size())), c.message + "\n") << run.out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    }
}

TEST(OutputErrors, MissingDirectoryAndFullDevice)
{
    TempDir dir;
    const Bytes input = HandmadeVgm({0x85, 0x85, 0x85, 0x66}).bytes();
    writeFile(dir.file("in.vgm"), input);
    const std::string report = "\nInput size: 68 bytes, output size: 67 bytes\n";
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
        const std::size_t at = run.out.find(report);
        ASSERT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(at + report.size()), c.error + "\n");
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no stray temporary file";
}

}  // namespace
}  // namespace chipcrush::test
