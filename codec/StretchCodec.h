#pragma once
// The frame of the -best codecs: each stretch of DAC commands is gathered
// whole and handed to writeStretch() when it ends, at a non-DAC command or a
// flush; everything else passes through at once, as the Codec contract asks.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/Codec.h"
#include "codec/OutputBuffer.h"
#include "codec/PackedFormat.h"

namespace chipcrush {

class StretchCodec : public Codec {
public:
    explicit StretchCodec(OutputBuffer& out) : out_(out) {}

    void writeByte(std::uint8_t b) override { out_.append(b); }
    void putCommand(std::uint8_t c) override
    {
        if (format::isDacCommand(c)) {
            stretch_.push_back(c);
            return;
        }
        flush();
        out_.append(c);
    }
    // The walk's bulk calls, with the same effect as one call per byte.
    void putDacCommands(std::span<const std::uint8_t> commands)
    {
        stretch_.insert(stretch_.end(), commands.begin(), commands.end());
    }
    void putOtherCommands(std::span<const std::uint8_t> commandsAndOperands)
    {
        flush();
        out_.append(commandsAndOperands);
    }
    void flush() override
    {
        if (stretch_.empty())
            return;
        writeStretch(stretch_);
        stretch_.clear();
    }

protected:
    // Writes one whole stretch (DAC commands only, at least one).
    virtual void writeStretch(std::span<const std::uint8_t> stretch) = 0;
    OutputBuffer& out() noexcept { return out_; }

private:
    OutputBuffer& out_;
    std::vector<std::uint8_t> stretch_;
};

}  // namespace chipcrush
