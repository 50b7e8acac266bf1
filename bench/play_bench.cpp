// play_bench: what the play model costs -prune's sound check, per log: the
// opening walk alone (SoundPlayer::open), open and one pass filled in
// batches, and a comparison of the log with itself (compareSound, two
// replays, as -prune checks). Medians of RUNS runs each (default 101), and
// per command of the log; a hash of the events, so that two builds can be
// seen to list the same.
//
//   play_bench [RUNS [NAME]]     (NAME: only the inputs whose name holds it)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"
#include "vgm/PlayModel.h"

namespace {

using chipcrush::bench::medianSeconds;

using Bytes = std::vector<std::uint8_t>;
using chipcrush::vgm::SoundEvent;
using chipcrush::vgm::SoundPlayer;

struct Input {
    std::string name;
    Bytes bytes;
};

// One pass (no replays) in batches as a comparison takes them; the events'
// hash when asked (the timed passes only count them).
std::uint64_t playOnce(const Bytes& log, std::vector<SoundEvent>& room, bool hashed)
{
    auto player = SoundPlayer::open(log, 0);
    if (!player) {
        std::fprintf(stderr, "play_bench: %s\n", player.error().message.c_str());
        std::exit(1);
    }
    std::uint64_t hash = 0xcbf29ce484222325u;
    std::uint64_t events = 0;
    while (const std::size_t n = player.value().fill(room)) {
        events += n;
        if (hashed)
            for (std::size_t i = 0; i < n; ++i) {
                const SoundEvent& e = room[i];
                for (const std::uint64_t part : {e.sample, std::uint64_t{static_cast<std::uint8_t>(e.target)},
                                                 std::uint64_t{e.reg}, std::uint64_t{e.value}})
                    hash = (hash ^ part) * 0x100000001b3u;
            }
    }
    return hashed ? (hash ^ player.value().sample()) * 0x100000001b3u : events;
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned runs = argc > 1 ? static_cast<unsigned>(std::max(1, std::atoi(argv[1]))) : 101;
    const std::string only = argc > 2 ? argv[2] : "";
    const std::filesystem::path shared(CHIPCRUSH_SHARED_VGM);
    std::vector<Input> inputs;
    for (const char* name : {"contrah.vgm", "shinobi01.vgm", "victory.vgm", "fatality.vgm", "smetroid-title-v160.vgm"})
        if (auto log = chipcrush::bench::readFile(shared / name))
            inputs.push_back({name, std::move(*log)});
    inputs.push_back({"timer log 1.5 MB", chipcrush::tools::timerDacVgm(1536 * 1024)});
    inputs.push_back({"lone DAC 1.5 MB", chipcrush::tools::interleavedDacVgm(1536 * 1024)});

    std::printf("play model, median of %u runs\n\n", runs);
    std::printf(
        "| input | commands | open ms | open ns/cmd | open+pass ms | pass ns/cmd | compare ms | events hash |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::vector<SoundEvent> room(4096);
    for (const Input& input : inputs) {
        if (input.name.find(only) == std::string::npos)
            continue;
        std::uint64_t commands = 0;
        (void)chipcrush::tools::scanVgm(input.bytes, [&commands](std::size_t) { ++commands; });
        const std::uint64_t hash = playOnce(input.bytes, room, true);
        const double open = medianSeconds(runs, [&] { (void)SoundPlayer::open(input.bytes); });
        const double pass = medianSeconds(runs, [&] { (void)playOnce(input.bytes, room, false); });
        const double compare =
            medianSeconds(runs, [&] { (void)chipcrush::vgm::compareSound(input.bytes, input.bytes); });
        const double perCommand = commands != 0 ? 1e9 / static_cast<double>(commands) : 0.0;
        std::printf("| %s | %llu | %.3f | %.2f | %.3f | %.2f | %.3f | %016llx |\n", input.name.c_str(),
                    static_cast<unsigned long long>(commands), open * 1000, open * perCommand, pass * 1000,
                    (pass - open) * perCommand, compare * 1000, static_cast<unsigned long long>(hash));
    }
    return 0;
}
