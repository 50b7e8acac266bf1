// The bulk paths of run-length packing against one call per byte: the
// codec's putDacCommands() and putOtherCommands() against putCommand() and
// writeByte(), over seeded streams built to reach every limit of the codec.
// (The walk of pack() against a byte-by-byte walk is in pack_stream_test.)

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "CodecTestSupport.h"
#include "codec/RleCodec.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

constexpr std::uint32_t kSeeds = 200;

// Command streams made of the pieces the bulk paths must cut right: runs
// around the run code's limits, mixed stretches (pairs but no run of three)
// around the write size and the block limit, 0x88 at a stretch's end, runs
// absorbed into the stretch before them, and non-DAC commands with operands.
class EdgeStreams {
public:
    explicit EdgeStreams(std::uint64_t seed) : rng_(seed) {}

    [[nodiscard]] Script make()
    {
        Script s;
        for (std::size_t pieces = pick(1, 60); pieces > 0; --pieces) {
            switch (pick(0, 6)) {
            case 0: separator(s); break;
            case 1:
            case 2: run(s); break;
            default: mixed(s); break;
            }
        }
        s.push_back(0x66);
        return s;
    }

private:
    void run(Script& s)
    {
        static constexpr std::array<unsigned, 12> kLengths{1, 2, 3, 4, 254, 255, 256, 257, 258, 511, 512, 513};
        append(s, repeat(other(s), kLengths[pick(0, kLengths.size() - 1)]));
    }

    // Lengths near the write size (507 commands, payload 254), the block
    // limit (510, payload 255) and twice that, or short ones.
    void mixed(Script& s)
    {
        const unsigned length = pick(0, 2) == 0 ? pick(1, 40) : (pick(0, 1) == 0 ? pick(500, 515) : pick(1010, 1025));
        const unsigned alphabet = pick(2, 16);
        for (unsigned n = 0; n < length; ++n) {
            const bool pair =
                pick(0, 3) == 0 && !s.empty() && format::isDacCommand(static_cast<std::uint8_t>(s.back()));
            s.push_back(pair && !endsInTwoCopies(s) ? s.back() : other(s, alphabet));
        }
        if (pick(0, 2) == 0)
            s.push_back(format::kAmbiguousPairEnd);
    }

    void separator(Script& s)
    {
        switch (pick(0, 3)) {
        case 0: s.push_back(kFlush); break;
        case 1: s.push_back(0x62); break;
        case 2: append(s, {0x52, kOperand | 0x2A, operand()}); break;
        default: append(s, {0x61, operand(), operand(), 0x70}); break;
        }
    }

    // A DAC command other than the last step, so a piece starts where it is
    // meant to (a run of exactly its length).
    Step other(const Script& s, unsigned alphabet = 16)
    {
        const Step c = format::dacCommand(pick(0, alphabet - 1));
        return !s.empty() && s.back() == c ? format::dacCommand(c + 1u) : c;
    }

    Step operand() { return static_cast<Step>(kOperand | pick(0, 255)); }
    static bool endsInTwoCopies(const Script& s) { return s.size() >= 2 && s[s.size() - 1] == s[s.size() - 2]; }
    static void append(Script& s, const Script& more) { s.insert(s.end(), more.begin(), more.end()); }
    unsigned pick(unsigned lo, std::size_t hi) { return rng_.between(lo, static_cast<std::uint32_t>(hi)); }

    tools::Rng rng_;
};

// DAC commands in pieces whose lengths sit around the 16-byte blocks of the
// scans, each non-DAC command with its operands in one call.
BulkFeed bulkPieces(tools::Rng& rng)
{
    static constexpr std::array<std::size_t, 12> kPieces{1, 2, 3, 15, 16, 17, 18, 19, 33, 34, 300, SIZE_MAX};
    return {[&rng](std::size_t) { return kPieces[rng.below(kPieces.size())]; }, BulkFeed::Others::EachCommand};
}

struct Reached {
    bool fullBlock = false;       // a nibble block of 255 payload bytes
    bool writeSizeBlock = false;  // one of 254
    bool longestRun = false;      // a run code of 256
    bool shortestRun = false;     // a run code of 3
    bool splitOn88 = false;       // a block followed by a plain 0x88
};

void noteReached(std::span<const std::uint8_t> packed, Reached& r)
{
    for (std::size_t i = 0; i + 1 < packed.size();) {
        const std::uint8_t b = packed[i];
        if (b == format::kNibbleBlock) {
            const unsigned length = packed[i + 1];
            r.fullBlock |= length == format::kMaxNibblePayload;
            r.writeSizeBlock |= length == format::kNibbleWritePayload;
            i += 2 + length;
            r.splitOn88 |= i < packed.size() && packed[i] == format::kAmbiguousPairEnd;
        } else if (b >= format::kRunCode && b <= format::kRunCodeLast) {
            r.longestRun |= packed[i + 1] == format::kMaxRun - 1;
            r.shortestRun |= packed[i + 1] == format::kMinRun - 1;
            i += 2;
        } else {
            ++i;
        }
    }
}

TEST(RleFastPath, BulkCallsWriteWhatOneCallPerByteWrites)
{
    Reached reached;
    for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        EdgeStreams streams(seed);
        const Script script = streams.make();
        const Bytes single = pack<RleCodec>(script).bytes;

        OutputBuffer out;
        RleCodec codec(out);
        tools::Rng rng(seed);
        feedInBulk(codec, script, bulkPieces(rng));
        ASSERT_EQ(out.release(), single);
        noteReached(single, reached);
    }
    // The streams must reach the limits they are built for.
    EXPECT_TRUE(reached.fullBlock);
    EXPECT_TRUE(reached.writeSizeBlock);
    EXPECT_TRUE(reached.longestRun);
    EXPECT_TRUE(reached.shortestRun);
    EXPECT_TRUE(reached.splitOn88);
}

}  // namespace
}  // namespace chipcrush::test
