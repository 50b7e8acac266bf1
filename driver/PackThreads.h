#pragma once
// How many of the threads a run may use a pack of a log is worth. A pack on
// several threads walks the stream once more (the scan that finds where
// segments may start), starts threads and hands segments between them: on
// a short stream that costs more than the threads give back.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "chipcrush/PackOptions.h"
#include "chipcrush/Packer.h"

namespace chipcrush::packing {

// A stream shorter than this packs on the caller's thread alone.
inline constexpr std::uint64_t kThreadedPackBytes = std::uint64_t{2} << 20;
// Past that, one thread per this much stream.
inline constexpr std::uint64_t kBytesPerPackThread = std::uint64_t{1} << 20;

// The threads a pack of `streamBytes` of stream runs on, `cores` at most.
[[nodiscard]] constexpr unsigned packThreads(std::uint64_t streamBytes, unsigned cores) noexcept
{
    if (streamBytes < kThreadedPackBytes || cores <= 1)
        return 1;
    return static_cast<unsigned>(std::min<std::uint64_t>(cores, streamBytes / kBytesPerPackThread));
}

// The threads worth giving a run of `options` on the log of `layout`: -best
// and -prune keep them all (the dictionary search and the pruned log's
// player and measures pay on threads at any size). The bytes are the same
// for any number.
[[nodiscard]] constexpr unsigned threadsWorthUsing(const VgmLayout& layout, const PackOptions& options) noexcept
{
    if (options.best || options.prune)
        return options.threads;
    const std::uint64_t stream = layout.fileSize > layout.dataStart ? layout.fileSize - layout.dataStart : 0;
    return packThreads(stream, options.threads);
}

}  // namespace chipcrush::packing
