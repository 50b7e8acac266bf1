#pragma once
// Runs one of the built programs as a user's build script would, capturing
// its standard output and exit status; on POSIX optionally as an
// unprivileged user or with a file-size limit, so that file-system faults are
// real even for root.
//
// The build's CHIPCRUSH_TEST_EMULATOR command is put in front of the program, so that a suite built for another machine
// starts the programs under the same emulator (qemu-user) as itself.

#if defined(_WIN32)
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestEmulator.h"

namespace chipcrush::test {

struct ProcessResult {
    int status = -1;  // exit status; -1 when the program did not exit normally
    std::string out;  // everything written to standard output, bytes as the pipe got them
};

struct ProcessLimits {
    bool unprivileged = false;                   // run as "nobody" when the tests run as root
    std::optional<std::uint64_t> fileSizeLimit;  // bytes a file may grow to (writes past it fail)
};

// The emulator's words, then the program and its arguments.
inline std::vector<std::string> commandWords(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> words;
    words.assign(kTestEmulator.begin(), kTestEmulator.end());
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
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) noexcept : h_(h) {}
    ~Handle()
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] HANDLE get() const noexcept { return h_; }
    HANDLE* put() noexcept { return &h_; }
    void reset() noexcept
    {
        Handle old(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Started with CreateProcessW and an anonymous pipe, as a Windows build
// script's shell starts it: the bytes read back are exactly what a Windows
// user's pipe receives (a text-mode standard output would show as \r\n).
inline ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const ProcessLimits& limits = {})
{
    if (limits.unprivileged || limits.fileSizeLimit)
        throw std::logic_error("process limits need POSIX");
    std::wstring line;
    for (const std::string& word : commandWords(program, args)) {
        if (!line.empty())
            line += L' ';
        appendQuoted(line, widen(word));
    }

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle readEnd, writeEnd;
    if (!::CreatePipe(readEnd.put(), writeEnd.put(), &inherit, 0) ||
        !::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0))
        throw std::runtime_error("CreatePipe failed");
    // No standard input: the programs never read it, and CI has none.
    Handle nul(
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        throw std::runtime_error("CreateProcessW failed for " + program);
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    writeEnd.reset();  // the pipe ends when the child's copy closes

    ProcessResult result;
    char chunk[4096];
    for (DWORD got = 0; ::ReadFile(readEnd.get(), chunk, sizeof chunk, &got, nullptr) && got > 0;)
        result.out.append(chunk, got);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    result.status = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
    return result;
}

#else

inline ProcessResult runProgram(const std::string& program, const std::vector<std::string>& args,
                                const ProcessLimits& limits = {})
{
    std::vector<std::string> words = commandWords(program, args);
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
            const rlimit lim{static_cast<rlim_t>(*limits.fileSizeLimit), static_cast<rlim_t>(*limits.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(126);
        }
        if (nobody && (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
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
