// step_bench: what the step that makes a later version's log a 1.50 log
// costs a run. Times pack() in run-length mode (the self-check on, as the
// program runs it) on the shared 1.60 log, with the step, and on the 1.50
// log the step makes, without it; the median of many runs each.
//
//   step_bench [RUNS]     (default 300)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "chipcrush/Packer.h"
#include "vgm/Normalise.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class Run> double medianSeconds(unsigned runs, Run run)
{
    std::vector<double> times;
    for (unsigned i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned runs = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 300;
    const std::filesystem::path path = std::filesystem::path(CHIPCRUSH_SHARED_VGM) / "smetroid-title-v160.vgm";
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::printf("no %s\n", path.string().c_str());
        return 1;
    }
    const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto normalised = chipcrush::vgm::normalise(input);
    if (!normalised) {
        std::printf("%s\n", normalised.error().message.c_str());
        return 1;
    }
    const Bytes& log = normalised.value().bytes;
    const chipcrush::PackOptions options;
    std::size_t sink = 0;
    const double step = medianSeconds(runs, [&] { sink += chipcrush::vgm::normalise(input).value().bytes.size(); });
    const double with = medianSeconds(runs, [&] { sink += chipcrush::pack(input, options).value().bytes.size(); });
    const double without = medianSeconds(runs, [&] { sink += chipcrush::pack(log, options).value().bytes.size(); });
    std::printf("%s: %zu bytes, as 1.50 %zu bytes; median of %u runs, one thread\n", path.filename().string().c_str(),
                input.size(), log.size(), runs);
    std::printf("| run | ms |\n|---|---|\n");
    std::printf("| the step alone | %.3f |\n", step * 1e3);
    std::printf("| pack -1, the 1.60 log (with the step) | %.3f |\n", with * 1e3);
    std::printf("| pack -1, its 1.50 log (without) | %.3f |\n", without * 1e3);
    std::printf("the step costs %.1f%% of a -1 run (target at most 10%%): %s\n", 100 * (with - without) / with,
                with - without <= 0.1 * with ? "met" : "NOT met");
    return sink == 0;
}
