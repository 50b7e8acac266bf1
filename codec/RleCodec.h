#pragma once
// Run-length codec (mode 1): repeated DAC commands become run codes, mixed
// stretches become nibble blocks (two commands per byte), both laid out in
// codec/PackedFormat.h. Everything else passes through unchanged.
//
// A stretch of DAC commands ends at a non-DAC command or a flush; the codec
// decides while the stretch grows and writes at the latest when it ends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/Codec.h"
#include "codec/PackedFormat.h"

namespace chipcrush {

class RleCodec final : public Codec {
public:
    // Appends to `out`, which must outlive the codec.
    explicit RleCodec(OutputBuffer& out);

    // Appends `b` unchanged, at once.
    void writeByte(std::uint8_t b) override { out_.append(b); }

    // A DAC command joins `pending`; any other byte first writes everything
    // pending, then itself.
    void putCommand(std::uint8_t c) override
    {
        if (!format::isDacCommand(c)) {
            emitPending(true);
            out_.append(c);
            return;
        }
        putDac(c);
    }

    // Takes a stretch of DAC commands (each in 0x80..0x8F) and writes exactly
    // what one putCommand() per command would, copying the stretch in bulk
    // wherever a plain append is all that can happen.
    void putDacCommands(std::span<const std::uint8_t> commands);

    // Takes whole non-DAC commands, each followed by its operands, and writes
    // exactly what one putCommand() per command and one writeByte() per
    // operand would: everything pending, then the bytes unchanged.
    void putOtherCommands(std::span<const std::uint8_t> commandsAndOperands)
    {
        emitPending(true);
        out_.append(commandsAndOperands);
    }

    // Writes everything pending.
    void flush() override { emitPending(true); }

    // Right after putOtherCommands(), a stretch of at most this many DAC
    // commands that another non-DAC command ends is written unchanged (too
    // short for a run code or a nibble block), so the walk may hand it over
    // inside putOtherCommands() with the commands around it.
    [[nodiscard]] static constexpr std::size_t plainDacStretch() noexcept { return format::kMinRun - 1; }

    // The run-length codec has no dictionary.
    [[nodiscard]] const DictionaryEntries* dictionary(int) const override { return nullptr; }

private:
    struct DacState {
        unsigned size;
        int runLength;
        std::uint8_t last;
    };

    void putDac(std::uint8_t c)
    {
        DacState state{size_, runLength_, last_};
        putDac(c, state);
        store(state);
    }

    void putDac(std::uint8_t c, DacState& state)
    {
        // Without a branch on whether c repeats the last command (DAC waits
        // alternate unpredictably), one rarely taken test keeps the usual
        // command off the slow path.
        const int same = c == state.last;
        const int run = state.runLength;
        const bool slow = (same & (run == static_cast<int>(format::kMaxRun))) |
                          ((same ^ 1) & ((run >= kShortestRun) | (state.size >= kWriteAtStretch)));
        if (slow) [[unlikely]] {
            store(state);
            emitPending(same != 0);  // a 257th copy ends the stretch; else a new command joins
            state = DacState{size_, runLength_, last_};
        }
        pending_[state.size++] = c;
        state.runLength = (state.runLength & -same) + 1;  // one more copy, or a new run
        state.last = c;
    }

    // Bulk steps of putDacCommands(); each takes a prefix of `commands` and
    // returns its length (at least 1).
    std::size_t appendCopies(std::span<const std::uint8_t> commands);
    std::size_t appendMixed(std::span<const std::uint8_t> commands);

    void store(const DacState& state)
    {
        size_ = state.size;
        runLength_ = state.runLength;
        last_ = state.last;
    }

    // A stretch without a run is written when a new command arrives only from
    // this length on (payload kNibbleWritePayload); shorter ones keep growing.
    static constexpr unsigned kWriteAtStretch = 2 * format::kNibbleWritePayload - 1;
    static_assert(format::nibblePayloadLength(kWriteAtStretch) == format::kNibbleWritePayload &&
                  format::nibblePayloadLength(kWriteAtStretch - 1) < format::kNibbleWritePayload);
    // A trailing run counts as a run code only from this length on.
    static constexpr int kShortestRun = static_cast<int>(format::kMinRun);
    // An absorbed run grows the stretch to n + runLength + 1 commands, and one
    // more copy of the arriving command still counts in the stretch at the
    // next decision (a pair is no run): so n + runLength + 2 must fit a block.
    static constexpr unsigned kGrowthAfterAbsorbing = 2;

    // `final`: the stretch has ended and everything must be written; else a
    // different DAC command is about to join `pending`. The decision needs
    // only n and L; the bytes are built in writePending().
    void emitPending(bool final)
    {
        const unsigned size = size_;
        const unsigned run = runLength_ >= kShortestRun ? static_cast<unsigned>(runLength_) : 0;
        const unsigned n = size - run;  // the stretch in front of a run code
        if (run != 0 && n == 0) {
            writePending(0);  // a pure run is written at once, final or not
            return;
        }
        if (n >= format::kMinNibbleStretch) {
            if (final || format::nibblePayloadLength(n) >= format::kNibbleWritePayload ||
                (run != 0 && n + run + kGrowthAfterAbsorbing > format::kMaxNibbleStretch))
                writePending(n);
            return;
        }
        if (final && size != 0)
            writePending(n);
    }

    // Writes the first `n` pending commands as a stretch, then the trailing
    // run code if any; empties `pending`.
    void writePending(unsigned n);
    void writeStretch(unsigned n);
    void writeNibbleBlock(unsigned n);

    // A stretch never passes a block's worth of commands before it is
    // written, and a run of at most kMaxRun follows it.
    static constexpr unsigned kPendingCapacity = format::kMaxNibbleStretch + format::kMaxRun;

    OutputBuffer& out_;
    // The DAC commands received and not yet written: pending_[0, size_).
    std::array<std::uint8_t, kPendingCapacity> pending_{};
    unsigned size_ = 0;
    std::uint8_t last_ = 0;  // pending_[size_ - 1]; 0 (no DAC command) when nothing is pending
    int runLength_ = 0;      // identical commands at the end of pending_
};

}  // namespace chipcrush
