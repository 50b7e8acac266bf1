#pragma once
// The growable byte buffer a packing run writes into: header copy, packed
// stream and trailer. The codec appends to it; the driver also rewrites
// header fields in place.
//
// Appends are the codec's inner loop, a few bytes each: the vector is kept
// sized a little ahead of the bytes held (`size_`), so that an append is a
// bounds test and a copy, and a codec may write a whole code through room().

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace chipcrush {

class OutputBuffer {
public:
    void append(std::uint8_t b)
    {
        if (size_ == bytes_.size()) [[unlikely]]
            grow(1);
        bytes_.data()[size_++] = b;
    }
    void append(std::span<const std::uint8_t> bytes)
    {
        if (bytes_.size() - size_ < bytes.size()) [[unlikely]]
            grow(bytes.size());
        if (!bytes.empty())
            std::memcpy(bytes_.data() + size_, bytes.data(), bytes.size());
        size_ += bytes.size();
    }

    // At least `n` writable bytes after the ones held; advance() then takes
    // those written. Any later call may move them.
    [[nodiscard]] std::uint8_t* room(std::size_t n)
    {
        if (bytes_.size() - size_ < n) [[unlikely]]
            grow(n);
        return bytes_.data() + size_;
    }
    // The first `n` bytes of room() (n no more than asked for) are output.
    void advance(std::size_t n) noexcept { size_ += n; }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

    // Room to fill in later.
    void appendZeros(std::size_t n)
    {
        if (n == 0)
            return;
        std::memset(room(n), 0, n);
        size_ += n;
    }

    void reserve(std::size_t n) { bytes_.reserve(n); }

    // The position in the whole output of the next byte appended: the bytes
    // held plus those handed over before.
    [[nodiscard]] std::uint64_t position() const noexcept { return handedOver_ + size_; }

    // The first `position` bytes of the output go out elsewhere (the
    // packed file's front): positions count on from there.
    void startAt(std::uint64_t position) noexcept { handedOver_ = position - size_; }

    // Goes on in `bytes`, which holds the output's first bytes.
    void adopt(std::vector<std::uint8_t> bytes) noexcept
    {
        bytes_ = std::move(bytes);
        size_ = bytes_.size();
        handedOver_ = 0;
    }

    // The bytes held, handed over in their vector; `spare` (emptied) takes
    // its place.
    [[nodiscard]] std::vector<std::uint8_t> exchange(std::vector<std::uint8_t> spare) noexcept
    {
        handedOver_ += size_;
        spare.clear();
        std::vector<std::uint8_t> held = std::exchange(bytes_, std::move(spare));
        held.resize(std::exchange(size_, 0));  // never grows: no allocation
        return held;
    }

    // The bytes held are handed over (the caller has taken them): the buffer
    // is empty again and keeps its room.
    void handOver() noexcept
    {
        handedOver_ += size_;
        size_ = 0;
    }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }
    [[nodiscard]] std::span<std::uint8_t> bytes() noexcept { return {bytes_.data(), size_}; }

    // Hands the bytes over; the buffer is empty afterwards.
    [[nodiscard]] std::vector<std::uint8_t> release() noexcept
    {
        bytes_.resize(std::exchange(size_, 0));  // never grows: no allocation
        return std::exchange(bytes_, {});
    }

private:
    // The vector grows a step at a time within its capacity, so that the
    // zeros resize() writes land just before the codec overwrites them, and
    // by the vector's own doubling past it.
    static constexpr std::size_t kGrowthStep = 16 * 1024;

    [[gnu::noinline]] void grow(std::size_t n)
    {
        const std::size_t needed = size_ + n;
        bytes_.resize(std::max(needed, std::min(bytes_.capacity(), size_ + kGrowthStep)));
    }

    std::vector<std::uint8_t> bytes_;  // bytes_[0, size_) hold the output; the rest is room
    std::size_t size_ = 0;
    std::uint64_t handedOver_ = 0;
};

}  // namespace chipcrush
