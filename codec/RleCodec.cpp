#include "codec/RleCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "codec/DacKernels.h"

namespace chipcrush {

using namespace format;

namespace {

namespace kernel = kernels::selected;

}  // namespace

RleCodec::RleCodec(OutputBuffer& out) : out_(out) {}

void RleCodec::putDacCommands(std::span<const std::uint8_t> commands)
{
    std::size_t i = 0;
    while (i < commands.size()) {
        const std::span<const std::uint8_t> rest = commands.subspan(i);
        if (rest[0] == last_)
            i += appendCopies(rest);
        else if (runLength_ >= kShortestRun || size_ >= kWriteAtStretch) {
            putDac(rest[0]);  // a new command after a run or a full stretch: a write may be due
            ++i;
        } else
            i += appendMixed(rest);
    }
}

// More copies of the last command only ever append, until the run is full.
std::size_t RleCodec::appendCopies(std::span<const std::uint8_t> commands)
{
    const auto room = static_cast<std::size_t>(static_cast<int>(kMaxRun) - runLength_);
    const std::size_t copies = kernel::leadingCopies(commands.first(std::min(commands.size(), room)), last_);
    if (copies == 0) {
        putDac(commands[0]);  // the copy after a full run starts the next one
        return 1;
    }
    std::memset(pending_.data() + size_, last_, copies);
    size_ += static_cast<unsigned>(copies);
    runLength_ += static_cast<int>(copies);
    return copies;
}

// With no run of three in progress and the stretch short of the write size,
// each new command is a plain append until three identical ones end a run
// (commands[0] differs from the last one, so no run can end before
// commands[2]).
std::size_t RleCodec::appendMixed(std::span<const std::uint8_t> commands)
{
    const std::size_t room = kWriteAtStretch - size_;
    // The copy may run past `count`, within the room: pending_ is read only up to size_.
    const std::size_t count =
        kernel::firstTripleEndCopying(commands.first(std::min(commands.size(), room)), pending_.data() + size_);
    size_ += static_cast<unsigned>(count);
    last_ = commands[count - 1];
    runLength_ = count >= 2 && commands[count - 2] == last_ ? 2 : 1;
    return count;
}

void RleCodec::writePending(unsigned n)
{
    writeStretch(n);
    if (runLength_ >= kShortestRun) {
        std::uint8_t* code = out_.room(kRunCodeBytes);
        code[0] = runCode(pending_[n]);
        code[1] = static_cast<std::uint8_t>(runLength_ - 1);
        out_.advance(kRunCodeBytes);
    }
    size_ = 0;
    last_ = 0;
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
    // Straight into the output: packPairs may write kPairSlack bytes past
    // the payload, into room that the next append overwrites.
    static_assert(kMaxNibbleStretch + 2 * kernel::kPairSlack <= kPendingCapacity, "packPairs reads past the stretch");
    const unsigned length = nibblePayloadLength(n);
    std::uint8_t* block = out_.room(kNibbleBlockHeaderBytes + kMaxNibblePayload + kernel::kPairSlack);
    block[0] = kNibbleBlock;
    block[1] = static_cast<std::uint8_t>(length);
    std::uint8_t* payload = block + kNibbleBlockHeaderBytes;
    kernel::packPairs(pending_.data(), n / 2, payload);
    if (n % 2 != 0)
        payload[length - 1] = pending_[n - 1];
    out_.advance(kNibbleBlockHeaderBytes + length);
}

}  // namespace chipcrush
