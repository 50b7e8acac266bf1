// chipcrush-unpack as a user's build script sees it: texts, exit statuses,
// mode detection and switches, refusals; and the two programs end to end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/HandmadeVgm.h"
#include "support/PackedBytes.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"

namespace chipcrush::test {
namespace {

const std::string kBanner = "chipcrush-unpack 1.0 - restores VGM 1.50 files packed by chipcrush\n";
const std::string kUsage = "Usage: chipcrush-unpack [options] <packed> <restored>\n";
const std::string kOptions = "Options:\n\t-1\tRun-length packed input\n\t-2\tDictionary packed input\n";
const std::string kHint = "Use -h for a description of the options\n";

// A run-length packed file, a dictionary packed file, and what both restore.
Bytes runLengthPacked()
{
    return vgmFile({0x52, 0x2A, 0x00, 0xA5, 0x02, 0x66});
}

Bytes dictionaryPacked()
{
    return vgmFile(concat({dictionaryBlock(Bytes{0x85, 0x85, 0x85}), Bytes{0x52, 0x2A, 0x00, 0x4D, 0x00, 0x02, 0x66}}));
}

// The dictionary block with an entry no packer writes (0x52): read as a
// run-length file's data block unless -2 says otherwise.
Bytes nonDacDictionaryPacked()
{
    return vgmFile(
        concat({dictionaryBlock(Bytes{0x85, 0x85, 0x85, 0x52}), Bytes{0x52, 0x2A, 0x00, 0x4D, 0x00, 0x02, 0x66}}));
}

Bytes restoredSong()
{
    return vgmFile({0x52, 0x2A, 0x00, 0x85, 0x85, 0x85, 0x66}, {}, {.version = vgm::kVersion150});
}

// The dictionary file read in run-length mode: its block is a data block and
// 0x4D a plain command.
Bytes dictionaryReadAsRunLength()
{
    return vgmFile(concat({dictionaryBlock(Bytes{0x85, 0x85, 0x85}), Bytes{0x52, 0x2A, 0x00, 0x4D, 0x00, 0x02, 0x66}}),
                   {}, {.version = vgm::kVersion150});
}

std::string replaced(std::string text, const std::string& word, const std::string& by)
{
    for (std::size_t at; (at = text.find(word)) != std::string::npos;)
        text.replace(at, word.size(), by);
    return text;
}

struct UnpackCliCase {
    const char* name;
    std::vector<std::string> args;  // RLE, DICT, NONDAC, BAD, VGM, MISSING, OUT, NODIROUT stand for scratch files
    int status;
    std::string text;              // after the banner; file names and sizes spelled as placeholders
    std::optional<Bytes> written;  // the restored file, or none written
};

void PrintTo(const UnpackCliCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnpackCommandLine : public ::testing::TestWithParam<UnpackCliCase> {};

TEST_P(UnpackCommandLine, TextStatusAndRestoredFile)
{
    const UnpackCliCase& c = GetParam();
    TempDir dir;
    writeFile(dir.file("rle.pkd"), runLengthPacked());
    writeFile(dir.file("dict.pkd"), dictionaryPacked());
    writeFile(dir.file("nondac.pkd"), nonDacDictionaryPacked());
    writeFile(dir.file("bad.pkd"), vgmFile({0x52, 0x2A, 0x00, 0xA5}));
    writeFile(dir.file("plain.vgm"), restoredSong());
    const auto path = [&](std::string word) {
        for (const auto& [name, file] : {std::pair<std::string, std::string>{"RLE", "rle.pkd"},
                                         {"DICT", "dict.pkd"},
                                         {"NONDAC", "nondac.pkd"},
                                         {"BAD", "bad.pkd"},
                                         {"VGM", "plain.vgm"},
                                         {"MISSING", "missing.pkd"},
                                         {"NODIROUT", "nodir/out.vgm"},
                                         {"OUT", "out.vgm"}})
            word = replaced(word, name, dir.file(file));
        return word;
    };
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(path(a));

    const ProcessResult run = runProgram(CHIPCRUSH_UNPACK_EXE, args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, kBanner + path(c.text));
    if (c.written)
        EXPECT_EQ(readFile(dir.file("out.vgm")), *c.written);
    else
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
}

std::string report(const Bytes& in, const Bytes& out)
{
    return "Input size: " + std::to_string(in.size()) + " bytes, output size: " + std::to_string(out.size()) +
           " bytes\n";
}

const UnpackCliCase kCases[] = {
    {"NoArguments", {}, 2, kUsage + kHint, std::nullopt},
    {"OneNameOnly", {"RLE"}, 2, kUsage + kHint, std::nullopt},
    {"HelpAfterNames", {"RLE", "OUT", "-h"}, 0, kUsage + kOptions, std::nullopt},
    {"QuestionMark", {"-?", "RLE", "OUT"}, 0, kUsage + kOptions, std::nullopt},
    {"RunLengthDetected",
     {"RLE", "OUT"},
     0,
     "Unpacking RLE (run-length mode):\n" + report(runLengthPacked(), restoredSong()),
     restoredSong()},
    {"DictionaryDetected",
     {"DICT", "OUT"},
     0,
     "Unpacking DICT (dictionary mode):\n" + report(dictionaryPacked(), restoredSong()),
     restoredSong()},
    {"SwitchAgreesWithTheFile",
     {"DICT", "OUT", "-2"},
     0,
     "Unpacking DICT (dictionary mode):\n" + report(dictionaryPacked(), restoredSong()),
     restoredSong()},
    // A switch against what the file looks like is obeyed, with a warning
    // after the report: the bytes may well be wrong.
    {"SwitchOverridesDetection",
     {"-1", "DICT", "OUT"},
     0,
     "Unpacking DICT (run-length mode):\n" + report(dictionaryPacked(), dictionaryReadAsRunLength()) +
         "Warning: DICT looks dictionary packed, not run-length packed as -1 says (its data start holds the "
         "dictionary block)\n",
     dictionaryReadAsRunLength()},
    {"DictionarySwitchOnAFileThatLooksRunLength",
     {"NONDAC", "OUT", "-2"},
     0,
     "Unpacking NONDAC (dictionary mode):\n" + report(nonDacDictionaryPacked(), restoredSong()) +
         "Warning: NONDAC looks run-length packed, not dictionary packed as -2 says (its data start holds no "
         "dictionary block of DAC commands)\n",
     restoredSong()},
    {"RunLengthSwitchAgreesWithTheFile",
     {"-1", "RLE", "OUT"},
     0,
     "Unpacking RLE (run-length mode):\n" + report(runLengthPacked(), restoredSong()),
     restoredSong()},
    {"DictionarySwitchOnARunLengthFile",
     {"-2", "RLE", "OUT"},
     1,
     "Unpacking RLE (dictionary mode):\nError: Dictionary block missing at the data start 0x40\n",
     std::nullopt},
    {"TruncatedCode",
     {"BAD", "OUT"},
     1,
     "Unpacking BAD (run-length mode):\nError: Truncated packed stream: the run code at 0x43 runs past the end of "
     "the file\n",
     std::nullopt},
    {"UnpackedInput",
     {"VGM", "OUT"},
     1,
     // Refused by its version as soon as 12 bytes are read, before the mode is looked for.
     "Error: Only files packed by chipcrush (version 0x151) supported, this one reads 0x150\n",
     std::nullopt},
    {"MissingInput", {"MISSING", "OUT"}, 1, "Error: Failed to open MISSING\n", std::nullopt},
    {"OutputInAMissingDirectory",
     {"RLE", "NODIROUT"},
     1,
     "Unpacking RLE (run-length mode):\nError: unable to open NODIROUT\n",
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, UnpackCommandLine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// chipcrush, then chipcrush-unpack without a switch, gives back the log.
TEST(BothPrograms, RestoreTheSharedLogsInBothModes)
{
    for (const char* log : {"victory.vgm", "shinobi01.vgm"}) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(log);
        const std::string path = sharedLogPath(log).string();
        for (const char* modeSwitch : {"-1", "-2"}) {
            TempDir dir;
            const ProcessResult packRun = runProgram(CHIPCRUSH_EXE, {modeSwitch, path, dir.file("packed.vgm")});
            ASSERT_EQ(packRun.status, 0) << packRun.out;
            EXPECT_EQ(packRun.out.find("Warning: "), std::string::npos) << packRun.out;
            const ProcessResult unpackRun =
                runProgram(CHIPCRUSH_UNPACK_EXE, {dir.file("packed.vgm"), dir.file("restored.vgm")});
            ASSERT_EQ(unpackRun.status, 0) << unpackRun.out;
            EXPECT_TRUE(readFile(dir.file("restored.vgm")) == readFile(path)) << log << ' ' << modeSwitch;
        }
    }
}

// An input holding 0xA5 as a command packs with a warning naming its
// offset, and the packed file is still written.
TEST(BothPrograms, ReservedByteInTheInputWarnsAndStillWrites)
{
    TempDir dir;
    HandmadeVgm input({0x52, 0x2A, 0x00, 0x80, 0xA5, 0x62, 0x66});
    writeFile(dir.file("in.vgm"), input.bytes());
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
    EXPECT_EQ(run.status, 0);
    const std::size_t report = run.out.find("\nInput size: ");
    const std::size_t warning = run.out.find("\nWarning: ");
    ASSERT_NE(report, std::string::npos) << run.out;
    ASSERT_NE(warning, std::string::npos) << run.out;
    EXPECT_LT(report, warning) << "the warning follows the size report";
    EXPECT_NE(run.out.find("0x44", warning), std::string::npos) << "names the 0xA5 at 0x44: " << run.out;
    EXPECT_EQ(run.out.find('\n', warning + 1), run.out.size() - 1) << "one line, the last";
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.vgm")));
}

// The self-check's warning names what does not come back: the stream at an
// offset, or a header offset that the packed file cannot carry.
TEST(BothPrograms, SelfCheckWarningNamesWhatDiffers)
{
    const Bytes stream{0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x81, 0x52, 0x2A,
                       0x00, 0x82, 0x83, 0x82, 0x83, 0x82, 0x83, 0x82, 0x83, 0x82, 0x83, 0x82,
                       0x83, 0x52, 0x2B, 0x01, 0x84, 0x84, 0x84, 0x84, 0x84, 0x66};
    HandmadeVgm loopInsideACommand(stream);
    loopInsideACommand.loopAt = 12;                                // the last operand of 52 2A 00
    const Bytes tenRuns = concat({Bytes(10, 0x80), Bytes{0x66}});  // packs 8 bytes shorter
    // A GD3 offset of 8: moved by the change in size it reads 0, "no tag".
    const Bytes gd3OfTheSizeChange = vgmFile(tenRuns, {}, {.version = vgm::kVersion150, .gd3Offset = 8});
    Bytes wrappingLoop;
    for (std::uint8_t i = 0; i < 50; ++i)
        wrappingLoop.insert(wrappingLoop.end(), {0x52, 0x2A, i, static_cast<std::uint8_t>(0x80 + i % 5)});
    wrappingLoop.push_back(0x66);
    // 263 bytes of dictionary block move it past 2^32, where it wraps.
    const Bytes wrappedLoop = vgmFile(wrappingLoop, {}, {.version = vgm::kVersion150, .loopOffset = 0xFFFFFEF9});

    const struct {
        const char* name;
        Bytes input;
        const char* mode;
        std::string warning;
    } cases[] = {
        {"reserved byte in the stream", HandmadeVgm({0x52, 0x2A, 0x00, 0x80, 0xA5, 0x62, 0x66}).bytes(), "-1",
         "Warning: the packed file does not give back the input from offset 0x44 on (the input holds bytes that "
         "read as packed codes)"},
        {"loop offset inside a command", loopInsideACommand.bytes(), "-2",
         "Warning: the packed file does not give back the input's loop offset (header field 0x1C)"},
        {"loop offset that wraps", wrappedLoop, "-2",
         "Warning: the packed file does not give back the input's loop offset (header field 0x1C)"},
        {"GD3 offset equal to the change in size", gd3OfTheSizeChange, "-1",
         "Warning: the packed file does not give back the input's GD3 offset (header field 0x14)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir.file("in.vgm"), c.input);
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, {c.mode, dir.file("in.vgm"), dir.file("out.vgm")});
        EXPECT_EQ(run.status, 0) << run.out;
        const std::size_t warning = run.out.find("\nWarning: ");
        ASSERT_NE(warning, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(warning + 1), c.warning + "\n");
        EXPECT_TRUE(std::filesystem::exists(dir.file("out.vgm")));
    }
}

}  // namespace
}  // namespace chipcrush::test
