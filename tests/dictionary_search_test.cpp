// The dictionary search on its own: the table of distinct stretches, and a
// search that ends no worse than where it starts, the same for any number of
// threads.

#include <gtest/gtest.h>

#include "codec/DictionarySearch.h"
#include "support/Bytes.h"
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
    const DictionaryNibbles start = chooseDictionary(table, {.tries = 0, .threads = 1, .seed = 1});
    const DictionaryNibbles found = chooseDictionary(table, {.tries = 2048, .threads = 1, .seed = 1});
    EXPECT_LT(stretchesSize(table, found), stretchesSize(table, start));
    EXPECT_EQ(chooseDictionary(table, {.tries = 2048, .threads = 3, .seed = 1}), found);
    EXPECT_EQ(chooseDictionary(table, {.tries = 2048, .threads = 8, .seed = 1}), found);
}

TEST(DictionarySearch, WithoutStretchesKeepsItsStart)
{
    const StretchTable empty;
    const DictionaryNibbles d = chooseDictionary(empty, {.tries = 100, .threads = 2, .seed = 1});
    EXPECT_EQ(d, DictionaryNibbles{});
    EXPECT_EQ(stretchesSize(empty, d), 0u);
}

}  // namespace
}  // namespace chipcrush::test
