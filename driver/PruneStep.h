#pragma once
// -prune in the driver: which log gets packed (pruned with or without waits
// folded into DAC commands, or the input itself: the smallest packed file),
// and the check that the pruned log sounds as the input does, run beside
// the packing of it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chipcrush/Packer.h"
#include "driver/HelperThread.h"

namespace chipcrush::packing {

struct PruneChoice {
    std::vector<std::uint8_t> bytes;  // the pruned log; empty: the input packs as it is
    PruneReport report;               // zero when the input packs as it is
};

// Prunes `in` (whose header readHeader() accepted) both ways and keeps the
// one whose packed file in the options' mode is smallest, the input itself
// when pruning would not make it smaller. Only sizes are compared: no
// packed file is kept.
[[nodiscard]] Result<PruneChoice> choosePruned(std::span<const std::uint8_t> in, const PackOptions& options);

// Nothing when `pruned` plays as `in` does (from the start, then twice from
// the loop point); else the one line that says where they part.
[[nodiscard]] std::optional<Error> checkSameSound(std::span<const std::uint8_t> in,
                                                  std::span<const std::uint8_t> pruned);

// -prune around one of pack()'s forms: `packIt(vgm, layout, options)` packs
// the chosen log with the options less -prune while the sound check runs on
// a helper thread; a check that fails refuses the run.
template <class PackIt>
auto packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options, PackIt packIt)
    -> decltype(packIt(in, layout, options))
{
    PackOptions plain = options;
    plain.prune = false;
    Result<PruneChoice> choice = choosePruned(in, plain);
    if (!choice)
        return choice.error();
    const std::vector<std::uint8_t>& pruned = choice.value().bytes;
    if (pruned.empty()) {
        auto packed = packIt(in, layout, plain);
        if (packed)
            packed.value().pruned = PruneReport{};
        return packed;
    }
    const Result<VgmLayout> prunedLayout = readHeader(pruned);
    if (!prunedLayout)
        return prunedLayout.error();

    std::optional<Error> soundChanged;
    HelperThread check;
    check.run([&] { soundChanged = checkSameSound(in, pruned); });
    auto packed = packIt(std::span<const std::uint8_t>(pruned), prunedLayout.value(), plain);
    check.wait();
    if (soundChanged)
        return *std::move(soundChanged);
    if (packed)
        packed.value().pruned = choice.value().report;
    return packed;
}

}  // namespace chipcrush::packing
