#pragma once
// Runs one of the built programs as a user's build script would, capturing
// its standard output and exit status; optionally as an unprivileged user,
// with a file-size or address-space limit, or with its console closed or
// full, so that file-system and memory faults are real even for root. The
// limits need POSIX; on Windows a program runs only as it is.
//
// The build's CHIPCRUSH_TEST_EMULATOR command is put in front of the program,
// so that a suite built for another machine starts the programs under the
// same emulator (qemu-user) as itself.

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TestEmulator.h"
#include "support/TempDir.h"

namespace chipcrush::test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;  // everything written to standard output
    int signal = 0;   // the signal that ended it, if one did
    std::string err;  // everything written to standard error
};

// Where the program's standard output goes.
enum class Console { Captured, Closed, Full };

#if defined(_WIN32)
using Limit = std::uint64_t;
#else
using Limit = rlim_t;
#endif

struct ProcessLimits {
    bool unprivileged = false;           // run as "nobody" when the tests run as root
    std::optional<Limit> fileSizeLimit;  // bytes a file may grow to (writes past it fail)
    // A write past that limit raises SIGXFSZ, whose default (as a shell's
    // `ulimit -f` leaves it) ends the program; it is ignored unless asked,
    // so that the write fails with EFBIG instead.
    bool fileSizeSignalDefault = false;
    std::optional<Limit> addressSpaceLimit;
    Console console = Console::Captured;
    int keepOpen = -1;        // a descriptor of the test's that the program inherits
    int outputAlsoAt = -1;    // standard output under this number too
    std::string mountSource;  // bind-mounted at mountTarget for the program alone
    std::string mountTarget;

    // Chained setters, so that a case sets only what it needs.
    ProcessLimits& asNobody(bool on = true)
    {
        unprivileged = on;
        return *this;
    }
    ProcessLimits& fileSize(std::optional<Limit> bytes)
    {
        fileSizeLimit = bytes;
        return *this;
    }
    ProcessLimits& addressSpace(Limit bytes)
    {
        addressSpaceLimit = bytes;
        return *this;
    }
    ProcessLimits& fileSizeSignalAsAShellLeavesIt()
    {
        fileSizeSignalDefault = true;
        return *this;
    }
    ProcessLimits& withConsole(Console c)
    {
        console = c;
        return *this;
    }
    ProcessLimits& inheriting(int fd)
    {
        keepOpen = fd;
        return *this;
    }
    ProcessLimits& standardOutputAlsoAt(int fd)
    {
        outputAlsoAt = fd;
        return *this;
    }
    // As `docker -v source:target` shows a file to a container; needs a
    // mount namespace of the program's own (see whyNoBindMount()).
    ProcessLimits& bindMounting(std::string source, std::string target)
    {
        mountSource = std::move(source);
        mountTarget = std::move(target);
        return *this;
    }
};

// Why an address-space limit cannot be put on the programs here; empty when
// it can. The sanitizers reserve terabytes of address space at start.
inline std::string whyNoAddressSpaceLimit()
{
#if defined(_WIN32)
    return "address-space limits for the program need POSIX";
#elif defined(__SANITIZE_ADDRESS__)
    return "built with AddressSanitizer, which needs more address space than any limit leaves";
#elif defined(__SANITIZE_THREAD__)
    return "built with ThreadSanitizer, which needs more address space than any limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return "built with AddressSanitizer, which needs more address space than any limit leaves";
#elif __has_feature(thread_sanitizer)
    return "built with ThreadSanitizer, which needs more address space than any limit leaves";
#endif
#endif
    return {};
}

// The emulator's words, then the program and its arguments.
inline std::vector<std::string> commandWords(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> words(kTestEmulator.begin(), kTestEmulator.end());
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

#if defined(_WIN32)

inline std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0)
        throw std::runtime_error("not UTF-8: " + utf8);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

// One argument quoted so that the C runtime's command-line parser gives it back.
inline void appendQuoted(std::wstring& line, const std::wstring& word)
{
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += word;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

// Closes a handle on scope exit.
class WinHandle {
public:
    WinHandle() = default;
    explicit WinHandle(HANDLE h) noexcept : h_(h) {}
    ~WinHandle() { reset(); }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    HANDLE* put() noexcept { return &h_; }
    void reset() noexcept
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

inline std::string readToEnd(const WinHandle& pipe)
{
    std::string text;
    char chunk[4096];
    for (DWORD got = 0; ::ReadFile(pipe.get(), chunk, sizeof chunk, &got, nullptr) && got > 0;)
        text.append(chunk, got);
    return text;
}

// Started with CreateProcessW and anonymous pipes, as a Windows build
// script's shell starts it: the bytes read back are exactly what a Windows
// user's pipe receives (a text-mode standard output would show as \r\n).
inline ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const ProcessLimits& limits = {})
{
    if (limits.unprivileged || limits.fileSizeLimit || limits.addressSpaceLimit ||
        limits.console != Console::Captured || limits.keepOpen >= 0 || limits.outputAlsoAt >= 0 ||
        !limits.mountSource.empty())
        throw std::logic_error("process limits need POSIX: the test should have skipped");
    std::wstring line;
    for (const std::string& word : commandWords(program, args)) {
        if (!line.empty())
            line += L' ';
        appendQuoted(line, widen(word));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    WinHandle outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(outRead.put(), outWrite.put(), &inherit, 0) ||
        !::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0) ||
        !::CreatePipe(errRead.put(), errWrite.put(), &inherit, 0) ||
        !::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0))
        throw std::runtime_error("CreatePipe failed");
    // No standard input: the programs never read it, and CI has none.
    WinHandle nul(
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = outWrite.get();
    startup.hStdError = errWrite.get();
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        throw std::runtime_error("CreateProcessW failed for " + program);
    const WinHandle process(info.hProcess);
    const WinHandle thread(info.hThread);
    outWrite.reset();  // the pipes end when the child's copies close
    errWrite.reset();

    ProcessResult result;
    result.out = readToEnd(outRead);
    result.err = readToEnd(errRead);  // one line at most: it never fills the pipe
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    result.status = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
    return result;
}

#else

inline const passwd* unprivilegedUser()
{
    return ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
}

// Runs `check` in a child process as "nobody"; true when it returns true.
template <class Check> bool asNobody(const passwd* nobody, Check check)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(1);
        ::_exit(check() ? 0 : 1);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// A program run as "nobody" must be where "nobody" can reach it: the build
// may sit under a private (mode 700) folder or have been made with umask 077.
// A copy in a scratch folder of its own, open to all.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::string& program)
    {
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        path_ = dir_.file(fs::path(program).filename().string());
        fs::copy_file(program, path_);
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

private:
    TempDir dir_;
    std::string path_;
};

// Why the programs cannot be run as "nobody" with the scratch folders the
// tests make; empty when they can (or when the tests do not run as root).
inline std::string whyNobodyCannotRun()
{
    if (::geteuid() != 0)
        return {};
    const passwd* nobody = unprivilegedUser();
    if (!nobody)
        return "running as root without a user \"nobody\"";
    const ReachableCopy copy(CHIPCRUSH_EXE);
    if (!asNobody(nobody, [&] { return ::access(copy.path().c_str(), X_OK) == 0; }))
        return "the user \"nobody\" cannot reach the temporary folder " +
               std::filesystem::temp_directory_path().string();
    return {};
}

// In a mount namespace of its own (the caller's child), bind-mounts `source`
// at `target`; false when the system does not allow it.
inline bool bindMountPrivately(const std::string& source, const std::string& target)
{
#if defined(__linux__)
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
#else
    (void)source;
    (void)target;
    return false;
#endif
}

// Why a file cannot be bind-mounted for a program here; empty when it can.
inline std::string whyNoBindMount()
{
    TempDir dir;
    const std::string source = dir.file("source");
    const std::string target = dir.file("target");
    for (const std::string& name : {source, target})
        if (!std::ofstream(name))
            return "cannot make a file in " + dir.path().string();
    const pid_t pid = ::fork();
    if (pid < 0)
        return "cannot fork";
    if (pid == 0)
        ::_exit(bindMountPrivately(source, target) ? 0 : 1);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        return {};
    return "no mount namespace with a bind mount here (needs Linux and root, or a container that allows mounts)";
}

inline std::string readToEnd(int fd)
{
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) != 0;) {
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// A program started and still running, so that a test can act on it
// meanwhile; finish() waits for its end.
class StartedProgram {
public:
    StartedProgram(const std::string& program, const std::vector<std::string>& args, const ProcessLimits& limits = {});
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    ~StartedProgram()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            finish();
        }
    }

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }

    ProcessResult finish()
    {
        ProcessResult result;
        result.out = readToEnd(out_);
        result.err = readToEnd(err_);  // one line at most: it never fills the pipe
        int wstatus = 0;
        ::waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
        return result;
    }

private:
    std::optional<ReachableCopy> copy_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

inline StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                                      const ProcessLimits& limits)
{
    const passwd* nobody = limits.unprivileged ? unprivilegedUser() : nullptr;
    std::string exe = program;
    if (nobody) {
        copy_.emplace(program);
        exe = copy_->path();
    }
    std::vector<std::string> words = commandWords(exe, args);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        switch (limits.console) {
        case Console::Captured: ::dup2(outPipe[1], STDOUT_FILENO); break;
        case Console::Closed: ::close(STDOUT_FILENO); break;
        case Console::Full: {
            const int full = ::open("/dev/full", O_WRONLY);
            if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0)
                ::_exit(126);
            break;
        }
        }
        ::dup2(errPipe[1], STDERR_FILENO);
        if (limits.outputAlsoAt >= 0)
            ::dup2(STDOUT_FILENO, limits.outputAlsoAt);
        if (!limits.mountSource.empty() && !bindMountPrivately(limits.mountSource, limits.mountTarget))
            ::_exit(126);
        if (limits.keepOpen >= 0)
            ::fcntl(limits.keepOpen, F_SETFD, 0);
        if (limits.fileSizeLimit) {
            // Ignored, a write past the limit fails with EFBIG instead of killing.
            ::signal(SIGXFSZ, limits.fileSizeSignalDefault ? SIG_DFL : SIG_IGN);
            const rlimit lim{*limits.fileSizeLimit, *limits.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(126);
        }
        if (limits.addressSpaceLimit) {
            const rlimit lim{*limits.addressSpaceLimit, *limits.addressSpaceLimit};
            if (::setrlimit(RLIMIT_AS, &lim) != 0)
                ::_exit(126);
        }
        if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    pid_ = pid;
    out_ = outPipe[0];
    err_ = errPipe[0];
}

inline ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const ProcessLimits& limits = {})
{
    return StartedProgram(program, args, limits).finish();
}

#endif

// The lines of the console text that begin with "Error: ".
inline std::vector<std::string> errorLines(const std::string& out)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = out.find("Error: ", at)) != std::string::npos;) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

}  // namespace chipcrush::test
