#pragma once
// Walks a VGM file's command stream with the shared operand table, checking
// every length against the bytes that remain. For tests and fuzzers that need
// to know where the commands of a generated file start.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace chipcrush::tools {

struct VgmScan {
    bool ok = false;
    std::string error;  // why the walk stopped short, when not ok
    std::size_t dataStart = 0;
    std::size_t endCommand = 0;  // position of the 0x66 that ends the stream
};

// Walks from the data start (0x34 + its field) to the end command, calling
// onCommand with the position of every command, the 0x66 included. Fails on
// a header shorter than 0x38, a data start outside the file, a 0x67 without
// its 0x66 marker, or a command or data block running past the end.
[[nodiscard]] VgmScan scanVgm(std::span<const std::uint8_t> file,
                              const std::function<void(std::size_t)>& onCommand = {});

}  // namespace chipcrush::tools
