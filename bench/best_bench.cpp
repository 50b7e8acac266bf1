// best_bench: packed sizes with and without -best in both modes, the time
// -best takes per MB of input, and xz -9e's time on the same 1 MB files,
// printed as a table; then the size targets of -2 -best on the real logs.
//
//   best_bench [TRIES]     (TRIES: the dictionary search's tries, default 100000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "chipcrush/Packer.h"
#include "codec/DictParse.h"
#include "codec/PackedFormat.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"
#include "vgm/Normalise.h"
#include "vgm/VgmHeader.h"

namespace {

using chipcrush::bench::readFile;
using Bytes = std::vector<std::uint8_t>;
using chipcrush::PackMode;

constexpr std::size_t kMegabyte = 1024 * 1024;

struct Input {
    // main matches this name to pick out the two logs that have size targets.
    std::string name;
    Bytes bytes;
    bool timeXz = false;  // the 1 MB files, timed beside xz -9e
};

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Both fields stay zero when the pack fails, and the table carries on.
struct Packed {
    std::size_t size = 0;
    double seconds = 0;
};

Packed packed(const Bytes& vgm, PackMode mode, bool best, unsigned tries)
{
    chipcrush::PackOptions options;
    options.threads = chipcrush::bench::packThreads();
    options.mode = mode;
    options.best = best;
    options.searchTries = tries;
    // Only the pack call lies between the two readings. The clock measures elapsed time, so with
    // several threads this is the time waited, not the sum over cores.
    const auto start = std::chrono::steady_clock::now();
    const auto result = chipcrush::pack(vgm, options);
    const auto stop = std::chrono::steady_clock::now();
    if (!result)
        return {};
    return {result.value().bytes.size(), seconds(stop - start)};
}

// The size no dictionary can beat: every stretch of DAC commands (cut at
// other commands and the loop point) at its floor, references of 256 and
// the rest as plain commands or one more reference; of a later version's
// log, of the 1.50 log it is packed as.
std::size_t dictionaryFloor(const Bytes& input)
{
    Bytes normalised;
    // The loop field and the commands must come from the log as it is packed, so other versions
    // are normalised first. If `normalised` stays empty, the input is walked as it stands.
    if (chipcrush::vgm::readLe32(input, chipcrush::vgm::kVersionField) != chipcrush::vgm::kVersion150) {
        auto log = chipcrush::vgm::normalise(input);
        if (!log)
            return 0;
        normalised = std::move(log.value().bytes);
    }
    const Bytes& vgm = normalised.empty() ? input : normalised;
    const std::uint32_t loopField = chipcrush::vgm::readLe32(vgm, chipcrush::vgm::kLoopOffsetField);
    // The stored offset counts from its own field, at 0x1C in a VGM header: 0x100 there means
    // position 0x11C. Without a loop the 0 matches nothing, since no command starts at offset 0.
    const std::size_t loopPos = loopField != 0 ? loopField + chipcrush::vgm::kLoopOffsetField : 0;
    std::size_t saved = 0;
    std::size_t stretch = 0;
    const auto close = [&] {
        saved += stretch - chipcrush::dictParseFloor(stretch);
        stretch = 0;
    };
    const auto scan = chipcrush::tools::scanVgm(vgm, [&](std::size_t pos) {
        // Closing comes before counting, so a DAC command at the loop point opens a new stretch.
        // With DAC commands at 500 to 509 and the loop at 505, the ten count as two stretches of
        // five, each with its own floor.
        if (pos == loopPos || !chipcrush::format::isDacCommand(vgm[pos]))
            close();
        if (chipcrush::format::isDacCommand(vgm[pos]))
            ++stretch;
    });
    // A stretch that runs up to the end of the stream has no later command to close it.
    close();
    // The dictionary block is charged in full, so a log with nothing to save has a floor above its
    // own size. Zero stands for a log that could not be walked.
    return scan.ok ? vgm.size() + chipcrush::format::kDictionaryBlockSize - saved : 0;
}

// Seconds xz -9e takes on the file, or nothing without xz.
std::optional<double> xzSeconds(const Bytes& vgm)
{
    if (std::system("xz --version > /dev/null 2>&1") != 0)
        return std::nullopt;
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "chipcrush-best-bench.vgm";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before xz opens the file.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(vgm.data()), static_cast<std::streamsize>(vgm.size()));
    // -T1 holds xz to one thread, while the packs use packThreads(). Output to /dev/null keeps
    // storing a result out of the time; starting the shell and reading the file are still in it.
    const std::string command = "xz -9e -T1 -c '" + file.string() + "' > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const auto stop = std::chrono::steady_clock::now();
    // Removed before the status is looked at, so a failed xz leaves no file behind.
    std::filesystem::remove(file);
    if (status != 0)
        return std::nullopt;
    return seconds(stop - start);
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned tries = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const std::filesystem::path shared(CHIPCRUSH_SHARED_VGM);
    std::vector<Input> inputs;
    // A log that cannot be read gets no row and, further down, no target line.
    for (const char* name : {"contrah.vgm", "victory.vgm", "shinobi01.vgm", "fatality.vgm", "smetroid-title-v160.vgm"})
        if (auto log = readFile(shared / name))
            inputs.push_back({name, std::move(*log)});
    if (auto demo = readFile(CHIPCRUSH_DEMO_VGM))
        inputs.push_back({"demo.vgm", std::move(*demo)});
    for (const std::uint64_t seed : {1, 2})
        inputs.push_back({"random seed " + std::to_string(seed), chipcrush::tools::randomVgm(seed, {.events = 3000})});
    inputs.push_back({"generated 1 MB", chipcrush::tools::dacHeavyVgm(kMegabyte), true});
    if (Bytes grown = chipcrush::bench::repeatedLog(shared / "contrah.vgm", kMegabyte); !grown.empty())
        inputs.push_back({"contrah grown to 1 MB", std::move(grown), true});

    std::printf("-best, dictionary search of %u tries, all cores\n\n", tries);
    std::printf("| input | bytes | -1 | -1 -best | -2 | -2 -best | -2 floor | -1 -best s/MB | -2 -best s/MB | "
                "-2 -best s | xz -9e s | x xz |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::optional<std::size_t> contrahBest, victoryBest;
    for (const Input& input : inputs) {
        // Turns times into seconds per MB: 3 s on a 512 KB input shows as 6.00.
        const double megabytes = static_cast<double>(input.bytes.size()) / kMegabyte;
        const Packed rle = packed(input.bytes, PackMode::RunLength, false, tries);
        const Packed rleBest = packed(input.bytes, PackMode::RunLength, true, tries);
        const Packed dict = packed(input.bytes, PackMode::Dictionary, false, tries);
        const Packed dictBest = packed(input.bytes, PackMode::Dictionary, true, tries);
        std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %zu | %.3f | %.2f | %.2f |", input.name.c_str(),
                    input.bytes.size(), rle.size, rleBest.size, dict.size, dictBest.size, dictionaryFloor(input.bytes),
                    rleBest.seconds / megabytes, dictBest.seconds / megabytes, dictBest.seconds);
        // The row so far has ten of the twelve cells. The last two hold xz's time and the ratio to
        // it, 4.0 for 10 s against 2.5 s, or stay blank where xz was not timed.
        const std::optional<double> xz = input.timeXz ? xzSeconds(input.bytes) : std::nullopt;
        if (xz)
            std::printf(" %.2f | %.1f |\n", *xz, dictBest.seconds / *xz);
        else
            std::printf(" | |\n");
        if (input.name == "contrah.vgm")
            contrahBest = dictBest.size;
        if (input.name == "victory.vgm")
            victoryBest = dictBest.size;
    }
    std::printf("\n");
    const auto target = [](const char* name, std::optional<std::size_t> size, std::size_t limit) {
        if (size)
            std::printf("%s -2 -best: %zu bytes, target at most %zu: %s\n", name, *size, limit,
                        *size <= limit ? "met" : "NOT met");
    };
    target("contrah.vgm", contrahBest, 281452);
    target("victory.vgm", victoryBest, 32517);
    std::printf("1 MB files: -2 -best at most 5 x xz -9e's time (column x xz)\n");
    // The targets are reported in the text alone; a missed one does not change the exit status.
    return 0;
}
