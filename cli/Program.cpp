#include "cli/Program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "io/Console.h"
#include "io/Platform.h"
#include "vgm/Messages.h"

namespace chipcrush::cli {

namespace {

// Memory held back for the moment the heap runs dry. Throwing bad_alloc
// needs a little memory of its own; when even that is gone (a tight `ulimit
// -v`) the runtime can only terminate. The first failed allocation gives
// this back, so that the bad_alloc can be thrown and caught below as a
// value. A new-handler takes no argument, so the reserve it releases has to
// be reachable without one: the program's one global besides the signal
// handler's.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
std::unique_ptr<void, FreeDeleter> gReserve;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
constexpr std::size_t kReserveSize = std::size_t{4} << 10;  // a few exceptions' worth

void releaseReserve() noexcept
{
    gReserve.reset();
    std::set_new_handler(nullptr);  // the next failure throws
}

// When not even the reserve could be had, a bad_alloc could not be thrown
// either: the promised line and status are all that is left to give.
[[noreturn]] void outOfMemoryAtStart() noexcept
{
    print<Msg::LineOutOfMemory>(stdout);
    std::fflush(stdout);
    std::_Exit(kExitFailure);
}

void holdReserve() noexcept
{
    gReserve.reset(std::malloc(kReserveSize));
    std::set_new_handler(gReserve ? releaseReserve : outOfMemoryAtStart);
}

// Sets `console` to where the run's text goes: standard error when the
// output is standard output itself, so that the stream carries the file alone.
int dispatch(const std::vector<std::string>& args, const ProgramTexts& texts, const Job& job, std::FILE*& console)
{
    std::vector<const char*> pointers;
    pointers.reserve(args.size());
    for (const std::string& arg : args)
        pointers.push_back(arg.c_str());
    const CommandLine line = parseCommandLine(pointers);
    if (!line.help && line.input && line.output)
        console = consoleFor(*line.output);
    std::fputs(texts.banner, console);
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
    return job(line, console);
}

}  // namespace

int runProgram(int argc, const char* const* argv, const ProgramTexts& texts, const Job& job)
{
    platform::prepareProcess();
    holdReserve();
    int status = kExitFailure;
    std::FILE* console = stdout;
    try {
        status = dispatch(platform::arguments(argc, argv), texts, job, console);
    } catch (const std::bad_alloc&) {
        print<Msg::LineOutOfMemory>(console);
    } catch (const std::exception& e) {
        print<Msg::LineException>(console, e.what());
    }
    // A console that cannot take the report is a failure too.
    if (std::fflush(console) != 0 && status == kExitSuccess)
        status = kExitFailure;
    return status;
}

}  // namespace chipcrush::cli
