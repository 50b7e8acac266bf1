#pragma once
// The comparisons the self-check makes while it decodes: whole pieces at
// once, words or vectors at a time, since nearly every piece is equal.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/PackedFormat.h"
#include "codec/Simd.h"

namespace chipcrush {

namespace unpacking {

// True when `bytes` holds `count` copies of `value`. Eight at a time: the
// bytes of a word all equal one value whatever the byte order.
inline bool allEqual(const std::uint8_t* bytes, std::size_t count, std::uint8_t value)
{
    constexpr std::uint64_t kEveryByte = 0x0101010101010101;
    const auto rowAt = [&](auto word, std::size_t at) {
        std::memcpy(&word, bytes + at, sizeof word);
        return word == static_cast<decltype(word)>(kEveryByte * value);
    };
    // The last word overlaps the one before it instead of a loop over the
    // rest: run lengths vary, and a loop's exit would be mispredicted.
    if (count >= sizeof(std::uint64_t)) {
        for (std::size_t i = 0; i + sizeof(std::uint64_t) < count; i += sizeof(std::uint64_t))
            if (!rowAt(std::uint64_t{}, i))
                return false;
        return rowAt(std::uint64_t{}, count - sizeof(std::uint64_t));
    }
    if (count >= sizeof(std::uint32_t))
        return rowAt(std::uint32_t{}, 0) && rowAt(std::uint32_t{}, count - sizeof(std::uint32_t));
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

// memcmp(a, b, n) == 0, without a call for the short pieces between codes
// (a few FM writes and waits): two overlapping word loads cover 4..16 bytes.
inline bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept
{
    const auto sameWordsAt = [&](auto word, std::size_t at) {
        decltype(word) x;
        decltype(word) y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        return x == y;
    };
    if (n > 2 * sizeof(std::uint64_t))
        return std::memcmp(a, b, n) == 0;
    if (n >= sizeof(std::uint64_t))
        return sameWordsAt(std::uint64_t{}, 0) && sameWordsAt(std::uint64_t{}, n - sizeof(std::uint64_t));
    if (n >= sizeof(std::uint32_t))
        return sameWordsAt(std::uint32_t{}, 0) && sameWordsAt(std::uint32_t{}, n - sizeof(std::uint32_t));
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

}  // namespace unpacking

// pairsMatchPadded(payload, commands, count): true when the `count` commands
// at `commands` are what the payload bytes at `payload`, each read as a
// pair, stand for. A whole last command 0x8X reads as the pair 0x8X 0x88, so
// leaving out the 0x88 from `count` covers it. Whole vectors or words, the
// last one masked: it reads up to kPayloadPadding bytes past the payload and
// kCommandPadding past the commands, and only where kPairsMatchPadded.

namespace kernels {

namespace scalar {

// The eight DAC commands that four nibble pairs stand for, as a little-endian
// word: each payload byte spread to its own 16-bit lane, the low nibble to
// the lane's first byte and the high nibble to its second, 0x80 in both.
constexpr std::uint64_t expandFourPairs(std::uint32_t pairs) noexcept
{
    std::uint64_t lanes = pairs;
    lanes = (lanes | (lanes << 16)) & 0x0000FFFF0000FFFF;
    lanes = (lanes | (lanes << 8)) & 0x00FF00FF00FF00FF;
    return (lanes & 0x000F000F000F000F) | ((lanes << 4) & 0x0F000F000F000F00) | 0x8080808080808080;
}
static_assert(expandFourPairs(0x87654321) == 0x8887868584838281);  // 81 82 .. 88 in memory

// Eight commands per word, little-endian only.
inline constexpr bool kPairsMatchPadded = std::endian::native == std::endian::little;
inline constexpr std::size_t kPayloadPadding = sizeof(std::uint32_t);
inline constexpr std::size_t kCommandPadding = sizeof(std::uint64_t);

inline bool pairsMatchPadded(const std::uint8_t* payload, const std::uint8_t* commands, std::size_t count) noexcept
{
    constexpr std::size_t kPerWord = sizeof(std::uint64_t);
    for (std::size_t done = 0; done < count; done += kPerWord) {
        std::uint32_t four;
        std::uint64_t restored;
        std::memcpy(&four, payload + done / 2, sizeof four);
        std::memcpy(&restored, commands + done, sizeof restored);
        std::uint64_t diff = restored ^ expandFourPairs(four);
        if (count - done < kPerWord)
            diff &= (std::uint64_t{1} << (8 * (count - done))) - 1;
        if (diff != 0)
            return false;
    }
    return true;
}

}  // namespace scalar

#if CHIPCRUSH_SSE2
namespace sse2 {

inline constexpr bool kPairsMatchPadded = true;
inline constexpr std::size_t kPayloadPadding = 16;
inline constexpr std::size_t kCommandPadding = 32;

inline bool pairsMatchPadded(const std::uint8_t* payload, const std::uint8_t* commands, std::size_t count) noexcept
{
    constexpr std::size_t kPerStep = 32;  // 16 payload bytes
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i dac = _mm_set1_epi8(static_cast<char>(format::kDacFirst));
    for (std::size_t done = 0; done < count; done += kPerStep) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + done / 2));
        const __m128i low = _mm_and_si128(pairs, nibble);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(pairs, 4), nibble);
        // Interleaved, the low nibble of each pair comes first.
        const __m128i first = _mm_or_si128(_mm_unpacklo_epi8(low, high), dac);
        const __m128i second = _mm_or_si128(_mm_unpackhi_epi8(low, high), dac);
        const __m128i restoredFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(commands + done));
        const __m128i restoredSecond = _mm_loadu_si128(reinterpret_cast<const __m128i*>(commands + done + 16));
        const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, restoredFirst))) |
                          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(second, restoredSecond))) << 16;
        const std::uint32_t wanted =
            count - done >= kPerStep ? ~std::uint32_t{0} : (std::uint32_t{1} << (count - done)) - 1;
        if ((~same & wanted) != 0)
            return false;
    }
    return true;
}

}  // namespace sse2
#endif

}  // namespace kernels

}  // namespace chipcrush
