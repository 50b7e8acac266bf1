// The unpacker on handmade packed files: code expansion in both modes, the
// restored header, malformed input, and the self-check's mismatch offsets.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "driver/PackSink.h"
#include "support/Bytes.h"
#include "support/FileSink.h"
#include "support/PackedBytes.h"

namespace chipcrush {
namespace {

using test::Bytes;
using test::concat;
using test::dictionaryBlock;
using test::FileSink;
using test::HeaderFields;
using test::kDataStart;
using test::vgmFile;

Bytes repeated(std::uint8_t b, std::size_t n)
{
    // The parentheses pick the count-and-value constructor; braces would ask for a list of two
    // bytes instead.
    return Bytes(n, b);
}

// Without a mode, unpack() has to detect it from the bytes, so callers that leave it out test the
// detection as well. A failure is reported but does not end the test: the empty result then makes
// the caller's comparison fail too, and value() is not called on an error.
Bytes unpackOk(const Bytes& packed, std::optional<PackMode> mode = std::nullopt)
{
    Result<Bytes> restored = unpack(packed, mode);
    EXPECT_TRUE(restored.ok()) << (restored.ok() ? "" : restored.error().message);
    return restored.ok() ? restored.value() : Bytes{};
}

// The header expected after unpacking: version 1.50 and the given offsets, each counted from its
// own header field. The last 0 leaves the EOF offset to vgmFile, which then writes the true one,
// file size minus 4.
HeaderFields restoredFields(std::uint32_t loopOffset = 0, std::uint32_t gd3Offset = 0)
{
    return {vgm::kVersion150, loopOffset, gd3Offset, 0};
}

// Shared by the run-length and the dictionary suite, since the same packed bytes can mean
// different things in the two modes. Both streams include the end command 0x66; headers are added
// by the tests.
struct StreamCase {
    // Goes into the test name unchanged, so it may hold only letters, digits and underscores and
    // must be unique within its suite.
    const char* name;
    Bytes packed;    // the packed stream, without the dictionary block
    Bytes restored;  // the stream it stands for
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's raw bytes.
void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class RunLengthStream : public ::testing::TestWithParam<StreamCase> {};

// Compares whole files, so each case also checks that the version and EOF offset are rewritten.
// The mode is passed explicitly to keep detection out of these cases.
TEST_P(RunLengthStream, ExpandsToTheCommandsItStandsFor)
{
    const StreamCase& c = GetParam();
    EXPECT_EQ(unpackOk(vgmFile(c.packed), PackMode::RunLength), vgmFile(c.restored, {}, restoredFields()));
}

// A run code is 0xA0 plus the low nibble of the command, then the count minus one: A5 02 gives
// three 0x85. A nibble block is 0x4E, the number of payload bytes, then the payload, low nibble
// first: 0x21 gives 81 82. In the last payload byte a high nibble of 8 means one whole command, so
// 0x87 there gives just 87, while 0x85 earlier in the block gives the pair 85 88.
INSTANTIATE_TEST_SUITE_P(
    Codes, RunLengthStream,
    ::testing::Values(
        StreamCase{"run_of_three", {0xA5, 0x02, 0x66}, {0x85, 0x85, 0x85, 0x66}},
        StreamCase{"run_of_256", {0xA0, 0xFF, 0x66}, concat({repeated(0x80, 256), Bytes{0x66}})},
        StreamCase{"run_of_one_read_leniently", {0xAF, 0x00, 0x66}, {0x8F, 0x66}},
        StreamCase{
            "even_nibble_block", {0x4E, 0x03, 0x21, 0x21, 0x43, 0x66}, {0x81, 0x82, 0x81, 0x82, 0x83, 0x84, 0x66}},
        StreamCase{"odd_block_last_byte_whole",
                   {0x4E, 0x04, 0x21, 0x43, 0x65, 0x87, 0x66},
                   {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x66}},
        StreamCase{"last_byte_a_pair_when_high_nibble_not_8",
                   {0x4E, 0x03, 0x21, 0x43, 0xF0, 0x66},
                   {0x81, 0x82, 0x83, 0x84, 0x80, 0x8F, 0x66}},
        StreamCase{"earlier_byte_with_high_nibble_8_is_a_pair",
                   {0x4E, 0x03, 0x85, 0x85, 0x21, 0x66},
                   {0x85, 0x88, 0x85, 0x88, 0x81, 0x82, 0x66}},
        StreamCase{"longest_block", concat({Bytes{0x4E, 0xFF}, repeated(0x21, 255), Bytes{0x66}}),
                   [] {
                       // The length byte tops out at 255 payload bytes. Each is 0x21, the last one
                       // included, as its high nibble is not 8, so the block stands for 510
                       // commands.
                       Bytes s;
                       for (int i = 0; i < 255; ++i)
                           s.insert(s.end(), {0x81, 0x82});
                       s.push_back(0x66);
                       return s;
                   }()},
        StreamCase{"codes_back_to_back",
                   {0xA1, 0x02, 0x4E, 0x03, 0x32, 0x32, 0x32, 0x84, 0xA2, 0x03, 0x66},
                   {0x81, 0x81, 0x81, 0x82, 0x83, 0x82, 0x83, 0x82, 0x83, 0x84, 0x82, 0x82, 0x82, 0x82, 0x66}},
        StreamCase{"plain_dac_commands_copied", {0x80, 0x8F, 0x88, 0x66}, {0x80, 0x8F, 0x88, 0x66}},
        // Operand bytes that look like codes are data, never codes.
        StreamCase{"operands_never_codes",
                   {0x52, 0xA5, 0x4E, 0x61, 0xA0, 0x4E, 0xE0, 0xA5, 0x02, 0x4E, 0x03, 0x50, 0xAF, 0x66},
                   {0x52, 0xA5, 0x4E, 0x61, 0xA0, 0x4E, 0xE0, 0xA5, 0x02, 0x4E, 0x03, 0x50, 0xAF, 0x66}},
        StreamCase{"data_block_copied_whole",
                   {0x67, 0x66, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA5, 0x4E, 0x66, 0x66},
                   {0x67, 0x66, 0x00, 0x03, 0x00, 0x00, 0x00, 0xA5, 0x4E, 0x66, 0x66}},
        StreamCase{"dictionary_reference_plain_here", {0x4D, 0x00, 0x03, 0x66}, {0x4D, 0x00, 0x03, 0x66}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs its cases both with the mode detected and with it given, so a case passes only if its file
// is also recognised as dictionary packed.
class DictionaryStream : public ::testing::TestWithParam<StreamCase> {};

// Entries 0..9 as in a first stretch, 254 and 255 to show the wrap.
Bytes sampleEntries()
{
    // Filled, then overwritten: growing a ten-byte vector trips a false
    // array-bounds warning of GCC 12 in 32-bit builds.
    Bytes entries(256, 0x00);
    // Every entry set here, like the 0x00 filling, must stay a DAC command (0x80 to 0x8F) or zero.
    // Any other value would make the file read as run-length packed and fail the detected-mode
    // check.
    const std::uint8_t first[] = {0x81, 0x82, 0x81, 0x82, 0x83, 0x84, 0x85, 0x85, 0x85, 0x85};
    std::copy(std::begin(first), std::end(first), entries.begin());
    // The last two entries differ from those at the start, so a reference from 254 shows whether
    // positions go on at 0: FE 03 takes entries 254, 255, 0 and 1, which are 8E 8F 81 82.
    entries[254] = 0x8E;
    entries[255] = 0x8F;
    return entries;
}

TEST_P(DictionaryStream, ExpandsReferencesFromTheBlock)
{
    const StreamCase& c = GetParam();
    // The block goes in front of the packed stream but not into the expected file: unpacking has
    // to drop it as well as expand the references.
    const Bytes packed = vgmFile(concat({dictionaryBlock(sampleEntries()), c.packed}));
    EXPECT_EQ(unpackOk(packed), vgmFile(c.restored, {}, restoredFields())) << "detected mode";
    EXPECT_EQ(unpackOk(packed, PackMode::Dictionary), vgmFile(c.restored, {}, restoredFields()));
}

// A reference is 0x4D, the first entry's position, then the count minus one. 4D 03 03 takes the
// four entries 3 to 6, which are 82 83 84 85, and 4D 00 FF takes all 256.
INSTANTIATE_TEST_SUITE_P(
    Codes, DictionaryStream,
    ::testing::Values(StreamCase{"reference",
                                 {0x4D, 0x00, 0x09, 0x66},
                                 {0x81, 0x82, 0x81, 0x82, 0x83, 0x84, 0x85, 0x85, 0x85, 0x85, 0x66}},
                      StreamCase{"reference_inside",
                                 {0x4D, 0x03, 0x03, 0x52, 0x2A, 0x80, 0x66},
                                 {0x82, 0x83, 0x84, 0x85, 0x52, 0x2A, 0x80, 0x66}},
                      StreamCase{"positions_wrap_modulo_256", {0x4D, 0xFE, 0x03, 0x66}, {0x8E, 0x8F, 0x81, 0x82, 0x66}},
                      StreamCase{"whole_dictionary", {0x4D, 0x00, 0xFF, 0x66}, concat({sampleEntries(), Bytes{0x66}})},
                      // Run codes and nibble blocks are plain one-byte commands in this mode.
                      StreamCase{"run_code_plain_here", {0xA5, 0x02, 0x4E, 0x03, 0x66}, {0xA5, 0x02, 0x4E, 0x03, 0x66}},
                      StreamCase{"operands_never_codes", {0x52, 0x4D, 0x00, 0x66}, {0x52, 0x4D, 0x00, 0x66}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run-length file may begin with a data block of type 1 and 256 bytes, as
// the dictionary block does: its bytes tell them apart. The packer's
// dictionary holds only DAC commands and unused 0x00 entries.
TEST(DetectPackMode, DictionaryOnlyWhenEveryEntryIsADacCommandOrZero)
{
    // 200 entries running through 0x80 to 0x8F, then 56 zeros: the shape of a dictionary that is
    // not full.
    Bytes dacAndZeros(256, 0);
    for (std::size_t i = 0; i < 200; ++i)
        dacAndZeros[i] = static_cast<std::uint8_t>(0x80 + i % 16);
    // One foreign byte in the very last entry: detection that stopped before entry 255 would still
    // answer dictionary mode.
    Bytes oneOther = dacAndZeros;
    oneOther[255] = 0x01;
    // 0x7F lies just below the DAC commands, and the 0x90 in the table just above them, so both
    // ends of the range are pinned.
    Bytes firstOther = dacAndZeros;
    firstOther[0] = 0x7F;
    const struct {
        const char* name;
        Bytes entries;
        PackMode mode;
    } cases[] = {
        {"DAC commands and zeros", dacAndZeros, PackMode::Dictionary},
        {"all zeros", Bytes(256, 0), PackMode::Dictionary},
        {"last entry 0x01", oneOther, PackMode::RunLength},
        {"first entry 0x7F", firstOther, PackMode::RunLength},
        {"all 0x90", Bytes(256, 0x90), PackMode::RunLength},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detectPackMode(vgmFile(concat({dictionaryBlock(c.entries), Bytes{0x66}}))), c.mode) << c.name;
}

// Such a run-length file comes back whole without a switch.
TEST(DetectPackMode, RunLengthFileStartingWithADataBlockOfTypeOneComesBack)
{
    // The values count from 0x00 to 0xFF, so entry 1, holding 0x01, already rules out a
    // dictionary.
    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    // The seven bytes are the marker 67 66, type 1 and the size 0x100 in little-endian order, the
    // same header as a dictionary block has. The twenty 0x81 after the data give the packer a run
    // to shorten.
    const Bytes stream = concat({Bytes{0x67, 0x66, 0x01, 0x00, 0x01, 0x00, 0x00}, data, Bytes(20, 0x81), Bytes{0x66}});
    // The version is set because this is an input for the packer; vgmFile's own default is the
    // packed version, which unpackOk's other inputs rely on.
    const Bytes input = vgmFile(stream, {}, {.version = vgm::kVersion150});
    const Result<PackedFile> packed = pack(input, PackOptions{});
    ASSERT_TRUE(packed.ok()) << packed.error().message;
    EXPECT_EQ(detectPackMode(packed.value().bytes), PackMode::RunLength);
    // No mode is passed here, so a wrong detection would show up as a wrong file.
    EXPECT_EQ(unpackOk(packed.value().bytes), input);
}

// A run-length file whose first data block reads as a dictionary block (a
// block of silent 8-bit samples, 0x80, is one) is detected as dictionary
// mode and restored wrong without a switch: the self-check must say so, in
// memory and streamed, and name the data start. With -1 it still comes back.
TEST(DetectPackMode, SelfCheckWarnsWhenARunLengthFileWouldBeReadAsDictionaryMode)
{
    // A single byte outside the DAC range, in the middle of the block, is enough to keep the file
    // from being taken for dictionary packed.
    Bytes withOther(256, 0x80);
    withOther[100] = 0x7F;
    const struct {
        const char* name;
        Bytes data;
        // True when detection takes the run-length packed file for a dictionary one, so that
        // unpacking without a switch does not give back the input.
        bool misread;
    } cases[] = {
        {"silence", Bytes(256, 0x80), true},
        {"zeros", Bytes(256, 0x00), true},
        {"one byte no DAC command", withOther, false},
    };
    for (const auto& c : cases) {
        const Bytes input = vgmFile(concat({Bytes{0x67, 0x66, 0x01, 0x00, 0x01, 0x00, 0x00}, c.data, Bytes(20, 0x81),
                                            Bytes{0x85, 0x86, 0x87, 0x66}}),
                                    {}, {.version = vgm::kVersion150});
        // The streaming form of pack() takes the parsed header from its caller, while the
        // in-memory form is given the bytes alone.
        const Result<VgmLayout> layout = readHeader(input);
        ASSERT_TRUE(layout.ok()) << layout.error().message;
        for (const bool best : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (best ? " -best" : ""));
            PackOptions options;
            options.best = best;
            const Result<PackedFile> packed = pack(input, options);
            ASSERT_TRUE(packed.ok()) << packed.error().message;
            FileSink sink;
            const Result<PackSummary> streamed = pack(input, layout.value(), options, sink, 1);
            ASSERT_TRUE(streamed.ok()) << streamed.error().message;
            // Both forms of pack() must write the same bytes; otherwise their mismatch offsets
            // would not describe the same file.
            EXPECT_EQ(sink.file, packed.value().bytes);
            // Dictionary mode drops the block, so the restored stream already differs at its first
            // command. That is why the offset is the data start and not a later position.
            const std::optional<std::uint32_t> expected =
                c.misread ? std::optional<std::uint32_t>(kDataStart) : std::nullopt;
            EXPECT_EQ(packed.value().mismatchOffset, expected);
            EXPECT_EQ(streamed.value().mismatchOffset, expected);
            const Result<Bytes> detected = unpack(packed.value().bytes);
            // A misread file may fail to unpack or unpack to other bytes, and either counts as not
            // coming back. ok() is tested first so that value() is not read from an error.
            EXPECT_EQ(detected.ok() && detected.value() == input, !c.misread);
            EXPECT_EQ(unpackOk(packed.value().bytes, PackMode::RunLength), input);
        }
    }
}

TEST(DetectPackMode, DictionaryExactlyWhenTheBlockHeaderStandsAtTheDataStart)
{
    // An empty entry list still makes a full block of 7 + 256 = 263 bytes, filled with zeros, and
    // zeros count as unused entries.
    EXPECT_EQ(detectPackMode(vgmFile(concat({dictionaryBlock({}), Bytes{0x66}}))), PackMode::Dictionary);
    EXPECT_EQ(detectPackMode(vgmFile({0x66})), PackMode::RunLength);
    // A data block of another type or size is an ordinary command.
    EXPECT_EQ(detectPackMode(vgmFile({0x67, 0x66, 0x00, 0x00, 0x01, 0x00, 0x00})), PackMode::RunLength);
    // The size here reads 0x01000100, which differs from 0x100 in the top byte alone: all four
    // size bytes have to be compared.
    EXPECT_EQ(detectPackMode(vgmFile({0x67, 0x66, 0x01, 0x00, 0x01, 0x00, 0x01})), PackMode::RunLength);
    // One byte short of a block header, so the length has to be checked before the header is
    // compared.
    EXPECT_EQ(detectPackMode(vgmFile({0x67, 0x66, 0x01, 0x00, 0x01, 0x00})), PackMode::RunLength) << "6 bytes left";
    // Detection has no error result: input too short for a header comes out as run-length, and
    // reporting the error is left to unpack().
    EXPECT_EQ(detectPackMode(Bytes(0x20, 0)), PackMode::RunLength) << "no header";
}

TEST(RestoredHeader, VersionEofAndGd3FollowTheRestoredSize)
{
    const Bytes gd3{'G', 'd', '3', ' ', 0x00, 0x01, 0x00, 0x00};
    // The GD3 offset counts from its field at 0x14: 0x14 + 0x32 = 0x46, right behind the six
    // stream bytes that start at 0x40.
    const Bytes packed = vgmFile({0x52, 0x2A, 0x00, 0xA5, 0xFF, 0x66}, gd3, {.gd3Offset = 0x32});
    const Bytes restored = unpackOk(packed);
    const Bytes stream = concat({Bytes{0x52, 0x2A, 0x00}, repeated(0x85, 256), Bytes{0x66}});
    // The GD3 tag moves by the 254 bytes the run code gave back.
    EXPECT_EQ(restored, vgmFile(stream, gd3, restoredFields(0, 0x32 + 254)));
    // The EOF offset counts from its own position, 4, hence the size minus 4. The packed file's
    // value would be 254 too small here.
    EXPECT_EQ(vgm::readLe32(restored, vgm::kEofOffsetField), restored.size() - 4);
}

TEST(RestoredHeader, LoopPointOnACodeBoundaryMovesWithTheStream)
{
    // The loop point at the second run code, packed position 0x42.
    const Bytes packed = vgmFile({0xA1, 0x09, 0xA2, 0x02, 0x66}, {}, {.loopOffset = 0x42 - 0x1C});
    // The first code, two bytes long, becomes ten commands, so the loop point moves from 0x42 to
    // 0x4A. The second code starts there and does not add to the shift.
    const Bytes stream = concat({repeated(0x81, 10), repeated(0x82, 3), Bytes{0x66}});
    EXPECT_EQ(unpackOk(packed), vgmFile(stream, {}, restoredFields(0x40 + 10 - 0x1C)));
}

TEST(RestoredHeader, LoopPointInDictionaryModeLosesTheBlock)
{
    const Bytes block = dictionaryBlock(sampleEntries());
    // 0x40 + 263 = 0x147, where the packed commands begin.
    const std::uint32_t streamStart = kDataStart + block.size();
    // Loop at the 0x52 after the reference: restored at 0x40 + 4.
    const Bytes packed = vgmFile(concat({block, Bytes{0x4D, 0x00, 0x03, 0x52, 0x00, 0x00, 0x66}}), {},
                                 {.loopOffset = streamStart + 3 - 0x1C});
    // Two changes add up: the 263 bytes of the block go, and the three-byte reference before the
    // loop point grows to four commands. So 0x14A becomes 0x14A - 263 + 1 = 0x44.
    EXPECT_EQ(unpackOk(packed),
              vgmFile({0x81, 0x82, 0x81, 0x82, 0x52, 0x00, 0x00, 0x66}, {}, restoredFields(0x40 + 4 - 0x1C)));
}

// A loop point that is not the start of a command before the end has no counterpart in the
// restored stream. It is moved back by the block's 263 bytes and not corrected for the reference's
// growth.
TEST(RestoredHeader, LoopPointNotOnABoundaryOnlyLosesTheBlock)
{
    struct Case {
        const char* name;
        std::uint32_t packedLoop;
        std::uint32_t restoredLoop;
    };
    const Bytes block = dictionaryBlock(sampleEntries());
    // 0x4D 00 03, 0x52 00 00, 0x66, then a 4-byte trailer.
    const Bytes packed = concat({block, Bytes{0x4D, 0x00, 0x03, 0x52, 0x00, 0x00, 0x66}});
    const std::uint32_t streamStart = kDataStart + block.size();
    // A zero offset means no loop and must stay zero. The operand case moves from 0x14B to 0x44.
    // Inside the block the subtraction goes below zero and wraps in 32 bits: 0x2E - 263 gives
    // 0xFFFFFF27.
    for (const Case& c : {
             Case{"no_loop", 0, 0},
             Case{"inside_a_reference", streamStart + 1 - 0x1C, streamStart + 1 - 0x1C - 263},
             Case{"on_an_operand", streamStart + 4 - 0x1C, streamStart + 4 - 0x1C - 263},
             Case{"after_the_end_command", streamStart + 7 - 0x1C, streamStart + 7 - 0x1C - 263},
             Case{"inside_the_block", kDataStart + 10 - 0x1C, kDataStart + 10 - 0x1C - 263},
         }) {
        // The four trailer bytes keep the position after the end command, 0x14E, inside the file.
        const Bytes restored = unpackOk(vgmFile(packed, Bytes{1, 2, 3, 4}, {.loopOffset = c.packedLoop}));
        // unpackOk returns an empty file on failure, and the loop field must not be read from
        // that.
        ASSERT_GE(restored.size(), kDataStart) << c.name;
        EXPECT_EQ(vgm::readLe32(restored, vgm::kLoopOffsetField), c.restoredLoop) << c.name;
    }
}

struct MalformedCase {
    // Written with hyphens, which the name generator of the suite turns into underscores.
    const char* name;
    Bytes packed;
    // Empty to let unpack() detect the mode. It is set where a case is meant for one mode's
    // decoding.
    std::optional<PackMode> mode;
    // Matched anywhere in the message, so the rest of the wording can change. Where an offset is
    // part of it, that names the start of the broken command or code in the packed file.
    const char* says;  // a part of the error line
};

void PrintTo(const MalformedCase& c, std::ostream* os)
{
    *os << c.name;
}

class MalformedPacked : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPacked, GivesOneErrorLine)
{
    const MalformedCase& c = GetParam();
    Result<Bytes> restored = unpack(c.packed, c.mode);
    ASSERT_FALSE(restored.ok());
    const std::string& line = restored.error().message;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(line.rfind("Error: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
}

// Takes the file by value and changes that copy, as the two helpers below do, so the calls can be
// nested inside the case table.
Bytes withVersion(Bytes file, std::uint32_t version)
{
    vgm::writeLe32(file, vgm::kVersionField, version);
    return file;
}

// The offset counts from its own field, as the VGM format has it, so 0 points into the header and
// not at the start of the file.
Bytes withDataOffset(Bytes file, std::uint32_t offset)
{
    vgm::writeLe32(file, vgm::kDataOffsetField, offset);
    return file;
}

// Cuts the bytes but leaves the header as it was, so the EOF offset still tells the old length.
// The size must not exceed the file's, or resize() would append zeros.
Bytes truncated(Bytes file, std::size_t size)
{
    file.resize(size);
    return file;
}

// The missing dictionary block needs its mode given: detected as run-length, 4D 00 03 66 would be
// four plain commands and unpack without error. The cut-off reference stands right behind the
// block, at 0x40 + 263 = 0x147.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedPacked,
    ::testing::Values(
        MalformedCase{"empty-file", {}, std::nullopt, "too short"},
        MalformedCase{"header-cut-short", truncated(vgmFile({0x66}), 0x30), std::nullopt, "header cut short"},
        MalformedCase{"version-1-50-not-packed", withVersion(vgmFile({0x66}), 0x150), std::nullopt, "0x151"},
        MalformedCase{"data-offset-past-end", withDataOffset(vgmFile({0x66}), 0x100), std::nullopt, "past the end"},
        MalformedCase{"data-offset-into-header", withDataOffset(vgmFile({0x66}), 0), std::nullopt, "into the header"},
        MalformedCase{"missing-end-command", vgmFile({0x52, 0x00, 0x00, 0xA5, 0x02}), std::nullopt,
                      "before the end command"},
        MalformedCase{"run-code-cut-off", vgmFile({0x52, 0x00, 0x00, 0xA5}), PackMode::RunLength, "run code at 0x43"},
        MalformedCase{"nibble-length-cut-off", vgmFile({0x4E}), PackMode::RunLength, "nibble block at 0x40"},
        MalformedCase{"nibble-payload-cut-off", vgmFile({0x4E, 0x04, 0x21, 0x43, 0x65}), PackMode::RunLength,
                      "nibble block at 0x40"},
        MalformedCase{"operands-cut-off", vgmFile({0x80, 0xE0, 0x00, 0x00, 0x00}), std::nullopt, "command at 0x41"},
        MalformedCase{"data-block-header-cut-off", vgmFile({0x67, 0x66, 0x00, 0x10}), std::nullopt,
                      "data block at 0x40"},
        MalformedCase{"data-block-size-past-end", vgmFile({0x67, 0x66, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x66}),
                      std::nullopt, "data block at 0x40"},
        // 7 + size wraps to 0 in 32 bits (the walk would stand still), then to 1.
        MalformedCase{"data-block-size-wraps-to-zero", vgmFile({0x67, 0x66, 0x00, 0xF9, 0xFF, 0xFF, 0xFF, 0x66}),
                      std::nullopt, "data block at 0x40"},
        MalformedCase{"data-block-size-wraps-to-one", vgmFile({0x67, 0x66, 0x00, 0xFA, 0xFF, 0xFF, 0xFF, 0x66}),
                      std::nullopt, "data block at 0x40"},
        MalformedCase{"data-block-without-marker", vgmFile({0x67, 0x00, 0x66}), std::nullopt,
                      "Illegal command: 0x67 0x00"},
        MalformedCase{"dictionary-block-missing", vgmFile({0x4D, 0x00, 0x03, 0x66}), PackMode::Dictionary,
                      "Dictionary block missing"},
        MalformedCase{"dictionary-block-cut-short", truncated(vgmFile(dictionaryBlock({})), kDataStart + 100),
                      std::nullopt, "cut short"},
        MalformedCase{"dictionary-block-only", vgmFile(dictionaryBlock({})), std::nullopt, "before the end command"},
        MalformedCase{"reference-cut-off", vgmFile(concat({dictionaryBlock({}), Bytes{0x4D, 0x00}})), std::nullopt,
                      "dictionary reference at 0x147"}),
    [](const auto& info) {
        // GoogleTest refuses hyphens in parameter names. Two names that differ only in a hyphen
        // and an underscore would collide after this.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// firstMismatch: the offsets it names, on handmade pairs of packed file and
// original.
TEST(FirstMismatch, NothingWhenThePackedFileGivesBackTheOriginal)
{
    // The loop point is the run code itself at 0x43. Nothing before it changes size, so the
    // restored offset is the same.
    const Bytes packed = vgmFile({0x52, 0x2A, 0x00, 0xA5, 0x02, 0x66}, {0x01, 0x02}, {.loopOffset = 0x43 - 0x1C});
    const Bytes original =
        vgmFile({0x52, 0x2A, 0x00, 0x85, 0x85, 0x85, 0x66}, {0x01, 0x02}, restoredFields(0x43 - 0x1C));
    EXPECT_EQ(firstMismatch(packed, PackMode::RunLength, original), std::nullopt);
    // Real logs exist whose own EOF offset is wrong: the true one is taken.
    EXPECT_EQ(firstMismatch(packed, PackMode::RunLength,
                            vgmFile({0x52, 0x2A, 0x00, 0x85, 0x85, 0x85, 0x66}, {0x01, 0x02},
                                    {vgm::kVersion150, 0x43 - 0x1C, 0, 0x1234})),
              std::nullopt);
}

TEST(FirstMismatch, NamesTheFirstCommandThatDoesNotComeBack)
{
    struct Case {
        const char* name;
        Bytes packed;
        Bytes original;
        // Counted in the original file, not in the packed one.
        std::uint32_t offset;
    };
    // Holds no packed codes, so it restores to itself; the cases built on it differ only in what
    // they change deliberately.
    const Bytes plain{0x52, 0x2A, 0x00, 0x61, 0x10, 0x00, 0x66};
    // A difference in an operand is named by its command: the byte at 0x45 belongs to the 0x61 at
    // 0x43. Inside a run or nibble block the expanded command counts, so the sixth of ten 0x85
    // gives 0x45. The trailer has no commands and is compared byte by byte, starting at 0x47. If
    // only a header field differs, the field's own offset is the answer.
    for (const Case& c : {
             // The packer passes a reserved 0xA5 through; it reads back as a run code.
             Case{"reserved_byte_read_as_code", vgmFile({0x52, 0x2A, 0x00, 0xA5, 0x62, 0x66}),
                  vgmFile({0x52, 0x2A, 0x00, 0xA5, 0x62, 0x66}, {}, restoredFields()), 0x43},
             Case{"inside_a_run", vgmFile({0xA5, 0x09, 0x66}),
                  vgmFile(concat({repeated(0x85, 5), Bytes{0x86}, repeated(0x85, 4), Bytes{0x66}}), {},
                          restoredFields()),
                  0x45},
             Case{"inside_a_nibble_block", vgmFile({0x4E, 0x03, 0x21, 0x21, 0x43, 0x66}),
                  vgmFile({0x81, 0x82, 0x81, 0x83, 0x83, 0x84, 0x66}, {}, restoredFields()), 0x43},
             Case{"an_operand_names_its_command", vgmFile(plain),
                  vgmFile({0x52, 0x2A, 0x00, 0x61, 0x10, 0x01, 0x66}, {}, restoredFields()), 0x43},
             Case{"original_ends_inside_a_run", vgmFile({0xA5, 0x09, 0x66}),
                  truncated(vgmFile(concat({repeated(0x85, 10), Bytes{0x66}}), {}, restoredFields()), 0x44), 0x44},
             Case{"trailer_byte", vgmFile(plain, {0x01, 0x02, 0x03}),
                  vgmFile(plain, {0x01, 0x09, 0x03}, restoredFields()), 0x48},
             Case{"original_longer", vgmFile(plain), vgmFile(plain, {0x00}, restoredFields()), 0x47},
             Case{"loop_field_only", vgmFile(plain, {}, {.loopOffset = 0x43 - 0x1C}),
                  vgmFile(plain, {}, restoredFields(0x40 - 0x1C)), 0x1C},
             Case{"version_field_only", vgmFile(plain), vgmFile(plain, {}, {.version = 0x151}), 0x08},
             Case{"a_packed_file_that_does_not_decode", vgmFile({0x52, 0x2A, 0x00, 0x61, 0x10}),
                  vgmFile(plain, {}, restoredFields()), 0x43},
         }) {
        EXPECT_EQ(firstMismatch(c.packed, PackMode::RunLength, c.original), std::optional<std::uint32_t>(c.offset))
            << c.name;
    }
}

TEST(FirstMismatch, DictionaryReferencesComparedEntryByEntry)
{
    // The reference covers entries 254, 255, 0 and 1, so the comparison has to wrap just as the
    // expansion does.
    const Bytes packed = vgmFile(concat({dictionaryBlock(sampleEntries()), Bytes{0x4D, 0xFE, 0x03, 0x66}}));
    EXPECT_EQ(
        firstMismatch(packed, PackMode::Dictionary, vgmFile({0x8E, 0x8F, 0x81, 0x82, 0x66}, {}, restoredFields())),
        std::nullopt);
    // The fourth entry differs, so the offset is 0x40 + 3, not the start of the reference's
    // expansion at 0x40.
    EXPECT_EQ(
        firstMismatch(packed, PackMode::Dictionary, vgmFile({0x8E, 0x8F, 0x81, 0x83, 0x66}, {}, restoredFields())),
        std::optional<std::uint32_t>(0x43))
        << "past the wrap";
}

}  // namespace
}  // namespace chipcrush
