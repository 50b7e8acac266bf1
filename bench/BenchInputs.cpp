/*
 * Builds VGM files as byte vectors, one by repeating the command stream of a log on disk, the
 * others by feeding generated commands to a VgmWriter. Generators that need DAC commands alone
 * share one loop and pass it a callable that yields the next value; the mixed ones drive the
 * writer themselves. They test the stream's size between steps, so the last step may pass
 * approxBytes. Random inputs use fixed seeds, so a given size repeats from run to run.
 */
#include "bench/BenchInputs.h"

#include <array>
#include <fstream>
#include <iterator>

#include "io/Platform.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"
#include "tools/VgmWriter.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::bench {

namespace {

using tools::VgmWriter;

constexpr unsigned kWait1 = 1;  // 0x81
constexpr unsigned kWait2 = 2;  // 0x82

std::vector<std::uint8_t> readWhole(const std::filesystem::path& path)
{
    return readFile(path).value_or(std::vector<std::uint8_t>{});
}

// Writes DAC commands from `next` until the stream holds about approxBytes.
template <class NextWait> std::vector<std::uint8_t> dacOnly(std::size_t approxBytes, NextWait next)
{
    VgmWriter writer;
    while (writer.streamSize() < approxBytes)
        writer.dac(next());
    return std::move(writer).finish();
}

}  // namespace

std::vector<std::uint8_t> repeatedLog(const std::filesystem::path& log, std::size_t approxBytes)
{
    const std::vector<std::uint8_t> original = readWhole(log);
    bool sawBlock = false;
    std::size_t bodyStart = 0;
    const tools::VgmScan scan = tools::scanVgm(original, [&](std::size_t at) {
        // The test comes before sawBlock is updated, so the block itself is passed over and the
        // command after it is recorded. Zero can mean "not found yet" because offset 0 lies in the
        // header.
        if (sawBlock && bodyStart == 0)
            bodyStart = at;
        sawBlock = sawBlock || original[at] == vgm::kDataBlockCommand;
    });
    if (!scan.ok)
        return {};
    if (bodyStart == 0)
        bodyStart = scan.dataStart;

    const auto begin = original.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(scan.endCommand);
    const auto trailerSize = original.size() - scan.endCommand;  // 0x66 and what follows it
    const auto bodySize = scan.endCommand - bodyStart;
    if (bodySize == 0)
        return {};

    std::vector<std::uint8_t> grown;
    grown.reserve(approxBytes + bodySize + trailerSize);
    grown.insert(grown.end(), begin, end);
    // Each round adds a whole body and leaves room for the trailer: with a body of 300, a trailer
    // of 50 and a target of 1000, a first pass of 400 grows to 700 and stops, as 700 + 350 is too
    // much. A log already past the target keeps its single pass.
    while (grown.size() + bodySize + trailerSize <= approxBytes)
        grown.insert(grown.end(), begin + static_cast<std::ptrdiff_t>(bodyStart), end);
    grown.insert(grown.end(), end, original.end());

    const auto added = static_cast<std::uint32_t>(grown.size() - original.size());
    // Both offsets count from their own field. A GD3 tag behind the end command moves back by the
    // bytes added, while a zero offset means no tag and must stay zero.
    vgm::writeLe32(grown, vgm::kEofOffsetField, static_cast<std::uint32_t>(grown.size() - vgm::kEofOffsetField));
    if (const std::uint32_t gd3 = vgm::readLe32(grown, vgm::kGd3OffsetField); gd3 != 0)
        vgm::writeLe32(grown, vgm::kGd3OffsetField, gd3 + added);
    return grown;
}

std::vector<std::uint8_t> singleValueRuns(std::size_t approxBytes)
{
    return dacOnly(approxBytes, [] { return kWait1; });
}

std::vector<std::uint8_t> randomDac(std::size_t approxBytes)
{
    tools::Rng rng(8);
    return dacOnly(approxBytes, [&] { return rng.below(16); });
}

std::vector<std::uint8_t> shortStretches(std::size_t approxBytes)
{
    tools::Rng rng(48);
    VgmWriter writer;
    while (writer.streamSize() < approxBytes) {
        const unsigned run = rng.between(4, 8);
        for (unsigned i = 0; i < run; ++i)
            writer.dac(rng.below(16));
        writer.ym2612(0, 0x30, rng.byte());
    }
    return std::move(writer).finish();
}

std::vector<std::uint8_t> repeatedPattern(std::size_t approxBytes)
{
    static constexpr std::array<unsigned, 16> kPattern{3, 1, 4, 15, 9, 2, 6, 5, 8, 7, 0, 13, 12, 10, 11, 14};
    std::size_t i = 0;
    // The index runs on across calls: the 17th command has i = 16 and takes entry 0, a 3, again.
    return dacOnly(approxBytes, [&] { return kPattern[i++ % kPattern.size()]; });
}

std::vector<std::uint8_t> manyCandidates(std::size_t approxBytes)
{
    constexpr unsigned kStored = 128;  // the repeat limit: copies stored in a row
    VgmWriter writer;
    // 0x81 at positions 0..127, 0x82 at 128, 0x81 at 129..255. The last
    // store leaves the repeat count at 127, and a full dictionary never moves
    // it again, so no later 0x81 is refused.
    for (unsigned i = 0; i < kStored; ++i)
        writer.dac(kWait1);
    writer.waitNtscFrame();
    writer.dac(kWait2);
    // Starts at 1 because 0x82 took one place: 128 + 1 + 127 fills the 256 positions exactly.
    for (unsigned i = 1; i < kStored; ++i)
        writer.dac(kWait1);
    writer.waitNtscFrame();

    // Runs of 8..24 keep 255 - (m - 1) candidates at the m-th command: a
    // window of m copies fits the circle of 255 copies at 256 - m places.
    tools::Rng rng(81);
    while (writer.streamSize() < approxBytes) {
        const unsigned run = rng.between(8, 24);
        for (unsigned i = 0; i < run; ++i)
            writer.dac(kWait1);
        // Each of these ends the stretch of DAC commands, so no match runs on into the next run.
        switch (rng.below(3)) {
        case 0: writer.waitNtscFrame(); break;
        case 1: writer.shortWait(rng.between(1, 16)); break;
        default: writer.ym2612(0, 0x2A, rng.byte()); break;
        }
    }
    return std::move(writer).finish();
}

std::vector<std::uint8_t> longAlternation(std::size_t approxBytes)
{
    unsigned wait = kWait2;
    // Flips before returning, so the stream opens with 0x81 although wait starts at 2.
    return dacOnly(approxBytes, [&] { return wait = wait == kWait1 ? kWait2 : kWait1; });
}

std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    // An empty file still gives a vector; nullopt means it did not open.
    if (!file)
        return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

unsigned packThreads()
{
    return platform::availableCores();
}

}  // namespace chipcrush::bench
