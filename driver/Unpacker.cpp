// STUB: to be written.
#include "driver/Unpacker.h"

namespace chipcrush {

PackMode detectPackMode(std::span<const std::uint8_t>) { return PackMode::RunLength; }

Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t>, std::optional<PackMode>)
{
    return Error{"Error: unpacking is not written yet"};
}

std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t>, PackMode, std::span<const std::uint8_t>)
{
    return std::nullopt;
}

}  // namespace chipcrush
