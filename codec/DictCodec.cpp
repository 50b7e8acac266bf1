#include "codec/DictCodec.h"

#include <algorithm>
#include <limits>

namespace chipcrush {

using namespace format;

DictCodec::DictCodec(OutputBuffer& out) : out_(out)
{
    entries_.fill(kEmptyEntry);
}

DictCodec::DictCodec(OutputBuffer& out, const DictCodec& from)
    : Codec(), out_(out), repeatCount_(from.repeatCount_), lastEntry_(from.lastEntry_), entries_(from.entries_),
      matched_(from.matched_), matchedSize_(from.matchedSize_), candidates_(from.candidates_), holding_(from.holding_),
      empty_(from.empty_), stored_(from.stored_), absentFromFull_(from.absentFromFull_)
{
}

void DictCodec::putDacCommands(std::span<const std::uint8_t> commands)
{
    const std::size_t n = commands.size();
    std::size_t i = 0;
    // A match carried over from an earlier call goes on command by command
    // until it closes; from then on every match starts inside this stretch.
    while (i < n && matchedSize_ != 0)
        encode(commands[i++]);
    if (i == n)
        return;

    // commands[plainFrom, matchFrom) are still to be written plainly, and
    // commands[matchFrom, i) are the match in progress when `candidates` is
    // not empty. A start absent from the full dictionary never waits: the
    // command after it is taken with it.
    std::size_t plainFrom = i;
    std::size_t matchFrom = i;
    PositionSet candidates;
    bool matching = false;  // !candidates.none(), kept aside: one vector test less per command
    const auto writePlainRun = [&](std::size_t end) {
        if (end > plainFrom)
            out_.append(commands.subspan(plainFrom, end - plainFrom));
    };

    while (i < n) {
        const std::uint8_t c = commands[i];
        const unsigned v = c & kDacNibbleMask;
        if (!matching) {
            if (refusedStart(c)) {
                ++i;
            } else if ((static_cast<unsigned>(absentFromFull_) >> v) & 1U) {
                i += 2;  // an absent start: this command and the next stay plain
            } else {
                candidates = storeAndStart(c);
                matching = !candidates.none();
                matchFrom = i++;
            }
            continue;
        }
        const auto m = static_cast<unsigned>(i - matchFrom + 1);  // with c
        if (m == kMaxReference || (stored_ < kDictionarySize && !(candidates & empty_).none())) {
            // The rare limits take the member way, with the match handed over.
            writePlainRun(matchFrom);
            std::copy(commands.begin() + static_cast<std::ptrdiff_t>(matchFrom),
                      commands.begin() + static_cast<std::ptrdiff_t>(i), matched_.begin());
            matchedSize_ = m - 1;
            candidates_ = candidates;
            extendMatch(c);
            ++i;
            candidates = candidates_;
            matching = !candidates.none();
            plainFrom = matchedSize_ != 0 ? matchFrom : i;
            matchedSize_ = 0;
            continue;
        }
        if (const PositionSet agree = candidates & holding_[v]; !agree.none()) {
            candidates = agree.advanced();  // the failing ones drop out, never the last
            ++i;
            continue;
        }
        // Every candidate failed: the match closes without c, which stays
        // plain; a match too short for a reference stays plain too.
        if (m - 1 >= kMinReference) {
            writePlainRun(matchFrom);
            appendReference(startsOf(candidates, m - 1).highest(), m - 1);
            plainFrom = i;
        }
        candidates = PositionSet{};
        matching = false;
        ++i;
    }

    if (i > n) {
        // The last command is an absent start: the next command, in a later
        // call, goes out plainly with it.
        writePlainRun(n - 1);
        matched_[0] = commands[n - 1];
        matchedSize_ = 1;
        candidates_ = PositionSet{};
        return;
    }
    candidates_ = candidates;
    if (!matching) {
        writePlainRun(n);
        return;
    }
    writePlainRun(matchFrom);
    std::copy(commands.begin() + static_cast<std::ptrdiff_t>(matchFrom), commands.end(), matched_.begin());
    matchedSize_ = static_cast<unsigned>(n - matchFrom);
}

void DictCodec::extendAtLimit(std::uint8_t c)
{
    const unsigned m = matchedSize_;
    const unsigned back = m - 1;
    const PositionSet candidates = startsOf(candidates_, back);
    const PositionSet agree = startsOf(candidates_ & holding_[c & kDacNibbleMask], back);
    const PositionSet open = startsOf(candidates_ & empty_, back);
    // The examination stops at the first candidate that meets the unfilled
    // end, or, once the match is full, at the first that agrees.
    PositionSet stops = open;
    if (m == kMaxReference)
        stops |= agree;
    if (stops.none()) {
        // Only when full: every candidate failed, the last one closes.
        closeWithout(c, candidates.highest());
        return;
    }
    const unsigned z = stops.lowest();
    if (agree.test(z)) {
        writeReference(z, m);
        return;
    }
    // Failing candidates in front of z drop out (z is always after them, so
    // none of them stood alone); those after z are not examined.
    const PositionSet front = PositionSet::below(z);
    const PositionSet kept = (candidates & ~front) | (agree & front);
    const bool refuse = refused(c);
    if (!refuse)
        store(c, (z + back) & kPositionMask);
    countRepeat(c);
    if (refuse)
        closeWithout(c, kept.lowest());
    else if (m == kMaxReference)
        writeReference(kept.lowest(), m);
    else
        candidates_ = kept.rotatedForward(m);
}

void DictCodec::writePlain()
{
    for (unsigned j = 0; j < matchedSize_; ++j)
        out_.append(matched_[j]);
}

void DictCodec::writeAfterAbsentStart(std::uint8_t c)
{
    writePlain();
    matchedSize_ = 0;
    out_.append(c);
}

void DictCodec::startMatch(std::uint8_t c)
{
    if (refusedStart(c)) {
        out_.append(c);
        return;
    }
    candidates_ = storeAndStart(c);
    matched_[0] = c;
    matchedSize_ = 1;
}

void DictCodec::closeMatchAt(unsigned first)
{
    if (matchedSize_ >= kMinReference)
        writeReference(first, matchedSize_);
    else
        writePlain();
    matchedSize_ = 0;
    candidates_ = PositionSet{};
}

void DictCodec::closeWithout(std::uint8_t c, unsigned first)
{
    --matchedSize_;
    closeMatchAt(first);
    out_.append(c);
}

void DictCodec::appendReference(unsigned first, unsigned count)
{
    const std::array<std::uint8_t, 3> reference{kDictionaryReference, static_cast<std::uint8_t>(first),
                                                static_cast<std::uint8_t>(count - 1)};
    out_.append(reference);
}

void DictCodec::writeReference(unsigned first, unsigned count)
{
    appendReference(first, count);
    matchedSize_ = 0;
    candidates_ = PositionSet{};
}

void DictCodec::store(std::uint8_t c, unsigned k)
{
    entries_[k] = c;
    holding_[c & kDacNibbleMask].set(k);
    empty_.reset(k);
    if (++stored_ == kDictionarySize)
        for (unsigned v = 0; v <= kDacNibbleMask; ++v)
            if (holding_[v].none())
                absentFromFull_ = static_cast<std::uint16_t>(absentFromFull_ | (1U << v));
}

void DictCodec::countRepeat(std::uint8_t c)
{
    // Saturates: only the comparison with the repeat limit is ever read.
    if (lastEntry_ != c)
        repeatCount_ = 1;
    else if (repeatCount_ < std::numeric_limits<std::int32_t>::max())
        ++repeatCount_;
    lastEntry_ = c;
}

}  // namespace chipcrush
