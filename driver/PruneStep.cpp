#include "driver/PruneStep.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string>

#include "common/ThreadPool.h"
#include "driver/PackSink.h"
#include "vgm/Format.h"
#include "vgm/PlayModel.h"
#include "vgm/Prune.h"

namespace chipcrush::packing {

namespace {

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

// A player on a pool thread of its own, handing its events over in
// batches, so that the two logs of a comparison play at the same time.
// Where no thread is free, it plays in the caller's fill().
class QueuedPlayer {
public:
    QueuedPlayer(vgm::SoundPlayer player, ThreadPool* pool) : player_(std::move(player))
    {
#if CHIPCRUSH_THREADS
        for (std::vector<vgm::SoundEvent>& slot : slots_)
            slot.resize(kBatch);
        // It waits on the caller, so it starts at once or not at all.
        ThreadPool::Task task = [this] { produce(); };
        threaded_ = pool && pool->tryStart(task);
#else
        (void)pool;
#endif
    }
    QueuedPlayer(const QueuedPlayer&) = delete;
    QueuedPlayer& operator=(const QueuedPlayer&) = delete;

    ~QueuedPlayer()
    {
#if CHIPCRUSH_THREADS
        if (!threaded_)
            return;
        std::unique_lock lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return ended_; });
#endif
    }

    [[nodiscard]] std::size_t fill(std::span<vgm::SoundEvent> events)
    {
#if CHIPCRUSH_THREADS
        if (threaded_) {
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
#if CHIPCRUSH_THREADS
        if (threaded_) {
            const std::lock_guard lock(mutex_);
            return endSample_;
        }
#endif
        return player_.sample();
    }

private:
#if CHIPCRUSH_THREADS
    void produce() noexcept
    {
        std::unique_lock lock(mutex_);
        const auto end = [&] {
            ended_ = true;
            changed_.notify_all();
        };
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || produced_ - consumed_ < kSlots; });
            if (stopping_)
                return end();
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
                return end();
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
    bool ended_ = false;  // produce() returned
    bool threaded_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
#endif
    vgm::SoundPlayer player_;
};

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

std::optional<Error> checkSameSound(std::span<const std::uint8_t> in, std::span<const std::uint8_t> pruned,
                                    ThreadPool* pool)
{
    Result<vgm::SoundPlayer> input = vgm::SoundPlayer::open(in);
    if (!input)
        return input.error();
    Result<vgm::SoundPlayer> output = vgm::SoundPlayer::open(pruned);
    if (!output)
        return output.error();
    std::optional<vgm::SoundDifference> difference;
    {
        QueuedPlayer beside(std::move(output.value()), pool);
        difference = vgm::compareEvents(input.value(), beside);
    }
    if (!difference)
        return std::nullopt;
    const vgm::SoundDifference& d = *difference;
    return Error{formatLine("Error: Pruning changed the sound: event %" PRIu64 " is %s in the input, %s once pruned",
                            d.index, describe(d.left, d.leftEnd).c_str(), describe(d.right, d.rightEnd).c_str())};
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
    // The check and the two measures beside the pack, and a player beside
    // each check.
    ThreadPool pool(options.threads);
    Helper check(pool);
    check.run([&] { soundChanged = checkSameSound(in, folded.bytes, &pool); });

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
        std::array<Helper, 2> measures{Helper(pool), Helper(pool)};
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
        for (Helper& measure : measures)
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
                soundChanged = checkSameSound(in, unfolded->bytes, &pool);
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
