#pragma once
// The one decoder of the packed stream. unpack() and the self-check both run
// it, each with its own sink (driver/UnpackSinks.h), so they can never read a
// file differently.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "chipcrush/Result.h"
#include "codec/DacKernels.h"
#include "codec/PackedFormat.h"
#include "driver/PackedHeader.h"
#include "vgm/CommandTable.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::unpacking {

struct DecodeEnd {
    bool stopped = false;                     // a sink asked to stop
    std::optional<std::size_t> restoredLoop;  // restored position of the loop point
};

inline Error truncatedAt(const char* what, std::size_t at)
{
    return error<Msg::PackedTruncatedAt>(what, at);
}

inline Error tooLarge()
{
    return error<Msg::RestoredTooLarge>();
}

// The length of each command byte that comes back as it is, with its fixed
// operands; 0 for a code of the mode, the end command and a data block.
inline constexpr std::array<std::uint8_t, 256> makeVerbatimLengths(bool dictionaryMode)
{
    std::array<std::uint8_t, 256> length{};
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        const bool code = dictionaryMode ? b == format::kDictionaryReference
                                         : format::isReservedCode(b) && b != format::kDictionaryReference;
        if (!code && b != vgm::kEndCommand)
            length[c] = static_cast<std::uint8_t>(vgm::fixedLength(b));
    }
    return length;
}

// Indexed by the mode (dictionary mode or not), then by the byte.
inline constexpr std::array<std::array<std::uint8_t, 256>, 2> kVerbatimLength{makeVerbatimLengths(false),
                                                                              makeVerbatimLengths(true)};

// From `pos`, past every whole command that comes back as it is, stopping
// at `stop` (the loop point or the end), at a code, the end command, a data
// block or a command cut off by the end.
template <bool kDictionaryMode>
std::size_t skipVerbatim(std::span<const std::uint8_t> packed, std::size_t pos, std::size_t stop)
{
    const std::array<std::uint8_t, 256>& length = kVerbatimLength[kDictionaryMode];
    const std::size_t size = packed.size();
    while (pos < stop) {
        // A dictionary-mode stream is mostly DAC commands: from one on, a
        // vector or a word at a time, straight to the first other byte.
        if (kDictionaryMode && format::isDacCommand(packed[pos])) {
            pos = kernels::selected::dacStretchEnd(packed, pos + 1, stop);
            continue;
        }
        // Steps by constants on predicted branches: pos += step would make
        // every command wait for the table lookup of the one before.
        const std::size_t step = length[packed[pos]];
        if (step == 1) {
            ++pos;
        } else if (step == 3 && size - pos >= 3) {
            pos += 3;  // FM writes and waits, the bulk between codes
        } else {
            if (step == 0 || size - pos < step)
                break;
            pos += step;
        }
    }
    return pos;
}

// The most bytes of plain commands handed to the sink in one piece.
inline constexpr std::size_t kVerbatimPiece = 4 * 1024;

// The one decoder of the packed stream, from the stream start through the
// end command and the trailer. Templated on the mode so that the code bytes
// of the other mode cost nothing, and on the sink so that unpack() and the
// self-check can never read a file differently.
//
// Between codes the packed stream is the restored one, byte for byte: such
// stretches of whole commands (data blocks included) go to the sink in one
// verbatim() call, at the next code, the end command, an error, or when a
// piece is full.
template <bool kDictionaryMode, class Sink>
Result<DecodeEnd> decodeStream(std::span<const std::uint8_t> packed, const PackedLayout& layout, Sink& sink)
{
    const std::size_t size = packed.size();
    std::size_t pos = layout.streamStart;
    std::size_t verbatimFrom = pos;  // packed[verbatimFrom, pos) waits for the sink
    DecodeEnd end;

    // Hands the waiting commands over; if the sink refuses them, one by one,
    // so that it names the one that differs.
    const auto passVerbatim = [&]() -> bool {
        const std::span<const std::uint8_t> waiting = packed.subspan(verbatimFrom, pos - verbatimFrom);
        verbatimFrom = pos;
        if (waiting.empty() || sink.verbatim(waiting))
            return true;
        for (std::size_t at = 0; at < waiting.size();) {
            // Whole commands only: their lengths fit.
            const auto length = static_cast<std::size_t>(vgm::commandLength(waiting.subspan(at)));
            if (!sink.command(waiting.subspan(at, length)))
                return false;
            at += length;
        }
        return true;
    };
    // An error stands only if everything in front of it came back.
    const auto fail = [&](Error error) -> Result<DecodeEnd> {
        if (!passVerbatim()) {
            end.stopped = true;
            return end;
        }
        return error;
    };

    for (;;) {
        // 64 bits: the size pass counts past what a 32-bit size_t holds.
        const std::uint64_t restoredPos = std::uint64_t{sink.position()} + (pos - verbatimFrom);
        if (pos == layout.loopPos)
            end.restoredLoop = static_cast<std::size_t>(restoredPos);  // past the limit, refused just below
        if (pos >= size)
            return fail(error<Msg::PackedMissingEnd>());
        if (restoredPos > vgm::kMaxFileSize)
            return fail(tooLarge());

        // Commands that come back as they are, up to the loop point so that
        // it is still seen at a command boundary, and handed over a piece at
        // a time while the bytes are still in the cache: a whole
        // dictionary-mode stream may hold no code.
        const std::size_t limit = layout.loopPos > pos && layout.loopPos < size ? layout.loopPos : size;
        const std::size_t stop = std::min(limit, verbatimFrom + kVerbatimPiece);
        const std::size_t from = pos;
        pos = skipVerbatim<kDictionaryMode>(packed, pos, stop);
        if (pos - verbatimFrom >= kVerbatimPiece && !passVerbatim()) {
            end.stopped = true;
            return end;
        }
        // Back to the checks above only when they can matter; else what
        // stopped the skip (nearly always a code) is taken at once.
        if (pos != from && (pos == layout.loopPos || pos >= size ||
                            std::uint64_t{sink.position()} + (pos - verbatimFrom) > vgm::kMaxFileSize))
            continue;

        const std::size_t commandPos = pos;
        const std::uint8_t c = packed[pos];
        bool more = true;

        if (!kDictionaryMode && c >= format::kRunCode && c <= format::kRunCodeLast) {
            if (size - pos < 2)
                return fail(truncatedAt(messageText(Msg::PartRunCode), commandPos));
            more = passVerbatim() && sink.repeat(format::dacCommand(c), std::size_t{packed[pos + 1]} + 1);
            pos += 2;
        } else if (!kDictionaryMode && c == format::kNibbleBlock) {
            if (size - pos < 2 || size - pos - 2 < packed[pos + 1])
                return fail(truncatedAt(messageText(Msg::PartNibbleBlock), commandPos));
            const std::span<const std::uint8_t> payload = packed.subspan(pos + 2, packed[pos + 1]);
            more = passVerbatim() && sink.nibbleBlock(payload, size - pos - 2 - payload.size());
            pos += 2 + std::size_t{packed[pos + 1]};
        } else if (kDictionaryMode && c == format::kDictionaryReference) {
            if (size - pos < 3)
                return fail(truncatedAt(messageText(Msg::PartDictionaryReference), commandPos));
            const std::size_t first = packed[pos + 1];
            const std::size_t count = std::size_t{packed[pos + 2]} + 1;
            // Positions count modulo 256: the reference may wrap to entry 0.
            const std::size_t head = std::min(count, format::kDictionarySize - first);
            more = passVerbatim() && sink.singles(layout.dictionary.subspan(first, head)) &&
                   (head == count || sink.singles(layout.dictionary.first(count - head)));
            pos += 3;
        } else {
            const bool dataBlock = c == vgm::kDataBlockCommand;
            if (dataBlock && size - pos > 1 && packed[pos + 1] != vgm::kDataBlockMarker)
                return fail(error<Msg::PackedIllegalDataBlock>(packed[pos + 1], pos));
            const std::uint64_t wanted = vgm::commandLength(packed.subspan(pos));
            if (wanted == 0 || size - pos < wanted)
                return fail(truncatedAt(messageText(dataBlock ? Msg::PartDataBlock : Msg::PartCommand), commandPos));
            const auto length = static_cast<std::size_t>(wanted);
            if (c != vgm::kEndCommand) {
                pos += length;  // a data block comes back as it is too
                continue;
            }
            more = passVerbatim() && sink.command(packed.subspan(pos, length));
            pos += length;
            verbatimFrom = pos;
            if (more) {
                more = sink.trailer(packed.subspan(pos));
                if (more && std::uint64_t{sink.position()} > vgm::kMaxFileSize)
                    return tooLarge();
                end.stopped = !more;
                return end;
            }
        }
        verbatimFrom = pos;
        if (!more) {
            end.stopped = true;
            return end;
        }
    }
}

template <class Sink>
Result<DecodeEnd> decode(std::span<const std::uint8_t> packed, const PackedLayout& layout, PackMode mode, Sink& sink)
{
    if (mode == PackMode::RunLength)
        return decodeStream<false>(packed, layout, sink);
    return decodeStream<true>(packed, layout, sink);
}

}  // namespace chipcrush::unpacking
