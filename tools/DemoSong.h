#pragma once
// The demo song the README runs chipcrush on, built in memory so that the
// committed demo/demo.vgm can be checked against it.

#include <cstdint>
#include <vector>

namespace chipcrush::tools {

// A short Mega Drive song in VGM 1.50, the same bytes on every build: FM
// melody and bass, PSG arpeggio and noise, drums from a PCM data block played
// by DAC commands (runs, alternations, mixed stretches, a repeated pattern and
// a fill of 5..7-command stretches), a loop point after the set-up and a GD3
// tag. About 20 KB.
[[nodiscard]] std::vector<std::uint8_t> demoSong();

}  // namespace chipcrush::tools
