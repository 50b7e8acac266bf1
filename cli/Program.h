#pragma once
// What chipcrush and chipcrush-unpack share around their one job: the banner,
// the help and usage texts, the exit statuses, and the last line of defence
// against an exception.

#include <cstdio>
#include <functional>

#include "cli/CommandLine.h"
#include "cli/ExitStatus.h"

namespace chipcrush::cli {

struct ProgramTexts {
    const char* banner;   // one line naming the tool, printed first on every run
    const char* usage;    // "Usage: ..." line
    const char* options;  // printed after the usage for -h, -help, -?
    const char* hint;     // printed after the usage when a name is missing
};

// The program's job, called with both names present and the console its
// text goes to.
using Job = std::function<ExitStatus(const CommandLine&, std::FILE* console)>;

// Parses the arguments, prints the banner and runs `job` or prints the help
// or usage text. Returns the process exit status. On Windows standard output
// is made binary and the arguments are read from the wide command line, in
// UTF-8, in place of argv.
[[nodiscard]] int runProgram(int argc, const char* const* argv, const ProgramTexts& texts, const Job& job);

}  // namespace chipcrush::cli
