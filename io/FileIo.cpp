#include "io/FileIo.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/ThreadPool.h"
#include "io/Platform.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush {

namespace {

Error openFailed(const std::string& name)
{
    return error<Msg::OpenFailed>(name.c_str());
}
Error allocationFailed()
{
    return error<Msg::OutOfMemory>();
}
Error readFailed()
{
    return error<Msg::ReadFailed>();
}
Error changedSize(const std::string& name)
{
    return error<Msg::ChangedWhileRead>(name.c_str());
}
Error tooLarge(const std::string& name)
{
    return error<Msg::InputTooLarge>(name.c_str());
}

// A read asks for this much at most, so that the bytes come in pieces that
// a consumer can start on while the rest is read.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;
// A regular file with this much more to read after its first piece is read
// on several threads: the kernel's copy, and the first touch of fresh
// memory (which the system must clear), run on all of them.
constexpr std::size_t kParallelReadBytes = std::size_t{16} << 20;
constexpr unsigned kMaxReadThreads = 8;
// A regular file of this size or more is mapped, not read, where the
// system can map it.
constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

bool isPlainStart(std::span<const std::uint8_t> bytes)
{
    return !isGzip(bytes);
}

// The rest of a regular file of `size` bytes, after the first bytes already
// in `buffer`, read a piece at a time on `threads` threads. `progress` sees
// the bytes in from the front.
std::optional<Error> readRestInParallel(const platform::Handle& file, const std::string& name, std::size_t size,
                                        ByteBuffer& buffer, const ReadProgress& progress, unsigned threads)
{
    const std::size_t from = buffer.size();
    std::uint8_t* const base = buffer.data();
    const std::size_t pieces = (size - from + kReadPiece - 1) / kReadPiece;
    std::vector<std::atomic<bool>> done(pieces);
    std::atomic<std::size_t> next{0};
    enum Outcome : int { kRead, kFailed, kEndedEarly };
    std::atomic<int> outcome{kRead};
    const auto readPiece = [&](std::size_t k) {
        std::size_t at = from + k * kReadPiece;
        const std::size_t end = std::min(size, at + kReadPiece);
        while (at < end) {
            const std::int64_t got = platform::readAt(file, {base + at, end - at}, at);
            if (got <= 0) {
                int expected = kRead;
                outcome.compare_exchange_strong(expected, got < 0 ? kFailed : kEndedEarly);
                return;
            }
            at += static_cast<std::size_t>(got);
        }
        done[k].store(true, std::memory_order_release);
    };
    const auto serve = [&] {
        for (std::size_t k = next++; k < pieces && outcome.load() == kRead; k = next++)
            readPiece(k);
    };
    const bool show = progress && isPlainStart(buffer.bytes());
    std::size_t shown = 0;  // pieces shown to `progress`
    {
        ThreadPool pool(threads);
        TaskGroup helpers(pool);
        for (unsigned t = 1; t < std::min<std::size_t>(threads, pieces); ++t)
            if (!helpers.tryRun(serve))
                break;  // the rest here
        for (std::size_t k = next++; k < pieces && outcome.load() == kRead; k = next++) {
            readPiece(k);
            const std::size_t before = shown;
            while (shown < pieces && done[shown].load(std::memory_order_acquire))
                ++shown;
            if (show && shown != before)
                progress({base, std::min(size, from + shown * kReadPiece)});
        }
    }
    if (outcome.load() == kFailed)
        return readFailed();
    if (outcome.load() == kEndedEarly)
        return changedSize(name);
    buffer.grow(size - from);
    if (show && shown != pieces)
        progress(buffer.bytes());
    // The whole size is in: anything more means it grew meanwhile.
    std::uint8_t probe = 0;
    const std::int64_t more = platform::readAt(file, {&probe, 1}, size);
    if (more < 0)
        return readFailed();
    return more == 0 ? std::nullopt : std::optional<Error>(changedSize(name));
}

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
        if (progress && size && isPlainStart(buffer.bytes()))
            progress(buffer.bytes());
        if (size && *size - buffer.size() >= kParallelReadBytes) {
            if (const unsigned cores = std::min(platform::availableCores(), kMaxReadThreads); cores > 1)
                return readRestInParallel(file, name, static_cast<std::size_t>(*size), buffer, progress, cores);
        }
    }
}

Result<ByteBuffer> readRaw(const std::string& name, const StartCheck& checkStart, const ReadProgress& progress,
                           bool mapping)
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
    if (mapping && size && *size >= kMappedBytes) {
        if (std::uint8_t* block = platform::mapInput(file, static_cast<std::size_t>(*size))) {
            ByteBuffer mapped = ByteBuffer::mappedInput(block, static_cast<std::size_t>(*size));
            // Cut short before it was mapped: its last pages are gone.
            const std::optional<platform::FileStatus> now = platform::status(file);
            if (!now || now->size != *size)
                return changedSize(name);
            if (checkStart && mapped.size() >= vgm::kVersionEnd && isPlainStart(mapped.bytes()))
                if (std::optional<Error> wrong = checkStart(mapped.bytes().first(vgm::kVersionEnd)))
                    return *std::move(wrong);
            if (progress && isPlainStart(mapped.bytes()))
                progress(mapped.bytes());
            return mapped;
        }
    }
    ByteBuffer bytes;
    if (std::optional<Error> error = readAll(file, name, size, bytes, checkStart, progress))
        return *std::move(error);
    bytes.shrinkToFit();
    return bytes;
}

}  // namespace

std::optional<Error> inputChanged(const ByteBuffer& input, const std::string& name)
{
    if (input.mapped() && platform::inputChangedWhileMapped())
        return changedSize(name);
    return std::nullopt;
}

Result<ByteBuffer> readInputFile(const std::string& name, const StartCheck& checkStart, const ReadProgress& progress,
                                 bool mapping)
{
    Result<ByteBuffer> raw = readRaw(name, checkStart, progress, mapping);
    if (!raw || !isGzip(raw.value()))
        return raw;
    return inflateGzip(raw.value(), name, kMaxInflatedSize, checkStart);
}

}  // namespace chipcrush
