#pragma once
// Small seeded random logs cut at every position after their data start:
// the walk then stops inside every kind of command, at every progress step
// and loop point.

#include <gtest/gtest.h>

#include <cstdint>

#include "support/Bytes.h"
#include "support/HandmadeVgm.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {

// Calls check(vgm) for each cut of the logs of seeds 1..seeds with `events`
// events each; the GD3 offset is cleared, else the tag's claim refuses the
// cut before the walk. `last` is the longest cut: whole.size() - 1 or
// whole.size() itself when `withWhole`.
template <class Check> void forEveryCut(std::uint32_t seeds, std::size_t events, bool withWhole, Check check)
{
    for (std::uint32_t seed = 1; seed <= seeds; ++seed) {
        tools::RandomVgmOptions options;
        options.events = events;
        Bytes whole = tools::randomVgm(seed, options);
        put32(whole, vgm::kGd3OffsetField, 0);
        const std::size_t dataStart = get32(whole, vgm::kDataOffsetField) + vgm::kDataOffsetField;
        const std::size_t end = withWhole ? whole.size() + 1 : whole.size();
        for (std::size_t size = dataStart + 1; size < end; ++size) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " cut to " << size);
            check(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
        }
    }
}

}  // namespace chipcrush::test
