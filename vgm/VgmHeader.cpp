#include "vgm/VgmHeader.h"

#include <algorithm>
#include <cinttypes>

#include "vgm/Format.h"

namespace chipcrush::vgm {

std::optional<Error> checkVersion(std::span<const std::uint8_t> start, VersionRange versions,
                                  const std::function<Error(std::uint32_t)>& wrongVersion)
{
    if (start.size() < kVersionEnd)
        return std::nullopt;
    if (const std::uint32_t found = readLe32(start, kVersionField); !versions.holds(found))
        return wrongVersion(found);
    return std::nullopt;
}

Result<std::uint32_t> checkHeader(std::span<const std::uint8_t> file, VersionRange versions,
                                  const std::function<Error(std::uint32_t)>& wrongVersion)
{
    if (file.size() < kVersionEnd)
        return Error{formatLine("Error: File too short for a VGM header (%zu bytes)", file.size())};
    if (std::optional<Error> wrong = checkVersion(file, versions, wrongVersion))
        return *std::move(wrong);
    if (file.size() > kMaxFileSize)
        return Error{formatLine("Error: File too large (%zu bytes): VGM offsets are 32-bit", file.size())};
    if (const std::uint32_t version = readLe32(file, kVersionField); version < kVersion150) {
        if (file.size() < kFixedDataStart)
            return Error{formatLine("Error: VGM header cut short (%zu bytes, a %X.%02X header needs %" PRIu32 ")",
                                    file.size(), version >> 8, version & 0xFFu, kFixedDataStart)};
        if (file.size() == kFixedDataStart)
            return Error{formatLine("Error: VGM file ends with its header (data start 0x%" PRIX32
                                    ", file size %zu bytes)",
                                    kFixedDataStart, file.size())};
        return kFixedDataStart;
    }
    if (file.size() < kMinHeaderSize)
        return Error{formatLine("Error: VGM header cut short (%zu bytes, a 1.50 header needs %zu)", file.size(),
                                kMinHeaderSize)};

    // 32-bit arithmetic, as everywhere in the header: a wrapped sum lands
    // below the header end and is refused there.
    const std::uint32_t dataStart = readLe32(file, kDataOffsetField) + kDataOffsetField;
    if (dataStart < kMinHeaderSize)
        return Error{formatLine("Error: VGM data offset points into the header (data start 0x%" PRIX32
                                ", the header ends at 0x%zX)",
                                dataStart, kMinHeaderSize)};
    if (dataStart >= file.size())
        return Error{formatLine("Error: VGM data offset points past the end of the file (data start 0x%" PRIX32
                                ", file size %zu bytes)",
                                dataStart, file.size())};
    return dataStart;
}

std::optional<Error> checkGd3Claim(std::span<const std::uint8_t> file)
{
    const std::uint32_t gd3Offset = readLe32(file, kGd3OffsetField);
    if (gd3Offset == 0)
        return std::nullopt;
    const std::uint64_t fileSize = file.size();
    const std::uint64_t gd3Pos = std::uint64_t{gd3Offset} + kGd3OffsetField;
    const std::uint64_t remaining = gd3Pos < fileSize ? fileSize - gd3Pos : 0;
    const bool tagged = remaining >= kGd3HeaderSize && std::equal(kGd3Ident.begin(), kGd3Ident.end(),
                                                                  file.begin() + static_cast<std::ptrdiff_t>(gd3Pos));
    if (remaining < kGd3HeaderSize ||
        (tagged && remaining - kGd3HeaderSize < readLe32(file, static_cast<std::size_t>(gd3Pos) + kGd3LengthField)))
        return Error{formatLine("Error: Truncated VGM file: the GD3 tag at 0x%" PRIX64
                                " runs past the end of the file (%" PRIu64 " bytes)",
                                gd3Pos, fileSize)};
    return std::nullopt;
}

}  // namespace chipcrush::vgm
