#include "driver/PruneStep.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <string>

#include "common/ThreadPool.h"
#include "driver/PackSink.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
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

// Below this many bytes a log is pruned, checked and measured on the
// caller's thread: starting threads would cost more than they save.
constexpr std::size_t kThreadedBytes = 256 * 1024;

// A job beside the caller on a pool thread that starts on it now, or at
// once in the caller's place. Never queued: the input's player, which waits
// on the check, holds a thread of the same pool.
class Beside {
public:
    explicit Beside(ThreadPool& pool) noexcept : jobs_(pool) {}

    void run(std::function<void()> job)
    {
        jobs_.wait();
        if (!jobs_.tryRun(job))
            job();
    }

    void wait() { jobs_.wait(); }

private:
    TaskGroup jobs_;
};

// Batches of events the input's player makes ahead while the input is
// pruned: about as many as it plays in that time on a log of samples.
constexpr std::size_t kPlayAheadBatches = 16;

PruneReport reportOf(const vgm::PruneCounts& counts)
{
    return PruneReport{counts.writes, counts.waits, counts.bytes};
}

// A player on a thread of its own, handing its events over in batches, so
// that the two logs of a comparison play at the same time. It opens the log
// there too and plays ahead of its reader by up to `slots` batches: one
// made before the other log exists plays while that log is made. Where no
// thread can be had, it opens and plays in the caller's take().
class QueuedPlayer {
public:
    QueuedPlayer(std::span<const std::uint8_t> vgm, ThreadPool& pool, std::size_t slots = 4) : vgm_(vgm)
    {
#if CHIPCRUSH_THREADS
        slots_.resize(std::max<std::size_t>(slots, 1));
        counts_.resize(slots_.size());
        replayStarts_.resize(slots_.size());
        // It waits on its reader, so it starts at once or not at all.
        ThreadPool::Task task = [this] { produce(); };
        threaded_ = pool.tryStart(task);
#else
        (void)pool;
        (void)slots;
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

    // What open() refused, once take() gave nothing; until then nothing.
    [[nodiscard]] std::optional<Error> error()
    {
#if CHIPCRUSH_THREADS
        if (threaded_) {
            const std::lock_guard lock(mutex_);
            return error_;
        }
#endif
        return error_;
    }

    // The next batch, lent until the next call (the comparison reads it
    // where the player wrote it); empty at the end.
    [[nodiscard]] std::span<const vgm::SoundEvent> take()
    {
#if CHIPCRUSH_THREADS
        if (threaded_) {
            std::unique_lock lock(mutex_);
            if (holding_) {
                holding_ = false;
                ++consumed_;  // the batch lent last is the player's again
                changed_.notify_all();
            }
            changed_.wait(lock, [this] { return produced_ > consumed_; });
            const auto slot = static_cast<std::size_t>(consumed_ % slots_.size());
            replayStart_ = replayStarts_[slot];
            const std::size_t count = counts_[slot];
            if (count == 0)
                return {};  // the end: the last batch stays empty
            holding_ = true;
            return std::span<const vgm::SoundEvent>(slots_[slot]).first(count);
        }
#endif
        if (!opened())
            return {};
        room_.resize(kBatch);
        return std::span<const vgm::SoundEvent>(room_).first(player_->fill(room_));
    }

    // As SoundPlayer's: where the events taken so far end, when a replay
    // starts there.
    [[nodiscard]] std::optional<vgm::ReplayStart> replayStart() const
    {
#if CHIPCRUSH_THREADS
        if (threaded_)
            return replayStart_;
#endif
        return player_ ? player_->replayStart() : std::nullopt;
    }

    // Where the player stands: where it ended, once take() gave nothing; until
    // then, with a thread, 0 (it is read only to report an end).
    [[nodiscard]] std::uint64_t sample()
    {
#if CHIPCRUSH_THREADS
        if (threaded_) {
            const std::lock_guard lock(mutex_);
            return endSample_;
        }
#endif
        return player_ ? player_->sample() : 0;
    }

private:
    // Opens the log on first use; false when it is refused.
    bool opened()
    {
        if (!player_ && !error_) {
            Result<vgm::SoundPlayer> player = vgm::SoundPlayer::open(vgm_);
            if (player)
                player_.emplace(std::move(player.value()));
            else
                error_ = player.error();
        }
        return player_.has_value();
    }

#if CHIPCRUSH_THREADS
    void produce() noexcept
    {
        const bool playable = opened();
        std::unique_lock lock(mutex_);
        const auto end = [&] {
            ended_ = true;
            changed_.notify_all();
        };
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || produced_ - consumed_ < slots_.size(); });
            if (stopping_)
                return end();
            const auto slot = static_cast<std::size_t>(produced_ % slots_.size());
            lock.unlock();
            std::size_t count = 0;
            if (playable) {
                slots_[slot].resize(kBatch);
                count = player_->fill(slots_[slot]);
            }
            lock.lock();
            counts_[slot] = count;
            replayStarts_[slot] = playable ? player_->replayStart() : std::nullopt;
            if (count == 0)
                endSample_ = playable ? player_->sample() : 0;
            ++produced_;
            changed_.notify_all();
            if (count == 0)
                return end();
        }
    }

    std::vector<std::vector<vgm::SoundEvent>> slots_;
    std::vector<std::size_t> counts_;
    std::vector<std::optional<vgm::ReplayStart>> replayStarts_;  // after each batch
    std::optional<vgm::ReplayStart> replayStart_;                // after the batch taken last
    std::uint64_t produced_ = 0;                                 // batches filled
    std::uint64_t consumed_ = 0;                                 // batches given back
    bool holding_ = false;                                       // the batch at consumed_ is lent
    std::uint64_t endSample_ = 0;
    bool stopping_ = false;
    bool ended_ = false;  // produce() returned
    bool threaded_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
#endif
    static constexpr std::size_t kBatch = 8192;
    std::span<const std::uint8_t> vgm_;
    std::optional<vgm::SoundPlayer> player_;
    std::optional<Error> error_;
    std::vector<vgm::SoundEvent> room_;  // without a thread, the batch lent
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

// checkSameSound() with the input's player made already (it may be playing).
std::optional<Error> checkAgainst(QueuedPlayer& input, std::span<const std::uint8_t> pruned)
{
    Result<vgm::SoundPlayer> output = vgm::SoundPlayer::open(pruned);
    if (!output) {
        (void)input.take();  // the input's refusal, when it has one, comes first
        if (std::optional<Error> refused = input.error())
            return refused;
        return output.error();
    }
    const std::optional<vgm::SoundDifference> difference = vgm::compareEvents(input, output.value());
    if (std::optional<Error> refused = input.error())
        return refused;
    if (!difference)
        return std::nullopt;
    const vgm::SoundDifference& d = *difference;
    return error<Msg::PruneChangedSound>(d.index, describe(d.left, d.leftEnd).c_str(),
                                         describe(d.right, d.rightEnd).c_str());
}

}  // namespace

std::optional<Error> checkSameSound(std::span<const std::uint8_t> in, std::span<const std::uint8_t> pruned,
                                    ThreadPool* pool)
{
    ThreadPool none(1);
    QueuedPlayer input(in, pool ? *pool : none);
    return checkAgainst(input, pruned);
}

Result<PackedFile> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options)
{
    PackOptions plain = options;
    plain.prune = false;
    const auto asItIs = [&] {
        Result<PackedFile> packed = pack(in, layout, plain);
        if (packed)
            packed.value().pruned = PruneReport{};
        return packed;
    };
    // The sizes are measured on one thread each: they run beside the pack
    // and the check, and give the same bytes on any number of threads.
    PackOptions quiet = plain;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    if (!quiet.best)
        quiet.threads = 1;
    // While the input is pruned, it plays from its start on a thread of its
    // own (the check that follows waits on the pruned log's player alone;
    // it holds what it plays in the meantime) and its packed size is
    // measured on another.
    const bool threaded = in.size() >= kThreadedBytes;
    ThreadPool pool(threaded ? options.threads : 1);
    std::optional<QueuedPlayer> inputPlayer(std::in_place, in, pool, kPlayAheadBatches);
    std::optional<Result<std::uint64_t>> inputSize;
    Beside inputMeasure(pool);
    if (threaded)
        inputMeasure.run([&] { inputSize = packedSize(in, quiet); });
    const Result<vgm::PrunedLog> foldedLog = vgm::prune(in, {.foldWaitsIntoDac = true});
    if (!foldedLog)
        return foldedLog.error();
    const vgm::PrunedLog& folded = foldedLog.value();
    if (folded.counts.bytes == 0)
        return asItIs();  // nothing to drop: the input is its own pruned log

    // Declared before the helpers that use them, so that they outlive them.
    std::optional<vgm::PrunedLog> unfolded;  // when any wait was folded
    std::optional<Error> soundChanged;
    Beside check(pool);
    check.run([&] {
        soundChanged = checkAgainst(*inputPlayer, folded.bytes);
        inputPlayer.reset();
    });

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
    std::optional<Result<std::uint64_t>> unfoldedSize;
    std::optional<Result<PackedFile>> packed;
    {
        if (!threaded)
            inputSize = packedSize(in, quiet);  // only once a pruned log is a candidate
        Beside unfoldedMeasure(pool);
        if (folded.counts.folds != 0)
            unfoldedMeasure.run([&] {
                vgm::PrunedLog log = vgm::unfold(folded);
                if (!readHeader(log.bytes))
                    return;  // as the folded log above: not a candidate
                unfolded = std::move(log);
                unfoldedSize = packedSize(unfolded->bytes, quiet);
            });
        packed = pack(folded.bytes, foldedLayout.value(), plain);
        inputMeasure.wait();
        unfoldedMeasure.wait();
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
            if (soundChanged)
                return;
            QueuedPlayer input(in, pool);
            soundChanged = checkAgainst(input, unfolded->bytes);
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
