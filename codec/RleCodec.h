#pragma once
// Run-length codec (mode 1): repeated DAC commands become run codes, mixed
// stretches become nibble blocks (two commands per byte), both laid out in
// driver/PackedFormat.h. Everything else passes through unchanged.
//
// A stretch of DAC commands ends at a non-DAC command or a flush; the codec
// decides while the stretch grows and writes at the latest when it ends. The
// hot path is inline so that a walk templated on RleCodec inlines it.

#include <cstdint>
#include <vector>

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
        if (!pending_.empty() && c == pending_.back()) {
            if (runLength_ == static_cast<int>(format::kMaxRun))
                emitPending(true);
            pending_.push_back(c);
            ++runLength_;
            return;
        }
        emitPending(false);
        pending_.push_back(c);
        runLength_ = 1;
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

    // `final`: the stretch has ended and everything must be written; else a
    // different DAC command is about to join `pending`. The decision needs
    // only n and L; the bytes are built in writePending().
    void emitPending(bool final)
    {
        const auto size = static_cast<unsigned>(pending_.size());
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

    OutputBuffer& out_;
    std::vector<std::uint8_t> pending_;  // DAC commands not yet written
    int runLength_ = 0;                  // identical commands at the end of pending_
};

}  // namespace chipcrush
