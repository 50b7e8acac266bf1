#pragma once
// The command line of make-demo-vgm, parsed apart from the program so that
// its cases can be tested without running it.

#include <span>
#include <string>
#include <string_view>

namespace chipcrush::tools {

inline constexpr std::string_view kMakeDemoUsage =
    "Usage: make-demo-vgm <output.vgm> [--megabytes N]\n"
    "  Without --megabytes: writes the demo song (a small VGM 1.50 file).\n"
    "  --megabytes N: writes a DAC-heavy VGM 1.50 file of about N MB (1..4000).\n";

inline constexpr unsigned kMaxDemoMegabytes = 4000;  // stays under the format's 4 GiB

struct MakeDemoRequest {
    enum class Action { Write, Help, Error };
    Action action = Action::Error;
    std::string output;
    unsigned megabytes = 0;  // 0: the demo song
    std::string error;       // for Error: what is wrong, one line
};

// args excludes the program name. -h / --help gives Help; one output name and
// at most one --megabytes N (N a decimal 1..4000, before or after the name)
// give Write; anything else gives Error.
[[nodiscard]] MakeDemoRequest parseMakeDemoArgs(std::span<const std::string_view> args);

}  // namespace chipcrush::tools
