#pragma once
// Small VGM files spelled out byte by byte, for tests whose point is the
// exact bytes: a header to 0x40, the given stream, then the trailer.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace chipcrush::test {

inline void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t get32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline constexpr std::uint32_t kHandmadeDataStart = 0x40;

// A GD3 tag with no strings: ident, version 1.00, length 0.
inline const std::vector<std::uint8_t> kEmptyGd3Tag{'G', 'd', '3', ' ', 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0};

struct HandmadeVgm {
    HandmadeVgm() = default;
    explicit HandmadeVgm(std::vector<std::uint8_t> commands) : stream(std::move(commands)) {}

    std::vector<std::uint8_t> stream;   // commands, the end command included if wanted
    std::optional<std::size_t> loopAt;  // index into `stream` of the loop point
    std::vector<std::uint8_t> trailer;  // after the stream
    bool gd3 = false;                   // the GD3 offset points at the trailer
    std::uint32_t version = 0x150;

    [[nodiscard]] std::vector<std::uint8_t> bytes() const
    {
        std::vector<std::uint8_t> vgm(kHandmadeDataStart + stream.size() + trailer.size(), 0);
        vgm[0] = 'V', vgm[1] = 'g', vgm[2] = 'm', vgm[3] = ' ';
        put32(vgm, 0x08, version);
        put32(vgm, 0x34, kHandmadeDataStart - 0x34);
        if (loopAt)
            put32(vgm, 0x1C, static_cast<std::uint32_t>(kHandmadeDataStart + *loopAt - 0x1C));
        std::copy(stream.begin(), stream.end(), vgm.begin() + kHandmadeDataStart);
        const std::size_t trailerStart = kHandmadeDataStart + stream.size();
        if (gd3)
            put32(vgm, 0x14, static_cast<std::uint32_t>(trailerStart - 0x14));
        std::copy(trailer.begin(), trailer.end(), vgm.begin() + static_cast<std::ptrdiff_t>(trailerStart));
        put32(vgm, 0x04, static_cast<std::uint32_t>(vgm.size() - 4));
        return vgm;
    }
};

}  // namespace chipcrush::test
