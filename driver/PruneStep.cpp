#include "driver/PruneStep.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <string>

#include "common/ThreadPool.h"
#include "driver/FedPack.h"
#include "driver/PackSink.h"
#include "driver/RivalSizes.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/PlayModel.h"
#include "vgm/Prune.h"

namespace chipcrush::packing {

namespace {

// A log only measured is packed in small pieces, which stay in the cache:
// the pack beside it that makes the file has it to itself.
constexpr std::size_t kMeasuredPieceBytes = 16 * 1024;

Result<std::uint64_t> packedSize(std::span<const std::uint8_t> vgm, const PackOptions& quiet)
{
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return layout.error();
    CountingSink sink;
    const Result<PackSummary> packed = pack(vgm, layout.value(), quiet, sink, kMeasuredPieceBytes);
    if (!packed)
        return packed.error();
    return sink.size();
}

// Below this many bytes a log is pruned, checked and measured on the
// caller's thread: starting threads would cost more than they save. Above
// it the output file's sync overlaps the checks (victory.vgm, 57 KB: about
// 0.2 ms sooner in whole runs; fatality.vgm, 8 KB, is slower on threads).
constexpr std::size_t kThreadedBytes = 16 * 1024;

// The pool's threads: the fed pack of the folded log (without -best), the
// two logs' summaries and the rivals; in run-length mode the rivals are
// sized from the stretches the pass changed, once it has pruned.
constexpr unsigned kHelpers = 4;
constexpr unsigned kSizedHelpers = 3;

// With -best, below this many bytes the logs packed beside the folded one
// keep their packed bytes, so that no search runs twice: at most two packed
// files more in memory than above. Else they are only measured, and the one
// that wins is packed again: the folded log nearly always packs smallest,
// and a rival that is only measured costs no self-check and no output.
constexpr std::size_t kKeptBytes = 32 * 1024 * 1024;

// Waits for `jobs`, doing the pool's queued work meanwhile: no job here
// waits on its caller, so any of them may run on the caller's thread.
void finish(ThreadPool& pool, TaskGroup& jobs)
{
    while (pool.runQueued()) {
    }
    jobs.wait();
}

// A log packed beside the folded one to see which packs smaller: kept whole
// and self-checked, or only measured.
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

PruneReport reportOf(const vgm::PruneCounts& counts)
{
    return PruneReport{counts.writes, counts.waits, counts.bytes};
}

// The check that a pruned log sounds as the input: each log is summarised
// on a pool thread of its own, the input's from the start while it is
// pruned, and the summaries compared. Only where they cannot tell (or
// differ) are the events themselves compared, for the line that says where
// the logs part. With no thread free, a summary is made on the caller's
// thread when it is asked for.
class SoundCheck {
public:
    SoundCheck(std::span<const std::uint8_t> in, ThreadPool& pool) : in_(in), pool_(pool), jobs_(pool)
    {
        jobs_.run([this] { input_.emplace(vgm::summariseSound(in_)); });
    }
    SoundCheck(const SoundCheck&) = delete;
    SoundCheck& operator=(const SoundCheck&) = delete;
    ~SoundCheck()
    {
        try {
            jobs_.wait();
        } catch (...) {
            // a summary throws only std::bad_alloc, which result() reports
        }
    }

    // Compares `pruned`, which must outlive the check, with the input.
    void start(std::span<const std::uint8_t> pruned)
    {
        pruned_ = pruned;
        jobs_.run([this] { output_.emplace(vgm::summariseSound(*pruned_)); });
    }

    // Nothing when the two sound the same; else the one line that says where
    // they part, or what refused either (the input's refusal first). Once
    // start() was called.
    [[nodiscard]] std::optional<Error> result()
    {
        if (!result_) {
            finish(pool_, jobs_);
            result_.emplace(judge());
        }
        return *result_;
    }

    // As result(), for another pruned log, on the input's summary: once
    // result() gave nothing, on any thread while nothing else asks.
    [[nodiscard]] std::optional<Error> against(std::span<const std::uint8_t> other) const
    {
        return judge(other, vgm::summariseSound(other));
    }

private:
    std::optional<Error> judge() const { return judge(*pruned_, *output_); }

    std::optional<Error> judge(std::span<const std::uint8_t> pruned, const Result<vgm::SoundSummary>& output) const
    {
        if (!*input_)
            return input_->error();
        if (!output)
            return output.error();
        if (vgm::summariesAgree(input_->value(), output.value()))
            return std::nullopt;
        const Result<std::optional<vgm::SoundDifference>> compared = vgm::compareSound(in_, pruned);
        if (!compared)
            return compared.error();
        if (!compared.value())
            return std::nullopt;  // the same events, passes told apart otherwise
        const vgm::SoundDifference& d = *compared.value();
        return error<Msg::PruneChangedSound>(d.index, describe(d.left, d.leftEnd).c_str(),
                                             describe(d.right, d.rightEnd).c_str());
    }

    static std::string describe(const std::optional<vgm::SoundEvent>& event, std::uint64_t end)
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

    std::span<const std::uint8_t> in_;
    std::optional<std::span<const std::uint8_t>> pruned_;
    std::optional<Result<vgm::SoundSummary>> input_;
    std::optional<Result<vgm::SoundSummary>> output_;
    std::optional<std::optional<Error>> result_;
    ThreadPool& pool_;
    TaskGroup jobs_;  // last: its end waits for the summaries, before what they fill goes
};

}  // namespace

std::optional<Error> checkSameSound(std::span<const std::uint8_t> in, std::span<const std::uint8_t> pruned,
                                    ThreadPool* pool)
{
    ThreadPool none(1);
    SoundCheck check(in, pool ? *pool : none);
    check.start(pruned);
    return check.result();
}

Result<PackSummary> packPruned(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                               PackSink& sink)
{
    PackOptions plain = options;
    plain.prune = false;
    // One bar for every pack that goes to the sink: one started over after
    // another gave up draws only the characters beyond those drawn.
    unsigned drawn = 0;
    unsigned steps = 0;
    if (options.progress)
        plain.progress = [&drawn, &steps, draw = options.progress] {
            if (++steps > drawn) {
                drawn = steps;
                draw();
            }
        };
    const auto asItIs = [&]() -> Result<PackSummary> {
        Result<PackSummary> packed = pack(in, layout, plain, sink);
        if (packed)
            packed.value().pruned = PruneReport{};
        return packed;
    };
    // Under kKeptBytes each log is packed on one thread, beside the others
    // and the check: splitting a pack in segments costs more than it saves
    // there, and the bytes are the same on any number of threads. The
    // rivals are always; -best's search keeps all.
    const bool keep = options.best && in.size() < kKeptBytes;
    PackOptions folding = plain;
    if (!options.best && in.size() < kKeptBytes)
        folding.threads = 1;
    PackOptions quiet = plain;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    if (!quiet.best)
        quiet.threads = 1;
    PackOptions kept = quiet;
    kept.selfCheck = options.selfCheck;
    const bool threaded = in.size() >= kThreadedBytes;
    ThreadPool pool(threaded ? options.threads : 1);
    // A run-length pack writes a stretch from its commands alone, with
    // -best's exact parse too: its rivals' sizes follow from the folded
    // log's by the few stretches the pass changed, and neither is packed
    // unless it wins.
    const bool sized = options.mode == PackMode::RunLength;

    // The folded log's packed size, once known (0 before): an unfolded log
    // that packs no smaller can never win, and goes on its own thread.
    std::atomic<std::uint64_t> foldedPacked{0};
    // Without -best the folded log is packed into the sink while the pass
    // writes it, a part at a time as it becomes final, on a thread started
    // for it first (its pack waits on the pass, so it must not wait in the
    // queue), and the sink settled there. Else it is packed once pruned.
    vgm::PruneFeed feed;
    std::optional<Result<vgm::PrunedLog>> foldedLog;  // holds the fed bytes once the pass ends
    std::optional<Result<PackSummary>> fedPack;
    TaskGroup feeding(pool);
    const bool fed = threaded && !options.best && in.size() < kKeptBytes && feeding.tryRun([&] {
        fedPack.emplace(packFed(feed, in, layout, folding, sink));
        if (*fedPack) {
            foldedPacked.store(fedPack->value().size, std::memory_order_release);
            sink.settle();
        }
    });
    // On every way out the fed pack stops before what it reads goes, even
    // when no pass ran.
    const struct CloseFeed {
        vgm::PruneFeed& feed;
        ~CloseFeed() { feed.close(); }
    } closeFeed{feed};
    // The fed pack once it ended: the folded log's, unless the pass ended
    // without it (it started over, on a log that sets CSM mode), when the
    // sink starts over.
    const auto fedResult = [&]() -> std::optional<Result<PackSummary>> {
        if (!fed)
            return std::nullopt;
        finish(pool, feeding);
        if (feed.endedWhole())
            return std::move(fedPack);
        sink.restart();
        steps = 0;
        return std::nullopt;
    };
    // The fed pack once it ended, of no use: the sink starts over.
    const auto dropFed = [&] {
        if (!fed)
            return;
        finish(pool, feeding);
        sink.restart();
        steps = 0;
    };

    // Started now, before the work below touches its memory: a thread
    // started later, even by another thread, waits for the address space
    // the others are faulting in.
    (void)pool.start(sized ? kSizedHelpers : kHelpers);
    // While the input is pruned, it is summarised for the check on one
    // thread and, unless it is sized, packed on another.
    std::optional<SoundCheck> inputCheck(std::in_place, in, pool);
    Rival input;
    std::optional<RivalDeltas> deltas;  // when sized
    TaskGroup rivals(pool);
    const auto packInput = [&] {
        if (!sized)
            rivals.run([&] { packRival(input, in, kept, quiet, keep); });
    };
    if (threaded)
        packInput();
    foldedLog.emplace(vgm::prune(in, {.foldWaitsIntoDac = true, .feed = fed ? &feed : nullptr}));
    if (!*foldedLog)
        return foldedLog->error();
    const vgm::PrunedLog& folded = foldedLog->value();
    if (folded.counts.bytes == 0) {
        // Nothing to drop: the input is its own pruned log. The fed pack
        // packed the same stream under a header that differs at most in a
        // wrong EOF offset, which a packed file writes anew: the same file.
        std::optional<Result<PackSummary>> packed = fedResult();
        if (!packed)
            return asItIs();
        if (*packed)
            packed->value().pruned = PruneReport{};
        return *std::move(packed);
    }

    inputCheck->start(folded.bytes);
    // On every way out, the check ends before the pruned log it reads goes,
    // and each group of jobs (declared after what it uses) before what its
    // jobs use.
    const struct EndCheck {
        std::optional<SoundCheck>& check;
        ~EndCheck() { check.reset(); }
    } endCheck{inputCheck};

    // Declared before the jobs that fill them, so that they outlive them.
    std::optional<vgm::PrunedLog> unfolded;  // when any wait was folded
    Rival unfoldedRival;
    std::optional<Error> soundChanged;
    TaskGroup unfolding(pool);
    TaskGroup check(pool);

    // A GD3 offset that points into the stream (no tag there) may leave too
    // few bytes behind it once the stream is shorter: such a log packs as
    // it is.
    const Result<VgmLayout> foldedLayout = readHeader(folded.bytes);
    if (!foldedLayout) {
        dropFed();
        finish(pool, rivals);
        if (std::optional<Error> changed = inputCheck->result())
            return *std::move(changed);
        return asItIs();
    }
    if (!threaded)  // only once a pruned log is a candidate
        packInput();
    if (sized)
        rivals.run([&] { deltas = runLengthRivalDeltas(folded, options.best); });
    else if (folded.counts.folds != 0)
        unfolding.run([&] {
            vgm::PrunedLog log = vgm::unfold(folded);
            if (!readHeader(log.bytes))
                return;  // as the folded log above: not a candidate
            unfolded = std::move(log);
            packRival(unfoldedRival, unfolded->bytes, kept, quiet, keep);
            const std::uint64_t toBeat = foldedPacked.load(std::memory_order_acquire);
            if (!unfoldedRival.error && toBeat != 0 && unfoldedRival.size >= toBeat)
                unfolded.reset();
        });
    // The folded log nearly always packs smallest: it goes to the sink,
    // which settles (a file's sync) at once, while the rivals are measured
    // and the check plays. No job comes after, so the pool's threads end as
    // they finish, during the sync.
    const auto packFolded = [&] {
        Result<PackSummary> folds = pack(folded.bytes, foldedLayout.value(), folding, sink);
        pool.retire();
        if (folds) {
            foldedPacked.store(folds.value().size, std::memory_order_release);
            sink.settle();
        }
        return folds;
    };
    if (fed)
        pool.retire();
    std::optional<Result<PackSummary>> fedPacked = fedResult();
    Result<PackSummary> packed = fedPacked ? *std::move(fedPacked) : packFolded();
    finish(pool, rivals);
    finish(pool, unfolding);
    if (!packed)
        return packed.error();
    for (Rival* rival : {&input, &unfoldedRival})
        if (rival->error)
            return *rival->error;

    // A rival that packs smaller starts the sink over; the progress bar is
    // full already, so a log packed again draws nothing.
    PackOptions again = plain;
    again.progress = nullptr;
    const auto packAgain = [&](std::span<const std::uint8_t> log, std::optional<PackedFile>& file) {
        sink.restart();
        if (file) {
            sink.append(file->bytes);
            packed = PackSummary{.size = file->bytes.size(), .mismatchOffset = file->mismatchOffset};
        } else {
            const Result<VgmLayout> logLayout = readHeader(log);
            packed = logLayout ? pack(log, logLayout.value(), again, sink) : Result<PackSummary>(logLayout.error());
        }
        if (packed)
            sink.settle();
    };
    const std::uint64_t foldedSize = packed.value().size;
    if (sized) {
        input.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(foldedSize) + deltas->input);
        if (folded.counts.folds != 0) {
            unfoldedRival.size = static_cast<std::uint64_t>(static_cast<std::int64_t>(foldedSize) + deltas->unfolded);
            if (unfoldedRival.size < foldedSize && unfoldedRival.size <= input.size) {
                vgm::PrunedLog log = vgm::unfold(folded);
                if (readHeader(log.bytes))  // as the folded log above: else not a candidate
                    unfolded = std::move(log);
            }
        }
    }
    PruneReport report = reportOf(folded.counts);
    if (unfolded && unfoldedRival.size < foldedSize && unfoldedRival.size <= input.size) {
        check.run([&] {
            if (!inputCheck->result())
                soundChanged = inputCheck->against(unfolded->bytes);
        });
        packAgain(unfolded->bytes, unfoldedRival.file);
        report = reportOf(unfolded->counts);
    } else if (input.size < foldedSize) {
        packAgain(in, input.file);
        report = PruneReport{};
    }
    finish(pool, check);  // a pruned log that sounds different is a fault, used or not
    if (std::optional<Error> changed = inputCheck->result())
        return *std::move(changed);
    if (soundChanged)
        return *std::move(soundChanged);
    if (packed)
        packed.value().pruned = report;
    return packed;
}

}  // namespace chipcrush::packing
