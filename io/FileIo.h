#pragma once
// Files at the edge: reading an input whole and writing an output so that a
// failed run never leaves a partial file behind.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "driver/Result.h"

namespace chipcrush {

// Reads the whole file. Refusals: "Error: Failed to open NAME" (also for a
// directory), "Error: Failed to allocate memory", "Error: Failed to read VGM
// data", and a file above 0xFFFFFFFF bytes. A gzip stream (1F 8B) is inflated.
[[nodiscard]] Result<std::vector<std::uint8_t>> readInputFile(const std::string& name);

// Writes `parts` one after the other into the file `name`. A regular file (or
// a new one) is replaced only by a complete one: the bytes go to a temporary
// file beside it, renamed into place. Anything else that exists (/dev/null,
// a pipe) is written directly. Refusals: "Error: unable to open NAME" when it
// cannot be created, "Error: failed to write NAME" when a write or the close
// fails; no partial file is left at `name` either way.
[[nodiscard]] std::optional<Error> writeOutputFile(const std::string& name,
                                                   std::span<const std::span<const std::uint8_t>> parts);

}  // namespace chipcrush
