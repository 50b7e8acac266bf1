#include "codec/DictionarySearch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace chipcrush {

using namespace format;

void StretchTable::add(std::span<const std::uint8_t> stretch)
{
    if (stretch.size() < kMinReference)
        return;  // no reference fits: its size is the same under any dictionary
    std::string key(stretch.size(), '\0');
    for (std::size_t i = 0; i < stretch.size(); ++i)
        key[i] = static_cast<char>(stretch[i] & kDacNibbleMask);
    const auto [it, inserted] = index_.try_emplace(std::move(key), stretches_.size());
    if (!inserted) {
        ++stretches_[it->second].count;
        return;
    }
    stretches_.push_back({data_.size(), stretch.size(), 1});
    data_.insert(data_.end(), it->first.begin(), it->first.end());
}

std::uint64_t stretchesSize(const StretchTable& table, const DictionaryNibbles& dictionary)
{
    const auto matcher = std::make_unique<DictionaryMatcher>(dictionary);
    std::uint64_t total = 0;
    for (const StretchTable::Stretch& s : table.stretches())
        total += s.count * dictParseSize(*matcher, table.commands(s));
    return total;
}

namespace {

// SplitMix64: small, and the same numbers everywhere.
class SearchRng {
public:
    explicit SearchRng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

private:
    std::uint64_t state_;
};

// Runs task(k, worker) for k in [0, count) on a fixed set of threads, the
// caller's among them; `worker` names the thread's own scratch.
class Workers {
public:
    explicit Workers(unsigned threads)
    {
        threads_.reserve(threads);
        for (unsigned w = 1; w < threads; ++w) {
            try {
                threads_.emplace_back([this, w](const std::stop_token& stop) { serve(stop, w); });
            } catch (const std::system_error&) {
                break;  // no more threads to be had (a memory or process limit): fewer give the same result
            }
        }
    }
    ~Workers()
    {
        for (std::jthread& t : threads_)
            t.request_stop();
        {
            const std::lock_guard lock(mutex_);
            ++generation_;
        }
        wake_.notify_all();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    [[nodiscard]] unsigned size() const noexcept { return static_cast<unsigned>(threads_.size()) + 1; }

    void run(std::size_t count, const std::function<void(std::size_t, unsigned)>& task)
    {
        {
            const std::lock_guard lock(mutex_);
            task_ = &task;
            count_ = count;
            next_ = 0;
            busy_ = threads_.size();
            ++generation_;
        }
        wake_.notify_all();
        work(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        task_ = nullptr;
        // What a task threw (memory running out) comes back here, once no
        // thread uses the task any more.
        if (failure_)
            std::rethrow_exception(std::exchange(failure_, nullptr));
    }

private:
    void serve(const std::stop_token& stop, unsigned worker)
    {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (stop.stop_requested())
                    return;
            }
            work(worker);
            const std::lock_guard lock(mutex_);
            if (--busy_ == 0)
                done_.notify_one();
        }
    }

    void work(unsigned worker) noexcept
    {
        try {
            for (std::size_t k = next_.fetch_add(1); k < count_; k = next_.fetch_add(1))
                (*task_)(k, worker);
        } catch (...) {
            next_ = count_;  // the rest is not needed
            const std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;
    const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t busy_ = 0;
    std::exception_ptr failure_;  // the first exception a task threw in this run
    std::vector<std::jthread> threads_;
};

constexpr std::size_t kGram = 8;
constexpr std::size_t kGreedyWindow = 64;
constexpr std::size_t kMinSlice = kMinReference;
constexpr std::size_t kMaxSlice = 128;
constexpr std::size_t kBatch = 16;            // fixed: the result must not depend on the thread count
constexpr std::uint64_t kOneEntryChance = 8;  // one try in this many changes a single entry
constexpr std::uint64_t kStartTemperature = 16;
constexpr unsigned kReweighEvery = 4 * kBatch;  // tries between updates of the window weights
static_assert(kReweighEvery % kBatch == 0);
// Sweeps of one-entry changes at the end, at most: each that still finds a
// change is worth its time (contrah: 5 before one finds none, -713 bytes).
constexpr unsigned kPolishPasses = 8;
static_assert(kDacNibbleMask < kBatch, "a sweep's changes at one position fit one batch");
// Searches of fewer tries end without sweeps, which would cost them more than their tries.
constexpr unsigned kSweepFromTries = 2048;
// Window starts the greedy start examines at most (about): beyond, every k-th.
constexpr std::size_t kGreedyStarts = 1 << 16;
// Commands parsed in the whole search at most (about): a large input gets
// fewer tries, so that the time grows no faster than its distinct stretches.
constexpr std::uint64_t kWorkBudget = 4'000'000'000;

std::uint32_t gramAt(std::span<const std::uint8_t> c, std::size_t at)
{
    std::uint32_t key = 0;
    for (std::size_t k = 0; k < kGram; ++k)
        key = (key << 4) | c[at + k];
    return key;
}

// The start, a cover: repeatedly append the window of the data whose
// segments of 8 not yet in the dictionary occur most often (each counted
// once per window).
DictionaryNibbles greedyDictionary(const StretchTable& table)
{
    const std::span<const std::uint8_t> data(table.data());
    // Every segment of 8 by a dense id, with its weight; kNoGram where none starts.
    constexpr std::uint32_t kNoGram = UINT32_MAX;
    std::vector<std::uint32_t> gramAtPos(data.size(), kNoGram);
    std::vector<std::uint64_t> weight;
    {
        std::unordered_map<std::uint32_t, std::uint32_t> ids;
        for (const StretchTable::Stretch& s : table.stretches())
            for (std::size_t p = 0; p + kGram <= s.length; ++p) {
                const auto [it, inserted] =
                    ids.try_emplace(gramAt(data, s.offset + p), static_cast<std::uint32_t>(weight.size()));
                if (inserted)
                    weight.push_back(0);
                weight[it->second] += s.count;
                gramAtPos[s.offset + p] = it->second;
            }
    }
    const std::size_t stride = 1 + data.size() / kGreedyStarts;
    std::vector<std::uint32_t> stamp(weight.size(), 0);
    std::uint32_t epoch = 0;
    const auto windowScore = [&](std::size_t from, std::size_t length) {
        ++epoch;
        std::uint64_t score = 0;
        for (std::size_t p = from; p + kGram <= from + length; ++p)
            if (const std::uint32_t g = gramAtPos[p]; g != kNoGram && stamp[g] != epoch) {
                stamp[g] = epoch;
                score += weight[g];
            }
        return score;
    };

    DictionaryNibbles dictionary{};
    std::size_t filled = 0;
    while (filled < kDictionarySize) {
        const std::size_t room = kDictionarySize - filled;
        std::uint64_t bestScore = 0;
        std::size_t bestFrom = 0;
        std::size_t bestLength = 0;
        for (const StretchTable::Stretch& s : table.stretches()) {
            const std::size_t length = std::min({kGreedyWindow, s.length, room});
            for (std::size_t p = s.offset; p + length <= s.offset + s.length; p += stride)
                if (const std::uint64_t score = windowScore(p, length); score > bestScore) {
                    bestScore = score;
                    bestFrom = p;
                    bestLength = length;
                }
        }
        if (bestScore == 0)
            break;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(bestFrom), bestLength, dictionary.begin() + filled);
        filled += bestLength;
        for (std::size_t p = bestFrom; p + kGram <= bestFrom + bestLength; ++p)
            if (gramAtPos[p] != kNoGram)
                weight[gramAtPos[p]] = 0;
    }
    return dictionary;
}

// One candidate: the dictionary after the change and the positions whose
// entry it changes.
struct Change {
    DictionaryNibbles next{};
    PositionSet changed;
    std::int64_t allowance = 0;  // the growth in size this try accepts
};

// The positions within `margin` of a member of `set`, the members included.
PositionSet widened(const PositionSet& set, unsigned margin)
{
    PositionSet wide = set;
    for (unsigned k = 1; k <= margin; ++k)
        wide |= set.rotatedBack(k) | set.rotatedForward(k);
    return wide;
}

// Draws the change of try number `index` from its own generator, so that
// which tries are evaluated together never changes what they are.
class ChangeSource {
public:
    ChangeSource(const StretchTable& table, std::uint64_t seed) : table_(table), seed_(seed)
    {
        std::uint64_t total = 0;
        for (const StretchTable::Stretch& s : table.stretches())
            weightEnds_.push_back(total += s.count * s.length);
    }

    [[nodiscard]] bool empty() const noexcept { return weightEnds_.empty(); }

    void reweigh(const std::vector<std::uint64_t>& sizes)
    {
        std::uint64_t total = 0;
        for (std::size_t id = 0; id < sizes.size(); ++id) {
            const StretchTable::Stretch& s = table_.stretches()[id];
            const std::uint64_t least = 3 * ((s.length + kMaxReference - 1) / kMaxReference);
            weightEnds_[id] = total += s.count * (sizes[id] - least + 1);
        }
    }

    // Mostly a window of the data over a slice of the dictionary, else one
    // entry. Annealing: early tries accept some growth, with a chance that
    // halves for every kStartTemperature / 16 bytes, falling to 0 at the
    // last try. Integers only, so that every platform takes the same tries.
    void draw(const DictionaryNibbles& current, std::uint64_t index, std::uint64_t tries, Change& change) const
    {
        SearchRng rng(seed_ * 0xD1B54A32D192ED03ull + index);
        const auto halvings = static_cast<std::uint64_t>(std::countl_zero(rng.next() | 1));
        change.allowance = static_cast<std::int64_t>(kStartTemperature * (tries - index) * halvings / (16 * tries));
        change.next = current;
        const auto at = static_cast<std::size_t>(rng.below(kDictionarySize));
        if (rng.below(kOneEntryChance) == 0) {
            change.next[at] = static_cast<std::uint8_t>(rng.below(kDacNibbleMask + 1));
        } else {
            const std::span<const std::uint8_t> window = pickWindow(rng);
            for (std::size_t k = 0; k < window.size(); ++k)
                change.next[(at + k) % kDictionarySize] = window[k];
        }
        change.changed = PositionSet{};
        for (unsigned p = 0; p < kDictionarySize; ++p)
            if (change.next[p] != current[p])
                change.changed.set(p);
    }

private:
    // A window of the data, picked with weight count x length.
    std::span<const std::uint8_t> pickWindow(SearchRng& rng) const
    {
        const std::uint64_t point = rng.below(weightEnds_.back());
        const auto which = static_cast<std::size_t>(std::upper_bound(weightEnds_.begin(), weightEnds_.end(), point) -
                                                    weightEnds_.begin());
        const StretchTable::Stretch& s = table_.stretches()[which];
        const std::size_t length =
            std::min(kMinSlice + static_cast<std::size_t>(rng.below(kMaxSlice - kMinSlice + 1)), s.length);
        const auto from = static_cast<std::size_t>(rng.below(s.length - length + 1));
        return table_.commands(s).subspan(from, length);
    }

    const StretchTable& table_;
    std::uint64_t seed_;
    std::vector<std::uint64_t> weightEnds_;
};

// Segments of this length through changed positions mark the stretches a
// change may improve. At kMinReference the evaluation is exact; longer ones
// pass over the few stretches that only a short reference would help, so an
// evaluation is then an upper bound: what it skips keeps a valid parse.
constexpr std::size_t kSegment = 8;
static_assert(kSegment >= kMinReference && kSegment <= 8);

std::uint32_t segmentAt(const DictionaryNibbles& d, std::size_t at)
{
    std::uint32_t key = 0;
    for (std::size_t k = 0; k < kSegment; ++k)
        key = (key << 4) | d[(at + k) % kDictionarySize];
    return key;
}

// For each segment, the stretches that hold it, in order of id.
class SegmentIndex {
public:
    explicit SegmentIndex(const StretchTable& table)
    {
        const auto& stretches = table.stretches();
        std::vector<std::uint32_t> keys;
        for (std::uint32_t id = 0; id < stretches.size(); ++id) {
            const std::span<const std::uint8_t> c = table.commands(stretches[id]);
            keys.clear();
            std::uint32_t key = 0;
            for (std::size_t p = 0; p < c.size(); ++p) {
                key = static_cast<std::uint32_t>(((std::uint64_t{key} << 4) | c[p]) & kKeyMask);
                if (p + 1 >= kSegment)
                    keys.push_back(key);
            }
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            for (const std::uint32_t k : keys)
                entries_.emplace_back(k, id);
        }
        std::sort(entries_.begin(), entries_.end());
        ids_.reserve(entries_.size());
        for (const auto& [key, id] : entries_)
            ids_.push_back(id);
    }

    [[nodiscard]] std::span<const std::uint32_t> holding(std::uint32_t key) const
    {
        const auto lo = std::lower_bound(entries_.begin(), entries_.end(), std::pair{key, std::uint32_t{0}});
        const auto hi = std::lower_bound(lo, entries_.end(), std::pair{key + 1, std::uint32_t{0}});
        if (key == kKeyMask)
            return std::span(ids_).subspan(static_cast<std::size_t>(lo - entries_.begin()));
        return std::span(ids_).subspan(static_cast<std::size_t>(lo - entries_.begin()),
                                       static_cast<std::size_t>(hi - lo));
    }

private:
    static constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << (4 * kSegment)) - 1;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
    std::vector<std::uint32_t> ids_;
};

// The search state: the dictionary, and for every stretch the size and the
// used positions of its exact parse with it.
struct SearchState {
    DictionaryNibbles dictionary{};
    std::vector<std::uint64_t> size;
    std::vector<PositionSet> used;
};

// What one change would do: the stretches whose parse may change, their new
// sizes and used positions, and the change in total size.
struct Outcome {
    std::int64_t delta = 0;
    std::vector<std::uint32_t> affected;
    std::vector<std::uint64_t> size;
    std::vector<PositionSet> used;
};

class Evaluator {
public:
    Evaluator(const StretchTable& table, const SegmentIndex& segments)
        : table_(table), segments_(segments), matcher_(std::make_unique<DictionaryMatcher>(DictionaryNibbles{})),
          stamp_(table.stretches().size(), 0)
    {
    }

    // Exact: a stretch outside `affected` keeps a parse that stays valid and
    // cannot improve, since it holds no segment through a changed position.
    // The stretches that hold a new segment come first: only they may
    // shrink. The rest can only grow, so once the total has grown past what
    // the try accepts the change is refused without parsing the others.
    void evaluate(const SearchState& state, const Change& change, Outcome& out)
    {
        const DictionaryNibbles& next = change.next;
        ++epoch_;
        out.affected.clear();
        const auto mark = [&](std::uint32_t id) {
            if (stamp_[id] != epoch_) {
                stamp_[id] = epoch_;
                out.affected.push_back(id);
            }
        };
        // The segments that hold a changed position start up to kSegment - 1 before it.
        PositionSet starts = change.changed;
        for (unsigned k = 1; k < kSegment; ++k)
            starts |= change.changed.rotatedBack(k);
        for (unsigned p = 0; p < kDictionarySize; ++p)
            if (starts.test(p))
                for (const std::uint32_t id : segments_.holding(segmentAt(next, p)))
                    mark(id);
        const std::size_t mayShrink = out.affected.size();
        for (std::uint32_t id = 0; id < state.used.size(); ++id)
            if (!(state.used[id] & change.changed).none())
                mark(id);
        matcher_->reset(next);
        out.delta = 0;
        out.size.resize(out.affected.size());
        out.used.clear();
        for (std::size_t k = 0; k < out.affected.size(); ++k) {
            const std::uint32_t id = out.affected[k];
            const StretchTable::Stretch& s = table_.stretches()[id];
            out.size[k] = dictParseSize(*matcher_, table_.commands(s));
            out.delta += static_cast<std::int64_t>(s.count) *
                         (static_cast<std::int64_t>(out.size[k]) - static_cast<std::int64_t>(state.size[id]));
            if (k + 1 >= mayShrink && out.delta > change.allowance)
                return;  // refused: the rest and the used positions are never needed
        }
        for (const std::uint32_t id : out.affected) {
            parser_.parse(*matcher_, table_.commands(table_.stretches()[id]));
            out.used.push_back(parser_.used());
        }
    }

    void fill(SearchState& state)
    {
        matcher_->reset(state.dictionary);
        const auto& stretches = table_.stretches();
        state.size.resize(stretches.size());
        state.used.resize(stretches.size());
        for (std::size_t id = 0; id < stretches.size(); ++id) {
            state.size[id] = parser_.parse(*matcher_, table_.commands(stretches[id]));
            state.used[id] = parser_.used();
        }
    }

private:
    const StretchTable& table_;
    const SegmentIndex& segments_;
    std::unique_ptr<DictionaryMatcher> matcher_;
    DictParser parser_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t epoch_ = 0;
};

}  // namespace

DictionaryNibbles chooseDictionary(const StretchTable& table, const DictionarySearchOptions& options)
{
    SearchState state;
    state.dictionary = greedyDictionary(table);
    ChangeSource source(table, options.seed);
    const auto tries = static_cast<unsigned>(
        std::min<std::uint64_t>(options.tries, kWorkBudget / std::max<std::size_t>(1, table.data().size())));
    if (source.empty() || tries == 0)
        return state.dictionary;
    const SegmentIndex segments(table);

    const unsigned threads = std::max(1u, options.threads != 0 ? options.threads : std::thread::hardware_concurrency());
    Workers workers(std::min<unsigned>(threads, kBatch));
    std::vector<Evaluator> evaluators;
    for (unsigned w = 0; w < workers.size(); ++w)
        evaluators.emplace_back(table, segments);
    evaluators[0].fill(state);

    std::array<Change, kBatch> changes{};
    std::array<Outcome, kBatch> outcomes{};
    const std::function<void(std::size_t, unsigned)> evaluate = [&](std::size_t k, unsigned worker) {
        evaluators[worker].evaluate(state, changes[k], outcomes[k]);
    };
    std::vector<std::uint32_t> taken(table.stretches().size(), UINT32_MAX);
    std::uint32_t batch = 0;
    std::int64_t size = 0;  // relative to the start
    std::int64_t bestSize = 0;
    DictionaryNibbles best = state.dictionary;
    // Evaluates changes[0, count) and judges them in order. A change joins
    // those taken before it in the batch only when they cannot interact: its
    // positions keep clear of theirs by a segment's length, no stretch is
    // affected by both, and no new parse reads positions another of them
    // changes. Their effects then simply add up.
    const auto runBatch = [&](std::size_t count) {
        workers.run(count, evaluate);
        ++batch;
        PositionSet guarded;
        PositionSet changedSoFar;
        PositionSet readSoFar;
        for (std::size_t k = 0; k < count; ++k) {
            const Outcome& o = outcomes[k];
            if (o.delta > changes[k].allowance)
                continue;
            const PositionSet& changed = changes[k].changed;
            PositionSet read;
            for (const PositionSet& u : o.used)
                read |= u;
            const bool clash =
                !(changed & guarded).none() || !(changed & readSoFar).none() || !(read & changedSoFar).none() ||
                std::any_of(o.affected.begin(), o.affected.end(), [&](std::uint32_t id) { return taken[id] == batch; });
            if (clash)
                continue;
            for (unsigned p = 0; p < kDictionarySize; ++p)
                if (changed.test(p))
                    state.dictionary[p] = changes[k].next[p];
            size += o.delta;
            guarded |= widened(changed, kSegment - 1);
            changedSoFar |= changed;
            readSoFar |= read;
            for (std::size_t j = 0; j < o.affected.size(); ++j) {
                const std::uint32_t id = o.affected[j];
                taken[id] = batch;
                state.size[id] = o.size[j];
                state.used[id] = o.used[j];
            }
        }
        if (size <= bestSize) {  // of equals the latest, which moved on
            bestSize = size;
            best = state.dictionary;
        }
    };
    // Every other value at every position, each kept only when the size
    // falls: 15 x 256 tries, each touching fewer stretches than a window.
    const auto sweep = [&] {
        for (unsigned p = 0; p < kDictionarySize; ++p) {
            std::size_t count = 0;
            for (std::uint8_t v = 0; v <= kDacNibbleMask; ++v) {
                if (v == state.dictionary[p])
                    continue;
                Change& change = changes[count++];
                change.next = state.dictionary;
                change.next[p] = v;
                change.changed = PositionSet{};
                change.changed.set(p);
                change.allowance = -1;
            }
            runBatch(count);
        }
    };
    for (unsigned tried = 0; tried < tries; tried += kBatch) {
        const std::size_t count = std::min<std::size_t>(kBatch, tries - tried);
        if (tried % kReweighEvery == 0)
            source.reweigh(state.size);
        for (std::size_t k = 0; k < count; ++k)
            source.draw(state.dictionary, tried + k, tries, changes[k]);
        runBatch(count);
    }
    // Last, from the best found, sweeps until one changes nothing (at most kPolishPasses).
    state.dictionary = best;
    evaluators[0].fill(state);
    size = bestSize;
    for (unsigned pass = 0; tries >= kSweepFromTries && pass < kPolishPasses; ++pass) {
        const std::int64_t before = size;
        sweep();
        if (size == before)
            break;  // another would change nothing either
    }
    return best;
}

}  // namespace chipcrush
