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

#include "io/OutputFileProbe.h"
#include "support/Bytes.h"
#include "support/TempDir.h"

namespace chipcrush {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

struct Way {
    const char* name;
    // Sets the stage in `folder`, returns the output path.
    std::function<std::string(const fs::path& folder)> stage;
    bool namedOnly;
    OutputFile::Way way;
    // What the output staged in `folder` holds afterwards, read by whatever
    // the way needs.
    std::function<Bytes(const fs::path& folder)> read;
};

const Bytes kOld{'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e', ' ', 'l', 'o', 'n', 'g', 'e', 'r'};

std::string in(const fs::path& folder, const char* name)
{
    return (folder / name).string();
}

Bytes readWhole(const fs::path& folder)
{
    return fs::exists(folder / "out.vgm") ? test::readFile(in(folder, "out.vgm")) : Bytes{};
}

const Way kWays[] = {
    {"new-file", [](const fs::path& f) { return in(f, "out.vgm"); }, false, OutputFile::Way::Rename, readWhole},
    {"new-file-named-temporary", [](const fs::path& f) { return in(f, "out.vgm"); }, true, OutputFile::Way::Rename,
     readWhole},
    {"replaced-file",
     [](const fs::path& f) {
         test::writeFile(in(f, "out.vgm"), kOld);
         return in(f, "out.vgm");
     },
     false, OutputFile::Way::Rename, readWhole},
    {"file-with-two-links",
     [](const fs::path& f) {
         test::writeFile(in(f, "out.vgm"), kOld);
         fs::create_hard_link(in(f, "out.vgm"), in(f, "twin.vgm"));
         return in(f, "out.vgm");
     },
     false, OutputFile::Way::InPlace, [](const fs::path& f) { return test::readFile(in(f, "twin.vgm")); }},
};

bool noTemporaryFileIn(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".chipcrush")) {
            ADD_FAILURE() << entry.path();
            return false;
        }
    return true;
}

void PrintTo(const Way& w, std::ostream* os)
{
    *os << w.name;
}

class OutputFileWays : public ::testing::TestWithParam<Way> {};

Result<OutputFile> open(const Way& w, const std::string& out)
{
    return w.namedOnly ? OutputFileProbe::createNamedOnly(out) : OutputFile::create(out);
}

TEST_P(OutputFileWays, PiecesAndAHeaderWrittenLastGiveTheWholeFile)
{
    const Way& w = GetParam();
    test::TempDir dir;
    const std::string out = w.stage(dir.path());
    Result<OutputFile> file = open(w, out);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_EQ(OutputFileProbe::way(file.value()), w.way);
    const Bytes room(4, 0);
    const Bytes body{1, 2, 3, 4, 5, 6};
    const Bytes header{'H', 'E', 'A', 'D'};
    EXPECT_FALSE(file.value().append(room));
    EXPECT_FALSE(file.value().append(body));
    EXPECT_FALSE(file.value().append({}));
    EXPECT_FALSE(file.value().writeAt(0, header));
    EXPECT_FALSE(file.value().commit());
    EXPECT_EQ(w.read(dir.path()), test::concat({header, body})) << "shorter than the old file: cut to its size";
    EXPECT_TRUE(noTemporaryFileIn(dir.path()));
}

TEST_P(OutputFileWays, AnAbandonedFileLeavesTheOldOneOrNothing)
{
    const Way& w = GetParam();
    test::TempDir dir;
    const std::string out = w.stage(dir.path());
    const Bytes before = w.read(dir.path());
    {
        Result<OutputFile> file = open(w, out);
        ASSERT_TRUE(file.ok()) << file.error().message;
        EXPECT_FALSE(file.value().append(Bytes(100000, 7)));
    }
    EXPECT_EQ(w.read(dir.path()), before);
    EXPECT_TRUE(noTemporaryFileIn(dir.path()));
}

// A file settled early (its sync overlapping a check) commits with what was
// written after, and is abandoned, settled or not, as any other.
TEST_P(OutputFileWays, ASettledFileCommitsWithWhatCameAfterOrIsAbandonedAsAnyOther)
{
    const Way& w = GetParam();
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "committed" : "abandoned");
        test::TempDir dir;
        const std::string out = w.stage(dir.path());
        const Bytes before = w.read(dir.path());
        {
            Result<OutputFile> file = open(w, out);
            ASSERT_TRUE(file.ok()) << file.error().message;
            EXPECT_FALSE(file.value().append(Bytes(5000, 3)));
            EXPECT_FALSE(file.value().settle());
            EXPECT_FALSE(file.value().writeAt(0, Bytes{'H', 'E', 'A', 'D'}));
            EXPECT_FALSE(file.value().append(Bytes{9}));
            EXPECT_FALSE(file.value().settle());
            EXPECT_FALSE(file.value().settle());
            if (commit) {
                EXPECT_FALSE(file.value().commit());
            }
        }
        const Bytes expected = test::concat({Bytes{'H', 'E', 'A', 'D'}, Bytes(4996, 3), Bytes{9}});
        EXPECT_EQ(w.read(dir.path()), commit ? expected : before);
        EXPECT_TRUE(noTemporaryFileIn(dir.path()));
    }
}

// A file started over (a smaller one won after the first was settled)
// holds what came after alone, written over the old bytes' place, and is
// synced again at the commit.
TEST_P(OutputFileWays, AFileStartedOverHoldsWhatCameAfterAlone)
{
    const Way& w = GetParam();
    test::TempDir dir;
    const std::string out = w.stage(dir.path());
    Result<OutputFile> file = open(w, out);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_FALSE(file.value().append(Bytes(9000, 3)));
    EXPECT_FALSE(file.value().settle());
    EXPECT_FALSE(file.value().restart());
    EXPECT_FALSE(file.value().append(Bytes(100, 4)));
    EXPECT_FALSE(file.value().writeAt(0, Bytes{'H'}));
    EXPECT_FALSE(file.value().commit());
    EXPECT_EQ(w.read(dir.path()), test::concat({Bytes{'H'}, Bytes(99, 4)}));
    EXPECT_TRUE(noTemporaryFileIn(dir.path()));
}

// The output's folder is held from the first look to the commit: a folder
// on the way swapped for a link to another one meanwhile does not send the
// output there.
TEST_P(OutputFileWays, AFolderSwappedForALinkMeanwhileKeepsTheOutputWhereItWasFirstSeen)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names a folder by its path: a folder is not held";
#else
    const Way& w = GetParam();
    test::TempDir dir;
    const fs::path first = dir.path() / "sub";
    const fs::path moved = dir.path() / "moved";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(first);
    fs::create_directory(elsewhere);
    const std::string out = w.stage(first);
    Result<OutputFile> file = open(w, out);
    ASSERT_TRUE(file.ok()) << file.error().message;
    const Bytes body{1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(file.value().append(body));
    fs::rename(first, moved);
    fs::create_directory_symlink(elsewhere, first);
    EXPECT_FALSE(file.value().commit());
    EXPECT_EQ(w.read(moved), body);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "written through the link put in the folder's place";
    EXPECT_TRUE(noTemporaryFileIn(moved));
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFileWays, ::testing::ValuesIn(kWays), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

// A new file takes its free name in one step; a file given that name
// meanwhile is replaced, as a plain open would have written over it.
TEST(OutputFileWays, ANameTakenMeanwhileIsReplaced)
{
    for (const bool namedOnly : {false, true}) {
        SCOPED_TRACE(namedOnly ? "named temporary file" : "unnamed temporary file");
        test::TempDir dir;
        const std::string out = in(dir.path(), "out.vgm");
        Result<OutputFile> file = namedOnly ? OutputFileProbe::createNamedOnly(out) : OutputFile::create(out);
        ASSERT_TRUE(file.ok()) << file.error().message;
        const Bytes body{1, 2, 3, 4, 5, 6};
        EXPECT_FALSE(file.value().append(body));
        test::writeFile(out, kOld);
        EXPECT_FALSE(file.value().commit());
        EXPECT_EQ(readWhole(dir.path()), body);
        EXPECT_TRUE(noTemporaryFileIn(dir.path()));
    }
}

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
    EXPECT_EQ(OutputFileProbe::way(file.value()), OutputFile::Way::Direct);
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
