// Packing in dictionary mode, with the round trip on every clean result.
#include "fuzz/FuzzMain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chipcrush::fuzz::enforce(chipcrush::fuzz::checkPack({data, size}, chipcrush::PackMode::Dictionary));
    return 0;
}
