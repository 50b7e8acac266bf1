// chipcrush-unpack: restores the VGM 1.50 file from a file packed by
// chipcrush, so that a packed file can be checked against its input.

#include <cstdio>

#include "cli/Program.h"
#include "io/UnpackFile.h"
#include "vgm/Messages.h"

int main(int argc, char** argv)
{
    using chipcrush::Msg;
    const chipcrush::cli::ProgramTexts texts{
        chipcrush::messageText(Msg::UnpackBanner),
        chipcrush::messageText(Msg::UnpackUsage),
        // Without a switch the mode is detected from the packed file itself.
        chipcrush::messageText(Msg::UnpackOptions),
        chipcrush::messageText(Msg::UnpackHint),
    };
    return chipcrush::cli::runProgram(
        argc, argv, texts, [](const chipcrush::cli::CommandLine& line, std::FILE* console) {
            return chipcrush::unpackFile(*line.input, *line.output, line.mode, console) ? chipcrush::cli::kExitSuccess
                                                                                        : chipcrush::cli::kExitFailure;
        });
}
