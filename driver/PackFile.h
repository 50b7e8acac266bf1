#pragma once
// One packing run on files, with its console text: the edge over pack().

#include <cstdio>
#include <string>

#include "codec/Codec.h"

namespace chipcrush {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1,  // any input, packing or output error
    kExitUsage = 2,    // the command line lacks an input or an output name
};

// Packs the file `inputName` into `outputName`, printing "Packing NAME:",
// the progress bar, the size report and any error or warning on `console`.
[[nodiscard]] ExitStatus packFile(const std::string& inputName, const std::string& outputName, PackMode mode,
                                  std::FILE* console);

}  // namespace chipcrush
