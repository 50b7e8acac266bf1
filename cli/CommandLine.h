#pragma once
// Switch parsing, shared by chipcrush and chipcrush-unpack.

#include <optional>
#include <span>
#include <string>

#include "chipcrush/PackOptions.h"

namespace chipcrush::cli {

struct CommandLine {
    bool help = false;             // -h, -help or -? was given
    std::optional<PackMode> mode;  // the last -1 or -2, if any
    bool best = false;             // -best was given
    bool prune = false;            // -prune was given
    std::optional<std::string> input;
    std::optional<std::string> output;
};

// Walks the arguments after the program name in order. Switches are matched
// whole; unknown ones are ignored. The first name is the input, the second
// the output, further names are ignored. Stops at the first help switch.
[[nodiscard]] CommandLine parseCommandLine(std::span<const char* const> args);

}  // namespace chipcrush::cli
