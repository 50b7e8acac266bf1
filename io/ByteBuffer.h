#pragma once
// A byte buffer that is never zero-filled: the input is read or inflated
// straight into it. It grows in place where the allocator can (large blocks
// are remapped, not copied), so reading a file of N bytes peaks near N.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace chipcrush {

class ByteBuffer {
public:
    using value_type = std::uint8_t;
    using const_iterator = const std::uint8_t*;
    using iterator = const_iterator;

    ByteBuffer() noexcept = default;

    // Room for `capacity` bytes in all, the first size() kept; false (and the
    // buffer unchanged) when the memory is not there.
    [[nodiscard]] bool reserve(std::size_t capacity) noexcept
    {
        if (capacity <= capacity_)
            return true;
        void* grown = std::realloc(data_.get(), capacity);
        if (!grown)
            return false;
        (void)data_.release();
        data_.reset(static_cast<std::uint8_t*>(grown));
        capacity_ = capacity;
        return true;
    }
    // Gives back the room past size().
    void shrinkToFit() noexcept
    {
        if (size_ == capacity_ || size_ == 0)
            return;
        if (void* shrunk = std::realloc(data_.get(), size_)) {
            (void)data_.release();
            data_.reset(static_cast<std::uint8_t*>(shrunk));
            capacity_ = size_;
        }
    }

    // The room after the bytes held, to be filled and then claimed by grow().
    [[nodiscard]] std::span<std::uint8_t> spare() noexcept { return {data_.get() + size_, capacity_ - size_}; }
    void grow(std::size_t filled) noexcept { size_ += filled; }

    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_.get(); }
    [[nodiscard]] std::uint8_t* data() noexcept { return data_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const_iterator begin() const noexcept { return data_.get(); }
    [[nodiscard]] const_iterator end() const noexcept { return data_.get() + size_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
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
    struct Free {
        void operator()(std::uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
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
