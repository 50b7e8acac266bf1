#pragma once
// -prune's rivals in run-length mode, sized without packing them. Such a
// pack is its log with each stretch of DAC commands written as its codes:
// the header, every other command and the trailer pass through,
// and the codec writes a stretch from that stretch's commands alone (it
// holds nothing across another command or the loop point). The pruned log
// keeps the input's DAC commands in order and most of its stretches as they
// were; the pass lists the few it joined or folded a wait into. So the
// input's pack and the unfolded log's differ from the folded log's by the
// bytes the logs differ in and by what those few stretches make, on either
// side: only they are encoded.

#include <cstdint>

#include "vgm/Prune.h"

namespace chipcrush::packing {

// How many bytes more (or fewer, below 0) the input's run-length pack and
// the unfolded log's take than the folded log's, without -best or with it
// (its exact parse too writes a stretch from its commands alone).
struct RivalDeltas {
    std::int64_t input = 0;
    std::int64_t unfolded = 0;
};

[[nodiscard]] RivalDeltas runLengthRivalDeltas(const vgm::PrunedLog& folded, bool best);

}  // namespace chipcrush::packing
