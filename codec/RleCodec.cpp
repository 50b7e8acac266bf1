#include "codec/RleCodec.h"

#include <array>
#include <span>

namespace chipcrush {

using namespace format;

RleCodec::RleCodec(OutputBuffer& out) : out_(out)
{
    // A stretch never passes a block's worth of commands, and a run of at most
    // kMaxRun follows it: pending_ never reallocates.
    pending_.reserve(kMaxNibbleStretch + kMaxRun);
}

void RleCodec::writePending(unsigned n)
{
    writeStretch(n);
    if (runLength_ >= kShortestRun) {
        out_.append(runCode(pending_[n]));
        out_.append(static_cast<std::uint8_t>(runLength_ - 1));
    }
    pending_.clear();
    runLength_ = 0;
}

void RleCodec::writeStretch(unsigned n)
{
    if (n < kMinNibbleStretch) {
        out_.append(std::span<const std::uint8_t>(pending_.data(), n));
        return;
    }
    if (n % 2 == 0 && pending_[n - 1] == kAmbiguousPairEnd) {
        // A last pair byte 0x8X reads as the one command 0x8X: the block stops
        // one command short and the 0x88 follows it plainly.
        writeStretch(n - 1);
        out_.append(kAmbiguousPairEnd);
        return;
    }
    writeNibbleBlock(n);
}

void RleCodec::writeNibbleBlock(unsigned n)
{
    std::array<std::uint8_t, 2 + kMaxNibblePayload> block;
    const unsigned length = nibblePayloadLength(n);
    block[0] = kNibbleBlock;
    block[1] = static_cast<std::uint8_t>(length);
    std::uint8_t* payload = block.data() + 2;
    for (unsigned j = 0; j < n / 2; ++j)
        payload[j] = nibblePair(pending_[2 * j], pending_[2 * j + 1]);
    if (n % 2 != 0)
        payload[length - 1] = pending_[n - 1];
    out_.append(std::span<const std::uint8_t>(block.data(), 2 + length));
}

}  // namespace chipcrush
