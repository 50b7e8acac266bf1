#pragma once
// A set of the 256 dictionary positions as 256 bits: lets the dictionary codec
// test every candidate of a match with a few word operations.

#include <array>
#include <bit>
#include <cstdint>

#include "codec/Simd.h"

namespace chipcrush {

// With SSE2 the 256 bits live in two vector registers: the hot steps (AND
// with a command's positions, the emptiness test, moving every member on by
// one) then stay in registers instead of going through memory word by word.
// The rare steps (set, test, rotations, lowest and highest) go through the
// four 64-bit words either way.
class PositionSet {
public:
    static constexpr unsigned kPositions = 256;

    PositionSet() = default;

    // Positions 0 .. end - 1 (end at most 256).
    [[nodiscard]] static PositionSet below(unsigned end) noexcept
    {
        Words w{};
        for (unsigned i = 0; i < kWords; ++i) {
            const unsigned from = i * kWordBits;
            if (end >= from + kWordBits)
                w[i] = ~std::uint64_t{0};
            else if (end > from)
                w[i] = (std::uint64_t{1} << (end - from)) - 1;
        }
        return PositionSet(w);
    }

    void set(unsigned k) noexcept
    {
        Words w = words();
        w[k / kWordBits] |= bit(k);
        *this = PositionSet(w);
    }
    void reset(unsigned k) noexcept
    {
        Words w = words();
        w[k / kWordBits] &= ~bit(k);
        *this = PositionSet(w);
    }
    [[nodiscard]] bool test(unsigned k) const noexcept { return (words()[k / kWordBits] & bit(k)) != 0; }

    [[nodiscard]] bool none() const noexcept
    {
#if CHIPCRUSH_SSE2
        const __m128i any = _mm_or_si128(lo_, hi_);
        return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
#else
        return (w_[0] | w_[1] | w_[2] | w_[3]) == 0;
#endif
    }

    // The lowest and highest member; the set must not be empty.
    [[nodiscard]] unsigned lowest() const noexcept
    {
        const Words w = words();
        for (unsigned i = 0;; ++i)
            if (w[i] != 0)
                return i * kWordBits + static_cast<unsigned>(std::countr_zero(w[i]));
    }
    [[nodiscard]] unsigned highest() const noexcept
    {
        const Words w = words();
        for (unsigned i = kWords - 1;; --i)
            if (w[i] != 0)
                return i * kWordBits + kWordBits - 1 - static_cast<unsigned>(std::countl_zero(w[i]));
    }

    // The positions p with (p + shift) mod 256 in this set.
    [[nodiscard]] PositionSet rotatedBack(unsigned shift) const noexcept
    {
        const unsigned wordShift = (shift / kWordBits) % kWords;
        const unsigned bitShift = shift % kWordBits;
        const Words w = words();
        Words r{};
        for (unsigned i = 0; i < kWords; ++i) {
            const std::uint64_t lo = w[(i + wordShift) % kWords];
            const std::uint64_t hi = w[(i + wordShift + 1) % kWords];
            r[i] = bitShift == 0 ? lo : (lo >> bitShift) | (hi << (kWordBits - bitShift));
        }
        return PositionSet(r);
    }

    // The positions (p + shift) mod 256 of the members p.
    [[nodiscard]] PositionSet rotatedForward(unsigned shift) const noexcept
    {
        return rotatedBack((kPositions - shift % kPositions) % kPositions);
    }

    // Every member moved on by one position (255 wraps to 0): the match
    // machinery does this once per command.
    [[nodiscard]] PositionSet advanced() const noexcept
    {
#if CHIPCRUSH_SSE2
        // Each 64-bit word shifts left by one and takes the top bit of the
        // word below it (word 0 that of word 3).
        const __m128i topLo = _mm_srli_epi64(lo_, kWordBits - 1);  // words 0, 1
        const __m128i topHi = _mm_srli_epi64(hi_, kWordBits - 1);  // words 2, 3
        const __m128i intoLo = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(topHi), _mm_castsi128_pd(topLo), 1));
        const __m128i intoHi = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(topLo), _mm_castsi128_pd(topHi), 1));
        return PositionSet(_mm_or_si128(_mm_slli_epi64(lo_, 1), intoLo), _mm_or_si128(_mm_slli_epi64(hi_, 1), intoHi));
#else
        PositionSet s;
        const std::uint64_t w0 = w_[0], w1 = w_[1], w2 = w_[2], w3 = w_[3];
        s.w_[0] = (w0 << 1) | (w3 >> (kWordBits - 1));
        s.w_[1] = (w1 << 1) | (w0 >> (kWordBits - 1));
        s.w_[2] = (w2 << 1) | (w1 >> (kWordBits - 1));
        s.w_[3] = (w3 << 1) | (w2 >> (kWordBits - 1));
        return s;
#endif
    }

    PositionSet& operator&=(const PositionSet& o) noexcept
    {
#if CHIPCRUSH_SSE2
        lo_ = _mm_and_si128(lo_, o.lo_);
        hi_ = _mm_and_si128(hi_, o.hi_);
#else
        for (unsigned i = 0; i < kWords; ++i)
            w_[i] &= o.w_[i];
#endif
        return *this;
    }
    PositionSet& operator|=(const PositionSet& o) noexcept
    {
#if CHIPCRUSH_SSE2
        lo_ = _mm_or_si128(lo_, o.lo_);
        hi_ = _mm_or_si128(hi_, o.hi_);
#else
        for (unsigned i = 0; i < kWords; ++i)
            w_[i] |= o.w_[i];
#endif
        return *this;
    }
    [[nodiscard]] PositionSet operator~() const noexcept
    {
        Words w = words();
        for (std::uint64_t& word : w)
            word = ~word;
        return PositionSet(w);
    }
    [[nodiscard]] friend PositionSet operator&(PositionSet a, const PositionSet& b) noexcept
    {
        return a &= b;
    }
    [[nodiscard]] friend PositionSet operator|(PositionSet a, const PositionSet& b) noexcept
    {
        return a |= b;
    }
    [[nodiscard]] friend bool operator==(const PositionSet& a, const PositionSet& b) noexcept
    {
        return a.words() == b.words();
    }

private:
    static constexpr unsigned kWordBits = 64;
    static constexpr unsigned kWords = kPositions / kWordBits;
    using Words = std::array<std::uint64_t, kWords>;
    [[nodiscard]] static constexpr std::uint64_t bit(unsigned k) noexcept
    {
        return std::uint64_t{1} << (k % kWordBits);
    }

#if CHIPCRUSH_SSE2
    PositionSet(__m128i lo, __m128i hi) noexcept : lo_(lo), hi_(hi) {}
    explicit PositionSet(const Words& w) noexcept
        : lo_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data()))),
          hi_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.data() + 2)))
    {
    }
    [[nodiscard]] Words words() const noexcept
    {
        Words w;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w.data()), lo_);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w.data() + 2), hi_);
        return w;
    }

    __m128i lo_ = _mm_setzero_si128();  // positions 0..127
    __m128i hi_ = _mm_setzero_si128();  // positions 128..255
#else
    explicit PositionSet(const Words& w) noexcept : w_(w) {}
    [[nodiscard]] Words words() const noexcept
    {
        return w_;
    }

    Words w_{};
#endif
};

}  // namespace chipcrush
