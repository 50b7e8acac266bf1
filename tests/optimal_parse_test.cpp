// The exact parses behind -best, each checked against a plain dynamic program
// that tries every code at every position, and its output read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "CodecTestSupport.h"
#include "codec/DictParse.h"
#include "codec/OptimalRle.h"
#include "codec/RleCodec.h"
#include "search/DictionarySearch.h"
#include "support/SharedLogs.h"
#include "support/Stretches.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

using format::dacCommand;

// Run-length mode: plain (1 byte), run of 3..256 (2), nibble block of 6..510
// (2 + ceil(N / 2)), never an even block ending in 0x88.
std::uint64_t naiveRleSize(const Bytes& s)
{
    std::vector<std::uint64_t> cost(s.size() + 1, 0);
    for (std::size_t i = 1; i <= s.size(); ++i) {
        std::uint64_t best = cost[i - 1] + 1;
        for (std::size_t k = 2; k <= std::min<std::size_t>(256, i) && s[i - k] == s[i - 1]; ++k)
            if (k >= 3)
                best = std::min(best, cost[i - k] + 2);
        for (std::size_t n = 6; n <= std::min<std::size_t>(510, i); ++n)
            if (n % 2 == 1 || s[i - 1] != 0x88)
                best = std::min(best, cost[i - n] + 2 + (n + 1) / 2);
        cost[i] = best;
    }
    return cost[s.size()];
}

// Dictionary mode: plain (1 byte) or a reference (3) to any 4..256 entries
// read from some position on, modulo 256.
std::uint64_t naiveDictSize(const Bytes& s, const DictionaryNibbles& d)
{
    // common[p]: commands ending at the current one that equal the entries ending at p.
    std::vector<std::size_t> common(256, 0), next(256);
    std::vector<std::uint64_t> cost(s.size() + 1, 0);
    for (std::size_t i = 1; i <= s.size(); ++i) {
        std::size_t longest = 0;
        for (std::size_t p = 0; p < 256; ++p) {
            next[p] = (s[i - 1] & 0x0F) == d[p] ? common[(p + 255) % 256] + 1 : 0;
            longest = std::max(longest, next[p]);
        }
        common.swap(next);
        std::uint64_t best = cost[i - 1] + 1;
        for (std::size_t k = 4; k <= std::min<std::size_t>({256, longest, i}); ++k)
            best = std::min(best, cost[i - k] + 3);
        cost[i] = best;
    }
    return cost[s.size()];
}

Bytes fromNibbles(std::initializer_list<unsigned> nibbles)
{
    Bytes s;
    for (const unsigned n : nibbles)
        s.push_back(dacCommand(n));
    return s;
}

// Stretches with few distinct commands, so that runs, 0x88 endings and
// dictionary matches are common; bursts of one command make long runs.
Bytes randomStretch(tools::Rng& rng, std::size_t length, unsigned alphabet)
{
    Bytes s;
    while (s.size() < length) {
        const auto c = dacCommand(8 + rng.below(alphabet));  // 0x88 is always among them
        const std::size_t copies = rng.below(8) == 0 ? 1 + rng.below(300) : 1;
        s.insert(s.end(), std::min(copies, length - s.size()), static_cast<std::uint8_t>(c));
    }
    return s;
}

void expectRleParse(OptimalRleParser& parser, const Bytes& s)
{
    const std::uint64_t naive = naiveRleSize(s);
    EXPECT_EQ(parser.size(s), naive);
    OutputBuffer out;
    parser.write(s, out);
    EXPECT_EQ(out.size(), naive);
    const Decoded decoded = decodeRunLength(out.bytes());
    EXPECT_EQ(decoded.fault, "");
    EXPECT_EQ(decoded.stream, s);
}

TEST(OptimalRle, EdgesHaveTheirExactSize)
{
    struct Case {
        const char* name;
        Bytes stretch;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"510 commands are one block", alternating<Bytes>(510), 2 + 255},
        {"511 commands are a block and a command", alternating<Bytes>(511), 2 + 255 + 1},
        {"1020 commands are two blocks", alternating<Bytes>(1020), 2 * (2 + 255)},
        {"six ending in 0x88 cannot be a block", fromNibbles({1, 2, 1, 2, 1, 8}), 6},
        {"seven ending in 0x88 are a block", fromNibbles({1, 2, 1, 2, 1, 2, 8}), 2 + 4},
        {"eight ending in 0x88: a block of seven and a command", fromNibbles({1, 2, 1, 2, 1, 2, 1, 8}), 2 + 4 + 1},
        {"0x88 elsewhere is no obstacle", fromNibbles({8, 8, 1, 8, 2, 3}), 2 + 3},
        {"run of 256", Bytes(256, 0x85), 2},
        {"run of 257", Bytes(257, 0x85), 3},
        {"run of 258 is a run and a pair", Bytes(258, 0x85), 4},
        {"run of 3", Bytes(3, 0x88), 2},
        {"a short run inside a mixed stretch is absorbed", fromNibbles({1, 2, 3, 5, 5, 5, 6, 7, 1, 2}), 2 + 5},
        {"a long run ends a block", concat<Bytes>({alternating<Bytes>(10), Bytes(40, 0x83)}), (2 + 5) + 2},
        {"one command", {0x80}, 1},
        {"nothing", {}, 0},
    };
    OptimalRleParser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(naiveRleSize(c.stretch), c.size);
        expectRleParse(parser, c.stretch);
    }
}

TEST(OptimalRle, RandomStretchesMatchTheNaiveProgram)
{
    tools::Rng rng(14);
    OptimalRleParser parser;  // reused, as the codec does
    for (int round = 0; round < 300; ++round) {
        const unsigned alphabet = std::array<unsigned, 4>{1, 2, 3, 8}[round % 4];
        const Bytes s = randomStretch(rng, 1 + rng.below(1500), alphabet);
        SCOPED_TRACE("round " + std::to_string(round));
        expectRleParse(parser, s);
        if (HasFailure())
            return;
    }
}

TEST(OptimalRle, EveryStretchOfRealAndGeneratedLogsIsOptimal)
{
    std::vector<std::pair<std::string, Bytes>> logs{{"DAC-heavy", tools::dacHeavyVgm(300'000, 5)},
                                                    {"random", tools::randomVgm(9)}};
    for (const char* name : {"victory.vgm", "contrah.vgm"})
        if (missingSharedLog(name).empty())
            logs.emplace_back(name, readSharedLog(name));
    OptimalRleParser parser;
    for (const auto& [name, log] : logs) {
        std::unordered_set<std::string> seen;  // real logs repeat their stretches
        for (const Bytes& s : stretchesOf(log))
            if (seen.insert(std::string(s.begin(), s.end())).second && parser.size(s) != naiveRleSize(s)) {
                ADD_FAILURE() << name << ": a stretch of " << s.size() << " commands";
                return;
            }
        EXPECT_GT(seen.size(), 50u) << name;  // the scan found the stretches
    }
}

TEST(OptimalRleCodec, StretchesEndAtOtherCommandsAndFlushes)
{
    // 0x52 ends a stretch, the flush ends the next: each is parsed on its own.
    const Script script = concat<Script>(
        {{0x81, 0x82, 0x81, 0x82, 0x81, 0x82}, {0x52, kOperand | 0x85}, {0x85, 0x85, 0x85, kFlush, 0x85, 0x85, 0x66}});
    const Packed packed = pack<OptimalRleCodec>(script);
    EXPECT_EQ(packed.bytes, (Bytes{0x4E, 0x03, 0x21, 0x21, 0x21, 0x52, 0x85, 0xA5, 0x02, 0x85, 0x85, 0x66}));
    EXPECT_FALSE(packed.hasDictionary);
}

void expectDictParse(const Bytes& s, const DictionaryNibbles& d)
{
    const DictionaryMatcher matcher(d);
    const std::uint64_t naive = naiveDictSize(s, d);
    EXPECT_EQ(dictParseSize(matcher, s), naive);

    DictParser parser;
    OutputBuffer out;
    DictionaryEntries entries;
    entries.fill(format::kEmptyEntry);
    parser.write(matcher, s, out, d, entries);
    EXPECT_EQ(out.size(), naive);
    // Only the positions read are filled, so a reference anywhere else fails.
    const Decoded decoded = decodeDictionary(out.bytes(), entries);
    EXPECT_EQ(decoded.fault, "");
    EXPECT_EQ(decoded.stream, s);
}

TEST(DictParse, RandomStretchesMatchTheNaiveProgram)
{
    tools::Rng rng(2);
    for (int round = 0; round < 200; ++round) {
        const unsigned alphabet = 2 + round % 3;
        DictionaryNibbles d;
        for (std::uint8_t& e : d)
            e = static_cast<std::uint8_t>(8 + rng.below(alphabet));
        Bytes s = randomStretch(rng, 1 + rng.below(600), alphabet);
        // Pieces of the dictionary itself, some across its end.
        for (int piece = 0; piece < 3; ++piece) {
            const std::size_t at = rng.below(256), length = 1 + rng.below(300);
            for (std::size_t k = 0; k < length; ++k)
                s.push_back(dacCommand(d[(at + k) % 256]));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        expectDictParse(s, d);
        if (HasFailure())
            return;
    }
}

TEST(DictParse, ManyStretchesAtOnceGiveEachItsOwnSize)
{
    // Batches of every size around the four side-by-side parses, with empty,
    // short and ring-wrapping (over 512 commands) stretches among them.
    tools::Rng rng(4);
    DictionaryNibbles d;
    for (std::uint8_t& e : d)
        e = static_cast<std::uint8_t>(8 + rng.below(3));
    const DictionaryMatcher matcher(d);
    for (const std::size_t count : {0, 1, 3, 4, 5, 8, 9, 41}) {
        std::vector<Bytes> stretches;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t length = k % 7 == 6 ? 0 : k % 5 == 4 ? 1 + rng.below(3) : rng.below(1200);
            stretches.push_back(randomStretch(rng, length, 3));
            if (k % 3 == 0)  // a piece of the dictionary across its end: long references
                for (std::size_t j = 0; j < 300; ++j)
                    stretches.back().push_back(dacCommand(d[(200 + j) % 256]));
        }
        const std::vector<std::span<const std::uint8_t>> spans(stretches.begin(), stretches.end());
        std::vector<std::uint64_t> sizes(count, UINT64_MAX);
        dictParseSizes(matcher, spans, sizes);
        for (std::size_t k = 0; k < count; ++k)
            EXPECT_EQ(sizes[k], naiveDictSize(stretches[k], d)) << count << " stretches, #" << k;
    }
}

TEST(DictParse, ReferencesWrapAtTheEndOfTheDictionary)
{
    DictionaryNibbles d{};
    for (std::size_t k = 0; k < 12; ++k)
        d[(250 + k) % 256] = static_cast<std::uint8_t>(k + 1);
    const DictionaryMatcher matcher(d);
    DictParser parser;
    OutputBuffer out;
    DictionaryEntries entries;
    entries.fill(format::kEmptyEntry);
    const Bytes s = fromNibbles({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    parser.write(matcher, s, out, d, entries);
    EXPECT_EQ(out.release(), (Bytes{0x4D, 250, 11}));
    for (std::size_t p = 0; p < 256; ++p)
        EXPECT_EQ(entries[p], (p >= 250 || p < 6) ? dacCommand(d[p]) : format::kEmptyEntry) << p;

    // A dictionary of one command: 300 copies are references of 256 and 44.
    DictionaryNibbles same;
    same.fill(5);
    expectDictParse(Bytes(300, 0x85), same);
    EXPECT_EQ(dictParseSize(DictionaryMatcher(same), Bytes(300, 0x85)), 6u);
    EXPECT_EQ(dictParseSize(DictionaryMatcher(same), Bytes(3, 0x85)), 3u);  // too short for a reference
}

TEST(DictParse, NoStretchGoesBelowTheFloorAndEqualCommandsReachIt)
{
    // Equal commands under a dictionary of that one command reach the floor
    // at every length, the ones just past a multiple of 256 among them (a
    // reference and a plain command or two); no other parse goes below it.
    DictionaryNibbles same;
    same.fill(0);
    const DictionaryMatcher sameMatcher(same);
    for (std::size_t length = 0; length <= 1030; ++length)
        ASSERT_EQ(dictParseSize(sameMatcher, Bytes(length, 0x80)), dictParseFloor(length)) << length << " commands";
    EXPECT_EQ(dictParseFloor(257), 4u);
    EXPECT_EQ(dictParseFloor(258), 5u);
    EXPECT_EQ(dictParseFloor(259), 6u);
    tools::Rng rng(6);
    for (int round = 0; round < 100; ++round) {
        DictionaryNibbles d;
        for (std::uint8_t& e : d)
            e = static_cast<std::uint8_t>(rng.below(2));
        const Bytes s = randomStretch(rng, 1 + rng.below(2000), 2);
        ASSERT_GE(dictParseSize(DictionaryMatcher(d), s), dictParseFloor(s.size())) << "round " << round;
    }
}

TEST(StretchCodec, AStretchPastTheLongestIsParsedInPartsHoweverItComes)
{
    // Past kLongestStretch commands a stretch is cut into parts of that many,
    // counted from its start: the same whether the walk hands it over at
    // once, in uneven pieces or a command at a time, and the same as the
    // parts parsed one by one. Both -best codecs, and the search's table.
    constexpr std::size_t kPart = kLongestStretch;
    tools::Rng rng(12);
    const Bytes stretch = randomStretch(rng, 2 * kPart + 300, 3);
    const std::vector<std::span<const std::uint8_t>> parts{std::span(stretch).first(kPart),
                                                           std::span(stretch).subspan(kPart, kPart),
                                                           std::span(stretch).subspan(2 * kPart)};
    DictionaryNibbles d;
    for (std::uint8_t& e : d)
        e = static_cast<std::uint8_t>(8 + rng.below(3));
    const auto fed = [&](auto& codec, OutputBuffer& out, int how) {
        if (how == 0) {
            codec.putDacCommands(stretch);
        } else if (how == 1) {
            for (std::size_t from = 0; from < stretch.size();) {
                const std::size_t n = std::min<std::size_t>(stretch.size() - from, 1 + rng.below(100'000));
                codec.putDacCommands(std::span(stretch).subspan(from, n));
                from += n;
            }
        } else {
            for (const std::uint8_t c : stretch)
                codec.putCommand(c);
        }
        codec.putCommand(0x66);
        return out.release();
    };
    Bytes rleParts, dictParts;
    {
        OptimalRleParser rle;
        OutputBuffer out;
        DictParser dict;
        OutputBuffer dictOut;
        DictionaryEntries entries;
        for (const auto part : parts) {
            rle.write(part, out);
            dict.write(DictionaryMatcher(d), part, dictOut, d, entries);
        }
        out.append(0x66);
        dictOut.append(0x66);
        rleParts = out.release();
        dictParts = dictOut.release();
    }
    for (const int how : {0, 1, 2}) {
        SCOPED_TRACE("fed in the way " + std::to_string(how));
        OutputBuffer out;
        OptimalRleCodec rle(out);
        EXPECT_TRUE(fed(rle, out, how) == rleParts);
        OutputBuffer dictOut;
        DictParseCodec dict(dictOut, d);
        EXPECT_TRUE(fed(dict, dictOut, how) == dictParts);
        OutputBuffer unused;
        StretchTable table;
        StretchCollector collector(unused, table);
        (void)fed(collector, unused, how);
        ASSERT_EQ(table.size(), 3u);
        EXPECT_EQ(table.length(2), 300u);
    }

    // Runs of 1,387 (2^18 - 1 = 189 x 1,387): the first cut leaves one
    // command of a run before it, and the parts take a byte more than the
    // plain codec's runs of 256. -best is never larger: the plain codec's
    // encoding of that stretch goes out.
    Bytes runs;
    for (std::size_t k = 0; runs.size() < 2 * kPart + 500; ++k)
        runs.insert(runs.end(), 1387, k % 2 == 0 ? 0x81 : 0x82);
    OptimalRleParser parser;
    const std::uint64_t inParts = parser.size(std::span(runs).first(kPart)) +
                                  parser.size(std::span(runs).subspan(kPart, kPart)) +
                                  parser.size(std::span(runs).subspan(2 * kPart));
    OutputBuffer plainOut;
    RleCodec plain(plainOut);
    plain.putDacCommands(runs);
    plain.putCommand(0x66);
    const Bytes plainBytes = plainOut.release();
    ASSERT_GT(inParts + 1, plainBytes.size());
    OutputBuffer out;
    OptimalRleCodec best(out);
    best.putDacCommands(runs);
    best.putCommand(0x66);
    EXPECT_TRUE(out.release() == plainBytes);
}

}  // namespace
}  // namespace chipcrush::test
