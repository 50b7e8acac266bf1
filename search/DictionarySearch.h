#pragma once
// Choosing the dictionary for -2 -best: a search for the 256 entries that
// give the smallest stream under the exact parse of codec/DictParse.h. It is
// a search over the codec's parse, not a codec: the driver runs it between a
// walk that gathers the stretches and the pack with the dictionary found.
//
// In order:
//   1. Gather: StretchCollector fills a StretchTable with the distinct
//      stretches of 4 or more DAC commands (shorter ones cost the same under
//      any dictionary), each with how often it occurs.
//   2. Start: a greedy cover, windows of 64 commands appended while their
//      segments of 8 not yet held weigh the most.
//   3. Climb: up to 16 chains, each drawing changes from its own seeded
//      generator: mostly a window of the data inserted where the dictionary
//      already holds its start or end, over the entries the fewest stretches
//      read, else one entry. A change is counted exactly over every stretch
//      it may touch and kept when the total does not grow. Every 64 tries a
//      chain reweighs the windows (by how far each stretch is from being
//      all references) and the entries (by their readers).
//   4. Meet: every 16 tries each chain goes on from the smallest of itself
//      and its two neighbours on either side of a ring.
//   5. End: once the tries are spent, or 2,048 tries of each chain find
//      nothing smaller; then at most two sweeps of one-entry changes over
//      the smallest chain.
//
// Deterministic: the same stretches and options give the same dictionary on
// every run and for any number of threads. The number of chains depends on
// the input and the tries only; threads (common/ThreadPool.h) only decide which
// chain runs where, or, when there is one chain, which piece of each try.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "codec/DictParse.h"
#include "codec/StretchCodec.h"
#include "common/ThreadPool.h"

namespace chipcrush {

// The distinct stretches of DAC commands long enough for a reference, each
// with how often it occurs, in order of first occurrence; stored as nibbles.
// The search keeps the table throughout and very many short stretches may
// come, so a stretch costs 8 bytes beside its commands: where it starts,
// from the base of its block of ids, and its count (one past 32 bits is
// held aside). Its length is where the next one starts.
class StretchTable {
public:
    struct Stretch {
        std::size_t offset;  // into data()
        std::size_t length;
        std::uint64_t count;
    };

    void add(std::span<const std::uint8_t> stretch);
    // Frees what add() needs once no stretch is added any more: the index
    // and the room left for more.
    void seal()
    {
        std::vector<std::uint32_t>().swap(index_);
        starts_.shrink_to_fit();
        counts_.shrink_to_fit();
        bases_.shrink_to_fit();
        data_.shrink_to_fit();
    }

    [[nodiscard]] std::size_t size() const noexcept { return starts_.size(); }
    [[nodiscard]] bool empty() const noexcept { return starts_.empty(); }
    [[nodiscard]] Stretch stretch(std::size_t id) const noexcept
    {
        const std::size_t from = start(id);
        return {from, (id + 1 < starts_.size() ? start(id + 1) : data_.size()) - from, count(id)};
    }
    [[nodiscard]] std::size_t length(std::size_t id) const noexcept
    {
        return (id + 1 < starts_.size() ? start(id + 1) : data_.size()) - start(id);
    }
    [[nodiscard]] std::uint64_t count(std::size_t id) const noexcept
    {
        const std::uint32_t c = counts_[id];
        if (c != kWide)
            return c;
        const auto more = wide_.find(static_cast<std::uint32_t>(id));
        return std::uint64_t{kWide} + (more == wide_.end() ? 0 : more->second);
    }
    [[nodiscard]] const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    [[nodiscard]] std::span<const std::uint8_t> commands(const Stretch& s) const noexcept
    {
        return std::span(data_).subspan(s.offset, s.length);
    }
    [[nodiscard]] std::span<const std::uint8_t> commands(std::size_t id) const noexcept
    {
        return commands(stretch(id));
    }

private:
    // A block's stretches start within 4096 x kLongestStretch = 2^30 commands of its base.
    static constexpr std::size_t kBlock = 4096;
    static_assert(kBlock * kLongestStretch <= UINT32_MAX);
    static constexpr std::uint32_t kWide = UINT32_MAX;

    [[nodiscard]] std::size_t start(std::size_t id) const noexcept { return bases_[id / kBlock] + starts_[id]; }
    void grow();

    std::vector<std::uint32_t> starts_;  // from bases_[id / kBlock]
    std::vector<std::uint32_t> counts_;  // kWide: the rest in wide_
    std::vector<std::size_t> bases_;
    std::map<std::uint32_t, std::uint64_t> wide_;
    std::vector<std::uint8_t> data_;

    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    // The stretches by the hash of their commands, open addressing at most
    // three quarters full: an id a slot, the commands kept once, in data_,
    // not again as keys. Fuller than half, since while it doubles the old
    // and the new are both held, the most the table ever holds.
    std::vector<std::uint32_t> index_;
};

// Walks the stream only to gather its stretches; what it writes is not used.
class StretchCollector final : public StretchCodec {
public:
    StretchCollector(OutputBuffer& out, StretchTable& table) : StretchCodec(out), table_(table) {}
    [[nodiscard]] const DictionaryEntries* dictionary(int) const override { return nullptr; }

private:
    void writeStretch(std::span<const std::uint8_t> stretch, bool) override { table_.add(stretch); }

    StretchTable& table_;
};

// How far the search is: `done` of `total` steps. Called on the caller's
// thread only, `total` the same in every call and fixed before the first,
// `done` never falling and last equal to `total`. The steps are tries and
// positions swept, so the same input and options give the same calls on
// any machine and for any number of threads.
using SearchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct DictionarySearchOptions {
    unsigned tries = 100000;  // candidate changes evaluated at most, by all chains together
    unsigned threads = 1;     // at most, the caller's included; 0 counts as 1
    std::uint64_t seed = 1;
    SearchProgress progress;     // may be empty
    ThreadPool* pool = nullptr;  // the run's pool, if any; else the search makes one of its own
};

// Bytes the stretches take under the exact parse with `dictionary`.
[[nodiscard]] std::uint64_t stretchesSize(const StretchTable& table, const DictionaryNibbles& dictionary);

struct ChosenDictionary {
    DictionaryNibbles dictionary{};
    std::uint64_t size = 0;  // what the search counts stretchesSize() to be
};

[[nodiscard]] ChosenDictionary chooseDictionary(const StretchTable& table, const DictionarySearchOptions& options);

}  // namespace chipcrush
