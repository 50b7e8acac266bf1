#include "driver/Unpacker.h"

#include <vector>

#include "driver/PackedHeader.h"
#include "driver/StreamDecoder.h"
#include "driver/UnpackSinks.h"
#include "driver/VgmHeader.h"

namespace chipcrush {

using namespace unpacking;

Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed, std::optional<PackMode> mode)
{
    const PackMode packMode = mode.value_or(detectPackMode(packed));
    Result<PackedLayout> layout = readPackedHeader(packed, packMode);
    if (!layout)
        return layout.error();

    std::vector<std::uint8_t> restored(packed.begin(),
                                       packed.begin() + static_cast<std::ptrdiff_t>(layout.value().dataStart));
    AppendSink sink(restored);
    Result<DecodeEnd> end = decode(packed, layout.value(), packMode, sink);
    if (!end)
        return end.error();
    restoreHeader(restored, packed.size(), restored.size(), layout.value().blockSize, end.value().restoredLoop);
    return restored;
}

std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t> packed, PackMode mode,
                                           std::span<const std::uint8_t> original)
{
    Result<PackedLayout> layout = readPackedHeader(packed, mode);
    if (!layout)
        return 0;

    const std::size_t headerSize = layout.value().dataStart;
    if (original.size() < headerSize)
        return static_cast<std::uint32_t>(original.size());

    CompareSink sink(original, headerSize);
    Result<DecodeEnd> end = decode(packed, layout.value(), mode, sink);
    if (!end)  // a packed file that does not decode gives nothing back from here on
        return static_cast<std::uint32_t>(sink.position());
    sink.finish();
    if (const std::optional<std::size_t> at = sink.mismatch())
        return static_cast<std::uint32_t>(*at);

    // The stream and the trailer came back, so the sizes agree; only the
    // header is left. It is small: restoring a copy costs nothing.
    std::vector<std::uint8_t> header(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(headerSize));
    restoreHeader(header, packed.size(), original.size(), layout.value().blockSize, end.value().restoredLoop);
    for (std::size_t i = 0; i < headerSize; ++i) {
        // The restored EOF offset is the true one (size - 4), whatever the
        // original's says: real logs exist whose own is wrong.
        if (i >= vgm::kEofOffsetField && i < vgm::kEofOffsetField + 4)
            continue;
        if (header[i] != original[i])
            return static_cast<std::uint32_t>(i & ~std::size_t{3});  // the 32-bit field that differs
    }
    return std::nullopt;
}

}  // namespace chipcrush
