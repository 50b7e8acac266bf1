// step_bench: what the step that makes a later version's log a 1.50 log
// costs a run. Times pack() in run-length mode (the self-check on, as the
// program runs it) on the shared 1.60 log, with the step, and on the 1.50
// log the step makes, without it; then whole runs of `chipcrush -1` on both
// files, taken in turns; the median of many runs each.
//
//   step_bench [RUNS]     (default 300)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "bench/BenchInputs.h"
#include "chipcrush/Packer.h"
#include "io/Platform.h"
#include "vgm/Normalise.h"

namespace {

using chipcrush::bench::medianSeconds;

using Bytes = std::vector<std::uint8_t>;

// One whole run of the program, its console text thrown away.
void runProgram(const std::string& input, const std::string& output)
{
    std::vector<std::string> words{CHIPCRUSH_EXE, "-1", input, output};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, CHIPCRUSH_EXE, &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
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
    chipcrush::PackOptions options;
    options.threads = chipcrush::platform::availableCores();  // as chipcrush packs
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
    std::printf("in memory the step costs %.1f%% of pack() -1\n\n", 100 * (with - without) / with);

    // Whole runs, in turns so that a change of load falls on both alike.
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string normalisedFile = (dir / "chipcrush-step-bench-150.vgm").string();
    const std::string output = (dir / "chipcrush-step-bench-out.vgm").string();
    std::ofstream(normalisedFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
    std::vector<double> withRuns, withoutRuns;
    for (unsigned i = 0; i < runs; ++i) {
        withRuns.push_back(medianSeconds(1, [&] { runProgram(path.string(), output); }));
        withoutRuns.push_back(medianSeconds(1, [&] { runProgram(normalisedFile, output); }));
    }
    std::filesystem::remove(normalisedFile);
    std::filesystem::remove(output);
    std::sort(withRuns.begin(), withRuns.end());
    std::sort(withoutRuns.begin(), withoutRuns.end());
    const double runWith = withRuns[runs / 2];
    const double runWithout = withoutRuns[runs / 2];
    std::printf("| run | ms |\n|---|---|\n");
    std::printf("| chipcrush -1, the 1.60 log | %.3f |\n", runWith * 1e3);
    std::printf("| chipcrush -1, its 1.50 log | %.3f |\n", runWithout * 1e3);
    std::printf("the step costs %.1f%% of a -1 run (target at most 10%%): %s\n", 100 * (runWith - runWithout) / runWith,
                runWith - runWithout <= 0.1 * runWith ? "met" : "NOT met");
    return sink == 0;
}
