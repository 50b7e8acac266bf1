#pragma once
// The exit statuses of chipcrush and chipcrush-unpack.

namespace chipcrush::cli {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1,  // any input, packing or output error
    kExitUsage = 2,    // the command line lacks an input or an output name
};

}  // namespace chipcrush::cli
