// Every real 1.50 log in the shared folder, packed in both modes through the
// built program: the console line, the header fields, the dictionary block
// and the trailer.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codec/PackedFormat.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"
#include "tools/VgmScan.h"

namespace chipcrush::test {
namespace {

// Position just after the input's end command.
std::size_t streamEnd(const Bytes& vgm)
{
    const tools::VgmScan scan = tools::scanVgm(vgm);
    EXPECT_TRUE(scan.ok) << scan.error;
    // A function returning a value can't use ASSERT, so a failed scan is only recorded here and
    // the test goes on.
    return scan.endCommand + 1;
}

struct LogCase {
    std::string log;
    std::string modeSwitch;
};

// GoogleTest finds this by argument-dependent lookup and prints the log and switch when a case
// fails.
void PrintTo(const LogCase& c, std::ostream* os)
{
    *os << c.log << ' ' << c.modeSwitch;
}

class RealLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(RealLog, PacksWithCorrectHeaderBlockTrailerAndConsoleText)
{
    const auto& [name, modeSwitch] = GetParam();
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
    const std::string path = sharedLogPath(name).string();
    const bool dictionary = modeSwitch == "-2";
    // Zero in run-length mode, so the size and loop bounds below serve both modes.
    const std::size_t blockSize = dictionary ? format::kDictionaryBlockSize : 0;

    TempDir dir;
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {modeSwitch, path, dir.file("out.vgm")});
    ASSERT_EQ(run.status, 0) << run.out;
    const Bytes input = readFile(path);
    const Bytes packed = readFile(dir.file("out.vgm"));

    EXPECT_EQ(run.out, "chipcrush 1.0 - VGM 1.50 DAC stream packer\nPacking " + path + ":" + std::string(10, '\xB1') +
                           "\nInput size: " + std::to_string(input.size()) +
                           " bytes, output size: " + std::to_string(packed.size()) + " bytes\n");
    EXPECT_LT(packed.size(), input.size() + blockSize + 1);

    // VGM offsets count from their own field, hence the 4 taken off here and the 0x34 and 0x1C
    // added below.
    EXPECT_EQ(get32(packed, 0x04), packed.size() - 4);
    EXPECT_EQ(get32(packed, 0x08), 0x151u);
    EXPECT_EQ(get32(packed, 0x34), get32(input, 0x34));
    // Wraps modulo 2^32 when the output is smaller: 1000 bytes packed to 900 give 0xFFFFFF9C, and
    // adding that to an offset of 800 still gives 700.
    const auto change = static_cast<std::uint32_t>(packed.size() - input.size());
    // Zero means no GD3 tag and must stay zero. Otherwise the tag lies behind the stream and moves
    // by the whole size change.
    if (get32(input, 0x14) == 0)
        EXPECT_EQ(get32(packed, 0x14), 0u);
    else
        EXPECT_EQ(get32(packed, 0x14), get32(input, 0x14) + change);
    // Only a lower bound: the new loop point depends on how far the commands before it shrank, but
    // it can't fall inside the dictionary block.
    if (get32(input, 0x1C) == 0)
        EXPECT_EQ(get32(packed, 0x1C), 0u);
    else
        EXPECT_GE(get32(packed, 0x1C) + 0x1Cu, get32(input, 0x34) + 0x34u + blockSize);

    // Header bytes other than the fixed-up fields are the input's.
    for (std::size_t i = 0; i < get32(input, 0x34) + 0x34; ++i) {
        // Dividing by 4 compares whole 32-bit fields: byte 0x16 gives 5, as does 0x14, so it is
        // skipped.
        if (i / 4 == 0x04 / 4 || i / 4 == 0x08 / 4 || i / 4 == 0x14 / 4 || i / 4 == 0x1C / 4)
            continue;
        ASSERT_EQ(packed[i], input[i]) << "header byte " << i;
    }

    const std::size_t dataStart = get32(input, 0x34) + 0x34;
    const bool hasBlock = std::equal(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end(),
                                     packed.begin() + static_cast<std::ptrdiff_t>(dataStart));
    EXPECT_EQ(hasBlock, dictionary);

    const std::size_t trailer = input.size() - streamEnd(input);
    // With no trailer both ranges are empty and this holds; the next check still finds the end
    // command last.
    EXPECT_TRUE(std::equal(input.end() - static_cast<std::ptrdiff_t>(trailer), input.end(),
                           packed.end() - static_cast<std::ptrdiff_t>(trailer)));
    EXPECT_EQ(packed[packed.size() - trailer - 1], 0x66);
}

std::vector<LogCase> allLogs()
{
    std::vector<LogCase> cases;
    for (const char* log : kSharedLogs)
        for (const char* mode : {"-1", "-2"})
            cases.push_back({log, mode});
    return cases;
}

// Test names allow no dots, so the extension is cut: victory.vgm with -1 becomes
// victory_RunLength.
INSTANTIATE_TEST_SUITE_P(BothModes, RealLog, ::testing::ValuesIn(allLogs()), [](const auto& info) {
    std::string n = info.param.log.substr(0, info.param.log.find('.'));
    return n + (info.param.modeSwitch == "-1" ? "_RunLength" : "_Dictionary");
});

}  // namespace
}  // namespace chipcrush::test
