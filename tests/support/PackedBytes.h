#pragma once
// Handmade VGM and packed files for the unpacker's tests: a 0x40-byte header
// with the fields the tests care about, the stream, the trailer.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "codec/PackedFormat.h"
#include "driver/VgmHeader.h"

namespace chipcrush::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kDataStart = 0x40;

struct HeaderFields {
    std::uint32_t version = vgm::kVersionPacked;
    std::uint32_t loopOffset = 0;  // relative to 0x1C, as in the file
    std::uint32_t gd3Offset = 0;   // relative to 0x14
    std::uint32_t eofOffset = 0;   // 0: the true one, size - 4
};

inline Bytes vgmFile(const Bytes& stream, const Bytes& trailer = {}, HeaderFields fields = {})
{
    Bytes file(kDataStart + stream.size() + trailer.size(), 0);
    file[0] = 'V', file[1] = 'g', file[2] = 'm', file[3] = ' ';
    const auto streamAt = std::copy(stream.begin(), stream.end(), file.begin() + kDataStart);
    std::copy(trailer.begin(), trailer.end(), streamAt);
    const auto size = static_cast<std::uint32_t>(file.size());
    vgm::writeLe32(file, vgm::kEofOffsetField, fields.eofOffset != 0 ? fields.eofOffset : size - 4);
    vgm::writeLe32(file, vgm::kVersionField, fields.version);
    vgm::writeLe32(file, vgm::kGd3OffsetField, fields.gd3Offset);
    vgm::writeLe32(file, vgm::kLoopOffsetField, fields.loopOffset);
    vgm::writeLe32(file, vgm::kDataOffsetField, kDataStart - vgm::kDataOffsetField);
    return file;
}

// The dictionary block with `entries` from position 0, the rest 0x00.
inline Bytes dictionaryBlock(std::span<const std::uint8_t> entries)
{
    Bytes block;
    block.reserve(format::kDictionaryBlockHeader.size() + entries.size() + format::kDictionarySize);
    block.assign(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end());
    block.insert(block.end(), entries.begin(), entries.end());
    block.resize(format::kDictionaryBlockSize, 0);
    return block;
}

inline Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts)
{
    Bytes all;
    for (const auto part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace chipcrush::test
