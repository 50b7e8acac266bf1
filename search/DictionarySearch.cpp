#include "search/DictionarySearch.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/ThreadPool.h"

namespace chipcrush {

using namespace format;

namespace {

// FNV-1a over the nibbles: which stretch comes first never depends on it.
std::uint64_t nibbleHash(std::span<const std::uint8_t> commands)
{
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const std::uint8_t c : commands)
        hash = (hash ^ (c & kDacNibbleMask)) * 0x100000001B3ull;
    return hash;
}

}  // namespace

void StretchTable::add(std::span<const std::uint8_t> stretch)
{
    if (stretch.size() < kMinReference)
        return;  // no reference fits: its size is the same under any dictionary
    if (4 * (size() + 1) > 3 * index_.size())
        grow();
    const auto same = [&](std::uint32_t id) {
        const Stretch s = this->stretch(id);
        if (s.length != stretch.size())
            return false;
        const std::uint8_t* held = data_.data() + s.offset;
        for (std::size_t i = 0; i < stretch.size(); ++i)
            if (held[i] != (stretch[i] & kDacNibbleMask))
                return false;
        return true;
    };
    const std::size_t mask = index_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(nibbleHash(stretch)) & mask;
    for (; index_[slot] != kEmpty; slot = (slot + 1) & mask)
        if (const std::uint32_t id = index_[slot]; same(id)) {
            if (counts_[id] != kWide)
                ++counts_[id];
            else
                ++wide_[id];
            return;
        }
    const std::size_t id = size();
    index_[slot] = static_cast<std::uint32_t>(id);
    if (id % kBlock == 0)
        bases_.push_back(data_.size());
    starts_.push_back(static_cast<std::uint32_t>(data_.size() - bases_.back()));
    counts_.push_back(1);
    for (const std::uint8_t c : stretch)
        data_.push_back(c & kDacNibbleMask);
}

void StretchTable::grow()
{
    std::vector<std::uint32_t> larger(std::max<std::size_t>(64, 2 * index_.size()), kEmpty);
    const std::size_t mask = larger.size() - 1;
    for (std::uint32_t id = 0; id < size(); ++id) {
        std::size_t slot = static_cast<std::size_t>(nibbleHash(commands(id))) & mask;
        while (larger[slot] != kEmpty)
            slot = (slot + 1) & mask;
        larger[slot] = id;
    }
    index_ = std::move(larger);
}

std::uint64_t stretchesSize(const StretchTable& table, const DictionaryNibbles& dictionary)
{
    const auto matcher = std::make_unique<DictionaryMatcher>(dictionary);
    std::uint64_t total = 0;
    for (std::size_t id = 0; id < table.size(); ++id)
        total += table.count(id) * dictParseSize(*matcher, table.commands(id));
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

constexpr std::size_t kGram = 8;
constexpr std::size_t kGreedyWindow = 64;
constexpr std::size_t kMinSlice = kMinReference;
constexpr std::size_t kMaxSlice = 128;
constexpr std::uint64_t kOneEntryChance = 8;  // one try in this many changes a single entry
constexpr unsigned kReweighEvery = 64;        // tries between updates of the weights of windows and entries
constexpr unsigned kDropCandidates = 4;       // ranges looked at for the one a window's insertion drops
// Sweeps of one-entry changes at the end, at most: the first two take what
// such changes give, a third rarely finds anything.
constexpr unsigned kPolishPasses = 2;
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

// The weights of the segments of 8 that the greedy start reads: those inside
// the windows it examines, each counted over all the data. Sized by those,
// not by the data (at most some 65,536 windows of 64), since the weights of
// the rest are never read. Open addressing, 8 bytes a slot: 32 bits hold a
// weight, which counts commands of the input, kept plus one so that 0 marks
// an empty slot.
class GramWeights {
public:
    static constexpr std::size_t kAbsent = SIZE_MAX;

    explicit GramWeights(std::size_t grams) : slots_(grams + grams / 2 + 1) {}

    void insert(std::uint32_t gram)
    {
        std::size_t slot = home(gram);
        while (slots_[slot].held != 0 && slots_[slot].gram != gram)
            slot = slot + 1 == slots_.size() ? 0 : slot + 1;
        slots_[slot] = {gram, std::max<std::uint32_t>(slots_[slot].held, 1)};
    }
    [[nodiscard]] std::size_t find(std::uint32_t gram) const noexcept
    {
        for (std::size_t slot = home(gram); slots_[slot].held != 0; slot = slot + 1 == slots_.size() ? 0 : slot + 1)
            if (slots_[slot].gram == gram)
                return slot;
        return kAbsent;
    }

    [[nodiscard]] std::uint32_t weight(std::size_t slot) const noexcept { return slots_[slot].held - 1; }
    void add(std::size_t slot, std::uint64_t count) noexcept { slots_[slot].held += static_cast<std::uint32_t>(count); }
    void clear(std::size_t slot) noexcept { slots_[slot].held = 1; }

private:
    [[nodiscard]] std::size_t home(std::uint32_t gram) const noexcept
    {
        const std::uint32_t mixed = gram * 0x9E3779B1u;
        return static_cast<std::size_t>((std::uint64_t{mixed} * slots_.size()) >> 32);
    }

    struct Slot {
        std::uint32_t gram = 0;
        std::uint32_t held = 0;  // 0: empty; else the weight + 1
    };
    std::vector<Slot> slots_;
};

// The distinct slots among the few of one window, found without a mark per
// slot of the whole table: a small table of their own, stamped per window.
class WindowSlots {
public:
    // Whether `slot` is new to the current window.
    bool firstTime(std::size_t slot) noexcept
    {
        for (std::size_t k = slot % kSize;; k = (k + 1) % kSize) {
            if (stamps_[k] != epoch_) {
                stamps_[k] = epoch_;
                slots_[k] = slot;
                return true;
            }
            if (slots_[k] == slot)
                return false;
        }
    }
    void next() noexcept { ++epoch_; }

private:
    static constexpr std::size_t kSize = 2 * kGreedyWindow;  // at least twice the segments of a window
    std::array<std::size_t, kSize> slots_{};
    std::array<std::uint32_t, kSize> stamps_{};
    std::uint32_t epoch_ = 1;
};

// Calls f(q) once for every position q where a segment of 8 starts inside a
// window the greedy start may examine: windows of up to kGreedyWindow from
// every stride-th command of each stretch.
template <class F> void forEachExaminedGram(const StretchTable& table, std::size_t stride, F f)
{
    for (std::size_t id = 0; id < table.size(); ++id) {
        const StretchTable::Stretch s = table.stretch(id);
        const std::size_t end = s.offset + s.length;
        std::size_t covered = s.offset;  // grams before it are visited already
        for (std::size_t p = s.offset; p < end; p += stride) {
            const std::size_t last = std::min(p + kGreedyWindow, end);
            for (std::size_t q = std::max(p, covered); q + kGram <= last; ++q)
                f(q);
            covered = std::max(covered, last + 1 > kGram ? last + 1 - kGram : 0);
        }
    }
}

// The start, a cover: repeatedly append the window of the data whose
// segments of 8 not yet in the dictionary occur most often (each counted
// once per window).
DictionaryNibbles greedyDictionary(const StretchTable& table)
{
    const std::span<const std::uint8_t> data(table.data());
    const std::size_t stride = 1 + data.size() / kGreedyStarts;
    std::size_t examined = 0;
    forEachExaminedGram(table, stride, [&](std::size_t) { ++examined; });
    GramWeights grams(examined);
    forEachExaminedGram(table, stride, [&](std::size_t q) { grams.insert(gramAt(data, q)); });
    for (std::size_t id = 0; id < table.size(); ++id) {
        const StretchTable::Stretch s = table.stretch(id);
        std::uint32_t key = 0;
        for (std::size_t p = 0; p < s.length; ++p) {
            key = (key << 4) | data[s.offset + p];
            if (p + 1 >= kGram)
                if (const std::size_t slot = grams.find(key); slot != GramWeights::kAbsent)
                    grams.add(slot, s.count);
        }
    }
    WindowSlots seen;
    const auto windowScore = [&](std::size_t from, std::size_t length) {
        seen.next();
        std::uint64_t score = 0;
        for (std::size_t p = from; p + kGram <= from + length; ++p)
            if (const std::size_t slot = grams.find(gramAt(data, p)); seen.firstTime(slot))
                score += grams.weight(slot);
        return score;
    };

    DictionaryNibbles dictionary{};
    std::size_t filled = 0;
    while (filled < kDictionarySize) {
        const std::size_t room = kDictionarySize - filled;
        std::uint64_t bestScore = 0;
        std::size_t bestFrom = 0;
        std::size_t bestLength = 0;
        for (std::size_t id = 0; id < table.size(); ++id) {
            const StretchTable::Stretch s = table.stretch(id);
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
            grams.clear(grams.find(gramAt(data, p)));
    }
    return dictionary;
}

// One candidate. A change rewrites a circular range of the dictionary: its
// first entries get a window of the data and the rest of the range moves on
// to follow it, dropping as many entries at the range's end. With nothing
// to move on, it overwrites the range in place.
struct Change {
    DictionaryNibbles next{};
    PositionSet fresh;  // positions of `next` that segments new to it may pass through
    PositionSet lost;   // positions of the current dictionary whose entries are gone
    PositionSet split;  // two adjacent positions of the current dictionary that no longer are; or none
    PositionSet moved;  // positions of the current dictionary whose entries move on by `shift`
    unsigned shift = 0;
    std::int64_t allowance = 0;  // the growth in size this try accepts: none, or in sweeps -1

    // Whether a parse reading `used` may read what is no longer there.
    [[nodiscard]] bool breaks(const PositionSet& used) const noexcept
    {
        return !(used & lost).none() || (!split.none() && (used & split) == split);
    }
    // `used` with the positions the change moves on.
    [[nodiscard]] PositionSet carried(const PositionSet& used) const noexcept
    {
        if (moved.none())
            return used;
        return (used & ~moved) | (used & moved).rotatedForward(shift);
    }
    // One entry set to `value`.
    void setOne(const DictionaryNibbles& current, unsigned at, std::uint8_t value)
    {
        next = current;
        next[at] = value;
        fresh = lost = split = moved = PositionSet{};
        fresh.set(at);
        lost.set(at);
        shift = 0;
    }
};

// The positions from `from` on, `count` of them, modulo 256.
PositionSet circularRange(unsigned from, unsigned count)
{
    PositionSet range;
    for (unsigned k = 0; k < count; ++k)
        range.set((from + k) % kDictionarySize);
    return range;
}

// What the parse of one stretch reads, in 8 bytes: the search keeps it for
// every stretch in every chain, so very many short stretches must not cost
// a whole set each. A stretch shorter than kInlineLength holds at most
// kInlineRuns references, each a circular run of positions, so its
// positions are at most that many disjoint runs, kept in the word itself
// (their number, then per run its start and its length - 1). The word of a
// longer stretch is kLongTag and the index of its full set, held beside.
constexpr unsigned kInlineRuns = 3;
constexpr std::size_t kInlineLength = (kInlineRuns + 1) * kMinReference;
constexpr std::uint64_t kLongTag = std::uint64_t{1} << 63;

// The index into the full sets that a tagged code holds: below the count of
// stretches, so it fits a size_t on 32-bit machines too.
constexpr std::size_t longIndex(std::uint64_t code) noexcept
{
    return static_cast<std::size_t>(code & ~kLongTag);
}
constexpr unsigned kRunsShift = 8;  // the runs start above their number
constexpr unsigned kRunBits = 16;

[[nodiscard]] constexpr bool heldInline(std::size_t length) noexcept
{
    return length < kInlineLength;
}

// The runs of `used`, which has at most kInlineRuns of them.
std::uint64_t inlineUsed(const PositionSet& used)
{
    std::uint64_t code = 0;
    unsigned runs = 0;
    for (PositionSet u = used; !u.none();) {
        const unsigned p = u.lowest();
        u.reset(p);
        if (used.test((p + kDictionarySize - 1) % kDictionarySize))
            continue;  // inside a run
        unsigned length = 1;
        while (length < kDictionarySize && used.test((p + length) % kDictionarySize))
            ++length;
        code |= (std::uint64_t{p} | std::uint64_t{length - 1} << 8) << (kRunsShift + kRunBits * runs);
        ++runs;
    }
    return code | runs;
}

// Calls f(start, length) for each run of an inline word.
template <class F> void forEachRun(std::uint64_t code, F f)
{
    const auto runs = static_cast<unsigned>(code & 0xFF);
    for (unsigned r = 0; r < runs; ++r) {
        const std::uint64_t run = code >> (kRunsShift + kRunBits * r);
        f(static_cast<unsigned>(run & 0xFF), static_cast<unsigned>((run >> 8) & 0xFF) + 1);
    }
}

// Calls f(p) for each position a stretch's parse reads.
template <class F> void forEachUsed(std::uint64_t code, const std::vector<PositionSet>& longUsed, F f)
{
    if ((code & kLongTag) != 0) {
        for (PositionSet u = longUsed[longIndex(code)]; !u.none();) {
            const unsigned p = u.lowest();
            f(p);
            u.reset(p);
        }
        return;
    }
    forEachRun(code, [&](unsigned start, unsigned length) {
        for (unsigned k = 0; k < length; ++k)
            f((start + k) % kDictionarySize);
    });
}

// The search state: the dictionary, and for every stretch the size and the
// used positions of its exact parse with it, in one word: a short
// stretch's size (at most kInlineLength - 1 bytes) sits above its runs; a
// long stretch's word is fixed once filled (its set and size move, not its
// index).
constexpr unsigned kSizeShift = kRunsShift + kInlineRuns * kRunBits;
constexpr std::uint64_t kSizeMask = std::uint64_t{0x7F} << kSizeShift;
static_assert(kInlineLength <= 0x80 && kSizeShift + 7 <= 63, "a short stretch's size fits below the tag");
static_assert(kLongestStretch <= UINT32_MAX, "a stretch's size is held in 32 bits");

struct SearchState {
    DictionaryNibbles dictionary{};
    std::vector<std::uint64_t> used;  // inline runs and size, or kLongTag | index into longUsed and longSize
    std::vector<PositionSet> longUsed;
    std::vector<std::uint32_t> longSize;

    [[nodiscard]] std::uint32_t size(std::size_t id) const noexcept
    {
        const std::uint64_t code = used[id];
        return (code & kLongTag) != 0 ? longSize[longIndex(code)]
                                      : static_cast<std::uint32_t>((code & kSizeMask) >> kSizeShift);
    }
    // Sets what the parse of stretch `id` gives; a long one is given its place the first time.
    void set(std::size_t id, bool inlined, std::uint64_t bytes, const PositionSet& reads)
    {
        if (inlined) {
            used[id] = inlineUsed(reads) | bytes << kSizeShift;
            return;
        }
        if ((used[id] & kLongTag) == 0) {
            used[id] = kLongTag | longUsed.size();
            longUsed.push_back(reads);
            longSize.push_back(static_cast<std::uint32_t>(bytes));
            return;
        }
        longUsed[longIndex(used[id])] = reads;
        longSize[longIndex(used[id])] = static_cast<std::uint32_t>(bytes);
    }
};

// Draws a chain's change of try number `index` from a generator of its own,
// so that where and when a try runs never changes what it is.
class ChangeSource {
public:
    explicit ChangeSource(const StretchTable& table) : table_(&table)
    {
        std::uint64_t total = 0;
        for (std::size_t id = 0; id < table.size(); ++id)
            total += table.count(id) * table.length(id);
        // A reweighed stretch weighs at most its size + 1 per occurrence,
        // never more than twice what it weighs here: when even that fits 32
        // bits, so do the ends, at half the room in every chain. Only the
        // one kept is ever made: the wide ones of very many stretches would
        // be the most the search holds at once.
        const auto fill = [&table](auto& ends) {
            using End = typename std::remove_cvref_t<decltype(ends)>::value_type;
            ends.reserve(table.size());
            std::uint64_t sum = 0;
            for (std::size_t id = 0; id < table.size(); ++id)
                ends.push_back(static_cast<End>(sum += table.count(id) * table.length(id)));
        };
        if (2 * total <= UINT32_MAX)
            fill(narrowEnds_);
        else
            fill(weightEnds_);
    }

    [[nodiscard]] bool empty() const noexcept { return weightEnds_.empty() && narrowEnds_.empty(); }

    // Windows are then picked by how far each stretch is from being all
    // references, and entries dropped where few stretches read.
    void reweigh(const SearchState& state)
    {
        std::uint64_t total = 0;
        readers_.fill(0);
        for (std::size_t id = 0; id < state.used.size(); ++id) {
            const StretchTable::Stretch s = table_->stretch(id);
            // How far the stretch is from every command in a reference, 3
            // bytes per 256 started; at least 1, so that any may be picked. A
            // stretch of 1 or 2 commands past a multiple of 256 can be below
            // it (a reference and plain commands: dictParseFloor()).
            const std::uint64_t covered = kReferenceBytes * ((s.length + kMaxReference - 1) / kMaxReference);
            total += s.count * (std::max<std::uint64_t>(state.size(id), covered) - covered + 1);
            if (narrowEnds_.empty())
                weightEnds_[id] = total;
            else
                narrowEnds_[id] = static_cast<std::uint32_t>(total);
            forEachUsed(state.used[id], state.longUsed, [&](unsigned p) { readers_[p] += s.count; });
        }
    }

    // Mostly a window of the data, else one entry. The window goes where
    // the dictionary already holds its longest start (the rest follows it)
    // or its longest end (the rest goes in before it): one reference then
    // covers what took two.
    void draw(const DictionaryNibbles& current, std::uint64_t seed, std::uint64_t index, Change& change) const
    {
        SearchRng rng(seed * 0xD1B54A32D192ED03ull + index);
        const auto anywhere = static_cast<unsigned>(rng.below(kDictionarySize));
        if (rng.below(kOneEntryChance) == 0) {
            change.setOne(current, anywhere, static_cast<std::uint8_t>(rng.below(kDacNibbleMask + 1)));
            return;
        }
        std::span<const std::uint8_t> window = pickWindow(rng);
        unsigned at = anywhere;
        if (rng.below(2) == 0) {
            if (const auto [from, held] = longestStart(current, window); held > 0) {
                at = (from + held) % kDictionarySize;
                window = window.subspan(held);
            }
        } else if (const auto [from, held] = longestEnd(current, window); held > 0) {
            at = from;
            window = window.first(window.size() - held);
        }
        const auto w = static_cast<unsigned>(window.size());
        // Inserted at `at`, the entries that follow moving on over those
        // the fewest stretches read.
        const unsigned drop = quietest(rng, w);
        unsigned range = (drop + w + kDictionarySize - at) % kDictionarySize;
        if (range < w)
            range = w;  // the window would overlap what it drops: in place instead
        change.shift = range == w ? 0 : w;
        change.next = current;
        for (unsigned k = w; k < range; ++k)
            change.next[(at + k) % kDictionarySize] = current[(at + k - w) % kDictionarySize];
        for (unsigned k = 0; k < w; ++k)
            change.next[(at + k) % kDictionarySize] = window[k];
        change.fresh = change.lost = change.split = change.moved = PositionSet{};
        if (change.shift == 0) {
            for (unsigned p = 0; p < kDictionarySize; ++p)
                if (change.next[p] != current[p])
                    change.fresh.set(p);
            change.lost = change.fresh;
        } else {
            change.moved = circularRange(at, range - w);
            change.lost = circularRange((at + range - w) % kDictionarySize, w);
            change.fresh = circularRange(at, w);
            change.fresh.set((at + range - 1) % kDictionarySize);  // the seam where the drop closes
            change.split.set((at + kDictionarySize - 1) % kDictionarySize);
            change.split.set(at);
        }
    }

private:
    // A window of the data, picked with weight count x length.
    std::span<const std::uint8_t> pickWindow(SearchRng& rng) const
    {
        const auto pick = [&rng](const auto& ends) {
            const std::uint64_t point = rng.below(ends.back());
            return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), point) - ends.begin());
        };
        const std::size_t which = narrowEnds_.empty() ? pick(weightEnds_) : pick(narrowEnds_);
        const StretchTable::Stretch s = table_->stretch(which);
        const std::size_t length =
            std::min(kMinSlice + static_cast<std::size_t>(rng.below(kMaxSlice - kMinSlice + 1)), s.length);
        const auto from = static_cast<std::size_t>(rng.below(s.length - length + 1));
        return table_->commands(s).subspan(from, length);
    }

    // The dictionary position where the longest start of `window` shorter
    // than all of it is held (the first of equals), and its length.
    static std::pair<unsigned, unsigned> longestStart(const DictionaryNibbles& d, std::span<const std::uint8_t> window)
    {
        unsigned best = 0;
        unsigned bestLength = 0;
        const std::size_t most = std::min<std::size_t>(window.size() - 1, kDictionarySize);
        for (unsigned from = 0; from < kDictionarySize; ++from) {
            unsigned k = 0;
            while (k < most && d[(from + k) % kDictionarySize] == window[k])
                ++k;
            if (k > bestLength) {
                bestLength = k;
                best = from;
            }
        }
        return {best, bestLength};
    }

    // The dictionary position where the longest end of `window` shorter
    // than all of it starts (the first of equals), and its length.
    static std::pair<unsigned, unsigned> longestEnd(const DictionaryNibbles& d, std::span<const std::uint8_t> window)
    {
        unsigned best = 0;
        unsigned bestLength = 0;
        const std::size_t w = window.size();
        const std::size_t most = std::min<std::size_t>(w - 1, kDictionarySize);
        for (unsigned end = 0; end < kDictionarySize; ++end) {
            unsigned k = 0;
            while (k < most && d[(end + 2 * kDictionarySize - 1 - k) % kDictionarySize] == window[w - 1 - k])
                ++k;
            if (k > bestLength) {
                bestLength = k;
                best = (end + kDictionarySize - k) % kDictionarySize;
            }
        }
        return {best, bestLength};
    }

    // Of a few random ranges of `length`, the first whose entries the fewest stretches read.
    unsigned quietest(SearchRng& rng, unsigned length) const
    {
        unsigned best = 0;
        std::uint64_t bestReaders = UINT64_MAX;
        for (unsigned k = 0; k < kDropCandidates; ++k) {
            const auto from = static_cast<unsigned>(rng.below(kDictionarySize));
            std::uint64_t r = 0;
            for (unsigned j = 0; j < length; ++j)
                r += readers_[(from + j) % kDictionarySize];
            if (r < bestReaders) {
                bestReaders = r;
                best = from;
            }
        }
        return best;
    }

    const StretchTable* table_;
    std::vector<std::uint64_t> weightEnds_;  // the running total of the weights, or empty when
    std::vector<std::uint32_t> narrowEnds_;  // it fits here
    std::array<std::uint64_t, kDictionarySize> readers_{};
};

// Segments of the shortest reference's length through fresh positions mark
// the stretches a change may improve: any that could shrink holds one.
constexpr std::size_t kSegment = kMinReference;
static_assert(kSegment <= 4, "a segment's key indexes a table of 16^kSegment lists");

std::uint32_t segmentAt(const DictionaryNibbles& d, std::size_t at)
{
    std::uint32_t key = 0;
    for (std::size_t k = 0; k < kSegment; ++k)
        key = (key << 4) | d[(at + k) % kDictionarySize];
    return key;
}

// For each segment, the stretches that hold it, in order of id: one list
// after another, found by the segment itself (16 bits). A list holds the
// steps from one id to the next, mostly under 65,535 (a segment is in a
// stretch in some thousands): 2 bytes each, else kEscape and the step in 4.
class SegmentIndex {
public:
    explicit SegmentIndex(const StretchTable& table) : starts_(kKeys + 1, 0)
    {
        // Counted first, then filled: every stretch counts a segment once.
        std::vector<std::uint32_t> seen(kKeys, UINT32_MAX);
        forEachSegment(table, seen,
                       [&](std::uint32_t key, std::uint32_t step) { starts_[key + 1] += step < kEscape ? 1 : 3; });
        for (std::size_t k = 1; k <= kKeys; ++k)
            starts_[k] += starts_[k - 1];
        steps_.resize(starts_[kKeys]);
        std::vector<std::size_t> filled(starts_.begin(), starts_.end() - 1);
        seen.assign(kKeys, UINT32_MAX);
        forEachSegment(table, seen, [&](std::uint32_t key, std::uint32_t step) {
            if (step < kEscape) {
                steps_[filled[key]++] = static_cast<std::uint16_t>(step);
            } else {
                steps_[filled[key]++] = kEscape;
                steps_[filled[key]++] = static_cast<std::uint16_t>(step);
                steps_[filled[key]++] = static_cast<std::uint16_t>(step >> 16);
            }
        });
    }

    // Calls f(id) for each stretch that holds `key`, in order of id.
    template <class F> void forEachHolding(std::uint32_t key, F f) const
    {
        std::uint32_t id = 0;
        for (std::size_t at = starts_[key], end = starts_[key + 1]; at < end;) {
            std::uint32_t step = steps_[at++];
            if (step == kEscape) {
                step = steps_[at] | std::uint32_t{steps_[at + 1]} << 16;
                at += 2;
            }
            id += step;
            f(id);
        }
    }

private:
    static constexpr std::size_t kKeys = std::size_t{1} << (4 * kSegment);
    static constexpr std::uint16_t kEscape = UINT16_MAX;

    // Calls f(key, step) for each distinct segment of each stretch, in order
    // of id: the step from the last stretch holding it (from 0 for the first).
    template <class F> static void forEachSegment(const StretchTable& table, std::vector<std::uint32_t>& seen, F f)
    {
        for (std::uint32_t id = 0; id < table.size(); ++id) {
            const std::span<const std::uint8_t> c = table.commands(id);
            std::uint32_t key = 0;
            for (std::size_t p = 0; p < c.size(); ++p) {
                key = static_cast<std::uint32_t>(((key << 4) | c[p]) & (kKeys - 1));
                if (p + 1 >= kSegment && seen[key] != id) {
                    f(key, seen[key] == UINT32_MAX ? id : id - seen[key]);
                    seen[key] = id;
                }
            }
        }
    }

    std::vector<std::size_t> starts_;  // the list of key is steps_[starts_[key], starts_[key + 1])
    std::vector<std::uint16_t> steps_;
};

// What one change would do: the stretches whose parse may change and the
// change in total size. Their new sizes and used positions are not kept: a
// change may touch most stretches, most changes are refused, and one taken
// is parsed again as it is applied (Evaluator::settle()).
struct Outcome {
    std::int64_t delta = 0;
    std::vector<std::uint32_t> affected;
};

// The segments a change makes: those through a fresh position, which
// start up to kSegment - 1 before it. The stretches that may shrink are
// those holding one, found by the index or, without it, by reading them.
class FreshSegments {
public:
    explicit FreshSegments(const Change& change) : starts_(change.fresh)
    {
        for (unsigned k = 1; k < kSegment; ++k)
            starts_ |= change.fresh.rotatedBack(k);
        for (unsigned p = 0; p < kDictionarySize; ++p)
            if (starts_.test(p)) {
                const std::uint32_t key = segmentAt(change.next, p);
                keys_[key / 64] |= std::uint64_t{1} << (key % 64);
            }
    }

    [[nodiscard]] const PositionSet& starts() const noexcept { return starts_; }
    [[nodiscard]] bool heldIn(std::span<const std::uint8_t> commands) const noexcept
    {
        std::uint32_t key = 0;
        for (std::size_t p = 0; p < commands.size(); ++p) {
            key = ((key << 4) | commands[p]) & (kKeys - 1);
            if (p + 1 >= kSegment && (keys_[key / 64] >> (key % 64) & 1) != 0)
                return true;
        }
        return false;
    }

private:
    static constexpr std::uint32_t kKeys = std::uint32_t{1} << (4 * kSegment);
    PositionSet starts_;
    std::array<std::uint64_t, kKeys / 64> keys_{};
};

// Change::breaks() for inline runs: whether a run holds a lost position
// (counted over the circle written twice) or the runs hold both of split.
class Breaks {
public:
    explicit Breaks(const Change& change)
    {
        for (unsigned p = 0; p < 2 * kDictionarySize; ++p)
            lostBefore_[p + 1] =
                static_cast<std::uint16_t>(lostBefore_[p] + (change.lost.test(p % kDictionarySize) ? 1 : 0));
        if (!change.split.none()) {
            splits_ = true;
            splitA_ = change.split.lowest();
            splitB_ = change.split.highest();
        }
    }

    [[nodiscard]] bool runs(std::uint64_t code) const noexcept
    {
        bool lost = false;
        bool holdsA = false;
        bool holdsB = false;
        forEachRun(code, [&](unsigned start, unsigned length) {
            lost = lost || lostBefore_[start + length] != lostBefore_[start];
            holdsA = holdsA || (splitA_ + kDictionarySize - start) % kDictionarySize < length;
            holdsB = holdsB || (splitB_ + kDictionarySize - start) % kDictionarySize < length;
        });
        return lost || (splits_ && holdsA && holdsB);
    }

private:
    std::array<std::uint16_t, 2 * kDictionarySize + 1> lostBefore_{};
    bool splits_ = false;
    unsigned splitA_ = 0;
    unsigned splitB_ = 0;
};

// Change::carried() for inline runs. A run that the change neither breaks
// nor splits lies wholly inside the moved range or wholly outside it, so it
// moves whole; the runs of a stretch that it breaks are parsed anew.
std::uint64_t carriedRuns(const Change& change, std::uint64_t code)
{
    std::uint64_t carried = code & (0xFF | kSizeMask);
    unsigned r = 0;
    forEachRun(code, [&](unsigned start, unsigned length) {
        const unsigned to = change.moved.test(start) ? (start + change.shift) % kDictionarySize : start;
        carried |= (std::uint64_t{to} | std::uint64_t{length - 1} << 8) << (kRunsShift + kRunBits * r++);
    });
    return carried;
}

// Stretches that can only grow are parsed in groups of this many between
// checks of the total.
constexpr std::size_t kGrowGroup = 16;
// Stretches parsed side by side at most, so that the scratch stays small.
constexpr std::size_t kParsePiece = 1024;

class Evaluator {
public:
    // Without `segments` the stretches that may shrink are found by reading them all.
    Evaluator(const StretchTable& table, const SegmentIndex* segments)
        : table_(table), segments_(segments), matcher_(std::make_unique<DictionaryMatcher>(DictionaryNibbles{})),
          marked_(table.size(), false)
    {
    }

    // Exact: a stretch outside `affected` keeps a parse that stays valid (it
    // reads nothing the change drops or splits) and cannot improve, since it
    // holds no segment through a fresh position.
    // The stretches that hold a new segment come first: only they may
    // shrink. The rest can only grow, so once the total has grown past what
    // the try accepts the change is refused without parsing the others.
    void evaluate(const SearchState& state, const Change& change, Outcome& out)
    {
        const std::size_t mayShrink = mark(state, change, out);
        out.delta = 0;
        // Those that may shrink all at once, the rest in groups until the
        // total has grown past the allowance.
        for (std::size_t from = 0, to = mayShrink; from < out.affected.size(); from = to, to += kGrowGroup) {
            to = std::min(to, out.affected.size());
            sizes(change.next, std::span(out.affected).subspan(from, to - from),
                  [&](std::uint32_t id, std::uint64_t size) { out.delta += growth(state, id, size); });
            if (out.delta > change.allowance)
                return;  // refused: the rest is never needed
        }
    }

    // Fills `out.affected` with the stretches `change` may touch, those that
    // may shrink first; returns how many those are.
    std::size_t mark(const SearchState& state, const Change& change, Outcome& out)
    {
        out.affected.clear();
        const FreshSegments fresh(change);
        if (segments_ != nullptr) {
            for (unsigned p = 0; p < kDictionarySize; ++p)
                if (fresh.starts().test(p))
                    segments_->forEachHolding(segmentAt(change.next, p), [&](std::uint32_t id) {
                        if (!marked_[id]) {
                            marked_[id] = true;
                            out.affected.push_back(id);
                        }
                    });
        } else {
            holders(fresh, 0, table_.size(), out.affected);
        }
        return markBreaks(state, change, out);
    }

    // Appends to `holders` the stretches of [from, to) that hold a segment of `fresh`, in order.
    void holders(const FreshSegments& fresh, std::size_t from, std::size_t to,
                 std::vector<std::uint32_t>& holders) const
    {
        for (std::size_t id = from; id < to; ++id)
            if (fresh.heldIn(table_.commands(id)))
                holders.push_back(static_cast<std::uint32_t>(id));
    }

    // Appends to `out.affected`, which holds those that may shrink, the
    // stretches whose parse `change` breaks; returns how many the first are.
    std::size_t markBreaks(const SearchState& state, const Change& change, Outcome& out)
    {
        const auto mark = [&](std::uint32_t id) {
            if (!marked_[id]) {
                marked_[id] = true;
                out.affected.push_back(id);
            }
        };
        for (const std::uint32_t id : out.affected)
            marked_[id] = true;
        const std::size_t mayShrink = out.affected.size();
        const Breaks breaks(change);
        for (std::uint32_t id = 0; id < state.used.size(); ++id) {
            const std::uint64_t code = state.used[id];
            if ((code & kLongTag) != 0 ? change.breaks(state.longUsed[longIndex(code)]) : breaks.runs(code))
                mark(id);
        }
        // The marks are cleared once the affected are known, so that one bit
        // a stretch does for every thread.
        for (const std::uint32_t id : out.affected)
            marked_[id] = false;
        return mayShrink;
    }

    // Calls each(id, size) for stretches `ids` in order, their sizes with
    // `dictionary` parsed side by side a piece at a time: a change may touch
    // most stretches.
    template <class Each> void sizes(const DictionaryNibbles& dictionary, std::span<const std::uint32_t> ids, Each each)
    {
        use(dictionary);
        for (std::size_t at = 0; at < ids.size(); at += kParsePiece) {
            const std::size_t end = std::min(ids.size(), at + kParsePiece);
            spans_.clear();
            for (std::size_t k = at; k < end; ++k)
                spans_.push_back(table_.commands(ids[k]));
            sizes_.resize(end - at);
            dictParseSizes(*matcher_, spans_, sizes_);
            for (std::size_t k = at; k < end; ++k)
                each(ids[k], sizes_[k - at]);
        }
    }

    // What stretch `id` at `size` adds to the total of `state`.
    [[nodiscard]] std::int64_t growth(const SearchState& state, std::uint32_t id, std::uint64_t size) const noexcept
    {
        return static_cast<std::int64_t>(table_.count(id)) *
               (static_cast<std::int64_t>(size) - static_cast<std::int64_t>(state.size(id)));
    }

    // The new sizes and used positions of stretches idAt(0 .. count - 1),
    // once the dictionary of `state` is `dictionary`. Distinct stretches
    // touch distinct words, so that threads may settle apart.
    template <class IdAt>
    void settle(SearchState& state, const DictionaryNibbles& dictionary, std::size_t count, IdAt idAt)
    {
        use(dictionary);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t id = idAt(k);
            const std::uint64_t bytes = parser_.parse(*matcher_, table_.commands(id));
            state.set(id, (state.used[id] & kLongTag) == 0, bytes, parser_.used());
        }
    }

    void settle(SearchState& state, const Change& taken, const Outcome& o)
    {
        settle(state, taken.next, o.affected.size(), [&o](std::size_t k) { return o.affected[k]; });
    }

    void fill(SearchState& state)
    {
        placeLong(state);
        settle(state, state.dictionary, table_.size(), [](std::size_t k) { return k; });
    }

    // Every long stretch's place in the sets held beside, in order of id.
    void placeLong(SearchState& state) const
    {
        state.used.assign(table_.size(), 0);
        state.longUsed.clear();
        state.longSize.clear();
        for (std::size_t id = 0; id < table_.size(); ++id)
            if (!heldInline(table_.length(id)))
                state.set(id, false, 0, PositionSet{});
    }

private:
    // The matcher made for `dictionary`, unless it is made for it already.
    void use(const DictionaryNibbles& dictionary)
    {
        if (matched_ && *matched_ == dictionary)
            return;
        matcher_->reset(dictionary);
        matched_ = dictionary;
    }

    const StretchTable& table_;
    const SegmentIndex* segments_;
    std::unique_ptr<DictionaryMatcher> matcher_;
    std::optional<DictionaryNibbles> matched_;  // what matcher_ is made for
    DictParser parser_;
    std::vector<std::span<const std::uint8_t>> spans_;  // of one piece
    std::vector<std::uint64_t> sizes_;
    std::vector<bool> marked_;  // the stretches in the affected of the call under way
};

// One chain's tries with the work of each spread over every thread, for an
// input so large that its few tries make one chain: the same outcomes as
// one Evaluator, found by all of them.
class SpreadEvaluator {
public:
    // `indexed`: whether the evaluators find the stretches that may shrink by a SegmentIndex.
    SpreadEvaluator(const StretchTable& table, Batch& workers, std::vector<Evaluator>& evaluators, bool indexed)
        : table_(table), workers_(workers), evaluators_(evaluators), indexed_(indexed)
    {
    }

    // As Evaluator::evaluate(): the total checked at the end of the same
    // groups. Those that may shrink are summed per piece, the rest parsed
    // some groups at a time, what each stretch adds held for the checks.
    void evaluate(const SearchState& state, const Change& change, Outcome& out)
    {
        std::size_t mayShrink = 0;
        if (indexed_) {
            mayShrink = evaluators_[0].mark(state, change, out);
        } else {
            const FreshSegments fresh(change);
            holders_.resize(kPiecesPerThread * std::size_t{workers_.size()});
            for (std::vector<std::uint32_t>& h : holders_)
                h.clear();
            spread(table_.size(), [&](unsigned worker, std::size_t piece, std::size_t a, std::size_t b) {
                evaluators_[worker].holders(fresh, a, b, holders_[piece]);
            });
            out.affected.clear();
            for (const std::vector<std::uint32_t>& h : holders_)
                out.affected.insert(out.affected.end(), h.begin(), h.end());
            mayShrink = evaluators_[0].markBreaks(state, change, out);
        }
        const std::span<const std::uint32_t> affected(out.affected);
        const std::size_t n = affected.size();
        out.delta = 0;
        if (n == 0)
            return;
        partial_.assign(kPiecesPerThread * std::size_t{workers_.size()}, 0);
        spread(mayShrink, [&](unsigned worker, std::size_t piece, std::size_t a, std::size_t b) {
            evaluators_[worker].sizes(change.next, affected.subspan(a, b - a),
                                      [&](std::uint32_t id, std::uint64_t size) {
                                          partial_[piece] += evaluators_[worker].growth(state, id, size);
                                      });
        });
        for (const std::int64_t d : partial_)
            out.delta += d;
        if (out.delta > change.allowance)
            return;  // refused: the rest is never needed
        for (std::size_t from = mayShrink; from < n;) {
            std::size_t end = from;
            for (std::uint64_t commands = 0; end < n && commands < kSpreadBatch;)
                for (const std::size_t group = std::min(n, end + kGrowGroup); end < group; ++end)
                    commands += table_.length(affected[end]);
            growths_.resize(end - from);
            spread(end - from, [&](unsigned worker, std::size_t, std::size_t a, std::size_t b) {
                std::size_t k = a;
                evaluators_[worker].sizes(change.next, affected.subspan(from + a, b - a),
                                          [&](std::uint32_t id, std::uint64_t size) {
                                              growths_[k++] = evaluators_[worker].growth(state, id, size);
                                          });
            });
            for (std::size_t k = from; k < end; ++k) {
                out.delta += growths_[k - from];
                if ((k + 1 - mayShrink) % kGrowGroup == 0 || k + 1 == n)
                    if (out.delta > change.allowance)
                        return;
            }
            from = end;
        }
    }

    void settle(SearchState& state, const Change& taken, const Outcome& o)
    {
        spread(o.affected.size(), [&](unsigned worker, std::size_t, std::size_t a, std::size_t b) {
            evaluators_[worker].settle(state, taken.next, b - a, [&o, a](std::size_t k) { return o.affected[a + k]; });
        });
    }

    void fill(SearchState& state)
    {
        evaluators_[0].placeLong(state);
        spread(table_.size(), [&](unsigned worker, std::size_t, std::size_t a, std::size_t b) {
            evaluators_[worker].settle(state, state.dictionary, b - a, [a](std::size_t k) { return a + k; });
        });
    }

private:
    // Calls f(worker, piece, from, to) over [0, count) cut in pieces, on every thread.
    template <class F> void spread(std::size_t count, F f)
    {
        if (count == 0)
            return;
        const std::size_t pieces = std::min<std::size_t>(count, kPiecesPerThread * std::size_t{workers_.size()});
        workers_.run(pieces, [&](std::size_t p, unsigned worker) {
            f(worker, p, count * p / pieces, count * (p + 1) / pieces);
        });
    }

    static constexpr unsigned kPiecesPerThread = 4;

    // Commands parsed side by side at least before the total is checked:
    // enough to be worth the threads' waking.
    static constexpr std::uint64_t kSpreadBatch = std::uint64_t{1} << 20;

    const StretchTable& table_;
    Batch& workers_;
    std::vector<Evaluator>& evaluators_;
    bool indexed_;
    std::vector<std::vector<std::uint32_t>> holders_;  // per piece, of those that may shrink
    std::vector<std::int64_t> partial_;                // what each piece of those that may shrink adds
    std::vector<std::int64_t> growths_;                // what each stretch of a batch adds
};

// Chains of up to this many climb side by side on a ring, each with its own
// generator; every kMeetEvery tries each goes on from the smallest of itself
// and its neighbours within kReach. The best spreads a few steps a meeting,
// so the ring keeps other ways out of a dead end. The number of chains
// depends on the input and the tries only, never on the threads.
constexpr unsigned kMaxChains = 16;
// Each chain keeps its own copy of the search state: one chain for every
// this many tries, and all of them within kChainMemory.
constexpr unsigned kTriesPerChain = 128;
constexpr std::uint64_t kChainMemory = std::uint64_t{256} << 20;
constexpr unsigned kMeetEvery = 16;
constexpr unsigned kReach = 2;
// Tries of each chain without a smaller size after which the search ends:
// a climb's gains shrink as it goes, so by then it finds little, and a
// small input ends in a fraction of its tries.
constexpr unsigned kPatience = 2048;

// One climb: its state, size (relative to the start) and scratch. A change
// is kept when the size does not grow, so the latest state is its best.
struct Chain {
    Chain(SearchState start, ChangeSource changes) : state(std::move(start)), source(std::move(changes)) {}

    SearchState state;
    ChangeSource source;
    std::uint64_t seed = 0;
    std::int64_t size = 0;
    Change change;
    Outcome outcome;

    template <class AnyEvaluator> void apply(const Change& taken, const Outcome& o, AnyEvaluator& evaluator)
    {
        state.dictionary = taken.next;
        size += o.delta;
        if (taken.shift != 0) {
            for (std::uint64_t& code : state.used)
                if ((code & kLongTag) == 0)
                    code = carriedRuns(taken, code);
            for (PositionSet& u : state.longUsed)
                u = taken.carried(u);
        }
        evaluator.settle(state, taken, o);
    }

    void adopt(const Chain& other)
    {
        state = other.state;
        source = other.source;
        size = other.size;
    }
};

// Tries [from, to) of a chain.
template <class AnyEvaluator> void climb(Chain& chain, AnyEvaluator& evaluator, unsigned from, unsigned to)
{
    for (unsigned t = from; t < to; ++t) {
        if (t % kReweighEvery == 0)
            chain.source.reweigh(chain.state);
        chain.source.draw(chain.state.dictionary, chain.seed, t, chain.change);
        evaluator.evaluate(chain.state, chain.change, chain.outcome);
        if (chain.outcome.delta <= chain.change.allowance)
            chain.apply(chain.change, chain.outcome, evaluator);
    }
}

// Each chain takes the state of the smallest chain within kReach of it on
// the ring, as they all stood before: itself on equal terms, then the
// nearer, then the one before.
void meet(std::vector<Chain>& chains)
{
    const auto n = static_cast<unsigned>(chains.size());
    std::vector<unsigned> from(n);
    for (unsigned c = 0; c < n; ++c) {
        from[c] = c;
        for (unsigned d = 1; d <= kReach; ++d)
            for (const unsigned other : {(c + n - d) % n, (c + d) % n})
                if (chains[other].size < chains[from[c]].size)
                    from[c] = other;
    }
    // A chain takes only from a strictly smaller one, so taking them from
    // the largest down reads every source before it takes another's state:
    // no state is copied twice, nor held aside.
    std::vector<unsigned> order(n);
    for (unsigned c = 0; c < n; ++c)
        order[c] = c;
    std::sort(order.begin(), order.end(), [&chains](unsigned a, unsigned b) {
        return chains[a].size != chains[b].size ? chains[a].size > chains[b].size : a < b;
    });
    for (const unsigned c : order)
        if (const unsigned s = from[c]; s != c)
            chains[c].adopt(chains[s]);
}

// Every other value at every position, evaluated side by side; the one that
// shrinks the size most (the first of equals) is kept. Whether any was.
// `swept(p)` is told of each position done.
template <class Swept>
bool sweep(Chain& chain, Batch& workers, std::vector<Evaluator>& evaluators, SpreadEvaluator& spread, Swept swept)
{
    constexpr std::size_t kValues = kDacNibbleMask;  // the values a position can change to
    std::array<Change, kValues> changes{};
    std::array<Outcome, kValues> outcomes{};
    bool changed = false;
    for (unsigned p = 0; p < kDictionarySize; ++p) {
        std::size_t count = 0;
        for (std::uint8_t v = 0; v <= kDacNibbleMask; ++v) {
            if (v == chain.state.dictionary[p])
                continue;
            Change& change = changes[count++];
            change.setOne(chain.state.dictionary, p, v);
            change.allowance = -1;
        }
        workers.run(count, [&](std::size_t k, unsigned worker) {
            evaluators[worker].evaluate(chain.state, changes[k], outcomes[k]);
        });
        std::size_t pick = count;
        for (std::size_t k = 0; k < count; ++k)
            if (outcomes[k].delta <= changes[k].allowance &&
                (pick == count || outcomes[k].delta < outcomes[pick].delta))
                pick = k;
        if (pick < count) {
            chain.apply(changes[pick], outcomes[pick], spread);
            changed = true;
        }
        swept(p);
    }
    return changed;
}

}  // namespace

ChosenDictionary chooseDictionary(const StretchTable& table, const DictionarySearchOptions& options)
{
    const DictionaryNibbles start = greedyDictionary(table);
    ChangeSource source(table);
    const auto tries = static_cast<unsigned>(
        std::min<std::uint64_t>(options.tries, kWorkBudget / std::max<std::size_t>(1, table.data().size())));
    const auto report = [&options](std::uint64_t done, std::uint64_t total) {
        if (options.progress)
            options.progress(done, total);
    };
    if (source.empty() || tries == 0) {
        report(1, 1);
        return {start, stretchesSize(table, start)};
    }
    // What a chain held per stretch before its state was made compact: its
    // size and positions read, in the state and at most as often in a try's
    // outcome, its id there and its window weight. Kept as the measure of
    // how many chains there are, since their number decides the bytes.
    const std::uint64_t chainBytes = std::uint64_t{table.size()} * (2 * (sizeof(std::uint64_t) + sizeof(PositionSet)) +
                                                                    sizeof(std::uint32_t) + sizeof(std::uint64_t));
    const auto chainCount = static_cast<unsigned>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(tries / kTriesPerChain, kChainMemory / chainBytes), 1, kMaxChains));
    // One chain, on every thread, reads the stretches for the segments of a
    // try instead of holding an index of them: it is the input too large
    // for more chains, or one with few tries.
    std::optional<SegmentIndex> segments;
    if (chainCount > 1)
        segments.emplace(table);

    const unsigned threads = std::max(1u, options.threads);
    ThreadPool own(options.pool ? 1 : std::min(threads, kMaxChains));
    Batch workers(options.pool ? *options.pool : own, std::min(threads, kMaxChains));
    std::vector<Evaluator> evaluators;
    for (unsigned w = 0; w < workers.size(); ++w)
        evaluators.emplace_back(table, segments ? &*segments : nullptr);
    SpreadEvaluator spread(table, workers, evaluators, segments.has_value());

    // Every chain starts from the greedy cover with a generator of its own.
    SearchState first;
    first.dictionary = start;
    spread.fill(first);
    std::uint64_t startSize = 0;
    for (std::size_t id = 0; id < first.used.size(); ++id)
        startSize += table.count(id) * first.size(id);
    // Copies of the start and of the source, the last one taking them over:
    // no more of them at once than there are chains.
    std::vector<Chain> chains;
    chains.reserve(chainCount);
    for (unsigned c = 0; c < chainCount; ++c) {
        if (c + 1 < chainCount)
            chains.emplace_back(SearchState(first), source);
        else
            chains.emplace_back(std::move(first), std::move(source));
        chains[c].seed = options.seed * kMaxChains + c;
    }

    const unsigned perChain = std::max(1u, tries / chainCount);
    // The steps the progress counts, fixed before the climb: a chain's tries,
    // then the positions of the sweeps. A search that ends sooner jumps.
    const bool sweeps = tries >= kSweepFromTries;
    const std::uint64_t steps = perChain + (sweeps ? std::uint64_t{kPolishPasses} * kDictionarySize : 0);
    const auto smallest = [&chains] {
        return std::min_element(chains.begin(), chains.end(),
                                [](const Chain& a, const Chain& b) { return a.size < b.size; });
    };
    std::int64_t bestSize = 0;
    unsigned bestAt = 0;
    for (unsigned from = 0; from < perChain && from - bestAt < kPatience; from += kMeetEvery) {
        const unsigned to = std::min(perChain, from + kMeetEvery);
        if (chainCount == 1)
            climb(chains[0], spread, from, to);  // every thread on each try
        else
            workers.run(chainCount,
                        [&](std::size_t c, unsigned worker) { climb(chains[c], evaluators[worker], from, to); });
        meet(chains);
        if (smallest()->size < bestSize) {
            bestSize = smallest()->size;
            bestAt = to;
        }
        report(to, steps);
    }
    Chain& best = *smallest();
    // Last, sweeps of one-entry changes from the best, until one changes nothing (at most kPolishPasses).
    for (unsigned pass = 0; sweeps && pass < kPolishPasses; ++pass) {
        const auto swept = [&](unsigned p) { report(perChain + std::uint64_t{pass} * kDictionarySize + p + 1, steps); };
        if (!sweep(best, workers, evaluators, spread, swept))
            break;  // another would change nothing either
    }
    report(steps, steps);
    return {best.state.dictionary, static_cast<std::uint64_t>(static_cast<std::int64_t>(startSize) + best.size)};
}

}  // namespace chipcrush
