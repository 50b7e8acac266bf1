#pragma once
// Choosing the dictionary for dictionary mode: a search for the 256 entries
// that give the smallest stream under the exact parse of codec/DictParse.h.
//
// Deterministic: the same stretches and options give the same dictionary on
// every run and for any number of threads. A fixed number of chains climb
// side by side, each drawing its changes from its own seeded generator, and
// meet at fixed tries; threads only decide which chain runs where.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/DictParse.h"
#include "codec/StretchCodec.h"

namespace chipcrush {

// The distinct stretches of DAC commands long enough for a reference, each
// with how often it occurs, in order of first occurrence; stored as nibbles.
class StretchTable {
public:
    struct Stretch {
        std::size_t offset;  // into data()
        std::size_t length;
        std::uint64_t count;
    };

    void add(std::span<const std::uint8_t> stretch);

    [[nodiscard]] const std::vector<Stretch>& stretches() const noexcept { return stretches_; }
    [[nodiscard]] const std::vector<std::uint8_t>& data() const noexcept { return data_; }
    [[nodiscard]] std::span<const std::uint8_t> commands(const Stretch& s) const noexcept
    {
        return std::span(data_).subspan(s.offset, s.length);
    }

private:
    std::vector<Stretch> stretches_;
    std::vector<std::uint8_t> data_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Walks the stream only to gather its stretches; what it writes is not used.
class StretchCollector final : public StretchCodec {
public:
    StretchCollector(OutputBuffer& out, StretchTable& table) : StretchCodec(out), table_(table) {}
    [[nodiscard]] const DictionaryEntries* dictionary(int) const override { return nullptr; }

private:
    void writeStretch(std::span<const std::uint8_t> stretch) override { table_.add(stretch); }

    StretchTable& table_;
};

struct DictionarySearchOptions {
    unsigned tries = 100000;  // candidate changes evaluated at most, by all chains together
    unsigned threads = 0;     // 0: one per hardware thread
    std::uint64_t seed = 1;
};

// Bytes the stretches take under the exact parse with `dictionary`.
[[nodiscard]] std::uint64_t stretchesSize(const StretchTable& table, const DictionaryNibbles& dictionary);

struct ChosenDictionary {
    DictionaryNibbles dictionary{};
    std::uint64_t size = 0;  // what the search counts stretchesSize() to be
};

[[nodiscard]] ChosenDictionary chooseDictionary(const StretchTable& table, const DictionarySearchOptions& options);

}  // namespace chipcrush
