// chipcrush: packs the DAC streams of VGM 1.50 sound logs for playback by a
// console sound driver.

#include <cstdio>
#include <utility>

#include "cli/Program.h"
#include "io/PackFile.h"
#include "io/Platform.h"

int main(int argc, char** argv)
{
    const chipcrush::cli::ProgramTexts texts{
        "chipcrush 1.0 - VGM 1.50 DAC stream packer\n",
        "Usage: chipcrush [options] <input> <output>\n",
        "Options:\n\t-1\tRun-length compression\n\t-2\tDictionary compression\n"
        "\t-best\tSmallest output of the chosen mode (slower)\n"
        "\t-prune\tFirst drop the writes and waits that change no sound\n",
        "Use -h for a description of the options\n",
    };
    return chipcrush::cli::runProgram(
        argc, argv, texts, [](const chipcrush::cli::CommandLine& line, std::FILE* console) {
            chipcrush::PackOptions options;
            options.mode = line.mode.value_or(chipcrush::PackMode::RunLength);
            options.best = line.best;
            options.prune = line.prune;
            options.threads = chipcrush::platform::availableCores();
            const bool written = chipcrush::packFile(*line.input, *line.output, std::move(options), console);
            return written ? chipcrush::cli::kExitSuccess : chipcrush::cli::kExitFailure;
        });
}
