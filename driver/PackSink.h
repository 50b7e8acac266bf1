#pragma once
// Packing into a sink: the packed file goes out a piece at a time while the
// walk goes on, so that the caller (the file edge) can write it out as it
// comes. The core knows no files; packing in memory is a pack into a
// MemorySink, and a size is measured with a CountingSink.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chipcrush/Packer.h"

namespace chipcrush {

// Where the packed file goes: the caller's file, a buffer, a test's recorder.
class PackSink {
public:
    virtual ~PackSink() = default;

    // The next bytes of the packed file, in order from its first byte.
    virtual void append(std::span<const std::uint8_t> bytes) = 0;

    // Bytes already appended, written over: the header and the dictionary
    // block, known only at the end. A sink that fails keeps its own error
    // for its owner; packing goes on to the end regardless.
    virtual void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;

    // A sink that keeps the whole file in memory lends its buffer, the bytes
    // appended so far in it: a walk with no helper to overlap writes the
    // rest straight into it and gives it back whole. Nothing by default.
    [[nodiscard]] virtual std::vector<std::uint8_t>* memory() noexcept { return nullptr; }

    // The bytes appended so far are the whole packed file, though a check
    // still running may yet refuse it: a sink that writes a file may put
    // them on the disk meanwhile. Nothing by default.
    virtual void settle() {}

    // The bytes appended so far are void: the next append starts the
    // packed file again from its first byte.
    virtual void restart() = 0;
};

// The whole file in memory: what pack() without a sink gives.
class MemorySink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override
    {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    [[nodiscard]] std::vector<std::uint8_t>* memory() noexcept override { return &bytes_; }
    void restart() override { bytes_.clear(); }
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    [[nodiscard]] std::vector<std::uint8_t> release() noexcept { return std::exchange(bytes_, {}); }

private:
    std::vector<std::uint8_t> bytes_;
};

// Only counts: the size of a packed file without its bytes.
class CountingSink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override { size_ += bytes.size(); }
    void writeAt(std::uint64_t, std::span<const std::uint8_t>) override {}
    void restart() override { size_ = 0; }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

private:
    std::uint64_t size_ = 0;
};

// What a packing run that streamed its output tells its caller.
struct PackSummary {
    std::uint64_t size = 0;                            // bytes of the packed file
    std::optional<std::uint32_t> mismatchOffset;       // as in PackedFile
    std::vector<std::string> warnings{};               // as in PackedFile
    std::optional<PruneReport> pruned = std::nullopt;  // as in PackedFile
};

// The packed stream goes out in pieces of about this many bytes.
inline constexpr std::size_t kPackPieceBytes = 256 * 1024;

// Packs as pack() does, handing the packed file to `sink` in pieces of about
// `pieceBytes` while the walk goes on: each ends after whole plain commands
// (a file of DAC commands alone goes out in one piece at the end), the
// header and the dictionary block are written over at the end (room is
// kept for them in front), and the self-check compares each piece as it
// goes. The bytes, the verdict and the refusals are pack()'s, whatever the
// piece size. A refused input may leave pieces in the sink: its owner
// discards them.
[[nodiscard]] Result<PackSummary> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout,
                                       const PackOptions& options, PackSink& sink,
                                       std::size_t pieceBytes = kPackPieceBytes);

}  // namespace chipcrush
