// -prune's rivals in run-length mode, with -best and without, sized from the
// folded log's pack by the stretches the pass changed: the sizes a pack of
// the input and of the unfolded log writes, for logs of every shape.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "driver/PackSink.h"
#include "driver/RivalSizes.h"
#include "support/DenseLog.h"
#include "support/HandmadeVgm.h"
#include "support/SharedLogs.h"
#include "tools/RandomVgm.h"
#include "vgm/Prune.h"

namespace chipcrush::test {
namespace {

std::int64_t packedSize(std::span<const std::uint8_t> log, bool best)
{
    const Result<VgmLayout> layout = readHeader(log);
    EXPECT_TRUE(layout.ok());
    if (!layout.ok())
        return -1;
    PackOptions plain;
    plain.selfCheck = false;
    plain.best = best;
    CountingSink sink;
    const Result<PackSummary> packed = pack(log, layout.value(), plain, sink);
    EXPECT_TRUE(packed.ok()) << packed.error().message;
    return static_cast<std::int64_t>(sink.size());
}

struct NamedLog {
    std::string name;
    Bytes bytes;
};

// Stretches the pass joins and folds into, next to the loop point and past
// the length the sizer takes at a time.
std::vector<NamedLog> handmadeLogs()
{
    std::vector<NamedLog> logs;
    const auto add = [&](std::string name, Bytes stream, std::optional<std::size_t> loopAt = std::nullopt) {
        HandmadeVgm log(std::move(stream));
        log.loopAt = loopAt;
        logs.push_back({std::move(name), log.bytes()});
    };
    // Each run's last command takes in the wait after it, and the runs join.
    add("runs joined by folds", {0x80, 0x80, 0x80, 0x70, 0x81, 0x81, 0x81, 0x72, 0x81, 0x81, 0x81, 0x81, 0x66});
    add("a run code broken by a fold", {0x82, 0x82, 0x82, 0x82, 0x70, 0x83, 0x83, 0x83, 0x83, 0x66});
    // A nibble block whose last pair ends in 0x88 once folded, or unfolded.
    add("a fold makes the ambiguous pair end",
        {0x81, 0x82, 0x83, 0x84, 0x85, 0x80, 0x77, 0x52, 0x2B, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x88, 0x70, 0x66});
    add("runs joined over repeated writes and a wait of none",
        {0x52, 0x30, 1, 0x81, 0x82, 0x52, 0x30, 1, 0x83, 0x84, 0x61, 0, 0, 0x85, 0x86, 0x87, 0x52, 0x31, 2, 0x66});
    add("a fold just before the loop point, a join just after it",
        {0x52, 0x30, 1, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x70, 0x87, 0x88, 0x89, 0x52, 0x30, 1, 0x8A, 0x66}, 10);
    add("the loop point inside a run that joins",
        {0x52, 0x30, 1, 0x81, 0x82, 0x52, 0x30, 1, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x66}, 11);
    Bytes longRuns{0x52, 0x30, 1};
    for (unsigned half = 0; half < 2; ++half) {
        for (unsigned i = 0; i < 70'000; ++i)
            longRuns.push_back(static_cast<std::uint8_t>(0x80 | (i % 7 == 0 ? 0 : i / 3 % 16)));
        longRuns.insert(longRuns.end(), {0x52, 0x30, 1});
    }
    longRuns.push_back(0x66);
    add("two runs of 70,000 commands joined", longRuns);
    return logs;
}

std::vector<NamedLog> logs()
{
    std::vector<NamedLog> all = handmadeLogs();
    for (const char* name : kSharedLogs)
        if (missingSharedLog(name).empty())
            all.push_back({name, readSharedLog(name)});
    all.push_back({"demo.vgm", readFile(CHIPCRUSH_DEMO_VGM)});
    for (std::uint64_t seed = 1; seed <= 40; ++seed)
        all.push_back({"random " + std::to_string(seed), tools::randomVgm(seed, {.allowReserved = seed % 4 == 0})});
    for (std::uint64_t seed = 1; seed <= 30; ++seed)
        all.push_back({"dense " + std::to_string(seed), denseLog(seed, seed % 3 == 0)});
    // The loop point on every command of a short dense log.
    const Bytes shortDense = denseLog(7, false, 300);
    for (std::uint32_t at = 0x40 - vgm::kLoopOffsetField; at + vgm::kLoopOffsetField < shortDense.size(); ++at) {
        Bytes looped = shortDense;
        put32(looped, vgm::kLoopOffsetField, at);
        all.push_back({"short dense, loop offset " + std::to_string(at), looped});
    }
    all.push_back({"DAC-heavy", tools::dacHeavyVgm(64 * 1024)});
    all.push_back({"lone DAC commands between FM writes", tools::interleavedDacVgm(64 * 1024)});
    all.push_back({"lone DAC commands between timer writes", tools::timerDacVgm(64 * 1024)});
    return all;
}

TEST(RivalSizes, AreWhatAPackOfTheInputAndOfTheUnfoldedLogWrites)
{
    std::size_t changed = 0;
    std::size_t folded = 0;
    for (const NamedLog& log : logs()) {
        const Result<vgm::PrunedLog> pruned = vgm::prune(log.bytes);
        if (!pruned.ok() || !readHeader(pruned.value().bytes).ok())
            continue;  // a log -prune packs as it is
        const vgm::PrunedLog unfolded = vgm::unfold(pruned.value());
        for (const bool best : {false, true}) {
            const char* const mode = best ? " (-1 -best)" : " (-1)";
            const std::int64_t base = packedSize(pruned.value().bytes, best);
            const packing::RivalDeltas deltas = packing::runLengthRivalDeltas(pruned.value(), best);
            EXPECT_EQ(base + deltas.input, packedSize(log.bytes, best)) << log.name << ": the input" << mode;
            EXPECT_EQ(base + deltas.unfolded, packedSize(unfolded.bytes, best))
                << log.name << ": the unfolded log" << mode;
        }
        changed += pruned.value().stretchChanges.empty() ? 0 : 1;
        folded += pruned.value().counts.folds != 0 ? 1 : 0;
    }
    // Most logs change stretches and fold, or the test shows little.
    EXPECT_GT(changed, 100u);
    EXPECT_GT(folded, 100u);
}

}  // namespace
}  // namespace chipcrush::test
