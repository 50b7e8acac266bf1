/*
 * Builds small VGM files with VgmWriter and checks the bytes that finish() returns, by reading
 * header fields at fixed offsets and comparing slices of the command stream. GD3 tags get the same
 * treatment through gd3Bytes. The generated demo song is compared with a committed file, then
 * walked with scanVgm to measure its stretches of DAC commands. A table of argument lists checks
 * parseMakeDemoArgs. Offsets in the header are stored relative to their own field, so the tests
 * add the field's position back before using one as a file position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "vgm/VgmHeader.h"
#include "support/Bytes.h"
#include "support/TempDir.h"
#include "tools/DemoSong.h"
#include "tools/MakeDemoArgs.h"
#include "tools/VgmScan.h"
#include "tools/VgmWriter.h"

namespace {

using chipcrush::test::Bytes;
using chipcrush::tools::Gd3Tag;
using chipcrush::tools::VgmWriter;
using chipcrush::vgm::readLe32;

// Does no bounds check: at + count must not exceed file.size(), or the iterators run past the end.
// Tests that take at from a header field therefore depend on that field being right.
Bytes slice(const Bytes& file, std::size_t at, std::size_t count)
{
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// Writes each unit low byte first and adds no terminator, so callers append their own. A surrogate
// pair is already two units: U+1F3B5 is D83C DFB5 and comes out as 3C D8 B5 DF.
Bytes utf16(std::u16string_view text)
{
    Bytes out;
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

TEST(VgmWriter, HeaderOfASmallFileWithLoopAndGd3)
{
    VgmWriter w;
    w.ym2612(0, 0x2B, 0x80).dac(3).loopHere().dac(4).wait(100).shortWait(16);
    Gd3Tag tag;
    tag.trackName = "T";
    w.gd3(tag);
    const Bytes file = w.finish();

    // shortWait(16) becomes 0x7F because the low nibble holds the count minus one, while dac keeps
    // its wait unchanged. The closing 0x66 comes from finish().
    const Bytes stream{0x52, 0x2B, 0x80, 0x83, 0x84, 0x61, 100, 0, 0x7F, 0x66};
    ASSERT_EQ(slice(file, 0, 4), (Bytes{'V', 'g', 'm', ' '}));
    EXPECT_EQ(readLe32(file, 0x04), file.size() - 4);
    EXPECT_EQ(readLe32(file, 0x08), 0x150u);
    EXPECT_EQ(readLe32(file, 0x0C), 3579545u);
    EXPECT_EQ(readLe32(file, 0x2C), 7670453u);
    EXPECT_EQ(readLe32(file, 0x34), 0x40u - 0x34);
    EXPECT_EQ(slice(file, 0x40, stream.size()), stream);

    // The three-byte YM2612 write and the first DAC command precede the loop, so it lies at 0x44
    // and the field holds 0x28.
    EXPECT_EQ(readLe32(file, 0x1C) + 0x1C, 0x40u + 4) << "loop at the second DAC command";
    EXPECT_EQ(readLe32(file, 0x18), 3u + 4 + 100 + 16);
    // Only samples after loopHere() count here: 120 of the 123 in total, since dac(3) came before
    // it.
    EXPECT_EQ(readLe32(file, 0x20), 4u + 100 + 16);

    const std::size_t gd3 = readLe32(file, 0x14) + 0x14;
    EXPECT_EQ(gd3, 0x40 + stream.size());
    EXPECT_EQ(slice(file, gd3, 4), (Bytes{'G', 'd', '3', ' '}));
}

TEST(VgmWriter, NoLoopAndNoGd3LeaveTheirOffsetsZero)
{
    const Bytes file = VgmWriter().psg(0x9F).finish();
    EXPECT_EQ(readLe32(file, 0x14), 0u);
    EXPECT_EQ(readLe32(file, 0x1C), 0u);
    EXPECT_EQ(readLe32(file, 0x20), 0u);
    // Two bytes for the PSG write and one for the end command follow the 0x40-byte header.
    EXPECT_EQ(file.size(), 0x40u + 3);
    EXPECT_EQ(file.back(), 0x66);
}

TEST(VgmWriter, LoopWithNothingAfterItPointsAtTheEndCommand)
{
    const Bytes file = VgmWriter().dac(1).loopHere().finish();
    EXPECT_EQ(readLe32(file, 0x1C) + 0x1C, 0x41u);
    EXPECT_EQ(file[0x41], 0x66);
}

TEST(VgmWriter, LaterLoopPointReplacesEarlierOne)
{
    // The second call must move the loop offset and also restart the loop's sample count: 2
    // remains, not 3.
    const Bytes file = VgmWriter().loopHere().dac(1).loopHere().dac(2).finish();
    EXPECT_EQ(readLe32(file, 0x1C) + 0x1C, 0x41u);
    EXPECT_EQ(readLe32(file, 0x20), 2u);
}

TEST(VgmWriter, OptionsSetVersionAndDataStart)
{
    struct Case {
        std::uint32_t version;
        std::uint32_t dataStart;
    };
    // The versions fall on both sides of the 1.10 and 1.50 limits, and 0x101 is below both. A data
    // start of 0x38 is the lowest one accepted, since 0x37 throws below.
    for (const Case c :
         {Case{0x151, 0x40}, Case{0x110, 0x40}, Case{0x101, 0x40}, Case{0x160, 0x100}, Case{0x150, 0x38}}) {
        SCOPED_TRACE(c.version);
        const Bytes file = VgmWriter({.version = c.version, .dataStart = c.dataStart}).dac(0).loopHere().finish();
        EXPECT_EQ(readLe32(file, 0x08), c.version);
        // Before 1.50 there is no data offset (the data starts at 0x40) and
        // before 1.10 the YM2612 clock is in the YM2413's field.
        EXPECT_EQ(readLe32(file, 0x34), c.version < 0x150 ? 0u : c.dataStart - 0x34);
        EXPECT_EQ(readLe32(file, c.version < 0x110 ? 0x10 : 0x2C), chipcrush::tools::kYm2612Clock);
        EXPECT_EQ(file.size(), c.dataStart + 2u);
        EXPECT_EQ(file[c.dataStart], 0x80);
        EXPECT_EQ(readLe32(file, 0x1C) + 0x1C, c.dataStart + 1);
        EXPECT_EQ(readLe32(file, 0x04), file.size() - 4);
    }
    EXPECT_THROW(VgmWriter({.dataStart = 0x37}), std::invalid_argument);
    // A version before 1.50 has no field to record a data start other than 0x40, so a reader would
    // look for the commands in the wrong place.
    EXPECT_THROW(VgmWriter({.version = 0x110, .dataStart = 0x80}), std::invalid_argument);
}

TEST(VgmWriter, CommandEncodings)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets its
        // writer as an argument.
        void (*write)(VgmWriter&);
        Bytes bytes;
        std::uint64_t samples;
    };
    const std::vector<Case> cases{
        {"dac", [](VgmWriter& w) { w.dac(15); }, {0x8F}, 15},
        {"fm port 0", [](VgmWriter& w) { w.ym2612(0, 0x28, 0xF0); }, {0x52, 0x28, 0xF0}, 0},
        {"fm port 1", [](VgmWriter& w) { w.ym2612(1, 0xB6, 0xC0); }, {0x53, 0xB6, 0xC0}, 0},
        {"psg", [](VgmWriter& w) { w.psg(0x9F); }, {0x50, 0x9F}, 0},
        {"wait", [](VgmWriter& w) { w.wait(0x1234); }, {0x61, 0x34, 0x12}, 0x1234},
        {"ntsc frame", [](VgmWriter& w) { w.waitNtscFrame(); }, {0x62}, 735},
        {"pal frame", [](VgmWriter& w) { w.waitPalFrame(); }, {0x63}, 882},
        {"short wait 1", [](VgmWriter& w) { w.shortWait(1); }, {0x70}, 1},
        {"seek", [](VgmWriter& w) { w.seek(0x01020304); }, {0xE0, 0x04, 0x03, 0x02, 0x01}, 0},
        {"data block",
         [](VgmWriter& w) {
             w.dataBlock(0x00, Bytes{9, 8});
         },
         {0x67, 0x66, 0x00, 2, 0, 0, 0, 9, 8},
         0},
        {"empty data block", [](VgmWriter& w) { w.dataBlock(0x40, {}); }, {0x67, 0x66, 0x40, 0, 0, 0, 0}, 0},
        {"stream setup, the DAC by default", [](VgmWriter& w) { w.streamSetup(3); }, {0x90, 3, 0x02, 0, 0x2A}, 0},
        {"stream data", [](VgmWriter& w) { w.streamData(3, 0, 2, 5); }, {0x91, 3, 0, 2, 5}, 0},
        {"stream frequency", [](VgmWriter& w) { w.streamFrequency(3, 22050); }, {0x92, 3, 0x22, 0x56, 0, 0}, 0},
        {"stream start",
         [](VgmWriter& w) { w.streamStart(3, 0x0102, 0x81, 0x0304); },
         {0x93, 3, 0x02, 0x01, 0, 0, 0x81, 0x04, 0x03, 0, 0},
         0},
        {"stream stop", [](VgmWriter& w) { w.streamStop(0xFF); }, {0x94, 0xFF}, 0},
        {"stream fast start", [](VgmWriter& w) { w.streamFastStart(3, 0x0102, 1); }, {0x95, 3, 0x02, 0x01, 1}, 0},
        {"raw counts no samples",
         [](VgmWriter& w) {
             // Played as commands these bytes would last 735 + 5 samples, yet the expected count
             // is 0: a caller of raw() gets no timing added to the header.
             w.raw({0x62, 0x85});
         },
         {0x62, 0x85},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh writer for each case lets the size and sample count be compared directly, with
        // nothing left from the case before.
        VgmWriter w;
        c.write(w);
        // Taken before finish(), so the end command is not part of the size.
        EXPECT_EQ(w.streamSize(), c.bytes.size());
        EXPECT_EQ(w.totalSamples(), c.samples);
        const Bytes file = w.finish();
        EXPECT_EQ(slice(file, 0x40, c.bytes.size()), c.bytes);
        EXPECT_EQ(readLe32(file, 0x18), c.samples);
    }
}

TEST(VgmWriter, RefusesArgumentsOutsideTheCommand)
{
    // One writer takes all the refused calls, so the zero stream size at the end shows that none
    // of them left bytes behind before throwing. It also shows that a GD3 tag is not counted as
    // stream data.
    VgmWriter w;
    // The wait must fit the low nibble, 0 to 15. shortWait stores its count minus one, which
    // shifts its range to 1 to 16.
    EXPECT_THROW(w.dac(16), std::invalid_argument);
    EXPECT_THROW(w.shortWait(0), std::invalid_argument);
    EXPECT_THROW(w.shortWait(17), std::invalid_argument);
    EXPECT_THROW(w.ym2612(2, 0, 0), std::invalid_argument);
    w.gd3({});
    EXPECT_THROW(w.gd3({}), std::logic_error);
    EXPECT_EQ(w.streamSize(), 0u);
}

TEST(VgmWriter, MovingFinishGivesTheSameFile)
{
    VgmWriter w;
    w.dac(2).loopHere().psg(1).gd3({.trackName = "x"});
    // Finishing the named writer must leave it intact, because the next line finishes it again.
    // The moving call has to come last, as it may take the writer's contents.
    const Bytes copied = w.finish();
    EXPECT_EQ(std::move(w).finish(), copied);
}

TEST(Gd3, LayoutOfTheElevenFields)
{
    const Gd3Tag tag{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    const Bytes gd3 = chipcrush::tools::gd3Bytes(tag);
    // The length 44 is eleven fields of one UTF-16 unit and a two-byte terminator each; it leaves
    // out the 12 bytes of magic, version and length.
    Bytes expected{'G', 'd', '3', ' ', 0x00, 0x01, 0x00, 0x00, 44, 0, 0, 0};
    for (char c = 'a'; c <= 'k'; ++c)
        expected.insert(expected.end(), {static_cast<std::uint8_t>(c), 0, 0, 0});
    EXPECT_EQ(gd3, expected);
    // Empty fields still write their terminators, so a reader can find each field by counting
    // them.
    EXPECT_EQ(chipcrush::tools::gd3Bytes({}).size(), 12u + 11 * 2);
}

TEST(Gd3, TextBecomesUtf16)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Each byte that cannot be decoded gives its own U+FFFD, so a three-byte encoded surrogate
    // yields three. The literal with the stray byte is split because b is a hex digit and would
    // otherwise be read as part of the \xFF escape.
    const std::vector<Case> cases{
        {"Vgm", u"Vgm"},
        {"\xC3\xA9", u"\u00E9"},                        // two-byte sequence
        {"\xE3\x83\x87\xE3\x83\xA2", u"\u30C7\u30E2"},  // デモ
        {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},            // surrogate pair
        {"a\xFF"
         "b",
         u"a\uFFFD"
         "b"},                                    // stray byte
        {"\xE3\x83", u"\uFFFD\uFFFD"},            // cut short
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        const Bytes gd3 = chipcrush::tools::gd3Bytes({.trackName = c.utf8});
        Bytes expected = utf16(c.utf16);
        expected.insert(expected.end(), {0, 0});
        EXPECT_EQ(slice(gd3, 12, expected.size()), expected);
        // The other ten fields are empty and take two bytes each. For "Vgm" that makes 6 + 2 + 20
        // = 28.
        EXPECT_EQ(readLe32(gd3, 8), expected.size() + 10 * 2);
    }
}

TEST(VgmWriter, TrailerBytesKeepTheirOrderAroundTheGd3Tag)
{
    const Bytes junk{1, 2, 3};
    const Bytes file = VgmWriter().trailer(junk).gd3({}).trailer(junk).finish();
    const std::size_t gd3 = readLe32(file, 0x14) + 0x14;
    // With no commands the end command sits at 0x40, the first trailer fills 0x41 to 0x43 and the
    // tag starts at 0x44.
    EXPECT_EQ(gd3, 0x41u + junk.size());
    EXPECT_EQ(slice(file, 0x41, 3), junk);
    EXPECT_EQ(slice(file, gd3, 4), (Bytes{'G', 'd', '3', ' '}));
    EXPECT_EQ(slice(file, file.size() - 3, 3), junk);
    EXPECT_EQ(readLe32(file, 0x04), file.size() - 4);
}

TEST(DemoSong, EqualsTheCommittedDemoFile)
{
    const Bytes committed = chipcrush::test::readFile(CHIPCRUSH_DEMO_VGM);
    ASSERT_FALSE(committed.empty()) << CHIPCRUSH_DEMO_VGM;
    // Comparing inside EXPECT_TRUE keeps the bytes of both files out of the failure message.
    EXPECT_TRUE(chipcrush::tools::demoSong() == committed) << "regenerate it: make-demo-vgm demo/demo.vgm";
}

// Lengths of the stretches of DAC commands, each with whether it ends in 0x88.
struct Stretches {
    std::vector<std::size_t> lengths;
    // These lengths are also in lengths; this is a subset, not a separate group.
    std::vector<std::size_t> endingIn88;
    std::size_t longestRun = 0;
    bool alternation = false;
};

// Adds to loopOnCommand without resetting it, so the caller must start it at zero. A stretch is
// recorded only when a command other than a DAC one follows. The scan reports the end command too,
// and that closes a stretch running up to the end.
Stretches dacStretches(const Bytes& file, std::size_t& loopOnCommand)
{
    Stretches found;
    std::size_t length = 0, run = 0;
    std::size_t last = 0;
    const std::size_t loop = readLe32(file, 0x1C) + 0x1C;
    std::vector<std::uint8_t> stretch;
    const auto close = [&] {
        // Several other commands in a row call this with nothing collected, and must not record
        // stretches of length zero.
        if (length > 0) {
            found.lengths.push_back(length);
            if (stretch.back() == 0x88)
                found.endingIn88.push_back(length);
            // Looks only at the first four commands, as in 0x85 0x86 0x85 0x86. The length test
            // comes first, which also keeps the indexes in range.
            if (length >= 8 && stretch[0] != stretch[1] && stretch[0] == stretch[2] && stretch[1] == stretch[3])
                found.alternation = true;
        }
        length = run = 0;
        stretch.clear();
    };
    const auto scan = chipcrush::tools::scanVgm(file, [&](std::size_t at) {
        loopOnCommand += at == loop;
        const std::uint8_t c = file[at];
        if ((c & 0xF0) != 0x80) {
            close();
            return;
        }
        // close() leaves last as it was, so the length test is what stops a run from continuing
        // across a break: 0x85 0x85, a PSG write, then 0x85 counts 1, 2, 1.
        run = length > 0 && c == last ? run + 1 : 1;
        found.longestRun = std::max(found.longestRun, run);
        last = c;
        stretch.push_back(c);
        ++length;
    });
    EXPECT_TRUE(scan.ok) << scan.error;
    return found;
}

TEST(DemoSong, HasEveryPartTheReadmeShows)
{
    const Bytes demo = chipcrush::tools::demoSong();
    EXPECT_GT(demo.size(), 4000u);
    EXPECT_LT(demo.size(), 60000u);
    EXPECT_EQ(readLe32(demo, 0x08), 0x150u);
    ASSERT_NE(readLe32(demo, 0x14), 0u);
    EXPECT_EQ(slice(demo, readLe32(demo, 0x14) + 0x14, 4), (Bytes{'G', 'd', '3', ' '}));
    EXPECT_EQ(slice(demo, 0x40, 3), (Bytes{0x67, 0x66, 0x00})) << "PCM block first";

    std::size_t loopOnCommand = 0;
    const Stretches s = dacStretches(demo, loopOnCommand);
    // Exactly one match means the loop offset hits the start of a command and not one of its
    // operands.
    EXPECT_EQ(loopOnCommand, 1u);
    // The kick supplies this with 700 equal commands in a row.
    EXPECT_GE(s.longestRun, 300u);
    EXPECT_TRUE(s.alternation);
    // These lengths come from the drum fill in the last two steps; the other drums give stretches
    // of 700, 600 and 24.
    for (std::size_t n : {5u, 6u, 7u})
        EXPECT_NE(std::find(s.lengths.begin(), s.lengths.end(), n), s.lengths.end()) << n;
    // The fill's last step has stretches of 6, 7 and 5 commands ending in wait 8, which cover both
    // parities.
    EXPECT_TRUE(std::any_of(s.endingIn88.begin(), s.endingIn88.end(), [](std::size_t n) { return n % 2 == 0; }));
    EXPECT_TRUE(std::any_of(s.endingIn88.begin(), s.endingIn88.end(), [](std::size_t n) { return n % 2 == 1; }));
}

TEST(MakeDemoArgs, Cases)
{
    using Action = chipcrush::tools::MakeDemoRequest::Action;
    struct Case {
        std::vector<std::string_view> args;
        Action action;
        std::string output;
        unsigned megabytes;
    };
    // The size limits are tested on each side: 4000 passes and 4001 fails, as does 0. Leaving the
    // option out gives 0, so a request can tell the two apart.
    const std::vector<Case> cases{
        {{"out.vgm"}, Action::Write, "out.vgm", 0},
        {{"out.vgm", "--megabytes", "64"}, Action::Write, "out.vgm", 64},
        {{"--megabytes", "100", "out.vgm"}, Action::Write, "out.vgm", 100},
        {{"out.vgm", "--megabytes", "4000"}, Action::Write, "out.vgm", 4000},
        {{"-h"}, Action::Help, "", 0},
        {{"out.vgm", "--help"}, Action::Help, "", 0},
        {{}, Action::Error, "", 0},
        {{"a.vgm", "b.vgm"}, Action::Error, "", 0},
        {{"out.vgm", "--megabytes"}, Action::Error, "", 0},
        {{"out.vgm", "--megabytes", "0"}, Action::Error, "", 0},
        {{"out.vgm", "--megabytes", "4001"}, Action::Error, "", 0},
        {{"out.vgm", "--megabytes", "12x"}, Action::Error, "", 0},
        {{"out.vgm", "--megabytes", "-3"}, Action::Error, "", 0},
        {{"out.vgm", "--megabytes", "1", "--megabytes", "2"}, Action::Error, "", 0},
        {{"--fast", "out.vgm"}, Action::Error, "", 0},
        {{""}, Action::Error, "", 0},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (auto a : c.args)
            trace += std::string(a) + ' ';
        SCOPED_TRACE(trace);
        const auto request = chipcrush::tools::parseMakeDemoArgs(c.args);
        EXPECT_EQ(request.action, c.action);
        // For help and errors the table's output and size are only placeholders and are not
        // compared.
        if (c.action == Action::Write) {
            EXPECT_EQ(request.output, c.output);
            EXPECT_EQ(request.megabytes, c.megabytes);
        }
        if (c.action == Action::Error) {
            EXPECT_FALSE(request.error.empty());
        }
    }
}

}  // namespace
