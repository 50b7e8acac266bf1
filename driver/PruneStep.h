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
// pool, the two are summarised side by side when it has threads free.
[[nodiscard]] std::optional<Error> checkSameSound(std::span<const std::uint8_t> in,
                                                  std::span<const std::uint8_t> pruned, ThreadPool* pool = nullptr);

// pack() with -prune: of the input pruned with waits folded into DAC
// commands, pruned without (when any were folded) and the input itself, the
// smallest packed file in the options' mode (ties go to the log with more
// taken out), so that -prune never loses. The folded log is packed with the
// options' progress and self-check. In run-length mode the other two are
// sized from its pack by the stretches the pass changed
// (driver/RivalSizes.h); in dictionary mode they are packed beside it on
// helper threads (the input's while it is pruned, the unfolded one made from
// the folded one there), each on one thread (-best's search keeps the
// options' threads). Without -best they are only measured, and a winner
// other than the folded log (rare) is packed again; with -best, under 32 MB
// they keep their packed files with their self-checks, so that no search
// runs twice. The input is summarised for the sound check from the start,
// the pruned log once it is made, each on a thread of its own. A log under
// 16 KB does all this on the caller's thread. A pruned log that sounds
// different refuses the run.
//
// The folded log is packed straight into `sink`, which is settled as soon
// as it is whole, while the rivals are measured and the check still plays,
// so that a file sink's sync overlaps them; a rival that wins starts the
// sink over. Without -best, under 32 MB, that pack runs on a thread of its
// own while the caller prunes, taking the log as the pass makes it final
// (packFed()); where the pass gives up on what it handed out (it starts over
// on a log that sets CSM mode), the sink starts over too. A refused run may
// leave bytes there for its owner to discard.
[[nodiscard]] Result<PackSummary> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                             const PackOptions& options, PackSink& sink);

}  // namespace chipcrush::packing
