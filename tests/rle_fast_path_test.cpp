// The bulk paths of run-length packing against one call per byte: the
// codec's putDacCommands() and putOtherCommands() against putCommand() and
// writeByte(), and the walk of pack() against a walk that feeds every byte
// on its own, over seeded streams built to reach every limit of the codec.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "CodecTestSupport.h"
#include "codec/DictCodec.h"
#include "codec/RleCodec.h"
#include "driver/Packer.h"
#include "support/HandmadeVgm.h"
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
    explicit EdgeStreams(std::uint32_t seed) : rng_(seed) {}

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
    unsigned pick(unsigned lo, std::size_t hi)
    {
        return std::uniform_int_distribution<unsigned>(lo, static_cast<unsigned>(hi))(rng_);
    }

    std::mt19937 rng_;
};

// As feed(), but DAC commands go to putDacCommands() in pieces whose lengths
// sit around the 16-byte blocks of the scans, and a non-DAC command goes with
// its operands to putOtherCommands().
void feedInBulk(RleCodec& codec, const Script& script, std::mt19937& rng)
{
    static constexpr std::array<std::size_t, 12> kPieces{1, 2, 3, 15, 16, 17, 18, 19, 33, 34, 300, SIZE_MAX};
    Bytes pending;
    bool dac = false;
    auto pass = [&] {
        std::span<const std::uint8_t> rest(pending);
        if (!dac) {
            if (!rest.empty())
                codec.putOtherCommands(rest);
        } else {
            while (!rest.empty()) {
                const std::size_t n = kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
                codec.putDacCommands(rest.first(std::min(n, rest.size())));
                rest = rest.subspan(std::min(n, rest.size()));
            }
        }
        pending.clear();
    };
    for (const Step step : script) {
        const auto byte = static_cast<std::uint8_t>(step);
        if (step == kFlush) {
            pass();
            codec.flush();
            continue;
        }
        const bool isOperand = (step & kOperand) != 0;
        const bool isDac = !isOperand && format::isDacCommand(byte);
        if (!isOperand && (isDac != dac || !isDac)) {
            pass();
            dac = isDac;
        }
        pending.push_back(byte);
    }
    pass();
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
        std::mt19937 rng(seed);
        feedInBulk(codec, script, rng);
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

// What a walk that gives the codec every byte on its own, flushing at the
// loop point, produces: the packed stream, the loop's output position, the
// progress characters drawn (one at most per command, when pos * 10 /
// fileSize passes the count) and where a file cut short stops it.
struct ReferenceWalk {
    Bytes stream;
    std::uint32_t loopOut = 0;
    unsigned dots = 0;
    bool ended = false;                     // the end command was reached
    std::optional<std::size_t> cutCommand;  // the command running past the end
};

ReferenceWalk walkByteByByte(const Bytes& vgm, PackMode mode)
{
    const std::size_t size = vgm.size();
    const std::uint32_t dataStart = get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField;
    const std::uint32_t loopPos = get32(vgm, vgm::kLoopOffsetField) + vgm::kLoopOffsetField;
    OutputBuffer out;
    std::unique_ptr<Codec> codec;
    if (mode == PackMode::RunLength)
        codec = std::make_unique<RleCodec>(out);
    else
        codec = std::make_unique<DictCodec>(out);
    ReferenceWalk walk;
    walk.loopOut = loopPos;
    std::size_t pos = dataStart;
    for (;;) {
        walk.dots += pos * 10 / size > walk.dots;
        if (pos == loopPos) {
            codec->flush();
            walk.loopOut = static_cast<std::uint32_t>(dataStart + out.size());
        }
        if (pos >= size)
            break;
        const std::size_t commandPos = pos;
        const std::uint8_t c = vgm[pos++];
        codec->putCommand(c);
        if (c == vgm::kEndCommand) {
            walk.ended = true;
            break;
        }
        // Operand bytes; a data block cut inside its header has no length.
        const std::uint64_t length = vgm::commandLength(std::span(vgm).subspan(commandPos));
        std::uint64_t count = length == 0 ? UINT64_MAX : length - 1;
        if (size - pos < count) {
            walk.cutCommand = commandPos;
            break;
        }
        for (; count > 0; --count)
            codec->writeByte(vgm[pos++]);
    }
    walk.stream = out.release();
    return walk;
}

void expectWalkMatches(const Bytes& vgm, PackMode mode)
{
    const ReferenceWalk reference = walkByteByByte(vgm, mode);
    unsigned dots = 0;
    Result<PackedFile> result = pack(vgm, PackOptions{mode, [&] { ++dots; }, false});
    if (!reference.ended) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(dots, reference.dots);
        char at[32];
        std::snprintf(at, sizeof at, "at 0x%zX ", reference.cutCommand.value_or(0));
        const std::string expected = reference.cutCommand ? at : "ends before the end command";
        EXPECT_NE(result.error().message.find(expected), std::string::npos) << result.error().message;
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    const Bytes& packed = result.value().bytes;

    const std::size_t blockSize = mode == PackMode::RunLength ? 0 : format::kDictionaryBlockSize;
    const std::size_t streamStart = get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField + blockSize;
    ASSERT_GE(packed.size(), streamStart + reference.stream.size());
    const Bytes stream(packed.begin() + static_cast<std::ptrdiff_t>(streamStart),
                       packed.begin() + static_cast<std::ptrdiff_t>(streamStart + reference.stream.size()));
    ASSERT_EQ(stream, reference.stream);
    if (get32(vgm, vgm::kLoopOffsetField) != 0) {
        EXPECT_EQ(get32(packed, vgm::kLoopOffsetField) + vgm::kLoopOffsetField, reference.loopOut + blockSize);
    }
}

// The walk takes DAC stretches and runs of other commands in one call each,
// stopping at the loop point and at each progress step: over random files
// with loop points on any command, data blocks and every kind of command,
// whole and cut anywhere after the header.
TEST(RleFastPath, WalkFeedsWhatAByteByByteWalkFeeds)
{
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " seed " << seed);
            tools::RandomVgmOptions options;
            options.events = 20 + seed % 300;
            options.allowReserved = seed % 4 == 0;  // passed through like any command
            Bytes vgm = tools::randomVgm(seed, options);
            expectWalkMatches(vgm, mode);

            const std::size_t dataStart = get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField;
            put32(vgm, vgm::kGd3OffsetField, 0);  // else the tag's claim refuses the cut before the walk
            std::mt19937 cut(seed);
            vgm.resize(std::uniform_int_distribution<std::size_t>(dataStart + 1, vgm.size())(cut));
            SCOPED_TRACE(testing::Message() << "cut to " << vgm.size());
            expectWalkMatches(vgm, mode);
        }
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " DAC-heavy seed " << seed);
            expectWalkMatches(tools::dacHeavyVgm(std::size_t{1} << 18, seed), mode);
        }
    }
}

// A file cut short shows how far the walk got: the progress characters drawn
// before the error and the command it names. Cut at every position, small
// files pin each progress step and loop point the bulk steps must stop at.
TEST(RleFastPath, WalkCutAnywhereDrawsAndNamesWhatAByteByByteWalkDoes)
{
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        tools::RandomVgmOptions options;
        options.events = 12;
        Bytes whole = tools::randomVgm(seed, options);
        put32(whole, vgm::kGd3OffsetField, 0);  // else the tag's claim refuses the cut before the walk
        const std::size_t dataStart = get32(whole, vgm::kDataOffsetField) + vgm::kDataOffsetField;
        for (std::size_t size = dataStart + 1; size < whole.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " cut to " << size);
            const Bytes vgm(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            expectWalkMatches(vgm, PackMode::RunLength);
        }
    }
}

}  // namespace
}  // namespace chipcrush::test
