// chipcrush-unpack: restores the VGM 1.50 file from a file packed by
// chipcrush, so that a packed file can be checked against its input.

#include <cstdio>

#include "cli/Program.h"
#include "io/UnpackFile.h"

int main(int argc, char** argv)
{
    const chipcrush::cli::ProgramTexts texts{
        "chipcrush-unpack 1.0 - restores VGM 1.50 files packed by chipcrush\n",
        "Usage: chipcrush-unpack [options] <packed> <restored>\n",
        // Without a switch the mode is detected from the packed file itself.
        "Options:\n\t-1\tRun-length packed input\n\t-2\tDictionary packed input\n",
        "Use -h for a description of the options\n",
    };
    return chipcrush::cli::runProgram(
        argc, argv, texts, [](const chipcrush::cli::CommandLine& line, std::FILE* console) {
            return chipcrush::unpackFile(*line.input, *line.output, line.mode, console) ? chipcrush::cli::kExitSuccess
                                                                                        : chipcrush::cli::kExitFailure;
        });
}
