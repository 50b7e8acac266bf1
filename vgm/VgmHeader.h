#pragma once
// VGM 1.50 header fields and 32-bit little-endian access. Offset fields are
// relative to their own position; position arithmetic wraps modulo 2^32.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "chipcrush/Result.h"

namespace chipcrush::vgm {

inline constexpr std::size_t kEofOffsetField = 0x04;
inline constexpr std::size_t kVersionField = 0x08;
inline constexpr std::size_t kGd3OffsetField = 0x14;
inline constexpr std::size_t kLoopOffsetField = 0x1C;
inline constexpr std::size_t kDataOffsetField = 0x34;

// The header must reach past the data offset field.
inline constexpr std::size_t kMinHeaderSize = 0x38;
inline constexpr std::size_t kVersionEnd = kVersionField + 4;
inline constexpr std::uint32_t kVersion150 = 0x150;
inline constexpr std::uint32_t kVersionPacked = 0x151;
inline constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFu;
// Before 1.50 there is no data offset: the data starts at 0x40.
inline constexpr std::uint32_t kFixedDataStart = 0x40;

// The versions a reader takes, both ends included (BCD: 0x150 is 1.50).
struct VersionRange {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    [[nodiscard]] constexpr bool holds(std::uint32_t version) const noexcept
    {
        return version >= first && version <= last;
    }
};

// The GD3 tag: "Gd3 ", version, 32-bit length of the strings that follow.
inline constexpr std::array<std::uint8_t, 4> kGd3Ident{'G', 'd', '3', ' '};
inline constexpr std::size_t kGd3LengthField = 8;
inline constexpr std::size_t kGd3HeaderSize = 12;

inline constexpr std::uint8_t kEndCommand = 0x66;
inline constexpr std::uint8_t kDataBlockCommand = 0x67;

[[nodiscard]] inline std::uint32_t readLe32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline void writeLe32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The version check alone, for a reader that has only a file's first bytes:
// nothing when there are fewer than 12 or the version is one of `versions`.
[[nodiscard]] std::optional<Error> checkVersion(std::span<const std::uint8_t> start, VersionRange versions,
                                                const std::function<Error(std::uint32_t)>& wrongVersion);
[[nodiscard]] inline std::optional<Error> checkVersion(std::span<const std::uint8_t> start, std::uint32_t version,
                                                       const std::function<Error(std::uint32_t)>& wrongVersion)
{
    return checkVersion(start, VersionRange{version, version}, wrongVersion);
}

// The checks every reader of a header makes, in this order: bytes enough to
// read the version; the version itself (refused with the line `wrongVersion`
// makes of the version found); a size the 32-bit offsets can describe; a
// whole header; a data start past the header and inside the file. Gives the
// data start (before 1.50 always 0x40, whose header must be whole).
[[nodiscard]] Result<std::uint32_t> checkHeader(std::span<const std::uint8_t> file, VersionRange versions,
                                                const std::function<Error(std::uint32_t)>& wrongVersion);
[[nodiscard]] inline Result<std::uint32_t> checkHeader(std::span<const std::uint8_t> file, std::uint32_t version,
                                                       const std::function<Error(std::uint32_t)>& wrongVersion)
{
    return checkHeader(file, VersionRange{version, version}, wrongVersion);
}

// A file cut inside its GD3 tag reads well up to the cut and would pack as if
// whole. The tag's place and length are claims checked against the bytes
// that remain: a nonzero GD3 offset must leave room for the tag's 12-byte
// header, and a tag that reads "Gd3 " must hold the length it gives. The EOF
// offset is not checked, since real logs carry wrong ones and pack all the
// same. For a file checkHeader() accepted.
[[nodiscard]] std::optional<Error> checkGd3Claim(std::span<const std::uint8_t> file);

}  // namespace chipcrush::vgm
