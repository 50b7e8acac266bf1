// The word and vector kernels of the inner loops, every form built (scalar
// always, SSE2 where the build has it), against a plain reading of what each
// must give, at every length from 0 to 64: around one and two 16-byte
// vectors, and the masked or overlapping last step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "codec/DacKernels.h"
#include "codec/PackedFormat.h"
#include "codec/Simd.h"
#include "driver/CompareKernels.h"
#include "support/Bytes.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {

namespace {

// Runs each kernel through a check that builds inputs with a known answer and compares the result.
// Most checks take the kernel as a std::function, so the scalar and SSE2 forms meet the same
// expectations; allEqual and sameBytes are called directly. kernelCases() binds each form to its
// check under a name, and the test at the end calls each entry with every length up to kLongest.
// The random generator is shared by the lengths of one form, so the bytes seen at one length
// depend on the draws before it.
constexpr std::size_t kLongest = 64;
constexpr std::uint8_t kOther = 0x52;  // not a DAC command

Bytes randomDac(tools::Rng& rng, std::size_t n)
{
    Bytes c(n);
    for (std::uint8_t& b : c)
        b = format::dacCommand(rng.below(16));
    return c;
}

Bytes randomBytes(tools::Rng& rng, std::size_t n)
{
    Bytes c(n);
    for (std::uint8_t& b : c)
        b = rng.byte();
    return c;
}

using Span = std::span<const std::uint8_t>;

// The kernel must give the index of the last command of the first triple, or n when there is none.
// With n = 5 and end = 3, 80 80 81 81 80 becomes 80 85 85 85 80 and the answer is 3. The base
// never holds 0x85, so the planted triple cannot start earlier than meant.
void checkFirstTripleEnd(const std::function<std::size_t(Span)>& kernel, std::size_t n)
{
    // Pairs, never three alike: 80 80 81 81 80 80 ...
    Bytes c(n);
    for (std::size_t i = 0; i < n; ++i)
        c[i] = format::dacCommand(static_cast<unsigned>(i / 2 % 2));
    EXPECT_EQ(kernel(c), n) << "no triple";
    // A triple needs three commands, so below n = 3 only the "no triple" case runs.
    for (std::size_t end = 2; end < n; ++end) {
        Bytes t = c;
        t[end - 2] = t[end - 1] = t[end] = 0x85;
        EXPECT_EQ(kernel(t), end) << "a triple ending at " << end;
    }
}

// The same search, and what it passed over copied, nothing written past c.
void checkFirstTripleEndCopying(const std::function<std::size_t(Span, std::uint8_t*)>& kernel, std::size_t n)
{
    // Wraps the copying kernel as a plain search, so the copy is checked for every triple position
    // tried there. Only the bytes before the returned end are compared: the kernel may write on up
    // to c.size().
    checkFirstTripleEnd(
        [&](Span c) {
            // One guard byte past the input's length; 0xEE is none of the commands used here, so a
            // copy running over shows.
            Bytes to(c.size() + 1, 0xEE);
            const std::size_t end = kernel(c, to.data());
            EXPECT_TRUE(std::equal(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(end), to.begin()))
                << "copy of " << end << " of " << c.size();
            EXPECT_EQ(to.back(), 0xEE) << "written past " << c.size();
            return end;
        },
        n);
}

// Copies go on after the one other byte, so a kernel that counts them all, not just the leading
// ones, fails: 83 84 83 83 must give 1.
void checkLeadingCopies(const std::function<std::size_t(Span, std::uint8_t)>& kernel, std::size_t n)
{
    const Bytes copies(n, 0x83);
    EXPECT_EQ(kernel(copies, 0x83), n) << "all copies";
    for (std::size_t k = 0; k < n; ++k) {
        Bytes c = copies;
        c[k] = 0x84;
        EXPECT_EQ(kernel(c, 0x83), k) << "the first other at " << k;
    }
}

// The kernel must give the first position in [from, stop) that holds no DAC command, or stop. With
// n = 8, from = 1 and such a byte at 5, the stops 1, 4 and 8 give 1, 4 and 5.
void checkDacStretchEnd(const std::function<std::size_t(Span, std::size_t, std::size_t)>& kernel, std::size_t n,
                        tools::Rng& rng)
{
    const Bytes dac = randomDac(rng, n);
    for (std::size_t other = 0; other <= n; ++other) {  // n: none
        Bytes in = dac;
        if (other < n)
            in[other] = static_cast<std::uint8_t>(kOther + rng.below(2) * 0x30);
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            // from == n stays in: an empty range, whose answer is from itself.
            if (from > n)
                continue;
            for (const std::size_t stop : {from, (from + n) / 2, n}) {
                std::size_t expected = from;
                while (expected < stop && format::isDacCommand(in[expected]))
                    ++expected;
                EXPECT_EQ(kernel(in, from, stop), expected)
                    << "other at " << other << ", from " << from << " to " << stop;
            }
        }
    }
}

// The kernel is told pairs, not commands, so an odd last command is left out: n = 7 packs 3 pairs.
// Slack is room the kernel may read and write past the pairs, two commands for each payload byte;
// what lands there is not compared.
void checkPackPairs(const std::function<void(const std::uint8_t*, std::size_t, std::uint8_t*)>& kernel,
                    std::size_t slack, std::size_t n, tools::Rng& rng)
{
    const std::size_t pairs = n / 2;
    const Bytes commands = randomDac(rng, n + 2 * slack);
    Bytes payload(pairs + slack, 0xEE);
    kernel(commands.data(), pairs, payload.data());
    for (std::size_t j = 0; j < pairs; ++j)
        EXPECT_EQ(payload[j], format::nibblePair(commands[2 * j], commands[2 * j + 1])) << "pair " << j;
}

// Keeps a kernel with the readable bytes it needs past the payload and past the commands, since
// each form has its own amounts.
struct PairsForm {
    std::function<bool(const std::uint8_t*, const std::uint8_t*, std::size_t)> kernel;
    std::size_t payloadPadding;
    std::size_t commandPadding;
};

void checkPairsMatch(const PairsForm& form, std::size_t n, tools::Rng& rng)
{
    // The padding past both holds anything: the last step is masked.
    const Bytes payload = randomBytes(rng, (n + 1) / 2 + form.payloadPadding);
    Bytes commands = randomBytes(rng, n + form.commandPadding);
    // The low nibble comes first: payload 0x21 stands for 0x81, 0x82. With odd n the last high
    // nibble stays random and must not affect the result.
    for (std::size_t i = 0; i < n; ++i)
        commands[i] = format::dacCommand(i % 2 == 0 ? payload[i / 2] : payload[i / 2] >> 4);
    EXPECT_TRUE(form.kernel(payload.data(), commands.data(), n)) << "the commands the pairs stand for";
    for (std::size_t k = 0; k < n; ++k) {
        // The first two flips change the nibble, the others the upper half: 0x82 ^ 0x10 is 0x92,
        // which must fail although its nibble still matches.
        for (const std::uint8_t flip : {0x01, 0x08, 0x10, 0x40}) {
            Bytes changed = commands;
            changed[k] ^= flip;
            EXPECT_FALSE(form.kernel(payload.data(), changed.data(), n)) << "command " << k << " ^ " << int{flip};
        }
    }
}

void checkAllEqual(std::size_t n)
{
    const Bytes run(n, 0x8A);
    EXPECT_TRUE(unpacking::allEqual(run.data(), n, 0x8A));
    for (std::size_t k = 0; k < n; ++k) {
        Bytes c = run;
        c[k] = 0x8B;
        EXPECT_FALSE(unpacking::allEqual(c.data(), n, 0x8A)) << "other at " << k;
    }
}

// The equal case compares against a separate copy, so the contents decide and not the address. The
// differing byte is off in its top bit alone.
void checkSameBytes(std::size_t n, tools::Rng& rng)
{
    const Bytes a = randomBytes(rng, n);
    EXPECT_TRUE(unpacking::sameBytes(a.data(), Bytes(a).data(), n));
    for (std::size_t k = 0; k < n; ++k) {
        Bytes b = a;
        b[k] ^= 0x80;
        EXPECT_FALSE(unpacking::sameBytes(a.data(), b.data(), n)) << "differs at " << k;
    }
}

struct KernelCase {
    std::string name;
    std::function<void(std::size_t length, tools::Rng& rng)> check;
};

std::vector<KernelCase> kernelCases()
{
    namespace scalar = kernels::scalar;
    std::vector<KernelCase> cases{
        {"firstTripleEnd/scalar",
         [](std::size_t n, tools::Rng&) { checkFirstTripleEnd([](Span c) { return scalar::firstTripleEnd(c); }, n); }},
        {"firstTripleEndCopying/scalar",
         [](std::size_t n, tools::Rng&) { checkFirstTripleEndCopying(scalar::firstTripleEndCopying, n); }},
        {"leadingCopies/scalar",
         [](std::size_t n, tools::Rng&) {
             checkLeadingCopies([](Span c, std::uint8_t v) { return scalar::leadingCopies(c, v); }, n);
         }},
        {"dacStretchEnd/scalar",
         [](std::size_t n, tools::Rng& rng) { checkDacStretchEnd(scalar::dacStretchEnd, n, rng); }},
        {"packPairs/scalar",
         [](std::size_t n, tools::Rng& rng) { checkPackPairs(scalar::packPairs, scalar::kPairSlack, n, rng); }},
        {"allEqual", [](std::size_t n, tools::Rng&) { checkAllEqual(n); }},
        {"sameBytes", [](std::size_t n, tools::Rng& rng) { checkSameBytes(n, rng); }},
    };
    // An ordinary if, so the scalar names must compile in every build; only the case is left out.
    if (scalar::kPairsMatchPadded)  // the word form reads little-endian words
        cases.push_back(
            {"pairsMatchPadded/scalar", [](std::size_t n, tools::Rng& rng) {
                 checkPairsMatch({scalar::pairsMatchPadded, scalar::kPayloadPadding, scalar::kCommandPadding}, n, rng);
             }});
#if CHIPCRUSH_SSE2
    namespace sse2 = kernels::sse2;
    cases.insert(
        cases.end(),
        {
            {"firstTripleEnd/sse2", [](std::size_t n, tools::Rng&) { checkFirstTripleEnd(sse2::firstTripleEnd, n); }},
            {"firstTripleEndCopying/sse2",
             [](std::size_t n, tools::Rng&) { checkFirstTripleEndCopying(sse2::firstTripleEndCopying, n); }},
            {"leadingCopies/sse2", [](std::size_t n, tools::Rng&) { checkLeadingCopies(sse2::leadingCopies, n); }},
            {"dacStretchEnd/sse2",
             [](std::size_t n, tools::Rng& rng) { checkDacStretchEnd(sse2::dacStretchEnd, n, rng); }},
            {"packPairs/sse2",
             [](std::size_t n, tools::Rng& rng) { checkPackPairs(sse2::packPairs, sse2::kPairSlack, n, rng); }},
            {"pairsMatchPadded/sse2",
             [](std::size_t n, tools::Rng& rng) {
                 checkPairsMatch({sse2::pairsMatchPadded, sse2::kPayloadPadding, sse2::kCommandPadding}, n, rng);
             }},
        });
#endif
    return cases;
}

TEST(Kernels, EveryFormAgreesWithThePlainReadingAtLengths0To64)
{
    for (const KernelCase& kernel : kernelCases()) {
        // Seeded anew for each form, so adding or removing a form leaves the bytes of the others
        // unchanged.
        tools::Rng rng(0x5EED);
        for (std::size_t length = 0; length <= kLongest; ++length) {
            SCOPED_TRACE(kernel.name + " at length " + std::to_string(length));
            kernel.check(length, rng);
        }
    }
}

}  // namespace

}  // namespace chipcrush::test
