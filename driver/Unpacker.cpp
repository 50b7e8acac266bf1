#include "driver/Unpacker.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <limits>

#include "driver/CommandTable.h"
#include "driver/Format.h"
#include "driver/PackedFormat.h"
#include "driver/VgmHeader.h"

namespace chipcrush {

namespace {

constexpr std::size_t kNoLoop = std::numeric_limits<std::size_t>::max();

// Where the parts of a packed file lie.
struct PackedLayout {
    std::size_t dataStart = 0;
    std::size_t streamStart = 0;               // after the dictionary block, if any
    std::size_t blockSize = 0;                 // 0 or the dictionary block's 263 bytes
    std::span<const std::uint8_t> dictionary;  // the 256 entries in dictionary mode
    std::size_t loopPos = kNoLoop;             // packed position of the loop point, if it can be one
};

std::uint32_t dataStartOf(std::span<const std::uint8_t> packed)
{
    return vgm::readLe32(packed, vgm::kDataOffsetField) + vgm::kDataOffsetField;
}

Result<PackedLayout> readPackedHeader(std::span<const std::uint8_t> packed, PackMode mode)
{
    if (packed.size() < vgm::kVersionEnd)
        return Error{formatLine("Error: File too short for a VGM header (%zu bytes)", packed.size())};
    if (const std::uint32_t version = vgm::readLe32(packed, vgm::kVersionField); version != vgm::kVersionPacked)
        return Error{formatLine(
            "Error: Only files packed by chipcrush (version 0x151) supported, this one reads 0x%" PRIX32, version)};
    if (packed.size() < vgm::kMinHeaderSize)
        return Error{formatLine("Error: VGM header cut short (%zu bytes, a 1.50 header needs %zu)", packed.size(),
                                vgm::kMinHeaderSize)};

    PackedLayout layout;
    const std::uint32_t dataStart = dataStartOf(packed);
    if (dataStart < vgm::kMinHeaderSize)
        return Error{formatLine("Error: VGM data offset points into the header (data start 0x%" PRIX32
                                ", the header ends at 0x%zX)",
                                dataStart, vgm::kMinHeaderSize)};
    if (dataStart >= packed.size())
        return Error{formatLine("Error: VGM data offset points past the end of the file (data start 0x%" PRIX32
                                ", file size %zu bytes)",
                                dataStart, packed.size())};
    layout.dataStart = dataStart;
    layout.streamStart = dataStart;

    if (mode == PackMode::Dictionary) {
        const std::span<const std::uint8_t> rest = packed.subspan(dataStart);
        const std::size_t headerBytes = std::min(rest.size(), format::kDictionaryBlockHeader.size());
        if (!std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                        format::kDictionaryBlockHeader.begin()))
            return Error{formatLine("Error: Dictionary block missing at the data start 0x%zX", layout.dataStart)};
        if (rest.size() < format::kDictionaryBlockSize)
            return Error{formatLine("Error: Dictionary block at 0x%zX cut short (%zu of %zu bytes)", layout.dataStart,
                                    rest.size(), format::kDictionaryBlockSize)};
        layout.blockSize = format::kDictionaryBlockSize;
        layout.dictionary = rest.subspan(format::kDictionaryBlockHeader.size(), format::kDictionarySize);
        layout.streamStart += layout.blockSize;
    }

    // Offset 0 (and any offset that wraps below its own field) means no loop.
    if (const std::uint32_t loopPos = vgm::readLe32(packed, vgm::kLoopOffsetField) + vgm::kLoopOffsetField;
        loopPos > vgm::kLoopOffsetField)
        layout.loopPos = loopPos;
    return layout;
}

// Header fields of the restored file; everything else is the packed file's.
void restoreHeader(std::span<std::uint8_t> header, std::size_t packedSize, std::size_t restoredSize,
                   std::size_t blockSize, std::optional<std::size_t> restoredLoop)
{
    const auto restored32 = static_cast<std::uint32_t>(restoredSize);
    vgm::writeLe32(header, vgm::kVersionField, vgm::kVersion150);
    vgm::writeLe32(header, vgm::kEofOffsetField, restored32 - vgm::kEofOffsetField);
    if (const std::uint32_t gd3 = vgm::readLe32(header, vgm::kGd3OffsetField); gd3 != 0)
        vgm::writeLe32(header, vgm::kGd3OffsetField, gd3 + restored32 - static_cast<std::uint32_t>(packedSize));
    if (const std::uint32_t loop = vgm::readLe32(header, vgm::kLoopOffsetField); loop != 0) {
        // A loop point met in the stream moves with it; one the packer never
        // met (past the stream, inside a command) only lost the block.
        const std::uint32_t restoredOffset =
            restoredLoop ? static_cast<std::uint32_t>(*restoredLoop) - static_cast<std::uint32_t>(vgm::kLoopOffsetField)
                         : loop - static_cast<std::uint32_t>(blockSize);
        vgm::writeLe32(header, vgm::kLoopOffsetField, restoredOffset);
    }
}

// Sinks receive the restored stream as the decoder produces it. Every call
// returns false when the decoder must stop; position() is the restored
// file's size so far.

// Builds the restored file.
class AppendSink {
public:
    explicit AppendSink(std::vector<std::uint8_t>& out) : out_(out) {}

    bool command(std::span<const std::uint8_t> bytes) { return append(bytes); }
    bool singles(std::span<const std::uint8_t> commands) { return append(commands); }
    bool repeat(std::uint8_t command, std::size_t count)
    {
        out_.insert(out_.end(), count, command);
        return true;
    }
    bool trailer(std::span<const std::uint8_t> bytes) { return append(bytes); }
    [[nodiscard]] std::size_t position() const noexcept { return out_.size(); }

private:
    bool append(std::span<const std::uint8_t> bytes)
    {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
    }

    std::vector<std::uint8_t>& out_;
};

// Compares the restored stream with the original while it is decoded, and
// stops at the first command that differs.
class CompareSink {
public:
    // `start` must not lie past the original's end.
    CompareSink(std::span<const std::uint8_t> original, std::size_t start) : original_(original), pos_(start) {}

    // One command with its operands: a difference anywhere names its start.
    bool command(std::span<const std::uint8_t> bytes)
    {
        if (original_.size() - pos_ < bytes.size() ||
            std::memcmp(original_.data() + pos_, bytes.data(), bytes.size()) != 0)
            return stop(pos_);
        pos_ += bytes.size();
        return true;
    }

    // One-byte commands: the first byte that differs is the command.
    bool singles(std::span<const std::uint8_t> commands) { return bytewise(commands); }

    bool repeat(std::uint8_t command, std::size_t count)
    {
        const std::size_t available = std::min(count, original_.size() - pos_);
        const auto from = original_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto differs = std::find_if(from, from + static_cast<std::ptrdiff_t>(available),
                                          [command](std::uint8_t b) { return b != command; });
        const auto same = static_cast<std::size_t>(differs - from);
        if (same < count)
            return stop(pos_ + same);
        pos_ += count;
        return true;
    }

    bool trailer(std::span<const std::uint8_t> bytes) { return bytewise(bytes); }

    // The original must end where the restored file ends.
    void finish()
    {
        if (!mismatch_ && pos_ != original_.size())
            mismatch_ = pos_;
    }

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::optional<std::size_t> mismatch() const noexcept { return mismatch_; }

private:
    bool bytewise(std::span<const std::uint8_t> bytes)
    {
        const std::size_t available = std::min(bytes.size(), original_.size() - pos_);
        const auto from = original_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto [restoredAt, originalAt] =
            std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(available), from);
        const auto same = static_cast<std::size_t>(originalAt - from);
        if (same < bytes.size())
            return stop(pos_ + same);
        pos_ += bytes.size();
        return true;
    }

    bool stop(std::size_t at)
    {
        mismatch_ = at;
        return false;
    }

    std::span<const std::uint8_t> original_;
    std::size_t pos_;
    std::optional<std::size_t> mismatch_;
};

struct DecodeEnd {
    bool stopped = false;                     // a sink asked to stop
    std::optional<std::size_t> restoredLoop;  // restored position of the loop point
};

Error truncatedAt(const char* what, std::size_t at)
{
    return Error{formatLine("Error: Truncated packed stream: the %s at 0x%zX runs past the end of the file", what, at)};
}

Error tooLarge()
{
    return Error{"Error: The restored file would exceed 4294967295 bytes"};
}

// Expands a nibble block's payload: every byte but the last is a pair, low
// nibble first; the last is one whole command when its high nibble is 8.
std::size_t expandNibbles(std::span<const std::uint8_t> payload, std::span<std::uint8_t> commands)
{
    std::size_t n = 0;
    const auto pair = [&](std::uint8_t b) {
        commands[n++] = format::dacCommand(b);
        commands[n++] = format::dacCommand(b >> 4);
    };
    if (payload.empty())
        return 0;
    for (const std::uint8_t b : payload.first(payload.size() - 1))
        pair(b);
    if (const std::uint8_t last = payload.back(); format::isDacCommand(last))
        commands[n++] = last;
    else
        pair(last);
    return n;
}

// Bytes that stand for one one-byte command of the restored stream, as they
// are: no operand, and not a code of the mode.
constexpr std::array<bool, 256> makeSingleTable(bool dictionaryMode)
{
    std::array<bool, 256> single{};
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        const bool code = dictionaryMode ? b == format::kDictionaryReference
                                         : format::isReservedCode(b) && b != format::kDictionaryReference;
        single[c] = vgm::operandClass(b) == vgm::OperandClass::None && !code;
    }
    return single;
}

// Indexed by the mode (dictionary mode or not), then by the byte.
constexpr std::array<std::array<bool, 256>, 2> kSingle{makeSingleTable(false), makeSingleTable(true)};

// The one decoder of the packed stream, from the stream start through the
// end command and the trailer. Templated on the mode so that the code bytes
// of the other mode cost nothing, and on the sink so that unpack() and the
// self-check can never read a file differently.
template <bool kDictionaryMode, class Sink>
Result<DecodeEnd> decodeStream(std::span<const std::uint8_t> packed, const PackedLayout& layout, Sink& sink)
{
    const std::size_t size = packed.size();
    std::size_t pos = layout.streamStart;
    DecodeEnd end;
    std::array<std::uint8_t, format::kMaxNibbleStretch> nibbleCommands{};

    for (;;) {
        if (pos == layout.loopPos)
            end.restoredLoop = sink.position();
        if (pos >= size)
            return Error{"Error: Truncated packed stream: the file ends before the end command"};
        if (sink.position() > vgm::kMaxFileSize)
            return tooLarge();

        const std::size_t commandPos = pos;
        const std::uint8_t c = packed[pos];
        bool more = true;

        if (kSingle[kDictionaryMode][c]) {
            // Plain DAC commands and short waits come in stretches: one sink
            // call for each, cut at the loop point so that it is still seen.
            const std::size_t stop = layout.loopPos > pos && layout.loopPos < size ? layout.loopPos : size;
            std::size_t next = pos + 1;
            while (next < stop && kSingle[kDictionaryMode][packed[next]])
                ++next;
            more = sink.singles(packed.subspan(pos, next - pos));
            pos = next;
        } else if (!kDictionaryMode && c >= format::kRunCode && c <= format::kRunCodeLast) {
            if (size - pos < 2)
                return truncatedAt("run code", commandPos);
            more = sink.repeat(format::dacCommand(c), std::size_t{packed[pos + 1]} + 1);
            pos += 2;
        } else if (!kDictionaryMode && c == format::kNibbleBlock) {
            if (size - pos < 2 || size - pos - 2 < packed[pos + 1])
                return truncatedAt("nibble block", commandPos);
            const std::size_t n = expandNibbles(packed.subspan(pos + 2, packed[pos + 1]), nibbleCommands);
            more = sink.singles(std::span<const std::uint8_t>(nibbleCommands).first(n));
            pos += 2 + std::size_t{packed[pos + 1]};
        } else if (kDictionaryMode && c == format::kDictionaryReference) {
            if (size - pos < 3)
                return truncatedAt("dictionary reference", commandPos);
            const std::size_t first = packed[pos + 1];
            const std::size_t count = std::size_t{packed[pos + 2]} + 1;
            // Positions count modulo 256: the reference may wrap to entry 0.
            const std::size_t head = std::min(count, format::kDictionarySize - first);
            more = sink.singles(layout.dictionary.subspan(first, head)) &&
                   (head == count || sink.singles(layout.dictionary.first(count - head)));
            pos += 3;
        } else {
            const vgm::OperandClass cls = vgm::operandClass(c);
            std::size_t length = 1 + vgm::fixedOperandCount(cls);
            if (cls == vgm::OperandClass::DataBlock) {
                if (size - pos > 1 && packed[pos + 1] != vgm::kDataBlockMarker)
                    return Error{formatLine("Error: Illegal command: 0x67 0x%02x at 0x%zX", packed[pos + 1], pos)};
                if (size - pos < 1 + vgm::kDataBlockHeaderSize)
                    return truncatedAt("data block", commandPos);
                length += vgm::kDataBlockHeaderSize + std::size_t{vgm::readLe32(packed, pos + 3)};
            }
            if (size - pos < length)
                return truncatedAt(cls == vgm::OperandClass::DataBlock ? "data block" : "command", commandPos);
            more = sink.command(packed.subspan(pos, length));
            pos += length;
            if (more && cls == vgm::OperandClass::End) {
                more = sink.trailer(packed.subspan(pos));
                if (more && sink.position() > vgm::kMaxFileSize)
                    return tooLarge();
                end.stopped = !more;
                return end;
            }
        }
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

}  // namespace

PackMode detectPackMode(std::span<const std::uint8_t> packed)
{
    if (packed.size() < vgm::kMinHeaderSize)
        return PackMode::RunLength;
    const std::uint32_t dataStart = dataStartOf(packed);
    if (dataStart > packed.size() || packed.size() - dataStart < format::kDictionaryBlockHeader.size())
        return PackMode::RunLength;
    const bool block = std::equal(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end(),
                                  packed.begin() + dataStart);
    return block ? PackMode::Dictionary : PackMode::RunLength;
}

Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed, std::optional<PackMode> mode)
{
    const PackMode packMode = mode.value_or(detectPackMode(packed));
    Result<PackedLayout> layout = readPackedHeader(packed, packMode);
    if (!layout)
        return layout.error();

    std::vector<std::uint8_t> restored(packed.begin(),
                                       packed.begin() + static_cast<std::ptrdiff_t>(layout.value().dataStart));
    AppendSink sink(restored);
    Result<DecodeEnd> end = decode(packed, layout.value(), packMode, sink);
    if (!end)
        return end.error();
    restoreHeader(restored, packed.size(), restored.size(), layout.value().blockSize, end.value().restoredLoop);
    return restored;
}

std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t> packed, PackMode mode,
                                           std::span<const std::uint8_t> original)
{
    Result<PackedLayout> layout = readPackedHeader(packed, mode);
    if (!layout)
        return 0;

    const std::size_t headerSize = layout.value().dataStart;
    if (original.size() < headerSize)
        return static_cast<std::uint32_t>(original.size());

    CompareSink sink(original, headerSize);
    Result<DecodeEnd> end = decode(packed, layout.value(), mode, sink);
    if (!end)  // a packed file that does not decode gives nothing back from here on
        return static_cast<std::uint32_t>(sink.position());
    sink.finish();
    if (const std::optional<std::size_t> at = sink.mismatch())
        return static_cast<std::uint32_t>(*at);

    // The stream and the trailer came back, so the sizes agree; only the
    // header is left. It is small: restoring a copy costs nothing.
    std::vector<std::uint8_t> header(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(headerSize));
    restoreHeader(header, packed.size(), original.size(), layout.value().blockSize, end.value().restoredLoop);
    for (std::size_t i = 0; i < headerSize; ++i) {
        // The restored EOF offset is the true one (size - 4), whatever the
        // original's says: real logs exist whose own is wrong.
        if (i >= vgm::kEofOffsetField && i < vgm::kEofOffsetField + 4)
            continue;
        if (header[i] != original[i])
            return static_cast<std::uint32_t>(i & ~std::size_t{3});  // the 32-bit field that differs
    }
    return std::nullopt;
}

}  // namespace chipcrush
