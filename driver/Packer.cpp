#include "driver/Packer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/DictCodec.h"
#include "codec/DictParse.h"
#include "codec/DictionarySearch.h"
#include "codec/OptimalRle.h"
#include "codec/PackedFormat.h"
#include "codec/RleCodec.h"
#include "driver/CommandTable.h"
#include "driver/Format.h"
#include "driver/Unpacker.h"
#include "driver/VgmHeader.h"

namespace chipcrush {

namespace {

constexpr unsigned kProgressSteps = 10;

Error truncatedAt(std::uint64_t commandPos)
{
    return Error{formatLine("Error: Truncated VGM stream: the command at 0x%" PRIX64 " runs past the end of the file",
                            commandPos)};
}

Error missingEnd()
{
    return Error{"Error: Truncated VGM stream: the file ends before the end command"};
}

// The progress bar: one character each time pos * 10 / fileSize passes the
// count drawn so far, at most one per command. The next threshold is kept
// so that the per-command test is a compare, not a division.
class ProgressBar {
public:
    ProgressBar(const ProgressFn& draw, std::uint32_t fileSize) : draw_(draw), fileSize_(fileSize) { aim(); }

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
// the shared operand table so that the walk needs one look-up per command.
constexpr std::array<std::uint8_t, 256> makePlainCommandLengths()
{
    std::array<std::uint8_t, 256> lengths{};
    for (unsigned c = 0; c < lengths.size(); ++c) {
        const auto command = static_cast<std::uint8_t>(c);
        const vgm::OperandClass cls = vgm::operandClass(command);
        if (!format::isDacCommand(command) && cls != vgm::OperandClass::End && cls != vgm::OperandClass::DataBlock)
            lengths[c] = static_cast<std::uint8_t>(1 + vgm::fixedOperandCount(cls));
    }
    return lengths;
}
constexpr std::array<std::uint8_t, 256> kPlainCommandLength = makePlainCommandLengths();

[[nodiscard]] bool isPlainCommand(std::uint8_t c)
{
    return kPlainCommandLength[c] != 0;
}

// The bytes of the plain command at the front of `command`.
std::size_t plainCommandLength(std::span<const std::uint8_t> command)
{
    return kPlainCommandLength[command[0]];
}

// A data block is one command with all its bytes.
std::size_t wholeLength(std::span<const std::uint8_t> command)
{
    return command.size();
}

// The first position in [from, stop) that holds no DAC command, or stop;
// from itself when stop is not past it.
std::uint64_t dacStretchEnd(std::span<const std::uint8_t> in, std::uint64_t from, std::uint64_t stop)
{
    if (from >= stop)
        return from;
#if defined(__SSE2__)
    constexpr std::uint64_t kLanes = 16;
    const __m128i highNibble = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i dac = _mm_set1_epi8(static_cast<char>(format::kDacFirst));
    for (; from + kLanes <= in.size(); from += kLanes) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + from));
        const auto dacLanes =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, highNibble), dac)));
        if (dacLanes != 0xFFFFu || from + kLanes >= stop)
            return std::min(stop, from + static_cast<std::uint64_t>(std::countr_one(dacLanes)));
    }
#endif
    while (from < stop && format::isDacCommand(in[from]))
        ++from;
    return from;
}

// The end of the commands with fixed operands from `from` on, up to the next
// command of another kind, `stop`, or a command cut short by the end of
// `in`; `from` itself when the first is cut short.
std::uint64_t plainCommandsEnd(std::span<const std::uint8_t> in, std::uint64_t from, std::uint64_t stop)
{
    std::uint64_t pos = from;
    std::uint64_t length = kPlainCommandLength[in[pos]];
    while (in.size() - pos >= length) {
        pos += length;
        if (pos >= stop)
            break;
        length = kPlainCommandLength[in[pos]];
        if (length == 0)
            break;
    }
    return pos;
}

struct WalkEnd {
    std::uint32_t pos = 0;      // just after the end command
    std::uint32_t loopOut = 0;  // output position of the loop point
};

// Feeds the command stream from the data start to the end command through
// the codec. Templated on the concrete codec so the per-byte calls inline.
template <class ConcreteCodec>
Result<WalkEnd> walkStream(std::span<const std::uint8_t> in, const VgmLayout& layout, ConcreteCodec& codec,
                           const OutputBuffer& out, ProgressBar& progress)
{
    const std::uint64_t size = in.size();
    std::uint64_t pos = layout.dataStart;
    WalkEnd end{0, layout.loopPos};

    for (;;) {
        progress.update(pos);
        if (pos == layout.loopPos) {
            // No code may span the loop point: the player jumps there.
            codec.flush();
            end.loopOut = static_cast<std::uint32_t>(out.size());
        }
        if (pos >= size)
            return missingEnd();

        const std::uint64_t commandPos = pos;
        const std::uint8_t c = in[pos];
        // Commands are taken in bulk up to the next one that needs the
        // progress or loop test.
        const std::uint64_t stop =
            std::min({size, progress.nextPosition(), layout.loopPos > commandPos ? layout.loopPos : size});
        if (format::isDacCommand(c)) {
            pos = dacStretchEnd(in, pos + 1, stop);
            feedDacCommands(codec, in.subspan(commandPos, pos - commandPos));
            continue;
        }
        if (isPlainCommand(c)) {
            pos = plainCommandsEnd(in, pos, stop);
            if (pos == commandPos)
                return truncatedAt(commandPos);
            feedOtherCommands(codec, in.subspan(commandPos, pos - commandPos), plainCommandLength);
            continue;
        }
        ++pos;
        if (vgm::operandClass(c) == vgm::OperandClass::End) {
            codec.putCommand(c);
            end.pos = static_cast<std::uint32_t>(pos);
            return end;
        }
        // A data block: 0x66 marker, type, 32-bit size, data.
        if (pos >= size)
            return truncatedAt(commandPos);
        if (in[pos] != vgm::kDataBlockMarker)
            return Error{formatLine("Illegal command: 0x67 0x%02x", in[pos])};
        if (size - pos < vgm::kDataBlockHeaderSize)
            return truncatedAt(commandPos);
        // Checked in 64 bits: a size near 2^32 is a block running past the
        // end, never a short one.
        const std::uint64_t blockBytes = vgm::kDataBlockHeaderSize + std::uint64_t{vgm::readLe32(in, pos + 2)};
        if (size - pos < blockBytes)
            return truncatedAt(commandPos);
        pos += blockBytes;
        feedOtherCommands(codec, in.subspan(commandPos, pos - commandPos), wholeLength);
    }
}

std::vector<std::uint8_t> dictionaryBlock(const DictionaryEntries& entries)
{
    std::vector<std::uint8_t> block(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end());
    block.reserve(format::kDictionaryBlockSize);
    for (const std::uint16_t entry : entries)
        block.push_back(static_cast<std::uint8_t>(entry & 0xFF));  // an empty 0x100 gives 0x00
    return block;
}

template <class ConcreteCodec, class... CodecArgs>
Result<PackedFile> packWith(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                            const CodecArgs&... codecArgs)
{
    const bool dictionaryMode = options.mode != PackMode::RunLength;
    const std::size_t blockSize = dictionaryMode ? format::kDictionaryBlockSize : 0;

    OutputBuffer out;
    // Packing never grows the stream, so one allocation holds it all, the
    // dictionary block included.
    out.reserve(in.size() + blockSize);
    out.append(in.first(layout.dataStart));
    vgm::writeLe32(out.bytes(), vgm::kVersionField, vgm::kVersionPacked);

    ProgressBar progress(options.progress, layout.fileSize);
    std::vector<std::uint8_t> block;
    WalkEnd end;
    {
        ConcreteCodec codec(out, codecArgs...);
        Result<WalkEnd> walked = walkStream(in, layout, codec, out, progress);
        if (!walked)
            return walked.error();
        end = walked.value();
        if (const DictionaryEntries* entries = codec.dictionary(0); dictionaryMode && entries)
            block = dictionaryBlock(*entries);
    }

    out.append(in.subspan(end.pos));  // the trailer, normally the GD3 tag

    const std::uint64_t total = out.size() + block.size();
    if (total > vgm::kMaxFileSize)
        return Error{"Error: The packed file would exceed 4294967295 bytes"};
    const auto total32 = static_cast<std::uint32_t>(total);
    const std::span<std::uint8_t> header = out.bytes();
    vgm::writeLe32(header, vgm::kEofOffsetField, total32 - vgm::kEofOffsetField);
    if (const std::uint32_t gd3 = vgm::readLe32(header, vgm::kGd3OffsetField); gd3 != 0)
        vgm::writeLe32(header, vgm::kGd3OffsetField, gd3 + total32 - layout.fileSize);
    if (layout.loopPos > vgm::kLoopOffsetField)
        vgm::writeLe32(header, vgm::kLoopOffsetField,
                       end.loopOut + static_cast<std::uint32_t>(blockSize) - vgm::kLoopOffsetField);
    progress.finish();

    out.insert(layout.dataStart, block);
    PackedFile packed{out.release(), std::nullopt};
    if (options.selfCheck)
        packed.mismatchOffset = firstMismatch(packed.bytes, options.mode, in);
    return packed;
}

// -best in dictionary mode: one walk gathers the stretches, the search picks
// the dictionary, a second walk writes the exact parse with it. The file the
// plain codec gives is kept when it is smaller, so -best never loses.
Result<PackedFile> packBestDictionary(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                      const PackOptions& options)
{
    StretchTable table;
    {
        OutputBuffer unused;
        StretchCollector collector(unused, table);
        const ProgressFn none;
        ProgressBar silent(none, layout.fileSize);
        if (Result<WalkEnd> walked = walkStream(in, layout, collector, unused, silent); !walked)
            return walked.error();
    }
    const DictionaryNibbles dictionary =
        chooseDictionary(table, {.tries = options.searchTries, .threads = options.threads, .seed = 1});
    PackOptions unchecked = options;
    unchecked.selfCheck = false;
    Result<PackedFile> best = packWith<DictParseCodec>(in, layout, unchecked, dictionary);
    unchecked.progress = nullptr;
    Result<PackedFile> plain = packWith<DictCodec>(in, layout, unchecked);
    if (!best || !plain)
        return best;
    PackedFile& chosen = plain.value().bytes.size() < best.value().bytes.size() ? plain.value() : best.value();
    if (options.selfCheck)
        chosen.mismatchOffset = firstMismatch(chosen.bytes, options.mode, in);
    return std::move(chosen);
}

}  // namespace

Result<VgmLayout> readHeader(std::span<const std::uint8_t> vgm)
{
    const Result<std::uint32_t> dataStart = vgm::checkHeader(
        vgm, vgm::kVersion150, [](std::uint32_t) { return Error{"Error: Only VGM version 1.50 supported"}; });
    if (!dataStart)
        return dataStart.error();

    VgmLayout layout;
    layout.fileSize = static_cast<std::uint32_t>(vgm.size());
    layout.dataStart = dataStart.value();
    layout.loopPos = vgm::readLe32(vgm, vgm::kLoopOffsetField) + vgm::kLoopOffsetField;
    // A file cut inside its GD3 tag reads well up to the cut and would pack
    // as if whole. The tag's place and length are claims checked against the
    // bytes that remain; the EOF offset is not, since real logs carry wrong
    // ones and pack all the same.
    if (const std::uint32_t gd3Offset = vgm::readLe32(vgm, vgm::kGd3OffsetField); gd3Offset != 0) {
        const std::uint64_t gd3Pos = std::uint64_t{gd3Offset} + vgm::kGd3OffsetField;
        const std::uint64_t remaining = gd3Pos < layout.fileSize ? layout.fileSize - gd3Pos : 0;
        const bool tagged = remaining >= vgm::kGd3HeaderSize &&
                            std::equal(vgm::kGd3Ident.begin(), vgm::kGd3Ident.end(), vgm.begin() + gd3Pos);
        if (remaining < vgm::kGd3HeaderSize ||
            (tagged && remaining - vgm::kGd3HeaderSize < vgm::readLe32(vgm, gd3Pos + vgm::kGd3LengthField)))
            return Error{formatLine("Error: Truncated VGM file: the GD3 tag at 0x%" PRIX64
                                    " runs past the end of the file (%" PRIu32 " bytes)",
                                    gd3Pos, layout.fileSize)};
    }
    return layout;
}

Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const PackOptions& options)
{
    Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return layout.error();
    if (options.mode == PackMode::RunLength)
        return options.best ? packWith<OptimalRleCodec>(vgm, layout.value(), options)
                            : packWith<RleCodec>(vgm, layout.value(), options);
    return options.best ? packBestDictionary(vgm, layout.value(), options)
                        : packWith<DictCodec>(vgm, layout.value(), options);
}

}  // namespace chipcrush
