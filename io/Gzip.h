#pragma once
// Gzip-compressed input (.vgz): detected by its first two bytes, inflated
// in memory.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "driver/Result.h"

namespace chipcrush {

// Every offset of the format is 32-bit, so more is never needed.
inline constexpr std::uint64_t kMaxInflatedSize = 0xFFFFFFFFu;

// True when `bytes` begins with the gzip magic 1F 8B.
[[nodiscard]] bool isGzip(std::span<const std::uint8_t> bytes) noexcept;

// Inflates a gzip stream (concatenated members allowed). The buffer grows as
// data arrives and the inflation stops at `cap` bytes, so a small hostile
// file cannot exhaust memory. A corrupt or truncated stream, or one that
// inflates past `cap`, gives an "Error: " line naming `name`.
[[nodiscard]] Result<std::vector<std::uint8_t>> inflateGzip(std::span<const std::uint8_t> gz, std::string_view name,
                                                            std::uint64_t cap = kMaxInflatedSize);

}  // namespace chipcrush
