// The output file as the packer streams into it: appends, a write at a
// place already written (the header, filled in last), then commit. Every way
// the file reaches its name gives the same bytes; an abandoned file leaves
// nothing new behind.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "io/OutputFile.h"
#include "support/Bytes.h"
#include "support/TempDir.h"

namespace chipcrush {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct Way {
    const char* name;
    // Sets the stage in `dir`, returns the output path.
    std::function<std::string(const test::TempDir& dir)> stage;
    bool namedOnly;
    OutputFile::Way way;
    // What the output holds afterwards, read by whatever the way needs.
    std::function<Bytes(const test::TempDir& dir, const std::string& out)> read;
};

const Bytes kOld{'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e', ' ', 'l', 'o', 'n', 'g', 'e', 'r'};

Bytes readWhole(const test::TempDir&, const std::string& out)
{
    return fs::exists(out) ? test::readFile(out) : Bytes{};
}

const Way kWays[] = {
    {"new-file", [](const test::TempDir& d) { return d.file("out.vgm"); }, false, OutputFile::Way::Rename, readWhole},
    {"new-file-named-temporary", [](const test::TempDir& d) { return d.file("out.vgm"); }, true,
     OutputFile::Way::Rename, readWhole},
    {"replaced-file",
     [](const test::TempDir& d) {
         test::writeFile(d.file("out.vgm"), kOld);
         return d.file("out.vgm");
     },
     false, OutputFile::Way::Rename, readWhole},
    {"file-with-two-links",
     [](const test::TempDir& d) {
         test::writeFile(d.file("out.vgm"), kOld);
         fs::create_hard_link(d.file("out.vgm"), d.file("twin.vgm"));
         return d.file("out.vgm");
     },
     false, OutputFile::Way::InPlace,
     [](const test::TempDir& d, const std::string&) { return test::readFile(d.file("twin.vgm")); }},
};

void PrintTo(const Way& w, std::ostream* os)
{
    *os << w.name;
}

class OutputFileWays : public ::testing::TestWithParam<Way> {};

Result<OutputFile> open(const Way& w, const std::string& out)
{
    return w.namedOnly ? OutputFile::createNamedOnly(out) : OutputFile::create(out);
}

TEST_P(OutputFileWays, PiecesAndAHeaderWrittenLastGiveTheWholeFile)
{
    const Way& w = GetParam();
    test::TempDir dir;
    const std::string out = w.stage(dir);
    Result<OutputFile> file = open(w, out);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(file.value().way(), w.way);
    const Bytes room(4, 0);
    const Bytes body{1, 2, 3, 4, 5, 6};
    const Bytes header{'H', 'E', 'A', 'D'};
    EXPECT_FALSE(file.value().append(room));
    EXPECT_FALSE(file.value().append(body));
    EXPECT_FALSE(file.value().append({}));
    EXPECT_FALSE(file.value().writeAt(0, header));
    EXPECT_FALSE(file.value().commit());
    EXPECT_EQ(w.read(dir, out), test::concat({header, body})) << "shorter than the old file: cut to its size";
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".chipcrush")) << entry.path();
}

TEST_P(OutputFileWays, AnAbandonedFileLeavesTheOldOneOrNothing)
{
    const Way& w = GetParam();
    test::TempDir dir;
    const std::string out = w.stage(dir);
    const Bytes before = w.read(dir, out);
    {
        Result<OutputFile> file = open(w, out);
        ASSERT_TRUE(file.ok()) << file.error().message;
        EXPECT_FALSE(file.value().append(Bytes(100000, 7)));
    }
    EXPECT_EQ(w.read(dir, out), before);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".chipcrush")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFileWays, ::testing::ValuesIn(kWays), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

// A pipe gets the whole file once it is committed, and nothing before.
TEST(OutputFileWays, APipeReceivesTheFileAtTheCommit)
{
#if defined(_WIN32)
    GTEST_SKIP() << "named pipes made by mkfifo need POSIX";
#else
    test::TempDir dir;
    const std::string fifo = dir.file("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader opens first (an open for writing waits for one).
    auto reader = std::async(std::launch::async, [&] { return test::readFile(fifo); });
    Result<OutputFile> file = OutputFile::create(fifo);
    if (!file) {
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the reader go
        FAIL() << file.error().message;
    }
    EXPECT_EQ(file.value().way(), OutputFile::Way::Direct);
    EXPECT_FALSE(file.value().append(Bytes(8, 0)));
    EXPECT_FALSE(file.value().append(Bytes(70000, 9)));
    EXPECT_FALSE(file.value().writeAt(0, Bytes{'H', 'E', 'A', 'D'}));
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "nothing yet";
    EXPECT_FALSE(file.value().commit());
    EXPECT_EQ(reader.get(), test::concat({Bytes{'H', 'E', 'A', 'D'}, Bytes(4, 0), Bytes(70000, 9)}));
#endif
}

}  // namespace
}  // namespace chipcrush
