#pragma once
// Dictionary mode with a given dictionary: each stretch of DAC commands is
// written with the fewest bytes that plain commands and references allow.
//
// A reference reads consecutive positions modulo 256, so the segments it can
// stand for are those of the dictionary written twice. A suffix automaton of
// those 512 commands gives, for every command of a stretch, the longest
// segment ending there; with m = min(256, that length) the shortest parse is
// cost(i) = min(cost(i - 1) + 1, cost(i - m) + 3 when m >= 4), exact since
// cost never falls as the prefix grows.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/Codec.h"
#include "codec/OutputBuffer.h"
#include "codec/PackedFormat.h"
#include "codec/PositionSet.h"
#include "codec/StretchCodec.h"

namespace chipcrush {

// A dictionary of DAC commands by their low nibbles.
using DictionaryNibbles = std::array<std::uint8_t, format::kDictionarySize>;

class DictionaryMatcher {
public:
    explicit DictionaryMatcher(const DictionaryNibbles& dictionary) { reset(dictionary); }
    void reset(const DictionaryNibbles& dictionary);

    // The longest segment of the doubled dictionary ending at the commands
    // fed so far: its automaton state and length.
    struct Match {
        std::uint16_t state = 0;
        std::uint32_t length = 0;
    };

    // Moves `match` on by one command (its low nibble). The failure links
    // are resolved in advance: a move either extends the match or falls back
    // to a shorter one whose length `cap` bounds it, so one look-up does.
    void step(Match& match, std::uint8_t nibble) const noexcept
    {
        const Move move = moves_[match.state][nibble];
        match.length = std::min<std::uint32_t>(match.length + 1, move.cap);
        match.state = move.to;
    }

    // The dictionary position where `length` commands ending at `match` start.
    [[nodiscard]] unsigned startOf(const Match& match, unsigned length) const noexcept
    {
        return (firstEnd_[match.state] + 1 + 2 * format::kDictionarySize - length) % format::kDictionarySize;
    }

private:
    static constexpr std::uint16_t kNone = 0xFFFF;
    static constexpr std::size_t kStates = 4 * format::kDictionarySize;

    struct Move {
        std::uint16_t to;
        std::uint16_t cap;  // 1 + the length of the state the move is taken from
    };
    std::array<std::array<Move, 16>, kStates> moves_;
    std::array<std::array<std::uint16_t, 16>, kStates> next_;
    std::array<std::uint16_t, kStates> link_;
    std::array<std::uint16_t, kStates> length_;
    std::array<std::uint16_t, kStates> firstEnd_;  // index of the end of the first occurrence
};

// The fewest bytes any dictionary can give a stretch of `length` commands:
// full references, and what is left over either as plain commands or as one
// more reference, whichever is less (257 commands: a reference and one
// command, 4 bytes, not two references).
[[nodiscard]] constexpr std::uint64_t dictParseFloor(std::uint64_t length) noexcept
{
    const std::uint64_t full = length / format::kMaxReference;
    const std::uint64_t rest = length % format::kMaxReference;
    if (full == 0 && rest < format::kMinReference)
        return rest;
    return full * format::kReferenceBytes + std::min<std::uint64_t>(rest, format::kReferenceBytes);
}

// Bytes of the shortest encoding of `stretch` (DAC commands or their nibbles).
[[nodiscard]] std::uint64_t dictParseSize(const DictionaryMatcher& matcher, std::span<const std::uint8_t> stretch);
// The same for many stretches at once, faster: sizes[k] for stretches[k].
void dictParseSizes(const DictionaryMatcher& matcher, std::span<const std::span<const std::uint8_t>> stretches,
                    std::span<std::uint64_t> sizes);

class DictParser {
public:
    // Finds the shortest encoding of `stretch`; returns its size in bytes.
    std::uint64_t parse(const DictionaryMatcher& matcher, std::span<const std::uint8_t> stretch);
    // The positions the references of the last parse read.
    [[nodiscard]] PositionSet used() const;
    // Appends the shortest encoding of `stretch` to `out`; fills the
    // positions its references read into `entries` from `dictionary`.
    void write(const DictionaryMatcher& matcher, std::span<const std::uint8_t> stretch, OutputBuffer& out,
               const DictionaryNibbles& dictionary, DictionaryEntries& entries);

private:
    // Calls code(from, length, first) for each code of the last parse in
    // order; `first` is a reference's first position (length > 1).
    template <class Code> void forEachCode(Code code) const;

    // Per command of the stretch, so kept small: a stretch reaches the
    // parse whole up to kLongestStretch (codec/StretchCodec.h) commands.
    std::vector<std::uint16_t> length_;  // commands of the last code of each prefix
    std::vector<std::uint8_t> start_;    // a reference's first position
    std::vector<std::uint32_t> ends_;    // the codes of one parse, last first
};

// The dictionary codec for a chosen dictionary: the walk's calls as in
// DictCodec, every stretch parsed exactly when it ends. Positions that no
// reference reads are stored as empty.
class DictParseCodec final : public StretchCodec {
public:
    DictParseCodec(OutputBuffer& out, const DictionaryNibbles& dictionary);
    [[nodiscard]] const DictionaryEntries* dictionary(int flag) const override
    {
        return flag == 0 ? &entries_ : nullptr;
    }

private:
    void writeStretch(std::span<const std::uint8_t> stretch, bool) override
    {
        parser_.write(matcher_, stretch, out(), nibbles_, entries_);
    }

    DictionaryNibbles nibbles_;
    DictionaryMatcher matcher_;
    DictParser parser_;
    DictionaryEntries entries_{};
};

}  // namespace chipcrush
