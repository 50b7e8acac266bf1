#pragma once
// Dictionary codec (mode 2). Builds a dictionary of 256 DAC commands from the
// stream itself and replaces stretches that read from consecutive positions
// by dictionary references (codec/PackedFormat.h). The final dictionary is
// stored in front of the stream, so a reference may name positions that the
// very stretch it stands for is filling.
//
// The candidates of a match are examined in ascending order of position
// (their order of creation). Instead of visiting them one by one, each command
// tests all of them at once against the set of positions holding it; the
// order rules then only need the lowest and highest members.
//
// Each DAC command meets one of three cases: a match is in progress
// (extendMatch), the command before it started a match but stands nowhere in
// the full dictionary (writeAfterAbsentStart), or it starts a match
// (startMatch).

#include <array>
#include <cstdint>
#include <span>

#include "codec/Codec.h"
#include "codec/PackedFormat.h"
#include "codec/PositionSet.h"

namespace chipcrush {

class DictCodec final : public Codec {
public:
    // Appends to `out`, which must outlive the codec. The dictionary starts empty.
    explicit DictCodec(OutputBuffer& out);
    // Goes on from `from`'s state, appending to `out`: taken where nothing
    // is pending (after a non-DAC command), it writes what `from` would.
    // Once the dictionary is full that state is the dictionary alone, so
    // the rest of a stream may be cut there and packed in parts side by side.
    DictCodec(OutputBuffer& out, const DictCodec& from);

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

    // Takes a stretch of DAC commands (each in 0x80..0x8F) and writes exactly
    // what one putCommand() per command would. The commands written plainly
    // are runs of the stretch itself, so they go out in one append each.
    void putDacCommands(std::span<const std::uint8_t> commands);

    // Takes whole non-DAC commands, each followed by its operands, and writes
    // exactly what one putCommand() per command and one writeByte() per
    // operand would: the match in progress closed, then the bytes unchanged.
    void putOtherCommands(std::span<const std::uint8_t> commandsAndOperands)
    {
        closeMatch();
        out_.append(commandsAndOperands);
    }

    // Closes the match in progress. The dictionary does not change.
    void flush() override { closeMatch(); }

    // Right after putOtherCommands(), a stretch of at most this many DAC
    // commands that another non-DAC command ends is written unchanged, so the
    // walk may hand it over inside putOtherCommands() with the commands
    // around it: once the dictionary is full it never changes again (nor
    // does the repeat count), and a stretch too short for a reference stays
    // plain. None while the dictionary fills, since every command may be stored.
    [[nodiscard]] std::size_t plainDacStretch() const noexcept
    {
        return stored_ == format::kDictionarySize ? format::kMinReference - 1 : 0;
    }

    // All 256 entries are stored: they never change again.
    [[nodiscard]] bool full() const noexcept { return stored_ == format::kDictionarySize; }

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
            writeAfterAbsentStart(c);
        else
            startMatch(c);
    }

    // A match is in progress: `c` extends it, or closes it.
    void extendMatch(std::uint8_t c)
    {
        matched_[matchedSize_++] = c;
        const unsigned m = matchedSize_;
        // candidates_ holds, for each candidate p, the position p + m - 1 it looks at.
        const PositionSet agree = candidates_ & holding_[c & format::kDacNibbleMask];
        if (m == format::kMaxReference || (stored_ < format::kDictionarySize && !(candidates_ & empty_).none())) {
            extendAtLimit(c);
            return;
        }
        if (!agree.none()) {
            candidates_ = agree.advanced();  // the failing ones drop out, never the last
            return;
        }
        // Every candidate failed; the last one left stands alone and closes
        // (its position matters only to a reference).
        closeWithout(c, m > format::kMinReference ? startsOf(candidates_, m - 1).highest() : 0);
    }

    // extendMatch() when some candidate meets the unfilled end or the match is full.
    void extendAtLimit(std::uint8_t c);
    // The command that started the match is nowhere in the full dictionary:
    // it and `c` go out plainly.
    void writeAfterAbsentStart(std::uint8_t c);
    // `c` starts a new match, unless it is a copy the repeat limit refuses.
    void startMatch(std::uint8_t c);
    // Stores `c` while the dictionary has room; gives the candidates of a
    // match that starts with it. The start of a match on both paths.
    [[nodiscard]] PositionSet storeAndStart(std::uint8_t c)
    {
        if (stored_ < format::kDictionarySize) {
            store(c, empty_.lowest());
            lastEntry_ = c;
            repeatCount_ = 1;
        }
        return holding_[c & format::kDacNibbleMask].advanced();
    }

    // The start positions of a candidate set that looks `advance` positions on.
    [[nodiscard]] static PositionSet startsOf(const PositionSet& looking, unsigned advance)
    {
        return looking.rotatedBack(advance);
    }

    // Writes the match as a reference from its first candidate, or its
    // commands as they are when too short; no match is left.
    void closeMatch()
    {
        // Nothing is open after most stretches (and then no candidate is
        // left either): no call, no set to clear, before every plain run.
        if (matchedSize_ == 0)
            return;
        closeMatchAt(matchedSize_ >= format::kMinReference ? startsOf(candidates_, matchedSize_).lowest() : 0);
    }
    void closeMatchAt(unsigned first);
    // Closes the match without its last command `c`, from `first`; then `c`.
    void closeWithout(std::uint8_t c, unsigned first);
    void writeReference(unsigned first, unsigned count);
    // Only the three bytes of a reference; the match state is the caller's.
    void appendReference(unsigned first, unsigned count);
    // The commands of a match too short for a reference (at most 3).
    void writePlain();
    void store(std::uint8_t c, unsigned k);
    // Counts a store of `c`, or a copy of it refused or passed over.
    void countRepeat(std::uint8_t c);
    [[nodiscard]] bool refused(std::uint8_t c) const { return lastEntry_ == c && repeatCount_ >= format::kRepeatLimit; }
    // A match cannot start with a copy the repeat limit refuses: counted
    // here, written plainly by the caller. True when `c` is such a copy.
    [[nodiscard]] bool refusedStart(std::uint8_t c)
    {
        if (!refused(c))
            return false;
        countRepeat(c);
        return true;
    }

    OutputBuffer& out_;
    std::int32_t repeatCount_ = 0;
    std::uint16_t lastEntry_ = format::kEmptyEntry;
    DictionaryEntries entries_;
    std::array<std::uint8_t, format::kMaxReference> matched_{};
    unsigned matchedSize_ = 0;
    // The candidates in ascending order of position (their order of creation),
    // each held as the position it looks at next: p + size of matched_. So
    // one AND per command tests them all, and one shift moves them on.
    PositionSet candidates_;
    // Where each DAC command (by its low nibble) stands, and the empty positions.
    std::array<PositionSet, format::kDacNibbleMask + 1> holding_{};
    PositionSet empty_ = PositionSet::below(format::kDictionarySize);
    unsigned stored_ = 0;  // filled positions; the dictionary is full at 256
    // Bit v: no position of the full dictionary holds 0x80 + v (0 until full).
    // Such a command starts a match without candidates, so it and the next
    // command go out plainly: one test instead of startMatch() then
    // writeAfterAbsentStart().
    std::uint16_t absentFromFull_ = 0;
};

}  // namespace chipcrush
