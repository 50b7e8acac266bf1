#pragma once
// The walk over the VGM stream that every pack runs: it feeds the codec
// the DAC stretches and the other commands, draws the progress bar and
// refuses a stream cut short.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <span>

#include "chipcrush/Packer.h"
#include "chipcrush/Result.h"
#include "codec/DacKernels.h"
#include "codec/OutputBuffer.h"
#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::packing {

constexpr unsigned kProgressSteps = 10;

inline Error truncatedAt(std::uint64_t commandPos)
{
    return error<Msg::StreamTruncatedAt>(static_cast<std::size_t>(commandPos));
}

inline Error missingEnd()
{
    return error<Msg::StreamMissingEnd>();
}

// The progress bar: one character each time pos * 10 / fileSize passes the
// count drawn so far, at most one per command. The next threshold is kept
// so that the per-command test is a compare, not a division.
class ProgressBar {
public:
    ProgressBar(const ProgressFn& draw, std::uint32_t fileSize) : draw_(draw), fileSize_(fileSize) { aim(); }
    // A bar that goes on from where `from` stands, drawing with `draw`.
    ProgressBar(const ProgressFn& draw, const ProgressBar& from)
        : draw_(draw), fileSize_(from.fileSize_), next_(from.next_), dots_(from.dots_)
    {
    }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Characters drawn so far.
    [[nodiscard]] unsigned dots() const noexcept { return dots_; }

    void update(std::uint64_t pos)
    {
        if (pos >= next_) {
            step();
            aim();
        }
    }

    // The first position at which update() draws again.
    [[nodiscard]] std::uint64_t nextPosition() const noexcept { return next_; }

    void finish()
    {
        while (dots_ < kProgressSteps)
            step();
    }

private:
    void step()
    {
        ++dots_;
        if (draw_)
            draw_();
    }

    // Smallest pos with pos * 10 / fileSize > dots, in 64 bits so that no
    // size wraps the product.
    void aim()
    {
        next_ = dots_ >= kProgressSteps
                    ? UINT64_MAX
                    : (static_cast<std::uint64_t>(dots_ + 1) * fileSize_ + kProgressSteps - 1) / kProgressSteps;
    }

    const ProgressFn& draw_;
    std::uint64_t fileSize_;
    std::uint64_t next_ = 0;
    unsigned dots_ = 0;
};

// A codec may take a stretch of DAC commands at once, as long as it writes
// exactly what one putCommand() per command would.
template <class ConcreteCodec> void feedDacCommands(ConcreteCodec& codec, std::span<const std::uint8_t> commands)
{
    if constexpr (requires { codec.putDacCommands(commands); }) {
        codec.putDacCommands(commands);
    } else {
        for (const std::uint8_t c : commands)
            codec.putCommand(c);
    }
}

// Whole non-DAC commands, each followed by its operands: in one call when
// the codec takes them so, else one putCommand() or writeByte() per byte.
// `length` gives the bytes of the command at the front of a span.
template <class ConcreteCodec, class CommandLength>
void feedOtherCommands(ConcreteCodec& codec, std::span<const std::uint8_t> bytes, CommandLength length)
{
    if constexpr (requires { codec.putOtherCommands(bytes); }) {
        codec.putOtherCommands(bytes);
    } else {
        while (!bytes.empty()) {
            const std::size_t commandLength = length(bytes);
            codec.putCommand(bytes[0]);
            for (const std::uint8_t b : bytes.subspan(1, commandLength - 1))
                codec.writeByte(b);
            bytes = bytes.subspan(commandLength);
        }
    }
}

// Bytes of each command whose operands have a fixed length, operands
// included; 0 for DAC commands, the end command and data blocks. Derived from
// the shared command lengths so that the walk needs one look-up per command.
constexpr std::array<std::uint8_t, 256> makePlainCommandLengths()
{
    std::array<std::uint8_t, 256> lengths{};
    for (unsigned c = 0; c < lengths.size(); ++c) {
        const auto command = static_cast<std::uint8_t>(c);
        if (!format::isDacCommand(command) && command != vgm::kEndCommand)
            lengths[c] = static_cast<std::uint8_t>(vgm::fixedLength(command));
    }
    return lengths;
}
inline constexpr std::array<std::uint8_t, 256> kPlainCommandLength = makePlainCommandLengths();

[[nodiscard]] inline bool isPlainCommand(std::uint8_t c)
{
    return kPlainCommandLength[c] != 0;
}

// The bytes of the plain command at the front of `command`; 1 for a DAC
// command that rides along with plain ones.
inline std::size_t plainCommandLength(std::span<const std::uint8_t> command)
{
    return std::max<std::size_t>(kPlainCommandLength[command[0]], 1);
}

// A data block is one command with all its bytes.
inline std::size_t wholeLength(std::span<const std::uint8_t> command)
{
    return command.size();
}

// The first position in [from, stop) that holds no DAC command, or stop;
// from itself when stop is not past it.
inline std::size_t dacStretchEnd(std::span<const std::uint8_t> in, std::size_t from, std::size_t stop)
{
    return kernels::selected::dacStretchEnd(in, from, stop);
}

// The end of the commands with fixed operands from `from` on, up to the next
// command of another kind, `stop`, or a command cut short by the end of
// `in`; `from` itself when the first is cut short. Stretches of at most
// `dacStretch` DAC commands between two plain commands before `stop` are
// taken along (the codec writes them unchanged there).
inline std::size_t plainCommandsEnd(std::span<const std::uint8_t> in, std::size_t from, std::size_t stop,
                                    std::size_t dacStretch)
{
    std::size_t pos = from;
    std::size_t length = kPlainCommandLength[in[pos]];
    while (in.size() - pos >= length) {
        pos += length;
        if (pos >= stop)
            break;
        length = kPlainCommandLength[in[pos]];
        if (length != 0)
            continue;
        // A short DAC stretch rides along only when a plain command ends it
        // before `stop`: past `stop` it could go on and become a code.
        std::size_t end = pos;
        const std::size_t limit = std::min(stop, pos + dacStretch + 1);
        while (end < limit && format::isDacCommand(in[end]))
            ++end;
        if (end == pos || end >= limit || kPlainCommandLength[in[end]] == 0)
            break;
        pos = end;
        length = kPlainCommandLength[in[pos]];
    }
    return pos;
}

// How many DAC commands in a row the codec writes unchanged when they stand
// between plain commands; 0 for a codec that says nothing of it.
template <class ConcreteCodec> std::size_t plainDacStretch(const ConcreteCodec& codec)
{
    if constexpr (requires { codec.plainDacStretch(); })
        return codec.plainDacStretch();
    else
        return 0;
}

struct WalkEnd {
    std::uint32_t pos = 0;      // just after the end command, or where the walk was told to stop
    std::uint32_t loopOut = 0;  // output position of the loop point
    bool loopMet = false;       // the walk met the loop point
};

// A walk whose output stays where the codec writes it: no pieces.
struct WholeWalk {
    [[nodiscard]] static constexpr std::uint64_t stopBefore(std::uint64_t) noexcept { return UINT64_MAX; }
    [[nodiscard]] static constexpr std::uint64_t until() noexcept { return UINT64_MAX; }
    template <class ConcreteCodec>
    static void boundary(OutputBuffer&, const ConcreteCodec&, std::uint64_t, std::uint32_t)
    {
    }
};

// Feeds the command stream from the data start to the end command through
// the codec. Templated on the concrete codec so the per-byte calls inline.
// `pieces` sees the output after each run of whole plain commands (where
// nothing is pending in the codec) and may hand it over there, with the
// loop point's place in the output as it stands: `loopOut` until the walk
// meets it.
template <class ConcreteCodec, class Pieces>
Result<WalkEnd> walkStream(std::span<const std::uint8_t> in, const VgmLayout& layout, ConcreteCodec& codec,
                           OutputBuffer& out, ProgressBar& progress, Pieces& pieces, std::uint32_t loopOut)
{
    // Positions in the input fit its size; data block lengths are 64-bit.
    const std::size_t size = in.size();
    std::size_t pos = layout.dataStart;
    WalkEnd end{0, loopOut};

    for (;;) {
        if (pos == pieces.until()) {
            // A segment's end: right after a non-DAC command, nothing pending.
            end.pos = static_cast<std::uint32_t>(pos);
            return end;
        }
        progress.update(pos);
        if (pos == layout.loopPos) {
            // No code may span the loop point: the player jumps there.
            codec.flush();
            end.loopOut = static_cast<std::uint32_t>(out.position());
            end.loopMet = true;
        }
        if (pos >= size)
            return missingEnd();

        const std::size_t commandPos = pos;
        const std::uint8_t c = in[pos];
        // Commands are taken in bulk up to the next one that needs the
        // progress or loop test.
        const auto stop = static_cast<std::size_t>(
            std::min<std::uint64_t>({size, progress.nextPosition(), pieces.stopBefore(commandPos),
                                     layout.loopPos > commandPos ? layout.loopPos : size}));
        if (format::isDacCommand(c)) {
            pos = dacStretchEnd(in, pos + 1, stop);
            feedDacCommands(codec, in.subspan(commandPos, pos - commandPos));
            continue;
        }
        if (isPlainCommand(c)) {
            pos = plainCommandsEnd(in, pos, stop, plainDacStretch(codec));
            if (pos == commandPos)
                return truncatedAt(commandPos);
            feedOtherCommands(codec, in.subspan(commandPos, pos - commandPos), plainCommandLength);
            pieces.boundary(out, codec, pos, end.loopOut);
            continue;
        }
        if (c == vgm::kEndCommand) {
            codec.putCommand(c);
            end.pos = static_cast<std::uint32_t>(pos + 1);
            return end;
        }
        // A data block: 0x66 marker, type, 32-bit size, data. Its length is
        // 64-bit: a size near 2^32 is a block running past the end, never a
        // short one.
        if (size - pos > 1 && in[pos + 1] != vgm::kDataBlockMarker)
            return error<Msg::IllegalDataBlock>(in[pos + 1]);
        const std::uint64_t blockBytes = vgm::commandLength(in.subspan(pos));
        if (blockBytes == 0 || size - pos < blockBytes)
            return truncatedAt(commandPos);
        pos += static_cast<std::size_t>(blockBytes);
        feedOtherCommands(codec, in.subspan(commandPos, pos - commandPos), wholeLength);
        pieces.boundary(out, codec, pos, end.loopOut);
    }
}

// As above from the stream's data start, where a loop point never met keeps
// its place, moved by whatever the output holds in front of the stream
// beyond the header.
template <class ConcreteCodec, class Pieces>
Result<WalkEnd> walkStream(std::span<const std::uint8_t> in, const VgmLayout& layout, ConcreteCodec& codec,
                           OutputBuffer& out, ProgressBar& progress, Pieces& pieces)
{
    return walkStream(in, layout, codec, out, progress, pieces,
                      layout.loopPos + static_cast<std::uint32_t>(out.position() - layout.dataStart));
}

}  // namespace chipcrush::packing
