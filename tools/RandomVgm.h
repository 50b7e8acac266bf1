#pragma once
// Seeded random VGM 1.50 files for the round-trip tests, the fuzzers' seeds
// and the benchmark. The same seed gives the same bytes on every platform and
// standard library.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace chipcrush::tools {

// PCG32 (XSH-RR) with its own range reduction: std's distributions differ
// between standard libraries, and the files must not.
class Rng {
public:
    explicit Rng(std::uint64_t seed) noexcept;

    std::uint32_t next() noexcept;
    // Uniform in [0, bound); bound 0 gives 0.
    std::uint32_t below(std::uint32_t bound) noexcept;
    // Uniform in [lo, hi], lo <= hi.
    std::uint32_t between(std::uint32_t lo, std::uint32_t hi) noexcept
    {
        const std::uint32_t span = hi - lo;
        return span == UINT32_MAX ? next() : lo + below(span + 1);
    }
    // True with probability num / den.
    bool chance(std::uint32_t num, std::uint32_t den) noexcept { return below(den) < num; }
    std::uint8_t byte() noexcept { return static_cast<std::uint8_t>(next() >> 24); }

private:
    std::uint64_t state_ = 0;
};

struct RandomVgmOptions {
    // Top-level events: one command with its operands, or one stretch of DAC
    // commands (up to 600). About 40 bytes per event on average.
    std::size_t events = 300;
    // Also write the packed format's code bytes 0x4D, 0x4E and 0xA0..0xAF as
    // bare commands; the packer passes them through, so round trips do not
    // hold for such files.
    bool allowReserved = false;
};

// A valid VGM 1.50 file: FM and PSG writes, every kind of wait, seeks, data
// blocks (size 0 too), DAC stretches of every shape (runs up to 600,
// alternations, 5..7-command stretches, stretches ending in 0x88, verbatim
// repeats, 128+ repeats of one command, stretches varied enough to fill a
// 256-entry dictionary). Sometimes a loop point on any command boundary, the
// first and the end command included; after the 0x66 a GD3 tag, other
// bytes, both or nothing. The data start varies from 0x38 to 0x100.
[[nodiscard]] std::vector<std::uint8_t> randomVgm(std::uint64_t seed, const RandomVgmOptions& options = {});

// A DAC-heavy VGM 1.50 file of about approxBytes (at most a kilobyte more):
// a PCM data block, a loop point, long DAC stretches of the shapes
// sample playback gives, with FM writes and waits in between, a GD3 tag.
[[nodiscard]] std::vector<std::uint8_t> dacHeavyVgm(std::size_t approxBytes, std::uint64_t seed = 1);

// A VGM 1.50 file of about approxBytes (at most a kilobyte more) whose DAC
// commands each stand alone: every one is followed by one or two FM writes,
// now and then a short wait, so that no two DAC commands are ever adjacent,
// as in logs whose driver streams samples between register writes. A PCM
// data block first, a loop point after it, a GD3 tag.
[[nodiscard]] std::vector<std::uint8_t> interleavedDacVgm(std::size_t approxBytes, std::uint64_t seed = 1);

// A VGM 1.50 file of about approxBytes (at most a kilobyte more) whose DAC
// commands each stand alone between writes of the YM2612's timer control
// (0x27, timer bits only) and a short wait after it, at about 8 kHz, with a
// frame's worth of FM writes between (mostly repeating what the registers
// hold), as logs of drivers that pace their samples by a timer are. A PCM
// data block first, a loop point after it, a GD3 tag.
[[nodiscard]] std::vector<std::uint8_t> timerDacVgm(std::size_t approxBytes, std::uint64_t seed = 1);

}  // namespace chipcrush::tools
