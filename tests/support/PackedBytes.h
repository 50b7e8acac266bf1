#pragma once
// Packed files for the unpacker's tests: the dictionary block, on top of the
// handmade files.

#include <cstdint>
#include <span>

#include "codec/PackedFormat.h"
#include "support/HandmadeVgm.h"

namespace chipcrush::test {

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

}  // namespace chipcrush::test
