#pragma once
// Files at the edge: reading an input whole.

#include <functional>
#include <span>
#include <string>

#include "chipcrush/Result.h"
#include "io/ByteBuffer.h"
#include "io/Gzip.h"

namespace chipcrush {

// Reads the whole file into a buffer that is never zero-filled. Refusals:
// "Error: Failed to open NAME" (also for a directory), "Error: Failed to
// allocate memory", "Error: Failed to read VGM data", "Error: NAME changed
// size while it was read", and a file above 0xFFFFFFFF bytes. A gzip stream
// (1F 8B) is inflated. `checkStart` sees the first 12 bytes (read or
// inflated) as soon as they are there, so that a wrong file is refused
// before the rest is read.
//
// A regular file is read in pieces of a few MiB into a buffer that never
// moves: `progress` sees the bytes read so far after each piece, so that a
// consumer can start on them while the rest comes in (the bytes it was shown
// stay where they are and never change). It is not called for a pipe or a
// device, whose buffer grows and may move.
using ReadProgress = std::function<void(std::span<const std::uint8_t> soFar)>;
//
// A large regular file is mapped rather than read where the system can map
// it (and `mapping` allows): `progress` then sees it whole at once, and a
// file cut short while it is in use reads as zeros where its bytes are
// gone, so every use of the bytes ends with inputChanged().
[[nodiscard]] Result<ByteBuffer> readInputFile(const std::string& name, const StartCheck& checkStart = {},
                                               const ReadProgress& progress = {}, bool mapping = true);

// "Error: NAME changed size while it was read" when `input`, a mapped file,
// was cut short while it was in use (the bytes used were then not all the
// file's).
[[nodiscard]] std::optional<Error> inputChanged(const ByteBuffer& input, const std::string& name);

}  // namespace chipcrush
