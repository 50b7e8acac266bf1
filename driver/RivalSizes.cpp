#include "driver/RivalSizes.h"

#include <algorithm>
#include <optional>
#include <span>

#include "codec/OutputBuffer.h"
#include "codec/PackedFormat.h"
#include "codec/RleCodec.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::packing {

namespace {

// What the run-length codec makes of one stretch of DAC commands, in bytes.
class StretchSizer {
public:
    StretchSizer() = default;
    StretchSizer(const StretchSizer&) = delete;
    StretchSizer& operator=(const StretchSizer&) = delete;

    // The stretch `commands`, its last command replaced by `last` when given.
    std::int64_t operator()(std::span<const std::uint8_t> commands, std::optional<std::uint8_t> last)
    {
        if (commands.size() <= RleCodec::plainDacStretch())
            return static_cast<std::int64_t>(commands.size());  // too short for a code
        const std::uint64_t start = out_.position();
        if (last)
            commands = commands.first(commands.size() - 1);
        // A part at a time, so that the output held stays small however
        // long the stretch.
        while (!commands.empty()) {
            const std::size_t part = std::min(commands.size(), kPartCommands);
            codec_.putDacCommands(commands.first(part));
            commands = commands.subspan(part);
            out_.handOver();
        }
        if (last)
            codec_.putCommand(*last);
        codec_.flush();
        out_.handOver();
        return static_cast<std::int64_t>(out_.position() - start);
    }

private:
    static constexpr std::size_t kPartCommands = 64 * 1024;
    OutputBuffer out_;
    RleCodec codec_{out_};
};

}  // namespace

RivalDeltas runLengthRivalDeltas(const vgm::PrunedLog& folded)
{
    const std::span<const std::uint8_t> log = folded.bytes;
    // The bytes outside the stretches pass through: the input has the
    // pass's bytes more there (its DAC commands are as many), the unfolded
    // log a wait byte more for each fold.
    RivalDeltas deltas{static_cast<std::int64_t>(folded.counts.bytes), static_cast<std::int64_t>(folded.counts.folds)};
    const std::uint32_t loopOffset = vgm::readLe32(log, vgm::kLoopOffsetField);
    const std::size_t loopPos = loopOffset != 0 ? std::size_t{loopOffset} + vgm::kLoopOffsetField : log.size();

    StretchSizer sizer;
    vgm::StretchChangeReader changes(folded);
    vgm::FoldReader folds(folded);
    std::optional<vgm::FoldReader::Fold> fold;
    if (!folds.done())
        fold = folds.next();
    std::optional<vgm::StretchChangeReader::Change> change;
    if (!changes.done())
        change = changes.next();
    while (change) {
        // A changed stretch: from its start to the first other command or
        // the loop point.
        const std::size_t start = change->at;
        const std::size_t limit = loopPos > start ? std::min(loopPos, log.size()) : log.size();
        std::size_t end = start;
        while (end < limit && format::isDacCommand(log[end]))
            ++end;
        change = changes.done() ? std::nullopt : std::optional(changes.next());
        const std::int64_t packed = sizer(log.subspan(start, end - start), std::nullopt);
        // The input's runs end where a later one joined and after each fold
        // (a wait followed it there); the unfolded log's stretches only at
        // folds, with the command as it was.
        std::int64_t input = 0;
        std::int64_t unfolded = 0;
        std::size_t run = start;
        std::size_t stretch = start;
        while (run < end) {
            std::size_t next = end;
            if (change && change->join && change->at < next)
                next = change->at;
            const bool folds_ = fold && fold->at < next;
            if (folds_)
                next = fold->at + 1;
            std::optional<std::uint8_t> last;
            if (folds_)
                last = static_cast<std::uint8_t>(log[fold->at] - fold->samples);
            input += sizer(log.subspan(run, next - run), last);
            if (folds_ || next == end) {
                unfolded += sizer(log.subspan(stretch, next - stretch), last);
                stretch = next;
            }
            if (folds_)
                fold = folds.done() ? std::nullopt : std::optional(folds.next());
            if (change && change->join && change->at == next)
                change = changes.done() ? std::nullopt : std::optional(changes.next());
            run = next;
        }
        deltas.input += input - packed;
        deltas.unfolded += unfolded - packed;
    }
    return deltas;
}

}  // namespace chipcrush::packing
