/*
 * Sorts arguments into switches and names in one pass; a missing name stays empty for the caller
 * to test.
 */
#include "cli/CommandLine.h"

#include <string_view>

namespace chipcrush::cli {

CommandLine parseCommandLine(std::span<const char* const> args)
{
    CommandLine line;
    for (const char* arg : args) {
        const std::string_view word(arg);
        // A lone "-" also counts as a switch, so it is ignored and cannot name a file.
        if (word.starts_with('-')) {
            if (word == "-h" || word == "-help" || word == "-?") {
                line.help = true;
                return line;  // help wins over everything, also over names that follow
            }
            // Later mode switches overwrite earlier ones: -1 -2 leaves Dictionary, -2 -1
            // RunLength.
            if (word == "-1")
                line.mode = PackMode::RunLength;
            else if (word == "-2")
                line.mode = PackMode::Dictionary;
            else if (word == "-best")
                line.best = true;
            else if (word == "-prune")
                line.prune = true;
            continue;  // any other switch is ignored
        }
        if (!line.input)
            line.input = std::string(word);
        else if (!line.output)
            line.output = std::string(word);
    }
    return line;
}

}  // namespace chipcrush::cli
