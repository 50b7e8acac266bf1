#pragma once
// Dictionary codec (mode 2). Builds a dictionary of 256 DAC commands from the
// stream itself and replaces stretches that read from consecutive positions
// by dictionary references (driver/PackedFormat.h). The final dictionary is
// stored in front of the stream, so a reference may name positions that the
// very stretch it stands for is filling.
//
// The candidates of a match are kept as a set of start positions, examined
// in ascending order (their order of creation). Instead of visiting them one
// by one, each command tests all of them at once against the set of
// positions holding it, rotated back by the match length; the order rules
// then only need the lowest and highest members. The hot path is inline so
// that a walk templated on DictCodec inlines it.

#include <array>
#include <cstdint>

#include "codec/Codec.h"
#include "codec/PositionSet.h"
#include "driver/PackedFormat.h"

namespace chipcrush {

class DictCodec final : public Codec {
public:
    // Appends to `out`, which must outlive the codec. The dictionary starts empty.
    explicit DictCodec(OutputBuffer& out);

    // Appends `b` unchanged, at once.
    void writeByte(std::uint8_t b) override { out_.append(b); }

    // A DAC command goes into the match machinery; any other byte first
    // closes the match in progress, then is written itself.
    void putCommand(std::uint8_t c) override
    {
        if (format::isDacCommand(c)) {
            encode(c);
            return;
        }
        flush();
        out_.append(c);
    }

    // Closes the match in progress. The dictionary does not change.
    void flush() override { closeMatch(); }

    // The 256 entries (format::kEmptyEntry where never filled) for flag 0;
    // nullptr for any other flag.
    [[nodiscard]] const DictionaryEntries* dictionary(int flag) const override
    {
        return flag == 0 ? &entries_ : nullptr;
    }

private:
    static constexpr unsigned kPositionMask = format::kDictionarySize - 1;

    void encode(std::uint8_t c)
    {
        if (!candidates_.none())
            extendMatch(c);
        else if (matchedSize_ != 0)
            writeUnmatched(c);
        else
            startMatch(c);
    }

    // Case A: a match is in progress.
    void extendMatch(std::uint8_t c)
    {
        matched_[matchedSize_++] = c;
        const unsigned m = matchedSize_;
        // Candidate p looks at position p + m - 1.
        const PositionSet agree = candidates_ & holding_[c & format::kDacNibbleMask].rotatedBack(m - 1);
        PositionSet open;  // candidates at the unfilled end of the dictionary
        if (!empty_.none())
            open = candidates_ & empty_.rotatedBack(m - 1);
        if (m < format::kMaxReference && open.none()) {
            if (!agree.none()) {
                candidates_ = agree;  // the failing ones drop out, never the last
                return;
            }
            // Every candidate failed; the last one left stands alone and closes.
            closeWithout(c, candidates_.highest());
            return;
        }
        extendAtLimit(c, agree, open);
    }

    // Case A when some candidate meets the unfilled end or the match is full.
    void extendAtLimit(std::uint8_t c, const PositionSet& agree, const PositionSet& open);
    // Case B: the command that started the match is nowhere in a full dictionary.
    void writeUnmatched(std::uint8_t c);
    // Case C: `c` starts a new match.
    void startMatch(std::uint8_t c);

    // Writes the match as a reference from candidates_'s lowest member, or
    // its commands as they are when too short; no match is left.
    void closeMatch() { closeMatchAt(candidates_.none() ? 0 : candidates_.lowest()); }
    void closeMatchAt(unsigned first);
    // Closes the match without its last command `c`, from `first`; then `c`.
    void closeWithout(std::uint8_t c, unsigned first);
    void writeReference(unsigned first, unsigned count);
    void store(std::uint8_t c, unsigned k);
    // Counts a store of `c`, or a copy of it refused or passed over.
    void countRepeat(std::uint8_t c);
    [[nodiscard]] bool refused(std::uint8_t c) const { return lastEntry_ == c && repeatCount_ >= format::kRepeatLimit; }

    OutputBuffer& out_;
    std::int32_t repeatCount_ = 0;
    std::uint16_t lastEntry_ = format::kEmptyEntry;
    DictionaryEntries entries_;
    std::array<std::uint8_t, format::kMaxReference> matched_{};
    unsigned matchedSize_ = 0;
    PositionSet candidates_;
    // Where each DAC command (by its low nibble) stands, and the empty positions.
    std::array<PositionSet, format::kDacNibbleMask + 1> holding_{};
    PositionSet empty_ = PositionSet::below(format::kDictionarySize);
};

}  // namespace chipcrush
