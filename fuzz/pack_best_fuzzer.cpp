// Packing with -best in both modes: round trips, and never larger than without it.
#include "fuzz/FuzzMain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chipcrush::fuzz::enforce(chipcrush::fuzz::checkPackBest({data, size}));
    return 0;
}
