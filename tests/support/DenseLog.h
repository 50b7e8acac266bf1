#pragma once
// A small log made to be pruned: dense in all that pruning looks at.

#include <cstdint>

#include "support/Bytes.h"
#include "tools/RandomVgm.h"
#include "tools/VgmWriter.h"

namespace chipcrush::test {

// A log dense in what pruning looks at: writes to a few registers with few
// values (repeats), 0x27 with either mode, DAC commands, waits of every
// kind (0 and past 65,535 samples in all too), PSG writes, a data block,
// and the loop point on any command.
inline Bytes denseLog(std::uint64_t seed, bool csm, std::size_t events = 4000)
{
    tools::Rng rng(seed);
    tools::VgmWriter writer;
    const Bytes block{1, 2, 3, 4};
    writer.dataBlock(0, block);
    const std::size_t loopAt = rng.below(events);
    static constexpr std::uint8_t kRegs[] = {0x24, 0x25, 0x26, 0x27, 0x28, 0x30, 0x31, 0xB0, 0xB6, 0xB7, 0xA0, 0x90};
    for (std::size_t i = 0; i < events; ++i) {
        if (i == loopAt)
            writer.loopHere();
        const std::uint32_t pick = rng.below(100);
        if (pick < 40) {
            const std::uint8_t reg = kRegs[rng.below(sizeof kRegs)];
            std::uint8_t value = static_cast<std::uint8_t>(rng.below(3));
            if (reg == 0x27)
                value = static_cast<std::uint8_t>(rng.below(4) << 6 | rng.below(64));
            if (reg == 0x27 && !csm && (value & 0xC0) == 0x80)
                value = 0x40;
            writer.ym2612(rng.below(2), reg, value);
        } else if (pick < 65) {
            writer.dac(rng.below(16));
        } else if (pick < 80) {
            writer.shortWait(rng.between(1, 16));
        } else if (pick < 85) {
            const std::uint32_t kind = rng.below(4);
            if (kind == 0)
                writer.waitNtscFrame();
            else if (kind == 1)
                writer.waitPalFrame();
            else
                writer.wait(static_cast<std::uint16_t>(kind == 2 ? rng.below(20) : 0xFFF0 + rng.below(16)));
        } else if (pick < 95) {
            writer.psg(static_cast<std::uint8_t>(rng.below(4)));
        } else {
            writer.raw({0x4F, 0xFF});
        }
    }
    writer.gd3({.trackName = "dense"});
    return writer.finish();
}

}  // namespace chipcrush::test
