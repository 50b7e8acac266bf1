// Inputs that must be refused before anything is packed: each gives one
// line, status 1, no "Packing" and no output file.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "driver/Packer.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"

namespace chipcrush::test {
namespace {

const std::string kBanner = "chipcrush 1.0 - VGM 1.50 DAC stream packer\n";

// A plain file: one FM write, the end command.
std::vector<std::uint8_t> validSong(std::uint32_t version = 0x150)
{
    HandmadeVgm song{{0x52, 0x28, 0xF0, 0x66}};
    song.version = version;
    return song.bytes();
}

std::vector<std::uint8_t> withDataOffset(std::uint32_t offset)
{
    auto vgm = validSong();
    put32(vgm, 0x34, offset);
    return vgm;
}

struct BadInput {
    const char* name;  // named by its fault
    std::function<std::vector<std::uint8_t>()> bytes;
    std::string message;  // the whole line
};

void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(RefusedInput, OneLineStatusOneNoOutput)
{
    const BadInput& c = GetParam();
    TempDir dir;
    writeFile(dir.file("in.vgm"), c.bytes());

    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    // The library refuses it with the same line.
    const auto layout = readHeader(c.bytes());
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().message, c.message);
}

const BadInput kBadInputs[] = {
    {"empty-file", [] { return std::vector<std::uint8_t>{}; }, "Error: File too short for a VGM header (0 bytes)"},
    {"eleven-bytes", [] { return std::vector<std::uint8_t>(11, 0); },
     "Error: File too short for a VGM header (11 bytes)"},
    {"version-1-51", [] { return validSong(0x151); }, "Error: Only VGM version 1.50 supported"},
    {"version-1-10", [] { return validSong(0x110); }, "Error: Only VGM version 1.50 supported"},
    {"version-1-60", [] { return validSong(0x160); }, "Error: Only VGM version 1.50 supported"},
    {"version-checked-before-header-size",
     [] {
         auto v = validSong(0x160);
         v.resize(12);
         return v;
     },
     "Error: Only VGM version 1.50 supported"},
    {"header-cut-short",
     [] {
         auto v = validSong();
         v.resize(0x37);
         return v;
     },
     "Error: VGM header cut short (55 bytes, a 1.50 header needs 56)"},
    {"data-offset-zero", [] { return withDataOffset(0); },
     "Error: VGM data offset points into the header (data start 0x34, the header ends at 0x38)"},
    {"data-offset-wraps", [] { return withDataOffset(0xFFFFFFF0u); },
     "Error: VGM data offset points into the header (data start 0x24, the header ends at 0x38)"},
    {"data-offset-at-end", [] { return withDataOffset(0x44 - 0x34); },
     "Error: VGM data offset points past the end of the file (data start 0x44, file size 68 bytes)"},
    {"data-offset-past-end", [] { return withDataOffset(0x1000); },
     "Error: VGM data offset points past the end of the file (data start 0x1034, file size 68 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedInput, ::testing::ValuesIn(kBadInputs), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

TEST(RefusedInput, RealLogOfVersion160)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(kSharedLog160);
    const std::string log = sharedLogPath(kSharedLog160).string();
    TempDir dir;
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {log, dir.file("out.vgm")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + "Error: Only VGM version 1.50 supported\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
}

TEST(RefusedInput, MissingFileAndDirectory)
{
    TempDir dir;
    for (const std::string& input : {dir.file("missing.vgm"), dir.path().string()}) {
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, {input, dir.file("out.vgm")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kBanner + "Error: Failed to open " + input + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    }
}

TEST(AcceptedInput, IdentifierIsNotTestedAndHeaderCarriesVersion151)
{
    auto song = validSong();
    song[0] = 'X';  // only the version decides
    TempDir dir;
    writeFile(dir.file("in.vgm"), song);
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Packing " + dir.file("in.vgm") + ":"), std::string::npos);

    const auto packed = readFile(dir.file("out.vgm"));
    ASSERT_EQ(packed.size(), song.size());
    auto expected = song;
    expected[0x08] = 0x51;
    EXPECT_EQ(packed, expected);
}

}  // namespace
}  // namespace chipcrush::test
