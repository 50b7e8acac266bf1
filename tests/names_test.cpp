// File names as each system spells them: names outside the ANSI code page
// (UTF-8 on the command line, wide characters on Windows) and the null
// device as an output.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/TempDir.h"

namespace chipcrush::test {
namespace {

namespace fs = std::filesystem;

// A song with DAC runs, so that packing changes it.
Bytes song()
{
    return HandmadeVgm({0x52, 0x2A, 0x10, 0x81, 0x81, 0x81, 0x81, 0x8F, 0x85, 0x85, 0x85, 0x85, 0x66}).bytes();
}

// UTF-8 for the command line and the console; fs::path for the test's own
// file calls, which on Windows would read a narrow name in the ANSI code page.
fs::path fromUtf8(const std::string& utf8)
{
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string toUtf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

Bytes readPath(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << toUtf8(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(toUtf8(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// Latin, Cyrillic and CJK letters: no single ANSI code page holds them all.
TEST(FileNames, OutsideTheAnsiCodePagePackUnpackAndReplace)
{
    TempDir dir;
    const std::string input = toUtf8(dir.path() / fromUtf8("p\xC3\xA4"
                                                           "ck-\xD0\xB6-\xE9\x9F\xB3.vgm"));
    const std::string packed = toUtf8(dir.path() / fromUtf8("\xD1\x81\xD0\xB6\xD0\xB0\xD1\x82\xD0\xBE.vgm"));
    const std::string restored = toUtf8(dir.path() / fromUtf8("\xE5\xBE\xA9\xE5\x85\x83.vgm"));
    {
        std::ofstream out(fromUtf8(input), std::ios::binary);
        const Bytes bytes = song();
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    for (int round = 0; round < 2; ++round) {  // the second replaces both outputs
        SCOPED_TRACE(round == 0 ? "new outputs" : "over existing outputs");
        const ProcessResult pack = runProgram(CHIPCRUSH_EXE, {"-2", input, packed});
        ASSERT_EQ(pack.status, 0) << pack.out;
        EXPECT_NE(pack.out.find("\nPacking " + input + ":"), std::string::npos) << pack.out;
        const ProcessResult unpack = runProgram(CHIPCRUSH_UNPACK_EXE, {packed, restored});
        ASSERT_EQ(unpack.status, 0) << unpack.out;
        EXPECT_EQ(readPath(fromUtf8(restored)), song());
        EXPECT_NE(readPath(fromUtf8(packed)), song());
    }
    std::vector<std::string> expected;
    for (const std::string& name : {input, packed, restored})
        expected.push_back(toUtf8(fromUtf8(name).filename()));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dir.path()), expected) << "no temporary file is left behind";
}

#if defined(_WIN32)
const char* const kNullDevice = "NUL";
#else
const char* const kNullDevice = "/dev/null";
#endif

// The null device takes the output as a file would and is left as it is.
TEST(FileNames, NullDeviceAsTheOutput)
{
    TempDir dir;
    writeFile(dir.file("in.vgm"), song());
    const ProcessResult pack = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), kNullDevice});
    EXPECT_EQ(pack.status, 0) << pack.out;
    EXPECT_NE(pack.out.find("\nInput size: " + std::to_string(song().size()) + " bytes"), std::string::npos)
        << pack.out;
    ASSERT_EQ(runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("packed.vgm")}).status, 0);
    const ProcessResult unpack = runProgram(CHIPCRUSH_UNPACK_EXE, {dir.file("packed.vgm"), kNullDevice});
    EXPECT_EQ(unpack.status, 0) << unpack.out;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in.vgm", "packed.vgm"}))
        << "nothing is left beside the input";
}

}  // namespace
}  // namespace chipcrush::test
