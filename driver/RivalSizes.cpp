#include "driver/RivalSizes.h"

#include <algorithm>
#include <optional>
#include <span>

#include "codec/DacKernels.h"
#include "codec/OptimalRle.h"
#include "codec/OutputBuffer.h"
#include "codec/RleCodec.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::packing {

namespace {

// What a run-length codec makes of one stretch of DAC commands, in bytes.
template <class Codec> class StretchSizer {
public:
    StretchSizer() = default;
    StretchSizer(const StretchSizer&) = delete;
    StretchSizer& operator=(const StretchSizer&) = delete;

    // The stretch `commands`, its last command replaced by `last` when given.
    std::int64_t operator()(std::span<const std::uint8_t> commands, std::optional<std::uint8_t> last)
    {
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
    Codec codec_{out_};
};

template <class Codec> RivalDeltas rivalDeltas(const vgm::PrunedLog& folded)
{
    const std::span<const std::uint8_t> log = folded.bytes;
    // The bytes outside the stretches pass through: the input has the
    // pass's bytes more there (its DAC commands are as many), the unfolded
    // log a wait byte more for each fold.
    RivalDeltas deltas{static_cast<std::int64_t>(folded.counts.bytes), static_cast<std::int64_t>(folded.counts.folds)};
    const std::uint32_t loopOffset = vgm::readLe32(log, vgm::kLoopOffsetField);
    const std::size_t loopPos = loopOffset != 0 ? std::size_t{loopOffset} + vgm::kLoopOffsetField : log.size();

    StretchSizer<Codec> sizer;
    // What codes make of the commands from `from` to `to`, less their count:
    // nothing when too short for a code, as lone samples are (the format's
    // limit, the same for the exact parse).
    const auto coded = [&](std::size_t from, std::size_t to, std::optional<std::uint8_t> last) {
        return to - from <= RleCodec::plainDacStretch()
                   ? 0
                   : sizer(log.subspan(from, to - from), last) - static_cast<std::int64_t>(to - from);
    };
    // The next fold's command and the next stretch change, SIZE_MAX past the last.
    vgm::FoldReader folds(folded);
    vgm::FoldReader::Fold fold{SIZE_MAX, 0};
    const auto nextFold = [&] { fold = folds.done() ? vgm::FoldReader::Fold{SIZE_MAX, 0} : folds.next(); };
    vgm::StretchChangeReader changes(folded);
    vgm::StretchChangeReader::Change change{SIZE_MAX, false};
    const auto nextChange = [&] {
        change = changes.done() ? vgm::StretchChangeReader::Change{SIZE_MAX, false} : changes.next();
    };
    nextFold();
    nextChange();
    while (change.at != SIZE_MAX) {
        // A changed stretch: from its start to the first other command or
        // the loop point.
        const std::size_t start = change.at;
        const std::size_t limit = loopPos > start ? std::min(loopPos, log.size()) : log.size();
        const std::size_t end = kernels::selected::dacStretchEnd(log, start, limit);
        nextChange();
        const std::int64_t packed = coded(start, end, std::nullopt);
        // The input's runs end where a later one joins and after each fold
        // (a wait followed it there); the unfolded log's stretches end only
        // at folds, with the command as it was.
        std::int64_t input = 0;
        std::int64_t unfolded = 0;
        std::size_t run = start;
        std::size_t stretch = start;
        while (run < end) {
            const std::size_t joinAt = change.join ? std::min(change.at, end) : end;
            if (fold.at < joinAt) {
                const std::size_t next = fold.at + 1;
                const std::optional<std::uint8_t> last = static_cast<std::uint8_t>(log[fold.at] - fold.samples);
                input += coded(run, next, last);
                unfolded += coded(stretch, next, last);
                run = stretch = next;
                nextFold();
            } else {
                input += coded(run, joinAt, std::nullopt);
                if (joinAt == end)
                    unfolded += coded(stretch, end, std::nullopt);
                run = joinAt;
            }
            if (change.join && change.at == run)
                nextChange();
        }
        deltas.input += input - packed;
        deltas.unfolded += unfolded - packed;
    }
    return deltas;
}

}  // namespace

RivalDeltas runLengthRivalDeltas(const vgm::PrunedLog& folded, bool best)
{
    return best ? rivalDeltas<OptimalRleCodec>(folded) : rivalDeltas<RleCodec>(folded);
}

}  // namespace chipcrush::packing
