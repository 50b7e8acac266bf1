#pragma once
// Run-length mode at its smallest: each stretch of DAC commands is written
// with the fewest bytes that plain commands, run codes and nibble blocks
// allow (layouts in codec/PackedFormat.h). The codec gathers a stretch until
// a non-DAC command or a flush ends it, then parses it exactly.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/OutputBuffer.h"
#include "codec/RleCodec.h"
#include "codec/StretchCodec.h"

namespace chipcrush {

// The exact shortest parse of one stretch, in O(1) amortised per command.
// Reused from stretch to stretch so that its tables are allocated once.
class OptimalRleParser {
public:
    // Bytes of the shortest encoding of `stretch` (each command 0x80..0x8F).
    [[nodiscard]] std::uint64_t size(std::span<const std::uint8_t> stretch);
    // Appends that encoding to `out`.
    void write(std::span<const std::uint8_t> stretch, OutputBuffer& out);

private:
    enum class Step : std::uint8_t { Plain, Run, Block };
    struct Choice {
        Step step;
        std::uint16_t length;  // commands the last code of the prefix covers
    };

    void parse(std::span<const std::uint8_t> stretch);

    // cost_[i]: bytes of the best encoding of the first i commands.
    std::vector<std::uint64_t> cost_;
    std::vector<Choice> choice_;
    std::vector<Choice> codes_;  // the codes of one parse, last first
    // Candidate block starts j of each parity, f(j) = 2 cost(j) - j
    // increasing from front to back: a vector per parity used as a
    // monotone queue, its front an index that only moves on (the parse's
    // starts leave it there; it is cleared for the next stretch).
    std::vector<std::size_t> deque_[2];
};

// A stretch that comes in parts (codec/StretchCodec.h) is written as the
// smaller of its parts' parses and the plain codec's encoding of it whole,
// so that -best is never larger than the mode without it.
class OptimalRleCodec final : public StretchCodec {
public:
    explicit OptimalRleCodec(OutputBuffer& out) : StretchCodec(out), plain_(plainOut_) {}
    [[nodiscard]] const DictionaryEntries* dictionary(int) const override { return nullptr; }

private:
    void writeStretch(std::span<const std::uint8_t> stretch, bool ends) override
    {
        if (ends && parts_.empty()) {
            parser_.write(stretch, out());  // a whole stretch, the common case
            return;
        }
        parser_.write(stretch, parts_);
        plain_.putDacCommands(stretch);
        if (!ends)
            return;
        plain_.flush();
        out().append(parts_.size() <= plainOut_.size() ? parts_.bytes() : plainOut_.bytes());
        (void)parts_.release();
        (void)plainOut_.release();
    }

    OptimalRleParser parser_;
    OutputBuffer parts_;     // the parts' parses of a stretch that comes in parts
    OutputBuffer plainOut_;  // and the plain codec's encoding of it, until it ends
    RleCodec plain_;
};

}  // namespace chipcrush
