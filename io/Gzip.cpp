#include "io/Gzip.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string>

#define ZLIB_CONST
#include <zlib.h>

#include "vgm/Messages.h"
#include "vgm/VgmHeader.h"

namespace chipcrush {

namespace {

// zlib counts avail_in and avail_out in 32 bits: larger spans go in pieces.
constexpr std::size_t kZlibChunk = std::size_t{1} << 30;
// Inflated at a time before the start check has seen its bytes.
constexpr std::size_t kUncheckedChunk = std::size_t{4} << 10;
// First guess of the inflated size; the buffer grows from there.
constexpr std::size_t kMinGuess = std::size_t{64} << 10;
constexpr unsigned kGuessRatio = 2;
// windowBits + 16: accept the gzip wrapper only, never raw or zlib deflate.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

constexpr std::uint8_t kMagic0 = 0x1F;
constexpr std::uint8_t kMagic1 = 0x8B;

// Ends the zlib stream on every path out of inflateGzip().
class InflateStream {
public:
    InflateStream() = default;
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;
    ~InflateStream()
    {
        if (open_)
            inflateEnd(&zs_);
    }

    bool open()
    {
        open_ = inflateInit2(&zs_, kGzipWindowBits) == Z_OK;
        return open_;
    }
    z_stream& get() noexcept { return zs_; }

private:
    z_stream zs_{};
    bool open_ = false;
};

Error invalidStream(std::string_view name)
{
    return error<Msg::GzipInvalid>(std::string(name).c_str());
}
Error truncatedStream(std::string_view name)
{
    return error<Msg::GzipTruncated>(std::string(name).c_str());
}
Error trailingData(std::string_view name)
{
    return error<Msg::GzipTrailingData>(std::string(name).c_str());
}
Error tooLarge(std::string_view name, std::uint64_t cap)
{
    return error<Msg::GzipTooLarge>(std::string(name).c_str(), cap);
}

// What may follow a complete member: nothing, another member, or zero
// padding (tape and block devices pad files so; gzip(1) accepts it too).
// Any other byte is refused: it would be lost without a word.
enum class AfterMember { End, NextMember, Garbage };

AfterMember classifyRest(std::span<const std::uint8_t> rest)
{
    if (rest.empty())
        return AfterMember::End;
    // A lone 1F may be a cut-off member header: let inflate call it truncated.
    if (rest[0] == kMagic0 && (rest.size() == 1 || rest[1] == kMagic1))
        return AfterMember::NextMember;
    if (std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0; }))
        return AfterMember::End;
    return AfterMember::Garbage;
}

std::size_t firstGuess(std::size_t gzSize, std::uint64_t cap)
{
    const std::uint64_t guess = std::max<std::uint64_t>(kMinGuess, std::uint64_t{gzSize} * kGuessRatio);
    return static_cast<std::size_t>(std::min(guess, cap));
}

}  // namespace

bool isGzip(std::span<const std::uint8_t> bytes) noexcept
{
    return bytes.size() >= 2 && bytes[0] == kMagic0 && bytes[1] == kMagic1;
}

Result<ByteBuffer> inflateGzip(std::span<const std::uint8_t> gz, std::string_view name, std::uint64_t cap,
                               const StartCheck& checkStart)
{
    cap = std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max());
    InflateStream stream;
    if (!stream.open())
        return error<Msg::OutOfMemory>();
    z_stream& zs = stream.get();
    zs.next_in = gz.data();

    {
        ByteBuffer out;
        std::size_t produced = 0;
        bool checked = !checkStart;
        // Once `cap` bytes are out, inflate writes into this probe: any byte
        // that lands here is one too many, so the buffer never exceeds `cap`.
        std::array<std::uint8_t, 1> probe{};
        for (;;) {
            const auto consumed = static_cast<std::size_t>(zs.next_in - gz.data());
            const std::size_t restIn = gz.size() - consumed;
            if (zs.avail_in == 0)
                zs.avail_in = static_cast<uInt>(std::min(restIn, kZlibChunk));

            const bool probing = produced == out.capacity() && produced == cap;
            if (probing) {
                zs.next_out = probe.data();
                zs.avail_out = static_cast<uInt>(probe.size());
            } else {
                if (produced == out.capacity()) {
                    const std::size_t grown = out.capacity() == 0
                                                  ? firstGuess(gz.size(), cap)
                                                  : nextCapacity(out.capacity(), static_cast<std::size_t>(cap));
                    if (!out.reserve(grown))
                        return error<Msg::OutOfMemory>();
                }
                zs.next_out = out.data() + produced;
                // Small steps until the start is checked: a wrong file is
                // refused before much of it is inflated.
                zs.avail_out =
                    static_cast<uInt>(std::min(out.capacity() - produced, checked ? kZlibChunk : kUncheckedChunk));
            }

            const int ret = inflate(&zs, Z_NO_FLUSH);
            if (probing) {
                if (zs.avail_out != probe.size())
                    return tooLarge(name, cap);
            } else {
                const auto now = static_cast<std::size_t>(zs.next_out - out.data());
                out.grow(now - produced);
                produced = now;
                if (!checked && produced >= vgm::kVersionEnd) {
                    checked = true;
                    if (std::optional<Error> wrong = checkStart(out.bytes().first(vgm::kVersionEnd)))
                        return *std::move(wrong);
                }
            }

            switch (ret) {
            case Z_OK:
            case Z_BUF_ERROR:  // no progress this round; the checks below decide
                break;
            case Z_STREAM_END: {
                const auto at = static_cast<std::size_t>(zs.next_in - gz.data());
                switch (classifyRest(gz.subspan(at))) {
                case AfterMember::End: out.shrinkToFit(); return out;
                case AfterMember::Garbage: return trailingData(name);
                case AfterMember::NextMember:
                    if (inflateReset(&zs) != Z_OK)
                        return invalidStream(name);
                    zs.next_in = gz.data() + at;
                    zs.avail_in = 0;  // refilled from `at` at the top
                    continue;
                }
                break;
            }
            case Z_MEM_ERROR: return error<Msg::OutOfMemory>();
            default: return invalidStream(name);  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
            }

            // Room for output and no input left, yet the member is not complete.
            const bool inputGone = zs.avail_in == 0 && static_cast<std::size_t>(zs.next_in - gz.data()) == gz.size();
            if (inputGone && zs.avail_out != 0)
                return truncatedStream(name);
        }
    }
}

}  // namespace chipcrush
