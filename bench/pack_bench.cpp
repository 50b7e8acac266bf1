// pack_bench: pack() over whole in-memory inputs, in both modes, with and
// without the self-check. Reports bytes of input per second and the packed
// size as a share of the input ("ratio").
//
//   pack_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// The grown real log and the generated file are 64 MB, the worst cases 16 MB
// (CHIPCRUSH_BENCH_MB=N makes them N and N / 4 MB). scan/... times the scan
// that cuts a stream for a parallel pack alone: the walk the serial pack
// runs ("walk"), and the parallel scan on 1, 2 and 4 threads.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchInputs.h"
#include "chipcrush/Packer.h"
#include "driver/ParallelScan.h"
#include "driver/SegmentedPack.h"
#include "tools/RandomVgm.h"

namespace {

using chipcrush::PackMode;
using Input = std::vector<std::uint8_t>;

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr std::size_t kDefaultLogMegabytes = 64;
constexpr std::size_t kWorstCaseShare = 4;  // the worst cases are a quarter of the log's size

// CHIPCRUSH_BENCH_MB overrides the log's size, for runs under callgrind.
std::size_t logBytes()
{
    const char* text = std::getenv("CHIPCRUSH_BENCH_MB");
    const std::size_t megabytes = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return (megabytes != 0 ? megabytes : kDefaultLogMegabytes) * kMegabyte;
}

// Each input is built once, on first use, outside the timed loop.
const Input& contrah()
{
    static const Input input = chipcrush::bench::repeatedLog(CHIPCRUSH_SHARED_VGM "/contrah.vgm", logBytes());
    return input;
}

const Input& generated()
{
    static const Input input = chipcrush::tools::dacHeavyVgm(logBytes());
    return input;
}

// DAC commands that each stand alone between FM writes: no stretch forms.
const Input& interleaved()
{
    static const Input input = chipcrush::tools::interleavedDacVgm(logBytes() / kWorstCaseShare);
    return input;
}

template <Input (*Build)(std::size_t)> const Input& worstCase()
{
    static const Input input = Build(logBytes() / kWorstCaseShare);
    return input;
}

struct Case {
    const char* name;
    const Input& (*input)();
};

constexpr std::array kCases{
    Case{"contrah", contrah},
    Case{"generated", generated},
    Case{"interleaved", interleaved},
    Case{"runs_of_one_value", worstCase<chipcrush::bench::singleValueRuns>},
    Case{"random_dac", worstCase<chipcrush::bench::randomDac>},
    Case{"pattern_16", worstCase<chipcrush::bench::repeatedPattern>},
    Case{"many_candidates", worstCase<chipcrush::bench::manyCandidates>},
    Case{"long_alternation", worstCase<chipcrush::bench::longAlternation>},
};

void packCase(benchmark::State& state, const Case& c, PackMode mode, bool selfCheck)
{
    const Input& input = c.input();
    if (input.empty()) {
        state.SkipWithError("input not available (is ../shared/vgm there?)");
        return;
    }
    chipcrush::PackOptions options{mode, {}, selfCheck};
    options.threads = chipcrush::bench::packThreads();
    std::size_t packedSize = 0;
    for (auto _ : state) {
        chipcrush::Result<chipcrush::PackedFile> packed = chipcrush::pack(input, options);
        if (!packed) {
            state.SkipWithError(packed.error().message.c_str());
            return;
        }
        if (packed.value().mismatchOffset) {
            state.SkipWithError("self-check failed: the packed file does not give the input back");
            return;
        }
        packedSize = packed.value().bytes.size();
        benchmark::DoNotOptimize(packed.value().bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
    state.counters["ratio"] = static_cast<double>(packedSize) / static_cast<double>(input.size());
    state.counters["MB"] = static_cast<double>(input.size()) / kMegabyte;
}

// The scan alone over the stream: `threads` 0 is the walk of today's
// parallel pack (the codec's walk without a codec), else the parallel scan.
void scanCase(benchmark::State& state, const Case& c, unsigned threads)
{
    const Input& input = c.input();
    const chipcrush::Result<chipcrush::VgmLayout> layout = chipcrush::readHeader(input);
    if (input.empty() || !layout) {
        state.SkipWithError("input not available (is ../shared/vgm there?)");
        return;
    }
    namespace packing = chipcrush::packing;
    for (auto _ : state) {
        if (threads == 0) {
            packing::ScanCodec codec;
            chipcrush::OutputBuffer none;
            const chipcrush::ProgressFn quiet;
            packing::ProgressBar progress(quiet, layout.value().fileSize);
            packing::WholeWalk whole;
            const auto walked = packing::walkStream(input, layout.value(), codec, none, progress, whole);
            benchmark::DoNotOptimize(walked.value().pos);
        } else {
            packing::ScanPlan plan;
            plan.threads = threads;
            const auto scanned = packing::scanInParallel(input, layout.value().dataStart, plan);
            benchmark::DoNotOptimize(scanned.value().end);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}

void registerAll()
{
    for (const Case& c : kCases)
        for (const unsigned threads : {0u, 1u, 2u, 4u}) {
            const std::string name = std::string("scan/") + c.name + "/" +
                                     (threads == 0 ? std::string("walk") : "threads:" + std::to_string(threads));
            benchmark::RegisterBenchmark(name.c_str(), scanCase, c, threads)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    struct Mode {
        const char* name;
        PackMode mode;
    };
    constexpr std::array kModes{Mode{"rle", PackMode::RunLength}, Mode{"dict", PackMode::Dictionary}};
    for (const Case& c : kCases)
        for (const Mode& m : kModes)
            for (const bool selfCheck : {true, false}) {
                const std::string name =
                    std::string("pack/") + c.name + "/" + m.name + (selfCheck ? "/checked" : "/unchecked");
                benchmark::RegisterBenchmark(name.c_str(), packCase, c, m.mode, selfCheck)
                    ->Unit(benchmark::kMillisecond);
            }
}

}  // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
