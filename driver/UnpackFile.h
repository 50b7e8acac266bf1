#pragma once
// One unpacking run on files, with its console text: the edge over unpack().

#include <cstdio>
#include <optional>
#include <string>

#include "codec/Codec.h"
#include "driver/PackFile.h"

namespace chipcrush {

// Restores the VGM file `outputName` from the packed file `inputName`.
[[nodiscard]] ExitStatus unpackFile(const std::string& inputName, const std::string& outputName,
                                    std::optional<PackMode> mode, std::FILE* console);

}  // namespace chipcrush
