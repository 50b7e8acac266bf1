#pragma once
// Every operating-system call of the file and console edge, behind one small
// seam: the rest of io/ decides, this layer only asks and does. A port to
// another system is one new file implementing these declarations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace chipcrush::platform {

// Closes a descriptor of the C runtime; false when the close reports an error.
[[nodiscard]] bool closeDescriptor(int native) noexcept;

// An open file, closed on scope exit.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(int native) noexcept : native_(native) {}
    Handle(Handle&& other) noexcept : native_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            (void)close();
            native_ = other.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { (void)close(); }

    [[nodiscard]] bool valid() const noexcept { return native_ >= 0; }
    [[nodiscard]] int native() const noexcept { return native_; }
    [[nodiscard]] int release() noexcept
    {
        const int n = native_;
        native_ = -1;
        return n;
    }
    // Closes now, reporting the failure a deferred write may surface here.
    [[nodiscard]] bool close() noexcept
    {
        const int fd = release();
        return fd < 0 || closeDescriptor(fd);
    }

private:
    int native_ = -1;
};

enum class FileKind { Regular, Directory, SymbolicLink, Other };

struct FileStatus {
    FileKind kind = FileKind::Other;
    std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t links = 1;
    std::uint64_t size = 0;
    // Which file it is: two names with the same device and file number are
    // one file.
    std::uint64_t device = 0;
    std::uint64_t number = 0;
};

[[nodiscard]] inline bool sameFile(const FileStatus& a, const FileStatus& b) noexcept
{
    return a.device == b.device && a.number == b.number;
}

// What a look at a name found. Only a name that does not exist is Missing;
// any other failure (a folder that may not be searched, a link the system
// refuses to follow, a loop) is Refused, as a plain open refuses it.
enum class Found { Yes, Missing, Refused };

struct NameStatus {
    Found found = Found::Refused;
    FileStatus status;  // when found
};

// --- Reading ---------------------------------------------------------------

[[nodiscard]] Handle openForReading(const std::string& name);
[[nodiscard]] std::optional<FileStatus> status(const Handle& file);
// Bytes read into `into`: 0 at the end, -1 on a failure (interruptions are
// retried).
[[nodiscard]] std::int64_t readSome(const Handle& file, std::span<std::uint8_t> into);
// The same at `offset`, leaving alone what readSome() reads next, so that
// several threads may read parts of one file at once.
[[nodiscard]] std::int64_t readAt(const Handle& file, std::span<std::uint8_t> into, std::uint64_t offset);

// --- Memory for a large input ------------------------------------------------

// A block for an input read or inflated straight into it: aligned where the
// system can back it with huge pages (a fresh 100 MB buffer then takes a few
// dozen page faults, not 25,000), else plain heap memory. Its bytes are not
// zeroed by the caller. Nothing (null) when the memory is not there.
[[nodiscard]] std::uint8_t* allocateBlock(std::size_t bytes) noexcept;
// The block of `bytes` made `newBytes` long, its first min(bytes, newBytes)
// kept; it may move. Null, with the old block untouched, when it cannot.
[[nodiscard]] std::uint8_t* resizeBlock(std::uint8_t* block, std::size_t bytes, std::size_t newBytes) noexcept;
// Gives back a block of `bytes` from allocateBlock() or resizeBlock().
void releaseBlock(std::uint8_t* block, std::size_t bytes) noexcept;

// --- Mapping an input ------------------------------------------------------

// The first `size` bytes of the regular file `file`, mapped read-only: no
// copy and no fresh memory to clear. Null where the system cannot (the file
// is then read). Only one input is mapped at a time. A page the file no
// longer holds (it was cut short meanwhile) reads as zeros instead of ending
// the process, and inputChangedWhileMapped() then says so: every use of the
// bytes must be followed by that check.
[[nodiscard]] std::uint8_t* mapInput(const Handle& file, std::size_t size) noexcept;
[[nodiscard]] bool inputChangedWhileMapped() noexcept;
// Gives back the mapping of `size` bytes made by mapInput().
void unmapInput(std::uint8_t* block, std::size_t size) noexcept;

// --- Looking at names ------------------------------------------------------

// The characters that end a folder in a name: "/" here; on Windows either
// slash, and the colon of a drive ("C:"), which starts a name as a folder does.
[[nodiscard]] const char* pathSeparators() noexcept;

// The status of what `name` names, following symbolic links.
[[nodiscard]] NameStatus status(const std::string& name);
// The status of `name` itself, not following a link.
[[nodiscard]] NameStatus linkStatus(const std::string& name);
// The absolute name of the existing file `name`, every link resolved.
[[nodiscard]] std::optional<std::string> realPath(const std::string& name);
// The text of the symbolic link `name`.
[[nodiscard]] std::optional<std::string> readLink(const std::string& name);

// True when writing `name` writes the process's standard output: the names
// of that descriptor (/dev/stdout and the like) or the same open file.
[[nodiscard]] bool isStandardOutput(const std::string& name);

// --- Writing ---------------------------------------------------------------

// A folder held open from the first look at a name in it to the last step:
// its names keep meaning this folder even when its path is changed
// meanwhile (a folder on the way renamed, a symbolic link put in its place).
class Folder {
public:
    [[nodiscard]] static std::optional<Folder> open(const std::string& path);

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // The status of `name` in it, not following a link.
    [[nodiscard]] NameStatus status(const std::string& name) const;
    // The existing file `name` in it, opened for writing as a plain open
    // would be allowed to (no truncation, never blocking on a FIFO), never
    // through a link.
    [[nodiscard]] Handle openExistingForWriting(const std::string& name) const;
    // Puts its entries (a file renamed into it) on the disk.
    [[nodiscard]] bool sync() const;

private:
    friend class TempFile;
    Folder(Handle handle, std::string path) noexcept : handle_(std::move(handle)), path_(std::move(path)) {}
    Handle handle_;  // where the system has folder descriptors
    std::string path_;
};
// A file that is no regular file (a device, a pipe): opened for writing,
// truncated as a plain open for writing would.
[[nodiscard]] Handle openDeviceForWriting(const std::string& name);

// Writes all of `bytes` at the file's position (`at` = nothing) or at `at`.
[[nodiscard]] bool writeAll(const Handle& file, std::span<const std::uint8_t> bytes,
                            std::optional<std::uint64_t> at = std::nullopt);
// Puts what was written to the file on the disk: a power cut after this
// keeps it.
[[nodiscard]] bool sync(const Handle& file);
// Starts putting `length` bytes from `offset` on the disk without waiting
// for them (advice only: sync() still decides), so that a later sync() has
// less to wait for.
void startWriteback(const Handle& file, std::uint64_t offset, std::uint64_t length) noexcept;
// Copies the first `size` bytes of `from` to the start of `to`.
[[nodiscard]] bool copyAll(const Handle& from, const Handle& to, std::uint64_t size);
// Reserves `size` bytes for the file and sets its size to at least that, so
// that a full disk or a size limit fails here, before a byte is written.
// Nothing is changed when it fails.
[[nodiscard]] bool reserve(const Handle& file, std::uint64_t size);
[[nodiscard]] bool truncate(const Handle& file, std::uint64_t size);
[[nodiscard]] bool setOwner(const Handle& file, std::uint32_t owner, std::uint32_t group);
[[nodiscard]] bool setMode(const Handle& file, std::uint32_t mode);
// The permissions a new file gets from a plain create (0666 less the umask).
[[nodiscard]] std::uint32_t newFileMode();

// A private temporary file in `folder`, readable and writable by its
// creator only. Unnamed where the system has such files (nothing is ever
// left behind then, even when the process is killed), else a short name
// removed again if the process is interrupted.
class TempFile {
public:
    [[nodiscard]] static std::optional<TempFile> create(Folder folder, bool allowUnnamed = true);
    TempFile(TempFile&& other) noexcept
        : file_(std::move(other.file_)), folder_(std::move(other.folder_)), name_(std::move(other.name_))
    {
        other.name_.clear();  // the moved-from one removes nothing
    }
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();  // removes it unless it was committed

    [[nodiscard]] const Handle& handle() const noexcept { return file_; }
    [[nodiscard]] const Folder& folder() const noexcept { return folder_; }
    [[nodiscard]] bool named() const noexcept { return !name_.empty(); }

    enum class Commit {
        Done,
        // The name cannot be replaced (a file mounted there, or another
        // file system): the temporary file is kept, readable, for a copy.
        TargetBusy,
        Failed,
    };
    // Puts the complete file at `target` in its folder in one step (a
    // link where the name is free, else a rename), replacing what is
    // there; INT, TERM, HUP and QUIT are held back meanwhile.
    [[nodiscard]] Commit commit(const std::string& target);

private:
    TempFile(Handle file, Folder folder, std::string name) noexcept
        : file_(std::move(file)), folder_(std::move(folder)), name_(std::move(name))
    {
    }
    Handle file_;
    Folder folder_;
    std::string name_;  // empty for an unnamed file; a name in the folder
};

// Holds INT, TERM, HUP and QUIT back while it lives (a file written in place
// is never left half old, half new by them); they arrive when it ends.
class SignalHold {
public:
    SignalHold() noexcept;
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    std::uint64_t saved_[16];  // the previous signal mask, opaque here
};

// --- The process -------------------------------------------------------------

// The cores this process may run on (its CPU affinity where the system has
// one): a run pinned to one core gets one thread, not one per core.
[[nodiscard]] unsigned availableCores() noexcept;

// The program's arguments after its name, as the user typed them, in UTF-8
// (on Windows read from the wide command line: the narrow argv holds them
// in the ANSI code page, which loses names outside it).
[[nodiscard]] std::vector<std::string> arguments(int argc, const char* const* argv);

// Once at start: a closed pipe and a file-size limit give a failed write
// (EPIPE, EFBIG) instead of killing the process, and a closed standard descriptor is filled so that
// no file opened later takes its number (writes to it still fail).
void prepareProcess() noexcept;

}  // namespace chipcrush::platform
