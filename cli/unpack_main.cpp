// chipcrush-unpack: restores the VGM 1.50 file from a file packed by
// chipcrush, so that a packed file can be checked against its input.

#include <cstdio>
#include <exception>
#include <new>

#include "cli/CommandLine.h"
#include "driver/UnpackFile.h"

namespace {

constexpr const char* kBanner = "chipcrush-unpack 1.0 - restores VGM 1.50 files packed by chipcrush\n";
constexpr const char* kUsage = "Usage: chipcrush-unpack [options] <packed> <restored>\n";
// Without a switch the mode is detected from the packed file itself.
constexpr const char* kOptions = "Options:\n\t-1\tRun-length packed input\n\t-2\tDictionary packed input\n";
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
    return chipcrush::unpackFile(*line.input, *line.output, line.mode, stdout);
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
