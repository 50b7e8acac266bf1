// The command line as a user's build script sees it: texts, exit statuses,
// which names are taken and which mode packs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace chipcrush::test {
namespace {

const std::string kBanner = "chipcrush 1.0 - VGM 1.50 DAC stream packer\n";
const std::string kUsage = "Usage: chipcrush [options] <input> <output>\n";
const std::string kOptions = "Options:\n\t-1\tRun-length compression\n\t-2\tDictionary compression\n"
                             "\t-best\tSmallest output of the chosen mode (slower)\n"
                             "\t-prune\tFirst drop the writes and waits that change no sound\n";
const std::string kHint = "Use -h for a description of the options\n";
constexpr std::size_t kDictionaryBlockSize = 263;

// No DAC command, so that the mode shows in the size alone: dictionary mode
// adds its block.
std::vector<std::uint8_t> songWithoutDac()
{
    return HandmadeVgm{{0x52, 0x2B, 0x80, 0x61, 0x10, 0x00, 0x62, 0x66}}.bytes();
}

enum class Packs { Nothing, RunLength, Dictionary };

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "IN", "OUT" and "OTHER" stand for files in the scratch folder
    int status;
    std::string text;  // expected output after the banner; empty: a packing run, checked below
    Packs packs;
};

void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, TextStatusNamesAndMode)
{
    const CliCase& c = GetParam();
    TempDir dir;
    const auto input = songWithoutDac();
    writeFile(dir.file("in.vgm"), input);
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "IN"      ? dir.file("in.vgm")
                       : a == "OUT"   ? dir.file("out.vgm")
                       : a == "OTHER" ? dir.file("other.vgm")
                                      : a);

    const ProcessResult run = runProgram(CHIPCRUSH_EXE, args);
    EXPECT_EQ(run.status, c.status);
    ASSERT_TRUE(run.out.starts_with(kBanner)) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.vgm"))) << "a third name must be ignored";

    if (c.packs == Packs::Nothing) {
        EXPECT_EQ(run.out.substr(kBanner.size()), c.text);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
        return;
    }
    const std::string bar(10, '\xB1');
    const std::size_t expectedSize = input.size() + (c.packs == Packs::Dictionary ? kDictionaryBlockSize : 0);
    EXPECT_EQ(run.out, kBanner + "Packing " + dir.file("in.vgm") + ":" + bar +
                           "\nInput size: " + std::to_string(input.size()) +
                           " bytes, output size: " + std::to_string(expectedSize) + " bytes\n");
    ASSERT_TRUE(std::filesystem::exists(dir.file("out.vgm")));
    EXPECT_EQ(readFile(dir.file("out.vgm")).size(), expectedSize);
}

const CliCase kCliCases[] = {
    {"NoArguments", {}, 2, kUsage + kHint, Packs::Nothing},
    {"OneNameOnly", {"IN"}, 2, kUsage + kHint, Packs::Nothing},
    {"OnlySwitches", {"-1", "-2"}, 2, kUsage + kHint, Packs::Nothing},
    {"HelpAfterNames", {"IN", "OUT", "-h"}, 0, kUsage + kOptions, Packs::Nothing},
    {"HelpBeforeNames", {"-help", "IN", "OUT"}, 0, kUsage + kOptions, Packs::Nothing},
    {"QuestionMark", {"-?"}, 0, kUsage + kOptions, Packs::Nothing},
    {"DefaultIsRunLength", {"IN", "OUT"}, 0, "", Packs::RunLength},
    {"SwitchFirst", {"-2", "IN", "OUT"}, 0, "", Packs::Dictionary},
    {"SwitchBetween", {"IN", "-2", "OUT"}, 0, "", Packs::Dictionary},
    {"SwitchLast", {"IN", "OUT", "-2"}, 0, "", Packs::Dictionary},
    {"LaterSwitchWinsDictionary", {"-1", "-2", "IN", "OUT"}, 0, "", Packs::Dictionary},
    {"LaterSwitchWinsRunLength", {"-2", "-1", "IN", "OUT"}, 0, "", Packs::RunLength},
    {"ThirdNameIgnored", {"IN", "OUT", "OTHER"}, 0, "", Packs::RunLength},
    {"UnknownSwitchIgnored", {"-x", "IN", "OUT"}, 0, "", Packs::RunLength},
    {"SwitchesMatchWhole", {"-H", "--help", "-3", "-21", "-", "IN", "OUT"}, 0, "", Packs::RunLength},
    {"EmptyArgumentIsAName", {"", "OUT"}, 1, "Error: Failed to open \n", Packs::Nothing},
    {"BestAlone", {"-best", "IN", "OUT"}, 0, "", Packs::RunLength},
    {"BestBeforeMode", {"-best", "-2", "IN", "OUT"}, 0, "", Packs::Dictionary},
    {"BestAfterMode", {"IN", "-2", "OUT", "-best"}, 0, "", Packs::Dictionary},
};

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCliCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineParse, BestCombinesWithEitherModeInAnyOrder)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<PackMode> mode;
        bool best;
    };
    const Case cases[] = {
        {{"-best", "a", "b"}, std::nullopt, true},     {{"-2", "-best"}, PackMode::Dictionary, true},
        {{"-best", "-2"}, PackMode::Dictionary, true}, {{"-best", "-2", "-1"}, PackMode::RunLength, true},
        {{"-1", "-2"}, PackMode::Dictionary, false},   {{"-Best", "--best", "-best2"}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        const cli::CommandLine line = cli::parseCommandLine(c.args);
        EXPECT_EQ(line.mode, c.mode) << c.args.front();
        EXPECT_EQ(line.best, c.best) << c.args.front();
    }
}

}  // namespace
}  // namespace chipcrush::test
