#pragma once
// Whether this build runs work on threads: CHIPCRUSH_THREADS is 0 when it is
// built without (CHIPCRUSH_NO_THREADS) or its standard library has none (as
// some MinGW builds), and everything then runs on the caller's thread.

#include <cstddef>  // the standard library's configuration

#if !defined(CHIPCRUSH_NO_THREADS) && (!defined(__GLIBCXX__) || defined(_GLIBCXX_HAS_GTHREADS))
#define CHIPCRUSH_THREADS 1
#else
#define CHIPCRUSH_THREADS 0
#endif
