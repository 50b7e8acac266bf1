#pragma once
// Byte buffers in the tests: one name, one way to join parts.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace chipcrush::test {

using Bytes = std::vector<std::uint8_t>;

// The parts one after the other: byte buffers, codec scripts, any sequence;
// a braced part such as {0x52} takes the type of the others.
template <class Seq> [[nodiscard]] Seq concat(std::initializer_list<Seq> parts)
{
    Seq all;
    for (const Seq& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Any byte vector (a pruned log's bytes are one that is never zero-filled)
// as test bytes.
template <class Vector> [[nodiscard]] Bytes bytesOf(const Vector& bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

// A 64-bit FNV-1a hash: pins the bytes of a large output in a table.
[[nodiscard]] inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes)
{
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= 0x100000001B3u;
    }
    return hash;
}

}  // namespace chipcrush::test
