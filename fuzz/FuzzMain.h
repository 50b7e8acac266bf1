#pragma once
// The libFuzzer side of a check: a broken promise aborts with its story.

#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzChecks.h"

namespace chipcrush::fuzz {

inline void enforce(const Failure& failure)
{
    if (failure) {
        std::fprintf(stderr, "fuzz check failed: %s\n", failure->c_str());
        std::abort();
    }
}

}  // namespace chipcrush::fuzz
