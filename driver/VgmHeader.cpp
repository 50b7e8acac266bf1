/*
 * Checks a VGM header and gives back the absolute position where its command stream starts. The
 * tests run in order and the first that fails returns its error, so each length test must stay
 * ahead of the reads it covers.
 */
#include "driver/VgmHeader.h"

#include <cinttypes>

#include "driver/Format.h"

namespace chipcrush::vgm {

Result<std::uint32_t> checkHeader(std::span<const std::uint8_t> file, std::uint32_t version,
                                  const std::function<Error(std::uint32_t)>& wrongVersion)
{
    if (file.size() < kVersionEnd)
        return Error{formatLine("Error: File too short for a VGM header (%zu bytes)", file.size())};
    // Judged before the full header length, so a short file of another version gets the caller's
    // own error, not the cut-short one.
    if (const std::uint32_t found = readLe32(file, kVersionField); found != version)
        return wrongVersion(found);
    if (file.size() > kMaxFileSize)
        return Error{formatLine("Error: File too large (%zu bytes): VGM offsets are 32-bit", file.size())};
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
    // A start equal to the size is refused too, so at least one stream byte follows: a stored 0x0C
    // gives 0x40, too far for a 64-byte file.
    if (dataStart >= file.size())
        return Error{formatLine("Error: VGM data offset points past the end of the file (data start 0x%" PRIX32
                                ", file size %zu bytes)",
                                dataStart, file.size())};
    return dataStart;
}

}  // namespace chipcrush::vgm
