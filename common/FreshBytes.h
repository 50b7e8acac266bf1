#pragma once
// A byte vector whose resize() leaves the new bytes as they are instead of
// zero-filling them: for a buffer that is written in full right after, as
// the pruning pass's output. Zero-filling it first would touch every page
// before the first byte is written, on a path where the first bytes are
// awaited by another thread.

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace chipcrush {

template <class T> class DefaultInitAllocator : public std::allocator<T> {
public:
    template <class U> struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;

    template <class U> void construct(U* p) noexcept(noexcept(U())) { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using FreshBytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace chipcrush
