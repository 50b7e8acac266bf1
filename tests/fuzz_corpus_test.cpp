// Replays the committed fuzz corpus through the fuzz targets' checks, so a
// fault a fuzzer found once stays fixed in every build, g++ included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/FuzzChecks.h"
#include "support/TempDir.h"

namespace chipcrush {
namespace {

namespace fs = std::filesystem;

fs::path corpusDir(const char* target)
{
    return fs::path(__FILE__).parent_path().parent_path() / "fuzz/corpus" / target;
}

std::vector<fs::path> corpusFiles(const char* target)
{
    std::vector<fs::path> files;
    if (fs::is_directory(corpusDir(target)))
        for (const auto& entry : fs::directory_iterator(corpusDir(target)))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// A replay of no files would pass while checking nothing: an empty or
// missing corpus fails, and so does one that lost files.
template <class Check> void replay(const char* target, std::size_t atLeast, Check check)
{
    const std::vector<fs::path> files = corpusFiles(target);
    ASSERT_FALSE(files.empty()) << "corpus " << corpusDir(target) << " is empty or missing";
    ASSERT_GE(files.size(), atLeast) << "corpus " << corpusDir(target) << " is missing files";
    for (const fs::path& file : files) {
        const std::vector<std::uint8_t> bytes = test::readFile(file.string());
        if (const fuzz::Failure failure = check(bytes))
            ADD_FAILURE() << file.filename().string() << ": " << *failure;
    }
}

TEST(FuzzCorpus, PackRunLength)
{
    replay("pack", 20, [](const auto& b) { return fuzz::checkPack(b, PackMode::RunLength); });
}

TEST(FuzzCorpus, PackDictionary)
{
    replay("pack", 20, [](const auto& b) { return fuzz::checkPack(b, PackMode::Dictionary); });
}

TEST(FuzzCorpus, Normalise)
{
    replay("normalise", 12, [](const auto& b) { return fuzz::checkNormalise(b); });
}

TEST(FuzzCorpus, PackBest)
{
    replay("pack", 20, [](const auto& b) { return fuzz::checkPackBest(b); });
}

TEST(FuzzCorpus, PackPrune)
{
    replay("pack", 20, [](const auto& b) { return fuzz::checkPackPrune(b); });
}

TEST(FuzzCorpus, Unpack)
{
    replay("unpack", 20, [](const auto& b) { return fuzz::checkUnpack(b); });
}

TEST(FuzzCorpus, Gzip)
{
    replay("gzip", 5, [](const auto& b) { return fuzz::checkGzip(b, fuzz::kFuzzInflateCap); });
}

}  // namespace
}  // namespace chipcrush
