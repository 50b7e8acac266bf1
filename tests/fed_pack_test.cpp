// Packing a log while it is still being written, as -prune packs its log
// while the pass makes it: parts that end wherever the walk may stop pack
// to the bytes of the whole log, and the pass hands out only what stays as
// it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chipcrush/Packer.h"
#include "codec/DictCodec.h"
#include "codec/RleCodec.h"
#include "common/ThreadPool.h"
#include "driver/InOrderPack.h"
#include "driver/PackFinisher.h"
#include "driver/PackSink.h"
#include "fuzz/FuzzChecks.h"
#include "support/Bytes.h"
#include "support/FileSink.h"
#include "support/HandmadeVgm.h"
#include "tools/RandomVgm.h"
#include "vgm/CommandTable.h"
#include "vgm/Prune.h"

namespace chipcrush::test {
namespace {

using fuzz::CommandEnd;
using fuzz::commandEnds;
using fuzz::PartedInput;

std::size_t dataStartOf(const Bytes& vgm)
{
    return get32(vgm, vgm::kDataOffsetField) + vgm::kDataOffsetField;
}

bool isDac(std::uint8_t c)
{
    return (c & 0xF0) == 0x80;
}

// Whether the log writes 0x27 with channel 3 in CSM mode: its pass starts
// over then.
bool setsCsmMode(const Bytes& vgm)
{
    std::size_t pos = dataStartOf(vgm);
    for (const CommandEnd& end : commandEnds(vgm)) {
        if (end.command == 0x52 && vgm[pos + 1] == 0x27 && (vgm[pos + 2] & 0xC0) == 0x80)
            return true;
        pos = end.pos;
    }
    return false;
}

bool isWait(std::uint8_t c)
{
    return c == 0x61 || c == 0x62 || c == 0x63 || (c & 0xF0) == 0x70;
}

std::vector<std::pair<std::string, Bytes>> logsToFeed()
{
    std::vector<std::pair<std::string, Bytes>> logs;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        tools::RandomVgmOptions options;
        options.allowReserved = seed % 4 == 0;  // a self-check that fails must fail alike
        logs.emplace_back("random " + std::to_string(seed), tools::randomVgm(seed, options));
    }
    logs.emplace_back("DAC-heavy", tools::dacHeavyVgm(24 * 1024));
    logs.emplace_back("lone DAC commands between FM writes", tools::interleavedDacVgm(24 * 1024));
    return logs;
}

TEST(PackInParts, GivesTheBytesAndVerdictOfTheWholeLogWhereverThePartsEnd)
{
    struct Way {
        std::size_t step;
        bool loopEarly;
        std::size_t pieceBytes;
        bool memory;  // the sink lends its memory: one piece at the end
    };
    const Way ways[] = {{1, false, 64, false},   {1, true, kPackPieceBytes, true}, {3, false, 1, false},
                        {50, true, 4096, false}, {50, false, 100, true},           {100000, false, 64, false}};
    for (const auto& [name, log] : logsToFeed()) {
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            PackOptions options;
            options.mode = mode;
            options.threads = 1;
            const Result<PackedFile> whole = pack(log, options);
            ASSERT_TRUE(whole.ok()) << name << ": " << whole.error().message;
            for (const Way& way : ways) {
                SCOPED_TRACE(testing::Message()
                             << name << ", mode " << static_cast<int>(mode) << ", a part every " << way.step
                             << " cuts, pieces of " << way.pieceBytes << (way.loopEarly ? ", loop told early" : "")
                             << (way.memory ? ", in memory" : ""));
                const PartedInput source(log, way.step, way.loopEarly);
                MemorySink memory;
                FileSink appended;
                PackSink& sink = way.memory ? static_cast<PackSink&>(memory) : appended;
                const Result<PackSummary> packed = fuzz::packInParts(log, mode, source, sink, way.pieceBytes);
                ASSERT_TRUE(packed.ok()) << packed.error().message;
                EXPECT_EQ(way.memory ? memory.release() : appended.file, whole.value().bytes);
                EXPECT_EQ(packed.value().mismatchOffset, whole.value().mismatchOffset);
                if (way.step == 1) {
                    EXPECT_GT(source.parts(), 3u);  // the walk did stop and go on
                }
            }
        }
    }
}

// A log whose first write of 0x27 that sets CSM mode comes late: the pass
// starts over when it meets it, after much was handed out.
Bytes lateCsmLog(std::size_t repeats)
{
    Bytes stream;
    for (std::size_t k = 0; k < repeats; ++k) {
        const auto value = static_cast<std::uint8_t>(k % 7);
        // A repeated write to drop, a changing one, a sample, the timers.
        for (const std::uint8_t b :
             {std::uint8_t{0x52}, std::uint8_t{0x31}, std::uint8_t{5}, std::uint8_t{0x52}, std::uint8_t{0x30}, value,
              std::uint8_t{0x80}, std::uint8_t{0x52}, std::uint8_t{0x27}, std::uint8_t{0x15}, std::uint8_t{0x71}})
            stream.push_back(b);
    }
    for (const std::uint8_t b : {0x52, 0x27, 0x80, 0x52, 0x24, 0x10, 0x52, 0x24, 0x10, 0x70, 0x66})
        stream.push_back(b);
    return HandmadeVgm(stream).bytes();
}

TEST(PruneFeed, HandsOutOnlyWhatStaysAndEndsWholeOnlyWithTheWholeLog)
{
    if (!CHIPCRUSH_THREADS)
        GTEST_SKIP() << "built without threads: nothing reads a feed while its pass runs";
    struct Case {
        std::string name;
        Bytes log;
        bool whole;  // the pass ends with the whole file it was fed
    };
    std::vector<Case> cases;
    cases.push_back({"lone DAC commands between FM writes", tools::interleavedDacVgm(400 * 1024), true});
    cases.push_back({"lone DAC commands between timer writes", tools::timerDacVgm(400 * 1024), true});
    cases.push_back({"DAC-heavy", tools::dacHeavyVgm(400 * 1024), true});
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        tools::RandomVgmOptions options;
        options.events = 3000;
        Bytes log = tools::randomVgm(seed, options);
        const bool csm = setsCsmMode(log);
        cases.push_back({"random " + std::to_string(seed), std::move(log), !csm});
    }
    cases.push_back({"CSM mode set late: the pass starts over", lateCsmLog(20000), false});
    Bytes cut = tools::interleavedDacVgm(400 * 1024);
    cut.resize(cut.size() / 2);
    put32(cut, vgm::kGd3OffsetField, 0);
    cases.push_back({"cut short: the pass fails", cut, false});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vgm::PruneFeed feed;
        // The stream of each part as it was given: its header is final only
        // once whole, and may be written meanwhile.
        const std::size_t dataStart = dataStartOf(c.log);
        std::vector<Bytes> parts;
        bool endedWhole = false;
        std::thread reader([&] {
            for (std::size_t from = 0;;) {
                const vgm::PruneFeed::Part part = feed.await(from);
                const std::size_t skip = part.whole ? 0 : std::min(dataStart, part.bytes.size());
                parts.emplace_back(part.bytes.begin() + static_cast<std::ptrdiff_t>(skip), part.bytes.end());
                if (part.ended) {
                    endedWhole = part.whole;
                    return;
                }
                from = part.bytes.size();
            }
        });
        const Result<vgm::PrunedLog> fed = vgm::prune(c.log, {.feed = &feed});
        reader.join();
        EXPECT_TRUE(feed.endedWhole() == endedWhole);
        EXPECT_EQ(endedWhole, c.whole);

        // The same log as a pass without a feed makes.
        const Result<vgm::PrunedLog> plain = vgm::prune(c.log);
        ASSERT_EQ(fed.ok(), plain.ok());
        if (!plain.ok()) {
            EXPECT_EQ(fed.error().message, plain.error().message);
            continue;
        }
        const Bytes pruned = bytesOf(plain.value().bytes);
        EXPECT_EQ(bytesOf(fed.value().bytes), pruned);
        EXPECT_EQ(fed.value().counts.writes, plain.value().counts.writes);
        EXPECT_EQ(fed.value().folds, plain.value().folds);
        if (!c.whole)
            continue;
        EXPECT_EQ(parts.back(), pruned);

        // Every part before the last (how many the reader sees depends on
        // the threads) is the stream as it ends up, to the end of a command
        // kept as it is that is neither a DAC command nor a wait: nothing
        // after it folds into it or merges with it.
        const std::vector<CommandEnd> ends = commandEnds(pruned);
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
            const Bytes& stream = parts[k];
            if (stream.empty())
                continue;  // nothing final yet
            const std::size_t size = dataStart + stream.size();
            ASSERT_LE(size, pruned.size());
            EXPECT_TRUE(
                std::equal(stream.begin(), stream.end(), pruned.begin() + static_cast<std::ptrdiff_t>(dataStart)))
                << "part " << k << " of " << size << " bytes changed after it was given";
            const auto end = std::find_if(ends.begin(), ends.end(), [&](const CommandEnd& e) { return e.pos == size; });
            ASSERT_NE(end, ends.end()) << "part " << k << " ends inside a command";
            EXPECT_FALSE(isDac(end->command) || isWait(end->command)) << "part " << k;
        }
    }
}

// A log whose pruned header no reader would take: a GD3 offset into the
// stream that leaves just a tag's header of bytes behind it, fewer once a
// write there is dropped. It packs as it is.
Bytes refusedOncePruned(std::size_t writes)
{
    Bytes stream;
    for (std::size_t k = 0; k < writes; ++k)
        for (const std::uint8_t b : {std::uint8_t{0x50}, static_cast<std::uint8_t>(k), std::uint8_t{0x71}})
            stream.push_back(b);
    const auto tagAt = static_cast<std::uint32_t>(kDataStart + stream.size() + 3);
    for (const std::uint8_t b : {0x52, 0x30, 1, 0x52, 0x30, 1, 0x66})
        stream.push_back(b);
    return vgmFile(stream, Bytes(8, 0),
                   {.version = vgm::kVersion150, .gd3Offset = tagAt - std::uint32_t{vgm::kGd3OffsetField}});
}

// Where the log packed while it was pruned is not the one to keep, the
// sink starts over and the progress bar still draws its ten characters:
// the bytes are those of a run on one thread.
TEST(PruneFeed, APackOfALogThePassGaveUpOnStartsOver)
{
    struct Case {
        const char* name;
        Bytes log;
        bool pruned;  // anything is dropped
    };
    const Case cases[] = {{"CSM mode set late", lateCsmLog(20000), true},
                          {"refused once pruned", refusedOncePruned(30000), false}};
    for (const Case& c : cases) {
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            SCOPED_TRACE(testing::Message() << c.name << ", mode " << static_cast<int>(mode));
            PackOptions options;
            options.mode = mode;
            options.prune = true;
            options.threads = 1;
            const Result<PackedFile> alone = pack(c.log, options);
            ASSERT_TRUE(alone.ok()) << alone.error().message;
            ASSERT_TRUE(alone.value().pruned);
            EXPECT_EQ(alone.value().pruned->bytes != 0, c.pruned);

            options.threads = 4;
            unsigned dots = 0;
            options.progress = [&dots] { ++dots; };
            FileSink sink;
            const Result<PackSummary> streamed = pack(c.log, readHeader(c.log).value(), options, sink);
            ASSERT_TRUE(streamed.ok()) << streamed.error().message;
            EXPECT_EQ(sink.file, alone.value().bytes);
            EXPECT_EQ(dots, 10u);
            ASSERT_TRUE(streamed.value().pruned);
            EXPECT_EQ(streamed.value().pruned->bytes, alone.value().pruned->bytes);
        }
    }
}

TEST(PruneFeed, ClosedWithoutAPassEndsForItsReader)
{
    if (!CHIPCRUSH_THREADS)
        GTEST_SKIP() << "built without threads: nothing reads a feed while its pass runs";
    // Closed while the reader still polls, and once it has gone to sleep.
    for (const auto later : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
        SCOPED_TRACE(later.count());
        vgm::PruneFeed feed;
        std::optional<vgm::PruneFeed::Part> seen;
        std::thread reader([&] { seen = feed.await(0); });
        std::this_thread::sleep_for(later);
        feed.close();
        reader.join();
        ASSERT_TRUE(seen);
        EXPECT_TRUE(seen->ended);
        EXPECT_FALSE(seen->whole);
        EXPECT_FALSE(feed.endedWhole());
    }
}

}  // namespace
}  // namespace chipcrush::test
