// STUB: to be written.
#include "driver/Gzip.h"

namespace chipcrush {

bool isGzip(std::span<const std::uint8_t> bytes) noexcept
{
    // The size test comes first, so an empty or one-byte input gives false without being read past
    // its end.
    return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

Result<std::vector<std::uint8_t>> inflateGzip(std::span<const std::uint8_t>, std::string_view name, std::uint64_t)
{
    return Error{"Error: gzip input is not supported yet: " + std::string(name)};
}

} // namespace chipcrush
