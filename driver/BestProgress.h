#pragma once
// The progress bar of -2 -best: the dictionary search draws the first
// characters as its steps go (a fixed budget, so its share is known before it
// starts), the packs that follow it the rest. Ten characters in all, as for
// any packed file, drawn from counts, never from time.

#include <cstdint>

#include "chipcrush/PackOptions.h"
#include "driver/StreamWalk.h"

namespace chipcrush::packing {

class BestProgress {
public:
    // Of the bar's characters, the search's: it takes nearly all of the
    // time, since each of its tries parses the stretches again, while each
    // pack walks the log once.
    static constexpr unsigned kSearchSteps = 8;

    explicit BestProgress(const ProgressFn& draw) : draw_(draw) {}

    // The search's report: up to kSearchSteps characters in proportion.
    void search(std::uint64_t done, std::uint64_t total)
    {
        const std::uint64_t due = total == 0 ? kSearchSteps : done * kSearchSteps / total;
        drawUpTo(static_cast<unsigned>(std::min<std::uint64_t>(due, kSearchSteps)));
    }

    // What the pack's own bar calls, ten times: the characters after the
    // search's, in proportion.
    [[nodiscard]] ProgressFn packHook()
    {
        return [this] {
            ++packCalls_;
            drawUpTo(kSearchSteps + packCalls_ * (kProgressSteps - kSearchSteps) / kProgressSteps);
        };
    }

private:
    void drawUpTo(unsigned count)
    {
        for (; drawn_ < count && drawn_ < kProgressSteps; ++drawn_)
            if (draw_)
                draw_();
    }

    const ProgressFn& draw_;
    unsigned drawn_ = 0;
    unsigned packCalls_ = 0;
};

}  // namespace chipcrush::packing
