// chipcrush: packs the DAC streams of VGM 1.50 sound logs for playback by a
// console sound driver.

#include <cstdio>
#include <exception>
#include <new>

#include "cli/CommandLine.h"
#include "driver/PackFile.h"

namespace {

constexpr const char* kBanner = "chipcrush 1.0 - VGM 1.50 DAC stream packer\n";
constexpr const char* kUsage = "Usage: chipcrush [options] <input> <output>\n";
constexpr const char* kOptions = "Options:\n\t-1\tRun-length compression\n\t-2\tDictionary compression\n";
constexpr const char* kHint = "Use -h for a description of the options\n";

int run(int argc, const char* const* argv)
{
    std::fputs(kBanner, stdout);
    const auto line = chipcrush::cli::parseCommandLine({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)});
    if (line.help) {
        std::fputs(kUsage, stdout);
        std::fputs(kOptions, stdout);
        return chipcrush::kExitSuccess;
    }
    if (!line.input || !line.output) {
        std::fputs(kUsage, stdout);
        std::fputs(kHint, stdout);
        return chipcrush::kExitUsage;
    }
    return chipcrush::packFile(*line.input, *line.output, line.mode.value_or(chipcrush::PackMode::RunLength), stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    int status = chipcrush::kExitFailure;
    try {
        status = run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("Error: Failed to allocate memory\n", stdout);
    } catch (const std::exception& e) {
        std::printf("Error: %s\n", e.what());
    }
    if (std::fflush(stdout) != 0 && status == chipcrush::kExitSuccess)
        status = chipcrush::kExitFailure;
    return status;
}
