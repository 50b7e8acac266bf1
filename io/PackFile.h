#pragma once
// One packing run on files, with its console text: the edge over pack().

#include <cstdio>
#include <string>

#include "chipcrush/PackOptions.h"

namespace chipcrush {

// Packs the file `inputName` into `outputName`, printing "Packing NAME:",
// the progress bar, the size report and any error or warning on `console`.
// True when the output was written (also with a self-check warning).
// `options` gives the mode and -best; the progress hook is set here.
[[nodiscard]] bool packFile(const std::string& inputName, const std::string& outputName, PackOptions options,
                            std::FILE* console);

}  // namespace chipcrush
