#pragma once
// What a packing run is asked to do: the mode and the caller's hooks.

#include <functional>

namespace chipcrush {

enum class PackMode : int { RunLength = 1, Dictionary = 2 };

// Called once for each character of the progress bar: ten times in all for a
// packed file, fewer when the walk stops on an error. With -best in
// dictionary mode the first eight come during the dictionary search, as its
// tries go, the last two during the pack.
using ProgressFn = std::function<void()>;

struct PackOptions {
    PackMode mode = PackMode::RunLength;
    ProgressFn progress;    // may be empty
    bool selfCheck = true;  // decode the result and compare it with the input
    // -best: the smallest stream the format allows in the same mode (mode 1:
    // an exact parse; mode 2: a searched dictionary, then an exact parse).
    bool best = false;
    unsigned searchTries = 100000;  // dictionary changes the mode-2 search tries at most (it may end sooner)
    // Threads the run may use, the caller's included: the dictionary search,
    // run-length packing in segments side by side, the self-check beside
    // the walk, -prune's measures. The bytes are the same for any number.
    // 1 (and 0, taken as 1) runs everything on the caller's thread; the
    // library never counts cores itself (chipcrush passes the cores it may
    // run on).
    unsigned threads = 1;
    // -prune: first drop what changes no sound (Packer.h), then pack the result.
    bool prune = false;
};

}  // namespace chipcrush
