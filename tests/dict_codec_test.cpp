/*
 * Packs handmade scripts and compares the output bytes and the final dictionary with values
 * written out by hand. Three tables cover a dictionary still filling, the limit on identical
 * commands in a row, and a dictionary with no room left. expectPacks() takes the codec as a
 * template parameter, so the fast codec and the reference model face the same rows. In the
 * expected bytes a reference is 0x4D, the start position, then the number of commands less one:
 * 0x4D, 0x00, 0x09 stands for ten commands from position 0.
 */
#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "DictCodecReference.h"
#include "codec/DictCodec.h"

namespace chipcrush::test {
namespace {

// Marks a position in which nothing is stored; dictionaryFrom() puts it behind the listed start.
constexpr std::uint16_t kEmpty = format::kEmptyEntry;

// One row: the bytes in expected are the packed commands alone, since the dictionary is compared
// separately.
struct DictCase {
    const char* name;
    Script script;
    Bytes expected;
    // The dictionary's first positions after the run; all others must be empty.
    std::vector<std::uint16_t> dictionaryStart;
};

// 256 commands that fill an empty dictionary in one match, cycling through
// 0x80..0x8E, so position k holds 0x80 + k % 15 and 0x8F is nowhere.
Script cycleFill()
{
    Script s;
    for (unsigned k = 0; k < format::kDictionarySize; ++k)
        s.push_back(format::dacCommand(k % 15));
    // 255 is a multiple of 15, so positions 255 and 0 both hold 0x80. That doubled command occurs
    // only where the dictionary wraps, which lets the wrapping rows have a single right answer.
    return s;
}

// Meant for scripts of DAC commands alone, as flushes and operands have no place in the
// dictionary.
std::vector<std::uint16_t> entriesOf(const Script& s)
{
    return {s.begin(), s.end()};
}

// The start may be empty, but must not be longer than the dictionary, because std::copy does not
// check for room.
DictionaryEntries dictionaryFrom(const std::vector<std::uint16_t>& start)
{
    DictionaryEntries d;
    d.fill(kEmpty);
    std::copy(start.begin(), start.end(), d.begin());
    return d;
}

template <class CodecType> void expectPacks(const std::vector<DictCase>& cases)
{
    for (const DictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Packed packed = pack<CodecType>(c.script);
        EXPECT_EQ(packed.bytes, c.expected);
        // The comparisons below read the dictionary. A failure here leaves this function and skips
        // the rest of its table, while expectAllTables() still goes on to the next one.
        ASSERT_TRUE(packed.hasDictionary);
        EXPECT_EQ(packed.dictionary, dictionaryFrom(c.dictionaryStart));
        // Decodes the expected bytes rather than the packed ones, so a slip in a handwritten row
        // shows up even where the codec agrees with it.
        const Decoded decoded = decodeDictionary(c.expected, packed.dictionary);
        EXPECT_EQ(decoded.fault, "");
        EXPECT_EQ(decoded.stream, streamOf(c.script));
    }
}

// Repeated commands are stored again, so these ten take positions 0 to 9. 0x81, 0x82 stands at
// positions 0 and 2, which gives a second copy two candidates until its third command differs.
const Script kTen{0x81, 0x82, 0x81, 0x82, 0x83, 0x84, 0x85, 0x85, 0x85, 0x85};

std::vector<DictCase> growingCases()
{
    // A match shorter than four commands is written plainly, yet its commands still take
    // positions. In the row with the failing candidate, position 0 agrees for 0x81 to 0x84 and
    // then holds 0x85 where 0x86 is wanted; the copy being stored from position 5 goes on to eight
    // commands, hence 0x05, 0x07. In the operand row the operand 0x81 is not stored, so the
    // dictionary gets two entries, not three.
    return {
        {"worked example", concat({kTen, {0x52}}), {0x4D, 0x00, 0x09, 0x52}, entriesOf(kTen)},
        {"three commands are written plainly but stored",
         {0x81, 0x82, 0x83, 0x52},
         {0x81, 0x82, 0x83, 0x52},
         {0x81, 0x82, 0x83}},
        {"four commands make a reference",
         {0x81, 0x82, 0x83, 0x84, 0x52},
         {0x4D, 0x00, 0x03, 0x52},
         {0x81, 0x82, 0x83, 0x84}},
        {"the same stretch again: first copy referenced, second copy stored",
         concat({kTen, {0x52}, kTen, {0x52}}),
         {0x4D, 0x00, 0x09, 0x52, 0x4D, 0x00, 0x09, 0x52},
         entriesOf(concat({kTen, kTen}))},
        {"a failing first candidate drops out for the one growing the dictionary",
         {0x81, 0x82, 0x83, 0x84, 0x85, 0x52, 0x81, 0x82, 0x83, 0x84, 0x86, 0x87, 0x88, 0x89, 0x52},
         {0x4D, 0x00, 0x04, 0x52, 0x4D, 0x05, 0x07, 0x52},
         {0x81, 0x82, 0x83, 0x84, 0x85, 0x81, 0x82, 0x83, 0x84, 0x86, 0x87, 0x88, 0x89}},
        {"a flush closes the match, the dictionary stays",
         {0x81, 0x82, 0x83, 0x84, kFlush, 0x85, kFlush, 0x66},
         {0x4D, 0x00, 0x03, 0x85, 0x66},
         {0x81, 0x82, 0x83, 0x84, 0x85}},
        {"operands pass through at once",
         {0x81, 0x52, kOperand | 0x2B, kOperand | 0x81, 0x81, 0x66},
         {0x81, 0x52, 0x2B, 0x81, 0x81, 0x66},
         {0x81, 0x81}},
    };
}

std::vector<DictCase> repeatLimitCases()
{
    // At most 128 identical commands are stored by one match, hence the count byte 0x7F. With 128
    // of 0x85, one 0x86 and four more 0x85, the match runs on to 133 commands, written as 0x84.
    return {
        {"200 identical: 128 stored, 72 plain", concat({repeat(0x85, 200), {0x52}}),
         concat<Bytes>({{0x4D, 0x00, 0x7F}, Bytes(72, 0x85), {0x52}}), entriesOf(repeat(0x85, 128))},
        // The 129th closes the match and is written plainly; the next copy
        // finds the count still over the limit in a new match.
        {"the count survives a non-DAC command", concat({repeat(0x85, 129), {0x52, 0x85, 0x85, 0x86, 0x85, 0x66}}),
         concat<Bytes>({{0x4D, 0x00, 0x7F, 0x85, 0x52, 0x85, 0x85, 0x86, 0x85, 0x66}}),
         concat({entriesOf(repeat(0x85, 128)), {0x86, 0x85}})},
        // A new match counts afresh but extends the run already stored, so
        // when the limit refuses its 129th command, 100 more candidates agree
        // in front of the one at the unfilled end: the first is referenced.
        {"the limit closes a match of many candidates from the first",
         concat({repeat(0x85, 100), {0x52}, repeat(0x85, 130), {0x52}}),
         {0x4D, 0x00, 0x63, 0x52, 0x4D, 0x00, 0x7F, 0x85, 0x85, 0x52},
         entriesOf(repeat(0x85, 228))},
        {"another stored command starts the count afresh",
         concat({repeat(0x85, 128), {0x86}, repeat(0x85, 4), {0x52}}),
         {0x4D, 0x00, 0x84, 0x52},
         concat({entriesOf(repeat(0x85, 128)), {0x86, 0x85, 0x85, 0x85, 0x85}})},
    };
}

// Each script first uses up all 256 positions, so whatever follows can only refer to what is there
// or be written plainly, and the dictionary must end as the fill left it.
std::vector<DictCase> fullDictionaryCases()
{
    const Script fill = cycleFill();
    // The fill is one match of 256 commands from position 0; 256 less one is 0xFF, the most the
    // count byte can hold.
    const Bytes filled{0x4D, 0x00, 0xFF, 0x52};
    // prefix() and out() go together: both include the 0x52 that closes the first match, so a row
    // lists only what comes after it.
    const auto prefix = [&](const Script& more) { return concat({fill, {0x52}, more}); };
    const auto out = [&](const Bytes& more) { return concat<Bytes>({filled, more}); };

    // 20 commands without 0x81, then 81 .. 85 at positions 20 to 24, then more without 0x81.
    Script sparse;
    // 0x81 stands at position 20 alone, so a stretch beginning with it has exactly one candidate.
    for (unsigned k = 0; k < format::kDictionarySize; ++k)
        sparse.push_back(k >= 20 && k < 25 ? 0x81 + (k - 20) : (k % 2 == 0 ? 0x8A : 0x8B));

    // Position 0 onwards again from position 1: 1..255, then 0.
    Script fromOne(fill.begin() + 1, fill.end());
    // The doubled 0x80 now ends the script, so among all starts only position 1 agrees for the
    // full 256 commands.
    fromOne.push_back(fill[0]);

    // Gives a stretch many candidates that agree for as long as the alternation lasts and then
    // fail together.
    const Script alternation = alternating(format::kDictionarySize);

    // Which start is written depends on how the match ends. If a command fails all candidates at
    // once, the last one left is named: 0xFE, with four commands that wrap to position 1. If they
    // still agree when the match is closed, the first is named, 0x00. With 0x8F, held nowhere,
    // that command and the 0x81 after it are both plain, and the next match starts at 0x82.
    return {
        {"every candidate fails: the last one left closes the match",
         concat({alternation, {0x52, 0x81, 0x82, 0x81, 0x82, 0x83, 0x52}}),
         {0x4D, 0x00, 0xFF, 0x52, 0x4D, 0xFE, 0x03, 0x83, 0x52},
         entriesOf(alternation)},
        {"every candidate fails at the 256th command",
         concat({alternation, {0x52}, Script(alternation.begin(), alternation.end() - 1), {0x83, 0x52}}),
         {0x4D, 0x00, 0xFF, 0x52, 0x4D, 0xFE, 0xFE, 0x83, 0x52},
         entriesOf(alternation)},
        {"a 256-command reference among many agreeing candidates names the first",
         concat({alternation, {0x52}, alternation, {0x52}}),
         {0x4D, 0x00, 0xFF, 0x52, 0x4D, 0x00, 0xFF, 0x52},
         entriesOf(alternation)},
        {"300 commands: 256 fill and reference, the 257th starts a new match",
         concat({fill, Script(fill.begin() + 1, fill.begin() + 45), {0x52}}),
         {0x4D, 0x00, 0xFF, 0x4D, 0x01, 0x2B, 0x52},
         entriesOf(fill)},
        {"a command the full dictionary does not hold, then the next: cases C and B",
         prefix({0x8F, 0x81, 0x82, 0x83, 0x84, 0x85, 0x52}), out({0x8F, 0x81, 0x4D, 0x02, 0x03, 0x52}),
         entriesOf(fill)},
        {"the only candidate fails: the agreeing part, then the command",
         concat({sparse, {0x52, 0x81, 0x82, 0x83, 0x84, 0x86, 0x52}}),
         {0x4D, 0x00, 0xFF, 0x52, 0x4D, 0x14, 0x03, 0x86, 0x52},
         entriesOf(sparse)},
        {"the only candidate fails early: plain commands",
         concat({sparse, {0x52, 0x81, 0x82, 0x86, 0x52}}),
         {0x4D, 0x00, 0xFF, 0x52, 0x81, 0x82, 0x86, 0x52},
         entriesOf(sparse)},
        {"a reference wraps past position 255", prefix({0x8E, 0x80, 0x80, 0x81, 0x82, 0x52}),
         out({0x4D, 0xFE, 0x04, 0x52}), entriesOf(fill)},
        {"a 256-command reference in the full dictionary", prefix(concat({fill, {0x52}})),
         out({0x4D, 0x00, 0xFF, 0x52}), entriesOf(fill)},
        {"a 256-command reference that wraps", prefix(concat({fromOne, {0x52}})), out({0x4D, 0x01, 0xFF, 0x52}),
         entriesOf(fill)},
        {"the 257th command of a stretch starts a new match", prefix(concat({fill, {0x80, 0x81, 0x82, 0x83, 0x52}})),
         out({0x4D, 0x00, 0xFF, 0x4D, 0x00, 0x03, 0x52}), entriesOf(fill)},
    };
}

template <class CodecType> void expectAllTables()
{
    {
        // Each table has its own block so that its label is gone before the next table runs.
        SCOPED_TRACE("growing");
        expectPacks<CodecType>(growingCases());
    }
    {
        SCOPED_TRACE("repeat limit");
        expectPacks<CodecType>(repeatLimitCases());
    }
    {
        SCOPED_TRACE("full dictionary");
        expectPacks<CodecType>(fullDictionaryCases());
    }
}

TEST(DictCodec, PacksTheTables)
{
    expectAllTables<DictCodec>();
}

// The reference model that the fast codec is compared with must itself
// agree with the tables.
TEST(DictCodecReference, PacksTheTables)
{
    expectAllTables<DictCodecReference>();
}

TEST(DictCodec, DictionaryOnlyForFlagZero)
{
    OutputBuffer out;
    DictCodec codec(out);
    EXPECT_NE(codec.dictionary(0), nullptr);
    EXPECT_EQ(codec.dictionary(1), nullptr);
    EXPECT_EQ(codec.dictionary(-1), nullptr);
    // A codec that has taken no command must show a dictionary with every position empty.
    EXPECT_EQ(*codec.dictionary(0), dictionaryFrom({}));
}

}  // namespace
}  // namespace chipcrush::test
