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
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.count(0), 2u);
    EXPECT_EQ(table.count(1), 1u);
    EXPECT_EQ(table.data(), (Bytes{1, 2, 3, 4, 5, 5, 5, 5, 5}));  // as nibbles, in order of first occurrence
}

// Where a stretch starts is held from the base of its block of ids, and its
// length is where the next starts: every stretch must come back whole across
// the blocks, the last one included, and repeats must not move any.
TEST(StretchTable, GivesBackEveryStretchAcrossBlocks)
{
    StretchTable table;
    std::vector<Bytes> added;
    for (unsigned n = 0; n < 9000; ++n) {
        Bytes stretch(4 + n % 5 + (n % 997 == 0 ? 300 : 0), 0x80);
        for (std::size_t k = 0; k < stretch.size(); ++k)
            stretch[k] = static_cast<std::uint8_t>(0x80 | ((n >> (4 * (k % 4))) + k / 4) % 16);
        table.add(stretch);
        added.push_back(stretch);
        if (n % 3 == 0)
            table.add(added[n / 2]);  // a repeat of one held already
    }
    table.seal();
    ASSERT_EQ(table.size(), added.size());
    for (std::size_t id = 0; id < added.size(); ++id) {
        ASSERT_EQ(table.length(id), added[id].size()) << id;
        const std::span<const std::uint8_t> held = table.commands(id);
        ASSERT_TRUE(std::equal(held.begin(), held.end(), added[id].begin(),
                               [](std::uint8_t nibble, std::uint8_t command) { return nibble == (command & 0x0F); }))
            << id;
        std::uint64_t count = 1;
        for (const std::size_t n : {2 * id, 2 * id + 1})
            count += n % 3 == 0 && n < added.size() ? 1 : 0;
        EXPECT_EQ(table.count(id), count) << id;
    }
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

// Many short windows (4 to 15 commands, whose read positions the search
// keeps as a few runs) of the same patterns, and some long ones beside.
StretchTable shortStretches(bool withLong)
{
    tools::Rng rng(12);
    std::vector<Bytes> patterns(4);
    for (Bytes& p : patterns)
        for (int i = 0; i < 300; ++i)
            p.push_back(static_cast<std::uint8_t>(0x80 + rng.below(4)));
    StretchTable table;
    for (int k = 0; k < 600; ++k) {
        const Bytes& p = patterns[rng.below(static_cast<std::uint32_t>(patterns.size()))];
        const std::size_t length = withLong && k % 8 == 0 ? 16 + rng.below(200) : 4 + rng.below(12);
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
    std::vector<std::pair<std::string, StretchTable>> tables;
    tables.emplace_back("patterned", patternedStretches());
    tables.emplace_back("short", shortStretches(false));
    tables.emplace_back("short and long", shortStretches(true));
    if (missingSharedLog("victory.vgm").empty()) {
        StretchTable victory;
        for (const Bytes& s : stretchesOf(readSharedLog("victory.vgm")))
            victory.add(s);
        tables.emplace_back("victory", std::move(victory));
    }
    for (const auto& [name, table] : tables)
        for (const unsigned tries : {0u, 200u, 300u, 4096u}) {  // 200: one chain, each try on every thread
            const ChosenDictionary found =
                chooseDictionary(table, {.tries = tries, .threads = 4, .seed = 1, .progress = {}});
            EXPECT_EQ(found.size, stretchesSize(table, found.dictionary)) << name << ", " << tries << " tries";
        }
}

TEST(DictionarySearch, OneChainSpreadOverThreadsFindsAlikeOnAnyThreads)
{
    // Under 256 tries make one chain, whose every try, taken change and
    // first parse are cut in pieces over the threads: the pieces must add
    // up to the same choices whatever their number, long stretches among
    // them.
    const std::vector<std::pair<std::string, StretchTable>> tables = [] {
        std::vector<std::pair<std::string, StretchTable>> t;
        t.emplace_back("patterned", patternedStretches());
        t.emplace_back("short and long", shortStretches(true));
        return t;
    }();
    for (const auto& [name, table] : tables)
        for (const unsigned tries : {16u, 200u}) {
            const ChosenDictionary one =
                chooseDictionary(table, {.tries = tries, .threads = 1, .seed = 1, .progress = {}});
            for (const unsigned threads : {2u, 3u, 8u}) {
                const ChosenDictionary many =
                    chooseDictionary(table, {.tries = tries, .threads = threads, .seed = 1, .progress = {}});
                EXPECT_EQ(many.dictionary, one.dictionary)
                    << name << ", " << tries << " tries, " << threads << " threads";
                EXPECT_EQ(many.size, one.size) << name << ", " << tries << " tries, " << threads << " threads";
            }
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
        SCOPED_TRACE(std::to_string(table->size()) + " stretches, " + std::to_string(tries) + " tries");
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
        if (tries >= 300 && !table->empty()) {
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
