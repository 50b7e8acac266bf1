#pragma once
// One unpacking run on files, with its console text: the edge over unpack().

#include <cstdio>
#include <optional>
#include <string>

#include "chipcrush/PackOptions.h"

namespace chipcrush {

// Restores the VGM file `outputName` from the packed file `inputName`,
// printing the report or the error on `console`. True when it was written.
[[nodiscard]] bool unpackFile(const std::string& inputName, const std::string& outputName, std::optional<PackMode> mode,
                              std::FILE* console);

}  // namespace chipcrush
