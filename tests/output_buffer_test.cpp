// The codecs' output buffer keeps room ahead of the bytes it holds: every
// way of writing, handing over and reusing it must still hold and give
// exactly the bytes a plain vector would, at the positions counted so far.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "codec/OutputBuffer.h"
#include "support/Bytes.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {

namespace {

TEST(OutputBuffer, HoldsAndHandsOverWhatAPlainVectorWould)
{
    // Random steps across the growth step (16 KiB) and the capacity, each
    // against a model: the bytes held, and those handed over before.
    for (const std::size_t reserved : {std::size_t{0}, std::size_t{100}, std::size_t{64 * 1024}}) {
        tools::Rng rng(0xB0FF + reserved);
        OutputBuffer out;
        out.reserve(reserved);
        Bytes held;
        std::uint64_t handedOver = 0;
        std::vector<std::uint8_t> spare;
        for (int step = 0; step < 4000; ++step) {
            switch (rng.below(8)) {
            case 0:
            case 1: {
                const std::uint8_t b = rng.byte();
                out.append(b);
                held.push_back(b);
                break;
            }
            case 2:
            case 3: {
                Bytes bytes(rng.below(rng.chance(1, 20) ? 40000 : 300));
                for (std::uint8_t& b : bytes)
                    b = rng.byte();
                out.append(bytes);
                held.insert(held.end(), bytes.begin(), bytes.end());
                break;
            }
            case 4: {
                // Written through room(): what lies past advance() is not output.
                const std::size_t asked = rng.between(1, 300);
                const std::size_t kept = rng.below(static_cast<std::uint32_t>(asked + 1));
                std::uint8_t* room = out.room(asked);
                for (std::size_t i = 0; i < asked; ++i)
                    room[i] = static_cast<std::uint8_t>(i < kept ? 0x40 + i % 64 : 0xEE);
                out.advance(kept);
                for (std::size_t i = 0; i < kept; ++i)
                    held.push_back(static_cast<std::uint8_t>(0x40 + i % 64));
                break;
            }
            case 5: {
                // Zeros even where room held other bytes before a hand-over.
                const std::size_t n = rng.below(100);
                out.appendZeros(n);
                held.insert(held.end(), n, 0);
                break;
            }
            case 6:
                if (rng.chance(1, 4)) {
                    handedOver += held.size();
                    held.clear();
                    out.handOver();
                }
                break;
            default:
                if (rng.chance(1, 4)) {
                    std::vector<std::uint8_t> full = out.exchange(std::move(spare));
                    ASSERT_EQ(full, held) << "exchanged at step " << step;
                    handedOver += held.size();
                    held.clear();
                    spare = std::move(full);
                }
                break;
            }
            ASSERT_EQ(out.size(), held.size()) << "step " << step;
            ASSERT_EQ(out.position(), handedOver + held.size()) << "step " << step;
            if (!held.empty()) {
                ASSERT_EQ(out[held.size() - 1], held.back()) << "step " << step;
            }
        }
        ASSERT_EQ(Bytes(out.bytes().begin(), out.bytes().end()), held);
        EXPECT_EQ(out.release(), held);
        EXPECT_TRUE(out.empty());
    }
}

TEST(OutputBuffer, GoesOnInAnAdoptedVectorFromItsEnd)
{
    OutputBuffer out;
    out.adopt(Bytes{1, 2, 3});
    out.append(Bytes{4, 5});
    out.startAt(10);
    EXPECT_EQ(out.position(), 10U);
    out.append(6);
    EXPECT_EQ(out.release(), (Bytes{1, 2, 3, 4, 5, 6}));
}

}  // namespace

}  // namespace chipcrush::test
