#include "codec/OptimalRle.h"

#include <algorithm>

#include "codec/PackedFormat.h"

namespace chipcrush {

using namespace format;

namespace {

// 2 cost(j) - j: a block from j to i costs cost(j) + 2 + ceil((i - j) / 2),
// that is (f(j) + i + 4 + ((i - j) & 1)) / 2, so the best start of each
// parity is the one with the least f.
std::int64_t blockKey(std::uint64_t cost, std::size_t j)
{
    return 2 * static_cast<std::int64_t>(cost) - static_cast<std::int64_t>(j);
}

}  // namespace

void OptimalRleParser::parse(std::span<const std::uint8_t> s)
{
    const std::size_t n = s.size();
    cost_.resize(n + 1);
    choice_.resize(n + 1);
    cost_[0] = 0;
    std::size_t head[2] = {0, 0};
    deque_[0].clear();
    deque_[1].clear();
    std::size_t run = 0;  // equal commands ending at the current one
    for (std::size_t i = 1; i <= n; ++i) {
        if (i >= kMinNibbleStretch) {
            const std::size_t j = i - kMinNibbleStretch;
            std::vector<std::size_t>& d = deque_[j & 1];
            const std::int64_t key = blockKey(cost_[j], j);
            while (d.size() > head[j & 1] && blockKey(cost_[d.back()], d.back()) >= key)
                d.pop_back();
            d.push_back(j);
        }
        std::uint64_t best = cost_[i - 1] + 1;
        Choice choice{Step::Plain, 1};

        run = i >= 2 && s[i - 1] == s[i - 2] ? run + 1 : 1;
        if (run >= kMinRun) {
            // Cost never falls as the prefix grows, so the longest run is best.
            const std::size_t k = std::min<std::size_t>(run, kMaxRun);
            if (cost_[i - k] + kRunCodeBytes < best) {
                best = cost_[i - k] + kRunCodeBytes;
                choice = {Step::Run, static_cast<std::uint16_t>(k)};
            }
        }
        for (std::size_t parity = 0; parity < 2; ++parity) {
            std::vector<std::size_t>& d = deque_[parity];
            while (d.size() > head[parity] && d[head[parity]] + kMaxNibbleStretch < i)
                ++head[parity];
            // An even block ending in 0x88 would read back as one command short.
            if (d.size() == head[parity] || (s[i - 1] == kAmbiguousPairEnd && (i & 1) == parity))
                continue;
            const std::size_t j = d[head[parity]];
            const auto doubled =
                blockKey(cost_[j], j) + static_cast<std::int64_t>(i + 2 * kNibbleBlockHeaderBytes + ((i - j) & 1));
            const auto blockCost = static_cast<std::uint64_t>(doubled / 2);
            if (blockCost < best) {
                best = blockCost;
                choice = {Step::Block, static_cast<std::uint16_t>(i - j)};
            }
        }
        cost_[i] = best;
        choice_[i] = choice;
    }
}

std::uint64_t OptimalRleParser::size(std::span<const std::uint8_t> stretch)
{
    parse(stretch);
    return cost_[stretch.size()];
}

void OptimalRleParser::write(std::span<const std::uint8_t> s, OutputBuffer& out)
{
    parse(s);
    // The choices read back to front: collect the codes, then write forward.
    codes_.clear();
    for (std::size_t i = s.size(); i > 0; i -= choice_[i].length)
        codes_.push_back(choice_[i]);
    std::size_t from = 0;
    for (auto it = codes_.rbegin(); it != codes_.rend(); ++it) {
        const Choice code = *it;
        switch (code.step) {
        case Step::Plain: out.append(s[from]); break;
        case Step::Run:
            out.append(runCode(s[from]));
            out.append(static_cast<std::uint8_t>(code.length - 1));
            break;
        case Step::Block: {
            out.append(kNibbleBlock);
            out.append(static_cast<std::uint8_t>(nibblePayloadLength(code.length)));
            std::size_t k = from;
            for (; k + 2 <= from + code.length; k += 2)
                out.append(nibblePair(s[k], s[k + 1]));
            if (k < from + code.length)
                out.append(s[k]);  // a whole command: its high nibble is 8
            break;
        }
        }
        from += code.length;
    }
}

}  // namespace chipcrush
