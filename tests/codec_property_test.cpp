// Properties over seeded random command streams: every code is well formed,
// a decoder gets every command back in order, and the fast dictionary codec
// writes exactly what the literal reference model writes.

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "DictCodecReference.h"
#include "codec/DictCodec.h"
#include "codec/RleCodec.h"
#include "support/SharedLogs.h"

namespace chipcrush::test {
namespace {

constexpr std::uint32_t kSeeds = 60;

// The largest payload length of any nibble block in a run-length stream of
// bare commands (no operands to skip).
unsigned largestPayload(std::span<const std::uint8_t> packed)
{
    unsigned largest = 0;
    for (std::size_t i = 0; i + 1 < packed.size();) {
        const std::uint8_t b = packed[i];
        if (b == format::kNibbleBlock) {
            largest = std::max<unsigned>(largest, packed[i + 1]);
            i += 2u + packed[i + 1];
        } else {
            i += (b >= format::kRunCode && b <= format::kRunCodeLast) ? 2 : 1;
        }
    }
    return largest;
}

void expectRunLengthRoundTrip(const Script& script, bool withOperands)
{
    const Packed packed = pack<RleCodec>(script);
    const Decoded decoded = decodeRunLength(packed.bytes, withOperands);
    ASSERT_EQ(decoded.fault, "");
    ASSERT_EQ(decoded.stream, streamOf(script));
}

void expectDictionaryMatchesReference(const Script& script, bool withOperands)
{
    const Packed fast = pack<DictCodec>(script);
    const Packed reference = pack<DictCodecReference>(script);
    ASSERT_EQ(fast.bytes, reference.bytes);
    ASSERT_EQ(fast.dictionary, reference.dictionary);
    const Decoded decoded = decodeDictionary(fast.bytes, fast.dictionary, withOperands);
    ASSERT_EQ(decoded.fault, "");
    ASSERT_EQ(decoded.stream, streamOf(script));
}

TEST(CodecProperty, RunLengthGivesEveryCommandBack)
{
    bool reachedFullBlock = false;
    for (const StreamShape& shape : kStreamShapes) {
        for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << shape.name << " seed " << seed);
            const Script script = shape.build(seed);
            expectRunLengthRoundTrip(script, false);
            reachedFullBlock |= largestPayload(pack<RleCodec>(script).bytes) == format::kMaxNibblePayload;
        }
    }
    // The streams near the block limit must actually reach it.
    EXPECT_TRUE(reachedFullBlock);
}

// A walk may hand over a stretch of DAC commands in one call; the output
// must not depend on how the stream is cut into such calls.
TEST(CodecProperty, RunLengthStretchCallsWriteWhatSingleCommandsWrite)
{
    for (const StreamShape& shape : kStreamShapes) {
        for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << shape.name << " seed " << seed);
            const Script script = shape.build(seed);
            OutputBuffer out;
            RleCodec codec(out);
            tools::Rng rng(seed);
            feedInBulk(codec, script, {randomPieces(rng), BulkFeed::Others::OneByOne});
            ASSERT_EQ(out.release(), pack<RleCodec>(script).bytes);
        }
    }
}

// Every stretch length up to past two blocks, followed by an absorbed run of
// every length around the split, with and without a 0x88 at the stretch end.
TEST(CodecProperty, RunLengthAbsorbedRunsNearTheBlockLimit)
{
    for (unsigned stretch = 240; stretch <= 520; stretch += 1) {
        for (const unsigned run : {3u, 4u, 100u, 200u, 255u, 256u}) {
            for (const bool ambiguousEnd : {false, true}) {
                Script s;
                for (unsigned i = 0; i < stretch; ++i)
                    s.push_back(i % 3 == 0 ? 0x81 : (i % 3 == 1 ? 0x82 : 0x83));
                if (ambiguousEnd)
                    s.back() = format::kAmbiguousPairEnd;
                s.insert(s.end(), run, 0x85);
                s.insert(s.end(), {0x86, 0x86, 0x87, 0x52});
                SCOPED_TRACE(testing::Message() << "stretch " << stretch << " run " << run << " 0x88 " << ambiguousEnd);
                expectRunLengthRoundTrip(s, false);
            }
        }
    }
}

struct ReferenceCorners {
    int wrapping = 0;  // references that run past position 255
    int full = 0;      // references of 256 commands
};

ReferenceCorners cornersOf(std::span<const std::uint8_t> packed)
{
    ReferenceCorners corners;
    for (std::size_t i = 0; i + 2 < packed.size(); ++i) {
        if (packed[i] != format::kDictionaryReference)
            continue;
        corners.wrapping += packed[i + 1] + packed[i + 2] >= static_cast<int>(format::kDictionarySize);
        corners.full += packed[i + 2] == format::kMaxReference - 1;
        i += 2;
    }
    return corners;
}

TEST(CodecProperty, DictionaryMatchesReferenceModel)
{
    ReferenceCorners reached;
    for (const StreamShape& shape : kStreamShapes) {
        for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << shape.name << " seed " << seed);
            const Script script = shape.build(seed);
            expectDictionaryMatchesReference(script, false);
            const ReferenceCorners corners = cornersOf(pack<DictCodec>(script).bytes);
            reached.wrapping += corners.wrapping;
            reached.full += corners.full;
        }
    }
    // The streams must reach the corners they were built for.
    EXPECT_GT(reached.wrapping, 10);
    EXPECT_GT(reached.full, 10);
}

// A dictionary of one command at all but two positions: each match of that
// command carries some 250 candidates that drop out one by one at the others.
TEST(CodecProperty, DictionaryManyCandidatesMatchReference)
{
    Script s = concat({repeat(0x81, 128), {0x82}, repeat(0x81, 127), {0x52}});
    StreamGenerator gen(7);
    for (int i = 0; i < 400; ++i) {
        s.insert(s.end(), gen.pick(1, 300), 0x81);
        if (gen.pick(0, 3) == 0)
            s.push_back(0x82);
        if (gen.pick(0, 5) == 0)
            s.push_back(gen.pick(0, 1) == 0 ? kFlush : 0x62);
    }
    s.push_back(0x66);
    expectDictionaryMatchesReference(s, false);
}

TEST(CodecProperty, RealLogsRoundTripAndMatchReference)
{
    for (const char* name : kSharedLogs) {
        SCOPED_TRACE(name);
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Script script = scriptFromVgm(readSharedLog(name));
        ASSERT_FALSE(script.empty());
        expectRunLengthRoundTrip(script, true);
        expectDictionaryMatchesReference(script, true);
    }
}

}  // namespace
}  // namespace chipcrush::test
