#include "driver/PackedHeader.h"

#include <algorithm>
#include <cinttypes>

#include "chipcrush/Unpacker.h"
#include "codec/PackedFormat.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush {

namespace unpacking {

namespace {

std::uint32_t dataStartOf(std::span<const std::uint8_t> packed)
{
    return vgm::readLe32(packed, vgm::kDataOffsetField) + vgm::kDataOffsetField;
}

Error notPacked(std::uint32_t found)
{
    return error<Msg::PackedVersion>(found);
}

}  // namespace

std::optional<Error> checkPackedVersion(std::span<const std::uint8_t> start)
{
    return vgm::checkVersion(start, vgm::kVersionPacked, notPacked);
}

Result<PackedLayout> readPackedHeader(std::span<const std::uint8_t> packed, PackMode mode)
{
    const Result<std::uint32_t> checked = vgm::checkHeader(packed, vgm::kVersionPacked, notPacked);
    if (!checked)
        return checked.error();

    PackedLayout layout;
    const std::uint32_t dataStart = checked.value();
    layout.dataStart = dataStart;
    layout.streamStart = dataStart;

    if (mode == PackMode::Dictionary) {
        const std::span<const std::uint8_t> rest = packed.subspan(dataStart);
        const std::size_t headerBytes = std::min(rest.size(), format::kDictionaryBlockHeader.size());
        if (!std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                        format::kDictionaryBlockHeader.begin()))
            return error<Msg::DictionaryMissing>(layout.dataStart);
        if (rest.size() < format::kDictionaryBlockSize)
            return error<Msg::DictionaryCutShort>(layout.dataStart, rest.size(), format::kDictionaryBlockSize);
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

void restoreHeader(std::span<std::uint8_t> header, std::size_t packedSize, std::size_t restoredSize,
                   std::size_t blockSize, std::optional<std::size_t> restoredLoop)
{
    const auto restored32 = static_cast<std::uint32_t>(restoredSize);
    vgm::writeLe32(header, vgm::kVersionField, vgm::kVersion150);
    vgm::writeLe32(header, vgm::kEofOffsetField, restored32 - std::uint32_t{vgm::kEofOffsetField});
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

}  // namespace unpacking

std::optional<Error> checkPackedStart(std::span<const std::uint8_t> start)
{
    return unpacking::checkPackedVersion(start);
}

PackMode detectPackMode(std::span<const std::uint8_t> packed)
{
    if (packed.size() < vgm::kMinHeaderSize)
        return PackMode::RunLength;
    const std::uint32_t dataStart = unpacking::dataStartOf(packed);
    if (dataStart > packed.size() || packed.size() - dataStart < format::kDictionaryBlockHeader.size())
        return PackMode::RunLength;
    const std::span<const std::uint8_t> rest = packed.subspan(dataStart);
    if (!std::equal(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end(), rest.begin()))
        return PackMode::RunLength;
    // A run-length stream may begin with a data block of the same type and
    // size; the packer's dictionary holds only DAC commands and unused 0x00
    // entries. A block cut short is judged by the entries it has (and then
    // refused as cut short).
    const std::span<const std::uint8_t> entries =
        rest.subspan(format::kDictionaryBlockHeader.size())
            .first(std::min<std::size_t>(rest.size() - format::kDictionaryBlockHeader.size(), format::kDictionarySize));
    const bool dictionary =
        std::all_of(entries.begin(), entries.end(), [](std::uint8_t e) { return e == 0 || format::isDacCommand(e); });
    return dictionary ? PackMode::Dictionary : PackMode::RunLength;
}

}  // namespace chipcrush
