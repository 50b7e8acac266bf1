// make-bench-vgm: writes the whole-process benchmark's inputs.
//
//   make-bench-vgm grown LOG MEGABYTES OUTPUT      a real log's stream repeated
//   make-bench-vgm interleaved KILOBYTES OUTPUT    lone DAC commands between FM writes
//   make-bench-vgm timers KILOBYTES OUTPUT         lone DAC commands between timer-control writes
//   make-bench-vgm random MEGABYTES OUTPUT         one stretch of random DAC commands (-best's memory)
//
// Exit status: 0 written, 1 the log cannot be read or the output written,
// 2 bad arguments.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchInputs.h"
#include "tools/RandomVgm.h"

namespace {

constexpr std::size_t kKilobyte = 1024;
constexpr std::size_t kMegabyte = 1024 * kKilobyte;

bool parseCount(std::string_view text, std::size_t& n)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc{} && end == text.data() + text.size() && n > 0 && n < 4000 * kKilobyte;
}

int usage()
{
    std::fputs("Usage: make-bench-vgm grown LOG MEGABYTES OUTPUT\n"
               "       make-bench-vgm interleaved KILOBYTES OUTPUT\n"
               "       make-bench-vgm timers KILOBYTES OUTPUT\n"
               "       make-bench-vgm random MEGABYTES OUTPUT\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::size_t count = 0;
    std::vector<std::uint8_t> vgm;
    std::string output;
    if (args.size() == 4 && args[0] == "grown" && parseCount(args[2], count)) {
        vgm = chipcrush::bench::repeatedLog(std::string(args[1]), count * kMegabyte);
        if (vgm.empty()) {
            std::fprintf(stderr, "make-bench-vgm: cannot read or walk %s\n", std::string(args[1]).c_str());
            return 1;
        }
        output = args[3];
    } else if (args.size() == 3 && args[0] == "interleaved" && parseCount(args[1], count)) {
        vgm = chipcrush::tools::interleavedDacVgm(count * kKilobyte);
        output = args[2];
    } else if (args.size() == 3 && args[0] == "timers" && parseCount(args[1], count)) {
        vgm = chipcrush::tools::timerDacVgm(count * kKilobyte);
        output = args[2];
    } else if (args.size() == 3 && args[0] == "random" && parseCount(args[1], count)) {
        vgm = chipcrush::bench::randomDac(count * kMegabyte);
        output = args[2];
    } else {
        return usage();
    }
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(vgm.data()), static_cast<std::streamsize>(vgm.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "make-bench-vgm: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes\n", output.c_str(), vgm.size());
    return 0;
}
