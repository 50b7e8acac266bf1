#pragma once
// The pack of a log that another thread is still pruning: -prune packs its
// log while the pass writes it.

#include <cstdint>
#include <span>

#include "chipcrush/Packer.h"
#include "driver/PackSink.h"
#include "vgm/Prune.h"

namespace chipcrush::packing {

// Packs into `sink` the log that a pass of `in` (a 1.50 log of layout
// `layout`) writes through `feed`, in stream order on the caller's thread, a
// part at a time as the pass makes it final: the bytes and the verdict
// pack() gives the pruned log once whole. A pass that ends without the whole
// log ends the pack with an error and leaves bytes in `sink` for the caller
// to discard. Without -best, whose search needs the whole log first;
// `options.threads` is not read.
[[nodiscard]] Result<PackSummary> packFed(const vgm::PruneFeed& feed, std::span<const std::uint8_t> in,
                                          const VgmLayout& layout, const PackOptions& options, PackSink& sink);

}  // namespace chipcrush::packing
