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

// Below this many bytes the logs packed beside the folded one keep their
// packed bytes, so that none is packed twice: at most two packed files more
// in memory than above, where they are only measured and the one that wins
// is packed again.
constexpr std::size_t kKeptBytes = 32 * 1024 * 1024;

// A job beside the caller on a pool thread that starts on it now, or at
// once in the caller's place; the job is told which. Never queued: the
// input's player, which waits on the check, holds a thread of the same pool.
class Beside {
public:
    explicit Beside(ThreadPool& pool) noexcept : jobs_(pool) {}

    void run(const std::function<void(bool ownThread)>& job)
    {
        jobs_.wait();
        if (!jobs_.tryRun([job] { job(true); }))
            job(false);
    }

    void wait() { jobs_.wait(); }

private:
    TaskGroup jobs_;
};

// A log packed beside the folded one to see which packs smaller: kept whole,
// self-checked, when it had a thread of its own (the check costs the
// caller nothing there) and is under kKeptBytes; else only measured.
struct Rival {
    std::optional<Error> error;
    std::uint64_t size = 0;
    std::optional<PackedFile> file;
};

void packRival(Rival& rival, std::span<const std::uint8_t> log, const PackOptions& kept, const PackOptions& quiet,
               bool keep)
{
    if (!keep) {
        Result<std::uint64_t> size = packedSize(log, quiet);
        if (size)
            rival.size = size.value();
        else
            rival.error = size.error();
        return;
    }
    const Result<VgmLayout> layout = readHeader(log);
    if (!layout) {
        rival.error = layout.error();
        return;
    }
    Result<PackedFile> packed = pack(log, layout.value(), kept);
    if (!packed) {
        rival.error = packed.error();
        return;
    }
    rival.size = packed.value().bytes.size();
    rival.file = std::move(packed.value());
}

// Batches of events the input's player makes ahead while the input is
// pruned: about as many as it plays in that time on a log of samples.
constexpr std::size_t kPlayAheadBatches = 16;

PruneReport reportOf(const vgm::PruneCounts& counts)
{
    return PruneReport{counts.writes, counts.waits, counts.bytes};
}

// The check that a pruned log sounds as the input: the input plays from its
// start on a thread of its own while the pruned log is made, up to `ahead`
// batches, and that thread then plays the pruned log and compares the two,
// so that the caller packs meanwhile. Where no thread can be had, all of it
// runs in the caller's result().
class SoundCheck {
public:
    SoundCheck(std::span<const std::uint8_t> in, ThreadPool& pool, std::size_t ahead) : in_(in), ahead_(ahead)
    {
#if CHIPCRUSH_THREADS
        // It waits on its caller, so it starts at once or not at all.
        ThreadPool::Task task = [this] { run(); };
        threaded_ = pool.tryStart(task);
#else
        (void)pool;
#endif
    }
    SoundCheck(const SoundCheck&) = delete;
    SoundCheck& operator=(const SoundCheck&) = delete;

    ~SoundCheck()
    {
#if CHIPCRUSH_THREADS
        if (!threaded_)
            return;
        std::unique_lock lock(mutex_);
        stopping_ = true;  // a comparison under way still ends: it reads the pruned log to its end
        changed_.notify_all();
        changed_.wait(lock, [this] { return ended_; });
#endif
    }

    // Compares `pruned`, which must outlive the check, with the input.
    void start(std::span<const std::uint8_t> pruned)
    {
#if CHIPCRUSH_THREADS
        if (threaded_) {
            const std::lock_guard lock(mutex_);
            pruned_ = pruned;
            changed_.notify_all();
            return;
        }
#endif
        pruned_ = pruned;
    }

    // Nothing when the two sound the same; else the one line that says where
    // they part, or what refused either (the input's refusal first). Once
    // start() was called.
    [[nodiscard]] std::optional<Error> result()
    {
#if CHIPCRUSH_THREADS
        if (threaded_) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return compared_; });
            return result_;
        }
#endif
        if (!compared_) {
            result_ = compare();
            compared_ = true;
        }
        return result_;
    }

private:
    // The input's events: the batches played ahead, then its player.
    class Input {
    public:
        explicit Input(SoundCheck& check) noexcept : check_(check) {}

        [[nodiscard]] std::span<const vgm::SoundEvent> take()
        {
            if (next_ < check_.batches_.size()) {
                Batch& batch = check_.batches_[next_++];
                replayStart_ = batch.replayStart;
                return std::span<const vgm::SoundEvent>(batch.events).first(batch.count);
            }
            if (!check_.opened())
                return {};
            room_.resize(kBatch);
            const std::size_t count = check_.player_->fill(room_);
            replayStart_ = check_.player_->replayStart();
            return std::span<const vgm::SoundEvent>(room_).first(count);
        }
        [[nodiscard]] std::optional<vgm::ReplayStart> replayStart() const noexcept { return replayStart_; }
        [[nodiscard]] std::uint64_t sample() const noexcept { return check_.player_ ? check_.player_->sample() : 0; }

    private:
        SoundCheck& check_;
        std::size_t next_ = 0;
        std::vector<vgm::SoundEvent> room_;
        std::optional<vgm::ReplayStart> replayStart_;
    };

    struct Batch {
        std::vector<vgm::SoundEvent> events;
        std::size_t count = 0;
        std::optional<vgm::ReplayStart> replayStart;  // after it
    };

    // Opens the input on first use; false when it is refused.
    bool opened()
    {
        if (!player_ && !error_) {
            Result<vgm::SoundPlayer> player = vgm::SoundPlayer::open(in_);
            if (player)
                player_.emplace(std::move(player.value()));
            else
                error_ = player.error();
        }
        return player_.has_value();
    }

    std::optional<Error> compare();

#if CHIPCRUSH_THREADS
    void run() noexcept
    {
        // Plays ahead until the pruned log is there (or no more is wanted).
        bool more = opened();
        std::unique_lock lock(mutex_);
        while (more && !stopping_ && !pruned_ && batches_.size() < ahead_) {
            lock.unlock();
            Batch& batch = batches_.emplace_back();
            batch.events.resize(kBatch);
            batch.count = player_->fill(batch.events);
            batch.replayStart = player_->replayStart();
            more = batch.count != 0;
            lock.lock();
        }
        changed_.wait(lock, [this] { return stopping_ || pruned_; });
        if (pruned_) {
            lock.unlock();
            std::optional<Error> result = compare();
            lock.lock();
            result_ = std::move(result);
            compared_ = true;
        }
        ended_ = true;
        changed_.notify_all();
    }

    bool stopping_ = false;
    bool ended_ = false;  // run() returned
    bool threaded_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
#endif
    static constexpr std::size_t kBatch = 8192;
    std::span<const std::uint8_t> in_;
    std::size_t ahead_ = 0;
    std::optional<std::span<const std::uint8_t>> pruned_;
    std::optional<vgm::SoundPlayer> player_;
    std::optional<Error> error_;  // what refused the input
    std::vector<Batch> batches_;  // played ahead
    bool compared_ = false;
    std::optional<Error> result_;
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

std::optional<Error> SoundCheck::compare()
{
    Result<vgm::SoundPlayer> output = vgm::SoundPlayer::open(*pruned_);
    if (!opened())
        return error_;  // the input's refusal, when it has one, comes first
    if (!output)
        return output.error();
    Input input(*this);
    const std::optional<vgm::SoundDifference> difference = vgm::compareEvents(input, output.value());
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
    SoundCheck check(in, pool ? *pool : none, 0);
    check.start(pruned);
    return check.result();
}

Result<PackedFile> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                              PackSink* sink)
{
    PackOptions plain = options;
    plain.prune = false;
    const auto asItIs = [&] {
        Result<PackedFile> packed = pack(in, layout, plain);
        if (packed) {
            packed.value().pruned = PruneReport{};
            if (sink)
                sink->append(packed.value().bytes);
        }
        return packed;
    };
    // Under kKeptBytes each log is packed on one thread, beside the others
    // and the check, which takes longer: splitting a pack in segments costs
    // more than it saves there, and the bytes are the same on any number of
    // threads. The rivals are always, as before; -best's search keeps all.
    const bool keep = in.size() < kKeptBytes;
    PackOptions folding = plain;
    if (!options.best && keep)
        folding.threads = 1;
    PackOptions quiet = plain;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    if (!quiet.best)
        quiet.threads = 1;
    PackOptions kept = quiet;
    kept.selfCheck = options.selfCheck;
    // While the input is pruned, it plays from its start on a thread of its
    // own (the check that follows waits on the pruned log's player alone;
    // it holds what it plays in the meantime) and is packed on another.
    const bool threaded = in.size() >= kThreadedBytes;
    ThreadPool pool(threaded ? options.threads : 1);
    std::optional<SoundCheck> inputCheck(std::in_place, in, pool, kPlayAheadBatches);
    Rival input;
    Beside inputPack(pool);
    if (threaded)
        inputPack.run([&](bool ownThread) { packRival(input, in, kept, quiet, keep && ownThread); });
    const Result<vgm::PrunedLog> foldedLog = vgm::prune(in, {.foldWaitsIntoDac = true});
    if (!foldedLog)
        return foldedLog.error();
    const vgm::PrunedLog& folded = foldedLog.value();
    if (folded.counts.bytes == 0)
        return asItIs();  // nothing to drop: the input is its own pruned log

    inputCheck->start(folded.bytes);
    // On every way out, the check ends before the pruned log it reads goes,
    // and after the helper below that may wait on it.
    const struct EndCheck {
        std::optional<SoundCheck>& check;
        ~EndCheck() { check.reset(); }
    } endCheck{inputCheck};

    // Declared before the helpers that use them, so that they outlive them.
    std::optional<vgm::PrunedLog> unfolded;  // when any wait was folded
    Rival unfoldedRival;
    std::optional<Error> soundChanged;
    Beside check(pool);

    // A GD3 offset that points into the stream (no tag there) may leave too
    // few bytes behind it once the stream is shorter: such a log packs as
    // it is.
    const Result<VgmLayout> foldedLayout = readHeader(folded.bytes);
    if (!foldedLayout) {
        if (std::optional<Error> changed = inputCheck->result())
            return *std::move(changed);
        return asItIs();
    }
    std::optional<Result<PackedFile>> packed;
    {
        Beside unfoldedPack(pool);
        if (!threaded)  // only once a pruned log is a candidate
            inputPack.run([&](bool ownThread) { packRival(input, in, kept, quiet, keep && ownThread); });
        if (folded.counts.folds != 0)
            unfoldedPack.run([&](bool ownThread) {
                vgm::PrunedLog log = vgm::unfold(folded);
                if (!readHeader(log.bytes))
                    return;  // as the folded log above: not a candidate
                unfolded = std::move(log);
                packRival(unfoldedRival, unfolded->bytes, kept, quiet, keep && ownThread);
            });
        packed = pack(folded.bytes, foldedLayout.value(), folding);
        inputPack.wait();
        unfoldedPack.wait();
    }
    if (!*packed)
        return packed->error();
    for (Rival* rival : {&input, &unfoldedRival})
        if (rival->error)
            return *rival->error;

    // The progress bar is full already: a log packed again draws nothing.
    PackOptions again = plain;
    again.progress = nullptr;
    const std::uint64_t foldedSize = packed->value().bytes.size();
    PruneReport report = reportOf(folded.counts);
    if (unfolded && unfoldedRival.size < foldedSize && unfoldedRival.size <= input.size) {
        check.run([&](bool) {
            if (inputCheck->result())
                return;
            SoundCheck unfoldedCheck(in, pool, 0);
            unfoldedCheck.start(unfolded->bytes);
            soundChanged = unfoldedCheck.result();
        });
        if (unfoldedRival.file) {
            packed = std::move(*unfoldedRival.file);
        } else {
            const Result<VgmLayout> unfoldedLayout = readHeader(unfolded->bytes);
            if (!unfoldedLayout)
                return unfoldedLayout.error();
            packed = pack(unfolded->bytes, unfoldedLayout.value(), again);
        }
        report = reportOf(unfolded->counts);
    } else if (input.size < foldedSize) {
        packed = input.file ? Result<PackedFile>(std::move(*input.file)) : pack(in, layout, again);
        report = PruneReport{};
    }
    if (sink && *packed) {
        sink->append(packed->value().bytes);
        sink->settle();  // while the check may still be playing
    }
    check.wait();  // a pruned log that sounds different is a fault, used or not
    if (std::optional<Error> changed = inputCheck->result())
        return *std::move(changed);
    if (soundChanged)
        return *std::move(soundChanged);
    if (*packed)
        packed->value().pruned = report;
    return *std::move(packed);
}

}  // namespace chipcrush::packing
