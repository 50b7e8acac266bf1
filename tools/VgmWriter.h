#pragma once
// Builds VGM 1.50 files in memory, command by command: the demo input, and
// the inputs of the tests, the fuzzers' seeds and the benchmark.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace chipcrush::tools {

struct Gd3Tag {
    std::string trackName;
    std::string gameName;
    std::string systemName;
    std::string author;
    std::string releaseDate;
    std::string convertedBy;
    std::string notes;
};

class VgmWriter {
public:
    // Header layout choices; the defaults give a plain 1.50 file with its
    // stream at 0x40.
    struct Options {
        std::uint32_t version = 0x150;
        std::uint32_t dataStart = 0x40;  // at least 0x38
    };

    VgmWriter();
    explicit VgmWriter(Options options);

    VgmWriter& raw(std::initializer_list<std::uint8_t> bytes);  // bytes as they are
    VgmWriter& raw(std::span<const std::uint8_t> bytes);
    VgmWriter& dac(unsigned wait);                         // 0x80 | wait
    VgmWriter& ym2612(unsigned port, std::uint8_t reg, std::uint8_t value);  // 0x52 / 0x53
    VgmWriter& psg(std::uint8_t value);                    // 0x50
    VgmWriter& wait(std::uint16_t samples);                // 0x61 nn nn
    VgmWriter& shortWait(unsigned samples);                // 0x70 | (samples - 1), 1..16
    VgmWriter& seek(std::uint32_t offset);                 // 0xE0 + 4 bytes
    VgmWriter& dataBlock(std::uint8_t type, std::span<const std::uint8_t> data);  // 0x67 0x66 type size data
    VgmWriter& loopHere();                                 // the loop point is the next command
    VgmWriter& gd3(const Gd3Tag& tag);                     // a GD3 tag after the end command
    VgmWriter& trailer(std::span<const std::uint8_t> bytes);  // other bytes after the end command

    // Current size of the stream written so far, from the data start.
    [[nodiscard]] std::size_t streamSize() const noexcept { return stream_.size(); }

    // The whole file: header, stream, end command 0x66, trailer. EOF, version,
    // GD3 offset, loop offset, total and loop sample counts, data offset set.
    [[nodiscard]] std::vector<std::uint8_t> finish() const;

private:
    Options options_;
    std::vector<std::uint8_t> stream_;
    std::vector<std::uint8_t> trailer_;
    bool hasGd3_ = false;
    std::size_t gd3Start_ = 0;        // offset of the GD3 tag in trailer_
    bool hasLoop_ = false;
    std::size_t loopStream_ = 0;      // offset of the loop point in stream_
    std::uint64_t samples_ = 0;
    std::uint64_t samplesAtLoop_ = 0;
};

}  // namespace chipcrush::tools
