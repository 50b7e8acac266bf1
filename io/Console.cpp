#include "io/Console.h"

#include "io/OutputFile.h"

namespace chipcrush {

bool reportFailure(std::FILE* console, const Error& error)
{
    std::fprintf(console, "%s\n", error.message.c_str());
    if (std::fflush(console) != 0 || std::ferror(console))
        std::fprintf(stderr, "%s\n", error.message.c_str());
    return false;
}

bool writeOutputAfterReport(const std::string& name, std::span<const std::span<const std::uint8_t>> parts,
                            std::FILE* console)
{
    Result<OutputFile> file = OutputFile::create(name);
    if (!file)
        return reportFailure(console, file.error());
    for (std::span<const std::uint8_t> part : parts)
        if (std::optional<Error> error = file.value().append(part))
            return reportFailure(console, *error);
    return commitAfterReport(file.value(), console);
}

bool commitAfterReport(OutputFile& file, std::FILE* console)
{
    if (std::fflush(console) != 0 || std::ferror(console)) {
        std::fputs("Error: failed to write standard output\n", stderr);
        return false;  // the file is discarded
    }
    if (std::optional<Error> error = file.commit())
        return reportFailure(console, *error);
    return true;
}

}  // namespace chipcrush
