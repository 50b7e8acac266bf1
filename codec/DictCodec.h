#pragma once
// Dictionary codec (mode 2). STUB: to be written.

#include "codec/Codec.h"

namespace chipcrush {

class DictCodec final : public Codec {
public:
    explicit DictCodec(OutputBuffer& out) : out_(out) {}
    void writeByte(std::uint8_t b) override { out_.append(b); }
    void putCommand(std::uint8_t c) override { out_.append(c); }
    void flush() override {}
    [[nodiscard]] const DictionaryEntries* dictionary(int) const override { return nullptr; }

private:
    OutputBuffer& out_;
};

}  // namespace chipcrush
