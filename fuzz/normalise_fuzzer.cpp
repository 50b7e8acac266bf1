// Making a log of any version the 1.50 log the packer sees, checked against
// the play model.
#include "fuzz/FuzzMain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chipcrush::fuzz::enforce(chipcrush::fuzz::checkNormalise({data, size}));
    return 0;
}
