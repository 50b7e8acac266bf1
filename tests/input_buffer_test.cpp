#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "io/ByteBuffer.h"
#include "io/FileIo.h"
#include "support/Bytes.h"
#include "support/GzipWriter.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"

namespace chipcrush {
namespace {

using test::Bytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;

Bytes noise(std::size_t n, std::uint64_t seed)
{
    tools::Rng rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = rng.byte();
    return out;
}

// The capacities a buffer goes through, each filled to the end before the
// next: below and past the huge page, by a page and by many, at unaligned
// sizes, then shrunk to what it holds.
struct Growth {
    const char* name;
    std::vector<std::size_t> capacities;
    std::size_t kept;  // size() when shrunk at the end
};

const Growth kGrowths[] = {
    {"small-steps", {100, 4095, 4097, 70000}, 69999},
    {"small-to-huge", {65536, 2 * kMiB + 1, 9 * kMiB + 123}, 9 * kMiB + 123},
    {"huge-steps", {2 * kMiB, 4 * kMiB + 4096, 12 * kMiB + 7}, 3 * kMiB + 5},
    {"shrunk-below-the-huge-page", {8 * kMiB + 1}, 1000},
};

class BufferGrowth : public ::testing::TestWithParam<Growth> {};

TEST_P(BufferGrowth, KeepsEveryByteItHolds)
{
    const Growth& g = GetParam();
    const Bytes pattern = noise(g.capacities.back(), 7);
    ByteBuffer buffer;
    for (const std::size_t capacity : g.capacities) {
        ASSERT_TRUE(buffer.reserve(capacity));
        ASSERT_EQ(buffer.capacity(), capacity);
        const std::span<std::uint8_t> spare = buffer.spare();
        ASSERT_EQ(spare.size(), capacity - buffer.size());
        std::copy(pattern.begin() + static_cast<std::ptrdiff_t>(buffer.size()),
                  pattern.begin() + static_cast<std::ptrdiff_t>(capacity), spare.begin());
        buffer.grow(spare.size());
        ASSERT_TRUE(buffer == std::span<const std::uint8_t>(pattern).first(capacity));
    }
    ByteBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    ByteBuffer shrunk;
    ASSERT_TRUE(shrunk.reserve(moved.size()));
    std::copy(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(g.kept), shrunk.spare().begin());
    shrunk.grow(g.kept);
    shrunk.shrinkToFit();
    EXPECT_EQ(shrunk.capacity(), g.kept);
    EXPECT_TRUE(shrunk == std::span<const std::uint8_t>(pattern).first(g.kept));
    moved = std::move(shrunk);  // the larger block goes back here
    EXPECT_EQ(moved.size(), g.kept);
}

INSTANTIATE_TEST_SUITE_P(Table, BufferGrowth, ::testing::ValuesIn(kGrowths), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

// A consumer shown the first pieces of a file that is read (not mapped) may
// start on them: each view is a longer prefix of the same bytes, at the
// same place, and the last is the whole file; so too when the file is large
// enough to be read on several threads. A gzip file is shown nothing (its
// raw bytes are no input).
TEST(ReadInPieces, EachPieceExtendsTheSameBufferUpToTheWholeFile)
{
    for (const std::size_t size : {13 * kMiB + 321, 45 * kMiB + 7}) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        test::TempDir dir;
        const Bytes whole = noise(size, 3);
        test::writeFile(dir.file("big.bin"), whole);
        std::vector<std::span<const std::uint8_t>> seen;
        std::size_t agreed = 0;  // views whose bytes matched the file's when shown
        const Result<ByteBuffer> read = readInputFile(
            dir.file("big.bin"), {},
            [&](std::span<const std::uint8_t> soFar) {
                seen.push_back(soFar);
                agreed += std::equal(soFar.begin(), soFar.end(), whole.begin()) ? 1 : 0;
            },
            false);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_TRUE(read.value() == whole);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(agreed, seen.size());
        for (std::size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].data(), read.value().data());
            if (k > 0) {
                EXPECT_GT(seen[k].size(), seen[k - 1].size());
            }
        }
        EXPECT_EQ(seen.back().size(), whole.size());

        test::writeFile(dir.file("big.vgz"), test::gzipMember(whole, 1));
        std::size_t calls = 0;
        const Result<ByteBuffer> inflated =
            readInputFile(dir.file("big.vgz"), {}, [&](std::span<const std::uint8_t>) { ++calls; }, false);
        ASSERT_TRUE(inflated) << inflated.error().message;
        EXPECT_TRUE(inflated.value() == whole);
        EXPECT_EQ(calls, 0u);
    }
}

// A large file is mapped, not copied. Cut short while in use, it must not
// end the run: the bytes that are gone read as zeros, and the run learns
// that its input changed.
TEST(MappedInput, AFileCutShortWhileInUseReadsAsZerosAndIsReported)
{
    test::TempDir dir;
    const std::string name = dir.file("big.vgm");
    const Bytes whole = noise(3 * kMiB + 5, 9);
    test::writeFile(name, whole);
    std::vector<std::size_t> shown;
    Result<ByteBuffer> read =
        readInputFile(name, {}, [&](std::span<const std::uint8_t> soFar) { shown.push_back(soFar.size()); });
    ASSERT_TRUE(read) << read.error().message;
    if (!read.value().mapped())
        GTEST_SKIP() << "inputs are read, not mapped, on this system";
    EXPECT_TRUE(read.value() == whole);
    EXPECT_EQ(shown, std::vector<std::size_t>{whole.size()});
    EXPECT_FALSE(inputChanged(read.value(), name));

    constexpr std::size_t kKept = 40960;
    std::filesystem::resize_file(name, kKept);
    const std::span<const std::uint8_t> bytes = read.value().bytes();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kKept, whole.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + kKept, bytes.end(), [](std::uint8_t b) { return b == 0; }));
    const std::optional<Error> changed = inputChanged(read.value(), name);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->message, "Error: " + name + " changed size while it was read");

    // The next input is mapped afresh, and whole.
    test::writeFile(dir.file("next.vgm"), whole);
    read = readInputFile(dir.file("next.vgm"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(read.value() == whole);
    EXPECT_FALSE(inputChanged(read.value(), dir.file("next.vgm")));
}

}  // namespace
}  // namespace chipcrush
