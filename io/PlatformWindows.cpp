// The edge's system calls on Windows. Names arrive in UTF-8 and go to the
// wide-character calls, so that names outside the ANSI code page work. Files
// are C runtime descriptors, always opened in binary mode: a text-mode file
// would turn every 0x0A byte into 0D 0A.

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "io/Platform.h"

namespace chipcrush::platform {

bool closeDescriptor(int native) noexcept
{
    return ::_close(native) == 0;
}

namespace {

// Empty for a name that is no UTF-8, which no file then matches.
std::wstring widen(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(std::max(length, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr,
                          nullptr);
    return utf8;
}

HANDLE osHandle(const Handle& file) noexcept
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(file.native()));
}

// Devices (NUL, CON) and pipes are "Other"; files and folders say what they
// are. Windows has no owners or modes of the POSIX kind: a read-only file
// reads as 0444, any other as 0666.
std::optional<FileStatus> statusOf(HANDLE h)
{
    FileStatus s;
    const DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR)
            return std::nullopt;
        s.kind = FileKind::Other;
        s.mode = 0666;
        return s;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info))
        return std::nullopt;
    s.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::Regular;
    s.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    s.links = info.nNumberOfLinks;
    s.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    s.device = info.dwVolumeSerialNumber;
    s.number = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return s;
}

// A short name independent of the output's, so that a long output name
// never pushes it past the system's limit on name length.
std::wstring randomTempName()
{
    static constexpr wchar_t kAlphabet[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 2);
    std::wstring name = L".chipcrush-";
    for (int i = 0; i < 8; ++i)
        name += kAlphabet[pick(device)];
    return name;
}

std::wstring joinPath(const std::wstring& directory, const std::wstring& name)
{
    if (directory.empty())
        return name;
    const wchar_t last = directory.back();
    return last == L'\\' || last == L'/' || last == L':' ? directory + name : directory + L'\\' + name;
}

std::string joinPath(const std::string& directory, const std::string& name)
{
    return narrow(joinPath(widen(directory), widen(name)));
}

// A name is missing only when the system says so; anything else is refused.
bool missing(DWORD error) noexcept
{
    return error == ERROR_FILE_NOT_FOUND;
}

}  // namespace

Handle openForReading(const std::string& name)
{
    return Handle(::_wopen(widen(name).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
}

std::optional<FileStatus> status(const Handle& file)
{
    return statusOf(osHandle(file));
}

std::int64_t readSome(const Handle& file, std::span<std::uint8_t> into)
{
    return ::_read(file.native(), into.data(), static_cast<unsigned>(std::min<std::size_t>(into.size(), INT_MAX)));
}

std::int64_t readAt(const Handle& file, std::span<std::uint8_t> into, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
    if (::ReadFile(osHandle(file), into.data(), wanted, &got, &at))
        return got;
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

// Plain heap memory: large pages need a privilege that a build script
// does not have.
std::uint8_t* allocateBlock(std::size_t bytes) noexcept
{
    return bytes == 0 ? nullptr : static_cast<std::uint8_t*>(std::malloc(bytes));
}

std::uint8_t* resizeBlock(std::uint8_t* block, std::size_t, std::size_t newBytes) noexcept
{
    return newBytes == 0 ? nullptr : static_cast<std::uint8_t*>(std::realloc(block, newBytes));
}

void releaseBlock(std::uint8_t* block, std::size_t) noexcept
{
    std::free(block);
}

// Inputs are read: a view of a file that is cut short meanwhile would
// fault with no way to put zeros in its place.
std::uint8_t* mapInput(const Handle&, std::size_t) noexcept
{
    return nullptr;
}

bool inputChangedWhileMapped() noexcept
{
    return false;
}

void unmapInput(std::uint8_t*, std::size_t) noexcept {}

NameStatus status(const std::string& name)
{
    // Opened for no access at all: it only asks, and works for folders and
    // devices alike.
    const HANDLE h = ::CreateFileW(widen(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {missing(::GetLastError()) ? Found::Missing : Found::Refused, {}};
    const std::optional<FileStatus> s = statusOf(h);
    ::CloseHandle(h);
    if (!s)
        return {Found::Refused, {}};
    return {Found::Yes, *s};
}

// Symbolic links are rare on Windows and the calls above follow them: a name
// is taken as what it names.
NameStatus linkStatus(const std::string& name)
{
    return status(name);
}

bool isStandardOutput(const std::string& name)
{
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE)
        return false;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower.starts_with("\\\\.\\"))
        lower.erase(0, 4);
    // The console's names stand for standard output when that is the console.
    if (lower == "con" || lower == "conout$")
        return ::GetFileType(out) == FILE_TYPE_CHAR;
    const NameStatus named = status(name);
    const std::optional<FileStatus> console = statusOf(out);
    return named.found == Found::Yes && named.status.kind == FileKind::Regular && console &&
           console->kind == FileKind::Regular && sameFile(named.status, *console);
}

// Windows names a folder by its path: a folder renamed meanwhile cannot be
// held, and its renames are written through (MOVEFILE_WRITE_THROUGH). A
// path that names no folder fails where a file is made in it.
std::optional<Folder> Folder::open(const std::string& path)
{
    return Folder(Handle(), path);
}

NameStatus Folder::status(const std::string& name) const
{
    return linkStatus(joinPath(path_, name));
}

Handle Folder::openExistingForWriting(const std::string& name) const
{
    return Handle(::_wopen(widen(joinPath(path_, name)).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT));
}

bool Folder::sync() const
{
    return true;
}

std::optional<std::string> realPath(const std::string& name)
{
    const std::wstring wide = widen(name);
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (wide.empty() || length == 0)
        return std::nullopt;
    std::wstring full(length, L'\0');
    const DWORD written = ::GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length)
        return std::nullopt;
    full.resize(written);
    return narrow(full);
}

std::optional<std::string> readLink(const std::string&)
{
    return std::nullopt;
}

Handle openDeviceForWriting(const std::string& name)
{
    return Handle(::_wopen(widen(name).c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT));
}

bool writeAll(const Handle& file, std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> at)
{
    const HANDLE h = osHandle(file);
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        bool ok = false;
        if (at) {
            // A write at an offset leaves the file position alone.
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(*at);
            where.OffsetHigh = static_cast<DWORD>(*at >> 32);
            ok = ::WriteFile(h, bytes.data(), chunk, &written, &where);
        } else {
            ok = ::WriteFile(h, bytes.data(), chunk, &written, nullptr);
        }
        if (!ok || written == 0)
            return false;
        bytes = bytes.subspan(written);
        if (at)
            *at += written;
    }
    return true;
}

// Windows writes a file back on its own schedule; FlushFileBuffers waits.
void startWriteback(const Handle&, std::uint64_t, std::uint64_t) noexcept {}

bool sync(const Handle& file)
{
    return ::FlushFileBuffers(osHandle(file)) != 0;
}

bool copyAll(const Handle& from, const Handle& to, std::uint64_t size)
{
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < size;) {
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size - at));
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD got = 0;
        if (!::ReadFile(osHandle(from), buffer.data(), want, &got, &where) || got == 0 ||
            !writeAll(to, {buffer.data(), got}, at))
            return false;
        at += got;
    }
    return true;
}

bool reserve(const Handle& file, std::uint64_t size)
{
    if (size == 0)
        return true;
    const std::optional<FileStatus> s = status(file);
    if (!s)
        return false;
    if (s->kind != FileKind::Regular || s->size >= size)
        return true;
    // Growing the file allocates its clusters: a full disk fails here.
    return ::_chsize_s(file.native(), static_cast<__int64>(size)) == 0;
}

bool truncate(const Handle& file, std::uint64_t size)
{
    return ::_chsize_s(file.native(), static_cast<__int64>(size)) == 0;
}

// Files have no POSIX owner: a new file gets its folder's permissions.
bool setOwner(const Handle&, std::uint32_t, std::uint32_t)
{
    return true;
}

// Only the read-only attribute stands for a mode.
bool setMode(const Handle& file, std::uint32_t mode)
{
    FILE_BASIC_INFO info{};
    if (!::GetFileInformationByHandleEx(osHandle(file), FileBasicInfo, &info, sizeof info))
        return false;
    const DWORD before = info.FileAttributes;
    if (mode & 0200)
        info.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
        info.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (info.FileAttributes == 0)
        info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return info.FileAttributes == before ||
           ::SetFileInformationByHandle(osHandle(file), FileBasicInfo, &info, sizeof info);
}

std::uint32_t newFileMode()
{
    return 0666;
}

TempFile::~TempFile()
{
    if (!named())
        return;
    file_ = Handle();  // an open file cannot be removed
    ::_wunlink(widen(joinPath(folder_.path(), name_)).c_str());
}

// Always named: Windows has no unnamed files to give a name at the end.
std::optional<TempFile> TempFile::create(Folder folder, bool)
{
    const std::wstring wideDirectory = widen(folder.path());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = randomTempName();
        Handle file(::_wopen(joinPath(wideDirectory, name).c_str(),
                             _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
        if (file.valid())
            return TempFile(std::move(file), std::move(folder), narrow(name));
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

// MoveFileExW replaces the target in one step, which the C runtime's rename
// refuses to do; write-through returns only once the move is on the disk. An
// open file cannot be moved: it is closed first.
TempFile::Commit TempFile::commit(const std::string& target)
{
    if (!file_.close())
        return Commit::Failed;
    if (!::MoveFileExW(widen(joinPath(folder_.path(), name_)).c_str(), widen(joinPath(folder_.path(), target)).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return Commit::Failed;  // the destructor removes it
    name_.clear();
    return Commit::Done;
}

// Console interrupts end the process without a signal handler to hold back.
SignalHold::SignalHold() noexcept : saved_{} {}

SignalHold::~SignalHold() = default;

const char* pathSeparators() noexcept
{
    return "/\\:";
}

unsigned availableCores() noexcept
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1)
            ++count;
        return count;
    }
    return 1;
}

std::vector<std::string> arguments(int argc, const char* const* argv)
{
    int count = 0;
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(::CommandLineToArgvW(::GetCommandLineW(), &count),
                                                               &::LocalFree);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) {
        const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.get()[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(length > 0 ? static_cast<std::size_t>(length) : 1, '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide.get()[i], -1, arg.data(), length, nullptr, nullptr);
        arg.pop_back();  // the terminator
        args.push_back(std::move(arg));
    }
    if (!wide || count == 0)
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
    return args;
}

void prepareProcess() noexcept
{
    // Console text byte for byte as on Linux: \n stays \n, 0xB1 stays raw.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // Failures come back as values, never as a dialog box waiting for a user.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace chipcrush::platform
