#pragma once
// Builds VGM files in memory, command by command: the demo input, and the
// inputs of the tests, the fuzzers' seeds and the benchmark.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace chipcrush::tools {

// GD3 1.00 text fields, in their order in the tag. UTF-8 here; written as
// null-terminated UTF-16LE (malformed UTF-8 becomes U+FFFD).
struct Gd3Tag {
    std::string trackName{};
    std::string trackNameJp{};
    std::string gameName{};
    std::string gameNameJp{};
    std::string systemName{};
    std::string systemNameJp{};
    std::string author{};
    std::string authorJp{};
    std::string releaseDate{};
    std::string convertedBy{};
    std::string notes{};
};

// The GD3 tag bytes: "Gd3 ", version 0x100, length of the text, the 11 texts.
[[nodiscard]] std::vector<std::uint8_t> gd3Bytes(const Gd3Tag& tag);

// Clocks of a Mega Drive log.
inline constexpr std::uint32_t kSn76489Clock = 3579545;
inline constexpr std::uint32_t kYm2612Clock = 7670453;

class VgmWriter {
public:
    // Header layout choices; the defaults give a plain 1.50 file with its
    // stream at 0x40. The header has the shape its version gives it: before
    // 1.10 the YM2612 clock is in the YM2413's field (0x10) and there are no
    // PSG feedback, shift width and YM2612 fields; before 1.50 there is no
    // data offset and the data starts at 0x40.
    struct Options {
        std::uint32_t version = 0x150;
        std::uint32_t dataStart = 0x40;  // at least 0x38; the header is zero-padded up to it
    };

    VgmWriter();
    // Throws std::invalid_argument for a data start below 0x38, or other than
    // 0x40 before 1.50.
    explicit VgmWriter(Options options);

    // Commands. The typed ones add their wait to the sample counts; raw bytes
    // count no samples. Out-of-range arguments throw std::invalid_argument.
    VgmWriter& raw(std::initializer_list<std::uint8_t> bytes);  // bytes as they are
    VgmWriter& raw(std::span<const std::uint8_t> bytes);
    VgmWriter& dac(unsigned wait);                                                // 0x80 | wait, wait 0..15
    VgmWriter& ym2612(unsigned port, std::uint8_t reg, std::uint8_t value);       // port 0: 0x52, 1: 0x53
    VgmWriter& psg(std::uint8_t value);                                           // 0x50
    VgmWriter& wait(std::uint16_t samples);                                       // 0x61 nn nn
    VgmWriter& waitNtscFrame();                                                   // 0x62, 735 samples
    VgmWriter& waitPalFrame();                                                    // 0x63, 882 samples
    VgmWriter& shortWait(unsigned samples);                                       // 0x70 | (samples - 1), 1..16
    VgmWriter& seek(std::uint32_t offset);                                        // 0xE0 + 4 bytes
    VgmWriter& dataBlock(std::uint8_t type, std::span<const std::uint8_t> data);  // 0x67 0x66 type size data

    // DAC stream control (1.60). The defaults set up the YM2612 DAC from the
    // YM2612 PCM bank, one byte a write. None counts samples: the writes
    // are the player's.
    VgmWriter& streamSetup(std::uint8_t id, std::uint8_t chipType = 0x02, std::uint8_t port = 0,
                           std::uint8_t reg = 0x2A);  // 0x90
    VgmWriter& streamData(std::uint8_t id, std::uint8_t bank = 0, std::uint8_t step = 1,
                          std::uint8_t base = 0);                      // 0x91
    VgmWriter& streamFrequency(std::uint8_t id, std::uint32_t hertz);  // 0x92
    VgmWriter& streamStart(std::uint8_t id, std::uint32_t offset, std::uint8_t mode,
                           std::uint32_t length);                                          // 0x93
    VgmWriter& streamStop(std::uint8_t id);                                                // 0x94
    VgmWriter& streamFastStart(std::uint8_t id, std::uint16_t block, std::uint8_t flags);  // 0x95

    // A header byte set as given, over what finish() writes: the fields
    // of later versions (hints, other clocks) that no call here writes.
    VgmWriter& headerByte(std::size_t at, std::uint8_t value);
    // The loop point is the next command written (the end command if none
    // follows). A later call moves it.
    VgmWriter& loopHere();

    // After the end command, in call order: a GD3 tag (at most one, else
    // std::logic_error) and any other bytes.
    VgmWriter& gd3(const Gd3Tag& tag);
    VgmWriter& trailer(std::span<const std::uint8_t> bytes);

    // Size of the stream written so far, from the data start.
    [[nodiscard]] std::size_t streamSize() const noexcept { return file_.size() - options_.dataStart; }
    [[nodiscard]] std::uint64_t totalSamples() const noexcept { return samples_; }

    // The whole file: header, stream, end command 0x66, trailer. The header
    // holds "Vgm ", EOF offset, version, PSG and YM2612 clocks, GD3 offset,
    // total and loop sample counts, loop offset and data offset. Throws
    // std::length_error past 4 GiB. The && form reuses the stream's
    // memory and leaves the writer empty.
    [[nodiscard]] std::vector<std::uint8_t> finish() const&;
    [[nodiscard]] std::vector<std::uint8_t> finish() &&;

private:
    void appendByte(std::uint8_t b) { file_.push_back(b); }
    void appendLe(std::uint32_t value, unsigned bytes);
    void complete(std::vector<std::uint8_t>& file) const;

    Options options_;
    std::vector<std::uint8_t> file_;  // header space of dataStart bytes, then the stream
    std::vector<std::uint8_t> trailer_;
    std::vector<std::pair<std::size_t, std::uint8_t>> headerBytes_;
    bool hasGd3_ = false;
    std::size_t gd3Start_ = 0;  // offset of the GD3 tag in trailer_
    bool hasLoop_ = false;
    std::size_t loopAt_ = 0;  // file offset of the loop point
    std::uint64_t samples_ = 0;
    std::uint64_t samplesAtLoop_ = 0;
};

}  // namespace chipcrush::tools
