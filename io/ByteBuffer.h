#pragma once
// A byte buffer that is never zero-filled: the input is read or inflated
// straight into it. Its memory comes from the platform's block for large
// inputs (aligned for huge pages where the system has them, so that the
// first writes into a fresh 100 MB take few page faults); it grows in place
// or by moving pages where the system can, so reading a file of N bytes
// peaks near N.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "io/Platform.h"

namespace chipcrush {

class ByteBuffer {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    ByteBuffer() noexcept = default;
    ByteBuffer(ByteBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false))
    {
    }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            mapped_ = std::exchange(other.mapped_, false);
        }
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { release(); }

    // The bytes of a file mapped by platform::mapInput(), given back when the
    // buffer goes. It never grows.
    [[nodiscard]] static ByteBuffer mappedInput(std::uint8_t* block, std::size_t size) noexcept
    {
        ByteBuffer mapped;
        mapped.data_ = block;
        mapped.size_ = mapped.capacity_ = size;
        mapped.mapped_ = true;
        return mapped;
    }
    [[nodiscard]] bool mapped() const noexcept { return mapped_; }

    // Room for `capacity` bytes in all, the first size() kept; false (and the
    // buffer unchanged) when the memory is not there.
    [[nodiscard]] bool reserve(std::size_t capacity) noexcept
    {
        if (capacity <= capacity_)
            return true;
        if (mapped_)
            return false;
        std::uint8_t* grown = platform::resizeBlock(data_, capacity_, capacity);
        if (!grown)
            return false;
        data_ = grown;
        capacity_ = capacity;
        return true;
    }
    // Gives back the room past size().
    void shrinkToFit() noexcept
    {
        if (size_ == capacity_ || size_ == 0 || mapped_)
            return;
        if (std::uint8_t* shrunk = platform::resizeBlock(data_, capacity_, size_)) {
            data_ = shrunk;
            capacity_ = size_;
        }
    }

    // The room after the bytes held, to be filled and then claimed by grow().
    [[nodiscard]] std::span<std::uint8_t> spare() noexcept { return {data_ + size_, capacity_ - size_}; }
    void grow(std::size_t filled) noexcept { size_ += filled; }

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const_iterator begin() const noexcept { return data_; }
    [[nodiscard]] const_iterator end() const noexcept { return data_ + size_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return bytes(); }  // NOLINT(google-explicit-constructor)

    friend bool operator==(const ByteBuffer& a, std::span<const std::uint8_t> b) noexcept
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const ByteBuffer& a, const std::vector<std::uint8_t>& b) noexcept
    {
        return a == std::span<const std::uint8_t>(b);
    }
    friend bool operator==(const ByteBuffer& a, const ByteBuffer& b) noexcept { return a == b.bytes(); }

private:
    void release() noexcept
    {
        if (mapped_)
            platform::unmapInput(data_, capacity_);
        else
            platform::releaseBlock(data_, capacity_);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

// The capacity after `capacity` for a buffer filled as data arrives: a
// sixteenth more (at least 8 MiB), never past `cap`. Large blocks grow in
// place, so the peak stays near the final size.
[[nodiscard]] inline std::size_t nextCapacity(std::size_t capacity, std::size_t cap) noexcept
{
    constexpr std::size_t kMinStep = std::size_t{8} << 20;
    const std::size_t step = std::max(capacity / 16, kMinStep);
    return capacity >= cap || cap - capacity < step ? cap : capacity + step;
}

}  // namespace chipcrush
