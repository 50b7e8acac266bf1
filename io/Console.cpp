/*
 * Keeps a run's text apart from its output file and commits that file only once the console has
 * accepted the text so far. writeOutputAndReport() creates and fills the file, then hands it to
 * commitAndReport(), which flushes, commits, prints the report and flushes again.
 */
#include "io/Console.h"

#include "io/OutputFile.h"
#include "io/Platform.h"
#include "vgm/Messages.h"

namespace chipcrush {

namespace {

// True when `console` took everything printed on it; else says so on
// standard error.
bool consoleTookIt(std::FILE* console)
{
    // stdio buffers text, so a full or closed console may show only at the flush; ferror() also
    // catches an earlier print that failed.
    if (std::fflush(console) == 0 && !std::ferror(console))
        return true;
    std::fprintf(stderr, "%s\n", messageText(console == stderr ? Msg::StandardErrorFailed : Msg::StandardOutputFailed));
    return false;
}

}  // namespace

std::FILE* consoleFor(const std::string& outputName)
{
    return platform::isStandardOutput(outputName) ? stderr : stdout;
}

bool reportFailure(std::FILE* console, const Error& error)
{
    std::fprintf(console, "%s\n", error.message.c_str());
    if (std::fflush(console) != 0 || std::ferror(console))
        std::fprintf(stderr, "%s\n", error.message.c_str());
    return false;
}

bool writeOutputAndReport(const std::string& name, std::span<const std::span<const std::uint8_t>> parts,
                          std::FILE* console, const std::function<void()>& report)
{
    Result<OutputFile> file = OutputFile::create(name);
    if (!file)
        return reportFailure(console, file.error());
    for (std::span<const std::uint8_t> part : parts)
        if (std::optional<Error> error = file.value().append(part))
            return reportFailure(console, *error);
    return commitAndReport(file.value(), console, report);
}

bool commitAndReport(OutputFile& file, std::FILE* console, const std::function<void()>& report)
{
    if (!consoleTookIt(console))
        return false;  // the file is discarded
    if (std::optional<Error> error = file.commit())
        return reportFailure(console, *error);
    report();
    // The commit is already done here, so a report that cannot be printed still makes the result
    // false but no longer holds back the file.
    return consoleTookIt(console);
}

}  // namespace chipcrush
