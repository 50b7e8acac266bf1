#pragma once
// -prune in the driver: which log gets packed (pruned with or without waits
// folded into DAC commands, or the input itself: whichever packs smallest,
// so that -prune never loses), and the check that the pruned log sounds as
// the input does, run beside the packing of it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chipcrush/Packer.h"
#include "driver/HelperThread.h"
#include "vgm/Prune.h"

namespace chipcrush::packing {

// The input pruned with waits folded into DAC commands, and, when any
// were, without.
struct PruneCandidates {
    vgm::PrunedLog folded;
    std::optional<vgm::PrunedLog> unfolded;
};

[[nodiscard]] Result<PruneCandidates> pruneBothWays(std::span<const std::uint8_t> in);

enum class Smallest { Folded, Unfolded, Input };

// Which of the candidates and the input (whose header readHeader()
// accepted) packs smallest in the options' mode; ties go to the log with
// more taken out. Only sizes are compared, side by side where there are
// threads: no packed file is kept.
[[nodiscard]] Result<Smallest> smallestPacked(std::span<const std::uint8_t> in, const PruneCandidates& candidates,
                                              const PackOptions& options);

// Nothing when `pruned` plays as `in` does (from the start, then twice from
// the loop point); else the one line that says where they part.
[[nodiscard]] std::optional<Error> checkSameSound(std::span<const std::uint8_t> in,
                                                  std::span<const std::uint8_t> pruned);

[[nodiscard]] inline PruneReport reportOf(const vgm::PruneCounts& counts)
{
    return PruneReport{counts.writes, counts.waits, counts.bytes};
}

// -prune around one of pack()'s forms: `packIt(vgm, layout, options)` packs
// the chosen log with the options less -prune. The pruned log's sound is
// checked on a helper thread from the moment it exists, beside the size
// comparison and the packing; a check that fails refuses the run.
template <class PackIt>
auto packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options, PackIt packIt)
    -> decltype(packIt(in, layout, options))
{
    PackOptions plain = options;
    plain.prune = false;
    const auto asItIs = [&]() -> decltype(packIt(in, layout, options)) {
        auto packed = packIt(in, layout, plain);
        if (packed)
            packed.value().pruned = PruneReport{};
        return packed;
    };
    const Result<PruneCandidates> candidates = pruneBothWays(in);
    if (!candidates)
        return candidates.error();
    const PruneCandidates& pruned = candidates.value();
    if (pruned.folded.counts.bytes == 0)
        return asItIs();  // nothing to drop: the input is its own pruned log

    std::optional<Error> soundChanged;
    HelperThread check;
    check.run([&] { soundChanged = checkSameSound(in, pruned.folded.bytes); });
    const Result<Smallest> smallest = smallestPacked(in, pruned, plain);
    if (!smallest)
        return smallest.error();
    if (smallest.value() == Smallest::Unfolded)
        check.run([&] {
            if (!soundChanged)
                soundChanged = checkSameSound(in, pruned.unfolded->bytes);
        });
    const vgm::PrunedLog& chosen = smallest.value() == Smallest::Unfolded ? *pruned.unfolded : pruned.folded;
    if (smallest.value() == Smallest::Input) {
        check.wait();  // a pruned log that sounds different is a fault, used or not
        if (soundChanged)
            return *std::move(soundChanged);
        return asItIs();
    }
    const Result<VgmLayout> prunedLayout = readHeader(chosen.bytes);
    if (!prunedLayout)
        return prunedLayout.error();
    auto packed = packIt(std::span<const std::uint8_t>(chosen.bytes), prunedLayout.value(), plain);
    check.wait();
    if (soundChanged)
        return *std::move(soundChanged);
    if (packed)
        packed.value().pruned = reportOf(chosen.counts);
    return packed;
}

}  // namespace chipcrush::packing
