#include "codec/DictCodec.h"

#include <limits>

namespace chipcrush {

using namespace format;

DictCodec::DictCodec(OutputBuffer& out) : out_(out)
{
    entries_.fill(kEmptyEntry);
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

void DictCodec::writeUnmatched(std::uint8_t c)
{
    writePlain();
    matchedSize_ = 0;
    out_.append(c);
}

void DictCodec::startMatch(std::uint8_t c)
{
    if (refused(c)) {
        out_.append(c);
        countRepeat(c);
        return;
    }
    if (stored_ < kDictionarySize) {
        store(c, empty_.lowest());
        lastEntry_ = c;
        repeatCount_ = 1;
    }
    candidates_ = holding_[c & kDacNibbleMask].advanced();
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

void DictCodec::writeReference(unsigned first, unsigned count)
{
    out_.append(kDictionaryReference);
    out_.append(static_cast<std::uint8_t>(first));
    out_.append(static_cast<std::uint8_t>(count - 1));
    matchedSize_ = 0;
    candidates_ = PositionSet{};
}

void DictCodec::store(std::uint8_t c, unsigned k)
{
    entries_[k] = c;
    holding_[c & kDacNibbleMask].set(k);
    empty_.reset(k);
    ++stored_;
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
