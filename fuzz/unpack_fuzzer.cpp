// Unpacking arbitrary bytes in both modes and with the mode detected.
#include "fuzz/FuzzMain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chipcrush::fuzz::enforce(chipcrush::fuzz::checkUnpack({data, size}));
    return 0;
}
