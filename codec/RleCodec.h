#pragma once
// Run-length codec (mode 1): repeated DAC commands become run codes, mixed
// stretches become nibble blocks (two commands per byte), both laid out in
// driver/PackedFormat.h. Everything else passes through unchanged.
//
// A stretch of DAC commands ends at a non-DAC command or a flush; the codec
// decides while the stretch grows and writes at the latest when it ends. The
// hot path is inline so that a walk templated on RleCodec inlines it.

#include <array>
#include <cstdint>
#include <span>

#include "codec/Codec.h"
#include "driver/PackedFormat.h"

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
        putDacCommands(std::span<const std::uint8_t>(&c, 1));
    }

    // A stretch of DAC commands, written exactly as one putCommand() each
    // would. The pending count and run length stay in locals for the
    // stretch: kept in members, every byte stored into pending_ would make
    // the compiler reload them.
    void putDacCommands(std::span<const std::uint8_t> commands)
    {
        unsigned size = pendingSize_;
        int run = runLength_;
        for (const std::uint8_t c : commands) {
            if (size != 0 && c == pending_[size - 1]) {
                if (run == static_cast<int>(format::kMaxRun)) {
                    emitAt(size, run, true);
                }
                pending_[size++] = c;
                ++run;
                continue;
            }
            if (size != 0 && writesNow(size, run))
                emitAt(size, run, false);
            pending_[size++] = c;
            run = 1;
        }
        pendingSize_ = size;
        runLength_ = run;
    }

    // Writes everything pending.
    void flush() override { emitPending(true); }

    // The run-length codec has no dictionary.
    [[nodiscard]] const DictionaryEntries* dictionary(int) const override { return nullptr; }

private:
    // A trailing run counts as a run code only from this length on.
    static constexpr int kShortestRun = static_cast<int>(format::kMinRun);
    // An absorbed run grows the stretch to n + runLength + 1 commands, and one
    // more copy of the arriving command still counts in the stretch at the
    // next decision (a pair is no run): so n + runLength + 2 must fit a block.
    static constexpr unsigned kGrowthAfterAbsorbing = 2;

    // Whether emitPending(false) writes anything for this pending state: the
    // decision needs only n and L; the bytes are built in writePending().
    [[nodiscard]] static bool writesNow(unsigned size, int runLength)
    {
        const unsigned run = runLength >= kShortestRun ? static_cast<unsigned>(runLength) : 0;
        const unsigned n = size - run;  // the stretch in front of a run code
        if (run != 0 && n == 0)
            return true;  // a pure run is written at once, final or not
        return n >= format::kMinNibbleStretch &&
               (format::nibblePayloadLength(n) >= format::kNibbleWritePayload ||
                (run != 0 && n + run + kGrowthAfterAbsorbing > format::kMaxNibbleStretch));
    }

    // `final`: the stretch has ended and everything must be written; else a
    // different DAC command is about to join `pending`.
    void emitPending(bool final)
    {
        if (pendingSize_ == 0 || !(final || writesNow(pendingSize_, runLength_)))
            return;
        const unsigned run = runLength_ >= kShortestRun ? static_cast<unsigned>(runLength_) : 0;
        writePending(pendingSize_ - run);
    }

    // emitPending() for the state held in putDacCommands()'s locals.
    void emitAt(unsigned& size, int& run, bool final)
    {
        pendingSize_ = size;
        runLength_ = run;
        emitPending(final);
        size = pendingSize_;
        run = runLength_;
    }

    // Writes the first `n` pending commands as a stretch, then the trailing
    // run code if any; empties `pending`.
    void writePending(unsigned n);
    void writeStretch(unsigned n);
    void writeNibbleBlock(unsigned n);

    OutputBuffer& out_;
    // DAC commands not yet written: a stretch never passes a block's worth of
    // commands, and a run of at most kMaxRun follows it.
    std::array<std::uint8_t, format::kMaxNibbleStretch + format::kMaxRun> pending_{};
    unsigned pendingSize_ = 0;
    int runLength_ = 0;  // identical commands at the end of pending_
};

}  // namespace chipcrush
