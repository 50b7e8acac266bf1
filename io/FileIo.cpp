#include "io/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "driver/Format.h"
#include "driver/VgmHeader.h"
#include "io/Gzip.h"

namespace chipcrush {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A descriptor closed on scope exit unless released.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now, reporting the failure a deferred write may surface here.
    [[nodiscard]] bool close() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

Error openFailed(const std::string& name)
{
    return Error{formatLine("Error: Failed to open %s", name.c_str())};
}
Error allocationFailed()
{
    return Error{"Error: Failed to allocate memory"};
}
Error readFailed()
{
    return Error{"Error: Failed to read VGM data"};
}
Error tooLarge(const std::string& name)
{
    return Error{formatLine("Error: %s is larger than 4294967295 bytes: VGM offsets are 32-bit", name.c_str())};
}

// A pipe or device has no size to ask for: read until its end, stopping one
// byte past the largest file the format can describe.
Result<std::vector<std::uint8_t>> readStream(std::FILE* file, const std::string& name)
{
    std::vector<std::uint8_t> bytes;
    constexpr std::size_t kChunk = 1 << 16;
    for (;;) {
        const std::size_t have = bytes.size();
        if (have > vgm::kMaxFileSize)
            return tooLarge(name);
        try {
            bytes.resize(have + kChunk);
        } catch (const std::bad_alloc&) {
            return allocationFailed();
        }
        const std::size_t got = std::fread(bytes.data() + have, 1, kChunk, file);
        bytes.resize(have + got);
        if (got < kChunk) {
            if (std::ferror(file))
                return readFailed();
            return bytes;
        }
    }
}

Result<std::vector<std::uint8_t>> readRaw(const std::string& name)
{
    FilePtr file(std::fopen(name.c_str(), "rb"));
    if (!file)
        return openFailed(name);
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0 || S_ISDIR(info.st_mode))
        return openFailed(name);
    if (!S_ISREG(info.st_mode))
        return readStream(file.get(), name);

    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    if (fileSize > vgm::kMaxFileSize)
        return tooLarge(name);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(fileSize);
    } catch (const std::bad_alloc&) {
        return allocationFailed();
    }
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
        return readFailed();
    return bytes;
}

bool writeAll(int fd, std::span<const std::span<const std::uint8_t>> parts)
{
    for (std::span<const std::uint8_t> part : parts) {
        while (!part.empty()) {
            const ssize_t written = ::write(fd, part.data(), std::min<std::size_t>(part.size(), SSIZE_MAX));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            part = part.subspan(static_cast<std::size_t>(written));
        }
    }
    return true;
}

Error unableToOpen(const std::string& name)
{
    return Error{formatLine("Error: unable to open %s", name.c_str())};
}
Error writeFailed(const std::string& name)
{
    return Error{formatLine("Error: failed to write %s", name.c_str())};
}

// Something that exists and is no regular file (/dev/null, a pipe) cannot be
// replaced by a rename: write into it.
std::optional<Error> writeDirect(const std::string& name, std::span<const std::span<const std::uint8_t>> parts)
{
    Descriptor fd(::open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.get() < 0)
        return unableToOpen(name);
    const bool written = writeAll(fd.get(), parts);
    if (!fd.close() || !written)
        return writeFailed(name);
    return std::nullopt;
}

// A regular file, or a new one, is only ever replaced by a complete one: the
// bytes go to a temporary file in the same directory, renamed into place.
std::optional<Error> writeReplacing(const std::string& name, const std::string& target, const struct stat* existing,
                                    std::span<const std::span<const std::uint8_t>> parts)
{
    std::string temp;
    int raw = -1;
    for (unsigned attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        temp = formatLine("%s.chipcrush-%ld-%u.tmp", target.c_str(), static_cast<long>(::getpid()), attempt);
        // 0666 and the umask: the permissions a plain create would give.
        raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (raw < 0 && errno != EEXIST)
            return unableToOpen(name);
    }
    if (raw < 0)
        return unableToOpen(name);
    Descriptor fd(raw);

    bool ok = true;
    if (existing)
        ok = ::fchmod(fd.get(), existing->st_mode & 07777) == 0;  // a replaced file keeps its mode
    ok = ok && writeAll(fd.get(), parts);
    ok = fd.close() && ok;
    ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return writeFailed(name);
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> readInputFile(const std::string& name)
{
    Result<std::vector<std::uint8_t>> raw = readRaw(name);
    if (!raw || !isGzip(raw.value()))
        return raw;
    return inflateGzip(raw.value(), name);
}

std::optional<Error> writeOutputFile(const std::string& name, std::span<const std::span<const std::uint8_t>> parts)
{
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0)
        return writeReplacing(name, name, nullptr, parts);
    if (!S_ISREG(info.st_mode))
        return writeDirect(name, parts);

    // Through a symbolic link the file it names is replaced, not the link.
    std::string target = name;
    struct stat link {};
    if (::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name.c_str(), nullptr), &std::free);
        if (!resolved)
            return unableToOpen(name);
        target = resolved.get();
    }
    return writeReplacing(name, target, &info, parts);
}

}  // namespace chipcrush
