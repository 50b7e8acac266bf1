// Packing with -prune: every shared and generated log comes back sounding as
// it did and never larger than without -prune; the sound check refuses a log
// that plays otherwise.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "driver/PackSink.h"
#include "driver/PruneStep.h"
#include "support/HandmadeVgm.h"
#include "support/SharedLogs.h"
#include "tools/RandomVgm.h"
#include "tools/VgmWriter.h"
#include "vgm/PlayModel.h"
#include "vgm/Prune.h"

namespace chipcrush::test {
namespace {

struct NamedLog {
    std::string name;
    Bytes bytes;
};

std::vector<NamedLog> sharedAndGeneratedLogs()
{
    std::vector<NamedLog> logs;
    for (const char* name : kSharedLogs)
        if (missingSharedLog(name).empty())
            logs.push_back({name, readSharedLog(name)});
    logs.push_back({"demo.vgm", readFile(CHIPCRUSH_DEMO_VGM)});
    for (std::uint64_t seed = 1; seed <= 12; ++seed)
        logs.push_back({"random " + std::to_string(seed), tools::randomVgm(seed)});
    logs.push_back({"DAC-heavy", tools::dacHeavyVgm(96 * 1024)});
    logs.push_back({"lone DAC commands between FM writes", tools::interleavedDacVgm(96 * 1024)});
    logs.push_back({"lone DAC commands between timer writes", tools::timerDacVgm(96 * 1024)});
    return logs;
}

class RecordingSink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override { file.insert(file.end(), bytes.begin(), bytes.end()); }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void settle() override
    {
        ++settles;
        settledAt = file.size();
    }
    void restart() override
    {
        file.clear();
        ++restarts;
    }
    Bytes file;
    int settles = 0;
    int restarts = 0;
    std::size_t settledAt = 0;  // the bytes appended when it was last settled
};

struct ModeCase {
    const char* name;
    PackMode mode;
    bool best;
};

TEST(PrunePack, EveryLogSoundsTheSameAndIsNeverLargerThanWithoutPruning)
{
    const ModeCase modes[] = {{"-1", PackMode::RunLength, false},
                              {"-1 -best", PackMode::RunLength, true},
                              {"-2", PackMode::Dictionary, false},
                              {"-2 -best", PackMode::Dictionary, true}};
    for (const NamedLog& log : sharedAndGeneratedLogs()) {
        for (const ModeCase& m : modes) {
            const std::string what = log.name + " " + m.name + " -prune";
            if (m.best && m.mode == PackMode::Dictionary && log.bytes.size() > 200 * 1024)
                continue;  // the size targets below pack the large shared logs so
            PackOptions options;
            options.mode = m.mode;
            options.best = m.best;
            options.searchTries = 4000;
            options.threads = 4;
            const Result<PackedFile> plain = pack(log.bytes, options);
            ASSERT_TRUE(plain.ok()) << what << ": " << plain.error().message;
            options.prune = true;
            unsigned dots = 0;
            options.progress = [&dots] { ++dots; };
            const Result<PackedFile> pruned = pack(log.bytes, options);
            ASSERT_TRUE(pruned.ok()) << what << ": " << pruned.error().message;
            EXPECT_EQ(dots, 10u) << what;
            EXPECT_LE(pruned.value().bytes.size(), plain.value().bytes.size()) << what;
            EXPECT_FALSE(pruned.value().mismatchOffset) << what;
            ASSERT_TRUE(pruned.value().pruned) << what;

            // What comes back is the pruned log: it sounds as the input,
            // with the same sample counts, and is as much smaller as reported.
            const Result<Bytes> back = unpack(pruned.value().bytes);
            ASSERT_TRUE(back.ok()) << what << ": " << back.error().message;
            EXPECT_EQ(back.value().size() + pruned.value().pruned->bytes, log.bytes.size()) << what;
            Bytes restored = back.value();
            put32(restored, 0x08, vgm::kVersion150);
            const auto compared = vgm::compareSound(log.bytes, restored);
            ASSERT_TRUE(compared.ok()) << what << ": " << compared.error().message;
            EXPECT_FALSE(compared.value().has_value()) << what << ": differs at event " << compared.value()->index;
            EXPECT_EQ(get32(restored, 0x18), get32(log.bytes, 0x18)) << what;
            EXPECT_EQ(get32(restored, 0x20), get32(log.bytes, 0x20)) << what;

            // Streamed to a sink, the same bytes and report.
            options.progress = nullptr;
            RecordingSink sink;
            const Result<VgmLayout> layout = readHeader(log.bytes);
            const Result<PackSummary> streamed = pack(log.bytes, layout.value(), options, sink);
            ASSERT_TRUE(streamed.ok()) << what;
            EXPECT_EQ(sink.file, pruned.value().bytes) << what;
            // Settled whole, so that a file's sync can overlap the sound
            // check: once, or again each time a rival packed smaller.
            EXPECT_EQ(sink.settles, pruned.value().pruned->bytes != 0 ? 1 + sink.restarts : 0) << what;
            if (sink.settles != 0) {
                EXPECT_EQ(sink.settledAt, sink.file.size()) << what;
            }
            ASSERT_TRUE(streamed.value().pruned) << what;
            EXPECT_EQ(streamed.value().pruned->writes, pruned.value().pruned->writes) << what;
        }
    }
}

TEST(PrunePack, MeetsTheSizeTargetsOfTheSharedLogsWithTheBestDictionary)
{
    struct Target {
        const char* log;
        std::size_t atMost;
    };
    const Target targets[] = {
        {"shinobi01.vgm", 62000}, {"fatality.vgm", 4200}, {"contrah.vgm", 260000}, {"victory.vgm", 30300}};
    for (const Target& t : targets) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(t.log);
        const Bytes log = readSharedLog(t.log);
        PackOptions options;
        options.mode = PackMode::Dictionary;
        options.best = true;
        options.prune = true;
        options.threads = 4;
        const Result<PackedFile> packed = pack(log, options);
        ASSERT_TRUE(packed.ok()) << t.log << ": " << packed.error().message;
        EXPECT_LE(packed.value().bytes.size(), t.atMost) << t.log;
    }
}

TEST(PrunePack, TimerWritesBetweenSamplesGoAndTheSamplesJoinUp)
{
    const Bytes log = tools::timerDacVgm(256 * 1024);
    PackOptions options;
    options.mode = PackMode::RunLength;
    const Result<PackedFile> plain = pack(log, options);
    options.prune = true;
    const Result<PackedFile> pruned = pack(log, options);
    ASSERT_TRUE(plain.ok() && pruned.ok());
    // No stretch forms without pruning; with it, the DAC commands follow
    // each other and the codec finds its runs and blocks.
    EXPECT_GT(plain.value().bytes.size(), log.size() * 99 / 100);
    EXPECT_LT(pruned.value().bytes.size(), log.size() / 5);
}

// A short stretch of DAC commands over and over, now and then a wait or a
// repeated write after it: folding a wait into the stretch's last command
// makes that copy differ from the others.
Bytes repeatedStretches(std::uint64_t seed)
{
    tools::Rng rng(seed);
    tools::VgmWriter writer;
    std::vector<unsigned> stretch(3 + rng.below(6));
    for (unsigned& wait : stretch)
        wait = rng.below(4);
    const unsigned copies = 20 + rng.below(200);
    for (unsigned i = 0; i < copies; ++i) {
        for (const unsigned wait : stretch)
            writer.dac(wait);
        const unsigned pick = rng.below(8);
        if (pick < 2)
            writer.shortWait(1 + rng.below(3));
        else if (pick < 3)
            writer.ym2612(0, 0x30, 1);
        else if (pick < 4)
            writer.shortWait(1).shortWait(1);
    }
    return writer.finish();
}

// Where the log pruned without folds packs smallest, that is the file -prune
// gives, with its counts, on any number of threads.
TEST(PrunePack, KeepsTheLogPrunedWithoutFoldsWhereItPacksSmallest)
{
    for (const std::uint64_t seed : {72, 83, 209}) {
        const Bytes log = repeatedStretches(seed);
        const auto folded = vgm::prune(log);
        ASSERT_TRUE(folded.ok());
        const vgm::PrunedLog unfolded = vgm::unfold(folded.value());
        const Result<PackedFile> expected = pack(unfolded.bytes, PackOptions{});
        const Result<PackedFile> foldedPacked = pack(folded.value().bytes, PackOptions{});
        ASSERT_TRUE(expected.ok() && foldedPacked.ok());
        ASSERT_LT(expected.value().bytes.size(), foldedPacked.value().bytes.size()) << "seed " << seed;
        for (const unsigned threads : {1u, 4u}) {
            PackOptions options;
            options.prune = true;
            options.threads = threads;
            const Result<PackedFile> pruned = pack(log, options);
            ASSERT_TRUE(pruned.ok()) << seed;
            EXPECT_EQ(pruned.value().bytes, expected.value().bytes) << "seed " << seed << ", " << threads << " threads";
            ASSERT_TRUE(pruned.value().pruned);
            EXPECT_EQ(pruned.value().pruned->bytes, unfolded.counts.bytes) << seed;
            EXPECT_EQ(pruned.value().pruned->waits, unfolded.counts.waits) << seed;

            // Streamed, the folded log's file went out first and was
            // started over: the sink ends with the winner alone, settled.
            RecordingSink sink;
            const Result<PackSummary> streamed = pack(log, readHeader(log).value(), options, sink);
            ASSERT_TRUE(streamed.ok()) << seed;
            EXPECT_EQ(sink.file, expected.value().bytes) << "seed " << seed << ", " << threads << " threads";
            EXPECT_EQ(sink.restarts, 1) << seed;
            EXPECT_EQ(sink.settles, 2) << seed;
            EXPECT_EQ(sink.settledAt, sink.file.size()) << seed;
        }
    }
}

// A GD3 offset into the stream that leaves just a tag's header of bytes
// behind it: once pruned, fewer would remain, which no reader accepts, so
// the input packs as it is.
TEST(PrunePack, ALogWhosePrunedHeaderWouldBeRefusedPacksAsItIs)
{
    const Bytes stream{0x52, 0x30, 1, 0x52, 0x30, 1, 0x66};
    const Bytes trailer(8, 0);
    const Bytes input = vgmFile(stream, trailer, {.version = vgm::kVersion150, .gd3Offset = kDataStart + 3 - 0x14});
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        PackOptions options;
        options.mode = mode;
        const Result<PackedFile> plain = pack(input, options);
        options.prune = true;
        const Result<PackedFile> pruned = pack(input, options);
        ASSERT_TRUE(plain.ok() && pruned.ok()) << (pruned.ok() ? "" : pruned.error().message);
        EXPECT_EQ(pruned.value().bytes, plain.value().bytes);
        ASSERT_TRUE(pruned.value().pruned);
        EXPECT_EQ(pruned.value().pruned->bytes, 0u);
    }
}

// The product's check on logs that a faulty pruning could give: it must
// name the first difference.
TEST(SoundCheck, RefusesALogThatPlaysOtherwise)
{
    // 0x30 = 1, key on, a frame, a DAC sample, [loop] 0x30 = 1 (no change
    // on the first pass, a change on every replay, which finds 2 there), a
    // frame, 0x30 = 2, key off.
    const Bytes bank{
        0x67, 0x66, 0x00, 2, 0, 0, 0, 0x10, 0x20,
    };
    HandmadeVgm input(concat<Bytes>(
        {bank,
         {0x52, 0x30, 1, 0x52, 0x28, 0xF0, 0x62, 0x81, 0x52, 0x30, 1, 0x62, 0x52, 0x30, 2, 0x52, 0x28, 0x00, 0x66}}));
    input.loopAt = 17;
    struct Tampered {
        const char* name;
        Bytes stream;  // after the bank
        std::size_t loopAt;
    };
    const Tampered cases[] = {
        {"a key-on dropped",
         {0x52, 0x30, 1, 0x62, 0x81, 0x52, 0x30, 1, 0x62, 0x52, 0x30, 2, 0x52, 0x28, 0x00, 0x66},
         14},
        {"a write that changes a value dropped",
         {0x52, 0x30, 1, 0x52, 0x28, 0xF0, 0x62, 0x81, 0x52, 0x30, 1, 0x62, 0x52, 0x28, 0x00, 0x66},
         17},
        {"a wait moved",
         {0x52, 0x30, 1, 0x62, 0x52, 0x28, 0xF0, 0x81, 0x52, 0x30, 1, 0x62, 0x52, 0x30, 2, 0x52, 0x28, 0x00, 0x66},
         17},
        {"a DAC command that waits one sample less",
         {0x52, 0x30, 1, 0x52, 0x28, 0xF0, 0x62, 0x80, 0x52, 0x30, 1, 0x62, 0x52, 0x30, 2, 0x52, 0x28, 0x00, 0x66},
         17},
        {"the repeat just after the loop point dropped",
         {0x52, 0x30, 1, 0x52, 0x28, 0xF0, 0x62, 0x81, 0x62, 0x52, 0x30, 2, 0x52, 0x28, 0x00, 0x66},
         17},
        {"the loop offset moved one command on",
         {0x52, 0x30, 1, 0x52, 0x28, 0xF0, 0x62, 0x81, 0x52, 0x30, 1, 0x62, 0x52, 0x30, 2, 0x52, 0x28, 0x00, 0x66},
         20},
    };
    const Bytes original = input.bytes();
    EXPECT_EQ(packing::checkSameSound(original, original), std::nullopt);
    for (const Tampered& t : cases) {
        HandmadeVgm tampered(concat<Bytes>({bank, t.stream}));
        tampered.loopAt = t.loopAt;
        const std::optional<Error> refused = packing::checkSameSound(original, tampered.bytes());
        ASSERT_TRUE(refused) << t.name;
        EXPECT_EQ(refused->message.rfind("Error: Pruning changed the sound: event ", 0), 0u)
            << t.name << ": " << refused->message;
        EXPECT_EQ(refused->message.find('\n'), std::string::npos) << t.name;
        // With threads free, the input plays and compares on one: the same line.
        for (const unsigned threads : {2u, 3u}) {
            ThreadPool pool(threads);
            const std::optional<Error> threaded = packing::checkSameSound(original, tampered.bytes(), &pool);
            ASSERT_TRUE(threaded) << t.name << " on " << threads << " threads";
            EXPECT_EQ(threaded->message, refused->message) << t.name << " on " << threads << " threads";
        }
    }
    for (const unsigned threads : {2u, 3u}) {
        ThreadPool pool(threads);
        EXPECT_EQ(packing::checkSameSound(original, original, &pool), std::nullopt) << threads << " threads";
    }
}

// Far into a long log, past the batches the input's thread plays ahead, a
// difference is found as on one thread, and logs that play alike pass.
TEST(SoundCheck, FindsADifferenceFarIntoALongLogOnAnyNumberOfThreads)
{
    constexpr std::size_t kKeyOns = 200000;
    constexpr std::size_t kDropped = 180000;
    Bytes stream, tamperedStream;
    for (std::size_t k = 0; k < kKeyOns; ++k) {
        const Bytes keyOn{0x52, 0x28, static_cast<std::uint8_t>(0xF0 | (k % 3)), 0x70};
        stream.insert(stream.end(), keyOn.begin(), keyOn.end());
        tamperedStream.insert(tamperedStream.end(), keyOn.begin() + (k == kDropped ? 3 : 0), keyOn.end());
    }
    stream.push_back(0x66);
    tamperedStream.push_back(0x66);
    const Bytes original = HandmadeVgm(stream).bytes();
    const Bytes tampered = HandmadeVgm(tamperedStream).bytes();
    const std::optional<Error> alone = packing::checkSameSound(original, tampered);
    ASSERT_TRUE(alone);
    EXPECT_NE(alone->message.find("event " + std::to_string(kDropped)), std::string::npos) << alone->message;
    for (const unsigned threads : {2u, 3u, 8u}) {
        ThreadPool pool(threads);
        const std::optional<Error> threaded = packing::checkSameSound(original, tampered, &pool);
        ASSERT_TRUE(threaded) << threads << " threads";
        EXPECT_EQ(threaded->message, alone->message) << threads << " threads";
        EXPECT_EQ(packing::checkSameSound(original, original, &pool), std::nullopt) << threads << " threads";
    }
}

}  // namespace
}  // namespace chipcrush::test
