#pragma once
// Runs one of the built programs as a user's build script would, capturing
// its standard output and exit status; optionally as an unprivileged user,
// with a file-size or address-space limit, or with its console closed or
// full, so that file-system and memory faults are real even for root.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

struct ProcessLimits {
    bool unprivileged = false;            // run as "nobody" when the tests run as root
    std::optional<rlim_t> fileSizeLimit;  // bytes a file may grow to (writes past it fail)
    // A write past that limit raises SIGXFSZ, whose default (as a shell's
    // `ulimit -f` leaves it) ends the program; it is ignored unless asked,
    // so that the write fails with EFBIG instead.
    bool fileSizeSignalDefault = false;
    std::optional<rlim_t> addressSpaceLimit;
    Console console = Console::Captured;
    int keepOpen = -1;  // a descriptor of the test's that the program inherits

    // Chained setters, so that a case sets only what it needs.
    ProcessLimits& asNobody(bool on = true)
    {
        unprivileged = on;
        return *this;
    }
    ProcessLimits& fileSize(std::optional<rlim_t> bytes)
    {
        fileSizeLimit = bytes;
        return *this;
    }
    ProcessLimits& addressSpace(rlim_t bytes)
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
};

// Why an address-space limit cannot be put on the programs here; empty when
// it can. The sanitizers reserve terabytes of address space at start.
inline std::string whyNoAddressSpaceLimit()
{
#if defined(__SANITIZE_ADDRESS__)
    return "built with AddressSanitizer, which needs more address space than any limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return "built with AddressSanitizer, which needs more address space than any limit leaves";
#endif
#endif
    return {};
}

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
    std::vector<std::string> words{exe};
    words.insert(words.end(), args.begin(), args.end());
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
        ::execv(exe.c_str(), argv.data());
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
