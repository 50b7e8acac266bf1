// prune_bench: packed sizes with and without -prune (-1, and -2 -best) for
// the shared logs and generated ones, the time -prune adds, and the targets.
//
//   prune_bench [TRIES]     (TRIES: the dictionary search's tries, default 100000)
//   prune_bench pass        (the pruning pass alone)
//
// Times are of pack() in memory, self-check on, as a run makes them: the
// median of 9 runs for -1, one run for -2 -best. Then the pruning pass alone
// on each input (vgm::prune() with and without folding, and unfold()): the
// median of 21 runs, and per command of the input.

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
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"
#include "vgm/Prune.h"

namespace {

using chipcrush::bench::medianSeconds;

using chipcrush::bench::readFile;
using Bytes = std::vector<std::uint8_t>;
using chipcrush::PackMode;

constexpr std::size_t kMegabyte = 1024 * 1024;

struct Input {
    std::string name;
    Bytes bytes;
};

struct Packed {
    std::size_t size = 0;
    double seconds = 0;  // the median of the runs
};

Packed packed(const Bytes& vgm, PackMode mode, bool best, bool prune, unsigned tries, int runs)
{
    chipcrush::PackOptions options;
    options.threads = chipcrush::bench::packThreads();
    options.mode = mode;
    options.best = best;
    options.prune = prune;
    options.searchTries = tries;
    std::vector<double> times;
    Packed result;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const auto file = chipcrush::pack(vgm, options);
        const auto stop = std::chrono::steady_clock::now();
        if (!file) {
            std::fprintf(stderr, "prune_bench: %s\n", file.error().message.c_str());
            std::exit(1);
        }
        result.size = file.value().bytes.size();
        times.push_back(std::chrono::duration<double>(stop - start).count());
    }
    std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
    result.seconds = times[static_cast<std::size_t>(runs / 2)];
    return result;
}

// The pruning pass alone: what -prune's own walk of the log costs, apart
// from packing and the sound check.
void printPassTimes(const std::vector<Input>& inputs)
{
    std::printf("\nThe pruning pass alone (median of 21 runs):\n\n");
    std::printf("| input | commands | prune ms | ns/command | prune, no folding ms | unfold ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Input& input : inputs) {
        const auto folded = chipcrush::vgm::prune(input.bytes);
        if (!folded) {
            std::printf("| %s | refused: %s |\n", input.name.c_str(), folded.error().message.c_str());
            continue;
        }
        std::uint64_t commands = 0;
        (void)chipcrush::tools::scanVgm(input.bytes, [&commands](std::size_t) { ++commands; });
        const double prune = medianSeconds(21, [&] { (void)chipcrush::vgm::prune(input.bytes); });
        const double plain =
            medianSeconds(21, [&] { (void)chipcrush::vgm::prune(input.bytes, {.foldWaitsIntoDac = false}); });
        const double unfold = medianSeconds(21, [&] { (void)chipcrush::vgm::unfold(folded.value()); });
        std::printf("| %s | %llu | %.3f | %.1f | %.3f | %.3f |\n", input.name.c_str(),
                    static_cast<unsigned long long>(commands), prune * 1000,
                    commands != 0 ? prune * 1e9 / static_cast<double>(commands) : 0.0, plain * 1000, unfold * 1000);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool passOnly = argc > 1 && std::string(argv[1]) == "pass";
    const unsigned tries = argc > 1 && !passOnly ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    const std::filesystem::path shared(CHIPCRUSH_SHARED_VGM);
    std::vector<Input> inputs;
    for (const char* name : {"contrah.vgm", "victory.vgm", "shinobi01.vgm", "fatality.vgm"})
        if (auto log = readFile(shared / name))
            inputs.push_back({name, std::move(*log)});
    if (auto demo = readFile(CHIPCRUSH_DEMO_VGM))
        inputs.push_back({"demo.vgm", std::move(*demo)});
    for (const std::uint64_t seed : {1, 2})
        inputs.push_back({"random seed " + std::to_string(seed), chipcrush::tools::randomVgm(seed, {.events = 3000})});
    inputs.push_back({"generated 1 MB", chipcrush::tools::dacHeavyVgm(kMegabyte)});
    if (Bytes grown = chipcrush::bench::repeatedLog(shared / "contrah.vgm", kMegabyte); !grown.empty())
        inputs.push_back({"contrah grown to 1 MB", std::move(grown)});
    inputs.push_back({"lone DAC commands between FM writes, 1.5 MB", chipcrush::tools::interleavedDacVgm(1536 * 1024)});
    inputs.push_back({"lone DAC commands between timer writes, 1.5 MB", chipcrush::tools::timerDacVgm(1536 * 1024)});

    if (passOnly) {
        printPassTimes(inputs);
        return 0;
    }
    std::printf("-prune; dictionary search of %u tries, all cores\n\n", tries);
    std::printf("| input | bytes | -1 | -1 -prune | -2 -best | -2 -best -prune | -1 ms | -1 -prune ms | -prune adds | "
                "-2 -best s | -2 -best -prune s |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool neverLarger = true;
    double worstAdded = 0;
    std::vector<std::pair<std::string, std::size_t>> best;
    for (const Input& input : inputs) {
        const Packed rle = packed(input.bytes, PackMode::RunLength, false, false, tries, 9);
        const Packed rlePruned = packed(input.bytes, PackMode::RunLength, false, true, tries, 9);
        const Packed dict = packed(input.bytes, PackMode::Dictionary, true, false, tries, 1);
        const Packed dictPruned = packed(input.bytes, PackMode::Dictionary, true, true, tries, 1);
        const double added = rlePruned.seconds / rle.seconds - 1;
        worstAdded = std::max(worstAdded, added);
        neverLarger = neverLarger && rlePruned.size <= rle.size && dictPruned.size <= dict.size;
        best.emplace_back(input.name, dictPruned.size);
        std::printf("| %s | %zu | %zu | %zu | %zu | %zu | %.2f | %.2f | %+.0f%% | %.2f | %.2f |\n", input.name.c_str(),
                    input.bytes.size(), rle.size, rlePruned.size, dict.size, dictPruned.size, rle.seconds * 1000,
                    rlePruned.seconds * 1000, added * 100, dict.seconds, dictPruned.seconds);
    }
    std::printf("\n");
    const auto target = [&](const char* name, std::size_t limit) {
        for (const auto& [input, size] : best)
            if (input == name)
                std::printf("%s -2 -best -prune: %zu bytes, target at most %zu: %s\n", name, size, limit,
                            size <= limit ? "met" : "NOT met");
    };
    target("shinobi01.vgm", 62000);
    target("fatality.vgm", 4200);
    target("contrah.vgm", 260000);
    target("victory.vgm", 30300);
    std::printf("never larger than without -prune: %s\n", neverLarger ? "met" : "NOT met");
    // In memory a -1 pack is the whole of the work; a run also starts,
    // reads, syncs and names its output, beside which -prune's work runs.
    std::printf("-prune adds to pack() in memory: worst %+.0f%% (the target, on whole -1 runs: "
                "bench/prune_runs.sh)\n",
                worstAdded * 100);
    printPassTimes(inputs);
    return 0;
}
