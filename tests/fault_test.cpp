// The file system says no: the programs report it in one line, exit with
// status 1, and leave no partial output; an existing output file is kept
// whole when the new one cannot be written. And the output's other edges:
// standard output as the output, a file mounted at the output's name.
//
// Permission faults are made real also when the tests run as root (who may
// write anywhere): the program then runs as the unprivileged user "nobody".

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/OutputFileProbe.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"

namespace chipcrush {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// A song with DAC runs, big enough that its packed form passes a 1 KiB limit.
Bytes song()
{
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 400; ++i)
        stream.insert(stream.end(), {0x52, 0x2A, static_cast<std::uint8_t>(i), 0x81, 0x81, 0x81, 0x8F});
    stream.push_back(0x66);
    return test::HandmadeVgm(stream).bytes();
}

// A scratch directory the unprivileged program may enter and write in.
class SharedScratch {
public:
    SharedScratch() { fs::permissions(dir_.path(), fs::perms::all); }
    [[nodiscard]] std::string file(const std::string& name) const { return dir_.file(name); }
    [[nodiscard]] const fs::path& path() const { return dir_.path(); }

private:
    test::TempDir dir_;
};

std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct OutputFaultSetup {
    const char* name;
    // Sets the stage in `dir`, returns the output path.
    std::function<std::string(const SharedScratch& dir)> stage;
    test::ProcessLimits limits;
    const char* message;  // with the output path after it
    bool needsPrivilegeDrop = false;
};

const Bytes kOldOutput{'o', 'l', 'd'};

const std::vector<OutputFaultSetup>& outputFaults()
{
    static const std::vector<OutputFaultSetup> faults{
        {"missing-directory",
         [](const SharedScratch& d) { return d.file("no/such/dir/out.vgm"); },
         {},
         "Error: unable to open "},
        {"output-is-a-directory",
         [](const SharedScratch& d) {
             fs::create_directory(d.file("out.vgm"));
             return d.file("out.vgm");
         },
         {},
         "Error: unable to open "},
        {"device-full", [](const SharedScratch&) { return std::string("/dev/full"); }, {}, "Error: failed to write "},
        {"read-only-directory",
         [](const SharedScratch& d) {
             fs::create_directory(d.file("ro"));
             test::writeFile(d.file("ro/out.vgm"), kOldOutput);
             // Read-only too: a writable file in a read-only folder is written in place.
             fs::permissions(d.file("ro/out.vgm"),
                             fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             fs::permissions(d.file("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return d.file("ro/out.vgm");
         },
         test::ProcessLimits().asNobody(), "Error: unable to open ", true},
        {"write-fails-midway",
         [](const SharedScratch& d) {
             test::writeFile(d.file("out.vgm"), kOldOutput);
             return d.file("out.vgm");
         },
         test::ProcessLimits().fileSize(1024), "Error: failed to write "},
        {"write-fails-midway-under-a-shell-file-size-limit",
         [](const SharedScratch& d) {
             test::writeFile(d.file("out.vgm"), kOldOutput);
             return d.file("out.vgm");
         },
         test::ProcessLimits().fileSize(1024).fileSizeSignalAsAShellLeavesIt(), "Error: failed to write "},
    };
    return faults;
}

// Both programs share the file edge; each gets an input it accepts.
struct Program {
    const char* exe;
    const char* name;
};
const Program kPrograms[] = {{CHIPCRUSH_EXE, "chipcrush"}, {CHIPCRUSH_UNPACK_EXE, "chipcrush-unpack"}};

// The song, packed in `mode` for chipcrush-unpack, as it is for chipcrush.
Bytes inputFor(const Program& program, const char* mode)
{
    if (program.exe == std::string(CHIPCRUSH_EXE))
        return song();
    test::TempDir dir;
    test::writeFile(dir.file("in.vgm"), song());
    const test::ProcessResult run = test::runProgram(CHIPCRUSH_EXE, {mode, dir.file("in.vgm"), dir.file("out.vgm")});
    if (run.status != 0)
        throw std::runtime_error("cannot pack the song: " + run.out);
    return test::readFile(dir.file("out.vgm"));
}

// Why `program` cannot meet `fault` here; empty when it can.
std::string whyNot(bool needsPrivilegeDrop, const std::string& output, [[maybe_unused]] bool needsSizeLimit = false)
{
#if defined(_WIN32)
    if (needsPrivilegeDrop || needsSizeLimit)
        return "another user or a file-size limit for the program needs POSIX";
#else
    if (needsPrivilegeDrop)
        if (std::string why = test::whyNobodyCannotRun(); !why.empty())
            return why;
#endif
    if (output == "/dev/full" && !fs::exists("/dev/full"))
        return "no /dev/full on this system";
    return {};
}

// One program against one row of a table of setups, each with a `name`.
template <class Setup> struct ProgramCase {
    const Program* program;
    const Setup* setup;
};

template <class Setup> void PrintTo(const ProgramCase<Setup>& c, std::ostream* os)
{
    *os << c.program->name << ": " << c.setup->name;
}

// Every row of `setups` (kept for the run) for both programs.
template <class Setup> std::vector<ProgramCase<Setup>> forBothPrograms(const std::vector<Setup>& setups)
{
    std::vector<ProgramCase<Setup>> cases;
    for (const Program& program : kPrograms)
        for (const Setup& setup : setups)
            cases.push_back({&program, &setup});
    return cases;
}

// The case's name in the test list: letters and digits only.
std::string caseName(std::string name)
{
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

template <class Setup> std::string programCaseName(const ::testing::TestParamInfo<ProgramCase<Setup>>& info)
{
    return caseName(std::string(info.param.program->name) + "_" + info.param.setup->name);
}

using OutputFaultCase = ProgramCase<OutputFaultSetup>;
class OutputFault : public ::testing::TestWithParam<OutputFaultCase> {};

TEST_P(OutputFault, OneLineStatusOneAndTheOldFileKept)
{
    const Program& program = *GetParam().program;
    const OutputFaultSetup& fault = *GetParam().setup;
    for (const char* mode : {"-1", "-2"}) {
        SharedScratch dir;
        test::writeFile(dir.file("in.vgm"), inputFor(program, mode));
        fs::permissions(dir.file("in.vgm"), fs::perms::all);
        const std::string out = fault.stage(dir);
        if (const std::string why = whyNot(fault.needsPrivilegeDrop, out, fault.limits.fileSizeLimit.has_value());
            !why.empty())
            GTEST_SKIP() << why;
        const fs::path outDir = fs::path(out).parent_path();
        const bool hadOld = fs::is_regular_file(out);
        const auto before = fs::is_directory(outDir) ? namesIn(outDir) : std::vector<std::string>{};

        const test::ProcessResult run = test::runProgram(program.exe, {mode, dir.file("in.vgm"), out}, fault.limits);
        EXPECT_EQ(run.status, 1) << mode << "\n" << run.out;
        EXPECT_EQ(test::errorLines(run.out), std::vector<std::string>{fault.message + out}) << run.out;
        EXPECT_EQ(run.out.find("Input size: "), std::string::npos) << "no size line for a file not written";
        if (hadOld) {
            EXPECT_EQ(test::readFile(out), kOldOutput) << "the old output is kept whole";
        } else if (out != "/dev/full") {
            EXPECT_FALSE(fs::is_regular_file(out));
        }
        if (fs::is_directory(outDir)) {
            EXPECT_EQ(namesIn(outDir), before) << "no temporary file is left behind";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, OutputFault, ::testing::ValuesIn(forBothPrograms(outputFaults())),
                         programCaseName<OutputFaultSetup>);

// How an existing output is replaced: what it keeps, what a plain open for
// writing would refuse, and names that a plain open handles.
#if !defined(_WIN32)
const passwd& nobodyUser()
{
    static const passwd* user = ::getpwnam("nobody");
    return *user;
}

// The user "nobody" when root, else the runner: the owner of files that the
// program is run on as that user.
void giveToRunner(const std::string& path)
{
    if (::geteuid() == 0 && ::lchown(path.c_str(), nobodyUser().pw_uid, nobodyUser().pw_gid) != 0)
        throw std::runtime_error("cannot chown " + path);
}

struct Replacement {
    const char* name;
    // Sets the stage in `dir`, returns the output path.
    std::function<std::string(const SharedScratch& dir)> stage;
    bool needsRoot = false;       // makes files of another user
    bool asNobody = false;        // run as "nobody" when root, else as the runner
    const char* error = nullptr;  // with the output path after it; nothing: it succeeds
    // Checks the result, given the output path and the bytes a fresh output gets.
    std::function<void(const SharedScratch& dir, const std::string& out, const Bytes& packed)> check;
    std::optional<test::Limit> fileSizeLimit;
    bool needsProtectedSymlinks = false;  // the kernel's rule for links in sticky world-writable folders
};

// Whether the kernel refuses to follow a link in a sticky world-writable
// folder for anyone but the link's owner (or the folder's).
bool protectedSymlinks()
{
    std::ifstream setting("/proc/sys/fs/protected_symlinks");
    int on = 0;
    return setting >> on && on != 0;
}

// `target`, and a link to it planted by "nobody" in a sticky folder open to
// all, as another user plants one in /tmp; returns the link.
std::string plantedLink(const SharedScratch& d, const std::string& target)
{
    fs::create_directory(d.file("sticky"));
    fs::permissions(d.file("sticky"), fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(target, d.file("sticky/out.vgm"));
    giveToRunner(d.file("sticky/out.vgm"));
    return d.file("sticky/out.vgm");
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "cannot stat " << path;
    return st;
}

std::string oldFile(const SharedScratch& d, const std::string& name, fs::perms perms)
{
    test::writeFile(d.file(name), kOldOutput);
    fs::permissions(d.file(name), perms);
    return d.file(name);
}

void expectOwner(const std::string& path, uid_t owner, gid_t group, mode_t mode)
{
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << (st.st_mode & 07777);
}

constexpr fs::perms kRw =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;  // 0644

const std::vector<Replacement>& replacements()
{
    static const std::vector<Replacement> cases{
        {"setuid-file-of-another-user-kept-with-its-owner",
         [](const SharedScratch& d) {
             const std::string out = oldFile(d, "out.vgm", kRw);
             giveToRunner(out);
             ::chmod(out.c_str(), 04755);  // after the chown, which clears it
             return out;
         },
         true, false, nullptr,
         [](const SharedScratch&, const std::string& out, const Bytes&) {
             expectOwner(out, nobodyUser().pw_uid, nobodyUser().pw_gid, 04755);
         },
         std::nullopt},
        {"setuid-file-written-by-another-user-loses-setuid",
         [](const SharedScratch& d) {
             const std::string out = oldFile(d, "out.vgm", kRw);
             ::chmod(out.c_str(), 06777);
             return out;
         },
         true, true, nullptr,
         [](const SharedScratch&, const std::string& out, const Bytes&) {
             const struct stat st = statOf(out);
             EXPECT_EQ(st.st_uid, 0u) << "the owner is kept";
             EXPECT_EQ(st.st_mode & 06000, 0u) << "no setuid or setgid for a file whose content another user chose";
         },
         std::nullopt},
        {"read-only-file",
         [](const SharedScratch& d) {
             const std::string out =
                 oldFile(d, "out.vgm", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             giveToRunner(out);
             return out;
         },
         false, true, "Error: unable to open ", nullptr, std::nullopt},
        {"file-of-another-user", [](const SharedScratch& d) { return oldFile(d, "out.vgm", kRw); }, true, true,
         "Error: unable to open ", nullptr, std::nullopt},
        {"hard-links-kept",
         [](const SharedScratch& d) {
             const std::string out = oldFile(d, "out.vgm", kRw);
             fs::create_hard_link(out, d.file("twin.vgm"));
             return out;
         },
         false, false, nullptr,
         [](const SharedScratch& d, const std::string& out, const Bytes& packed) {
             EXPECT_EQ(test::readFile(d.file("twin.vgm")), packed);
             EXPECT_TRUE(fs::equivalent(out, d.file("twin.vgm")));
         },
         std::nullopt},
        {"owner-kept-when-another-user-writes",
         [](const SharedScratch& d) {
             return oldFile(d, "out.vgm",
                            fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
         },
         true, true, nullptr,
         [](const SharedScratch&, const std::string& out, const Bytes&) { expectOwner(out, 0, 0, 0666); },
         std::nullopt},
        {"owner-group-and-mode-kept",
         [](const SharedScratch& d) {
             const std::string out =
                 oldFile(d, "out.vgm", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             giveToRunner(out);
             return out;
         },
         true, false, nullptr,
         [](const SharedScratch&, const std::string& out, const Bytes&) {
             expectOwner(out, nobodyUser().pw_uid, nobodyUser().pw_gid, 0640);
         },
         std::nullopt},
        {"private-mode-kept",
         [](const SharedScratch& d) { return oldFile(d, "out.vgm", fs::perms::owner_read | fs::perms::owner_write); },
         false, false, nullptr,
         [](const SharedScratch&, const std::string& out, const Bytes&) {
             EXPECT_EQ(statOf(out).st_mode & 07777, 0600u);
         },
         std::nullopt},
        {"writable-file-in-read-only-folder",
         [](const SharedScratch& d) {
             fs::create_directory(d.file("ro"));
             const std::string out = oldFile(d, "ro/out.vgm", kRw);
             giveToRunner(out);
             fs::permissions(d.file("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return out;
         },
         false, true, nullptr, nullptr, std::nullopt},
        {"new-file-gets-0666-less-the-umask", [](const SharedScratch& d) { return d.file("new.vgm"); }, false, false,
         nullptr,
         [](const SharedScratch&, const std::string& out, const Bytes&) {
             const mode_t mask = ::umask(022);
             ::umask(mask);
             EXPECT_EQ(statOf(out).st_mode & 07777, 0666u & ~mask);
         },
         std::nullopt},
        {"long-name", [](const SharedScratch& d) { return d.file(std::string(251, 'n') + ".vgm"); }, false, false,
         nullptr, nullptr, std::nullopt},
        {"dangling-symlink-creates-its-target",
         [](const SharedScratch& d) {
             fs::create_symlink("made.vgm", d.file("out.vgm"));
             return d.file("out.vgm");
         },
         false, false, nullptr,
         [](const SharedScratch& d, const std::string& out, const Bytes& packed) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(test::readFile(d.file("made.vgm")), packed);
         },
         std::nullopt},
        {"dangling-symlink-relative-to-its-folder",
         [](const SharedScratch& d) {
             fs::create_directory(d.file("links"));
             fs::create_directory(d.file("real"));
             fs::create_symlink("../real/made.vgm", d.file("links/out.vgm"));
             return d.file("links/out.vgm");
         },
         false, false, nullptr,
         [](const SharedScratch& d, const std::string& out, const Bytes& packed) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(test::readFile(d.file("real/made.vgm")), packed);
         },
         std::nullopt},
        {"dangling-symlink-into-a-missing-folder",
         [](const SharedScratch& d) {
             fs::create_symlink("no/such/made.vgm", d.file("out.vgm"));
             return d.file("out.vgm");
         },
         false, false, "Error: unable to open ", nullptr, std::nullopt},
        {"symlink-to-an-existing-file",
         [](const SharedScratch& d) {
             oldFile(d, "old.vgm", kRw);
             fs::create_symlink("old.vgm", d.file("out.vgm"));
             return d.file("out.vgm");
         },
         false, false, nullptr,
         [](const SharedScratch& d, const std::string& out, const Bytes& packed) {
             EXPECT_TRUE(fs::is_symlink(out));
             EXPECT_EQ(test::readFile(d.file("old.vgm")), packed);
         },
         std::nullopt},
        {"empty-name", [](const SharedScratch&) { return std::string(); }, false, false, "Error: unable to open ",
         nullptr, std::nullopt},
        {"written-in-place-size-limit-reached-before-a-byte-changes",
         [](const SharedScratch& d) {
             const std::string out = oldFile(d, "out.vgm", kRw);
             fs::create_hard_link(out, d.file("twin.vgm"));
             return out;
         },
         false, false, "Error: failed to write ",
         [](const SharedScratch& d, const std::string&, const Bytes&) {
             EXPECT_EQ(test::readFile(d.file("twin.vgm")), kOldOutput);
         },
         1024},
        // Root follows the link no further than `cp` or a shell's `>` would.
        {"symlink-planted-by-another-user-in-a-sticky-folder",
         [](const SharedScratch& d) {
             return plantedLink(d, oldFile(d, "victim.vgm", fs::perms::owner_read | fs::perms::owner_write));
         },
         true, false, "Error: unable to open ",
         [](const SharedScratch& d, const std::string&, const Bytes&) {
             EXPECT_EQ(test::readFile(d.file("victim.vgm")), kOldOutput);
             EXPECT_EQ(statOf(d.file("victim.vgm")).st_mode & 07777, 0600u);
         },
         std::nullopt, true},
        {"dangling-symlink-planted-by-another-user-in-a-sticky-folder",
         [](const SharedScratch& d) { return plantedLink(d, d.file("planted.vgm")); }, true, false,
         "Error: unable to open ",
         [](const SharedScratch& d, const std::string&, const Bytes&) {
             EXPECT_FALSE(fs::exists(d.file("planted.vgm")));
         },
         std::nullopt, true},
    };
    return cases;
}

class OutputReplacement : public ::testing::TestWithParam<ProgramCase<Replacement>> {};

TEST_P(OutputReplacement, KeepsWhatAPlainOpenKeepsAndRefusesWhatItRefuses)
{
    const Program& program = *GetParam().program;
    const Replacement& c = *GetParam().setup;
    if (c.needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of another user";
    if (const std::string why = whyNot(c.asNobody || c.needsRoot, ""); !why.empty())
        GTEST_SKIP() << why;
    if (c.needsProtectedSymlinks && !protectedSymlinks())
        GTEST_SKIP() << "the kernel's protected-symlinks rule is off (/proc/sys/fs/protected_symlinks)";
    SharedScratch dir;
    test::writeFile(dir.file("in.vgm"), inputFor(program, "-1"));
    fs::permissions(dir.file("in.vgm"), fs::perms::all);
    ASSERT_EQ(test::runProgram(program.exe, {dir.file("in.vgm"), dir.file("fresh.vgm")}).status, 0);
    const Bytes packed = test::readFile(dir.file("fresh.vgm"));
    fs::remove(dir.file("fresh.vgm"));

    const std::string out = c.stage(dir);
    std::error_code refused;  // a link the kernel will not follow for the tests either
    const bool hadOld = fs::is_regular_file(out, refused);
    const auto limits = test::ProcessLimits().asNobody(c.asNobody).fileSize(c.fileSizeLimit);
    const test::ProcessResult run = test::runProgram(program.exe, {dir.file("in.vgm"), out}, limits);
    if (c.error) {
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_EQ(test::errorLines(run.out), std::vector<std::string>{c.error + out}) << run.out;
        if (hadOld) {
            EXPECT_EQ(test::readFile(out), kOldOutput) << "untouched";
        }
    } else {
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(test::readFile(out), packed);
    }
    if (c.check)
        c.check(dir, out, packed);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".chipcrush")) << entry.path();
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, OutputReplacement, ::testing::ValuesIn(forBothPrograms(replacements())),
                         programCaseName<Replacement>);
#endif

struct InputFaultCase {
    const Program* program;
    bool unreadable;  // a file without read permission; else a directory
};

void PrintTo(const InputFaultCase& c, std::ostream* os)
{
    *os << c.program->name << (c.unreadable ? ": unreadable file" : ": directory");
}

class InputFault : public ::testing::TestWithParam<InputFaultCase> {};

TEST_P(InputFault, DirectoryAndUnreadableFile)
{
    const Program& program = *GetParam().program;
    const bool unreadable = GetParam().unreadable;
    if (const std::string why = whyNot(unreadable, ""); !why.empty())
        GTEST_SKIP() << why;
    SharedScratch dir;
    test::writeFile(dir.file("secret.vgm"), inputFor(program, "-1"));
    fs::permissions(dir.file("secret.vgm"), fs::perms::none);
    const std::string input = unreadable ? dir.file("secret.vgm") : dir.path().string();
    const auto limits = test::ProcessLimits().asNobody(unreadable);
    const test::ProcessResult run = test::runProgram(program.exe, {input, dir.file("out.vgm")}, limits);
    EXPECT_EQ(run.status, 1) << input << "\n" << run.out;
    EXPECT_EQ(test::errorLines(run.out), std::vector<std::string>{"Error: Failed to open " + input}) << run.out;
    EXPECT_FALSE(fs::exists(dir.file("out.vgm")));
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, InputFault,
                         ::testing::Values(InputFaultCase{&kPrograms[0], false}, InputFaultCase{&kPrograms[0], true},
                                           InputFaultCase{&kPrograms[1], false}, InputFaultCase{&kPrograms[1], true}),
                         [](const auto& info) {
                             return caseName(std::string(info.param.program->name) +
                                             (info.param.unreadable ? "_unreadable_file" : "_directory"));
                         });

// The input is read whole before the output is opened, so one file can be both.
TEST(InputFault, InputAndOutputTheSameFile)
{
    for (const Program& program : kPrograms) {
        for (const char* mode : {"-1", "-2"}) {
            SCOPED_TRACE(std::string(program.name) + " " + mode);
            test::TempDir dir;
            const Bytes input = inputFor(program, mode);
            test::writeFile(dir.file("in.vgm"), input);
            const test::ProcessResult other =
                test::runProgram(program.exe, {mode, dir.file("in.vgm"), dir.file("out.vgm")});
            ASSERT_EQ(other.status, 0) << other.out;
            const test::ProcessResult same =
                test::runProgram(program.exe, {mode, dir.file("in.vgm"), dir.file("in.vgm")});
            EXPECT_EQ(same.status, 0) << same.out;
            EXPECT_EQ(test::readFile(dir.file("in.vgm")), test::readFile(dir.file("out.vgm")));
            EXPECT_NE(test::readFile(dir.file("in.vgm")), input) << "the file was rewritten";
        }
    }
}

#if defined(_WIN32)
// What these cases need (a closed or full console, a closed pipe, signals,
// /proc, owners and modes) is POSIX; Windows runs the cases above.
TEST(PosixFaults, SkippedOnWindows)
{
    GTEST_SKIP() << "console, pipe, signal, owner and mode faults need POSIX";
}
#else

// FM writes only: passed through unchanged, so the output is as large as
// the input.
Bytes fmSong(std::size_t writes)
{
    Bytes stream;
    stream.reserve(writes * 3 + 1);
    for (std::size_t i = 0; i < writes; ++i)
        stream.insert(stream.end(), {0x52, 0x2A, static_cast<std::uint8_t>(i)});
    stream.push_back(0x66);
    return test::HandmadeVgm(stream).bytes();
}

// A run whose report cannot reach the console fails, and then writes no
// output: a build script must never see status 1 beside a fresh file.
TEST(ConsoleFault, ClosedOrFullStandardOutputWritesNoOutput)
{
    for (const Program& program : kPrograms) {
        for (const test::Console console : {test::Console::Closed, test::Console::Full}) {
            SCOPED_TRACE(std::string(program.name) + (console == test::Console::Closed ? ": closed" : ": full"));
            if (console == test::Console::Full && !fs::exists("/dev/full"))
                GTEST_SKIP() << "no /dev/full on this system";
            test::TempDir dir;
            test::writeFile(dir.file("in.vgm"), inputFor(program, "-1"));
            test::writeFile(dir.file("old.vgm"), kOldOutput);
            for (const std::string& out : {dir.file("new.vgm"), dir.file("old.vgm")}) {
                const test::ProcessResult run = test::runProgram(program.exe, {dir.file("in.vgm"), out},
                                                                 test::ProcessLimits().withConsole(console));
                EXPECT_EQ(run.status, 1) << run.err;
                EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            }
            EXPECT_FALSE(fs::exists(dir.file("new.vgm")));
            EXPECT_EQ(test::readFile(dir.file("old.vgm")), kOldOutput);
            EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in.vgm", "old.vgm"}));
        }
    }
}

// A pipe whose reader goes away mid-write: a failed write with its line, not
// a silent death by SIGPIPE.
TEST(OutputFault, ClosedPipeGivesOneLineAndStatusOne)
{
    test::TempDir dir;
    const Bytes song = fmSong(100000);  // far more than a pipe holds
    test::writeFile(dir.file("in.vgm"), song);
    const test::ProcessResult packed = test::runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("in.packed")});
    ASSERT_EQ(packed.status, 0) << packed.out;
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const std::string out = "/dev/fd/" + std::to_string(fds[1]);
        const std::string in = dir.file(program.exe == std::string(CHIPCRUSH_EXE) ? "in.vgm" : "in.packed");
        test::StartedProgram run(program.exe, {in, out}, test::ProcessLimits().inheriting(fds[1]));
        ::close(fds[1]);
        char first = 0;
        EXPECT_EQ(::read(fds[0], &first, 1), 1) << "the program starts writing";
        ::close(fds[0]);
        const test::ProcessResult result = run.finish();
        EXPECT_EQ(result.signal, 0);
        EXPECT_EQ(result.status, 1) << result.out;
        EXPECT_EQ(test::errorLines(result.out), std::vector<std::string>{"Error: failed to write " + out});
        EXPECT_EQ(result.out.find("Input size: "), std::string::npos) << "no size line for a file not written";
    }
}

// True while process `pid` runs (it is not reaped here).
bool running(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The descriptors of process `pid` open on files in `dir` other than the
// input: the output being written, under whatever name it has meanwhile.
std::vector<std::string> filesBeingWritten(pid_t pid, const fs::path& dir)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const fs::path target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.parent_path() == dir && target.filename() != "in.vgm")
            found.push_back(fd.path().string());
    }
    return found;
}

// Killed while the output is written, by any signal: the output's name holds
// the old file or nothing, no temporary file is left, and what is being
// written is never readable by others.
TEST(Interruption, NothingLeftAndNothingReadableByOthers)
{
    if (!fs::exists("/proc/self/fd"))
        GTEST_SKIP() << "no /proc to watch the program's files by";
    test::TempDir dir;
    test::writeFile(dir.file("in.vgm"), fmSong(8 << 20));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(::strsignal(sig));
        bool caught = false;
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            test::StartedProgram run(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
            bool seen = false;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!seen && std::chrono::steady_clock::now() < until && running(run.pid())) {
                for (const std::string& fd : filesBeingWritten(run.pid(), dir.path())) {
                    struct stat st {};
                    if (::stat(fd.c_str(), &st) == 0) {
                        EXPECT_EQ(st.st_mode & 077, 0u) << "readable by others while written";
                        seen = true;
                    }
                }
            }
            if (seen)
                ::kill(run.pid(), sig);
            const test::ProcessResult result = run.finish();
            // Seen, yet done before the signal came: a whole run, tried again.
            caught = result.signal == sig;
            if (!caught) {
                EXPECT_EQ(result.status, 0) << result.out;
            }
            fs::remove(dir.file("out.vgm"));
            EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"in.vgm"});
        }
        EXPECT_TRUE(caught) << "the program was never seen writing";
    }
}

// Without unnamed temporary files the named one is removed on INT, TERM, HUP
// and QUIT, and the signal still ends the process.
TEST(Interruption, NamedTemporaryFileRemovedOnSignals)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(sig));
        test::TempDir dir;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            Result<OutputFile> out = OutputFileProbe::createNamedOnly(dir.file("out.vgm"));
            if (!out || out.value().append(kOldOutput))
                ::_exit(2);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(3);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(namesIn(dir.path()).size(), 1u) << "the named temporary file exists";
        ::kill(pid, sig);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig);
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{});
    }
}

// A file written in place is never half old, half new: the signals wait.
TEST(Interruption, InPlaceWriteIsWholeOrNotBegun)
{
    test::TempDir dir;
    const Bytes song = fmSong(8 << 20);
    test::writeFile(dir.file("in.vgm"), song);
    ASSERT_EQ(test::runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")}).status, 0);
    const Bytes packed = test::readFile(dir.file("out.vgm"));
    test::writeFile(dir.file("out.vgm"), kOldOutput);
    fs::create_hard_link(dir.file("out.vgm"), dir.file("twin.vgm"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        test::StartedProgram run(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
        while (running(run.pid()) && filesBeingWritten(run.pid(), dir.path()).empty()) {
        }
        ::kill(run.pid(), SIGTERM);
        (void)run.finish();
        const Bytes now = test::readFile(dir.file("twin.vgm"));
        EXPECT_TRUE(now == kOldOutput || now == packed) << now.size() << " bytes";
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"in.vgm", "out.vgm", "twin.vgm"}));
    }
}

// Standard output as the output (`chipcrush in.vgm /dev/stdout | ...`): the
// stream carries the file alone, and the console text goes to standard
// error instead, as it would have read.
struct StandardOutputName {
    const char* name;
    const char* output;
};

const std::vector<StandardOutputName>& standardOutputNames()
{
    static const std::vector<StandardOutputName> names{
        {"dev-stdout", "/dev/stdout"},
        {"dev-fd-1", "/dev/fd/1"},
        {"proc-self-fd-1", "/proc/self/fd/1"},
        {"the-same-pipe-under-another-number", "/dev/fd/3"},
    };
    return names;
}

class StandardOutputAsOutput : public ::testing::TestWithParam<ProgramCase<StandardOutputName>> {};

TEST_P(StandardOutputAsOutput, CarriesTheFileAloneAndTheTextGoesToStandardError)
{
    const Program& program = *GetParam().program;
    const std::string output = GetParam().setup->output;
    if (!fs::exists(output))
        GTEST_SKIP() << "no " << output << " on this system";
    for (const char* mode : {"-1", "-2"}) {
        SCOPED_TRACE(mode);
        test::TempDir dir;
        test::writeFile(dir.file("in.vgm"), inputFor(program, mode));
        const test::ProcessResult toFile = test::runProgram(program.exe, {mode, dir.file("in.vgm"), dir.file("f")});
        ASSERT_EQ(toFile.status, 0) << toFile.out;
        const Bytes written = test::readFile(dir.file("f"));

        const test::ProcessResult run = test::runProgram(program.exe, {mode, dir.file("in.vgm"), output},
                                                         test::ProcessLimits().standardOutputAlsoAt(3));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Bytes(run.out.begin(), run.out.end()), written) << "the stream is the file alone";
        EXPECT_EQ(run.err, toFile.out);
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, StandardOutputAsOutput,
                         ::testing::ValuesIn(forBothPrograms(standardOutputNames())),
                         programCaseName<StandardOutputName>);

// A file mounted at the output's name (`docker -v file:file`) cannot be
// replaced by a rename: it is written in place, as `cp` writes it.
TEST(OutputReplacement, AFileBindMountedAtTheOutputIsWrittenInPlace)
{
    if (const std::string why = test::whyNoBindMount(); !why.empty())
        GTEST_SKIP() << why;
    for (const Program& program : kPrograms) {
        for (const char* mode : {"-1", "-2"}) {
            SCOPED_TRACE(std::string(program.name) + " " + mode);
            test::TempDir dir;
            test::writeFile(dir.file("in.vgm"), inputFor(program, mode));
            ASSERT_EQ(test::runProgram(program.exe, {mode, dir.file("in.vgm"), dir.file("fresh.vgm")}).status, 0);
            const Bytes packed = test::readFile(dir.file("fresh.vgm"));
            test::writeFile(dir.file("host.vgm"), Bytes(packed.size() * 3, 0x55));  // longer: cut to size
            test::writeFile(dir.file("out.vgm"), kOldOutput);

            const test::ProcessResult run =
                test::runProgram(program.exe, {mode, dir.file("in.vgm"), dir.file("out.vgm")},
                                 test::ProcessLimits().bindMounting(dir.file("host.vgm"), dir.file("out.vgm")));
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_EQ(test::readFile(dir.file("host.vgm")), packed) << "the mounted file holds the output";
            EXPECT_EQ(test::readFile(dir.file("out.vgm")), kOldOutput) << "under the mount, untouched";
            EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"fresh.vgm", "host.vgm", "in.vgm", "out.vgm"}));
        }
    }
}

#endif
}  // namespace
}  // namespace chipcrush
