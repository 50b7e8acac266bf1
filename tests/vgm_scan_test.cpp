// The tests' and benchmark's walk over a VGM stream: where every command
// starts, and why a stream that cannot be walked stops.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/HandmadeVgm.h"
#include "tools/VgmScan.h"

namespace chipcrush::test {

namespace {

TEST(VgmScan, GivesEveryCommandStartThroughTheEndCommand)
{
    // DAC, wait n, data block of 2, YM2612 write, PCM seek, end; a trailer.
    const Bytes file =
        vgmFile({0x81, 0x61, 0x10, 0x00, 0x67, 0x66, 0x00, 2, 0, 0, 0, 9, 8, 0x52, 0x2A, 0x00, 0xE0, 1, 2, 3, 4, 0x66},
                {0x66, 0x67});
    std::vector<std::size_t> starts;
    const tools::VgmScan scan = tools::scanVgm(file, [&](std::size_t at) { starts.push_back(at - kDataStart); });
    ASSERT_TRUE(scan.ok) << scan.error;
    EXPECT_EQ(scan.dataStart, kDataStart);
    EXPECT_EQ(scan.endCommand, kDataStart + 21);
    EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 4, 13, 16, 21}));
}

TEST(VgmScan, SaysWhyAStreamCannotBeWalked)
{
    struct Case {
        const char* name;
        Bytes file;
        std::string error;
    };
    const std::size_t at = kDataStart + 1;  // each fault follows one DAC command
    const Case cases[] = {
        {"header cut short", Bytes(0x37, 0), "header shorter than 0x38 bytes"},
        {"data start at the end", vgmFile({}), "data start at or past the end of the file"},
        {"no end command", vgmFile({0x81, 0x62}), "no end command"},
        {"operands cut off", vgmFile({0x81, 0x61, 0x10}), "operands past the end at " + std::to_string(at)},
        {"data block header cut off", vgmFile({0x81, 0x67, 0x66, 0x00, 1, 0}),
         "data block header cut short at " + std::to_string(at)},
        {"data block without its marker", vgmFile({0x81, 0x67, 0x00, 0x00, 0, 0, 0, 0, 0x66}),
         "0x67 without its 0x66 marker at " + std::to_string(at)},
        {"data block past the end", vgmFile({0x81, 0x67, 0x66, 0x00, 3, 0, 0, 0, 9, 0x66}),
         "data block past the end at " + std::to_string(at)},
        {"data block size that would wrap", vgmFile({0x81, 0x67, 0x66, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x66}),
         "data block past the end at " + std::to_string(at)},
    };
    for (const Case& c : cases) {
        const tools::VgmScan scan = tools::scanVgm(c.file);
        EXPECT_FALSE(scan.ok) << c.name;
        EXPECT_EQ(scan.error, c.error) << c.name;
    }
}

}  // namespace

}  // namespace chipcrush::test
