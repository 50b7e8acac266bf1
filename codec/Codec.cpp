/*
 * Maps a pack mode to a new codec that writes to `out`, owned by the caller.
 */
#include "codec/Codec.h"

#include "codec/DictCodec.h"
#include "codec/RleCodec.h"

namespace chipcrush {

std::unique_ptr<Codec> makeCodec(PackMode mode, OutputBuffer& out)
{
    if (mode == PackMode::RunLength)
        return std::make_unique<RleCodec>(out);
    return std::make_unique<DictCodec>(out);
}

}  // namespace chipcrush
