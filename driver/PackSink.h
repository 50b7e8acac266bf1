#pragma once
// Where a packing run that streams its output puts the packed file: the
// caller's file, a buffer, a test's recorder. The core knows no files.

#include <cstdint>
#include <span>

namespace chipcrush {

class PackSink {
public:
    virtual ~PackSink() = default;

    // The next bytes of the packed file, in order from its first byte.
    virtual void append(std::span<const std::uint8_t> bytes) = 0;

    // Bytes already appended, written over: the header and the dictionary
    // block, known only at the end. A sink that fails keeps its own error
    // for its owner; packing goes on to the end regardless.
    virtual void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace chipcrush
