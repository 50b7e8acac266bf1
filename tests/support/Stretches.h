#pragma once
// The stretches of DAC commands a log's walk hands to the -best codecs.

#include <gtest/gtest.h>

#include <vector>

#include "codec/PackedFormat.h"
#include "vgm/VgmHeader.h"
#include "support/Bytes.h"
#include "tools/VgmScan.h"

namespace chipcrush::test {

// Cut at other commands and at the loop point.
inline std::vector<Bytes> stretchesOf(const Bytes& vgm)
{
    const std::uint32_t loopField = vgm::readLe32(vgm, vgm::kLoopOffsetField);
    const std::size_t loopPos = loopField != 0 ? loopField + vgm::kLoopOffsetField : 0;
    std::vector<Bytes> stretches(1);
    const auto scan = tools::scanVgm(vgm, [&](std::size_t pos) {
        const bool dac = format::isDacCommand(vgm[pos]);
        if ((pos == loopPos || !dac) && !stretches.back().empty())
            stretches.emplace_back();
        if (dac)
            stretches.back().push_back(vgm[pos]);
    });
    EXPECT_TRUE(scan.ok) << scan.error;
    return stretches;
}

}  // namespace chipcrush::test
