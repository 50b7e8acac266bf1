#pragma once
// What the tests look at in an OutputFile, kept out of its own header: how
// the file reaches its name, and a file made without an unnamed temporary
// file (the fallback of systems that have none), on any system.

#include <string>

#include "io/OutputFile.h"

namespace chipcrush {

struct OutputFileProbe {
    [[nodiscard]] static Result<OutputFile> createNamedOnly(const std::string& name);
    [[nodiscard]] static OutputFile::Way way(const OutputFile& file) noexcept;
};

}  // namespace chipcrush
