#include "io/FileIo.h"

#include <algorithm>
#include <cstdint>

#include "vgm/Format.h"
#include "vgm/VgmHeader.h"
#include "io/Platform.h"

namespace chipcrush {

namespace {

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
Error changedSize(const std::string& name)
{
    return Error{formatLine("Error: %s changed size while it was read", name.c_str())};
}
Error tooLarge(const std::string& name)
{
    return Error{formatLine("Error: %s is larger than 4294967295 bytes: VGM offsets are 32-bit", name.c_str())};
}

// A read asks for this much at most, so that the bytes come in pieces that
// a consumer can start on while the rest is read.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;

// Reads into `buffer` until the end of the file. A regular file comes into a
// buffer of its size; a pipe or device, which has no size to ask for, into
// one that grows, stopping one byte past the largest file the format can
// describe. The start is checked as soon as there are bytes enough.
std::optional<Error> readAll(const platform::Handle& file, const std::string& name, std::optional<std::uint64_t> size,
                             ByteBuffer& buffer, const StartCheck& checkStart, const ReadProgress& progress)
{
    // One past the largest file; a 32-bit size_t cannot count that far (it
    // would wrap to 0), and there the memory runs out first anyway.
    constexpr std::size_t kLimit =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{vgm::kMaxFileSize} + 1, SIZE_MAX));
    if (size && !buffer.reserve(static_cast<std::size_t>(*size)))
        return allocationFailed();
    bool checked = !checkStart;
    for (;;) {
        if (buffer.spare().empty()) {
            if (size) {
                // The whole size is in: anything more means it grew meanwhile.
                std::uint8_t probe = 0;
                const std::int64_t more = platform::readSome(file, {&probe, 1});
                if (more < 0)
                    return readFailed();
                return more == 0 ? std::nullopt : std::optional<Error>(changedSize(name));
            }
            if (buffer.size() >= kLimit)
                return tooLarge(name);
            if (!buffer.reserve(nextCapacity(buffer.capacity(), kLimit)))
                return allocationFailed();
        }
        const std::span<std::uint8_t> spare = buffer.spare();
        const std::int64_t got = platform::readSome(file, spare.first(std::min(spare.size(), kReadPiece)));
        if (got < 0)
            return readFailed();
        if (got == 0)
            return size ? std::optional<Error>(changedSize(name)) : std::nullopt;
        buffer.grow(static_cast<std::size_t>(got));
        if (!checked && buffer.size() >= vgm::kVersionEnd) {
            checked = true;
            if (!isGzip(buffer.bytes()))
                if (std::optional<Error> wrong = checkStart(buffer.bytes().first(vgm::kVersionEnd)))
                    return wrong;
        }
        if (progress && size && !isGzip(buffer.bytes()))
            progress(buffer.bytes());
    }
}

Result<ByteBuffer> readRaw(const std::string& name, const StartCheck& checkStart, const ReadProgress& progress)
{
    const platform::Handle file = platform::openForReading(name);
    if (!file.valid())
        return openFailed(name);
    const std::optional<platform::FileStatus> info = platform::status(file);
    if (!info || info->kind == platform::FileKind::Directory)
        return openFailed(name);
    std::optional<std::uint64_t> size;
    if (info->kind == platform::FileKind::Regular) {
        if (info->size > vgm::kMaxFileSize)
            return tooLarge(name);
        size = info->size;
    }
    ByteBuffer bytes;
    if (std::optional<Error> error = readAll(file, name, size, bytes, checkStart, progress))
        return *std::move(error);
    bytes.shrinkToFit();
    return bytes;
}

}  // namespace

Result<ByteBuffer> readInputFile(const std::string& name, const StartCheck& checkStart, const ReadProgress& progress)
{
    Result<ByteBuffer> raw = readRaw(name, checkStart, progress);
    if (!raw || !isGzip(raw.value()))
        return raw;
    return inflateGzip(raw.value(), name, kMaxInflatedSize, checkStart);
}

}  // namespace chipcrush
