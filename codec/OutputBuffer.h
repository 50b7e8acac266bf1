#pragma once
// The growable byte buffer a packing run writes into: header copy, packed
// stream and trailer. The codec appends to it; the driver also rewrites
// header fields in place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace chipcrush {

class OutputBuffer {
public:
    void append(std::uint8_t b) { bytes_.push_back(b); }
    void append(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

    [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

    // Room to fill in later.
    void appendZeros(std::size_t n) { bytes_.resize(bytes_.size() + n); }

    void reserve(std::size_t n) { bytes_.reserve(n); }

    // The position in the whole output of the next byte appended: the bytes
    // held plus those handed over before.
    [[nodiscard]] std::uint64_t position() const noexcept { return handedOver_ + bytes_.size(); }

    // The first `position` bytes of the output go out elsewhere (the
    // packed file's front): positions count on from there.
    void startAt(std::uint64_t position) noexcept { handedOver_ = position - bytes_.size(); }

    // Goes on in `bytes`, which holds the output's first bytes.
    void adopt(std::vector<std::uint8_t> bytes) noexcept
    {
        bytes_ = std::move(bytes);
        handedOver_ = 0;
    }

    // The bytes held, handed over in their vector; `spare` (emptied) takes
    // its place.
    [[nodiscard]] std::vector<std::uint8_t> exchange(std::vector<std::uint8_t> spare) noexcept
    {
        handedOver_ += bytes_.size();
        spare.clear();
        return std::exchange(bytes_, std::move(spare));
    }

    // The bytes held are handed over (the caller has taken them): the buffer
    // is empty again and keeps its room.
    void handOver() noexcept
    {
        handedOver_ += bytes_.size();
        bytes_.clear();
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return bytes_; }

    // Hands the bytes over; the buffer is empty afterwards.
    [[nodiscard]] std::vector<std::uint8_t> release() noexcept { return std::exchange(bytes_, {}); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t handedOver_ = 0;
};

}  // namespace chipcrush
