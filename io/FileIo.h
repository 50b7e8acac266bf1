#pragma once
// Files at the edge: reading an input whole.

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

}  // namespace chipcrush
