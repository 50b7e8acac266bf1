/*
 * Checks gzip input at two levels: inflateGzip on streams built in memory, and the packer and
 * unpacker programs run on compressed files. The in-memory tests compare the whole payload or the
 * exact error text, for good, damaged, cut and oversized streams. The program tests write a
 * compressed copy of a log to a temporary directory, run the same program on the plain and the
 * compressed file, and require the same output bytes and console text. Where both console texts
 * name their input, the names are taken out before comparing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "io/FileIo.h"
#include "io/Gzip.h"
#include "support/GzipWriter.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"

namespace chipcrush {
namespace {

using test::Bytes;
using test::concat;
using test::gzipMember;

// Bytes that deflate does not shrink to nothing, seeded.
Bytes noise(std::size_t n, std::uint64_t seed)
{
    tools::Rng rng(seed);
    Bytes out(n);
    for (auto& b : out)
        b = rng.byte();
    return out;
}

// A literal passed here becomes a std::string first, so it ends at its first zero byte; build
// Bytes directly where a zero is needed.
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

struct MagicCase {
    Bytes bytes;
    bool gzip;
};

TEST(GzipMagic, OnlyTheFirstTwoBytesDecide)
{
    // Inputs shorter than the two bytes must give false. The others try the pair alone, followed
    // by data, swapped, with a wrong second byte, and shifted by one.
    const std::vector<MagicCase> cases{
        {{}, false},           {{0x1F}, false},       {{0x1F, 0x8B}, true},          {{0x1F, 0x8B, 0x00}, true},
        {{0x8B, 0x1F}, false}, {{0x1F, 0x8C}, false}, {{'V', 'g', 'm', ' '}, false}, {{0x00, 0x1F, 0x8B}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isGzip(c.bytes), c.gzip) << ::testing::PrintToString(c.bytes);
}

struct RoundTripCase {
    const char* what;
    // What all members of gz inflate to, joined in order; an empty member adds nothing.
    Bytes payload;
    Bytes gz;
};

TEST(GzipInflate, GivesBackWhatWasCompressed)
{
    const Bytes hello = text("hello, chip");
    const Bytes big = noise(3 << 20, 7);  // several doublings of the buffer
    const Bytes zeros(1 << 20, 0);
    const Bytes empty;
    const std::vector<RoundTripCase> cases{
        {"empty member", empty, gzipMember(empty)},
        {"one member", hello, gzipMember(hello)},
        {"stored, not deflated", hello, gzipMember(hello, Z_NO_COMPRESSION)},
        {"incompressible, 3 MiB", big, gzipMember(big)},
        {"high ratio", zeros, gzipMember(zeros)},
        {"two members", concat({hello, big}), concat({gzipMember(hello), gzipMember(big)})},
        {"empty member between", concat({hello, hello}),
         concat({gzipMember(hello), gzipMember(empty), gzipMember(hello)})},
        {"zero padding after the last member", hello, concat({gzipMember(hello), Bytes(512, 0)})},
    };
    for (const auto& c : cases) {
        auto r = inflateGzip(c.gz, "song.vgz");
        // Asserted, not expected, because value() is read on the next line.
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message;
        EXPECT_EQ(r.value(), c.payload) << c.what;
    }
}

TEST(GzipInflate, GivesBackEverySharedLog)
{
    for (const char* name : test::kSharedLogs) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Bytes log = test::readSharedLog(name);
        auto r = inflateGzip(gzipMember(log), name);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r.value(), log) << name;
    }
}

struct BadCase {
    const char* what;
    Bytes gz;
    std::string message;
};

TEST(GzipInflate, RefusesCorruptStreamsWithOneLineNamingTheInput)
{
    const Bytes payload = noise(4000, 3);
    const Bytes good = gzipMember(payload);
    // Works on a fresh copy, so each case has just its own damage. XOR with a mask that isn't zero
    // is sure to change the byte.
    auto flipped = [&](std::size_t at, std::uint8_t mask) {
        Bytes b = good;
        b[at] ^= mask;
        return b;
    };
    // A gzip member ends in eight bytes, the CRC-32 and then the payload's length, four bytes
    // each. The first byte of either one is damaged below while the deflate data stays whole, so
    // only the check of the trailer can refuse it.
    const std::size_t crcAt = good.size() - 8;
    const std::size_t sizeAt = good.size() - 4;
    const std::string invalid = "Error: in.vgz is not a valid gzip stream";
    // Two messages are told apart here. Damage inside a member, the second one included, makes the
    // stream invalid; bytes after a whole member that don't start another are unexpected data.
    // Zero padding is accepted only up to the end of the input, so a member after zeros counts as
    // unexpected too.
    const std::vector<BadCase> cases{
        {"not gzip at all", text("Vgm \x01\x02\x03"), invalid},
        {"unknown method byte", flipped(2, 0x01), invalid},
        {"reserved flag bit", flipped(3, 0x80), invalid},
        {"deflate data damaged", flipped(good.size() / 2, 0xFF), invalid},
        {"CRC damaged", flipped(crcAt, 0x01), invalid},
        {"length damaged", flipped(sizeAt, 0x01), invalid},
        {"garbage after the member", concat({good, text("junk")}),
         "Error: in.vgz: unexpected data after the gzip stream"},
        {"zeros, then a member", concat({good, Bytes(4, 0), good}),
         "Error: in.vgz: unexpected data after the gzip stream"},
        {"second member damaged", concat({good, flipped(good.size() / 2, 0xFF)}), invalid},
    };
    for (const auto& c : cases) {
        auto r = inflateGzip(c.gz, "in.vgz");
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
        EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << c.what;
    }
}

TEST(GzipInflate, EveryCutOfAMemberIsTruncated)
{
    const Bytes gz = gzipMember(noise(3000, 11));
    // Starts at 2 because a shorter prefix lacks the magic bytes. The last round leaves out just
    // the final byte of the length field, when all the payload has been inflated already, and that
    // must still count as truncated.
    for (std::size_t len = 2; len < gz.size(); ++len) {
        auto r = inflateGzip(std::span(gz).first(len), "cut.vgz");
        ASSERT_FALSE(r.ok()) << "prefix of " << len << " bytes";
        EXPECT_EQ(r.error().message, "Error: cut.vgz: gzip stream is truncated") << "prefix of " << len << " bytes";
    }
}

TEST(GzipInflate, ACutSecondMemberIsTruncated)
{
    const Bytes member = gzipMember(text("first"));
    const Bytes second = gzipMember(text("second"));
    // One byte is only half of the magic, yet it must read as a cut member and not as unexpected
    // data. Two bytes are the bare magic, ten are the length of gzip's fixed header, and the last
    // case lacks a single byte.
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{10}, second.size() - 1}) {
        auto r = inflateGzip(concat({member, Bytes(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(len))}),
                             "cut.vgz");
        ASSERT_FALSE(r.ok()) << len;
        EXPECT_EQ(r.error().message, "Error: cut.vgz: gzip stream is truncated") << len;
    }
}

TEST(GzipInflate, StopsAtTheCap)
{
    const Bytes payload(10000, 0x80);
    const Bytes gz = gzipMember(payload);
    const Bytes twoMembers = concat({gz, gz});

    EXPECT_EQ(inflateGzip(gz, "x", 10000).value(), payload) << "exactly the cap is allowed";
    // The cap counts the output of all members together: 10000 + 10000 fits 20000 exactly. Below,
    // 19999 is one byte short, and 10000 is refused although the first member alone would fit.
    EXPECT_EQ(inflateGzip(twoMembers, "x", 20000).value().size(), 20000u);

    struct CapCase {
        // A reference, so no stream is copied per case; gz and twoMembers outlive the loop.
        const Bytes& gz;
        std::uint64_t cap;
    };
    for (const CapCase& c :
         {CapCase{gz, 9999}, CapCase{gz, 0}, CapCase{twoMembers, 19999}, CapCase{twoMembers, 10000}}) {
        auto r = inflateGzip(c.gz, "bomb.vgz", c.cap);
        ASSERT_FALSE(r.ok()) << "cap " << c.cap;
        EXPECT_EQ(r.error().message, "Error: bomb.vgz inflates to more than " + std::to_string(c.cap) + " bytes");
    }
    EXPECT_EQ(inflateGzip(gz, "bomb.vgz").ok(), true) << "the default cap is far above";
}

TEST(GzipInflate, ABombIsStoppedWithoutInflatingItWhole)
{
    // 256 MiB of zeros in about 256 KB: refused at the 1 MiB cap, long
    // before the stream's end.
    const Bytes chunk(std::size_t{1} << 20, 0);
    std::vector<Bytes> members;
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    ASSERT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Room for the whole compressed stream: the loop refills the input but never the output.
    Bytes gz(1 << 20);
    zs.next_out = gz.data();
    zs.avail_out = static_cast<uInt>(gz.size());
    for (int i = 0; i < 256; ++i) {
        // zlib only reads through next_in, but the field's type may lack const. The same chunk of
        // zeros is fed in every round.
        zs.next_in = const_cast<Bytef*>(chunk.data());
        zs.avail_in = static_cast<uInt>(chunk.size());
        // Rounds 0 to 254 pass Z_NO_FLUSH and must return Z_OK; round 255 passes Z_FINISH, and
        // Z_STREAM_END shows that the trailer was written and the buffer sufficed.
        ASSERT_EQ(deflate(&zs, i == 255 ? Z_FINISH : Z_NO_FLUSH), i == 255 ? Z_STREAM_END : Z_OK);
    }
    gz.resize(zs.total_out);
    deflateEnd(&zs);

    auto r = inflateGzip(gz, "bomb.vgz", 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Error: bomb.vgz inflates to more than 1048576 bytes");
}

// The console text with the input's name taken out, so that the runs on the
// plain and the compressed file compare whole.
std::string withoutName(std::string console, const std::string& name)
{
    // Erases every occurrence, searching from the start each time. The name must not be empty: an
    // empty one is found at 0 again and again, and the loop would not end.
    for (std::size_t at; (at = console.find(name)) != std::string::npos;)
        console.erase(at, name.size());
    return console;
}

TEST(GzipInput, ACompressedLogPacksExactlyAsThePlainOne)
{
    test::TempDir dir;
    for (const char* name : test::kSharedLogs) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Bytes log = test::readSharedLog(name);
        const std::string plain = test::sharedLogPath(name).string();
        // Named .vgm on purpose: the magic bytes decide, not the extension.
        const std::string gz = dir.file(std::string(name) + ".gz.vgm");
        // The empty second member adds no bytes, so the log must come out unchanged while the
        // reader still has to go on past the first member.
        test::writeFile(gz, concat({gzipMember(log), gzipMember({})}));

        auto read = readInputFile(gz);
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read.value(), log) << name;

        for (const char* mode : {"-1", "-2"}) {
            const std::string fromPlain = dir.file("plain.out");
            const std::string fromGz = dir.file("gz.out");
            const auto a = test::runProgram(CHIPCRUSH_EXE, {mode, plain, fromPlain});
            const auto b = test::runProgram(CHIPCRUSH_EXE, {mode, gz, fromGz});
            ASSERT_EQ(a.status, 0) << a.out;
            ASSERT_EQ(b.status, 0) << b.out;
            EXPECT_EQ(test::readFile(fromGz), test::readFile(fromPlain)) << name << " " << mode;
            // The sizes reported are the inflated ones.
            EXPECT_EQ(withoutName(b.out, gz), withoutName(a.out, plain)) << name << " " << mode;
            // Compares with the log's real size, since the check above would also pass if both
            // runs reported the same wrong number.
            EXPECT_NE(b.out.find("Input size: " + std::to_string(log.size()) + " bytes"), std::string::npos);
        }
    }
}

TEST(GzipInput, ACompressedLogOfAnotherVersionPacksAsThePlainOne)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(test::kSharedLog160);
    test::TempDir dir;
    const std::string gz = dir.file("v160.vgz");
    test::writeFile(gz, gzipMember(test::readSharedLog(test::kSharedLog160)));
    // No mode switch is given here, so these runs use the packer's default.
    const auto a =
        test::runProgram(CHIPCRUSH_EXE, {test::sharedLogPath(test::kSharedLog160).string(), dir.file("a.vgm")});
    const auto b = test::runProgram(CHIPCRUSH_EXE, {gz, dir.file("b.vgm")});
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(test::readFile(dir.file("b.vgm")), test::readFile(dir.file("a.vgm")));
    // A gzip member and the plain file are refused alike too: a version not taken.
    Bytes later = test::readSharedLog(test::kSharedLog160);
    // The VGM version is stored from offset 8 on, low byte first and in BCD, so this turns 1.60
    // into 1.72, just past the highest version taken.
    later[8] = 0x72;
    test::writeFile(dir.file("v172.vgm"), later);
    test::writeFile(dir.file("v172.vgz"), gzipMember(later));
    const auto c = test::runProgram(CHIPCRUSH_EXE, {dir.file("v172.vgm"), dir.file("c.vgm")});
    const auto d = test::runProgram(CHIPCRUSH_EXE, {dir.file("v172.vgz"), dir.file("d.vgm")});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(d.status, 1);
    // Compared without taking names out, so the refusal must not mention the input file.
    EXPECT_EQ(d.out, c.out);
    EXPECT_NE(c.out.find("Error: Only VGM versions 1.01 to 1.71 supported (this file: 1.72)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.file("d.vgm")));
}

TEST(GzipInput, TheUnpackerTakesACompressedPackedFile)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG("victory.vgm");
    const Bytes log = test::readSharedLog("victory.vgm");
    test::TempDir dir;
    const std::string plain = test::sharedLogPath("victory.vgm").string();
    for (const char* mode : {"-1", "-2"}) {
        const std::string packed = dir.file("packed.vgm");
        const std::string gz = dir.file("packed.vgz");
        ASSERT_EQ(test::runProgram(CHIPCRUSH_EXE, {mode, plain, packed}).status, 0);
        test::writeFile(gz, gzipMember(test::readFile(packed)));

        const auto fromPlain = test::runProgram(CHIPCRUSH_UNPACK_EXE, {packed, dir.file("a.vgm")});
        const auto fromGz = test::runProgram(CHIPCRUSH_UNPACK_EXE, {gz, dir.file("b.vgm")});
        ASSERT_EQ(fromPlain.status, 0) << fromPlain.out;
        ASSERT_EQ(fromGz.status, 0) << fromGz.out;
        // Held against the original log and not just the plain run's output, so a fault shared by
        // both runs would show.
        EXPECT_EQ(test::readFile(dir.file("b.vgm")), log) << mode;
        EXPECT_EQ(withoutName(fromGz.out, gz), withoutName(fromPlain.out, packed)) << mode;
    }
}

TEST(GzipInput, ABadStreamGivesOneErrorLineAndNoOutput)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG("fatality.vgm");
    const Bytes good = gzipMember(test::readSharedLog("fatality.vgm"));
    Bytes corrupt = good;
    // The middle of the file lies in the deflate data, away from the header and the trailer.
    corrupt[corrupt.size() / 2] ^= 0xFF;
    const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));

    struct FileCase {
        const char* what;
        const Bytes& bytes;
        std::string expected;  // with NAME for the input's name
    };
    const std::vector<FileCase> cases{
        {"corrupt", corrupt, "Error: NAME is not a valid gzip stream"},
        {"truncated", truncated, "Error: NAME: gzip stream is truncated"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const std::string in = dir.file(std::string(c.what) + ".vgz");
        const std::string out = dir.file(std::string(c.what) + ".out");
        test::writeFile(in, c.bytes);
        std::string expected = c.expected;
        // The temporary path is known only at run time, so it is put in for the placeholder here;
        // replace would throw if the text had no NAME.
        expected.replace(expected.find("NAME"), 4, in);
        // The loop holds plain pointers, so the choice of message below compares the text through
        // std::string; equal literals need not share an address.
        for (const char* exe : {CHIPCRUSH_EXE, CHIPCRUSH_UNPACK_EXE}) {
            const auto run = test::runProgram(exe, {in, out});
            EXPECT_EQ(run.status, 1) << c.what << " " << exe << "\n" << run.out;
            // The unpacker refuses the plain log by its version as soon as
            // 12 bytes are inflated, long before the fault in the stream.
            const std::string line =
                exe == std::string(CHIPCRUSH_EXE)
                    ? expected
                    : "Error: Only files packed by chipcrush (version 0x151) supported, this one reads 0x150";
            // Comparing the whole list requires exactly one error line, so a second message would
            // fail as well.
            EXPECT_EQ(test::errorLines(run.out), std::vector<std::string>{line}) << run.out;
            EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
        }
    }
}

}  // namespace
}  // namespace chipcrush
