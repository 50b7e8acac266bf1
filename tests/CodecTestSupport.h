#pragma once
// Shared by the codec tests: feeding a codec a scripted sequence through the
// Codec interface, small decoders of the packed stream, and seeded generators
// of command streams.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "codec/Codec.h"
#include "codec/OutputBuffer.h"
#include "codec/PackedFormat.h"
#include "vgm/CommandTable.h"
#include "vgm/VgmHeader.h"
#include "support/Bytes.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {

// One step of a script: a command byte, a flush, or an operand byte.
using Step = std::uint16_t;
using Script = std::vector<Step>;
inline constexpr Step kFlush = 0x100;
inline constexpr Step kOperand = 0x200;  // | byte: passed to writeByte

[[nodiscard]] inline Script repeat(Step step, std::size_t count)
{
    return Script(count, step);
}

// 81 82 81 82 ...: every command differs from the one before it, so no run
// forms and a nibble block takes them all.
template <class Seq = Script> [[nodiscard]] Seq alternating(std::size_t count)
{
    Seq s;
    for (std::size_t i = 0; i < count; ++i)
        s.push_back(i % 2 == 0 ? 0x81 : 0x82);
    return s;
}

// One step of a script, the way the driver would make it.
inline void feedStep(Codec& codec, Step step)
{
    if (step == kFlush)
        codec.flush();
    else if ((step & kOperand) != 0)
        codec.writeByte(static_cast<std::uint8_t>(step));
    else
        codec.putCommand(static_cast<std::uint8_t>(step));
}

inline void feed(Codec& codec, const Script& script)
{
    for (const Step step : script)
        feedStep(codec, step);
}

// How a bulk feeder hands a script to a codec's bulk calls, as a walk that
// takes many bytes in one call would.
struct BulkFeed {
    // The length of the next putDacCommands() call of a stretch with `left`
    // commands to go (at most `left` is taken); the whole stretch when unset.
    std::function<std::size_t(std::size_t left)> dacPiece;
    enum class Others {
        OneByOne,     // putCommand() and writeByte(), as feed() does
        EachCommand,  // putOtherCommands() with one command and its operands
        WholeRun,     // putOtherCommands() with all of them up to the next DAC command
    };
    Others others = Others::WholeRun;
};

// Pieces of random length, from one command to all that are left.
[[nodiscard]] inline std::function<std::size_t(std::size_t)> randomPieces(tools::Rng& rng)
{
    return [&rng](std::size_t left) { return rng.between(1, static_cast<std::uint32_t>(left)); };
}

// As feed(), but through the bulk calls as `how` says; flushes stay where
// the script has them.
template <class CodecType> void feedInBulk(CodecType& codec, const Script& script, const BulkFeed& how)
{
    Bytes pending;
    bool dac = false;
    const auto pass = [&] {
        std::span<const std::uint8_t> rest(pending);
        if (!dac) {
            if (!rest.empty())
                codec.putOtherCommands(rest);
        } else {
            while (!rest.empty()) {
                const std::size_t n = how.dacPiece ? std::min(how.dacPiece(rest.size()), rest.size()) : rest.size();
                codec.putDacCommands(rest.first(n));
                rest = rest.subspan(n);
            }
        }
        pending.clear();
    };
    for (const Step step : script) {
        if (step == kFlush) {
            pass();
            codec.flush();
            continue;
        }
        const auto byte = static_cast<std::uint8_t>(step);
        const bool isOperand = (step & kOperand) != 0;
        const bool isDac = !isOperand && format::isDacCommand(byte);
        if (!isDac && how.others == BulkFeed::Others::OneByOne) {
            pass();
            feedStep(codec, step);
            continue;
        }
        if (!isOperand && (isDac != dac || (!isDac && how.others == BulkFeed::Others::EachCommand))) {
            pass();
            dac = isDac;
        }
        pending.push_back(byte);
    }
    pass();
}

struct Packed {
    Bytes bytes;
    DictionaryEntries dictionary{};
    bool hasDictionary = false;
};

// Feeds `script` to a fresh codec through the Codec interface.
template <class CodecType> [[nodiscard]] Packed pack(const Script& script)
{
    OutputBuffer out;
    CodecType codec(out);
    Codec& seam = codec;
    feed(seam, script);
    Packed packed;
    if (const DictionaryEntries* dictionary = seam.dictionary(0)) {
        packed.dictionary = *dictionary;
        packed.hasDictionary = true;
    }
    packed.bytes = out.release();
    return packed;
}

// The command and operand bytes of a script, as a decoder gives them back.
[[nodiscard]] inline Bytes streamOf(const Script& script)
{
    Bytes bytes;
    for (const Step step : script)
        if (step != kFlush)
            bytes.push_back(static_cast<std::uint8_t>(step));
    return bytes;
}

struct Decoded {
    Bytes stream;
    std::string fault;  // empty when every code was well formed
};

// Copies the operands of the non-DAC command just taken, packed[i - 1], from
// packed[i..] when the stream carries them (a real log); scripts of bare
// commands carry none.
inline std::size_t copyOperands(std::span<const std::uint8_t> packed, std::size_t i, Bytes& out)
{
    const std::uint64_t length = vgm::commandLength(packed.subspan(i - 1));
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(length == 0 ? 0 : length - 1, packed.size() - i));
    out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(i),
               packed.begin() + static_cast<std::ptrdiff_t>(i + count));
    return i + count;
}

// Run-length mode, with the reading rule of the project: every payload byte
// but the last is a pair, low nibble first; the last is one command when its
// high nibble is 8, a pair otherwise. Inputs must not hold reserved codes.
[[nodiscard]] inline Decoded decodeRunLength(std::span<const std::uint8_t> packed, bool withOperands = false)
{
    Decoded d;
    std::size_t i = 0;
    auto fail = [&](const std::string& why) { d.fault = why + " at " + std::to_string(i); };
    while (i < packed.size() && d.fault.empty()) {
        const std::uint8_t b = packed[i];
        if (b >= format::kRunCode && b <= format::kRunCodeLast) {
            if (i + 1 >= packed.size()) {
                fail("run code cut short");
                return d;
            }
            const unsigned count = packed[i + 1] + 1u;
            if (count < format::kMinRun) {
                fail("run shorter than 3");
                return d;
            }
            d.stream.insert(d.stream.end(), count, format::dacCommand(b));
            i += 2;
        } else if (b == format::kNibbleBlock) {
            if (i + 1 >= packed.size()) {
                fail("nibble block cut short");
                return d;
            }
            const unsigned length = packed[i + 1];
            if (length < format::nibblePayloadLength(format::kMinNibbleStretch)) {
                fail("nibble block shorter than 6 commands");
                return d;
            }
            if (i + 2 + length > packed.size()) {
                fail("nibble payload cut short");
                return d;
            }
            for (unsigned j = 0; j < length; ++j) {
                const std::uint8_t p = packed[i + 2 + j];
                if (j + 1 == length && (p >> 4) == format::kWholeCommandNibble) {
                    d.stream.push_back(p);
                } else {
                    d.stream.push_back(format::dacCommand(p));
                    d.stream.push_back(format::dacCommand(p >> 4u));
                }
            }
            i += 2 + length;
        } else {
            d.stream.push_back(b);
            ++i;
            if (withOperands && !format::isDacCommand(b))
                i = copyOperands(packed, i, d.stream);
        }
    }
    return d;
}

// Dictionary mode: references read from the final dictionary.
[[nodiscard]] inline Decoded decodeDictionary(std::span<const std::uint8_t> packed, const DictionaryEntries& dictionary,
                                              bool withOperands = false)
{
    Decoded d;
    std::size_t i = 0;
    auto fail = [&](const std::string& why) { d.fault = why + " at " + std::to_string(i); };
    while (i < packed.size() && d.fault.empty()) {
        const std::uint8_t b = packed[i];
        if (b != format::kDictionaryReference) {
            d.stream.push_back(b);
            ++i;
            if (withOperands && !format::isDacCommand(b))
                i = copyOperands(packed, i, d.stream);
            continue;
        }
        if (i + 2 >= packed.size()) {
            fail("reference cut short");
            return d;
        }
        const unsigned first = packed[i + 1];
        const unsigned count = packed[i + 2] + 1u;
        if (count < format::kMinReference) {
            fail("reference shorter than 4");
            return d;
        }
        for (unsigned j = 0; j < count; ++j) {
            const std::uint16_t entry = dictionary[(first + j) % format::kDictionarySize];
            if (entry == format::kEmptyEntry) {
                fail("reference to an empty position");
                return d;
            }
            d.stream.push_back(static_cast<std::uint8_t>(entry));
        }
        i += 3;
    }
    return d;
}

// The command stream of a VGM 1.50 log as a script: commands, then their
// operands, up to and including the end command. Empty when the log is cut.
[[nodiscard]] inline Script scriptFromVgm(std::span<const std::uint8_t> vgm)
{
    Script s;
    if (vgm.size() < vgm::kMinHeaderSize)
        return s;
    std::size_t pos = vgm::kDataOffsetField + vgm::readLe32(vgm, vgm::kDataOffsetField);
    while (pos < vgm.size()) {
        const std::uint64_t length = vgm::commandLength(vgm.subspan(pos));
        const std::uint8_t c = vgm[pos++];
        s.push_back(c);
        if (c == vgm::kEndCommand)
            return s;
        if (length == 0 || length - 1 > vgm.size() - pos)
            break;
        for (std::uint64_t j = 1; j < length; ++j)
            s.push_back(kOperand | vgm[pos++]);
    }
    return {};
}

// Seeded command streams built to reach the corners of both codecs.
class StreamGenerator {
public:
    explicit StreamGenerator(std::uint64_t seed) : rng_(seed) {}

    // Runs, mixed stretches over a small alphabet, non-DAC commands and
    // flushes, in random lengths around the codecs' limits.
    [[nodiscard]] Script mixed(std::size_t pieces)
    {
        Script s;
        const unsigned alphabet = pick(1, 16);
        const std::uint8_t base = static_cast<std::uint8_t>(pick(0, 16 - alphabet));
        for (std::size_t i = 0; i < pieces; ++i) {
            switch (pick(0, 9)) {
            case 0: s.push_back(kFlush); break;
            case 1: s.push_back(nonDac()); break;
            case 2:
            case 3: append(s, repeat(dac(base, alphabet), pick(1, 300))); break;
            case 4:
                for (unsigned n = pick(1, 8); n > 0; --n)
                    s.push_back(dac(base, alphabet));
                break;
            default:
                for (unsigned n = pick(1, 520); n > 0; --n)
                    s.push_back(dac(base, alphabet));
            }
        }
        s.push_back(0x66);
        return s;
    }

    // Long stretches that end near 510 commands, then absorbed runs of any
    // length up to 256, with 0x88 often at the end of a stretch.
    [[nodiscard]] Script nearBlockLimit(std::size_t pieces)
    {
        Script s;
        for (std::size_t i = 0; i < pieces; ++i) {
            const unsigned stretch = pick(1, 3) == 1 ? pick(1, 520) : pick(480, 512);
            Step last = kFlush;
            for (unsigned n = 0; n < stretch; ++n) {
                Step c = dac(0, 16);
                if (c == last)
                    c = format::dacCommand(c + 1u);
                s.push_back(c);
                last = c;
            }
            if (pick(0, 2) == 0) {
                s.push_back(format::kAmbiguousPairEnd);
                last = format::kAmbiguousPairEnd;
            }
            const unsigned runs = pick(0, 3);
            for (unsigned r = 0; r < runs; ++r) {
                Step c = pick(0, 3) == 0 ? Step{format::kAmbiguousPairEnd} : dac(0, 16);
                if (c == last)
                    c = format::dacCommand(c + 1u);
                append(s, repeat(c, pick(1, 3) == 1 ? pick(1, 4) : pick(3, 258)));
                last = c;
            }
            if (pick(0, 5) == 0)
                s.push_back(pick(0, 1) == 0 ? kFlush : nonDac());
        }
        s.push_back(0x66);
        return s;
    }

    // A dictionary that holds one command at nearly every position (copies
    // of at most 128 with another command between them), then long stretches
    // of that command, so most matches carry some 250 candidates.
    [[nodiscard]] Script manyCandidates(std::size_t pieces)
    {
        Script s;
        const Step main = dac(0, 16);
        auto other = [&] {
            Step c = dac(0, 16);
            return c == main ? format::dacCommand(main + 1u) : c;
        };
        while (s.size() < 2 * format::kDictionarySize) {
            append(s, repeat(main, pick(100, 140)));
            s.push_back(other());
        }
        for (std::size_t i = 0; i < pieces; ++i) {
            switch (pick(0, 7)) {
            case 0: s.push_back(kFlush); break;
            case 1: s.push_back(nonDac()); break;
            case 2: s.push_back(other()); break;
            default: append(s, repeat(main, pick(1, 300)));
            }
        }
        s.push_back(0x66);
        return s;
    }

    // Runs of one or two commands around the repeat limit, split by flushes
    // and non-DAC commands, while the dictionary is still filling.
    [[nodiscard]] Script repeats(std::size_t pieces)
    {
        const Step a = dac(0, 16);
        const Step b = format::dacCommand(a + pick(1, 15));
        Script s;
        for (std::size_t i = 0; i < pieces; ++i) {
            append(s, repeat(pick(0, 3) == 0 ? b : a, pick(1, 3) == 1 ? pick(1, 10) : pick(20, 200)));
            s.push_back(pick(0, 2) == 0 ? kFlush : (pick(0, 1) == 0 ? nonDac() : dac(0, 16)));
        }
        s.push_back(0x66);
        return s;
    }

    // A short pattern repeated, now and then broken: the dictionary becomes
    // periodic, so many candidates agree up to 256 commands and beyond.
    [[nodiscard]] Script periodic(std::size_t pieces)
    {
        Script pattern;
        for (unsigned n = pick(2, 5); n > 0; --n)
            pattern.push_back(dac(0, 16));
        Script s;
        for (std::size_t i = 0; i < pieces; ++i) {
            const unsigned length = pick(1, 3) == 1 ? pick(1, 40) : pick(200, 600);
            const unsigned offset = pick(0, static_cast<unsigned>(pattern.size()) - 1);
            for (unsigned n = 0; n < length; ++n)
                s.push_back(pattern[(offset + n) % pattern.size()]);
            switch (pick(0, 5)) {
            case 0: s.push_back(kFlush); break;
            case 1: s.push_back(nonDac()); break;
            case 2: s.push_back(dac(0, 16)); break;
            default: break;
            }
        }
        s.push_back(0x66);
        return s;
    }

    [[nodiscard]] unsigned pick(unsigned lo, unsigned hi) { return rng_.between(lo, hi); }

private:
    [[nodiscard]] Step dac(std::uint8_t base, unsigned alphabet)
    {
        return format::dacCommand(base + pick(0, alphabet - 1));
    }
    // Operand-less non-DAC commands that are not reserved codes.
    [[nodiscard]] Step nonDac()
    {
        static constexpr std::uint8_t kChoices[] = {0x62, 0x63, 0x70, 0x75, 0x7F, 0x30, 0x90};
        return kChoices[pick(0, std::size(kChoices) - 1)];
    }
    static void append(Script& s, const Script& more) { s.insert(s.end(), more.begin(), more.end()); }

    tools::Rng rng_;
};

// The shapes of generated stream the codec tests run over, by name.
struct StreamShape {
    const char* name;
    Script (*build)(std::uint64_t seed);
};

// A stream of one of the generator's shapes, in 1 to maxPieces pieces.
template <Script (StreamGenerator::*make)(std::size_t), unsigned maxPieces> Script generated(std::uint64_t seed)
{
    StreamGenerator gen(seed);
    return (gen.*make)(gen.pick(1, maxPieces));
}

inline constexpr StreamShape kStreamShapes[] = {
    {"mixed", generated<&StreamGenerator::mixed, 120>},
    {"near the block limit", generated<&StreamGenerator::nearBlockLimit, 40>},
    {"many candidates", generated<&StreamGenerator::manyCandidates, 200>},
    {"periodic", generated<&StreamGenerator::periodic, 60>},
    {"repeats", generated<&StreamGenerator::repeats, 8>},
};

}  // namespace chipcrush::test
