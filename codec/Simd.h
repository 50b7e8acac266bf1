#pragma once
// The one switch for the SSE2 paths. They are built where the compiler
// targets SSE2 (every x86-64 build) unless CHIPCRUSH_NO_SSE2 is defined (the
// CMake option of that name), which builds the scalar paths instead, as on
// any other processor. Every kernel with a vector form keeps its scalar form
// in kernels::scalar and its SSE2 form in kernels::sse2, so that tests can run
// both side by side; kernels::selected names the one the code runs.

#if defined(__SSE2__) && !defined(CHIPCRUSH_NO_SSE2)
#define CHIPCRUSH_SSE2 1
#include <emmintrin.h>
#else
#define CHIPCRUSH_SSE2 0
#endif

namespace chipcrush::kernels {

namespace scalar {
}
#if CHIPCRUSH_SSE2
namespace sse2 {
}
namespace selected = sse2;
#else
namespace selected = scalar;
#endif

}  // namespace chipcrush::kernels
