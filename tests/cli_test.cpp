// The command line as a user's build script sees it: texts, exit statuses,
// which names are taken and which mode packs.

#include <gtest/gtest.h>

#include <algorithm>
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

// The table test checks this prefix and then compares the text after it, so the case texts below
// leave it out. These strings must stay above kCliCases, which concatenates them during start-up
// in order of definition.
const std::string kBanner = "chipcrush 1.0 - VGM 1.50 DAC stream packer\n";
const std::string kUsage = "Usage: chipcrush [options] <input> <output>\n";
const std::string kOptions = "Options:\n\t-1\tRun-length compression\n\t-2\tDictionary compression\n"
                             "\t-best\tSmallest output of the chosen mode (slower)\n"
                             "\t-prune\tFirst drop the writes and waits that change no sound\n";
const std::string kHint = "Use -h for a description of the options\n";
// Bytes that dictionary mode adds to the expected output size. The songs packed here have no DAC
// command to shorten, so the sum is exact.
constexpr std::size_t kDictionaryBlockSize = 263;

// No DAC command, so that the mode shows in the size alone: dictionary mode
// adds its block.
std::vector<std::uint8_t> songWithoutDac()
{
    // Two three-byte commands, a one-byte wait and the end command: 8 stream bytes. The 0x80 is
    // the operand of the 0x52 write, not a DAC command.
    return HandmadeVgm{{0x52, 0x2B, 0x80, 0x61, 0x10, 0x00, 0x62, 0x66}}.bytes();
}

// Nothing covers help, usage errors and failed runs alike: out.vgm must not exist afterwards.
enum class Packs { Nothing, RunLength, Dictionary };

struct CliCase {
    const char* name;
    std::vector<std::string> args;  // "IN", "OUT" and "OTHER" stand for files in the scratch folder
    int status;
    std::string text;  // expected output after the banner; empty: a packing run, checked below
    Packs packs;
};

// GoogleTest finds this overload through the namespace of CliCase and prints the case name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const CliCase& c, std::ostream* os)
{
    *os << c.name;
}

// Holds no state and just binds the test to its parameter type. It hides nothing of
// cli::CommandLine, the parser's result, but that type needs its qualifier in this namespace.
class CommandLine : public ::testing::TestWithParam<CliCase> {};

// Each case runs the built program in its own scratch folder, so an output left by one case cannot
// satisfy or fail another.
TEST_P(CommandLine, TextStatusNamesAndMode)
{
    const CliCase& c = GetParam();
    TempDir dir;
    const auto input = songWithoutDac();
    writeFile(dir.file("in.vgm"), input);
    std::vector<std::string> args;
    // Placeholders match whole arguments. Switches and the empty string go through unchanged,
    // which lets a case pass "" as a file name.
    for (const std::string& a : c.args)
        args.push_back(a == "IN"      ? dir.file("in.vgm")
                       : a == "OUT"   ? dir.file("out.vgm")
                       : a == "OTHER" ? dir.file("other.vgm")
                                      : a);

    const ProcessResult run = runProgram(CHIPCRUSH_EXE, args);
    EXPECT_EQ(run.status, c.status);
    // A fatal check, because substr below throws when the output is shorter than the banner.
    ASSERT_TRUE(run.out.starts_with(kBanner)) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.vgm"))) << "a third name must be ignored";

    if (c.packs == Packs::Nothing) {
        EXPECT_EQ(run.out.substr(kBanner.size()), c.text);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
        return;
    }
    // Parentheses pick the count-and-character constructor; braces would build a string of two
    // characters.
    const std::string bar(10, '\xB1');
    const std::size_t expectedSize = input.size() + (c.packs == Packs::Dictionary ? kDictionaryBlockSize : 0);
    // The whole output is compared, so an extra line such as a warning fails the case too. The
    // input must therefore be a log that packs without one.
    EXPECT_EQ(run.out, kBanner + "Packing " + dir.file("in.vgm") + ":" + bar +
                           "\nInput size: " + std::to_string(input.size()) +
                           " bytes, output size: " + std::to_string(expectedSize) + " bytes\n");
    ASSERT_TRUE(std::filesystem::exists(dir.file("out.vgm")));
    EXPECT_EQ(readFile(dir.file("out.vgm")).size(), expectedSize);
}

// Status 2 goes with a usage text, 1 with a file that cannot be opened, 0 with help or a packed
// file. In SwitchesMatchWhole, "-21" selects neither mode, so the run falls back to run-length.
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

// The case name becomes the end of the test name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCliCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the parser directly, with no program name in front of the arguments. The mode stays empty
// unless a switch sets it, a difference the program runs above cannot show because they pack as
// run-length either way.
TEST(CommandLineParse, BestCombinesWithEitherModeInAnyOrder)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<PackMode> mode;
        bool best;
    };
    // The last mode switch wins and leaves best alone: "-best", "-2", "-1" gives run-length with
    // best still set. Other capitals, a second dash or a trailing character make a different,
    // ignored switch.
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

namespace chipcrush::test {
namespace {

TEST(CommandLineParse, PruneCombinesWithTheModesAndBestInAnyOrder)
{
    struct Case {
        std::vector<const char*> args;
        std::optional<PackMode> mode;
        bool best;
        bool prune;
    };
    // The last case also shows that unknown switches do not stop the parse: "-2" after three of
    // them still sets the mode.
    const Case cases[] = {
        {{"-prune", "a", "b"}, std::nullopt, false, true},
        {{"a", "-2", "b", "-prune", "-best"}, PackMode::Dictionary, true, true},
        {{"-best", "-prune", "-1"}, PackMode::RunLength, true, true},
        {{"-Prune", "--prune", "-prune2", "-2"}, PackMode::Dictionary, false, false},
    };
    for (const Case& c : cases) {
        const cli::CommandLine line = cli::parseCommandLine(c.args);
        EXPECT_EQ(line.mode, c.mode) << c.args.front();
        EXPECT_EQ(line.best, c.best) << c.args.front();
        EXPECT_EQ(line.prune, c.prune) << c.args.front();
    }
}

// A repeated write and two short waits: 4 bytes less once pruned.
const HandmadeVgm kPrunable{{0x52, 0x30, 1, 0x52, 0x30, 1, 0x70, 0x70, 0x66}};

// Checks the report against the sizes, then unpacks the result to see which log was really packed.
TEST(CommandLinePrune, PrintsWhatWasPrunedAndUnpacksToThePrunedLog)
{
    struct Case {
        std::vector<std::string> args;
        std::size_t block;  // the dictionary block, in dictionary mode
    };
    const Case cases[] = {
        {{"-prune", "IN", "OUT"}, 0},
        {{"IN", "-2", "OUT", "-prune", "-best"}, kDictionaryBlockSize},
        {{"-best", "-prune", "-1", "IN", "OUT"}, 0},
    };
    const Bytes input = kPrunable.bytes();
    // The second write repeats the first and goes, saving 3 bytes. The two 0x70 waits of one
    // sample each become one 0x71 of two samples, saving 1, so the stream shrinks from 9 bytes to
    // 5.
    const Bytes pruned = HandmadeVgm{{0x52, 0x30, 1, 0x71, 0x66}}.bytes();
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir.file("in.vgm"), input);
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "IN" ? dir.file("in.vgm") : a == "OUT" ? dir.file("out.vgm") : a);
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, args);
        EXPECT_EQ(run.status, 0) << c.args.front();
        // The input size is that of the log before pruning, while the output size builds on the
        // pruned one. The pruning line comes last.
        EXPECT_EQ(run.out, kBanner + "Packing " + dir.file("in.vgm") + ":" + std::string(10, '\xB1') +
                               "\nInput size: " + std::to_string(input.size()) +
                               " bytes, output size: " + std::to_string(pruned.size() + c.block) +
                               " bytes\nPruned 1 register writes and 1 waits (4 bytes)\n")
            << c.args.front();
        // Unpacking gives back the pruned log, not the input: what -prune drops cannot be
        // recovered from the packed file.
        const ProcessResult back = runProgram(CHIPCRUSH_UNPACK_EXE, {dir.file("out.vgm"), dir.file("back.vgm")});
        EXPECT_EQ(back.status, 0) << back.out;
        EXPECT_EQ(readFile(dir.file("back.vgm")), pruned) << c.args.front();
    }
}

TEST(CommandLinePrune, ALogItCannotPruneFailsAndWritesNothing)
{
    HandmadeVgm loopInside({0x52, 0x30, 1, 0x66});
    // The stream starts at 0x40, so offset 1 is 0x41, the first operand of the write that fills
    // 0x40 to 0x42. The end command sits at 0x43.
    loopInside.loopAt = 1;
    TempDir dir;
    writeFile(dir.file("in.vgm"), loopInside.bytes());
    // An output file that already exists shows more than a missing one would: the failed run must
    // neither truncate nor replace it.
    const Bytes old{'o', 'l', 'd'};
    writeFile(dir.file("out.vgm"), old);
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {"-prune", dir.file("in.vgm"), dir.file("out.vgm")});
    EXPECT_EQ(run.status, 1);
    const std::string error =
        "Error: The loop offset (0x41) points at no command of the stream, which runs from 0x40 to 0x43\n";
    // Guards the subtraction below, which would wrap around for an output shorter than the error.
    ASSERT_GE(run.out.size(), error.size());
    EXPECT_EQ(run.out.substr(run.out.size() - error.size()), error) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;  // the banner and the error
    EXPECT_EQ(readFile(dir.file("out.vgm")), old);
    // Without -prune the same log packs (its loop offset gets a warning).
    EXPECT_EQ(runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")}).status, 0);
}

}  // namespace
}  // namespace chipcrush::test
