#pragma once
// A pack sink that keeps the file as it streams in, lending no memory: the
// walk hands its pieces over as it goes.

#include <algorithm>
#include <cstdint>
#include <span>

#include "driver/PackSink.h"
#include "support/Bytes.h"

namespace chipcrush::test {

class FileSink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override { file.insert(file.end(), bytes.begin(), bytes.end()); }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void restart() override { file.clear(); }
    Bytes file;
};

}  // namespace chipcrush::test
