#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "TestEmulator.h"
#include "driver/ParallelScan.h"
#include "driver/SegmentedPack.h"
#include "support/Bytes.h"
#include "support/Cuts.h"
#include "support/HandmadeVgm.h"
#include "tools/RandomVgm.h"
#include "vgm/CommandTable.h"

namespace chipcrush {
namespace {

using packing::StreamScan;
using test::Bytes;

std::size_t dataStartOf(const Bytes& vgm)
{
    return test::get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField;
}

// A scan's result as text, so that a difference shows what differs.
std::string describe(const Result<StreamScan>& scanned)
{
    if (!scanned)
        return scanned.error().message;
    std::ostringstream text;
    text << "end " << scanned.value().end << ", cuts";
    for (const std::size_t cut : scanned.value().cuts)
        text << ' ' << cut;
    return text.str();
}

// What the scan must find, told by the shared command lengths alone: the
// first start of a command after a non-DAC command in each cell, and the
// end; nothing when the stream is refused.
std::optional<StreamScan> expectedScan(const Bytes& vgm, std::size_t pieceBytes)
{
    const std::size_t dataStart = dataStartOf(vgm);
    StreamScan expected;
    std::size_t pos = dataStart;
    bool afterOther = false;
    std::size_t lastCell = SIZE_MAX;
    for (;;) {
        if (afterOther && (pos - dataStart) / pieceBytes != lastCell) {
            expected.cuts.push_back(pos);
            lastCell = (pos - dataStart) / pieceBytes;
        }
        if (pos >= vgm.size())
            return std::nullopt;
        if (vgm[pos] == vgm::kEndCommand) {
            expected.end = pos + 1;
            return expected;
        }
        const std::uint64_t length = vgm::commandLength(std::span<const std::uint8_t>(vgm).subspan(pos));
        if (length == 0 || length > vgm.size() - pos || (vgm[pos] == 0x67 && vgm[pos + 1] != vgm::kDataBlockMarker))
            return std::nullopt;
        afterOther = !format::isDacCommand(vgm[pos]);
        pos += static_cast<std::size_t>(length);
    }
}

// The refusal of the packer's own walk over the same stream.
std::optional<std::string> walkRefusal(const Bytes& vgm)
{
    VgmLayout layout;
    layout.fileSize = static_cast<std::uint32_t>(vgm.size());
    layout.dataStart = static_cast<std::uint32_t>(dataStartOf(vgm));
    layout.loopPos = 0;  // never met
    packing::ScanCodec codec;
    OutputBuffer none;
    const ProgressFn quiet;
    packing::ProgressBar progress(quiet, layout.fileSize);
    packing::WholeWalk whole;
    const Result<packing::WalkEnd> walked = packing::walkStream(vgm, layout, codec, none, progress, whole);
    if (walked)
        return std::nullopt;
    return walked.error().message;
}

// The serial scan against what the command lengths give, and its refusals
// against the packer's walk: on logs cut at every position, so that every
// kind of command is cut short once.
TEST(SerialScan, FindsTheCellsFirstCleanBoundariesAndRefusesAsTheWalkDoes)
{
    for (const std::size_t piece : {std::size_t{1}, std::size_t{37}, std::size_t{512}}) {
        SCOPED_TRACE(testing::Message() << "piece " << piece);
        test::forEveryCut(4, 60, true, [&](const Bytes& vgm) {
            const Result<StreamScan> scanned = packing::scanSerially(vgm, dataStartOf(vgm), piece);
            const std::optional<StreamScan> expected = expectedScan(vgm, piece);
            const std::optional<std::string> refusal = walkRefusal(vgm);
            ASSERT_EQ(expected.has_value(), !refusal.has_value());
            if (refusal)
                ASSERT_EQ(describe(scanned), *refusal);
            else
                ASSERT_EQ(describe(scanned), describe(*expected));
        });
    }
}

// Chunk starts that put a chunk's first byte on every position of the
// stream in turn: inside operands, inside data blocks, on operand bytes
// that read as end commands or data block headers.
struct Placement {
    std::size_t chunk;
    std::size_t prefixBytes;  // 0: every chunk is walked again from the true position
};

const Placement kPlacements[] = {{1, 4096}, {2, 8}, {5, 0}, {16, 3}, {61, 4096}, {200, 12}, {4096, 4096}};

std::vector<std::size_t> chunkStarts(std::size_t dataStart, std::size_t size, std::size_t chunk, std::size_t offset)
{
    std::vector<std::size_t> starts{dataStart};
    for (std::size_t s = dataStart + offset; s < size; s += chunk)
        if (s > dataStart)
            starts.push_back(s);
    return starts;
}

void expectEveryPlacementAgrees(const Bytes& vgm, std::size_t piece, std::size_t maxOffsets)
{
    const std::size_t dataStart = dataStartOf(vgm);
    const std::string serial = describe(packing::scanSerially(vgm, dataStart, piece));
    for (const Placement& p : kPlacements) {
        for (std::size_t offset = 0; offset < std::min(p.chunk, maxOffsets); ++offset) {
            const std::vector<std::size_t> starts = chunkStarts(dataStart, vgm.size(), p.chunk, offset);
            // Threads change only who walks a chunk: a few placements on more
            // (fewer under an emulator, where starting a thread is slow).
            const bool onMore = offset % 16 == 0 && (!test::kUnderEmulator || offset == 0);
            for (const unsigned threads : {1u, onMore ? 3u : 1u}) {
                ASSERT_EQ(describe(packing::scanChunks(vgm, dataStart, piece, starts, threads, p.prefixBytes)), serial)
                    << "chunks of " << p.chunk << " from offset " << offset << ", prefix " << p.prefixBytes << ", "
                    << threads << " threads";
            }
        }
    }
}

TEST(ParallelScan, EqualsTheSerialScanWhereverTheChunksStart)
{
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        tools::RandomVgmOptions options;
        options.events = 150;
        options.allowReserved = seed % 3 == 0;
        const Bytes vgm = tools::randomVgm(seed, options);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{2048}}) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << ", piece " << piece << ", " << vgm.size() << " bytes");
            expectEveryPlacementAgrees(vgm, piece, 24);
        }
    }
}

TEST(ParallelScan, EqualsTheSerialScanOnEveryCutOfTheStream)
{
    // Refusals too: the first faulty command, never one a chunk's walk
    // met out of step.
    // Under an emulator, where this takes minutes, one log and one offset a placement.
    test::forEveryCut(test::kUnderEmulator ? 1 : 2, 40, true,
                      [](const Bytes& vgm) { expectEveryPlacementAgrees(vgm, 64, test::kUnderEmulator ? 1 : 3); });
}

// Streams written to mislead a walk that starts in the wrong place.
struct Hostile {
    const char* name;
    Bytes stream;
};

const Hostile kHostile[] = {
    // A data block whose payload reads as a short stream with its own end.
    {"fake-stream-in-data-block", {0x67, 0x66, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x52, 0x2A, 0x00, 0x66, 0x61, 0x66, 0x66,
                                   0x80, 0x81, 0x66, 0x66, 0x66, 0x52, 0x28, 0x01, 0x81, 0x52, 0x2B, 0x80, 0x66}},
    // Operands that read as end commands and data block headers.
    {"false-ends-in-operands",
     {0x52, 0x66, 0x66, 0x61, 0x66, 0x66, 0xE0, 0x67, 0x66, 0x00, 0x66, 0x80, 0x52, 0x67, 0x66, 0x81, 0x66}},
    // A data block header in operands that claims to run past the end.
    {"huge-block-claim-in-operands",
     {0xE0, 0x67, 0x66, 0x00, 0xFF, 0x52, 0xFF, 0xFF, 0x7F, 0x80, 0x52, 0x00, 0x00, 0x66}},
    // A long DAC stretch with no cut in it, then one plain command.
    {"dac-stretch", {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
                     0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x80, 0x81, 0x52, 0x2A, 0x80, 0x66}},
    // An empty data block, then a block that spans several chunks.
    {"blocks-spanning-chunks",
     {0x67, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x66, 0x00, 0x20, 0x00, 0x00, 0x00, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x52, 0x00, 0x00, 0x80, 0x66}},
};

TEST(ParallelScan, IsNotMisledByStartsThatReadAsOtherCommands)
{
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.name);
        // After the end: bytes a walk must never take for the stream's.
        const Bytes vgm = test::vgmFile(h.stream, {0x67, 0x00, 0x52, 0x66});
        ASSERT_TRUE(expectedScan(vgm, 3).has_value());
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}})
            expectEveryPlacementAgrees(vgm, piece, 24);
        // Cut short anywhere in the stream: the same refusal.
        for (std::size_t size = test::kDataStart + 1; size < test::kDataStart + h.stream.size(); ++size)
            expectEveryPlacementAgrees(Bytes(vgm.begin(), vgm.begin() + static_cast<std::ptrdiff_t>(size)), 3,
                                       SIZE_MAX);
    }
}

// The plan that a pack uses: chunks of its size on its threads, the same
// result for any.
TEST(ParallelScan, AnyPlanGivesTheSerialResultOnLargeLogs)
{
    const Bytes heavy = tools::dacHeavyVgm(3 << 20, 5);
    const Bytes interleaved = tools::interleavedDacVgm(1 << 20, 2);
    for (const Bytes* vgm : {&heavy, &interleaved}) {
        const std::size_t dataStart = dataStartOf(*vgm);
        const std::string serial = describe(packing::scanSerially(*vgm, dataStart, 64 * 1024));
        for (const unsigned threads : {2u, 4u, 7u}) {
            for (const std::size_t chunk : {std::size_t{4096}, std::size_t{100'003}, std::size_t{1} << 20}) {
                packing::ScanPlan plan;
                plan.pieceBytes = 64 * 1024;
                plan.chunkBytes = chunk;
                plan.threads = threads;
                EXPECT_EQ(describe(packing::scanInParallel(*vgm, dataStart, plan)), serial)
                    << threads << " threads, chunks of " << chunk;
            }
        }
    }
}

}  // namespace
}  // namespace chipcrush
