// Packing then unpacking gives the input back byte for byte, in both modes,
// and the self-check says so; where it cannot (reserved bytes read as
// codes), the self-check names the first command that does not come back.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/PackedFormat.h"
#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "vgm/VgmHeader.h"
#include "support/HandmadeVgm.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"

namespace chipcrush::test {
namespace {

constexpr PackMode kModes[] = {PackMode::RunLength, PackMode::Dictionary};

const char* modeName(PackMode mode)
{
    return mode == PackMode::RunLength ? "run-length" : "dictionary";
}

Bytes packed(const Bytes& vgm, PackMode mode, std::optional<std::uint32_t>* mismatch = nullptr)
{
    PackOptions options;
    options.mode = mode;
    Result<PackedFile> result = pack(vgm, options);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    if (!result.ok())
        return {};
    if (mismatch)
        *mismatch = result.value().mismatchOffset;
    return std::move(result).value().bytes;
}

// Packs, checks the self-check found nothing, unpacks with the mode given
// and detected, and compares with the input.
void expectRoundTrip(const Bytes& vgm, PackMode mode, const std::string& what)
{
    std::optional<std::uint32_t> mismatch;
    const Bytes pk = packed(vgm, mode, &mismatch);
    ASSERT_FALSE(pk.empty()) << what;
    EXPECT_EQ(mismatch, std::nullopt) << what << ": self-check";
    EXPECT_EQ(detectPackMode(pk), mode) << what;
    for (const std::optional<PackMode> given : {std::optional<PackMode>(mode), std::optional<PackMode>()}) {
        Result<Bytes> restored = unpack(pk, given);
        ASSERT_TRUE(restored.ok()) << what << ": " << restored.error().message;
        // EXPECT_EQ on two big buffers prints them whole: compare, then show where.
        if (restored.value() != vgm) {
            const auto at = std::mismatch(vgm.begin(), vgm.end(), restored.value().begin(), restored.value().end());
            ADD_FAILURE() << what << ": restored file differs from offset 0x" << std::hex << (at.first - vgm.begin())
                          << " (sizes " << std::dec << vgm.size() << ", " << restored.value().size() << ")";
        }
    }
}

class RealLogRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(RealLogRoundTrip, GivesBackTheLogInBothModes)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(GetParam());
    const Bytes log = readSharedLog(GetParam());
    for (const PackMode mode : kModes)
        expectRoundTrip(log, mode, std::string(GetParam()) + " " + modeName(mode));
}

INSTANTIATE_TEST_SUITE_P(SharedLogs, RealLogRoundTrip, ::testing::ValuesIn(kSharedLogs), [](const auto& info) {
    std::string name = info.param;
    return name.substr(0, name.find('.'));
});

TEST(RoundTrip, AWrongEofOffsetComesBackAsTheTrueOne)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG("victory.vgm");
    Bytes log = readSharedLog("victory.vgm");
    put32(log, vgm::kEofOffsetField, 0x1000);
    for (const PackMode mode : kModes) {
        std::optional<std::uint32_t> mismatch;
        const Bytes pk = packed(log, mode, &mismatch);
        EXPECT_EQ(mismatch, std::nullopt) << modeName(mode);
        Result<Bytes> restored = unpack(pk);
        ASSERT_TRUE(restored.ok()) << restored.error().message;
        EXPECT_EQ(get32(restored.value(), vgm::kEofOffsetField), log.size() - 4);
        put32(restored.value(), vgm::kEofOffsetField, 0x1000);
        EXPECT_TRUE(restored.value() == log) << modeName(mode);
    }
}

// Inputs holding the packed format's code bytes as commands: the packer
// passes them through, so in the mode where they are codes they do not come
// back, and the self-check names the command at 0x43.
TEST(RoundTrip, ReservedBytesAsCommands)
{
    struct Case {
        const char* name;
        std::uint8_t reserved;
        PackMode mode;
        bool comesBack;
    };
    for (const Case& c : {
             Case{"run_code_0xA5_in_run_length_mode", 0xA5, PackMode::RunLength, false},
             Case{"run_code_0xA0_in_run_length_mode", 0xA0, PackMode::RunLength, false},
             Case{"run_code_0xAF_in_run_length_mode", 0xAF, PackMode::RunLength, false},
             Case{"nibble_block_0x4E_in_run_length_mode", 0x4E, PackMode::RunLength, false},
             Case{"reference_0x4D_in_dictionary_mode", 0x4D, PackMode::Dictionary, false},
             Case{"run_code_0xA5_in_dictionary_mode", 0xA5, PackMode::Dictionary, true},
             Case{"nibble_block_0x4E_in_dictionary_mode", 0x4E, PackMode::Dictionary, true},
             Case{"reference_0x4D_in_run_length_mode", 0x4D, PackMode::RunLength, true},
         }) {
        HandmadeVgm input({0x52, 0x2A, 0x80, c.reserved, 0x62, 0x62, 0x81, 0x81, 0x81, 0x81, 0x66});
        input.trailer = kEmptyGd3Tag;
        input.gd3 = true;
        input.loopAt = 6;
        const Bytes vgm = input.bytes();
        if (c.comesBack) {
            expectRoundTrip(vgm, c.mode, c.name);
            continue;
        }
        std::optional<std::uint32_t> mismatch;
        const Bytes pk = packed(vgm, c.mode, &mismatch);
        EXPECT_EQ(mismatch, std::optional<std::uint32_t>(0x43)) << c.name;
        EXPECT_EQ(firstMismatch(pk, c.mode, vgm), mismatch) << c.name;
    }
}

constexpr std::uint64_t kSeeds = 300;

// Every generated file comes back byte for byte, and the self-check agrees.
TEST(RandomRoundTrip, EverySeedGivesBackItsInputInBothModes)
{
    for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const Bytes vgm = tools::randomVgm(seed);
        for (const PackMode mode : kModes)
            expectRoundTrip(vgm, mode, "seed " + std::to_string(seed) + " " + modeName(mode));
        if (::testing::Test::HasFailure())
            return;  // one seed's report is enough
    }
}

// The offset of the first command that reads as a code in `mode`, if any.
std::optional<std::uint32_t> firstCodeCommand(const Bytes& vgm, PackMode mode)
{
    std::optional<std::uint32_t> first;
    const tools::VgmScan scan = tools::scanVgm(vgm, [&](std::size_t at) {
        const std::uint8_t c = vgm[at];
        const bool code = mode == PackMode::RunLength ? format::isReservedCode(c) && c != format::kDictionaryReference
                                                      : c == format::kDictionaryReference;
        if (code && !first)
            first = static_cast<std::uint32_t>(at);
    });
    EXPECT_TRUE(scan.ok) << scan.error;
    return first;
}

// Inputs holding reserved bytes as commands: the self-check names exactly
// the first one that reads as a code, or finds nothing and the file comes
// back. Either way it agrees with what unpack() restores.
TEST(RandomRoundTrip, SelfCheckNamesTheFirstReservedCommand)
{
    tools::RandomVgmOptions options;
    options.allowReserved = true;
    std::size_t warned = 0;
    for (std::uint64_t seed = 1; seed <= kSeeds / 2; ++seed) {
        const Bytes vgm = tools::randomVgm(seed, options);
        for (const PackMode mode : kModes) {
            const std::string what = "seed " + std::to_string(seed) + " " + modeName(mode);
            std::optional<std::uint32_t> mismatch;
            const Bytes pk = packed(vgm, mode, &mismatch);
            const std::optional<std::uint32_t> expected = firstCodeCommand(vgm, mode);
            EXPECT_EQ(mismatch, expected) << what;
            warned += mismatch.has_value();
            Result<Bytes> restored = unpack(pk);
            if (!expected) {
                ASSERT_TRUE(restored.ok()) << what << ": " << restored.error().message;
                EXPECT_TRUE(restored.value() == vgm) << what;
            } else if (restored.ok()) {
                EXPECT_FALSE(restored.value() == vgm) << what;
                // What unpack() restores, the self-check accepts: one decoder.
                EXPECT_EQ(firstMismatch(pk, mode, restored.value()), std::nullopt) << what;
            }
        }
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(warned, kSeeds / 4) << "the generator should put reserved commands in most files";
}

// Damaged packed files: every one is refused with an "Error: " line or
// restored, never read out of bounds; and whatever unpack() restores, the
// self-check accepts, so the two can never disagree.
TEST(DamagedPacked, RefusedOrRestoredAndTheSelfCheckAgrees)
{
    tools::RandomVgmOptions options;
    options.events = 60;
    for (const PackMode mode : kModes) {
        const Bytes pk = packed(tools::randomVgm(11, options), mode);
        ASSERT_FALSE(pk.empty());
        const auto check = [&](const Bytes& damaged, const std::string& what) {
            Result<Bytes> restored = unpack(damaged, mode);
            if (!restored.ok()) {
                EXPECT_TRUE(restored.error().message.starts_with("Error: ")) << what;
                return;
            }
            EXPECT_EQ(firstMismatch(damaged, mode, restored.value()), std::nullopt) << what;
        };
        for (std::size_t size = 0; size < pk.size(); ++size)
            check(Bytes(pk.begin(), pk.begin() + static_cast<std::ptrdiff_t>(size)),
                  std::string(modeName(mode)) + " cut to " + std::to_string(size));
        tools::Rng rng(5);
        for (int i = 0; i < 3000; ++i) {
            Bytes damaged = pk;
            for (unsigned n = rng.between(1, 4); n > 0; --n)
                damaged[rng.below(static_cast<std::uint32_t>(damaged.size()))] = rng.byte();
            check(damaged, std::string(modeName(mode)) + " damage " + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace chipcrush::test
