// Loading gzip input: inflation of arbitrary bytes under a cap.
#include "fuzz/FuzzMain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chipcrush::fuzz::enforce(chipcrush::fuzz::checkGzip({data, size}, chipcrush::fuzz::kFuzzInflateCap));
    return 0;
}
