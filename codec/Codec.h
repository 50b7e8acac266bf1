#pragma once
// The seam between the packing driver and the two compression methods.
//
// Calling contract kept by the driver:
//  1. putCommand() receives every command byte of the stream in order, from
//     the first command up to and including the end command 0x66.
//  2. writeByte() receives every operand byte right after the putCommand()
//     of the command it belongs to (only after non-DAC commands).
//  3. flush() is called at the loop point, before the command there.
//  4. After 0x66 nothing more is fed.
//  5. dictionary(0) may be called between any two calls, as often as the
//     caller likes: a streamed pack reads the entries stored so far at every
//     piece it checks, and the final ones after 0x66.
//
// Contract kept by every codec: a non-DAC command first writes everything
// pending, then itself unchanged; operand bytes are written at once,
// unchanged; after flush() nothing is pending.

#include <array>
#include <cstdint>

#include "codec/OutputBuffer.h"

namespace chipcrush {

// 256 entries; 0x100 marks a position never filled.
using DictionaryEntries = std::array<std::uint16_t, 256>;

class Codec {
public:
    virtual void writeByte(std::uint8_t b) = 0;
    virtual void putCommand(std::uint8_t c) = 0;
    virtual void flush() = 0;
    // The dictionary for flag 0 in dictionary mode; nullptr ("none") otherwise.
    [[nodiscard]] virtual const DictionaryEntries* dictionary(int flag) const = 0;

    virtual ~Codec() = default;
    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
};

}  // namespace chipcrush
