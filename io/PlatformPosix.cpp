// The edge's system calls on Linux and other POSIX systems.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "io/Platform.h"

namespace chipcrush::platform {

bool closeDescriptor(int native) noexcept
{
    return ::close(native) == 0;
}

namespace {

FileStatus fromStat(const struct stat& st) noexcept
{
    FileStatus s;
    if (S_ISREG(st.st_mode))
        s.kind = FileKind::Regular;
    else if (S_ISDIR(st.st_mode))
        s.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        s.kind = FileKind::SymbolicLink;
    s.mode = st.st_mode & 07777;
    s.owner = st.st_uid;
    s.group = st.st_gid;
    s.links = st.st_nlink;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.number = static_cast<std::uint64_t>(st.st_ino);
    return s;
}

// The outcome of a stat call that just returned `result`.
NameStatus lookedUp(int result, const struct stat& st) noexcept
{
    if (result == 0)
        return {Found::Yes, fromStat(st)};
    return {errno == ENOENT ? Found::Missing : Found::Refused, {}};
}

constexpr int kHeldSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t heldSignals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kHeldSignals)
        sigaddset(&set, sig);
    return set;
}

// The one named temporary file that exists (its folder and its name there),
// for the handler that removes it when the process is interrupted. This is
// the process's only mutable global state, and it must be: a signal handler
// has no other way to learn what to remove. It is set and cleared with the
// signals held back, so the handler never sees it half written.
int gTempFolder = AT_FDCWD;
char gTempName[NAME_MAX + 1];
volatile std::sig_atomic_t gTempArmed = 0;
struct sigaction gPrevious[std::size(kHeldSignals)];

// The one mapped input, for the handler that puts zeros where a page of
// its file is gone (a file cut short while mapped would else end the run by
// SIGBUS, with no error line and no cleanup). Global for the same reason as
// the temporary file's name; lock-free atomics are safe in a handler.
std::atomic<std::uintptr_t> gMappedFrom{0};
std::atomic<std::uintptr_t> gMappedTo{0};
std::atomic<bool> gMappedChanged{false};
struct sigaction gPreviousBus;
std::atomic<bool> gBusHandlerSet{false};

extern "C" void zeroMissingPage(int sig, siginfo_t* info, void* context)
{
    const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (at >= gMappedFrom.load() && at < gMappedTo.load()) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        void* start = reinterpret_cast<void*>(at / page * page);
        if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            gMappedChanged.store(true);
            return;  // the access is made again, now reading zeros
        }
    }
    // Not ours: as it would have been without this handler.
    if (gPreviousBus.sa_flags & SA_SIGINFO) {
        gPreviousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (gPreviousBus.sa_handler != SIG_IGN && gPreviousBus.sa_handler != SIG_DFL) {
        gPreviousBus.sa_handler(sig);
        return;
    }
    ::signal(sig, SIG_DFL);  // the fault comes again and ends the process as usual
}

extern "C" void removeTempAndDie(int sig)
{
    if (gTempArmed)
        ::unlinkat(gTempFolder, gTempName, 0);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered when this returns: the usual death by `sig`
}

void armCleanup(int folder, const std::string& name) noexcept
{
    if (name.size() > NAME_MAX)
        return;
    gTempFolder = folder;
    std::memcpy(gTempName, name.c_str(), name.size() + 1);
    gTempArmed = 1;
    struct sigaction action {};
    action.sa_handler = removeTempAndDie;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
        ::sigaction(kHeldSignals[i], nullptr, &gPrevious[i]);
        if (gPrevious[i].sa_handler != SIG_IGN)  // an ignored signal (nohup) stays ignored
            ::sigaction(kHeldSignals[i], &action, nullptr);
    }
}

void disarmCleanup() noexcept
{
    if (!gTempArmed)
        return;
    for (std::size_t i = 0; i < std::size(kHeldSignals); ++i)
        ::sigaction(kHeldSignals[i], &gPrevious[i], nullptr);
    gTempArmed = 0;
}

// A short name independent of the output's, so that a long output name
// never pushes it past the system's limit on name length.
std::string randomTempName()
{
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string name = ".chipcrush-";
    for (int i = 0; i < 8; ++i)
        name += kAlphabet[pick(device)];
    return name;
}

// The huge page of x86-64 and arm64 with 4 KiB pages: a block of less
// gains nothing from alignment.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t pageSize() noexcept
{
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

std::size_t roundUp(std::size_t bytes, std::size_t unit) noexcept
{
    return (bytes + unit - 1) / unit * unit;
}

void* mapAnonymous(std::size_t bytes) noexcept
{
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return at == MAP_FAILED ? nullptr : at;
}

// Advice only: without it the block works as well, its first writes just
// fault a small page at a time.
void adviseHugePages([[maybe_unused]] void* at, [[maybe_unused]] std::size_t bytes) noexcept
{
#ifdef MADV_HUGEPAGE
    (void)::madvise(at, bytes, MADV_HUGEPAGE);
#endif
}

// An anonymous mapping of `bytes` that starts on a huge page boundary: a
// huge page's worth more is mapped and the ends around the aligned block
// are given back.
std::uint8_t* mapAligned(std::size_t bytes) noexcept
{
    if (bytes == 0 || bytes > SIZE_MAX / 2)
        return nullptr;
    if (bytes < kHugePage)
        return static_cast<std::uint8_t*>(mapAnonymous(bytes));
    const std::size_t span = bytes + kHugePage;
    void* mapped = mapAnonymous(span);
    if (!mapped)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = roundUp(start, kHugePage);
    const std::uintptr_t blockEnd = aligned + roundUp(bytes, pageSize());
    if (aligned != start)
        ::munmap(mapped, aligned - start);
    if (blockEnd != start + span)
        ::munmap(reinterpret_cast<void*>(blockEnd), start + span - blockEnd);
    auto* block = reinterpret_cast<std::uint8_t*>(aligned);
    adviseHugePages(block, bytes);
    return block;
}

}  // namespace

Handle openForReading(const std::string& name)
{
    return Handle(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

std::optional<FileStatus> status(const Handle& file)
{
    struct stat st {};
    if (::fstat(file.native(), &st) != 0)
        return std::nullopt;
    return fromStat(st);
}

std::int64_t readSome(const Handle& file, std::span<std::uint8_t> into)
{
    for (;;) {
        const ssize_t got = ::read(file.native(), into.data(), std::min<std::size_t>(into.size(), SSIZE_MAX));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::uint8_t* allocateBlock(std::size_t bytes) noexcept
{
    return mapAligned(bytes);
}

std::uint8_t* resizeBlock(std::uint8_t* block, std::size_t bytes, std::size_t newBytes) noexcept
{
    if (!block || bytes == 0)
        return allocateBlock(newBytes);
    if (newBytes == 0)
        return nullptr;
    const std::size_t page = pageSize();
    if (roundUp(newBytes, page) <= roundUp(bytes, page)) {
        if (roundUp(newBytes, page) < roundUp(bytes, page))
            ::munmap(block + roundUp(newBytes, page), roundUp(bytes, page) - roundUp(newBytes, page));
        return block;
    }
#ifdef __linux__
    // In place when the addresses after it are free, else its pages move
    // uncopied: never the old and the new block mapped at once, which an
    // address-space limit near the input's size would refuse.
    void* grown = ::mremap(block, bytes, newBytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        return nullptr;
    adviseHugePages(grown, newBytes);
    return static_cast<std::uint8_t*>(grown);
#else
    std::uint8_t* grown = mapAligned(newBytes);
    if (!grown)
        return nullptr;
    std::memcpy(grown, block, bytes);
    ::munmap(block, bytes);
    return grown;
#endif
}

void releaseBlock(std::uint8_t* block, std::size_t bytes) noexcept
{
    if (block && bytes != 0)
        ::munmap(block, bytes);
}

std::int64_t readAt(const Handle& file, std::span<std::uint8_t> into, std::uint64_t offset)
{
    for (;;) {
        const ssize_t got = ::pread(file.native(), into.data(), std::min<std::size_t>(into.size(), SSIZE_MAX),
                                    static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::uint8_t* mapInput(const Handle& file, std::size_t size) noexcept
{
    if (size == 0 || gMappedTo.load() != 0)
        return nullptr;
    if (!gBusHandlerSet.exchange(true)) {
        struct sigaction action {};
        action.sa_sigaction = zeroMissingPage;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGBUS, &action, &gPreviousBus) != 0) {
            gBusHandlerSet.store(false);
            return nullptr;
        }
    }
    int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;  // the file's pages mapped now, not one fault at a time
#endif
    void* mapped = ::mmap(nullptr, size, PROT_READ, flags, file.native(), 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    gMappedChanged.store(false);
    gMappedFrom.store(reinterpret_cast<std::uintptr_t>(mapped));
    gMappedTo.store(reinterpret_cast<std::uintptr_t>(mapped) + size);
    return static_cast<std::uint8_t*>(mapped);
}

bool inputChangedWhileMapped() noexcept
{
    return gMappedChanged.load();
}

void unmapInput(std::uint8_t* block, std::size_t size) noexcept
{
    if (!block)
        return;
    ::munmap(block, size);
    if (gMappedFrom.load() == reinterpret_cast<std::uintptr_t>(block)) {
        gMappedTo.store(0);
        gMappedFrom.store(0);
    }
}

NameStatus status(const std::string& name)
{
    struct stat st {};
    return lookedUp(::stat(name.c_str(), &st), st);
}

NameStatus linkStatus(const std::string& name)
{
    struct stat st {};
    return lookedUp(::lstat(name.c_str(), &st), st);
}

std::optional<std::string> realPath(const std::string& name)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

std::optional<std::string> readLink(const std::string& name)
{
    std::string text(PATH_MAX, '\0');
    const ssize_t length = ::readlink(name.c_str(), text.data(), text.size());
    if (length < 0 || static_cast<std::size_t>(length) >= text.size())
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    return text;
}

bool isStandardOutput(const std::string& name)
{
    // The descriptor filled in for a closed standard output is read-only:
    // no file is written there.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        return false;
    if (name == "/dev/stdout" || name == "/dev/fd/1" || name == "/proc/self/fd/1")
        return true;
    struct stat out {};
    struct stat named {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(name.c_str(), &named) == 0 && out.st_dev == named.st_dev &&
           out.st_ino == named.st_ino;
}

std::optional<Folder> Folder::open(const std::string& path)
{
    Handle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#ifdef O_PATH
    // A folder that may be searched and written but not listed is held all
    // the same; only its sync is then left out.
    if (!folder.valid() && errno == EACCES)
        folder = Handle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
#endif
    if (!folder.valid())
        return std::nullopt;
    return Folder(std::move(folder), path);
}

NameStatus Folder::status(const std::string& name) const
{
    struct stat st {};
    return lookedUp(::fstatat(handle_.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st);
}

Handle Folder::openExistingForWriting(const std::string& name) const
{
    return Handle(::openat(handle_.native(), name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
}

bool Folder::sync() const
{
    // A folder held without read access cannot be synced (EBADF), and some
    // file systems sync no folders (EINVAL): their renames are as durable
    // as they get.
    return ::fsync(handle_.native()) == 0 || errno == EBADF || errno == EINVAL;
}

Handle openDeviceForWriting(const std::string& name)
{
    return Handle(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
}

bool writeAll(const Handle& file, std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> at)
{
    while (!bytes.empty()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size(), SSIZE_MAX);
        const ssize_t written = at ? ::pwrite(file.native(), bytes.data(), chunk, static_cast<off_t>(*at))
                                   : ::write(file.native(), bytes.data(), chunk);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        if (at)
            *at += static_cast<std::uint64_t>(written);
    }
    return true;
}

void startWriteback([[maybe_unused]] const Handle& file, [[maybe_unused]] std::uint64_t offset,
                    [[maybe_unused]] std::uint64_t length) noexcept
{
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(file.native(), static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#endif
}

bool sync(const Handle& file)
{
    return ::fsync(file.native()) == 0;
}

bool copyAll(const Handle& from, const Handle& to, std::uint64_t size)
{
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
        const ssize_t got = ::pread(from.native(), buffer.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || !writeAll(to, {buffer.data(), static_cast<std::size_t>(got)}, at))
            return false;
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool reserve(const Handle& file, std::uint64_t size)
{
    if (size == 0)
        return true;
        // Not posix_fallocate(): where the file system lacks the call, the C
        // library emulates it by writing, which is no reservation.
#ifdef __linux__
    int result;
    do
        result = ::fallocate(file.native(), 0, 0, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
#endif
    // No reservation here: at least a size limit still fails up front.
    struct stat st {};
    if (::fstat(file.native(), &st) != 0)
        return false;
    return static_cast<std::uint64_t>(st.st_size) >= size || ::ftruncate(file.native(), static_cast<off_t>(size)) == 0;
}

bool truncate(const Handle& file, std::uint64_t size)
{
    return ::ftruncate(file.native(), static_cast<off_t>(size)) == 0;
}

bool setOwner(const Handle& file, std::uint32_t owner, std::uint32_t group)
{
    struct stat st {};
    if (::fstat(file.native(), &st) == 0 && st.st_uid == owner && st.st_gid == group)
        return true;
    return ::fchown(file.native(), owner, group) == 0;
}

bool setMode(const Handle& file, std::uint32_t mode)
{
    return ::fchmod(file.native(), static_cast<mode_t>(mode)) == 0;
}

std::uint32_t newFileMode()
{
    // Linux tells the umask without changing it; elsewhere it can only be
    // read by setting it (and put back at once).
    std::uint32_t mask = 0;
    bool known = false;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (!known && std::fgets(line, sizeof line, status))
            known = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
    }
    if (!known) {
        const mode_t old = ::umask(022);
        ::umask(old);
        mask = old;
    }
    return 0666 & ~mask;
}

TempFile::~TempFile()
{
    if (!named())
        return;
    const SignalHold hold;
    ::unlinkat(folder_.handle_.native(), name_.c_str(), 0);
    disarmCleanup();
}

std::optional<TempFile> TempFile::create(Folder folder, bool allowUnnamed)
{
    const int in = folder.handle_.native();
    // Readable too: a file that cannot be renamed into place is copied from.
#ifdef O_TMPFILE
    if (allowUnnamed) {
        Handle unnamed(::openat(in, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        // It can be given a name at the end only through /proc.
        if (unnamed.valid() && ::access(("/proc/self/fd/" + std::to_string(unnamed.native())).c_str(), F_OK) == 0)
            return TempFile(std::move(unnamed), std::move(folder), {});
        if (!unnamed.valid() && (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS))
            return std::nullopt;  // no named file could be made there either
    }
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = randomTempName();
        const SignalHold hold;  // created and registered for removal in one step
        Handle named(::openat(in, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
        if (named.valid()) {
            armCleanup(in, name);
            return TempFile(std::move(named), std::move(folder), name);
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

TempFile::Commit TempFile::commit(const std::string& target)
{
    const SignalHold hold;
    const int in = folder_.handle_.native();
    if (!named()) {
        // Where nothing has the target's name, the file takes it in one
        // step, which never replaces anything (one change to the folder,
        // and no name of its own ever to clean up). Else it gets a short
        // name beside the target, then takes the target's place; with the
        // signals held nothing interrupts between.
        const std::string proc = "/proc/self/fd/" + std::to_string(file_.native());
        if (::linkat(AT_FDCWD, proc.c_str(), in, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return file_.close() ? Commit::Done : Commit::Failed;
        for (int attempt = 0; attempt < 100 && !named(); ++attempt) {
            const std::string name = randomTempName();
            if (::linkat(AT_FDCWD, proc.c_str(), in, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                name_ = name;
            else if (errno != EEXIST)
                return Commit::Failed;
        }
        if (!named())
            return Commit::Failed;
        armCleanup(in, name_);  // a KILL aside, it is removed whatever happens
    }
    if (::renameat(in, name_.c_str(), in, target.c_str()) != 0)  // else the destructor removes it
        return errno == EBUSY || errno == EXDEV ? Commit::TargetBusy : Commit::Failed;
    name_.clear();
    disarmCleanup();
    return file_.close() ? Commit::Done : Commit::Failed;
}

static_assert(sizeof(sigset_t) <= sizeof(std::uint64_t[16]));

SignalHold::SignalHold() noexcept : saved_{}
{
    const sigset_t held = heldSignals();
    ::sigprocmask(SIG_BLOCK, &held, reinterpret_cast<sigset_t*>(saved_));
}

SignalHold::~SignalHold()
{
    ::sigprocmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

const char* pathSeparators() noexcept
{
    return "/";
}

unsigned availableCores() noexcept
{
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

std::vector<std::string> arguments(int argc, const char* const* argv)
{
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void prepareProcess() noexcept
{
    ::signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit (`ulimit -f`) a write past it would end the
    // program by SIGXFSZ, without its error line; ignored, it fails with EFBIG.
    ::signal(SIGXFSZ, SIG_IGN);
    // A descriptor opened later must never become standard output: read-only
    // /dev/null keeps the number taken, and writes to it still fail.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int filler = ::open("/dev/null", O_RDONLY);
            if (filler >= 0 && filler != fd) {
                ::dup2(filler, fd);
                ::close(filler);
            }
        }
    }
}

}  // namespace chipcrush::platform
