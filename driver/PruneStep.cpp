#include "driver/PruneStep.h"

#include <array>
#include <cinttypes>
#include <string>

#include "driver/HelperThread.h"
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

PruneReport reportOf(const vgm::PruneCounts& counts)
{
    return PruneReport{counts.writes, counts.waits, counts.bytes};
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

Result<PackedFile> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options)
{
    PackOptions plain = options;
    plain.prune = false;
    const Result<PruneCandidates> candidates = pruneBothWays(in);
    if (!candidates)
        return candidates.error();
    const vgm::PrunedLog& folded = candidates.value().folded;
    const std::optional<vgm::PrunedLog>& unfolded = candidates.value().unfolded;
    if (folded.counts.bytes == 0) {
        // Nothing to drop: the input is its own pruned log.
        Result<PackedFile> packed = pack(in, layout, plain);
        if (packed)
            packed.value().pruned = PruneReport{};
        return packed;
    }

    std::optional<Error> soundChanged;
    HelperThread check;
    check.run([&] { soundChanged = checkSameSound(in, folded.bytes); });

    const Result<VgmLayout> foldedLayout = readHeader(folded.bytes);
    if (!foldedLayout)
        return foldedLayout.error();
    PackOptions quiet = plain;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    std::optional<Result<std::uint64_t>> inputSize;
    std::optional<Result<std::uint64_t>> unfoldedSize;
    std::optional<Result<PackedFile>> packed;
    {
        std::array<HelperThread, 2> measures;
        measures[0].run([&] { inputSize = packedSize(in, quiet); });
        if (unfolded)
            measures[1].run([&] { unfoldedSize = packedSize(unfolded->bytes, quiet); });
        packed = pack(folded.bytes, foldedLayout.value(), plain);
        for (HelperThread& measure : measures)
            measure.wait();
    }
    if (!*packed)
        return packed->error();
    for (const std::optional<Result<std::uint64_t>>* size : {&inputSize, &unfoldedSize})
        if (*size && !**size)
            return (*size)->error();

    // The progress bar is full already: a log packed again draws nothing.
    PackOptions again = plain;
    again.progress = nullptr;
    const std::uint64_t foldedSize = packed->value().bytes.size();
    PruneReport report = reportOf(folded.counts);
    if (unfoldedSize && unfoldedSize->value() < foldedSize && unfoldedSize->value() <= inputSize->value()) {
        check.run([&] {
            if (!soundChanged)
                soundChanged = checkSameSound(in, unfolded->bytes);
        });
        const Result<VgmLayout> unfoldedLayout = readHeader(unfolded->bytes);
        if (!unfoldedLayout)
            return unfoldedLayout.error();
        packed = pack(unfolded->bytes, unfoldedLayout.value(), again);
        report = reportOf(unfolded->counts);
    } else if (inputSize->value() < foldedSize) {
        packed = pack(in, layout, again);
        report = PruneReport{};
    }
    check.wait();  // a pruned log that sounds different is a fault, used or not
    if (soundChanged)
        return *std::move(soundChanged);
    if (*packed)
        packed->value().pruned = report;
    return *std::move(packed);
}

}  // namespace chipcrush::packing
