#include "io/FileIo.h"

#include <sys/stat.h>

#include <algorithm>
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

}  // namespace

Result<std::vector<std::uint8_t>> readInputFile(const std::string& name)
{
    Result<std::vector<std::uint8_t>> raw = readRaw(name);
    if (!raw || !isGzip(raw.value()))
        return raw;
    return inflateGzip(raw.value(), name);
}

}  // namespace chipcrush
