#include "driver/PruneStep.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string>

#include "driver/HelperThread.h"
#include "driver/PackStream.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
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

// A player on a thread of its own, handing its events over in batches, so
// that the two logs of a comparison play at the same time. Where no thread
// can be had, it plays in the caller's fill().
class QueuedPlayer {
public:
    explicit QueuedPlayer(vgm::SoundPlayer player) : player_(std::move(player))
    {
#if CHIPCRUSH_HELPER_THREAD
        for (std::vector<vgm::SoundEvent>& slot : slots_)
            slot.resize(kBatch);
        try {
            thread_ = std::thread([this] { produce(); });
        } catch (const std::system_error&) {
            // no thread to be had: fill() plays in place
        }
#endif
    }
    QueuedPlayer(const QueuedPlayer&) = delete;
    QueuedPlayer& operator=(const QueuedPlayer&) = delete;

    ~QueuedPlayer()
    {
#if CHIPCRUSH_HELPER_THREAD
        if (!thread_.joinable())
            return;
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
#endif
    }

    [[nodiscard]] std::size_t fill(std::span<vgm::SoundEvent> events)
    {
#if CHIPCRUSH_HELPER_THREAD
        if (thread_.joinable()) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return produced_ > consumed_; });
            const std::size_t slot = consumed_ % kSlots;
            const std::size_t count = std::min(counts_[slot] - taken_, events.size());
            lock.unlock();
            if (count == 0)
                return 0;  // the end: the last batch stays empty
            std::copy_n(slots_[slot].begin() + static_cast<std::ptrdiff_t>(taken_), count, events.begin());
            taken_ += count;
            if (taken_ == counts_[slot]) {
                lock.lock();
                taken_ = 0;
                ++consumed_;
                lock.unlock();
                changed_.notify_all();
            }
            return count;
        }
#endif
        return player_.fill(events);
    }

    // Where the player stands: where it ended, once fill() gave 0; until
    // then, with a thread, 0 (it is read only to report an end).
    [[nodiscard]] std::uint64_t sample()
    {
#if CHIPCRUSH_HELPER_THREAD
        if (thread_.joinable()) {
            const std::lock_guard lock(mutex_);
            return endSample_;
        }
#endif
        return player_.sample();
    }

private:
#if CHIPCRUSH_HELPER_THREAD
    void produce()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || produced_ - consumed_ < kSlots; });
            if (stopping_)
                return;
            const std::size_t slot = produced_ % kSlots;
            lock.unlock();
            const std::size_t count = player_.fill(slots_[slot]);
            lock.lock();
            counts_[slot] = count;
            if (count == 0)
                endSample_ = player_.sample();
            ++produced_;
            changed_.notify_all();
            if (count == 0)
                return;
        }
    }

    static constexpr std::size_t kSlots = 4;
    static constexpr std::size_t kBatch = 8192;
    std::array<std::vector<vgm::SoundEvent>, kSlots> slots_;
    std::array<std::size_t, kSlots> counts_{};
    std::uint64_t produced_ = 0;  // batches filled
    std::uint64_t consumed_ = 0;  // batches taken whole
    std::size_t taken_ = 0;       // of the batch being taken
    std::uint64_t endSample_ = 0;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
#endif
    vgm::SoundPlayer player_;
#if CHIPCRUSH_HELPER_THREAD
    std::thread thread_;  // last: started once the rest is ready
#endif
};

std::string describe(const std::optional<vgm::SoundEvent>& event, std::uint64_t end)
{
    if (!event)
        return message<Msg::EventEnd>(end);
    switch (event->target) {
    case vgm::SoundTarget::Psg: return message<Msg::EventPsg>(event->value, event->sample);
    case vgm::SoundTarget::FmPort0:
    case vgm::SoundTarget::FmPort1:
        return message<Msg::EventFm>(event->target == vgm::SoundTarget::FmPort0 ? 0 : 1, event->reg, event->value,
                                     event->sample);
    case vgm::SoundTarget::Other: break;
    }
    return message<Msg::EventOther>(event->reg, event->value, event->sample);
}

}  // namespace

std::optional<Error> checkSameSound(std::span<const std::uint8_t> in, std::span<const std::uint8_t> pruned)
{
    Result<vgm::SoundPlayer> input = vgm::SoundPlayer::open(in);
    if (!input)
        return input.error();
    Result<vgm::SoundPlayer> output = vgm::SoundPlayer::open(pruned);
    if (!output)
        return output.error();
    std::optional<vgm::SoundDifference> difference;
    {
        QueuedPlayer beside(std::move(output.value()));
        difference = vgm::compareEvents(input.value(), beside);
    }
    if (!difference)
        return std::nullopt;
    const vgm::SoundDifference& d = *difference;
    return error<Msg::PruneChangedSound>(d.index, describe(d.left, d.leftEnd).c_str(),
                                         describe(d.right, d.rightEnd).c_str());
}

Result<PackedFile> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options)
{
    PackOptions plain = options;
    plain.prune = false;
    const Result<vgm::PrunedLog> foldedLog = vgm::prune(in, {.foldWaitsIntoDac = true});
    if (!foldedLog)
        return foldedLog.error();
    const vgm::PrunedLog& folded = foldedLog.value();
    const auto asItIs = [&] {
        Result<PackedFile> packed = pack(in, layout, plain);
        if (packed)
            packed.value().pruned = PruneReport{};
        return packed;
    };
    if (folded.counts.bytes == 0)
        return asItIs();  // nothing to drop: the input is its own pruned log

    // Declared before the helpers that use them, so that they outlive them.
    std::optional<vgm::PrunedLog> unfolded;  // when any wait was folded
    std::optional<Error> soundChanged;
    HelperThread check;
    check.run([&] { soundChanged = checkSameSound(in, folded.bytes); });

    // A GD3 offset that points into the stream (no tag there) may leave too
    // few bytes behind it once the stream is shorter: such a log packs as
    // it is.
    const Result<VgmLayout> foldedLayout = readHeader(folded.bytes);
    if (!foldedLayout) {
        check.wait();
        if (soundChanged)
            return *std::move(soundChanged);
        return asItIs();
    }
    PackOptions quiet = plain;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    std::optional<Result<std::uint64_t>> inputSize;
    std::optional<Result<std::uint64_t>> unfoldedSize;
    std::optional<Result<PackedFile>> packed;
    {
        std::array<HelperThread, 2> measures;
        measures[0].run([&] { inputSize = packedSize(in, quiet); });
        if (folded.counts.folds != 0)
            measures[1].run([&] {
                Result<vgm::PrunedLog> log = vgm::prune(in, {.foldWaitsIntoDac = false});
                if (!log) {
                    unfoldedSize = Result<std::uint64_t>(log.error());
                    return;
                }
                if (!readHeader(log.value().bytes))
                    return;  // as the folded log above: not a candidate
                unfolded = std::move(log.value());
                unfoldedSize = packedSize(unfolded->bytes, quiet);
            });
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
    if (unfolded && unfoldedSize->value() < foldedSize && unfoldedSize->value() <= inputSize->value()) {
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
