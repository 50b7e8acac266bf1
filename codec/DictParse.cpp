/*
 * Prices and writes stretches of DAC commands against a fixed dictionary, by dynamic programming
 * over a suffix automaton. The automaton is first flattened into a move table; after that the
 * matcher is only read, and each parse carries its own Match through it. Sizing alone keeps just a
 * ring of recent costs, while DictParser also records the last code of every prefix and traces the
 * chosen codes back from the end. used() replays the trace of the latest parse, whereas write()
 * makes a fresh parse first and so replaces that trace.
 */
#include "codec/DictParse.h"

#include <algorithm>
#include <cstdint>

namespace chipcrush {

using namespace format;

namespace {

constexpr std::size_t kCostRing = 512;  // holds the last kMaxReference costs
// The power of two lets a mask stand for the remainder, which stays right even when a 32-bit index
// wraps.
static_assert(kCostRing > kMaxReference && (kCostRing & (kCostRing - 1)) == 0);

}  // namespace

// Feeding the dictionary twice makes segments that run from position 255 on to 0 occur as well.
// 512 commands give at most 1023 states, which kStates holds. Each row is initialised when its
// state is created, so rows left from an earlier reset are never reached.
void DictionaryMatcher::reset(const DictionaryNibbles& dictionary)
{
    std::array<std::uint16_t, 16> none;
    none.fill(kNone);
    std::size_t states = 1;
    next_[0] = none;
    link_[0] = kNone;
    length_[0] = 0;
    firstEnd_[0] = 0;
    std::uint16_t last = 0;
    for (std::size_t i = 0; i < 2 * kDictionarySize; ++i) {
        const std::uint8_t c = dictionary[i % kDictionarySize] & kDacNibbleMask;
        const auto cur = static_cast<std::uint16_t>(states++);
        next_[cur] = none;
        length_[cur] = static_cast<std::uint16_t>(length_[last] + 1);
        firstEnd_[cur] = static_cast<std::uint16_t>(i);
        std::uint16_t p = last;
        // Suffixes that could not go on with c now lead to cur. The walk may stop at the first
        // that already could, because all shorter suffixes can too.
        while (p != kNone && next_[p][c] == kNone) {
            next_[p][c] = cur;
            p = link_[p];
        }
        if (p == kNone) {
            link_[cur] = 0;
        } else if (const std::uint16_t q = next_[p][c]; length_[p] + 1 == length_[q]) {
            link_[cur] = q;
        } else {
            // State q also stands for segments longer than p's plus c, so the shorter ones need a
            // state of their own. With nibbles 0, 1, 1 the second 1 finds q of length 2 (0 1) from
            // the root, and the clone of length 1 stands for 1 alone.
            const auto clone = static_cast<std::uint16_t>(states++);
            next_[clone] = next_[q];
            length_[clone] = static_cast<std::uint16_t>(length_[p] + 1);
            link_[clone] = link_[q];
            firstEnd_[clone] = firstEnd_[q];
            // Only p and its shorter suffixes move to the clone; longer segments still lead to q.
            while (p != kNone && next_[p][c] == q) {
                next_[p][c] = clone;
                p = link_[p];
            }
            link_[q] = clone;
            link_[cur] = clone;
        }
        last = cur;
    }
    // Moves in order of state length, so that a link's row is ready first.
    std::array<std::uint16_t, 2 * kDictionarySize + 2> byLength{};
    for (std::size_t s = 0; s < states; ++s)
        ++byLength[length_[s] + 1];
    // After this running sum byLength[L] counts the states shorter than L, which is the first slot
    // in `order` for length L; placing a state moves that slot on.
    for (std::size_t k = 1; k < byLength.size(); ++k)
        byLength[k] = static_cast<std::uint16_t>(byLength[k] + byLength[k - 1]);
    std::array<std::uint16_t, kStates> order{};
    for (std::size_t s = 0; s < states; ++s)
        order[byLength[length_[s]]++] = static_cast<std::uint16_t>(s);
    for (std::size_t k = 0; k < states; ++k) {
        const std::uint16_t s = order[k];
        for (unsigned c = 0; c < 16; ++c) {
            // A missing move copies the finished row of the link, including its cap, so the length
            // drops to what that shorter suffix allows. At the root nothing is left to drop, and
            // cap 0 resets the length.
            if (next_[s][c] != kNone)
                moves_[s][c] = {next_[s][c], static_cast<std::uint16_t>(length_[s] + 1)};
            else
                moves_[s][c] = s == 0 ? Move{0, 0} : moves_[link_[s]][c];
        }
    }
}

std::uint64_t dictParseSize(const DictionaryMatcher& matcher, std::span<const std::uint8_t> stretch)
{
    std::uint64_t size = 0;
    dictParseSizes(matcher, std::span(&stretch, 1), std::span(&size, 1));
    return size;
}

void dictParseSizes(const DictionaryMatcher& matcher, std::span<const std::span<const std::uint8_t>> stretches,
                    std::span<std::uint64_t> sizes)
{
    // Four parses side by side: each step waits on its own table look-ups,
    // so four independent ones overlap. A lane that ends takes the next
    // stretch. Lanes are plain locals so that they stay in registers.
    struct Lane {
        const std::uint8_t* at = nullptr;
        const std::uint8_t* end = nullptr;
        std::size_t of = 0;   // index into `stretches`
        std::uint32_t i = 0;  // commands parsed, modulo the ring
        std::uint32_t here = 0;
        DictionaryMatcher::Match match;
    };
    using Ring = std::array<std::uint32_t, kCostRing>;
    std::size_t next = 0;
    const auto take = [&](Lane& lane, Ring& cost) {
        if (next == stretches.size())
            return false;
        lane.at = stretches[next].data();
        lane.end = lane.at + stretches[next].size();
        lane.of = next++;
        lane.i = 0;
        lane.here = 0;
        lane.match = {};
        // One slot is enough: the match restarts at length 0 and grows by at most 1 per command,
        // so a reference never reaches back before the stretch.
        cost[0] = 0;
        return true;
    };
    // A select, not a branch: whether a reference fits is data, and
    // mispredicted branches would cost more than the look-up they skip.
    // 32 bits hold the size of a stretch of up to 4 G commands.
    const auto step = [&matcher](Lane& lane, Ring& cost) {
        matcher.step(lane.match, *lane.at++ & kDacNibbleMask);
        ++lane.i;
        const std::uint32_t m = std::min<std::uint32_t>(lane.match.length, kMaxReference);
        const std::uint32_t viaReference = cost[(lane.i - m) & (kCostRing - 1)] + kReferenceBytes;
        // UINT32_MAX makes a too short match lose the min below. Four matching commands from the
        // start cost min(3 + 1, 0 + 3) = 3.
        const std::uint32_t reference = m >= kMinReference ? viaReference : UINT32_MAX;
        lane.here = std::min(lane.here + 1, reference);
        cost[lane.i & (kCostRing - 1)] = lane.here;
    };
    const auto finish = [&](Lane& lane, Ring& cost) {
        while (lane.at != lane.end)
            step(lane, cost);
        sizes[lane.of] = lane.here;
    };
    Lane a, b, c, d;
    Ring ca, cb, cc, cd;
    // With fewer than four stretches the lanes not filled keep a null `at`, and the loop below is
    // skipped.
    bool full = take(a, ca) && take(b, cb) && take(c, cc) && take(d, cd);
    while (full) {
        // Steps every lane until the first of them ends.
        const auto left = [](const Lane& lane) { return static_cast<std::size_t>(lane.end - lane.at); };
        // Running for the shortest remainder needs no end test per command; several lanes may end
        // together, so all four are checked afterwards.
        for (std::size_t n = std::min({left(a), left(b), left(c), left(d)}); n > 0; --n) {
            step(a, ca);
            step(b, cb);
            step(c, cc);
            step(d, cd);
        }
        for (auto [lane, cost] : {std::pair{&a, &ca}, std::pair{&b, &cb}, std::pair{&c, &cc}, std::pair{&d, &cd}})
            if (lane->at == lane->end) {
                sizes[lane->of] = lane->here;
                if (!take(*lane, *cost)) {
                    lane->at = lane->end = nullptr;  // idle
                    full = false;
                }
            }
    }
    // Fewer than four left: one at a time.
    for (auto [lane, cost] : {std::pair{&a, &ca}, std::pair{&b, &cb}, std::pair{&c, &cc}, std::pair{&d, &cd}})
        if (lane->at != nullptr)
            finish(*lane, *cost);
    while (next < stretches.size()) {
        take(a, ca);
        finish(a, ca);
    }
}

std::uint64_t DictParser::parse(const DictionaryMatcher& matcher, std::span<const std::uint8_t> s)
{
    const std::size_t n = s.size();
    length_.resize(n + 1);
    start_.resize(n + 1);
    // A reference reaches back at most kMaxReference commands: the costs
    // before that are no longer read.
    std::array<std::uint64_t, kCostRing> cost;
    constexpr std::size_t kRing = kCostRing - 1;
    cost[0] = 0;
    DictionaryMatcher::Match match;
    for (std::size_t i = 1; i <= n; ++i) {
        matcher.step(match, s[i - 1] & kDacNibbleMask);
        std::uint64_t here = cost[(i - 1) & kRing] + 1;
        length_[i] = 1;
        // The strict comparison keeps a plain command on a tie, which costs the same bytes and
        // reads no dictionary position.
        if (const std::size_t m = std::min<std::size_t>(match.length, kMaxReference);
            m >= kMinReference && cost[(i - m) & kRing] + kReferenceBytes < here) {
            here = cost[(i - m) & kRing] + kReferenceBytes;
            length_[i] = static_cast<std::uint16_t>(m);
            // Set for references only; for a plain command the slot may hold a value from an
            // earlier parse, so readers must check the length first.
            start_[i] = static_cast<std::uint8_t>(matcher.startOf(match, static_cast<unsigned>(m)));
        }
        cost[i & kRing] = here;
    }
    // The codes are found back to front; kept for the walks forward below.
    ends_.clear();
    // Each length is at least 1, so this ends at 0. Two plain commands and a reference of 4 give
    // the ends 6, 2, 1.
    for (std::size_t i = n; i > 0; i -= length_[i])
        ends_.push_back(static_cast<std::uint32_t>(i));
    return cost[n & kRing];
}

template <class Code> void DictParser::forEachCode(Code code) const
{
    std::size_t from = 0;
    for (auto it = ends_.rbegin(); it != ends_.rend(); ++it) {
        const std::size_t end = *it;
        code(from, end - from, start_[end]);
        from = end;
    }
}

PositionSet DictParser::used() const
{
    PositionSet used;
    forEachCode([&](std::size_t, std::size_t length, unsigned first) {
        // Plain commands have length 1 and are skipped. A reference from 254 of length 4 marks
        // 254, 255, 0 and 1.
        for (std::size_t k = 0; length > 1 && k < length; ++k)
            used.set(static_cast<unsigned>((first + k) % kDictionarySize));
    });
    return used;
}

// `dictionary` must be the one `matcher` was built from, and `s` must hold whole commands rather
// than nibbles, since plain ones are copied as they are. `entries` is only added to, so it gathers
// the positions of successive stretches.
void DictParser::write(const DictionaryMatcher& matcher, std::span<const std::uint8_t> s, OutputBuffer& out,
                       const DictionaryNibbles& dictionary, DictionaryEntries& entries)
{
    parse(matcher, s);
    forEachCode([&](std::size_t from, std::size_t length, unsigned first) {
        if (length == 1) {
            out.append(s[from]);
            return;
        }
        out.append(kDictionaryReference);
        out.append(static_cast<std::uint8_t>(first));
        // Stored less one, so that the longest reference, 256 commands, fits a byte as 255.
        out.append(static_cast<std::uint8_t>(length - 1));
        for (std::size_t k = 0; k < length; ++k) {
            const std::size_t p = (first + k) % kDictionarySize;
            entries[p] = dacCommand(dictionary[p]);
        }
    });
}

DictParseCodec::DictParseCodec(OutputBuffer& out, const DictionaryNibbles& dictionary)
    : StretchCodec(out), nibbles_(dictionary), matcher_(dictionary)
{
    // Positions stay empty until a written reference reads them, so the dictionary is complete
    // only after the last stretch is written.
    entries_.fill(kEmptyEntry);
}

}  // namespace chipcrush
