// DictCodec::putDacCommands against the literal reference model: a stretch
// taken in one call, or cut anywhere, must write what one putCommand() per
// command writes, and leave the same dictionary.

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "CodecTestSupport.h"
#include "DictCodecReference.h"
#include "codec/DictCodec.h"
#include "support/SharedLogs.h"

namespace chipcrush::test {
namespace {

constexpr std::uint32_t kSeeds = 60;

enum class Feeding { WholeStretches, RandomCuts };

void expectStretchesMatchReference(const Script& script, std::uint32_t seed)
{
    const Packed reference = pack<DictCodecReference>(script);
    for (const Feeding feeding : {Feeding::WholeStretches, Feeding::RandomCuts}) {
        SCOPED_TRACE(feeding == Feeding::WholeStretches ? "whole stretches" : "random cuts");
        OutputBuffer out;
        DictCodec codec(out);
        tools::Rng rng(seed);
        // Whole stretches, and the non-DAC commands between them with their
        // operands in one call, as the walk passes them; or random cuts.
        if (feeding == Feeding::WholeStretches)
            feedInBulk(codec, script, {});
        else
            feedInBulk(codec, script, {randomPieces(rng), BulkFeed::Others::OneByOne});
        ASSERT_EQ(out.release(), reference.bytes);
        ASSERT_EQ(*codec.dictionary(0), reference.dictionary);
    }
}

// A full dictionary built from `held` commands only, then stretches drawn
// from all sixteen: commands absent from it start no match (cases C then B),
// including as the last command of a stretch.
Script fullDictionaryMissing(std::uint64_t seed, unsigned held)
{
    tools::Rng rng(seed);
    const auto pick = [&](unsigned below) { return rng.below(below); };
    Script s;
    for (unsigned k = 0; k < format::kDictionarySize; ++k)
        s.push_back(format::dacCommand(pick(held)));
    s.push_back(0x62);
    for (int stretch = 0; stretch < 300; ++stretch) {
        const unsigned length = 1 + pick(stretch % 7 == 0 ? 300 : 12);
        for (unsigned j = 0; j < length; ++j)
            s.push_back(format::dacCommand(pick(j % 3 == 0 ? 16 : held)));
        s.push_back(pick(4) == 0 ? kFlush : 0x52);
        if (s.back() == 0x52)
            s.insert(s.end(), {kOperand | 0x2A, kOperand | 0x80});
    }
    s.push_back(0x66);
    return s;
}

// The shared shapes, and full dictionaries that miss commands.
const std::vector<StreamShape> kShapes = [] {
    std::vector<StreamShape> shapes(std::begin(kStreamShapes), std::end(kStreamShapes));
    shapes.insert(shapes.end(),
                  {
                      {"full, 4 commands held", [](std::uint64_t seed) { return fullDictionaryMissing(seed, 4); }},
                      {"full, 12 commands held", [](std::uint64_t seed) { return fullDictionaryMissing(seed, 12); }},
                      {"full, 1 command held", [](std::uint64_t seed) { return fullDictionaryMissing(seed, 1); }},
                  });
    return shapes;
}();

TEST(DictFastPath, StretchCallsMatchReferenceOnGeneratedStreams)
{
    for (const StreamShape& shape : kShapes) {
        for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << shape.name << " seed " << seed);
            expectStretchesMatchReference(shape.build(seed), seed);
        }
    }
}

TEST(DictFastPath, StretchCallsMatchReferenceOnRealLogs)
{
    for (const char* name : kSharedLogs) {
        SCOPED_TRACE(name);
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Script script = scriptFromVgm(readSharedLog(name));
        ASSERT_FALSE(script.empty());
        expectStretchesMatchReference(script, 1);
    }
}

// The handmade corners of the stretch walk, each one stretch after a setup.
TEST(DictFastPath, StretchCorners)
{
    const Script fill = [] {
        Script s;
        for (unsigned k = 0; k < format::kDictionarySize; ++k)
            s.push_back(format::dacCommand(1 + k % 5));  // 0x81..0x85 only
        s.push_back(0x62);
        return s;
    }();
    const struct {
        const char* name;
        Script script;
    } cases[] = {
        {"absent command last in its stretch, then a non-DAC command", concat({fill, {0x81, 0x82, 0x8A, 0x62, 0x66}})},
        {"absent command last, then a flush", concat({fill, {0x8A, kFlush, 0x81, 0x66}})},
        {"two absent commands in a row", concat({fill, {0x8A, 0x8B, 0x8C, 0x81, 0x82, 0x83, 0x84, 0x62, 0x66}})},
        {"absent command right after a reference",
         concat({fill, {0x81, 0x82, 0x83, 0x84, 0x85, 0x81, 0x8E, 0x81, 0x66}})},
        {"match of 256 in one stretch, then more", concat({fill, repeat(0x81, 1), fill, {0x66}})},
        {"repeat limit inside a stretch", concat({repeat(0x83, 300), {0x84, 0x83, 0x83, 0x62, 0x66}})},
        {"dictionary fills mid-stretch",
         concat({repeat(0x81, 100), {0x82}, repeat(0x83, 100), {0x84}, repeat(0x85, 100), {0x81, 0x8F, 0x8F, 0x66}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectStretchesMatchReference(c.script, 3);
    }
}

}  // namespace
}  // namespace chipcrush::test
