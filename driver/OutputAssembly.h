#pragma once
// The output of an in-memory pack: the header, the dictionary block and
// the packed stream put together in one buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chipcrush/Unpacker.h"
#include "codec/DictCodec.h"
#include "codec/DictParse.h"
#include "codec/PackedFormat.h"
#include "codec/RleCodec.h"
#include "driver/StreamWalk.h"
#include "vgm/Messages.h"

namespace chipcrush::packing {

inline std::vector<std::uint8_t> dictionaryBlock(const DictionaryEntries& entries)
{
    std::vector<std::uint8_t> block(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end());
    block.reserve(format::kDictionaryBlockSize);
    for (const std::uint16_t entry : entries)
        block.push_back(static_cast<std::uint8_t>(entry & 0xFF));  // an empty 0x100 gives 0x00
    return block;
}

// The output of an in-memory run: all of it stays in the buffer.
struct WholeOutput {
    [[nodiscard]] static std::uint64_t stopBefore(std::uint64_t) noexcept { return UINT64_MAX; }
    [[nodiscard]] static constexpr std::uint64_t until() noexcept { return UINT64_MAX; }
    template <class ConcreteCodec> void boundary(OutputBuffer&, const ConcreteCodec&, std::uint64_t, std::uint32_t) {}
    static void finish(OutputBuffer&, std::uint32_t, std::span<const std::uint8_t>) {}
    // The header and the dictionary block's room, to be filled in at the end.
    [[nodiscard]] static std::span<std::uint8_t> front(OutputBuffer& out, std::size_t frontSize)
    {
        return out.bytes().first(frontSize);
    }
};

// The header fields that move with the packed sizes.
inline void fillHeader(std::span<std::uint8_t> header, const VgmLayout& layout, std::uint32_t total,
                       std::uint32_t loopOut)
{
    vgm::writeLe32(header, vgm::kEofOffsetField, total - std::uint32_t{vgm::kEofOffsetField});
    if (const std::uint32_t gd3 = vgm::readLe32(header, vgm::kGd3OffsetField); gd3 != 0)
        vgm::writeLe32(header, vgm::kGd3OffsetField, gd3 + total - layout.fileSize);
    if (layout.loopPos > vgm::kLoopOffsetField)
        vgm::writeLe32(header, vgm::kLoopOffsetField, loopOut - std::uint32_t{vgm::kLoopOffsetField});
}

// Everything but the self-check: the header copied, the walk, the trailer,
// the dictionary block and the header fields filled in (wherever `pieces`
// keeps the front by then). Gives the packed file's size.
template <class ConcreteCodec, class Pieces, class... CodecArgs>
Result<std::uint64_t> packStream(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                                 OutputBuffer& out, Pieces& pieces, const CodecArgs&... codecArgs)
{
    const bool dictionaryMode = options.mode != PackMode::RunLength;
    const std::size_t blockSize = dictionaryMode ? format::kDictionaryBlockSize : 0;

    // The dictionary block's room is kept in front of the stream and filled
    // at the end, when the dictionary is known.
    out.append(in.first(layout.dataStart));
    out.appendZeros(blockSize);
    vgm::writeLe32(out.bytes(), vgm::kVersionField, vgm::kVersionPacked);

    ProgressBar progress(options.progress, layout.fileSize);
    WalkEnd end;
    std::vector<std::uint8_t> block;
    {
        ConcreteCodec codec(out, codecArgs...);
        Result<WalkEnd> walked = walkStream(in, layout, codec, out, progress, pieces);
        if (!walked)
            return walked.error();
        end = walked.value();
        if (const DictionaryEntries* entries = codec.dictionary(0); dictionaryMode && entries)
            block = dictionaryBlock(*entries);
    }

    out.append(in.subspan(end.pos));  // the trailer, normally the GD3 tag

    const std::uint64_t total = out.position();
    if (total > vgm::kMaxFileSize)
        return error<Msg::PackedTooLarge>();
    const auto total32 = static_cast<std::uint32_t>(total);
    const std::span<std::uint8_t> header = pieces.front(out, layout.dataStart + blockSize);
    std::copy(block.begin(), block.end(), header.begin() + static_cast<std::ptrdiff_t>(layout.dataStart));
    fillHeader(header, layout, total32, end.loopOut);
    progress.finish();
    pieces.finish(out, end.loopOut, block);
    return total;
}

// chipcrush-unpack takes a run-length file whose stream starts with a data
// block shaped like the dictionary block for a dictionary-mode file, and
// restores it wrong: the self-check's verdict then is the data start. The
// packed stream starts with the input's first command unchanged, so the
// input tells.
inline std::optional<std::uint32_t> misreadAsDictionary(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                                        PackMode mode)
{
    if (mode == PackMode::RunLength && detectPackMode(in) == PackMode::Dictionary)
        return layout.dataStart;
    return std::nullopt;
}

template <class ConcreteCodec, class... CodecArgs>
Result<PackedFile> packWith(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                            const CodecArgs&... codecArgs)
{
    OutputBuffer out;
    // Packing never grows the stream, so one allocation holds it all, the
    // dictionary block included.
    out.reserve(in.size() + (options.mode != PackMode::RunLength ? format::kDictionaryBlockSize : 0));
    WholeOutput whole;
    if (Result<std::uint64_t> packed = packStream<ConcreteCodec>(in, layout, options, out, whole, codecArgs...);
        !packed)
        return packed.error();
    PackedFile packed{out.release(), std::nullopt};
    if (options.selfCheck) {
        packed.mismatchOffset = misreadAsDictionary(in, layout, options.mode);
        if (!packed.mismatchOffset)
            packed.mismatchOffset = firstMismatch(packed.bytes, options.mode, in);
    }
    return packed;
}

}  // namespace chipcrush::packing
