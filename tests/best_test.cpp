// -best: the same format, decoded by the same unpacker, never larger than
// the mode without it, and the same bytes for any number of threads.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "codec/StretchCodec.h"
#include "driver/BestProgress.h"
#include "fuzz/FuzzChecks.h"
#include "search/DictionarySearch.h"
#include "support/HandmadeVgm.h"
#include "support/SharedLogs.h"
#include "support/Stretches.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

// A small search keeps the suite quick; the full one runs in the benchmark.
constexpr unsigned kTestTries = 256;

PackedFile packedWith(const Bytes& vgm, PackMode mode, bool best, unsigned threads = 4, unsigned tries = kTestTries,
                      ProgressFn progress = nullptr)
{
    PackOptions options;
    options.progress = std::move(progress);
    options.mode = mode;
    options.best = best;
    options.searchTries = tries;
    options.threads = threads;
    Result<PackedFile> result = pack(vgm, options);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? std::move(result).value() : PackedFile{};
}

struct Input {
    std::string name;
    Bytes bytes;
};

// The shared logs that are present, the demo song and generated logs.
std::vector<Input> inputs()
{
    std::vector<Input> all;
    for (const char* name : kSharedLogs)
        if (missingSharedLog(name).empty())
            all.push_back({name, readSharedLog(name)});
    all.push_back({"demo", readFile(CHIPCRUSH_DEMO_VGM)});
    for (const std::uint64_t seed : {1, 2, 3, 4, 5, 6})
        all.push_back({"random " + std::to_string(seed), tools::randomVgm(seed)});
    all.push_back({"DAC-heavy", tools::dacHeavyVgm(200'000, 7)});
    // One stretch of 1 or 2 commands past a multiple of 256: a full
    // reference and a plain command or two beat two references.
    const auto oneStretch = [](std::size_t length, auto command) {
        Bytes stream;
        for (std::size_t i = 0; i < length; ++i)
            stream.push_back(command(i));
        stream.push_back(0x66);
        return HandmadeVgm(stream).bytes();
    };
    const auto equal = [](std::size_t) -> std::uint8_t { return 0x80; };
    all.push_back({"257 equal", oneStretch(257, equal)});
    all.push_back({"258 equal", oneStretch(258, equal)});
    all.push_back({"514 equal", oneStretch(514, equal)});
    all.push_back({"769 equal", oneStretch(769, equal)});
    all.push_back({"257-long cycle", oneStretch(3 * 257 + 1, [](std::size_t i) {
                       return static_cast<std::uint8_t>(0x80 + (i % 257) % 16);
                   })});
    all.push_back({"258 of 0x80 and 0x88",
                   oneStretch(258, [](std::size_t i) { return static_cast<std::uint8_t>(i % 5 == 0 ? 0x88 : 0x80); })});
    return all;
}

TEST(Best, GivesBackEveryInputAndIsNeverLarger)
{
    for (const Input& input : inputs()) {
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            const std::string what = input.name + (mode == PackMode::RunLength ? " -1" : " -2");
            unsigned drawn = 0;
            const PackedFile best = packedWith(input.bytes, mode, true, 4, kTestTries, [&drawn] { ++drawn; });
            EXPECT_EQ(drawn, 10u) << what << ": progress characters";
            const PackedFile plain = packedWith(input.bytes, mode, false);
            EXPECT_EQ(best.mismatchOffset, std::nullopt) << what << ": self-check";
            EXPECT_LE(best.bytes.size(), plain.bytes.size()) << what;
            EXPECT_EQ(detectPackMode(best.bytes), mode) << what;
            Result<Bytes> restored = unpack(best.bytes);
            ASSERT_TRUE(restored.ok()) << what << ": " << restored.error().message;
            EXPECT_TRUE(restored.value() == input.bytes) << what << ": restored file differs";
        }
    }
}

TEST(Best, RunLengthModeBeatsTheGreedyChoice)
{
    // The exact parse beats the plain codec's choice by itself: 80, a run of
    // four 81, then 88 take 4 bytes, where the plain codec writes all six.
    const HandmadeVgm song({0x80, 0x81, 0x81, 0x81, 0x81, 0x88, 0x66});
    const Bytes vgm = song.bytes();
    const PackedFile best = packedWith(vgm, PackMode::RunLength, true);
    const PackedFile plain = packedWith(vgm, PackMode::RunLength, false);
    EXPECT_EQ(best.bytes.size() + 2, plain.bytes.size());
}

TEST(Best, DictionaryModeFindsTheRepeatedStretch)
{
    // One 40-command stretch met 20 times between FM writes: a chosen
    // dictionary holds it whole, so every stretch is one reference.
    Bytes stream;
    for (int k = 0; k < 20; ++k) {
        for (int i = 0; i < 40; ++i)
            stream.push_back(static_cast<std::uint8_t>(0x80 + (i * 7 + i / 3) % 16));
        stream.insert(stream.end(), {0x52, 0x2A, 0x00});
    }
    stream.push_back(0x66);
    const Bytes vgm = HandmadeVgm(stream).bytes();
    const PackedFile best = packedWith(vgm, PackMode::Dictionary, true);
    EXPECT_EQ(best.bytes.size(), kDataStart + 263 + 20 * (3 + 3) + 1);
    EXPECT_EQ(unpack(best.bytes).value(), vgm);
}

TEST(Best, WithoutDacCommandsTheOutputIsUnchanged)
{
    for (const char* name : {"shinobi01.vgm", "fatality.vgm"}) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Bytes log = readSharedLog(name);
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary})
            EXPECT_TRUE(packedWith(log, mode, true).bytes == packedWith(log, mode, false).bytes) << name;
    }
}

TEST(Best, TheSearchDrawsTheBarBeforeThePack)
{
    // The search's steps draw the first characters as they come, the pack's
    // ten calls the rest: ten in all. The search is the demo's, as pack()
    // runs it with enough tries for the sweeps.
    unsigned drawn = 0;
    const ProgressFn draw = [&drawn] { ++drawn; };
    packing::BestProgress bar(draw);
    StretchTable table;
    for (const Bytes& s : stretchesOf(readFile(CHIPCRUSH_DEMO_VGM)))
        table.add(s);
    std::optional<unsigned> atHalf;
    (void)chooseDictionary(
        table, {.tries = 2048, .threads = 2, .seed = 1, .progress = [&](std::uint64_t done, std::uint64_t total) {
                    bar.search(done, total);
                    if (!atHalf && 2 * done >= total)
                        atHalf = drawn;
                }});
    ASSERT_TRUE(atHalf.has_value());
    EXPECT_GE(*atHalf, packing::BestProgress::kSearchSteps / 2) << "characters come while the search runs";
    EXPECT_LT(*atHalf, packing::BestProgress::kSearchSteps) << "and not all of them before it ends";
    EXPECT_EQ(drawn, packing::BestProgress::kSearchSteps) << "the search's share, once it is over";
    const ProgressFn pack = bar.packHook();
    for (int k = 0; k < 10; ++k)
        pack();
    EXPECT_EQ(drawn, 10u);
}

TEST(Best, AStretchPastTheLongestPacksAlikeInMemoryAndStreamed)
{
    // Over twice kLongestStretch random DAC commands, then FM writes and a
    // second such stretch of few values: parsed in parts in both modes, the
    // file comes back, is never larger than without -best, draws its ten
    // characters, and streamed packing in pieces writes the same bytes.
    tools::Rng rng(21);
    Bytes stream;
    for (std::size_t i = 0; i < 2 * kLongestStretch + 1000; ++i)
        stream.push_back(static_cast<std::uint8_t>(0x80 + rng.below(16)));
    stream.insert(stream.end(), {0x52, 0x2A, 0x80, 0x52, 0x2A, 0x81});
    for (std::size_t i = 0; i < kLongestStretch + 7; ++i)
        stream.push_back(static_cast<std::uint8_t>(0x80 + (rng.below(8) == 0 ? 1 + rng.below(3) : 0)));
    stream.push_back(0x66);
    const Bytes vgm = HandmadeVgm(stream).bytes();
    EXPECT_EQ(fuzz::checkPackBest(vgm), std::nullopt);
}

TEST(Best, SameBytesForAnyNumberOfThreads)
{
    // The demo with enough tries for the sweeps of one-entry changes.
    std::vector<std::pair<Bytes, unsigned>> logs{{tools::dacHeavyVgm(100'000, 3), kTestTries},
                                                 {readFile(CHIPCRUSH_DEMO_VGM), 2048}};
    if (missingSharedLog("victory.vgm").empty())
        logs.emplace_back(readSharedLog("victory.vgm"), kTestTries);
    for (const auto& [log, tries] : logs) {
        const Bytes one = packedWith(log, PackMode::Dictionary, true, 1, tries).bytes;
        EXPECT_TRUE(packedWith(log, PackMode::Dictionary, true, 4, tries).bytes == one);
        EXPECT_TRUE(packedWith(log, PackMode::Dictionary, true, 16, tries).bytes == one);
        EXPECT_TRUE(packedWith(log, PackMode::Dictionary, true, 1, tries).bytes == one);
        EXPECT_TRUE(packedWith(log, PackMode::Dictionary, true, 0, tries).bytes == one);  // 0 counts as 1
        EXPECT_LT(one.size(), packedWith(log, PackMode::Dictionary, false).bytes.size());
    }
}

}  // namespace
}  // namespace chipcrush::test
