// Packing into a sink a piece at a time against packing in memory: the same
// bytes, the same self-check verdict, the same refusals and progress, for
// every piece size down to one byte (a piece after every run of plain
// commands), on generated logs whole and cut at every position, and on the
// real logs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "TestEmulator.h"
#include "driver/PackSink.h"
#include "driver/PackThreads.h"
#include "support/Cuts.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

// Keeps what a sink is given, as a file would, and how it came.
class RecordingSink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override
    {
        file.insert(file.end(), bytes.begin(), bytes.end());
        ++appends;
    }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        ASSERT_LE(offset + bytes.size(), file.size()) << "written over past the end";
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
        ++overwrites;
    }
    void restart() override { ADD_FAILURE() << "a plain pack never starts over"; }

    Bytes file;
    std::size_t appends = 0;
    std::size_t overwrites = 0;
};

constexpr std::size_t kWholeFile = SIZE_MAX / 4;  // never reached: one piece

// Packs `vgm` both ways in `mode` with pieces of `pieceBytes` (streamed on
// `threads`) and expects the same outcome. Gives the
// number of pieces the sink received.
std::size_t expectStreamedAsInMemory(const Bytes& vgm, PackMode mode, std::size_t pieceBytes, bool best = false,
                                     unsigned threads = 4, unsigned tries = 500)
{
    unsigned wholeDots = 0;
    unsigned streamedDots = 0;
    PackOptions wholeOptions{mode, [&] { ++wholeDots; }, true};
    PackOptions streamedOptions{mode, [&] { ++streamedDots; }, true};
    wholeOptions.best = streamedOptions.best = best;
    wholeOptions.searchTries = streamedOptions.searchTries = tries;  // the search's bytes, not its depth, matter here
    wholeOptions.threads = 1;
    streamedOptions.threads = threads;
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout) {
        ADD_FAILURE() << layout.error().message;
        return 0;
    }
    const Result<PackedFile> whole = pack(vgm, layout.value(), wholeOptions);
    RecordingSink sink;
    const Result<PackSummary> streamed = pack(vgm, layout.value(), streamedOptions, sink, pieceBytes);
    EXPECT_EQ(streamedDots, wholeDots);
    EXPECT_EQ(streamed.ok(), whole.ok());
    if (!whole.ok() || !streamed.ok()) {
        if (!whole.ok() && !streamed.ok()) {
            EXPECT_EQ(streamed.error().message, whole.error().message);
        }
        return sink.appends;
    }
    EXPECT_EQ(streamed.value().size, whole.value().bytes.size());
    EXPECT_EQ(streamed.value().mismatchOffset, whole.value().mismatchOffset);
    EXPECT_TRUE(sink.file == whole.value().bytes) << "the streamed file differs";
    EXPECT_EQ(sink.overwrites, sink.appends > 1 ? 1u : 0u);
    return sink.appends;
}

constexpr std::array<std::size_t, 6> kPieceSizes{1, 5, 64, 1000, 1 << 16, kWholeFile};

// Every pack below starts threads and hands each piece between them. Under
// an emulator those cost many times their native time (wine: 25 times for a
// thread start, 5 for a hand-over), so the sweeps there take fewer cases of
// the same kinds: minutes become seconds.
constexpr std::uint64_t kSeeds = kUnderEmulator ? 15 : 60;
constexpr std::size_t kLargeLog = kUnderEmulator ? std::size_t{1} << 17 : std::size_t{1} << 18;
constexpr std::uint32_t kCutSeeds = kUnderEmulator ? 2 : 10;
constexpr std::size_t kLoopStep = kUnderEmulator ? 15 : 5;
constexpr std::size_t kRealLogSmallPiece = kUnderEmulator ? 64 : 1;

TEST(StreamedPack, GivesWhatPackingInMemoryGivesForEveryPieceSize)
{
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " seed " << seed);
            tools::RandomVgmOptions options;
            options.events = 20 + seed * 7;
            options.allowReserved = seed % 3 == 0;  // the self-check then finds a difference
            const Bytes vgm = tools::randomVgm(seed, options);
            for (const std::size_t pieceBytes : kPieceSizes) {
                SCOPED_TRACE(testing::Message() << "pieces of " << pieceBytes);
                expectStreamedAsInMemory(vgm, mode, pieceBytes);
            }
        }
        for (const Bytes& vgm : {tools::dacHeavyVgm(kLargeLog, 2), tools::interleavedDacVgm(kLargeLog, 2)}) {
            for (const std::size_t pieceBytes : kPieceSizes) {
                SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " pieces of " << pieceBytes);
                const std::size_t pieces = expectStreamedAsInMemory(vgm, mode, pieceBytes);
                if (pieceBytes <= 1000) {
                    EXPECT_GT(pieces, 20u) << "the output did not go out in pieces";
                }
            }
        }
    }
}

// -best's codecs stream too: the exact parse and the searched dictionary,
// whose entries are all known from the first piece on, give the bytes and
// the verdict of packing in memory.
TEST(StreamedPack, BestGivesWhatPackingInMemoryGivesForEveryPieceSize)
{
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode) << " -best seed " << seed);
            tools::RandomVgmOptions options;
            options.events = 40 + seed * 30;
            options.allowReserved = seed % 4 == 0;
            const Bytes vgm = tools::randomVgm(seed, options);
            for (const std::size_t pieceBytes : kPieceSizes) {
                SCOPED_TRACE(testing::Message() << "pieces of " << pieceBytes);
                expectStreamedAsInMemory(vgm, mode, pieceBytes, true);
            }
        }
        const Bytes heavy = tools::dacHeavyVgm(std::size_t{1} << 17, 5);
        for (const std::size_t pieceBytes : {std::size_t{64}, std::size_t{4096}, kWholeFile}) {
            SCOPED_TRACE(testing::Message()
                         << "DAC-heavy mode " << static_cast<int>(mode) << " pieces of " << pieceBytes);
            const std::size_t pieces = expectStreamedAsInMemory(heavy, mode, pieceBytes, true);
            if (pieceBytes == 64) {
                EXPECT_GT(pieces, 20u) << "the output did not go out in pieces";
            }
        }
    }
}

// Cut after the data start at every position, so that the walk stops right
// after each piece went out and inside every kind of command.
TEST(StreamedPack, RefusesAFileCutAnywhereAsPackingInMemoryDoes)
{
    forEveryCut(kCutSeeds, 14, true, [](const Bytes& vgm) {
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary})
            for (const std::size_t pieceBytes : {std::size_t{1}, std::size_t{3}})
                expectStreamedAsInMemory(vgm, mode, pieceBytes);
    });
}

// Loop points the walk never meets (inside a command, in the trailer, past
// the end) and ones it meets at a piece's first byte: the header comes back
// or not as it does in memory.
TEST(StreamedPack, LoopPointsAnywhereGiveTheSameHeaderAndVerdict)
{
    tools::RandomVgmOptions options;
    options.events = 120;
    const Bytes base = tools::randomVgm(5, options);
    const std::size_t dataStart = get32(base, vgm::kDataOffsetField) + vgm::kDataOffsetField;
    for (std::size_t loop = dataStart - 4; loop < base.size() + 4; loop += kLoopStep) {
        Bytes vgm = base;
        put32(vgm, vgm::kLoopOffsetField, static_cast<std::uint32_t>(loop - vgm::kLoopOffsetField));
        SCOPED_TRACE(testing::Message() << "loop at 0x" << std::hex << loop);
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary})
            for (const std::size_t pieceBytes : {std::size_t{1}, std::size_t{40}, kWholeFile})
                expectStreamedAsInMemory(vgm, mode, pieceBytes);
    }
}

// A log of `lead` bytes of FM writes, then DAC stretches of 4 to 200
// commands between FM writes and waits up to about `size` bytes: the
// dictionary fills (256 stored commands) soon after `lead`. With `dac`
// false only 100 DAC commands in all, one between every few FM writes: the
// dictionary never fills.
Bytes fmThenDac(std::size_t lead, std::size_t size, bool dac = true)
{
    Bytes stream;
    std::uint32_t state = static_cast<std::uint32_t>(lead + size);
    const auto next = [&state] {
        state = state * 1664525 + 1013904223;
        return state >> 8;
    };
    while (stream.size() < lead)
        stream.insert(stream.end(), {0x52, 0x30, static_cast<std::uint8_t>(next())});
    for (unsigned lone = 0; stream.size() < size;) {
        const std::uint32_t length = dac ? 4 + next() % 197 : (lone++ < 100 && next() % 4 == 0 ? 1 : 0);
        for (std::uint32_t k = 0; k < length; ++k)
            stream.push_back(static_cast<std::uint8_t>(0x80 | (next() % 5)));
        stream.insert(stream.end(), {0x52, 0x28, static_cast<std::uint8_t>(next())});
        if (next() % 3 == 0)
            stream.insert(stream.end(), {0x61, static_cast<std::uint8_t>(next()), 0x01});
    }
    stream.push_back(0x66);
    return HandmadeVgm(stream).bytes();
}

// Packing on several threads cuts the stream into segments of 64 KiB or
// more, encoded side by side and joined in order: in run-length mode and
// with -2 -best (its dictionary known up front) from the data start, with
// -2 once its dictionary is full (each segment's codec starts from it). The
// same bytes, verdict, progress and refusal on 1, 2 and 8 threads, in
// every mode, with pieces inside segments and segments of one piece; the
// dictionary filling before, at and past the first segment's end, and a
// log whose dictionary never fills; loop points swept across the first
// segment's end; files cut short in a later segment while earlier ones are
// still being encoded; reserved codes found in a later segment.
constexpr std::array<unsigned, 3> kThreadCounts{1, 2, 8};

// In the slow builds (an emulator, the sanitizers) a sweep takes every few
// positions: the same kinds of case, fewer of them.
constexpr std::size_t kSweepStep = kUnderEmulator || kSanitized ? 3 : 1;

// Every mode on `threads` threads. -2 -best searches its dictionary first,
// which costs far more than the packs (a short search: its bytes, not its
// depth, matter here), so it is taken only where `search` says.
void expectEveryModeOnThreads(const Bytes& vgm, std::size_t pieceBytes, unsigned threads, bool search)
{
    struct Mode {
        PackMode mode;
        bool best;
    };
    constexpr std::array<Mode, 4> kModes{{{PackMode::RunLength, false},
                                          {PackMode::RunLength, true},
                                          {PackMode::Dictionary, false},
                                          {PackMode::Dictionary, true}}};
    for (const Mode& m : kModes) {
        if (m.mode == PackMode::Dictionary && m.best && !search)
            continue;
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(m.mode) << (m.best ? " -best" : ""));
        expectStreamedAsInMemory(vgm, m.mode, pieceBytes, m.best, threads, 32);
    }
}

// The logs of the tests below: DAC-heavy, interleaved, random with reserved
// codes, and FM writes before DAC commands so that the dictionary fills
// before, at and past the first segment's end, or never.
std::array<Bytes, 7> segmentLogs()
{
    tools::RandomVgmOptions reserved;
    reserved.events = 30000;
    reserved.allowReserved = true;
    return {tools::dacHeavyVgm(std::size_t{1} << 19, 3),
            tools::interleavedDacVgm(1 << 19, 3),
            tools::randomVgm(7, reserved),
            fmThenDac(0, 1 << 19),
            fmThenDac(64 * 1024 - 500, 1 << 19),
            fmThenDac(200000, 1 << 19),
            fmThenDac(0, 1 << 19, false)};
}

// Every log's packs on 1, 2 and 8 threads, in pieces of three sizes.
void expectEveryLogOnAnyThreads(std::span<const Bytes> logs)
{
    constexpr std::array<std::size_t, 3> kPieces{64, 4096, 100000};
    for (const Bytes& vgm : logs) {
        for (const unsigned threads : kThreadCounts)
            for (const std::size_t pieceBytes : kPieces) {
                SCOPED_TRACE(testing::Message()
                             << vgm.size() << " bytes, " << threads << " threads, pieces of " << pieceBytes);
                expectEveryModeOnThreads(vgm, pieceBytes, threads, pieceBytes == 4096);
            }
    }
}

TEST(StreamedPack, OnAnyNumberOfThreadsGivesWhatPackingInMemoryGives)
{
    const std::array<Bytes, 7> logs = segmentLogs();
    expectEveryLogOnAnyThreads(std::span(logs).first(3));
}

TEST(StreamedPack, OnAnyNumberOfThreadsWhereverTheDictionaryFills)
{
    const std::array<Bytes, 7> logs = segmentLogs();
    expectEveryLogOnAnyThreads(std::span(logs).subspan(3));
}

// Loop points swept across where the first segment ends: the first cut past
// its 64 KiB, or its one piece of 100,000 bytes.
TEST(StreamedPack, OnAnyNumberOfThreadsPlacesLoopPointsAcrossTheFirstSegmentsEnd)
{
    struct LoopSweep {
        const Bytes& base;
        std::size_t around;
        std::size_t pieceBytes;
    };
    const std::array<Bytes, 7> logs = segmentLogs();
    for (const LoopSweep& sweep : {LoopSweep{logs[0], 100000, 100000}, LoopSweep{logs[4], 65536, 4096}}) {
        const std::size_t dataStart = get32(sweep.base, vgm::kDataOffsetField) + vgm::kDataOffsetField;
        for (std::size_t loop = dataStart + sweep.around - 40; loop < dataStart + sweep.around + 40;
             loop += kSweepStep) {
            Bytes vgm = sweep.base;
            put32(vgm, vgm::kLoopOffsetField, static_cast<std::uint32_t>(loop - vgm::kLoopOffsetField));
            SCOPED_TRACE(testing::Message() << "loop at 0x" << std::hex << loop);
            for (const unsigned threads : {2u, 8u})
                expectEveryModeOnThreads(vgm, sweep.pieceBytes, threads, loop % 32 < kSweepStep);
        }
    }
}

// Files cut short in a later segment while earlier ones are still being
// encoded: the refusal one thread gives.
TEST(StreamedPack, OnAnyNumberOfThreadsRefusesAFileCutInALaterSegment)
{
    const std::array<Bytes, 7> logs = segmentLogs();
    for (const Bytes& base : {logs[0], logs[5]}) {
        Bytes whole = base;
        put32(whole, vgm::kGd3OffsetField, 0);
        for (std::size_t size = whole.size() * 3 / 4; size < whole.size() * 3 / 4 + 24; size += kSweepStep) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
            SCOPED_TRACE(testing::Message() << "cut to " << size);
            for (const unsigned threads : kThreadCounts)
                expectEveryModeOnThreads(cut, 4096, threads, size % 8 < kSweepStep);
        }
    }
}

// The program gives a plain pack threads only where they pay: none on a
// short stream (every real log), then one per MiB of stream, never more
// than it may use; -best and -prune keep them all at any size. The bytes
// are the same either way (the tests above).
TEST(StreamedPack, TheProgramGivesAPlainPackThreadsByTheStreamsLength)
{
    constexpr std::uint32_t kMiB = 1 << 20;
    constexpr std::uint32_t kHeader = 0x40;
    const struct {
        std::uint32_t fileSize;
        std::uint32_t dataStart;
        unsigned cores;
        bool best;
        bool prune;
        unsigned threads;
    } cases[] = {
        {kHeader + 600000, kHeader, 16, false, false, 1},  // a real log's size
        {kHeader + 2 * kMiB - 1, kHeader, 16, false, false, 1},
        {kHeader + 2 * kMiB, kHeader, 16, false, false, 2},  // the stream counts, not the header
        {2 * kMiB, kHeader, 16, false, false, 1},
        {kHeader + 7 * kMiB + 5, kHeader, 16, false, false, 7},
        {kHeader + 100 * kMiB, kHeader, 15, false, false, 15},
        {kHeader + 100 * kMiB, kHeader, 4, false, false, 4},
        {kHeader + 100 * kMiB, kHeader, 1, false, false, 1},
        {kHeader + 100 * kMiB, kHeader, 0, false, false, 1},
        {kHeader, kHeader, 16, false, false, 1},           // no stream at all
        {kHeader, kHeader + 4, 16, false, false, 1},       // a data start past the end
        {kHeader + 600000, kHeader, 16, true, false, 16},  // -best: the search
        {kHeader + 600000, kHeader, 16, false, true, 16},  // -prune: its player and measures
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileSize << " bytes from " << c.dataStart << ", " << c.cores << " cores"
                                        << (c.best ? " -best" : "") << (c.prune ? " -prune" : ""));
        PackOptions options;
        options.threads = c.cores;
        options.best = c.best;
        options.prune = c.prune;
        const VgmLayout layout{.fileSize = c.fileSize, .dataStart = c.dataStart, .loopPos = vgm::kLoopOffsetField};
        EXPECT_EQ(packing::threadsWorthUsing(layout, options), c.threads);
    }
}

TEST(StreamedPack, RealLogsStreamAsTheyPackInMemory)
{
    for (const char* name : kSharedLogs) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Bytes vgm = readSharedLog(name);
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary})
            for (const std::size_t pieceBytes : {kRealLogSmallPiece, std::size_t{4096}, kPackPieceBytes}) {
                SCOPED_TRACE(testing::Message()
                             << name << " mode " << static_cast<int>(mode) << " pieces of " << pieceBytes);
                expectStreamedAsInMemory(vgm, mode, pieceBytes);
            }
    }
}

// The program streams its output into the file: logs of many pieces, with
// and without a self-check warning, written to a new name, over an older
// file, over the input itself and into a pipe give the bytes and the report
// of packing in memory.
TEST(StreamedPack, TheProgramWritesWhatPackingInMemoryGives)
{
    tools::RandomVgmOptions reserved;
    reserved.events = 30000;
    reserved.allowReserved = true;
    const std::vector<Bytes> inputs{tools::dacHeavyVgm(std::size_t{3} << 20, 4), tools::interleavedDacVgm(1 << 20, 4),
                                    tools::randomVgm(9, reserved)};
    TempDir dir;
    bool warned = false;
    for (const Bytes& vgm : inputs) {
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            const std::string modeSwitch = mode == PackMode::RunLength ? "-1" : "-2";
            const Result<PackedFile> whole = pack(vgm, PackOptions{mode, {}, true});
            ASSERT_TRUE(whole.ok()) << whole.error().message;
            const Bytes& expected = whole.value().bytes;
            warned = warned || whole.value().mismatchOffset.has_value();
            SCOPED_TRACE(testing::Message() << vgm.size() << " bytes " << modeSwitch);

            const std::string in = dir.file("in.vgm");
            const std::string older = dir.file("older.vgm");
            writeFile(in, vgm);
            writeFile(older, Bytes(5000, 0x55));
            for (const std::string& out : {dir.file("new.vgm"), older, in}) {
                SCOPED_TRACE(out);
                const ProcessResult run = runProgram(CHIPCRUSH_EXE, {modeSwitch, in, out});
                ASSERT_EQ(run.status, 0) << run.out;
                EXPECT_NE(run.out.find("output size: " + std::to_string(expected.size()) + " bytes\n"),
                          std::string::npos)
                    << run.out;
                EXPECT_EQ(run.out.find("Warning: ") != std::string::npos, whole.value().mismatchOffset.has_value());
                EXPECT_TRUE(readFile(out) == expected) << "the file written differs from packing in memory";
                writeFile(in, vgm);
            }

#if !defined(_WIN32)  // named pipes made by mkfifo need POSIX
            const std::string fifo = dir.file("pipe");
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            StartedProgram packer(CHIPCRUSH_EXE, {modeSwitch, in, fifo});
            EXPECT_TRUE(readFile(fifo) == expected) << "the pipe received other bytes";
            EXPECT_EQ(packer.finish().status, 0);
            std::filesystem::remove(fifo);
#endif
        }
    }
    EXPECT_TRUE(warned) << "no input made the self-check warn";
}

// With -best the program streams what pack() gives too: run-length mode
// over many pieces, dictionary mode with the full search.
TEST(StreamedPack, TheProgramWritesWhatPackingInMemoryGivesWithBest)
{
    tools::RandomVgmOptions small;
    small.events = 150;
    const struct {
        const char* modeSwitch;
        PackMode mode;
        Bytes vgm;
    } cases[] = {
        {"-1", PackMode::RunLength, tools::dacHeavyVgm(std::size_t{1} << 20, 6)},
        {"-2", PackMode::Dictionary, tools::randomVgm(11, small)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modeSwitch);
        PackOptions options{c.mode, {}, true};
        options.best = true;
        const Result<PackedFile> whole = pack(c.vgm, options);
        ASSERT_TRUE(whole.ok()) << whole.error().message;
        writeFile(dir.file("in.vgm"), c.vgm);
        const ProcessResult run =
            runProgram(CHIPCRUSH_EXE, {c.modeSwitch, "-best", dir.file("in.vgm"), dir.file("out.vgm")});
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(readFile(dir.file("out.vgm")) == whole.value().bytes)
            << "the file written differs from packing in memory";
        EXPECT_EQ(run.out.find("Warning: "), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace chipcrush::test
