#pragma once
// The frame of the -best codecs: each stretch of DAC commands is gathered
// whole and handed to writeStretch() when it ends, at a non-DAC command or a
// flush; everything else passes through at once, as the Codec contract asks.
// A stretch longer than kLongestStretch is handed over in parts of that many
// commands (the last part shorter), each parsed on its own, so that what a
// parse holds per command stays bounded whatever the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/Codec.h"
#include "codec/OutputBuffer.h"
#include "codec/PackedFormat.h"

namespace chipcrush {

// Far longer than the stretches of real logs (under 100 commands) and of
// the generated ones (some thousands): only a log of little else but DAC
// commands reaches it, and there a cut costs a few bytes in 256 K commands.
inline constexpr std::size_t kLongestStretch = std::size_t{1} << 18;

class StretchCodec : public Codec {
public:
    explicit StretchCodec(OutputBuffer& out) : out_(out) {}

    void writeByte(std::uint8_t b) override { out_.append(b); }
    void putCommand(std::uint8_t c) override
    {
        if (format::isDacCommand(c)) {
            stretch_.push_back(c);
            if (stretch_.size() == kLongestStretch)
                writePart(false);
            return;
        }
        flush();
        out_.append(c);
    }
    // The walk's bulk calls, with the same effect as one call per byte.
    void putDacCommands(std::span<const std::uint8_t> commands)
    {
        while (stretch_.size() + commands.size() >= kLongestStretch) {
            const std::size_t take = kLongestStretch - stretch_.size();
            if (stretch_.empty()) {
                writeStretch(commands.first(take), false);  // a whole part at once: no copy
            } else {
                stretch_.insert(stretch_.end(), commands.begin(), commands.begin() + static_cast<std::ptrdiff_t>(take));
                writePart(false);
            }
            cut_ = true;
            commands = commands.subspan(take);
        }
        stretch_.insert(stretch_.end(), commands.begin(), commands.end());
    }
    void putOtherCommands(std::span<const std::uint8_t> commandsAndOperands)
    {
        flush();
        out_.append(commandsAndOperands);
    }
    void flush() override
    {
        if (!stretch_.empty() || cut_)
            writePart(true);
    }

protected:
    // Writes one stretch (DAC commands only), or a part of one: `ends` is
    // false while more parts of the same stretch follow. A stretch's last
    // part may be empty when the stretch is a whole number of parts long;
    // every other holds at least one command.
    virtual void writeStretch(std::span<const std::uint8_t> stretch, bool ends) = 0;
    OutputBuffer& out() noexcept { return out_; }

private:
    void writePart(bool ends)
    {
        writeStretch(stretch_, ends);
        stretch_.clear();
        cut_ = !ends;
    }

    OutputBuffer& out_;
    std::vector<std::uint8_t> stretch_;
    bool cut_ = false;  // parts of the stretch have gone to writeStretch()
};

}  // namespace chipcrush
