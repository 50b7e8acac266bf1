// The file system says no: the programs report it in one line, exit with
// status 1, and leave no partial output; an existing output file is kept
// whole when the new one cannot be written.
//
// Permission faults are made real also when the tests run as root (who may
// write anywhere): the program then runs as the unprivileged user "nobody".

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"

namespace chipcrush {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Whether the permission cases can be made real here.
bool canDropPrivileges()
{
    return ::geteuid() != 0 || ::getpwnam("nobody") != nullptr;
}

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
             fs::permissions(d.file("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
             return d.file("ro/out.vgm");
         },
         {true, std::nullopt},
         "Error: unable to open ",
         true},
        {"write-fails-midway",
         [](const SharedScratch& d) {
             test::writeFile(d.file("out.vgm"), kOldOutput);
             return d.file("out.vgm");
         },
         {false, 1024},
         "Error: failed to write "},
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
std::string whyNot(bool needsPrivilegeDrop, const std::string& output)
{
    if (needsPrivilegeDrop && !canDropPrivileges())
        return "running as root without a user \"nobody\" to drop to";
    if (output == "/dev/full" && !fs::exists("/dev/full"))
        return "no /dev/full on this system";
    return {};
}

struct OutputFaultCase {
    const Program* program;
    const OutputFaultSetup* fault;
};

void PrintTo(const OutputFaultCase& c, std::ostream* os)
{
    *os << c.program->name << ": " << c.fault->name;
}

std::vector<OutputFaultCase> outputFaultCases()
{
    std::vector<OutputFaultCase> cases;
    for (const Program& program : kPrograms)
        for (const OutputFaultSetup& fault : outputFaults())
            cases.push_back({&program, &fault});
    return cases;
}

// The case's name in the test list: program and fault, letters and digits.
std::string caseName(std::string name)
{
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

class OutputFault : public ::testing::TestWithParam<OutputFaultCase> {};

TEST_P(OutputFault, OneLineStatusOneAndTheOldFileKept)
{
    const Program& program = *GetParam().program;
    const OutputFaultSetup& fault = *GetParam().fault;
    for (const char* mode : {"-1", "-2"}) {
        SharedScratch dir;
        test::writeFile(dir.file("in.vgm"), inputFor(program, mode));
        fs::permissions(dir.file("in.vgm"), fs::perms::all);
        const std::string out = fault.stage(dir);
        if (const std::string why = whyNot(fault.needsPrivilegeDrop, out); !why.empty())
            GTEST_SKIP() << why;
        const fs::path outDir = fs::path(out).parent_path();
        const bool hadOld = fs::is_regular_file(out);
        const auto before = fs::is_directory(outDir) ? namesIn(outDir) : std::vector<std::string>{};

        const test::ProcessResult run = test::runProgram(program.exe, {mode, dir.file("in.vgm"), out}, fault.limits);
        EXPECT_EQ(run.status, 1) << mode << "\n" << run.out;
        EXPECT_EQ(test::errorLines(run.out), std::vector<std::string>{fault.message + out}) << run.out;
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

INSTANTIATE_TEST_SUITE_P(BothPrograms, OutputFault, ::testing::ValuesIn(outputFaultCases()), [](const auto& info) {
    return caseName(std::string(info.param.program->name) + "_" + info.param.fault->name);
});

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
    const test::ProcessLimits limits{unreadable, std::nullopt};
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

}  // namespace
}  // namespace chipcrush
