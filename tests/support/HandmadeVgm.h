#pragma once
// Small VGM files spelled out byte by byte, for tests whose point is the
// exact bytes: a 0x40-byte header with the fields the tests care about, the
// given stream, then the trailer. One builder for inputs and packed files.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vgm/VgmHeader.h"
#include "support/Bytes.h"

namespace chipcrush::test {

inline void put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value)
{
    vgm::writeLe32(bytes, at, value);
}

[[nodiscard]] inline std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return vgm::readLe32(bytes, at);
}

inline constexpr std::uint32_t kDataStart = 0x40;

// A GD3 tag with no strings: ident, version 1.00, length 0.
inline const Bytes kEmptyGd3Tag{'G', 'd', '3', ' ', 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0};

// The header fields as the file holds them.
struct HeaderFields {
    std::uint32_t version = vgm::kVersionPacked;
    std::uint32_t loopOffset = 0;  // relative to 0x1C, as in the file
    std::uint32_t gd3Offset = 0;   // relative to 0x14
    std::uint32_t eofOffset = 0;   // 0: the true one, size - 4
};

[[nodiscard]] inline Bytes vgmFile(const Bytes& stream, const Bytes& trailer = {}, HeaderFields fields = {})
{
    Bytes file(kDataStart + stream.size() + trailer.size(), 0);
    file[0] = 'V', file[1] = 'g', file[2] = 'm', file[3] = ' ';
    const auto streamAt = std::copy(stream.begin(), stream.end(), file.begin() + kDataStart);
    std::copy(trailer.begin(), trailer.end(), streamAt);
    const auto size = static_cast<std::uint32_t>(file.size());
    put32(file, vgm::kEofOffsetField, fields.eofOffset != 0 ? fields.eofOffset : size - 4);
    put32(file, vgm::kVersionField, fields.version);
    put32(file, vgm::kGd3OffsetField, fields.gd3Offset);
    put32(file, vgm::kLoopOffsetField, fields.loopOffset);
    put32(file, vgm::kDataOffsetField, kDataStart - vgm::kDataOffsetField);
    return file;
}

// An input log, its loop point and GD3 tag named by place rather than offset.
struct HandmadeVgm {
    HandmadeVgm() = default;
    explicit HandmadeVgm(Bytes commands) : stream(std::move(commands)) {}

    Bytes stream;                       // commands, the end command included if wanted
    std::optional<std::size_t> loopAt;  // index into `stream` of the loop point
    Bytes trailer;                      // after the stream
    bool gd3 = false;                   // the GD3 offset points at the trailer
    std::uint32_t version = vgm::kVersion150;

    [[nodiscard]] Bytes bytes() const
    {
        HeaderFields fields{.version = version};
        if (loopAt)
            fields.loopOffset = static_cast<std::uint32_t>(kDataStart + *loopAt - vgm::kLoopOffsetField);
        if (gd3)
            fields.gd3Offset = static_cast<std::uint32_t>(kDataStart + stream.size() - vgm::kGd3OffsetField);
        return vgmFile(stream, trailer, fields);
    }
};

}  // namespace chipcrush::test
