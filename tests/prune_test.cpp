// Pruning a log: which writes and waits go, which stay, what happens at the
// loop point, and that the play model hears no difference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/DenseLog.h"
#include "support/HandmadeVgm.h"
#include "support/SharedLogs.h"
#include "tools/RandomVgm.h"
#include "tools/VgmScan.h"
#include "tools/VgmWriter.h"
#include "vgm/PlayModel.h"
#include "vgm/Prune.h"

namespace chipcrush::test {
namespace {

using vgm::prune;
using vgm::shortestWait;

// Gives two upper-case digits and a space for every byte, the last one too, so {0x62, 0x62}
// becomes "62 62 " with a trailing space that literal expectations must carry. Empty input gives
// an empty string. Comparing these strings instead of the byte vectors makes a failed check print
// readable commands.
std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    for (const std::uint8_t b : bytes) {
        static const char digits[] = "0123456789ABCDEF";
        text += digits[b >> 4];
        text += digits[b & 15];
        text += ' ';
    }
    return text;
}

struct PruneCase {
    const char* name;
    // Holds whole commands only, since expectPrunes() appends 0x66 to it and to `pruned` alike.
    Bytes stream;  // without the end command
    Bytes pruned;
    // Counted from the first byte of the stream, not of the file. An offset equal to the size of
    // `stream` is valid and means the end command, which is appended later. The default is a log
    // without a loop.
    std::optional<std::size_t> loopAt = std::nullopt;        // in `stream`
    std::optional<std::size_t> prunedLoopAt = std::nullopt;  // in `pruned`
    // Comes last, so a positional initializer that turns it off must spell out both loop offsets
    // first, as the case without folding does with two std::nullopt.
    bool fold = true;
};

// Each case: the pruned stream exactly, the loop offset where it belongs,
// and the play model's word that both sound the same.
void expectPrunes(const PruneCase& c)
{
    HandmadeVgm log(concat<Bytes>({c.stream, {0x66}}));
    log.loopAt = c.loopAt;
    log.trailer = kEmptyGd3Tag;
    log.gd3 = true;
    const Bytes input = log.bytes();
    const auto result = prune(input, {.foldWaitsIntoDac = c.fold});
    // A failed ASSERT returns from this helper only, so the caller's loop still runs its remaining
    // cases. It must come before value() is read.
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    const Bytes out = bytesOf(result.value().bytes);

    HandmadeVgm expected(concat<Bytes>({c.pruned, {0x66}}));
    expected.loopAt = c.prunedLoopAt;
    expected.trailer = kEmptyGd3Tag;
    expected.gd3 = true;
    // Compares whole files rather than streams: the header's size, loop and GD3 fields and the tag
    // after the end command must also match those of a log built directly from the expected
    // stream.
    EXPECT_EQ(hex(out), hex(expected.bytes())) << c.name;
    EXPECT_EQ(result.value().counts.bytes, input.size() - out.size()) << c.name;

    const auto compared = vgm::compareSound(input, out);
    ASSERT_TRUE(compared.ok()) << c.name << ": " << compared.error().message;
    // An empty optional means no difference was found. The message dereferences that optional,
    // which is fine because gtest evaluates what is streamed into an expectation only when it
    // fails, and then the optional holds a value.
    EXPECT_FALSE(compared.value().has_value())
        << c.name << ": the play model hears a difference at event " << compared.value()->index;
}

TEST(Prune, DropsRepeatsOfHeldValues)
{
    // A register that merely holds its value loses a write that repeats it: 0x30 set to 0x11,
    // 0x11, 0x12, 0x12 leaves 0x11 and 0x12. What is held is tracked per port and register, so
    // port 0 (0x52) and port 1 (0x53) never stand in for each other. The last four cases expect
    // the output to equal the input, which guards against widening the set of droppable registers.
    const PruneCase cases[] = {
        {"a repeat goes, a change stays",
         {0x52, 0x30, 0x11, 0x52, 0x30, 0x11, 0x52, 0x30, 0x12, 0x52, 0x30, 0x12},
         {0x52, 0x30, 0x11, 0x52, 0x30, 0x12}},
        {"the ends of the ranges, either port",
         {0x52, 0x8F, 1, 0x52, 0x8F, 1, 0x53, 0x30, 2, 0x53, 0x30, 2,
          0x53, 0xB0, 3, 0x53, 0xB0, 3, 0x52, 0xB6, 4, 0x52, 0xB6, 4},
         {0x52, 0x8F, 1, 0x53, 0x30, 2, 0x53, 0xB0, 3, 0x52, 0xB6, 4}},
        {"timer values on port 0",
         {0x52, 0x24, 1, 0x52, 0x24, 1, 0x52, 0x25, 2, 0x52, 0x25, 2, 0x52, 0x26, 3, 0x52, 0x26, 3},
         {0x52, 0x24, 1, 0x52, 0x25, 2, 0x52, 0x26, 3}},
        {"the same register on the other port is another register",
         {0x52, 0x40, 7, 0x53, 0x40, 7, 0x52, 0x40, 7, 0x53, 0x40, 7},
         {0x52, 0x40, 7, 0x53, 0x40, 7}},
        {"a repeat after other commands in between still goes",
         {0x52, 0xB4, 0xC0, 0x50, 0x9F, 0x80, 0x52, 0x28, 0xF0, 0x52, 0xB4, 0xC0},
         {0x52, 0xB4, 0xC0, 0x50, 0x9F, 0x80, 0x52, 0x28, 0xF0}},
        {"registers with an effect are kept, repeated or not",
         {0x52, 0x21, 0,    0x52, 0x21, 0,    0x52, 0x22, 8,    0x52, 0x22, 8,    0x52, 0x23, 0,    0x52, 0x23, 0,
          0x52, 0x28, 0xF0, 0x52, 0x28, 0xF0, 0x52, 0x2A, 0x80, 0x52, 0x2A, 0x80, 0x52, 0x2B, 0x80, 0x52, 0x2B, 0x80},
         {0x52, 0x21, 0,    0x52, 0x21, 0,    0x52, 0x22, 8,    0x52, 0x22, 8,    0x52, 0x23, 0,    0x52, 0x23, 0,
          0x52, 0x28, 0xF0, 0x52, 0x28, 0xF0, 0x52, 0x2A, 0x80, 0x52, 0x2A, 0x80, 0x52, 0x2B, 0x80, 0x52, 0x2B, 0x80}},
        {"SSG-EG, frequencies with their latch, and 0xB7 up are kept",
         {0x52, 0x90, 1,    0x52, 0x90, 1,    0x53, 0x9F, 2, 0x53, 0x9F, 2, 0x52, 0xA4, 0x22, 0x52, 0xA0, 0x69,
          0x52, 0xA4, 0x22, 0x52, 0xA0, 0x69, 0x53, 0xAF, 1, 0x53, 0xAF, 1, 0x52, 0xB7, 0,    0x52, 0xB7, 0},
         {0x52, 0x90, 1,    0x52, 0x90, 1,    0x53, 0x9F, 2, 0x53, 0x9F, 2, 0x52, 0xA4, 0x22, 0x52, 0xA0, 0x69,
          0x52, 0xA4, 0x22, 0x52, 0xA0, 0x69, 0x53, 0xAF, 1, 0x53, 0xAF, 1, 0x52, 0xB7, 0,    0x52, 0xB7, 0}},
        {"port 1 has no timers: its 0x24..0x27 are kept",
         {0x53, 0x24, 1, 0x53, 0x24, 1, 0x53, 0x27, 0, 0x53, 0x27, 0},
         {0x53, 0x24, 1, 0x53, 0x24, 1, 0x53, 0x27, 0, 0x53, 0x27, 0}},
        {"PSG writes and other chips' commands are kept",
         {0x50, 0x9F, 0x50, 0x9F, 0x4F, 0xFF, 0x4F, 0xFF, 0x51, 1, 2, 0x51, 1, 2, 0x30, 0x30},
         {0x50, 0x9F, 0x50, 0x9F, 0x4F, 0xFF, 0x4F, 0xFF, 0x51, 1, 2, 0x51, 1, 2, 0x30, 0x30}},
    };
    for (const PruneCase& c : cases)
        expectPrunes(c);
}

TEST(Prune, TimerControlAndCsmMode)
{
    // The top two bits of a 0x27 value are its mode. In the first case 0x15, 0x2A and 0x05 have
    // mode 00, 0x45 and 0x40 have 01, and the last 0x15 is 00 again, so just the three writes that
    // change the mode stay. Mode 10, as in 0x85, is CSM, where a timer overflow keys channel 3, so
    // timer writes can be heard. One such write at the very end must therefore change how the
    // writes before it are treated.
    const PruneCase cases[] = {
        {"0x27: new timer bits with the same mode go, a new mode stays",
         {0x52, 0x27, 0x15, 0x52, 0x27, 0x2A, 0x52, 0x27, 0x05, 0x52, 0x27, 0x45, 0x52, 0x27, 0x40, 0x52, 0x27, 0x15},
         {0x52, 0x27, 0x15, 0x52, 0x27, 0x45, 0x52, 0x27, 0x15}},
        {"mode 11 is no CSM: the timer values still go by value",
         {0x52, 0x27, 0xC0, 0x52, 0x24, 9, 0x52, 0x24, 9, 0x52, 0x27, 0xC5},
         {0x52, 0x27, 0xC0, 0x52, 0x24, 9}},
        {"a log that sets CSM mode, even at its end, keeps every 0x24, 0x25 and 0x27; 0x26 still goes by value",
         {0x52, 0x24, 9,    0x52, 0x24, 9,    0x52, 0x25, 1,    0x52, 0x25, 1,    0x52, 0x26,
          2,    0x52, 0x26, 2,    0x52, 0x27, 0x05, 0x52, 0x27, 0x05, 0x52, 0x27, 0x85},
         {0x52, 0x24, 9, 0x52, 0x24, 9,    0x52, 0x25, 1,    0x52, 0x25, 1,
          0x52, 0x26, 2, 0x52, 0x27, 0x05, 0x52, 0x27, 0x05, 0x52, 0x27, 0x85}},
        {"samples between timer writes: the writes go and the DAC commands take in the waits",
         {0x52, 0x27, 0x15, 0x80, 0x52, 0x27, 0x15, 0x72, 0x80, 0x52, 0x27, 0x1A, 0x72, 0x80, 0x52, 0x27, 0x15, 0x72},
         {0x52, 0x27, 0x15, 0x83, 0x83, 0x83}},
    };
    for (const PruneCase& c : cases)
        expectPrunes(c);
}

TEST(Prune, MergesWaitsAndFoldsThemIntoDacCommands)
{
    // In samples, 0x7n waits n + 1, 0x62 waits 735, 0x63 waits 882, 0x61 waits its 16-bit
    // little-endian operand, and 0x8n writes a DAC byte and then waits n. So 0x70 0x70 0x71 is 1 +
    // 1 + 2 = 4, or 0x73, and 0x80 0x72 is 0 + 3, or 0x83. A DAC command can hold at most 15: 0x8D
    // 0x73 would need 17 and 0x80 0x7F would need 16, so both stay whole rather than being folded
    // in part.
    const PruneCase cases[] = {
        {"two frames stay two bytes", {0x62, 0x62}, {0x62, 0x62}},
        {"short waits add up", {0x70, 0x70, 0x71}, {0x73}},
        {"a wait of 0 vanishes", {0x50, 1, 0x61, 0, 0, 0x50, 2}, {0x50, 1, 0x50, 2}},
        {"a lone wait that has a shorter form takes it",
         {0x61, 0xDF, 0x02, 0x50, 1, 0x61, 0x05, 0x00},
         {0x62, 0x50, 1, 0x74}},
        {"a lone wait without a shorter form stays as it is",
         {0x61, 0x10, 0x27, 0x50, 1, 0x61, 0x14, 0x00},
         {0x61, 0x10, 0x27, 0x50, 1, 0x7F, 0x73}},
        {"waits merge across a dropped write",
         {0x52, 0x30, 1, 0x62, 0x52, 0x30, 1, 0x62, 0x52, 0x30, 1, 0x70},
         {0x52, 0x30, 1, 0x62, 0x62, 0x70}},
        {"but not across a kept one", {0x62, 0x52, 0x28, 0, 0x62}, {0x62, 0x52, 0x28, 0, 0x62}},
        {"a DAC command takes in the wait after it", {0x80, 0x72, 0x8C, 0x72, 0x85, 0x70, 0x70}, {0x83, 0x8F, 0x87}},
        {"a fold that would pass 15 samples is not made", {0x8D, 0x73, 0x80, 0x7F}, {0x8D, 0x73, 0x80, 0x7F}},
        {"nor one across a kept write", {0x80, 0x52, 0x28, 0, 0x72}, {0x80, 0x52, 0x28, 0, 0x72}},
        {"a fold across a dropped write", {0x52, 0x30, 1, 0x80, 0x52, 0x30, 1, 0x72}, {0x52, 0x30, 1, 0x83}},
        {"a wait before a DAC command stays", {0x72, 0x80}, {0x72, 0x80}},
        {"without folding, waits after DAC commands only merge",
         {0x80, 0x70, 0x70, 0x80, 0x72},
         {0x80, 0x71, 0x80, 0x72},
         std::nullopt,
         std::nullopt,
         false},
    };
    for (const PruneCase& c : cases)
        expectPrunes(c);
}

// unfold() gives the log pruning without folding gives, byte for byte and
// count for count: folds before and after the loop point, a GD3 tag that
// moves and an offset that does not, and logs of every shape.
TEST(Prune, UnfoldGivesWhatPruningWithoutFoldingGives)
{
    std::vector<std::pair<std::string, Bytes>> logs;
    // One fold lies before the loop point at offset 5, where 0x80 0x72 becomes 0x83, and three at
    // or after it. Of those, 0x8E 0x70 (14 + 1) and 0x80 0x7E (0 + 15) land exactly on the limit
    // of 15 samples.
    HandmadeVgm looped({0x80, 0x72, 0x52, 0x28, 0, 0x81, 0x70, 0x52, 0x30, 1, 0x70, 0x8E, 0x70, 0x80, 0x7E, 0x66});
    looped.loopAt = 5;
    looped.trailer = kEmptyGd3Tag;
    looped.gd3 = true;
    logs.emplace_back("folds either side of the loop point, a tag after the end", looped.bytes());
    // Offset 2 is the 0x81, which takes in the two samples of 0x71 and becomes 0x83. The fold
    // before it shortens the stream by a byte, so the loop offset has to move on folding and move
    // back on unfolding.
    HandmadeVgm loopAtFold({0x80, 0x72, 0x81, 0x71, 0x66});
    loopAtFold.loopAt = 2;
    Bytes intoStream = loopAtFold.bytes();
    // Header offsets count from their own field, hence the subtraction. The result points at the
    // second byte of the stream, so no tag moves and unfold() must leave the field alone although
    // bytes shift around it.
    put32(intoStream, vgm::kGd3OffsetField, kDataStart + 1 - vgm::kGd3OffsetField);
    logs.emplace_back("the loop point at a folded DAC command, a GD3 offset into the stream", intoStream);
    for (std::uint64_t seed = 1; seed <= 24; ++seed)
        logs.emplace_back("random " + std::to_string(seed), tools::randomVgm(seed));
    logs.emplace_back("timer writes between DAC commands", tools::timerDacVgm(64 * 1024));
    // Shared logs that are not present are passed over, so the test still runs on the generated
    // ones.
    for (const char* name : kSharedLogs)
        if (missingSharedLog(name).empty())
            logs.emplace_back(name, readSharedLog(name));

    std::size_t folds = 0;
    for (const auto& [name, log] : logs) {
        const auto folded = prune(log, {.foldWaitsIntoDac = true});
        const auto plain = prune(log, {.foldWaitsIntoDac = false});
        // Folding must not decide whether a log is accepted. Once both agree, checking one of them
        // is enough before reading either value.
        ASSERT_EQ(folded.ok(), plain.ok()) << name;
        if (!folded.ok())
            continue;  // a shape pruning refuses, as a 1.60 log
        folds += folded.value().counts.folds;
        // unfold() gets the folded result and not the input, so what it needs to split the waits
        // off again has to travel inside the PrunedLog.
        const vgm::PrunedLog unfolded = vgm::unfold(folded.value());
        EXPECT_EQ(hex(unfolded.bytes), hex(plain.value().bytes)) << name;
        EXPECT_EQ(unfolded.counts.writes, plain.value().counts.writes) << name;
        EXPECT_EQ(unfolded.counts.waits, plain.value().counts.waits) << name;
        EXPECT_EQ(unfolded.counts.bytes, plain.value().counts.bytes) << name;
        EXPECT_EQ(unfolded.counts.folds, 0u) << name;
    }
    EXPECT_GT(folds, 100u);  // the logs fold, or the test shows nothing
}

TEST(Prune, ForgetsEverythingAtTheLoopPoint)
{
    // A player reaches the loop point both from the bytes before it and from the end of the log,
    // so a value held on the first way in may not be held on the second. In the first case the
    // second write goes, the third stays because it sits at the loop point, and the fourth repeats
    // the third: offset 6 becomes 3. Waits obey the same border: four 0x70 split at offset 2
    // become two 0x71, not one 0x73.
    const PruneCase cases[] = {
        {"a repeat just after the loop point stays; later ones go",
         {0x52, 0x30, 1, 0x52, 0x30, 1, 0x52, 0x30, 1, 0x52, 0x30, 1},
         {0x52, 0x30, 1, 0x52, 0x30, 1},
         6,
         3},
        {"0x27 after the loop point is written once more",
         {0x52, 0x27, 0x15, 0x52, 0x27, 0x15, 0x52, 0x27, 0x2A},
         {0x52, 0x27, 0x15, 0x52, 0x27, 0x15},
         3,
         3},
        {"waits at the loop point merge on either side, not across it", {0x70, 0x70, 0x70, 0x70}, {0x71, 0x71}, 2, 1},
        {"a DAC command before the loop point keeps its wait after it",
         {0x80, 0x72, 0x50, 1},
         {0x80, 0x72, 0x50, 1},
         1,
         1},
        {"a DAC command at the loop point folds", {0x70, 0x80, 0x72}, {0x70, 0x83}, 1, 1},
        {"a loop point on a wait of 0 moves to the next byte kept",
         {0x50, 1, 0x61, 0, 0, 0x50, 2},
         {0x50, 1, 0x50, 2},
         2,
         2},
        {"a loop point on waits that vanish into the end", {0x50, 1, 0x61, 0, 0}, {0x50, 1}, 2, 2},
        {"a loop point on the end command", {0x50, 1, 0x52, 0x30, 1, 0x52, 0x30, 1}, {0x50, 1, 0x52, 0x30, 1}, 8, 5},
        {"a loop at the start", {0x52, 0x30, 1, 0x52, 0x30, 1}, {0x52, 0x30, 1}, 0, 0},
    };
    for (const PruneCase& c : cases)
        expectPrunes(c);
}

TEST(Prune, KeepsTheHeaderCountsAndMovesItsOffsets)
{
    tools::VgmWriter writer;
    // The second write repeats the first and costs 3 bytes. The two frame waits then meet as 1470
    // samples, still two bytes. After the loop point two waits of 3 samples become one of 6,
    // saving 1 byte. There is no DAC command, so the default options give the same result with or
    // without folding.
    writer.ym2612(0, 0x30, 1)
        .waitNtscFrame()
        .ym2612(0, 0x30, 1)
        .waitNtscFrame()
        .loopHere()
        .psg(0x9F)
        .shortWait(3)
        .shortWait(3);
    writer.gd3({.trackName = "t"});
    const Bytes input = writer.finish();
    const auto pruned = prune(input);
    ASSERT_TRUE(pruned.ok());
    const Bytes out = bytesOf(pruned.value().bytes);
    EXPECT_EQ(out.size(), input.size() - 4);  // one write, one wait byte
    // The sample counts at 0x18 and 0x20 and the chip clocks at 0x0C and 0x2C must not change, as
    // pruning shortens the file and not the playing time.
    for (const std::size_t field : {std::size_t{0x18}, std::size_t{0x20}, std::size_t{0x0C}, std::size_t{0x2C}})
        EXPECT_EQ(get32(out, field), get32(input, field)) << "field 0x" << std::hex << field;
    // The end-of-file offset counts from its own field at 0x04, hence size - 4. The GD3 offset
    // falls by all 4 saved bytes, because the tag lies after everything that was dropped.
    EXPECT_EQ(get32(out, 0x04), out.size() - 4);
    EXPECT_EQ(get32(out, 0x14), get32(input, 0x14) - 4);
    EXPECT_EQ(get32(out, 0x1C), get32(input, 0x1C) - 3);  // the dropped write lies before the loop point
    EXPECT_EQ(pruned.value().counts.writes, 1u);
    EXPECT_EQ(pruned.value().counts.waits, 1u);  // two short waits became one
    EXPECT_EQ(pruned.value().counts.bytes, 4u);
    // Turns the field-relative offset into a file position, to prove that it still lands on the
    // tag's identifier and did not merely change by the right amount.
    const auto tagAt = static_cast<std::size_t>(get32(out, 0x14) + 0x14);
    EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(tagAt),
                           out.begin() + static_cast<std::ptrdiff_t>(tagAt + 4), vgm::kGd3Ident.begin()));
}

// A GD3 offset that points at no tag after the end command (into the header
// or the stream, which real logs do not do) stays as it is: only a tag after
// the end command moves with it.
TEST(Prune, MovesTheGd3OffsetOnlyWithATagAfterTheEndCommand)
{
    // The second write is a repeat, so pruning removes exactly 3 bytes and a tag that moves with
    // the stream moves by 3.
    const Bytes stream{0x52, 0x30, 1, 0x52, 0x30, 1, 0x62, 0x66};
    struct Gd3Case {
        const char* name;
        std::uint32_t gd3Offset;  // as the field holds it
        std::uint32_t pruned;
    };
    // The field lies at 0x14 and counts from there, so this is the file position just past the
    // stream. One less is the end command itself, the last position that must not count as a tag.
    // The raw values 0x0C and 0x2F stand for file positions 0x20 and 0x43.
    const std::uint32_t tag = kDataStart + static_cast<std::uint32_t>(stream.size()) - 0x14;
    const Gd3Case cases[] = {
        {"a tag after the end command", tag, tag - 3},
        {"into the header", 0x0C, 0x0C},
        {"into the stream", 0x2F, 0x2F},
        {"at the end command", tag - 1, tag - 1},
    };
    for (const Gd3Case& c : cases) {
        Bytes input = vgmFile(stream, kEmptyGd3Tag, {.version = vgm::kVersion150, .gd3Offset = c.gd3Offset});
        const auto result = prune(input);
        ASSERT_TRUE(result.ok()) << c.name;
        EXPECT_EQ(get32(result.value().bytes, 0x14), c.pruned) << c.name;
        EXPECT_EQ(result.value().bytes.size(), input.size() - 3) << c.name;
    }
}

// The timer log with its last 0x27 write in CSM mode: everything before it
// is pruned as a CSM log, which the pass learns only at that write.
Bytes timerLogEndingInCsm()
{
    Bytes log = tools::timerDacVgm(64 * 1024);
    std::size_t last = 0;
    (void)tools::scanVgm(log, [&](std::size_t at) {
        // The scan reports where commands start, so operand bytes that happen to be 0x52 0x27
        // cannot match. Each match overwrites `last`, which leaves it on the final such write.
        if (log[at] == 0x52 && log[at + 1] == 0x27)
            last = at;
    });
    // Keeps the six low bits and sets the mode to 10, so 0x15 would become 0x95. The size of the
    // log and the place of its commands stay the same.
    log[last + 2] = static_cast<std::uint8_t>((log[last + 2] & 0x3F) | 0x80);
    return log;
}

// The pass's bytes and counts on logs of many commands of every kind it
// treats, pinned: any change to what it drops, merges or folds shows here.
// The pruned logs also play as their inputs do.
TEST(Prune, GivesTheSameBytesOnLogsDenseInWhatItTreats)
{
    struct Pinned {
        const char* name;
        std::function<Bytes()> make;
        bool fold;
        // The 64-bit FNV-1a hash of the whole pruned file, header and tag included.
        std::uint64_t hash;
        // A fold also counts as a saved wait. Dense 1 saves 156 waits folded and 76 plain, and the
        // difference is its 80 folds; the other pairs add up in the same way. The CSM timer log
        // has no folds, because the 0x27 writes it must keep stand between the DAC commands and
        // their waits.
        std::uint64_t writes, waits, folds;
    };
    // The inner lambda copies seed and csm, since it runs after this call has returned and its
    // parameters are gone. The logs are thus built one at a time, in the loop below.
    const auto dense = [](std::uint64_t seed, bool csm) { return [=] { return denseLog(seed, csm); }; };
    const auto timers = [] { return tools::timerDacVgm(64 * 1024); };
    const Pinned cases[] = {
        {"dense 1", dense(1, false), true, 0x50c4250e14903c9a, 257, 156, 80},
        {"dense 1", dense(1, false), false, 0x00e844ca2f92eaca, 257, 76, 0},
        {"dense 2", dense(2, false), true, 0x3ec7a5558d89e65d, 257, 146, 65},
        {"dense 2", dense(2, false), false, 0xd1659fce7ac8d73e, 257, 81, 0},
        {"dense 3, CSM", dense(3, true), true, 0x0023864af89f70d9, 185, 153, 70},
        {"dense 3, CSM", dense(3, true), false, 0x563cdf238b228564, 185, 83, 0},
        {"timer writes between DAC commands", timers, true, 0x6a3aec1d97a2c235, 12012, 11619, 11535},
        {"timer writes between DAC commands", timers, false, 0xae6438307155f592, 12012, 84, 0},
        {"the same, CSM mode at the end", timerLogEndingInCsm, true, 0x6a5e67d7a909dfc1, 477, 84, 0},
    };
    for (const Pinned& c : cases) {
        const std::string what = std::string(c.name) + (c.fold ? ", folded" : "");
        const Bytes input = c.make();
        const auto result = prune(input, {.foldWaitsIntoDac = c.fold});
        ASSERT_TRUE(result.ok()) << what << ": " << result.error().message;
        const vgm::PrunedLog& log = result.value();
        // Prints the actual hash in hex on a mismatch, in the form the table holds, so an intended
        // change of the pass can be pinned anew. The sound comparison below is the independent
        // check that a new hash is still a correct log.
        EXPECT_EQ(fnv1a64(log.bytes), c.hash) << what << ": 0x" << std::hex << fnv1a64(log.bytes);
        EXPECT_EQ(log.counts.writes, c.writes) << what;
        EXPECT_EQ(log.counts.waits, c.waits) << what;
        EXPECT_EQ(log.counts.folds, c.folds) << what;
        EXPECT_EQ(log.counts.bytes, input.size() - log.bytes.size()) << what;
        const auto compared = vgm::compareSound(input, log.bytes);
        ASSERT_TRUE(compared.ok()) << what << ": " << compared.error().message;
        EXPECT_FALSE(compared.value().has_value()) << what << ": differs at event " << compared.value()->index;
    }
}

// All that a prune gives, appended as bytes to hash: the log, its counts,
// folds and GD3 flag, or the refusal's line.
void appendOutcome(Bytes& into, const Result<vgm::PrunedLog>& result)
{
    if (!result.ok()) {
        const std::string& line = result.error().message;
        into.insert(into.end(), line.begin(), line.end());
        // Ends the message, so that refusals appended one after another stay apart in the hashed
        // bytes.
        into.push_back(0);
        return;
    }
    const vgm::PrunedLog& log = result.value();
    const vgm::PruneCounts& counts = log.counts;
    // Seven numbers of 8 bytes, low byte first whatever the machine's byte order, so the pinned
    // hashes hold across platforms. The sizes go ahead of the two blocks they measure. Adding,
    // removing or reordering anything here changes every hash pinned through this function.
    for (const std::uint64_t n : {std::uint64_t{log.bytes.size()}, counts.writes, counts.waits, counts.bytes,
                                  counts.folds, std::uint64_t{log.folds.size()}, std::uint64_t{log.gd3Moved}})
        for (unsigned shift = 0; shift < 64; shift += 8)
            into.push_back(static_cast<std::uint8_t>(n >> shift));
    into.insert(into.end(), log.bytes.begin(), log.bytes.end());
    into.insert(into.end(), log.folds.begin(), log.folds.end());
}

// The log with its loop offset set to `at` (from the loop field, as the
// header holds it).
Bytes withLoopOffset(Bytes log, std::uint32_t at)
{
    // The log is taken by value, so the caller's copy keeps its own offset and can be reused for
    // the next one. The offset counts from the field, and 0 means no loop.
    put32(log, vgm::kLoopOffsetField, at);
    return log;
}

// Whole families of logs, each pinned by one hash of every outcome: logs of
// every shape, either way of folding; a loop offset on every byte of a log
// (on a command, inside one, in the header, past the end); a log cut short
// at every byte. Any change to what the pass keeps, where the loop point
// lands, or which refusal it gives and where, shows here.
TEST(Prune, GivesTheSameOutcomesOverWholeFamiliesOfLogs)
{
    struct Family {
        const char* name;
        // Calls its argument once for each log instead of returning a list, so a family never has
        // to hold all its logs at once.
        std::function<void(const std::function<void(const Bytes&)>&)> logs;
        std::uint64_t hash;
        // A second pin beside the hash: if it moves, the pass now accepts or refuses other logs;
        // if only the hash moves, the bytes, counts or messages changed.
        std::size_t accepted;  // prunes that gave a log, of two a log
    };
    const Bytes shortDense = denseLog(7, false, 300);
    const Bytes shortCsm = denseLog(8, true, 300);
    const Bytes shortRandom = tools::randomVgm(3, {.events = 30});
    // The loop offset of a place inside the short dense log's first command.
    const auto inFirstCommand = static_cast<std::uint32_t>(get32(shortDense, vgm::kDataOffsetField) +
                                                           vgm::kDataOffsetField + 1 - vgm::kLoopOffsetField);
    // `log` with its loop offset on every byte, and two past the end.
    const auto everyLoopOffset = [](const Bytes& log) {
        // Captures the log by reference, so it must be given a named log that outlives the table,
        // as the three short logs above do. A temporary would be gone before the family runs.
        return [&log](const auto& each) {
            // Starts with 0, a log without a loop, and compares file positions, hence the field's
            // own position on the left side.
            for (std::uint32_t at = 0; at + vgm::kLoopOffsetField <= log.size() + 2; ++at)
                each(withLoopOffset(log, at));
        };
    };
    // Accepted counts cover both ways of folding: 100 random seeds make 200 prunes, and the 12
    // dense seeds make 24, with seeds 12, 15, 18 and 21 in CSM mode. The cuts run from 0x38 bytes
    // up to and including the whole log. In the last family even the whole log is refused, since
    // its loop offset points at no command.
    const Family families[] = {
        {"random logs",
         [](const auto& each) {
             for (std::uint64_t seed = 1; seed <= 100; ++seed)
                 each(tools::randomVgm(seed));
         },
         0x69f9a5b119b46584, 200},
        {"dense logs, some in CSM mode",
         [](const auto& each) {
             for (std::uint64_t seed = 11; seed <= 22; ++seed)
                 each(denseLog(seed, seed % 3 == 0));
         },
         0xb6bb6a5088c155b1, 24},
        {"lone DAC commands between FM writes", [](const auto& each) { each(tools::interleavedDacVgm(48 * 1024)); },
         0xfee7be07512c3904, 2},
        {"the loop offset on every byte", everyLoopOffset(shortDense), 0x00aa1880c43acb3d, 606},
        {"the loop offset on every byte, CSM mode", everyLoopOffset(shortCsm), 0xf17576f1315e12d9, 606},
        {"the loop offset on every byte, long DAC stretches", everyLoopOffset(shortRandom), 0xdc7cbd13bea2c9d1, 2638},
        {"cut short at every byte",
         [&](const auto& each) {
             for (std::size_t size = 0x38; size <= shortDense.size(); ++size)
                 each(Bytes(shortDense.begin(), shortDense.begin() + static_cast<std::ptrdiff_t>(size)));
         },
         0xecd405909ccacd15, 90},
        {"cut short at every byte, long DAC stretches",
         [&](const auto& each) {
             for (std::size_t size = 0x38; size <= shortRandom.size(); ++size)
                 each(Bytes(shortRandom.begin(), shortRandom.begin() + static_cast<std::ptrdiff_t>(size)));
         },
         0x0872348d3d81aab9, 2},
        {"cut short at every byte, the loop offset into the header or inside a command",
         [&](const auto& each) {
             for (std::size_t size = 0x38; size <= shortDense.size(); ++size) {
                 const Bytes cut(shortDense.begin(), shortDense.begin() + static_cast<std::ptrdiff_t>(size));
                 each(withLoopOffset(cut, 0x08));
                 each(withLoopOffset(cut, inFirstCommand));
             }
         },
         0x11d07549def08ba9, 0},
    };
    for (const Family& family : families) {
        Bytes outcomes;
        std::size_t logs = 0;
        std::size_t accepted = 0;
        family.logs([&](const Bytes& log) {
            ++logs;
            // Folding comes first and plain second, and this order is part of the pinned hash, as
            // is the order in which a family gives its logs.
            for (const bool fold : {true, false}) {
                const auto result = prune(log, {.foldWaitsIntoDac = fold});
                accepted += result.ok() ? 1 : 0;
                appendOutcome(outcomes, result);
            }
        });
        EXPECT_EQ(accepted, family.accepted) << family.name << " (" << logs << " logs)";
        EXPECT_EQ(fnv1a64(outcomes), family.hash) << family.name << ": 0x" << std::hex << fnv1a64(outcomes);
    }
}

// The shared logs, each pinned by the hash of its outcome either way.
TEST(Prune, GivesTheSameOutcomesOnTheSharedLogs)
{
    struct Pinned {
        const char* name;
        std::uint64_t hash;
    };
    const Pinned cases[] = {
        {"victory.vgm", 0x93f664593e56c1c2},
        {"contrah.vgm", 0x81780448c6db1bf4},
        {"shinobi01.vgm", 0xf2c6da81c07060ed},
        {"fatality.vgm", 0xcbf6db5246db846d},
    };
    for (const Pinned& c : cases) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(c.name);
        const Bytes log = readSharedLog(c.name);
        Bytes outcomes;
        // The same order as in the families above. Both outcomes go into a single hash, so a
        // mismatch alone does not tell which of the two ways changed.
        for (const bool fold : {true, false})
            appendOutcome(outcomes, prune(log, {.foldWaitsIntoDac = fold}));
        EXPECT_EQ(fnv1a64(outcomes), c.hash) << c.name << ": 0x" << std::hex << fnv1a64(outcomes);
    }
}

TEST(Prune, RefusesWhatPackingRefusesAndALoopOffsetInsideACommand)
{
    HandmadeVgm inside({0x52, 0x30, 1, 0x66});
    inside.loopAt = 2;
    // Messages are compared whole, so their wording and the file positions in them are pinned too.
    // The stream starts at 0x40: loop offset 2 is 0x42, inside the three-byte write, while 0x43,
    // the end command, is the last place a loop may point at. The illegal command is a data block
    // whose second byte is not the required 0x66.
    const std::pair<HandmadeVgm, const char*> refusals[] = {
        {HandmadeVgm({0x50, 1}), "Error: Truncated VGM stream: the file ends before the end command"},
        {HandmadeVgm({0x52, 0x30}), "Error: Truncated VGM stream: the command at 0x40 runs past the end of the file"},
        {HandmadeVgm({0x67, 0x00, 0, 0, 0, 0, 0, 0x66}), "Illegal command: 0x67 0x00"},
        {inside, "Error: The loop offset (0x42) points at no command of the stream, which runs from 0x40 to 0x43"},
    };
    for (const auto& [log, message] : refusals) {
        const auto result = prune(log.bytes());
        ASSERT_FALSE(result.ok()) << message;
        EXPECT_EQ(result.error().message, message);
    }
}

// The fewest bytes of waits for every total up to past two full 0x61
// waits, against a shortest-path count over the commands.
TEST(ShortestWait, IsExactAndAsShortAsAnyEncoding)
{
    const std::size_t limit = 2 * 65535 + 3000;
    // fewest[w] is the smallest number of bytes that waits exactly w samples, built upwards from
    // fewest[0] = 0. For 20 samples it is 2 (16 + 4), which beats the 3 bytes of a 0x61 wait.
    std::vector<unsigned> fewest(limit + 1, 0);
    // The 0x61 wait takes any 0..65535 for 3 bytes: a window minimum.
    std::deque<std::size_t> window;
    for (std::size_t w = 1; w <= limit; ++w) {
        // Drops starting points that one 0x61 wait can no longer reach, as it spans at most 65535
        // samples.
        while (!window.empty() && window.front() + 65535 < w)
            window.pop_front();
        const std::size_t previous = w - 1;
        // An older total that costs no less than the new one can never win again, for it also
        // expires sooner. Removing it keeps the costs rising from front to back, so the front is
        // the minimum. The push that follows guarantees the window is not empty when the front is
        // read.
        while (!window.empty() && fewest[window.back()] >= fewest[previous])
            window.pop_back();
        window.push_back(previous);
        unsigned best = fewest[window.front()] + 3;
        for (std::size_t s = 1; s <= 16; ++s)
            if (s <= w)
                best = std::min(best, fewest[w - s] + 1);
        // The two frame waits cost one byte, like the short waits of 1 to 16 samples above. The
        // test against w keeps the unsigned index from wrapping.
        for (const std::size_t s : {std::size_t{735}, std::size_t{882}})
            if (s <= w)
                best = std::min(best, fewest[w - s] + 1);
        fewest[w] = best;
    }
    for (std::size_t w = 0; w <= limit; ++w) {
        const Bytes waits = shortestWait(w);
        std::uint64_t total = 0;
        // Decodes the encoding independently of shortestWait(), so the sum and the length are
        // checked apart. The index advances inside the body, by 3 for a 0x61 wait and by 1
        // otherwise.
        for (std::size_t i = 0; i < waits.size();) {
            const std::uint8_t c = waits[i];
            if (c == 0x61) {
                total += waits[i + 1] | unsigned{waits[i + 2]} << 8;
                i += 3;
                continue;
            }
            // ASSERT rather than EXPECT: the first wrong total ends the test instead of reporting
            // up to 134,071 of them.
            ASSERT_TRUE(c == 0x62 || c == 0x63 || (c >= 0x70 && c <= 0x7F)) << w;
            total += c == 0x62 ? 735 : c == 0x63 ? 882 : (c & 15u) + 1;
            ++i;
        }
        ASSERT_EQ(total, w) << hex(waits);
        ASSERT_EQ(waits.size(), fewest[w]) << w << ": " << hex(waits);
    }
    EXPECT_EQ(hex(shortestWait(1470)), "62 62 ");
    EXPECT_EQ(hex(shortestWait(65535 + 20)), "61 A1 FC 63 ");  // 64,673 + 882: one byte less than a full wait + 2
    // A total beyond 32 bits, which would read as 0 if it were narrowed on the way. 65,537 times
    // 65,535 is one less than it, so a single one-byte wait remains.
    EXPECT_EQ(shortestWait(std::uint64_t{1} << 32).size(), 3u * 65537 + 1);  // 65,537 full waits and 1
}

}  // namespace
}  // namespace chipcrush::test
