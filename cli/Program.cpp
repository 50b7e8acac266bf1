#include "cli/Program.h"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#endif

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "io/Platform.h"

namespace chipcrush::cli {

namespace {

#if defined(_WIN32)
// The arguments as the user typed them, in UTF-8: the narrow argv holds them
// in the ANSI code page, which loses names outside it.
std::vector<std::string> wideArguments()
{
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                               &::LocalFree);
    std::vector<std::string> args;
    for (int i = 0; wide && i < count; ++i) {
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.get()[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(length > 0 ? static_cast<std::size_t>(length) : 1, '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide.get()[i], -1, arg.data(), length, nullptr, nullptr);
        arg.pop_back();  // the terminator
        args.push_back(std::move(arg));
    }
    return args;
}
#endif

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
#if defined(_WIN32)
        const std::vector<std::string> args = wideArguments();
        std::vector<const char*> pointers;
        for (const std::string& arg : args)
            pointers.push_back(arg.c_str());
        if (!args.empty()) {
            argc = static_cast<int>(pointers.size());
            argv = pointers.data();
        }
#endif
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
