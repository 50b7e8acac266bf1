#pragma once
// The benchmark's inputs: whole VGM 1.50 files built in memory, one for the
// common case (a real DAC-heavy log grown large) and one for each shape that
// stresses a codec path.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace chipcrush::bench {

// The median, in seconds, of `runs` timed calls of `run` (at least one).
template <class Run> double medianSeconds(unsigned runs, Run run)
{
    std::vector<double> times;
    for (unsigned i = 0; i < std::max(runs, 1u); ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// The log's header, its stream up to the end command, then its stream from
// the first command after its first data block repeated until the file is
// about approxBytes, the end command and the log's trailer. EOF and GD3
// offsets are fixed; the loop point stays in the first copy. The sample
// counts stay those of one pass: the packer never reads them. Empty when the
// log cannot be read or its stream cannot be walked.
[[nodiscard]] std::vector<std::uint8_t> repeatedLog(const std::filesystem::path& log, std::size_t approxBytes);

// Nothing but one DAC command: run codes of 256, or plain copies past the
// dictionary's repeat limit.
[[nodiscard]] std::vector<std::uint8_t> singleValueRuns(std::size_t approxBytes);

// Uniformly random DAC commands: nibble blocks, and a dictionary match that
// fails after a command or two.
[[nodiscard]] std::vector<std::uint8_t> randomDac(std::size_t approxBytes);

// Very many distinct short stretches: 4 to 8 random DAC commands, then an
// FM write that ends the stretch. The dictionary search keeps state for
// each distinct stretch, so this is the input that makes it hold the most
// per byte.
[[nodiscard]] std::vector<std::uint8_t> shortStretches(std::size_t approxBytes);

// One 16-command pattern over and over: every match runs to 256 commands.
[[nodiscard]] std::vector<std::uint8_t> repeatedPattern(std::size_t approxBytes);

// A dictionary holding 0x81 at 255 of its 256 positions, then short 0x81 runs
// between other commands: every match starts with 255 candidates and keeps
// about 250 of them to its end.
[[nodiscard]] std::vector<std::uint8_t> manyCandidates(std::size_t approxBytes);

// 0x81 0x82 without end: nibble blocks of 254 payload bytes, and 128
// candidates that all agree to the 256th command.
[[nodiscard]] std::vector<std::uint8_t> longAlternation(std::size_t approxBytes);

// A whole file's bytes; nothing when it cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path);

// The threads a benchmark's packs use: the cores this process may run on,
// as chipcrush gives its packs (the library's own default is one).
[[nodiscard]] unsigned packThreads();

}  // namespace chipcrush::bench
