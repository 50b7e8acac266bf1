// Packing with -prune in both modes: the pruned log sounds as the input does
// in the play model, and what comes back of the packed file too.
#include "fuzz/FuzzMain.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    chipcrush::fuzz::enforce(chipcrush::fuzz::checkPackPrune({data, size}));
    return 0;
}
