// The dictionary search on its own: the table of distinct stretches, and a
// search that ends no worse than where it starts, the same for any number of
// threads.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "search/DictionarySearch.h"
#include "support/Bytes.h"
#include "support/SharedLogs.h"
#include "support/Stretches.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

TEST(StretchTable, KeepsDistinctStretchesWithTheirCounts)
{
    StretchTable table;
    table.add(Bytes{0x81, 0x82, 0x83, 0x84});
    table.add(Bytes{0x81, 0x82, 0x83});  // too short for a reference: left out
    table.add(Bytes{0x85, 0x85, 0x85, 0x85, 0x85});
    table.add(Bytes{0x81, 0x82, 0x83, 0x84});
    ASSERT_EQ(table.stretches().size(), 2u);
    EXPECT_EQ(table.stretches()[0].count, 2u);
    EXPECT_EQ(table.stretches()[1].count, 1u);
    EXPECT_EQ(table.data(), (Bytes{1, 2, 3, 4, 5, 5, 5, 5, 5}));  // as nibbles, in order of first occurrence
}

// Windows of a few long patterns, as sample playback at steady rates gives.
StretchTable patternedStretches()
{
    tools::Rng rng(11);
    std::vector<Bytes> patterns(6);
    for (Bytes& p : patterns)
        for (int i = 0; i < 400; ++i)
            p.push_back(static_cast<std::uint8_t>(0x83 + rng.below(3)));
    StretchTable table;
    for (int k = 0; k < 200; ++k) {
        const Bytes& p = patterns[rng.below(static_cast<std::uint32_t>(patterns.size()))];
        const std::size_t length = 8 + rng.below(80);
        const std::size_t from = rng.below(static_cast<std::uint32_t>(p.size() - length));
        table.add(std::span(p).subspan(from, length));
    }
    return table;
}

TEST(DictionarySearch, EndsNoWorseThanItsStartAndAlikeOnAnyThreads)
{
    const StretchTable table = patternedStretches();
    const ChosenDictionary start = chooseDictionary(table, {.tries = 0, .threads = 1, .seed = 1, .progress = {}});
    const ChosenDictionary found = chooseDictionary(table, {.tries = 2048, .threads = 1, .seed = 1, .progress = {}});
    EXPECT_LT(found.size, start.size);
    EXPECT_EQ(chooseDictionary(table, {.tries = 2048, .threads = 3, .seed = 1, .progress = {}}).dictionary,
              found.dictionary);
    EXPECT_EQ(chooseDictionary(table, {.tries = 2048, .threads = 8, .seed = 1, .progress = {}}).dictionary,
              found.dictionary);
}

TEST(DictionarySearch, CountsTheSizeAFreshParseGives)
{
    // The search keeps every stretch's size and the positions it reads
    // through windows inserted, entries moved on and dropped: a slip there
    // shows as a count that a parse from scratch does not give.
    std::vector<std::pair<std::string, StretchTable>> tables{{"patterned", patternedStretches()}};
    if (missingSharedLog("victory.vgm").empty()) {
        StretchTable victory;
        for (const Bytes& s : stretchesOf(readSharedLog("victory.vgm")))
            victory.add(s);
        tables.emplace_back("victory", std::move(victory));
    }
    for (const auto& [name, table] : tables)
        for (const unsigned tries : {0u, 300u, 4096u}) {
            const ChosenDictionary found =
                chooseDictionary(table, {.tries = tries, .threads = 4, .seed = 1, .progress = {}});
            EXPECT_EQ(found.size, stretchesSize(table, found.dictionary)) << name << ", " << tries << " tries";
        }
}

TEST(DictionarySearch, ReportsItsStepsAlikeOnAnyThreads)
{
    // The calls the progress gets: a fixed total, never falling, ending at
    // the total; the same on any number of threads, since they count tries
    // and swept positions, not time. With sweeps (2048 tries), without
    // (300), and with no search at all (no stretches, or no tries).
    using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    const auto calls = [](const StretchTable& table, unsigned tries, unsigned threads) {
        Calls seen;
        const ChosenDictionary found = chooseDictionary(
            table,
            {.tries = tries, .threads = threads, .seed = 1, .progress = [&](std::uint64_t done, std::uint64_t total) {
                 seen.emplace_back(done, total);
             }});
        EXPECT_EQ(found.size, stretchesSize(table, found.dictionary));
        return seen;
    };
    const StretchTable patterned = patternedStretches();
    const StretchTable empty;
    for (const auto& [table, tries] : {std::pair{&patterned, 2048u}, std::pair{&patterned, 300u},
                                       std::pair{&patterned, 0u}, std::pair{&empty, 2048u}}) {
        SCOPED_TRACE(std::to_string(table->stretches().size()) + " stretches, " + std::to_string(tries) + " tries");
        const Calls one = calls(*table, tries, 1);
        ASSERT_FALSE(one.empty());
        for (std::size_t k = 0; k < one.size(); ++k) {
            EXPECT_EQ(one[k].second, one[0].second);
            EXPECT_LE(one[k].first, one[k].second);
            if (k > 0) {
                EXPECT_GE(one[k].first, one[k - 1].first);
            }
        }
        EXPECT_EQ(one.back().first, one.back().second);
        if (tries >= 300 && !table->stretches().empty()) {
            EXPECT_GT(one.size(), 10u) << "the search reports as it goes, not only at its end";
        }
        EXPECT_EQ(calls(*table, tries, 4), one);
    }
}

TEST(DictionarySearch, WithoutStretchesKeepsItsStart)
{
    const StretchTable empty;
    const ChosenDictionary d = chooseDictionary(empty, {.tries = 100, .threads = 2, .seed = 1, .progress = {}});
    EXPECT_EQ(d.dictionary, DictionaryNibbles{});
    EXPECT_EQ(d.size, 0u);
}

}  // namespace
}  // namespace chipcrush::test
