#pragma once
// Gzip-compressed input (.vgz): detected by its first two bytes, inflated
// in memory.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "chipcrush/Result.h"
#include "io/ByteBuffer.h"

namespace chipcrush {

// Every offset of the format is 32-bit, so more is never needed.
inline constexpr std::uint64_t kMaxInflatedSize = 0xFFFFFFFFu;

// Looks at the first 12 bytes of an input as soon as they are there; an
// error refuses the input before the rest is read or inflated.
using StartCheck = std::function<std::optional<Error>(std::span<const std::uint8_t>)>;

// True when `bytes` begins with the gzip magic 1F 8B.
[[nodiscard]] bool isGzip(std::span<const std::uint8_t> bytes) noexcept;

// Inflates a gzip stream (concatenated members allowed). The buffer grows as
// data arrives, by a sixteenth at a time so that the peak stays near the
// final size, and the inflation stops at `cap` bytes, so a small hostile file
// cannot exhaust memory; `checkStart` refuses a wrong file after its first 12
// bytes. A corrupt or truncated stream, or one that inflates past `cap`,
// gives an "Error: " line naming `name`.
[[nodiscard]] Result<ByteBuffer> inflateGzip(std::span<const std::uint8_t> gz, std::string_view name,
                                             std::uint64_t cap = kMaxInflatedSize, const StartCheck& checkStart = {});

}  // namespace chipcrush
