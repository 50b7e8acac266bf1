#pragma once
// A set of the 256 dictionary positions as 256 bits: lets the dictionary codec
// test every candidate of a match with a few word operations.

#include <array>
#include <bit>
#include <cstdint>

namespace chipcrush {

class PositionSet {
public:
    static constexpr unsigned kPositions = 256;

    constexpr PositionSet() = default;

    // Positions 0 .. end - 1 (end at most 256).
    [[nodiscard]] static constexpr PositionSet below(unsigned end) noexcept
    {
        PositionSet s;
        for (unsigned i = 0; i < kWords; ++i) {
            const unsigned from = i * kWordBits;
            if (end >= from + kWordBits)
                s.words_[i] = ~std::uint64_t{0};
            else if (end > from)
                s.words_[i] = (std::uint64_t{1} << (end - from)) - 1;
        }
        return s;
    }

    constexpr void set(unsigned k) noexcept { words_[k / kWordBits] |= bit(k); }
    constexpr void reset(unsigned k) noexcept { words_[k / kWordBits] &= ~bit(k); }
    [[nodiscard]] constexpr bool test(unsigned k) const noexcept { return (words_[k / kWordBits] & bit(k)) != 0; }

    [[nodiscard]] constexpr bool none() const noexcept { return (words_[0] | words_[1] | words_[2] | words_[3]) == 0; }

    // The lowest and highest member; the set must not be empty.
    [[nodiscard]] constexpr unsigned lowest() const noexcept
    {
        for (unsigned i = 0;; ++i)
            if (words_[i] != 0)
                return i * kWordBits + static_cast<unsigned>(std::countr_zero(words_[i]));
    }
    [[nodiscard]] constexpr unsigned highest() const noexcept
    {
        for (unsigned i = kWords - 1;; --i)
            if (words_[i] != 0)
                return i * kWordBits + kWordBits - 1 - static_cast<unsigned>(std::countl_zero(words_[i]));
    }

    // The positions p with (p + shift) mod 256 in this set.
    [[nodiscard]] constexpr PositionSet rotatedBack(unsigned shift) const noexcept
    {
        const unsigned wordShift = (shift / kWordBits) % kWords;
        const unsigned bitShift = shift % kWordBits;
        PositionSet s;
        for (unsigned i = 0; i < kWords; ++i) {
            const std::uint64_t lo = words_[(i + wordShift) % kWords];
            const std::uint64_t hi = words_[(i + wordShift + 1) % kWords];
            s.words_[i] = bitShift == 0 ? lo : (lo >> bitShift) | (hi << (kWordBits - bitShift));
        }
        return s;
    }

    constexpr PositionSet& operator&=(const PositionSet& o) noexcept
    {
        for (unsigned i = 0; i < kWords; ++i)
            words_[i] &= o.words_[i];
        return *this;
    }
    constexpr PositionSet& operator|=(const PositionSet& o) noexcept
    {
        for (unsigned i = 0; i < kWords; ++i)
            words_[i] |= o.words_[i];
        return *this;
    }
    [[nodiscard]] constexpr PositionSet operator~() const noexcept
    {
        PositionSet s;
        for (unsigned i = 0; i < kWords; ++i)
            s.words_[i] = ~words_[i];
        return s;
    }
    [[nodiscard]] friend constexpr PositionSet operator&(PositionSet a, const PositionSet& b) noexcept { return a &= b; }
    [[nodiscard]] friend constexpr PositionSet operator|(PositionSet a, const PositionSet& b) noexcept { return a |= b; }
    [[nodiscard]] friend constexpr bool operator==(const PositionSet&, const PositionSet&) = default;

private:
    static constexpr unsigned kWordBits = 64;
    static constexpr unsigned kWords = kPositions / kWordBits;
    [[nodiscard]] static constexpr std::uint64_t bit(unsigned k) noexcept { return std::uint64_t{1} << (k % kWordBits); }

    std::array<std::uint64_t, kWords> words_{};
};

}  // namespace chipcrush
