// chipcrush: packs the DAC streams of VGM 1.50 sound logs for playback by a
// console sound driver.

#include <cstdio>
#include <utility>

#include "cli/Program.h"
#include "io/PackFile.h"
#include "vgm/Messages.h"
#include "io/Platform.h"

// Gives runProgram the message texts and a job that turns the parsed switches into PackOptions,
// calls packFile and maps its result to an exit status.
int main(int argc, char** argv)
{
    using chipcrush::Msg;
    const chipcrush::cli::ProgramTexts texts{
        chipcrush::messageText(Msg::PackBanner),
        chipcrush::messageText(Msg::PackUsage),
        chipcrush::messageText(Msg::PackOptions),
        chipcrush::messageText(Msg::PackHint),
    };
    return chipcrush::cli::runProgram(
        argc, argv, texts, [](const chipcrush::cli::CommandLine& line, std::FILE* console) {
            chipcrush::PackOptions options;
            // With neither -1 nor -2 the mode is empty and run-length applies, even when -best is
            // given.
            options.mode = line.mode.value_or(chipcrush::PackMode::RunLength);
            options.best = line.best;
            options.prune = line.prune;
            options.threads = chipcrush::platform::availableCores();
            // The job is called only with both names present, so neither dereference meets an
            // empty optional.
            const bool written = chipcrush::packFile(*line.input, *line.output, std::move(options), console);
            return written ? chipcrush::cli::kExitSuccess : chipcrush::cli::kExitFailure;
        });
}
