// DictCodec::putDacCommands against the literal reference model: a stretch
// taken in one call, or cut anywhere, must write what one putCommand() per
// command writes, and leave the same dictionary.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "CodecTestSupport.h"
#include "DictCodecReference.h"
#include "codec/DictCodec.h"

namespace chipcrush::test {
namespace {

constexpr std::uint32_t kSeeds = 60;

// Every stretch of DAC commands in one call, and the non-DAC commands between
// them with their operands in another, as the walk passes them.
void feedWholeStretches(DictCodec& codec, const Script& script)
{
    Bytes pending;
    bool dac = false;
    const auto pass = [&] {
        if (dac)
            codec.putDacCommands(pending);
        else if (!pending.empty())
            codec.putOtherCommands(pending);
        pending.clear();
    };
    for (const Step step : script) {
        if (step == kFlush) {
            pass();
            codec.flush();
            continue;
        }
        const auto byte = static_cast<std::uint8_t>(step);
        const bool isOperand = (step & kOperand) != 0;
        if (!isOperand && format::isDacCommand(byte) != dac) {
            pass();
            dac = !dac;
        }
        pending.push_back(byte);
    }
    pass();
}

enum class Feeding { WholeStretches, RandomCuts };

void expectStretchesMatchReference(const Script& script, std::uint32_t seed)
{
    const Packed reference = pack<DictCodecReference>(script);
    for (const Feeding feeding : {Feeding::WholeStretches, Feeding::RandomCuts}) {
        SCOPED_TRACE(feeding == Feeding::WholeStretches ? "whole stretches" : "random cuts");
        OutputBuffer out;
        DictCodec codec(out);
        if (feeding == Feeding::WholeStretches) {
            feedWholeStretches(codec, script);
        } else {
            std::mt19937 rng(seed);
            feedInStretches(codec, script, rng);
        }
        ASSERT_EQ(out.release(), reference.bytes);
        ASSERT_EQ(*codec.dictionary(0), reference.dictionary);
    }
}

// A full dictionary built from `held` commands only, then stretches drawn
// from all sixteen: commands absent from it start no match (cases C then B),
// including as the last command of a stretch.
Script fullDictionaryMissing(std::uint32_t seed, unsigned held)
{
    std::mt19937 rng(seed);
    const auto pick = [&](unsigned below) { return std::uniform_int_distribution<unsigned>(0, below - 1)(rng); };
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

struct ShapeCase {
    const char* name;
    Script (*build)(std::uint32_t seed);
};

const ShapeCase kShapeCases[] = {
    {"mixed", [](std::uint32_t seed) { return StreamGenerator(seed).mixed(StreamGenerator(seed).pick(1, 120)); }},
    {"near the block limit",
     [](std::uint32_t seed) { return StreamGenerator(seed).nearBlockLimit(StreamGenerator(seed).pick(1, 40)); }},
    {"many candidates",
     [](std::uint32_t seed) { return StreamGenerator(seed).manyCandidates(StreamGenerator(seed).pick(1, 200)); }},
    {"periodic", [](std::uint32_t seed) { return StreamGenerator(seed).periodic(StreamGenerator(seed).pick(1, 60)); }},
    {"repeats", [](std::uint32_t seed) { return StreamGenerator(seed).repeats(StreamGenerator(seed).pick(1, 8)); }},
    {"full, 4 commands held", [](std::uint32_t seed) { return fullDictionaryMissing(seed, 4); }},
    {"full, 12 commands held", [](std::uint32_t seed) { return fullDictionaryMissing(seed, 12); }},
    {"full, 1 command held", [](std::uint32_t seed) { return fullDictionaryMissing(seed, 1); }},
};

TEST(DictFastPath, StretchCallsMatchReferenceOnGeneratedStreams)
{
    for (const ShapeCase& shape : kShapeCases) {
        for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << shape.name << " seed " << seed);
            expectStretchesMatchReference(shape.build(seed), seed);
        }
    }
}

TEST(DictFastPath, StretchCallsMatchReferenceOnRealLogs)
{
    if (!std::filesystem::is_directory(CHIPCRUSH_SHARED_VGM))
        GTEST_SKIP() << "no shared VGM logs at " << CHIPCRUSH_SHARED_VGM;
    for (const char* name : {"victory.vgm", "contrah.vgm", "shinobi01.vgm", "fatality.vgm"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path path = std::filesystem::path(CHIPCRUSH_SHARED_VGM) / name;
        std::ifstream in(path, std::ios::binary);
        const Bytes vgm{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const Script script = scriptFromVgm(vgm);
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
        {"absent command last in its stretch, then a non-DAC command", join({fill, {0x81, 0x82, 0x8A, 0x62, 0x66}})},
        {"absent command last, then a flush", join({fill, {0x8A, kFlush, 0x81, 0x66}})},
        {"two absent commands in a row", join({fill, {0x8A, 0x8B, 0x8C, 0x81, 0x82, 0x83, 0x84, 0x62, 0x66}})},
        {"absent command right after a reference",
         join({fill, {0x81, 0x82, 0x83, 0x84, 0x85, 0x81, 0x8E, 0x81, 0x66}})},
        {"match of 256 in one stretch, then more", join({fill, repeat(0x81, 1), fill, {0x66}})},
        {"repeat limit inside a stretch", join({repeat(0x83, 300), {0x84, 0x83, 0x83, 0x62, 0x66}})},
        {"dictionary fills mid-stretch",
         join({repeat(0x81, 100), {0x82}, repeat(0x83, 100), {0x84}, repeat(0x85, 100), {0x81, 0x8F, 0x8F, 0x66}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectStretchesMatchReference(c.script, 3);
    }
}

}  // namespace
}  // namespace chipcrush::test
