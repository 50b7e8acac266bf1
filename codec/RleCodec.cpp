#include "codec/RleCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace chipcrush {

using namespace format;

namespace {

#if defined(__SSE2__)
constexpr std::size_t kLanes = 16;

__m128i load16(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

unsigned laneMask(__m128i bytes)
{
    return static_cast<unsigned>(_mm_movemask_epi8(bytes));
}

// Positions t .. t + 15 where c[t] == c[t - 1] == c[t - 2], one bit each.
unsigned tripleEnds(const std::uint8_t* c, std::size_t t)
{
    const __m128i here = load16(c + t);
    const __m128i before = load16(c + t - 1);
    const __m128i twoBefore = load16(c + t - 2);
    return laneMask(_mm_and_si128(_mm_cmpeq_epi8(here, before), _mm_cmpeq_epi8(before, twoBefore)));
}
#endif

// The first t >= 2 at which three identical commands end, or c.size().
std::size_t firstTripleEnd(std::span<const std::uint8_t> c)
{
    const std::size_t n = c.size();
    std::size_t t = 2;
#if defined(__SSE2__)
    for (; t + kLanes <= n; t += kLanes)
        if (const unsigned ends = tripleEnds(c.data(), t); ends != 0)
            return t + static_cast<std::size_t>(std::countr_zero(ends));
    if (t < n && n >= kLanes + 2) {
        // The short rest as one block that overlaps what was already searched.
        const std::size_t base = n - kLanes;
        const unsigned ends = tripleEnds(c.data(), base) & (~0u << (t - base));
        return ends != 0 ? base + static_cast<std::size_t>(std::countr_zero(ends)) : n;
    }
#endif
    for (; t < n; ++t)
        if (c[t] == c[t - 1] && c[t - 1] == c[t - 2])
            return t;
    return std::min(t, n);
}

// How many of the first commands of `c` equal `value`.
std::size_t leadingCopies(std::span<const std::uint8_t> c, std::uint8_t value)
{
    const std::size_t n = c.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i copies = _mm_set1_epi8(static_cast<char>(value));
    for (; i + kLanes <= n; i += kLanes)
        if (const unsigned others = laneMask(_mm_cmpeq_epi8(load16(c.data() + i), copies)) ^ 0xFFFFu; others != 0)
            return i + static_cast<std::size_t>(std::countr_zero(others));
#endif
    while (i < n && c[i] == value)
        ++i;
    return i;
}

// payload[j] = nibblePair(commands[2j], commands[2j + 1]) for j < pairs. The
// vector path reads and writes whole blocks of kPairSlack pairs: up to
// 2 * kPairSlack - 2 commands past the last pair, kPairSlack - 1 bytes past
// the payload.
#if defined(__SSE2__)
constexpr std::size_t kPairSlack = kLanes;
#else
constexpr std::size_t kPairSlack = 0;
#endif

void packPairs(const std::uint8_t* commands, std::size_t pairs, std::uint8_t* payload)
{
#if defined(__SSE2__)
    // Per 16-bit lane (first | second << 8): keep both low nibbles, slide the
    // second down next to the first, drop what is left in the high byte.
    const __m128i nibbles = _mm_set1_epi16(0x0F0F);
    const __m128i lowByte = _mm_set1_epi16(0x00FF);
    auto pairLanes = [&](const std::uint8_t* p) {
        const __m128i x = _mm_and_si128(load16(p), nibbles);
        return _mm_and_si128(_mm_or_si128(x, _mm_srli_epi16(x, 4)), lowByte);
    };
    for (std::size_t j = 0; j < pairs; j += kPairSlack) {
        const __m128i packed = _mm_packus_epi16(pairLanes(commands + 2 * j), pairLanes(commands + 2 * j + kLanes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(payload + j), packed);
    }
#else
    for (std::size_t j = 0; j < pairs; ++j)
        payload[j] = nibblePair(commands[2 * j], commands[2 * j + 1]);
#endif
}

}  // namespace

RleCodec::RleCodec(OutputBuffer& out) : out_(out) {}

void RleCodec::putDacCommands(std::span<const std::uint8_t> commands)
{
    std::size_t i = 0;
    while (i < commands.size()) {
        const std::span<const std::uint8_t> rest = commands.subspan(i);
        if (rest[0] == last_)
            i += appendCopies(rest);
        else if (runLength_ >= kShortestRun || size_ >= kWriteAtStretch)
            i += (putDac(rest[0]), 1);  // a new command after a run or a full stretch: a write may be due
        else
            i += appendMixed(rest);
    }
}

// More copies of the last command only ever append, until the run is full.
std::size_t RleCodec::appendCopies(std::span<const std::uint8_t> commands)
{
    const auto room = static_cast<std::size_t>(static_cast<int>(kMaxRun) - runLength_);
    const std::size_t copies = leadingCopies(commands.first(std::min(commands.size(), room)), last_);
    if (copies == 0) {
        putDac(commands[0]);  // the copy after a full run starts the next one
        return 1;
    }
    std::memset(pending_.data() + size_, last_, copies);
    size_ += static_cast<unsigned>(copies);
    runLength_ += static_cast<int>(copies);
    return copies;
}

// With no run of three in progress and the stretch short of the write size,
// each new command is a plain append until three identical ones end a run
// (commands[0] differs from the last one, so no run can end before
// commands[2]).
std::size_t RleCodec::appendMixed(std::span<const std::uint8_t> commands)
{
    const std::size_t room = kWriteAtStretch - size_;
    const std::size_t count = firstTripleEnd(commands.first(std::min(commands.size(), room)));
    std::memcpy(pending_.data() + size_, commands.data(), count);
    size_ += static_cast<unsigned>(count);
    last_ = commands[count - 1];
    runLength_ = count >= 2 && commands[count - 2] == last_ ? 2 : 1;
    return count;
}

void RleCodec::writePending(unsigned n)
{
    writeStretch(n);
    if (runLength_ >= kShortestRun) {
        out_.append(runCode(pending_[n]));
        out_.append(static_cast<std::uint8_t>(runLength_ - 1));
    }
    size_ = 0;
    last_ = 0;
    runLength_ = 0;
}

void RleCodec::writeStretch(unsigned n)
{
    if (n < kMinNibbleStretch) {
        out_.append(std::span<const std::uint8_t>(pending_.data(), n));
        return;
    }
    if (n % 2 == 0 && pending_[n - 1] == kAmbiguousPairEnd) {
        // A last pair byte 0x8X reads as the one command 0x8X: the block stops
        // one command short and the 0x88 follows it plainly.
        writeStretch(n - 1);
        out_.append(kAmbiguousPairEnd);
        return;
    }
    writeNibbleBlock(n);
}

void RleCodec::writeNibbleBlock(unsigned n)
{
    std::array<std::uint8_t, 2 + kMaxNibblePayload + kPairSlack> block;
    static_assert(kMaxNibbleStretch + 2 * kPairSlack <= kPendingCapacity, "packPairs reads past the stretch");
    const unsigned length = nibblePayloadLength(n);
    block[0] = kNibbleBlock;
    block[1] = static_cast<std::uint8_t>(length);
    std::uint8_t* payload = block.data() + 2;
    packPairs(pending_.data(), n / 2, payload);
    if (n % 2 != 0)
        payload[length - 1] = pending_[n - 1];
    out_.append(std::span<const std::uint8_t>(block.data(), 2 + length));
}

}  // namespace chipcrush
