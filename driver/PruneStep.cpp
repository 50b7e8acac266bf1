#include "driver/PruneStep.h"

#include <array>
#include <cinttypes>
#include <string>

#include "driver/PackStream.h"
#include "vgm/Format.h"
#include "vgm/PlayModel.h"
#include "vgm/Prune.h"

namespace chipcrush::packing {

namespace {

// A sink that only counts: the size of a packed file without its bytes.
class CountingSink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override { size_ += bytes.size(); }
    void writeAt(std::uint64_t, std::span<const std::uint8_t>) override {}
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

private:
    std::uint64_t size_ = 0;
};

Result<std::uint64_t> packedSize(std::span<const std::uint8_t> vgm, const PackOptions& quiet)
{
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return layout.error();
    CountingSink sink;
    const Result<PackSummary> packed = pack(vgm, layout.value(), quiet, sink);
    if (!packed)
        return packed.error();
    return sink.size();
}

std::string describe(const std::optional<vgm::SoundEvent>& event, std::uint64_t end)
{
    if (!event)
        return formatLine("the end at sample %" PRIu64, end);
    switch (event->target) {
    case vgm::SoundTarget::Psg: return formatLine("PSG 0x%02X at sample %" PRIu64, event->value, event->sample);
    case vgm::SoundTarget::FmPort0:
    case vgm::SoundTarget::FmPort1:
        return formatLine("YM2612 port %d register 0x%02X = 0x%02X at sample %" PRIu64,
                          event->target == vgm::SoundTarget::FmPort0 ? 0 : 1, event->reg, event->value, event->sample);
    case vgm::SoundTarget::Other: break;
    }
    return formatLine("command 0x%02X 0x%02X at sample %" PRIu64, event->reg, event->value, event->sample);
}

}  // namespace

Result<PruneCandidates> pruneBothWays(std::span<const std::uint8_t> in)
{
    Result<vgm::PrunedLog> folded = vgm::prune(in, {.foldWaitsIntoDac = true});
    if (!folded)
        return folded.error();
    PruneCandidates candidates{std::move(folded.value()), std::nullopt};
    if (candidates.folded.counts.folds != 0) {
        Result<vgm::PrunedLog> unfolded = vgm::prune(in, {.foldWaitsIntoDac = false});
        if (!unfolded)
            return unfolded.error();
        candidates.unfolded = std::move(unfolded.value());
    }
    return candidates;
}

Result<Smallest> smallestPacked(std::span<const std::uint8_t> in, const PruneCandidates& candidates,
                                const PackOptions& options)
{
    PackOptions quiet = options;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    std::array<std::optional<Result<std::uint64_t>>, 3> sizes;  // folded, unfolded, input
    {
        std::array<HelperThread, 2> helpers;
        helpers[0].run([&] { sizes[2] = packedSize(in, quiet); });
        if (candidates.unfolded)
            helpers[1].run([&] { sizes[1] = packedSize(candidates.unfolded->bytes, quiet); });
        sizes[0] = packedSize(candidates.folded.bytes, quiet);
        for (HelperThread& helper : helpers)
            helper.wait();
    }
    for (const std::optional<Result<std::uint64_t>>& size : sizes)
        if (size && !*size)
            return size->error();
    const std::uint64_t folded = sizes[0]->value();
    const std::uint64_t input = sizes[2]->value();
    if (sizes[1] && sizes[1]->value() < folded && sizes[1]->value() <= input)
        return Smallest::Unfolded;
    return folded <= input ? Smallest::Folded : Smallest::Input;
}

std::optional<Error> checkSameSound(std::span<const std::uint8_t> in, std::span<const std::uint8_t> pruned)
{
    const Result<std::optional<vgm::SoundDifference>> compared = vgm::compareSound(in, pruned);
    if (!compared)
        return compared.error();
    if (!compared.value())
        return std::nullopt;
    const vgm::SoundDifference& d = *compared.value();
    return Error{formatLine("Error: Pruning changed the sound: event %" PRIu64 " is %s in the input, %s once pruned",
                            d.index, describe(d.left, d.leftEnd).c_str(), describe(d.right, d.rightEnd).c_str())};
}

}  // namespace chipcrush::packing
