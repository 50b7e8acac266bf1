// Inputs that must be refused before anything is packed: each gives one
// line, status 1, no "Packing" and no output file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chipcrush/Packer.h"
#include "support/GzipWriter.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"
#include "tools/RandomVgm.h"

namespace chipcrush::test {
namespace {

const std::string kBanner = "chipcrush 1.0 - VGM 1.50 DAC stream packer\n";

// A plain file: one FM write, the end command.
std::vector<std::uint8_t> validSong(std::uint32_t version = 0x150)
{
    HandmadeVgm song{{0x52, 0x28, 0xF0, 0x66}};
    song.version = version;
    return song.bytes();
}

std::vector<std::uint8_t> withDataOffset(std::uint32_t offset)
{
    auto vgm = validSong();
    put32(vgm, 0x34, offset);
    return vgm;
}

struct BadInput {
    const char* name;  // named by its fault
    std::function<std::vector<std::uint8_t>()> bytes;
    std::string message;  // the whole line
};

void PrintTo(const BadInput& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(RefusedInput, OneLineStatusOneNoOutput)
{
    const BadInput& c = GetParam();
    TempDir dir;
    writeFile(dir.file("in.vgm"), c.bytes());

    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, kBanner + c.message + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    // The library refuses it with the same line.
    const auto layout = readHeader(c.bytes());
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().message, c.message);
}

const BadInput kBadInputs[] = {
    {"empty-file", [] { return std::vector<std::uint8_t>{}; }, "Error: File too short for a VGM header (0 bytes)"},
    {"eleven-bytes", [] { return std::vector<std::uint8_t>(11, 0); },
     "Error: File too short for a VGM header (11 bytes)"},
    {"version-1-00", [] { return validSong(0x100); },
     "Error: Only VGM versions 1.01 to 1.71 supported (this file: 1.00)"},
    {"version-1-72", [] { return validSong(0x172); },
     "Error: Only VGM versions 1.01 to 1.71 supported (this file: 1.72)"},
    {"version-2-00", [] { return validSong(0x200); },
     "Error: Only VGM versions 1.01 to 1.71 supported (this file: 2.00)"},
    {"version-checked-before-header-size",
     [] {
         auto v = validSong(0x172);
         v.resize(12);
         return v;
     },
     "Error: Only VGM versions 1.01 to 1.71 supported (this file: 1.72)"},
    {"version-1-10-header-cut-short",
     [] {
         auto v = validSong(0x110);
         v.resize(0x3F);
         return v;
     },
     "Error: VGM header cut short (63 bytes, a 1.10 header needs 64)"},
    {"version-1-01-nothing-after-its-header",
     [] {
         auto v = validSong(0x101);
         v.resize(0x40);
         return v;
     },
     "Error: VGM file ends with its header (data start 0x40, file size 64 bytes)"},
    {"version-1-60-ym2151-clock",
     [] {
         auto v = validSong(0x160);
         put32(v, 0x30, 3579545);
         return v;
     },
     "Error: Header field 0x30 gives a clock to the YM2151, a chip this console does not have"},
    {"version-1-10-ym2413-clock",
     [] {
         auto v = validSong(0x110);
         put32(v, 0x10, 3579545);
         return v;
     },
     "Error: Header field 0x10 gives a clock to the YM2413, a chip this console does not have"},
    {"version-1-51-second-ym2612",
     [] {
         auto v = validSong(0x151);
         put32(v, 0x2C, 0x80000000u | 7670453);
         return v;
     },
     "Error: Header field 0x2C asks for a second YM2612 (bit 31 of its clock)"},
    {"version-1-01-second-ym2612-in-the-old-field",
     [] {
         auto v = validSong(0x101);
         put32(v, 0x10, 0x80000000u | 7670453);
         return v;
     },
     "Error: Header field 0x10 asks for a second YM2612 (bit 31 of its clock)"},
    {"version-1-71-second-sn76489",
     [] {
         auto v = validSong(0x171);
         put32(v, 0x0C, 0x80000000u | 3579545);
         return v;
     },
     "Error: Header field 0x0C asks for a second SN76489 (bit 31 of its clock)"},
    {"header-cut-short",
     [] {
         auto v = validSong();
         v.resize(0x37);
         return v;
     },
     "Error: VGM header cut short (55 bytes, a 1.50 header needs 56)"},
    {"data-offset-zero", [] { return withDataOffset(0); },
     "Error: VGM data offset points into the header (data start 0x34, the header ends at 0x38)"},
    {"data-offset-wraps", [] { return withDataOffset(0xFFFFFFF0u); },
     "Error: VGM data offset points into the header (data start 0x24, the header ends at 0x38)"},
    {"data-offset-at-end", [] { return withDataOffset(0x44 - 0x34); },
     "Error: VGM data offset points past the end of the file (data start 0x44, file size 68 bytes)"},
    {"data-offset-past-end", [] { return withDataOffset(0x1000); },
     "Error: VGM data offset points past the end of the file (data start 0x1034, file size 68 bytes)"},
};

INSTANTIATE_TEST_SUITE_P(Table, RefusedInput, ::testing::ValuesIn(kBadInputs), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

TEST(AcceptedInput, RealLogOfVersion160PacksWithTheTextsOfA150Run)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(kSharedLog160);
    const std::string log = sharedLogPath(kSharedLog160).string();
    TempDir dir;
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {log, dir.file("out.vgm")});
    EXPECT_EQ(run.status, 0);
    const std::uint64_t outSize = std::filesystem::file_size(dir.file("out.vgm"));
    EXPECT_EQ(run.out, kBanner + "Packing " + log + ":" + std::string(10, '\xB1') +
                           "\nInput size: " + std::to_string(std::filesystem::file_size(log)) +
                           " bytes, output size: " + std::to_string(outSize) + " bytes\n");
}

TEST(RefusedInput, MissingFileAndDirectory)
{
    TempDir dir;
    for (const std::string& input : {dir.file("missing.vgm"), dir.path().string()}) {
        const ProcessResult run = runProgram(CHIPCRUSH_EXE, {input, dir.file("out.vgm")});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, kBanner + "Error: Failed to open " + input + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    }
}

TEST(AcceptedInput, IdentifierIsNotTestedAndHeaderCarriesVersion151)
{
    auto song = validSong();
    song[0] = 'X';  // only the version decides
    TempDir dir;
    writeFile(dir.file("in.vgm"), song);
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Packing " + dir.file("in.vgm") + ":"), std::string::npos);

    const auto packed = readFile(dir.file("out.vgm"));
    ASSERT_EQ(packed.size(), song.size());
    auto expected = song;
    expected[0x08] = 0x51;
    EXPECT_EQ(packed, expected);
}

const std::string kUnpackBanner = "chipcrush-unpack 1.0 - restores VGM 1.50 files packed by chipcrush\n";

// `size` bytes of zeros after `start`, as concatenated gzip members of 16 MiB
// each (one made once, then repeated): a small file that inflates to much.
Bytes gzipZeros(const Bytes& start, std::size_t size)
{
    constexpr std::size_t kMember = std::size_t{16} << 20;
    Bytes first(kMember, 0);
    std::copy(start.begin(), start.end(), first.begin());
    Bytes gz = gzipMember(first, 1);
    const Bytes zeros = gzipMember(Bytes(kMember, 0), 1);
    for (std::size_t done = kMember; done < size; done += kMember)
        gz.insert(gz.end(), zeros.begin(), zeros.end());
    return gz;
}

// A header whose version is `version` and whose data offset points past the
// end of any file: refused only once the whole file is there.
Bytes headerPointingPastTheEnd(std::uint32_t version)
{
    Bytes header = vgmFile({0x66});
    put32(header, vgm::kVersionField, version);
    put32(header, vgm::kDataOffsetField, 0x7FFFFFF0u);
    return header;
}

struct HostileInput {
    const char* name;
    std::function<std::string(const TempDir& dir, bool unpacker)> stage;  // gives the input's path
    Limit addressSpace;                                                   // the program must stay below it
    std::function<std::string(bool unpacker, const std::string& input)> line;
};

std::string wrongVersionLine(bool unpacker, const std::string&)
{
    return unpacker ? "Error: Only files packed by chipcrush (version 0x151) supported, this one reads 0x0"
                    : "Error: Only VGM versions 1.01 to 1.71 supported (this file: 0.00)";
}

constexpr Limit kMiB = Limit{1} << 20;
constexpr std::size_t kInflated = std::size_t{256} << 20;

const HostileInput kHostileInputs[] = {
    // Refused by its version after 12 bytes, not after 4 GiB.
    {"dev-zero", [](const TempDir&, bool) { return std::string("/dev/zero"); }, 64 * kMiB, wrongVersionLine},
    {"gzip-of-zeros",
     [](const TempDir& dir, bool) {
         writeFile(dir.file("zeros.vgz"), gzipZeros({}, kInflated));
         return dir.file("zeros.vgz");
     },
     64 * kMiB, wrongVersionLine},
    // Inflated whole, in little more memory than it inflates to.
    {"gzip-inflated-near-its-size",
     [](const TempDir& dir, bool unpacker) {
         writeFile(dir.file("big.vgz"),
                   gzipZeros(headerPointingPastTheEnd(unpacker ? vgm::kVersionPacked : vgm::kVersion150), kInflated));
         return dir.file("big.vgz");
     },
     kInflated + kInflated / 10 + 48 * kMiB,
     [](bool, const std::string&) {
         return "Error: VGM data offset points past the end of the file (data start 0x80000024, file size " +
                std::to_string(kInflated) + " bytes)";
     }},
    // A small packed file whose run codes restore to more than 4 GiB: refused
    // by the size its codes add up to, before anything is allocated for it.
    {"packed-file-restoring-past-4-gib",
     [](const TempDir& dir, bool) {
         Bytes stream;
         const auto codes = static_cast<std::size_t>((std::uint64_t{1} << 32) / 256 + 1);
         stream.reserve(2 * codes + 1);
         for (std::size_t i = 0; i < codes; ++i)
             stream.insert(stream.end(), {0xA0, 0xFF});
         stream.push_back(0x66);
         writeFile(dir.file("huge.vgz"), gzipMember(vgmFile(stream), 1));
         return dir.file("huge.vgz");
     },
     160 * kMiB,
     [](bool unpacker, const std::string&) {
         // To the packer a packed file is a 1.51 log, whose first run code
         // reads as an AY8910 write.
         return unpacker ? "Error: The restored file would exceed 4294967295 bytes"
                         : "Error: Command 0xA0 at 0x40 is an AY8910 write: this console has no such chip";
     }},
    // A file that reads more than its size said (here: one of /proc, whose
    // size reads 0), never a crash.
    {"grows-while-read", [](const TempDir&, bool) { return std::string("/proc/self/status"); }, 0,
     [](bool, const std::string& input) { return "Error: " + input + " changed size while it was read"; }},
    // And one that reads less (one of /sys, whose size reads 4096).
    {"shrinks-while-read", [](const TempDir&, bool) { return std::string("/sys/devices/system/cpu/online"); }, 0,
     [](bool, const std::string& input) { return "Error: " + input + " changed size while it was read"; }},
};

void PrintTo(const HostileInput& c, std::ostream* os)
{
    *os << c.name;
}

class HostileInputs : public ::testing::TestWithParam<HostileInput> {};

TEST_P(HostileInputs, RefusedInBoundedMemory)
{
    const HostileInput& c = GetParam();
    if (const std::string why = c.addressSpace ? whyNoAddressSpaceLimit() : ""; !why.empty())
        GTEST_SKIP() << why;
    for (const bool unpacker : {false, true}) {
        SCOPED_TRACE(unpacker ? "chipcrush-unpack" : "chipcrush");
        TempDir dir;
        const std::string input = c.stage(dir, unpacker);
        if (!std::filesystem::exists(input))
            GTEST_SKIP() << "no " << input << " on this system";
        const ProcessResult run =
            runProgram(unpacker ? CHIPCRUSH_UNPACK_EXE : CHIPCRUSH_EXE, {input, dir.file("out.vgm")},
                       c.addressSpace ? ProcessLimits().addressSpace(c.addressSpace) : ProcessLimits());
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_TRUE(run.out.starts_with(unpacker ? kUnpackBanner : kBanner)) << run.out;
        EXPECT_EQ(errorLines(run.out), std::vector<std::string>{c.line(unpacker, input)}) << run.out;
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileInputs, ::testing::ValuesIn(kHostileInputs), [](const auto& info) {
    std::string n = info.param.name;
    std::replace(n.begin(), n.end(), '-', '_');
    return n;
});

// Under any address-space limit a run ends as promised: written, or one
// line saying that memory ran out; never a crash of the runtime.
// Too tight for the program to be started at all: the loader refuses it
// (127), or, for a statically linked program, the C library's start-up
// dies on its first allocation (SIGSEGV) before main() prints a byte. The
// window where the second happens moves with the program's size.
bool tooTightToStart(const ProcessResult& run)
{
    return run.out.empty() && (run.status == 127 || run.signal == SIGSEGV);
}

TEST(MemoryLimit, EveryLimitGivesSuccessOrOneLine)
{
    if (const std::string why = whyNoAddressSpaceLimit(); !why.empty())
        GTEST_SKIP() << why;
    Bytes stream;
    for (std::size_t i = 0; i < (std::size_t{3} << 20); ++i)
        stream.insert(stream.end(), {0x52, 0x2A, static_cast<std::uint8_t>(i)});
    stream.push_back(0x66);
    TempDir dir;
    writeFile(dir.file("in.vgm"), HandmadeVgm(stream).bytes());
    ASSERT_EQ(runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("in.packed")}).status, 0);

    std::vector<Limit> limits;
    for (Limit kib = 1024; kib < 12 * 1024; kib += 64)
        limits.push_back(kib << 10);
    for (Limit mib = 12; mib <= 96; mib += 6)
        limits.push_back(mib * kMiB);
    for (const bool unpacker : {false, true}) {
        bool succeeded = false;
        for (const Limit limit : limits) {
            SCOPED_TRACE(std::string(unpacker ? "chipcrush-unpack" : "chipcrush") + " under " +
                         std::to_string(limit >> 10) + " KiB");
            const ProcessResult run = runProgram(unpacker ? CHIPCRUSH_UNPACK_EXE : CHIPCRUSH_EXE,
                                                 {dir.file(unpacker ? "in.packed" : "in.vgm"), dir.file("out.vgm")},
                                                 ProcessLimits().addressSpace(limit));
            if (tooTightToStart(run))
                continue;
            EXPECT_EQ(run.signal, 0) << run.err;
            if (run.status == 0) {
                succeeded = true;
            } else {
                EXPECT_EQ(run.status, 1) << run.out << run.err;
                EXPECT_EQ(errorLines(run.out), std::vector<std::string>{"Error: Failed to allocate memory"})
                    << run.out << run.err;
            }
            EXPECT_EQ(run.status == 0, std::filesystem::exists(dir.file("out.vgm")));
            std::filesystem::remove(dir.file("out.vgm"));
        }
        EXPECT_TRUE(succeeded) << "the largest limit is enough";
    }
}

#if !defined(_WIN32)  // a program started and watched while it runs needs POSIX
// Waits for `program` to end, at most `limit`; false (and the program
// killed) when it did not.
bool endsWithin(const StartedProgram& program, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(program.pid(), SIGKILL);
    return false;
}

// The dictionary search runs on every core; where a memory limit leaves no
// room for the threads' stacks, it runs on the threads it got (its bytes do
// not depend on their number) or ends with its one line: never a hang.
TEST(MemoryLimit, DictionarySearchUnderAnyLimitWritesItsFileOrOneLine)
{
    if (const std::string why = whyNoAddressSpaceLimit(); !why.empty())
        GTEST_SKIP() << why;
    tools::RandomVgmOptions options;
    options.events = 40;
    const Bytes vgm = tools::randomVgm(3, options);
    PackOptions best;
    best.mode = PackMode::Dictionary;
    best.best = true;
    const Result<PackedFile> expected = pack(vgm, best);
    ASSERT_TRUE(expected.ok()) << expected.error().message;
    TempDir dir;
    writeFile(dir.file("in.vgm"), vgm);

    bool succeeded = false;
    for (const rlim_t mib : {8, 16, 24, 40, 72, 136, 264}) {
        SCOPED_TRACE("under " + std::to_string(mib) + " MiB");
        StartedProgram packer(CHIPCRUSH_EXE, {"-2", "-best", dir.file("in.vgm"), dir.file("out.vgm")},
                              ProcessLimits().addressSpace(mib * kMiB));
        ASSERT_TRUE(endsWithin(packer, std::chrono::seconds(120))) << "the run hangs";
        const ProcessResult run = packer.finish();
        if (tooTightToStart(run))
            continue;
        EXPECT_EQ(run.signal, 0) << run.err;
        if (run.status == 0) {
            succeeded = true;
            EXPECT_EQ(readFile(dir.file("out.vgm")), expected.value().bytes);
        } else {
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(errorLines(run.out), std::vector<std::string>{"Error: Failed to allocate memory"})
                << run.out << run.err;
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.vgm")));
        }
        std::filesystem::remove(dir.file("out.vgm"));
    }
    EXPECT_TRUE(succeeded) << "the largest limit is enough";
}
#endif

}  // namespace
}  // namespace chipcrush::test
