// A log cut short (an interrupted download, a full disk) is refused with one
// error line, wherever the cut falls: never a packed file, never a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "vgm/VgmHeader.h"
#include "support/GzipWriter.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"

namespace chipcrush {
namespace {

using test::Bytes;

constexpr PackMode kModes[] = {PackMode::RunLength, PackMode::Dictionary};

// How a cut file's header reads: as it was, or with the EOF offset rewritten
// to the cut length, as a tool that "repairs" headers would leave it. Then
// only the walk can tell that the stream stops short.
enum class Header { AsCut, EofRewritten };

// Packs every listed prefix; returns a description of the ones that were not
// refused cleanly (at most a few, to keep the report short).
std::vector<std::string> badCuts(const Bytes& log, const std::set<std::size_t>& lengths, PackMode mode,
                                 Header header = Header::AsCut)
{
    std::vector<std::string> bad;
    for (const std::size_t len : lengths) {
        Bytes prefix(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(len));
        if (header == Header::EofRewritten && len >= vgm::kEofOffsetField + 4)
            vgm::writeLe32(prefix, vgm::kEofOffsetField, static_cast<std::uint32_t>(len - vgm::kEofOffsetField));
        PackOptions options;
        options.mode = mode;
        const Result<PackedFile> r = pack(prefix, options);
        std::string why;
        if (r.ok())
            why = "packed";
        else if (r.error().message.rfind("Error: ", 0) != 0 || r.error().message.find('\n') != std::string::npos)
            why = "message \"" + r.error().message + "\"";
        if (!why.empty() && bad.size() < 5)
            bad.push_back("prefix of " + std::to_string(len) + " bytes: " + why);
    }
    return bad;
}

std::set<std::size_t> allCuts(std::size_t size)
{
    std::set<std::size_t> lengths;
    for (std::size_t len = 0; len < size; ++len)
        lengths.insert(len);
    return lengths;
}

// Every cut in the header and around the end of the file, where the end
// command and the tag lie, and an even spread over the stream between.
std::set<std::size_t> sampledCuts(std::size_t size, std::size_t spread)
{
    std::set<std::size_t> lengths;
    for (std::size_t len = 0; len < std::min<std::size_t>(size, 0x100); ++len)
        lengths.insert(len);
    for (std::size_t len = size > 600 ? size - 600 : 0; len < size; ++len)
        lengths.insert(len);
    for (std::size_t i = 1; i < spread; ++i)
        lengths.insert(size * i / spread);
    return lengths;
}

// Cuts that lose the end command: those the walk must refuse by itself.
std::set<std::size_t> cutsBeforeTheEnd(const Bytes& log, const std::set<std::size_t>& cuts)
{
    const std::uint32_t gd3 = vgm::readLe32(log, vgm::kGd3OffsetField);
    const std::size_t end = gd3 != 0 ? vgm::kGd3OffsetField + gd3 - 1 : log.size() - 1;
    EXPECT_EQ(log.at(end), vgm::kEndCommand) << "the end command stands right before the tag";
    std::set<std::size_t> before;
    std::copy_if(cuts.begin(), cuts.end(), std::inserter(before, before.end()),
                 [&](std::size_t len) { return len <= end; });
    return before;
}

TEST(Truncation, EveryPrefixOfASmallLogIsRefused)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG("fatality.vgm");
    const Bytes log = test::readSharedLog("fatality.vgm");
    const std::set<std::size_t> cuts = allCuts(log.size());
    for (const PackMode mode : kModes) {
        EXPECT_EQ(badCuts(log, cuts, mode), std::vector<std::string>{}) << "mode " << static_cast<int>(mode);
        EXPECT_EQ(badCuts(log, cutsBeforeTheEnd(log, cuts), mode, Header::EofRewritten), std::vector<std::string>{})
            << "EOF offset rewritten, mode " << static_cast<int>(mode);
    }
}

TEST(Truncation, SampledPrefixesOfLargeLogsAreRefused)
{
    for (const char* name : {"contrah.vgm", "shinobi01.vgm"}) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Bytes log = test::readSharedLog(name);
        const std::set<std::size_t> cuts = sampledCuts(log.size(), 150);
        for (const PackMode mode : kModes) {
            EXPECT_EQ(badCuts(log, cuts, mode), std::vector<std::string>{}) << name;
            // Walking half a megabyte per cut: the spread and the tail only.
            std::set<std::size_t> walked;
            for (std::size_t i = 1; i < 40; ++i)
                walked.insert(log.size() * i / 40);
            for (std::size_t len = log.size() - 40; len < log.size(); ++len)
                walked.insert(len);
            EXPECT_EQ(badCuts(log, cutsBeforeTheEnd(log, walked), mode, Header::EofRewritten),
                      std::vector<std::string>{})
                << name << ", EOF offset rewritten";
        }
    }
}

// Through the program: one error line, status 1, nothing written, also when
// the cut file arrives gzip-compressed.
TEST(Truncation, SampledPrefixesThroughTheProgram)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG("victory.vgm");
    const Bytes log = test::readSharedLog("victory.vgm");
    const std::size_t size = log.size();
    const std::size_t gd3 = 0x14 + vgm::readLe32(log, 0x14);
    const std::size_t cuts[] = {0, 11, 12, 0x37, 0x40, 0x47, size / 3, size / 2, gd3 - 1, gd3, gd3 + 11, size - 1};
    test::TempDir dir;
    const std::string out = dir.file("out.vgm");
    for (const std::size_t len : cuts) {
        const Bytes prefix(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(len));
        for (const bool compressed : {false, true}) {
            const std::string in = dir.file(compressed ? "cut.vgz" : "cut.vgm");
            test::writeFile(in, compressed ? test::gzipMember(prefix) : prefix);
            for (const char* mode : {"-1", "-2"}) {
                const test::ProcessResult run = test::runProgram(CHIPCRUSH_EXE, {mode, in, out});
                const std::string what = "prefix of " + std::to_string(len) + (compressed ? " gzipped " : " ") + mode;
                EXPECT_EQ(run.status, 1) << what << "\n" << run.out;
                std::size_t lines = 0;
                for (std::size_t at = 0; (at = run.out.find("Error: ", at)) != std::string::npos; ++at)
                    ++lines;
                EXPECT_EQ(lines, 1u) << what << "\n" << run.out;
                EXPECT_FALSE(std::filesystem::exists(out)) << what;
                std::filesystem::remove(out);
            }
            std::filesystem::remove(in);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no stray temporary file";
}

}  // namespace
}  // namespace chipcrush
