/*
 * Checks a VGM file's header before its fields are relied on. checkHeader() tests the size ahead
 * of each read, so no field is taken from beyond the end, and gives back where the data starts.
 * checkGd3Claim() reads its field without such a test and so needs a file that checkHeader()
 * accepted. No state is kept between calls; a refusal comes back as an Error.
 */
#include "vgm/VgmHeader.h"

#include <algorithm>
#include <cinttypes>

#include "vgm/Format.h"
#include "vgm/Messages.h"

namespace chipcrush::vgm {

std::optional<Error> checkVersion(std::span<const std::uint8_t> start, VersionRange versions,
                                  const std::function<Error(std::uint32_t)>& wrongVersion)
{
    // Too short to tell is no refusal here; checkHeader() rules that case out before it calls.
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
        return error<Msg::HeaderTooShort>(file.size());
    if (std::optional<Error> wrong = checkVersion(file, versions, wrongVersion))
        return *std::move(wrong);
    if (file.size() > kMaxFileSize)
        return error<Msg::FileTooLarge>(file.size());
    if (const std::uint32_t version = readLe32(file, kVersionField); version < kVersion150) {
        if (file.size() < kFixedDataStart)
            return error<Msg::OldHeaderCutShort>(file.size(), version >> 8, version & 0xFFu, kFixedDataStart);
        if (file.size() == kFixedDataStart)
            return error<Msg::EndsWithHeader>(kFixedDataStart, file.size());
        return kFixedDataStart;
    }
    // Must come before the read below, which takes bytes 0x34 to 0x37.
    if (file.size() < kMinHeaderSize)
        return error<Msg::HeaderCutShort>(file.size(), kMinHeaderSize);

    // 32-bit arithmetic, as everywhere in the header: a wrapped sum lands
    // below the header end and is refused there.
    const std::uint32_t dataStart = readLe32(file, kDataOffsetField) + kDataOffsetField;
    // A field of 4 gives 0x38, the lowest start accepted; 0xFFFFFFD0 wraps to 4 and is refused.
    if (dataStart < kMinHeaderSize)
        return error<Msg::DataOffsetInHeader>(dataStart, kMinHeaderSize);
    if (dataStart >= file.size())
        return error<Msg::DataOffsetPastEnd>(dataStart, file.size());
    return dataStart;
}

std::optional<Error> checkGd3Claim(std::span<const std::uint8_t> file)
{
    const std::uint32_t gd3Offset = readLe32(file, kGd3OffsetField);
    if (gd3Offset == 0)
        return std::nullopt;
    const std::uint64_t fileSize = file.size();
    // In 64 bits a huge offset stays past the end: 0xFFFFFFF0 gives 0x100000004, not 4.
    const std::uint64_t gd3Pos = std::uint64_t{gd3Offset} + kGd3OffsetField;
    const std::uint64_t remaining = gd3Pos < fileSize ? fileSize - gd3Pos : 0;
    const bool tagged = remaining >= kGd3HeaderSize && std::equal(kGd3Ident.begin(), kGd3Ident.end(),
                                                                  file.begin() + static_cast<std::ptrdiff_t>(gd3Pos));
    // With 100 bytes remaining, a tag may claim up to 88; the first test keeps the subtraction
    // from wrapping.
    if (remaining < kGd3HeaderSize ||
        (tagged && remaining - kGd3HeaderSize < readLe32(file, static_cast<std::size_t>(gd3Pos) + kGd3LengthField)))
        return error<Msg::Gd3PastEnd>(gd3Pos, fileSize);
    return std::nullopt;
}

}  // namespace chipcrush::vgm
