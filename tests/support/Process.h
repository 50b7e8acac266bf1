#pragma once
// Runs one of the built programs as a user's build script would, capturing
// its standard output and exit status; optionally as an unprivileged user or
// with a file-size limit, so that file-system faults are real even for root.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chipcrush::test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;  // everything written to standard output
};

struct ProcessLimits {
    bool unprivileged = false;            // run as "nobody" when the tests run as root
    std::optional<rlim_t> fileSizeLimit;  // bytes a file may grow to (writes past it fail)
};

inline ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const ProcessLimits& limits = {})
{
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    const passwd* nobody = limits.unprivileged && ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        if (limits.fileSizeLimit) {
            // Ignored, a write past the limit fails with EFBIG instead of killing.
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{*limits.fileSizeLimit, *limits.fileSizeLimit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(126);
        }
        if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
            ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ProcessResult result;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;)
        result.out.append(chunk, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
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
