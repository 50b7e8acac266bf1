// The self-check compares whole pieces at once (runs of plain commands, run
// codes, nibble blocks word by word) and searches for the first difference
// only when a piece differs. Against a literal model over damaged originals:
// it must name exactly the command that the command-by-command comparison
// names.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "support/HandmadeVgm.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"

namespace chipcrush {
namespace {

using test::Bytes;

// The literal model: the first byte where `original` and the file restored
// from the packed file part, moved back to the start of the stream command
// holding it; a trailer byte names itself.
std::optional<std::uint32_t> modelMismatch(const Bytes& restored, const Bytes& original)
{
    const std::size_t common = std::min(restored.size(), original.size());
    const auto [r, o] =
        std::mismatch(restored.begin(), restored.begin() + static_cast<std::ptrdiff_t>(common), original.begin());
    const auto at = static_cast<std::size_t>(r - restored.begin());
    if (at == restored.size() && at == original.size())
        return std::nullopt;
    std::size_t commandStart = at;
    const tools::VgmScan scan = tools::scanVgm(restored, [&](std::size_t command) {
        if (command <= at)
            commandStart = command;
    });
    EXPECT_TRUE(scan.ok) << scan.error;
    return static_cast<std::uint32_t>(at > scan.endCommand ? at : commandStart);
}

// A damage to the original's stream or trailer, named for the report.
struct Damage {
    const char* name;
    void (*apply)(Bytes& original, std::size_t at, std::uint8_t byte);
};

const Damage kDamages[] = {
    {"random byte", [](Bytes& b, std::size_t at, std::uint8_t byte) { b[at] = byte; }},
    {"low nibble",
     [](Bytes& b, std::size_t at, std::uint8_t byte) { b[at] ^= static_cast<std::uint8_t>(1 + byte % 15); }},
    {"high nibble", [](Bytes& b, std::size_t at, std::uint8_t) { b[at] ^= 0x10; }},
    {"0x88", [](Bytes& b, std::size_t at, std::uint8_t) { b[at] = 0x88; }},
    {"cut", [](Bytes& b, std::size_t at, std::uint8_t) { b.resize(at); }},
    {"one byte more", [](Bytes& b, std::size_t, std::uint8_t byte) { b.push_back(byte); }},
};

// The packed file of an input that packs without a warning; empty otherwise.
Bytes packedCleanly(const Bytes& vgm, PackMode mode)
{
    PackOptions options;
    options.mode = mode;
    Result<PackedFile> packed = pack(vgm, options);
    EXPECT_TRUE(packed.ok());
    if (!packed.ok())
        return {};
    EXPECT_EQ(packed.value().mismatchOffset, std::nullopt);
    return packed.value().mismatchOffset ? Bytes{} : std::move(packed.value().bytes);
}

TEST(SelfCheckFastPath, NamesWhatTheCommandByCommandComparisonNames)
{
    constexpr std::uint64_t kSeeds = 40;
    constexpr int kDamagesPerFile = 60;
    int named = 0;
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const Bytes vgm = tools::randomVgm(seed);
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            const Bytes packed = packedCleanly(vgm, mode);
            ASSERT_FALSE(packed.empty());
            const std::size_t dataStart = tools::scanVgm(vgm).dataStart;
            tools::Rng rng(seed);
            for (int i = 0; i < kDamagesPerFile; ++i) {
                const Damage& damage = kDamages[rng.below(std::size(kDamages))];
                Bytes original = vgm;
                const std::size_t at = dataStart + rng.below(static_cast<std::uint32_t>(vgm.size() - dataStart));
                damage.apply(original, at, rng.byte());
                SCOPED_TRACE(testing::Message() << "seed " << seed << (mode == PackMode::RunLength ? " rle " : " dict ")
                                                << damage.name << " at 0x" << std::hex << at);
                const std::optional<std::uint32_t> expected = modelMismatch(vgm, original);
                ASSERT_EQ(firstMismatch(packed, mode, original), expected);
                named += expected.has_value();
            }
        }
    }
    EXPECT_GT(named, static_cast<int>(kSeeds) * kDamagesPerFile);  // most damages must show
}

// Long stretches without a code reach the sink in pieces: a difference on
// either side of a piece's edge, or in a command across it, is named alike.
TEST(SelfCheckFastPath, LongPlainStretchesNamedAcrossPieces)
{
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 3000; ++i) {
        stream.insert(stream.end(), {0x52, static_cast<std::uint8_t>(i), 0x80});  // FM writes
        if (i % 700 == 0)
            stream.insert(stream.end(), {0x81, 0x8F, 0x82, 0x83, 0x84, 0x85, 0x86, 0x81});
        if (i % 500 == 0)
            stream.insert(stream.end(), {0x61, 0x10, 0x00, 0x70});
    }
    stream.push_back(0x66);
    const Bytes vgm = test::HandmadeVgm(stream).bytes();
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        const Bytes packed = packedCleanly(vgm, mode);
        ASSERT_FALSE(packed.empty());
        const std::size_t dataStart = tools::scanVgm(vgm).dataStart;
        for (const std::size_t edge : {std::size_t{4096}, std::size_t{8192}}) {
            for (std::size_t at = dataStart + edge - 300; at < dataStart + edge + 300; ++at) {
                Bytes original = vgm;
                original[at] ^= 0x01;
                SCOPED_TRACE(testing::Message() << "at 0x" << std::hex << at);
                ASSERT_EQ(firstMismatch(packed, mode, original), modelMismatch(vgm, original));
            }
        }
    }
}

}  // namespace
}  // namespace chipcrush
