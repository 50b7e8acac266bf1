#pragma once
// The console of one run: where its report and its one error line go.

#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "chipcrush/Result.h"

namespace chipcrush {

class OutputFile;

// The console of a run that writes `outputName`: standard output, or
// standard error when the output is standard output itself, so that the
// stream written holds the file alone.
[[nodiscard]] std::FILE* consoleFor(const std::string& outputName);

// Prints the error line on `console`, or on standard error when the console
// no longer takes text. Always false: the run failed.
bool reportFailure(std::FILE* console, const Error& error);

// Writes `parts` as the whole file `name`, then prints `report` (the size
// line). The file is committed only after the console took everything
// printed before, and the report is printed only once the file is
// committed: a run whose console is closed or full fails without leaving an
// output, and a run whose output cannot be written prints no size line.
// Prints the failure and gives false.
[[nodiscard]] bool writeOutputAndReport(const std::string& name, std::span<const std::span<const std::uint8_t>> parts,
                                        std::FILE* console, const std::function<void()>& report);

// The same for a file already written.
[[nodiscard]] bool commitAndReport(OutputFile& file, std::FILE* console, const std::function<void()>& report);

}  // namespace chipcrush
