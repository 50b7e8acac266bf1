#pragma once
// -prune in the driver: which log gets packed, and the check that the
// pruned log sounds as the input does, run beside the packing of it.

#include <cstdint>
#include <optional>
#include <span>

#include "chipcrush/Packer.h"
#include "common/ThreadPool.h"
#include "driver/PackSink.h"

namespace chipcrush::packing {

// Nothing when `pruned` plays as `in` does (from the start, then twice from
// the loop point); else the one line that says where they part. With a
// pool, the two play side by side when it has a thread free.
[[nodiscard]] std::optional<Error> checkSameSound(std::span<const std::uint8_t> in,
                                                  std::span<const std::uint8_t> pruned, ThreadPool* pool = nullptr);

// pack() with -prune: of the input pruned with waits folded into DAC
// commands, pruned without (when any were folded) and the input itself, the
// smallest packed file in the options' mode (ties go to the log with more
// taken out), so that -prune never loses. The folded log is packed with the
// options' progress and self-check while the other two are packed beside it
// on helper threads (the input's while it is pruned, the unfolded one made
// from the folded one there), each on one thread (-best's search keeps the
// options' threads). Under 32 MB those keep their packed files with their
// self-checks, so that none is packed twice; above, or where no thread was
// free, they are only measured and a winner other than the folded log is
// packed again. The input plays from the start on a thread of its own, which
// then plays the pruned log against it. A log under 256 KB does all this on
// the caller's thread. A pruned log that sounds different refuses the run.
//
// With a sink, the file kept is appended to it and settled while the sound
// check may still be playing, so that a file sink's sync overlaps the
// check; a refused run may leave it there for its owner to discard.
[[nodiscard]] Result<PackedFile> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                            const PackOptions& options, PackSink* sink = nullptr);

}  // namespace chipcrush::packing
