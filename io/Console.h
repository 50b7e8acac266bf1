#pragma once
// The console of one run: where its report and its one error line go.

#include <cstdio>
#include <span>
#include <string>

#include "chipcrush/Result.h"

namespace chipcrush {

class OutputFile;

// Prints the error line on `console`, or on standard error when the console
// no longer takes text. Always false: the run failed.
bool reportFailure(std::FILE* console, const Error& error);

// Writes `parts` as the whole file `name`, committing it only after the
// console took everything printed so far: a run whose report is lost fails
// without leaving an output. Prints the failure and gives false.
[[nodiscard]] bool writeOutputAfterReport(const std::string& name, std::span<const std::span<const std::uint8_t>> parts,
                                          std::FILE* console);

// The same for a file already written: commits `file` once the console took
// everything printed so far.
[[nodiscard]] bool commitAfterReport(OutputFile& file, std::FILE* console);

}  // namespace chipcrush
