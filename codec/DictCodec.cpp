#include "codec/DictCodec.h"

#include <limits>
#include <span>

namespace chipcrush {

using namespace format;

DictCodec::DictCodec(OutputBuffer& out) : out_(out) { entries_.fill(kEmptyEntry); }

void DictCodec::extendAtLimit(std::uint8_t c, const PositionSet& agree, const PositionSet& open)
{
    const unsigned m = matchedSize_;
    // The examination stops at the first candidate that meets the unfilled
    // end, or, once the match is full, at the first that agrees.
    PositionSet stops = open;
    if (m == kMaxReference)
        stops |= agree;
    if (stops.none()) {
        closeWithout(c, candidates_.highest());
        return;
    }
    const unsigned z = stops.lowest();
    // Failing candidates in front of z drop out (z is always after them, so
    // none of them stood alone); those after z are not examined.
    candidates_ = (candidates_ & ~PositionSet::below(z)) | (agree & PositionSet::below(z));
    if (agree.test(z)) {
        writeReference(z, m);
        return;
    }
    const bool refuse = refused(c);
    if (!refuse)
        store(c, (z + m - 1) & kPositionMask);
    countRepeat(c);
    if (refuse)
        closeWithout(c, candidates_.lowest());
    else if (m == kMaxReference)
        writeReference(candidates_.lowest(), m);
}

void DictCodec::writeUnmatched(std::uint8_t c)
{
    out_.append(std::span<const std::uint8_t>(matched_.data(), matchedSize_));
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
    if (!empty_.none()) {
        store(c, empty_.lowest());
        lastEntry_ = c;
        repeatCount_ = 1;
    }
    candidates_ = holding_[c & kDacNibbleMask];
    matched_[0] = c;
    matchedSize_ = 1;
}

void DictCodec::closeMatchAt(unsigned first)
{
    if (matchedSize_ >= kMinReference)
        writeReference(first, matchedSize_);
    else
        out_.append(std::span<const std::uint8_t>(matched_.data(), matchedSize_));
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
