#pragma once
// Searches and packing over stretches of DAC commands, the packing walk's
// and the run-length codec's inner loops: a scalar form and an SSE2 form of
// each (codec/Simd.h).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/PackedFormat.h"
#include "codec/Simd.h"

namespace chipcrush::kernels {

namespace scalar {

// The first t >= from (from >= 2) at which three identical commands end
// (c[t] == c[t - 1] == c[t - 2]), or c.size().
[[nodiscard]] inline std::size_t firstTripleEnd(std::span<const std::uint8_t> c, std::size_t from = 2) noexcept
{
    const std::size_t n = c.size();
    for (std::size_t t = from; t < n; ++t)
        if (c[t] == c[t - 1] && c[t - 1] == c[t - 2])
            return t;
    return n;
}

// firstTripleEnd(c), with c[0, that) copied to `to`; `to` may receive up
// to all of c.
inline std::size_t firstTripleEndCopying(std::span<const std::uint8_t> c, std::uint8_t* to) noexcept
{
    const std::size_t end = firstTripleEnd(c);
    std::copy_n(c.begin(), end, to);
    return end;
}

// How many of the first commands of `c` equal `value`, counting on from
// `from` (all before it equal).
[[nodiscard]] inline std::size_t leadingCopies(std::span<const std::uint8_t> c, std::uint8_t value,
                                               std::size_t from = 0) noexcept
{
    std::size_t i = from;
    while (i < c.size() && c[i] == value)
        ++i;
    return i;
}

// The first position in [from, stop) that holds no DAC command, or stop;
// from itself when stop is not past it. stop must not pass in.size().
[[nodiscard]] inline std::size_t dacStretchEnd(std::span<const std::uint8_t> in, std::size_t from,
                                               std::size_t stop) noexcept
{
    // Eight at a time: a word is zero exactly in the bytes that hold a DAC
    // command once their high nibbles are compared with 8.
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t kDac = 0x8080808080808080;
    for (; from < stop && stop - from >= sizeof(std::uint64_t); from += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, in.data() + from, sizeof word);
        if (const std::uint64_t other = (word & kHighNibbles) ^ kDac; other != 0) {
            const int zeros =
                std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
            return from + static_cast<std::size_t>(zeros) / 8;
        }
    }
    while (from < stop && format::isDacCommand(in[from]))
        ++from;
    return from;
}

// payload[j] = nibblePair(commands[2j], commands[2j + 1]) for j < pairs,
// reading and writing up to kPairSlack whole pairs at a time: up to
// 2 * kPairSlack - 2 commands past the last pair, kPairSlack - 1 bytes past
// the payload.
inline constexpr std::size_t kPairSlack = 0;

inline void packPairs(const std::uint8_t* commands, std::size_t pairs, std::uint8_t* payload) noexcept
{
    for (std::size_t j = 0; j < pairs; ++j)
        payload[j] = format::nibblePair(commands[2 * j], commands[2 * j + 1]);
}

}  // namespace scalar

#if CHIPCRUSH_SSE2
namespace sse2 {

inline constexpr std::size_t kLanes = 16;

[[nodiscard]] inline __m128i load16(const std::uint8_t* p) noexcept
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

[[nodiscard]] inline unsigned laneMask(__m128i bytes) noexcept
{
    return static_cast<unsigned>(_mm_movemask_epi8(bytes));
}

// Positions t .. t + 15 where c[t] == c[t - 1] == c[t - 2], one bit each.
[[nodiscard]] inline unsigned tripleEnds(const std::uint8_t* c, std::size_t t) noexcept
{
    const __m128i here = load16(c + t);
    const __m128i before = load16(c + t - 1);
    const __m128i twoBefore = load16(c + t - 2);
    return laneMask(_mm_and_si128(_mm_cmpeq_epi8(here, before), _mm_cmpeq_epi8(before, twoBefore)));
}

[[nodiscard]] inline std::size_t firstTripleEnd(std::span<const std::uint8_t> c) noexcept
{
    const std::size_t n = c.size();
    std::size_t t = 2;
    for (; t + kLanes <= n; t += kLanes)
        if (const unsigned ends = tripleEnds(c.data(), t); ends != 0)
            return t + static_cast<std::size_t>(std::countr_zero(ends));
    if (t < n && n >= kLanes + 2) {
        // The short rest as one block that overlaps what was already searched.
        const std::size_t base = n - kLanes;
        const unsigned ends = tripleEnds(c.data(), base) & (~0u << (t - base));
        return ends != 0 ? base + static_cast<std::size_t>(std::countr_zero(ends)) : n;
    }
    return scalar::firstTripleEnd(c, t);
}

// The search and the copy in one pass: each vector searched is stored as it
// is, so that a stretch is read once and no copy call follows.
inline std::size_t firstTripleEndCopying(std::span<const std::uint8_t> c, std::uint8_t* to) noexcept
{
    const std::size_t n = c.size();
    if (n < kLanes + 2)
        return scalar::firstTripleEndCopying(c, to);
    const auto store16 = [&](std::size_t at, __m128i bytes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), bytes);
    };
    store16(0, load16(c.data()));
    std::size_t t = 2;
    for (; t + kLanes <= n; t += kLanes) {
        store16(t, load16(c.data() + t));
        if (const unsigned ends = tripleEnds(c.data(), t); ends != 0)
            return t + static_cast<std::size_t>(std::countr_zero(ends));
    }
    if (t == n)
        return n;
    // The short rest as one block that overlaps what was already searched.
    const std::size_t base = n - kLanes;
    store16(base, load16(c.data() + base));
    const unsigned ends = tripleEnds(c.data(), base) & (~0u << (t - base));
    return ends != 0 ? base + static_cast<std::size_t>(std::countr_zero(ends)) : n;
}

[[nodiscard]] inline std::size_t leadingCopies(std::span<const std::uint8_t> c, std::uint8_t value) noexcept
{
    const std::size_t n = c.size();
    const __m128i copies = _mm_set1_epi8(static_cast<char>(value));
    std::size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        if (const unsigned others = laneMask(_mm_cmpeq_epi8(load16(c.data() + i), copies)) ^ 0xFFFFu; others != 0)
            return i + static_cast<std::size_t>(std::countr_zero(others));
    return scalar::leadingCopies(c, value, i);
}

[[nodiscard]] inline std::size_t dacStretchEnd(std::span<const std::uint8_t> in, std::size_t from,
                                               std::size_t stop) noexcept
{
    if (from >= stop)
        return from;
    const __m128i highNibble = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i dac = _mm_set1_epi8(static_cast<char>(format::kDacFirst));
    for (; from + kLanes <= in.size(); from += kLanes) {
        const unsigned dacLanes = laneMask(_mm_cmpeq_epi8(_mm_and_si128(load16(in.data() + from), highNibble), dac));
        if (dacLanes != 0xFFFFu || from + kLanes >= stop)
            return std::min(stop, from + static_cast<std::size_t>(std::countr_one(dacLanes)));
    }
    return scalar::dacStretchEnd(in, from, stop);
}

inline constexpr std::size_t kPairSlack = kLanes;

inline void packPairs(const std::uint8_t* commands, std::size_t pairs, std::uint8_t* payload) noexcept
{
    // Per 16-bit lane (first | second << 8): keep both low nibbles, slide the
    // second down next to the first, drop what is left in the high byte.
    const __m128i nibbles = _mm_set1_epi16(0x0F0F);
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    const auto pairLanes = [&](const std::uint8_t* p) {
        const __m128i x = _mm_and_si128(load16(p), nibbles);
        return _mm_and_si128(_mm_or_si128(x, _mm_srli_epi16(x, 4)), lowByte);
    };
    for (std::size_t j = 0; j < pairs; j += kPairSlack) {
        const __m128i packed = _mm_packus_epi16(pairLanes(commands + 2 * j), pairLanes(commands + 2 * j + kLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(payload + j), packed);
    }
}

}  // namespace sse2
#endif

}  // namespace chipcrush::kernels
