#include "cli/Program.h"

#include <cstdio>
#include <exception>
#include <new>

#include "io/Platform.h"

namespace chipcrush::cli {

namespace {

int dispatch(int argc, const char* const* argv, const ProgramTexts& texts, const Job& job)
{
    std::fputs(texts.banner, stdout);
    const CommandLine line = parseCommandLine({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)});
    if (line.help) {
        std::fputs(texts.usage, stdout);
        std::fputs(texts.options, stdout);
        return kExitSuccess;
    }
    if (!line.input || !line.output) {
        std::fputs(texts.usage, stdout);
        std::fputs(texts.hint, stdout);
        return kExitUsage;
    }
    return job(line);
}

}  // namespace

int runProgram(int argc, const char* const* argv, const ProgramTexts& texts, const Job& job)
{
    platform::prepareProcess();
    int status = kExitFailure;
    try {
        status = dispatch(argc, argv, texts, job);
    } catch (const std::bad_alloc&) {
        std::fputs("Error: Failed to allocate memory\n", stdout);
    } catch (const std::exception& e) {
        std::printf("Error: %s\n", e.what());
    }
    // A console that cannot take the report is a failure too.
    if (std::fflush(stdout) != 0 && status == kExitSuccess)
        status = kExitFailure;
    return status;
}

}  // namespace chipcrush::cli
