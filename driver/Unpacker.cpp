#include "driver/Unpacker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/CommandTable.h"
#include "driver/Format.h"
#include "codec/PackedFormat.h"
#include "driver/VgmHeader.h"

namespace chipcrush {

namespace {

constexpr std::size_t kNoLoop = std::numeric_limits<std::size_t>::max();

// Where the parts of a packed file lie.
struct PackedLayout {
    std::size_t dataStart = 0;
    std::size_t streamStart = 0;               // after the dictionary block, if any
    std::size_t blockSize = 0;                 // 0 or the dictionary block's 263 bytes
    std::span<const std::uint8_t> dictionary;  // the 256 entries in dictionary mode
    std::size_t loopPos = kNoLoop;             // packed position of the loop point, if it can be one
};

std::uint32_t dataStartOf(std::span<const std::uint8_t> packed)
{
    return vgm::readLe32(packed, vgm::kDataOffsetField) + vgm::kDataOffsetField;
}

Result<PackedLayout> readPackedHeader(std::span<const std::uint8_t> packed, PackMode mode)
{
    const Result<std::uint32_t> checked = vgm::checkHeader(packed, vgm::kVersionPacked, [](std::uint32_t found) {
        return Error{formatLine(
            "Error: Only files packed by chipcrush (version 0x151) supported, this one reads 0x%" PRIX32, found)};
    });
    if (!checked)
        return checked.error();

    PackedLayout layout;
    const std::uint32_t dataStart = checked.value();
    layout.dataStart = dataStart;
    layout.streamStart = dataStart;

    if (mode == PackMode::Dictionary) {
        const std::span<const std::uint8_t> rest = packed.subspan(dataStart);
        const std::size_t headerBytes = std::min(rest.size(), format::kDictionaryBlockHeader.size());
        if (!std::equal(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(headerBytes),
                        format::kDictionaryBlockHeader.begin()))
            return Error{formatLine("Error: Dictionary block missing at the data start 0x%zX", layout.dataStart)};
        if (rest.size() < format::kDictionaryBlockSize)
            return Error{formatLine("Error: Dictionary block at 0x%zX cut short (%zu of %zu bytes)", layout.dataStart,
                                    rest.size(), format::kDictionaryBlockSize)};
        layout.blockSize = format::kDictionaryBlockSize;
        layout.dictionary = rest.subspan(format::kDictionaryBlockHeader.size(), format::kDictionarySize);
        layout.streamStart += layout.blockSize;
    }

    // Offset 0 (and any offset that wraps below its own field) means no loop.
    if (const std::uint32_t loopPos = vgm::readLe32(packed, vgm::kLoopOffsetField) + vgm::kLoopOffsetField;
        loopPos > vgm::kLoopOffsetField)
        layout.loopPos = loopPos;
    return layout;
}

// Header fields of the restored file; everything else is the packed file's.
void restoreHeader(std::span<std::uint8_t> header, std::size_t packedSize, std::size_t restoredSize,
                   std::size_t blockSize, std::optional<std::size_t> restoredLoop)
{
    const auto restored32 = static_cast<std::uint32_t>(restoredSize);
    vgm::writeLe32(header, vgm::kVersionField, vgm::kVersion150);
    vgm::writeLe32(header, vgm::kEofOffsetField, restored32 - vgm::kEofOffsetField);
    if (const std::uint32_t gd3 = vgm::readLe32(header, vgm::kGd3OffsetField); gd3 != 0)
        vgm::writeLe32(header, vgm::kGd3OffsetField, gd3 + restored32 - static_cast<std::uint32_t>(packedSize));
    if (const std::uint32_t loop = vgm::readLe32(header, vgm::kLoopOffsetField); loop != 0) {
        // A loop point met in the stream moves with it; one the packer never
        // met (past the stream, inside a command) only lost the block.
        const std::uint32_t restoredOffset =
            restoredLoop ? static_cast<std::uint32_t>(*restoredLoop) - static_cast<std::uint32_t>(vgm::kLoopOffsetField)
                         : loop - static_cast<std::uint32_t>(blockSize);
        vgm::writeLe32(header, vgm::kLoopOffsetField, restoredOffset);
    }
}

// Expands a nibble block's payload: every byte but the last is a pair, low
// nibble first; the last is one whole command when its high nibble is 8.
std::size_t expandNibbles(std::span<const std::uint8_t> payload, std::span<std::uint8_t> commands)
{
    std::size_t n = 0;
    const auto pair = [&](std::uint8_t b) {
        commands[n++] = format::dacCommand(b);
        commands[n++] = format::dacCommand(b >> 4);
    };
    if (payload.empty())
        return 0;
    for (const std::uint8_t b : payload.first(payload.size() - 1))
        pair(b);
    if (const std::uint8_t last = payload.back(); format::isDacCommand(last))
        commands[n++] = last;
    else
        pair(last);
    return n;
}

// True when `bytes` holds `count` copies of `value`. Eight at a time: the
// bytes of a word all equal one value whatever the byte order.
bool allEqual(const std::uint8_t* bytes, std::size_t count, std::uint8_t value)
{
    constexpr std::uint64_t kEveryByte = 0x0101010101010101;
    const auto rowAt = [&](auto word, std::size_t at) {
        std::memcpy(&word, bytes + at, sizeof word);
        return word == static_cast<decltype(word)>(kEveryByte * value);
    };
    // The last word overlaps the one before it instead of a loop over the
    // rest: run lengths vary, and a loop's exit would be mispredicted.
    if (count >= sizeof(std::uint64_t)) {
        for (std::size_t i = 0; i + sizeof(std::uint64_t) < count; i += sizeof(std::uint64_t))
            if (!rowAt(std::uint64_t{}, i))
                return false;
        return rowAt(std::uint64_t{}, count - sizeof(std::uint64_t));
    }
    if (count >= sizeof(std::uint32_t))
        return rowAt(std::uint32_t{}, 0) && rowAt(std::uint32_t{}, count - sizeof(std::uint32_t));
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

// The eight DAC commands that four nibble pairs stand for, as a little-endian
// word: each payload byte spread to its own 16-bit lane, the low nibble to
// the lane's first byte and the high nibble to its second, 0x80 in both.
constexpr std::uint64_t expandFourPairs(std::uint32_t pairs) noexcept
{
    std::uint64_t lanes = pairs;
    lanes = (lanes | (lanes << 16)) & 0x0000FFFF0000FFFF;
    lanes = (lanes | (lanes << 8)) & 0x00FF00FF00FF00FF;
    return (lanes & 0x000F000F000F000F) | ((lanes << 4) & 0x0F000F000F000F00) | 0x8080808080808080;
}
static_assert(expandFourPairs(0x87654321) == 0x8887868584838281);  // 81 82 .. 88 in memory

// True when the `count` commands at `commands` are what the payload bytes
// at `payload`, each read as a pair, stand for. A whole last command 0x8X
// reads as the pair 0x8X 0x88, so leaving out the 0x88 from `count` covers
// it. Whole vectors or words, the last one masked: this reads up to
// kPayloadPadding bytes past the payload and kCommandPadding past the
// commands.
#if defined(__SSE2__) && !defined(CHIPCRUSH_NO_SSE2)
constexpr bool kPairsMatchPadded = true;
constexpr std::size_t kPayloadPadding = 16;
constexpr std::size_t kCommandPadding = 32;

bool pairsMatchPadded(const std::uint8_t* payload, const std::uint8_t* commands, std::size_t count) noexcept
{
    constexpr std::size_t kPerStep = 32;  // 16 payload bytes
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i dac = _mm_set1_epi8(static_cast<char>(format::kDacFirst));
    for (std::size_t done = 0; done < count; done += kPerStep) {
        const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + done / 2));
        const __m128i low = _mm_and_si128(pairs, nibble);
        const __m128i high = _mm_and_si128(_mm_srli_epi16(pairs, 4), nibble);
        // Interleaved, the low nibble of each pair comes first.
        const __m128i first = _mm_or_si128(_mm_unpacklo_epi8(low, high), dac);
        const __m128i second = _mm_or_si128(_mm_unpackhi_epi8(low, high), dac);
        const __m128i restoredFirst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(commands + done));
        const __m128i restoredSecond = _mm_loadu_si128(reinterpret_cast<const __m128i*>(commands + done + 16));
        const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(first, restoredFirst))) |
                          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(second, restoredSecond))) << 16;
        const std::uint32_t wanted =
            count - done >= kPerStep ? ~std::uint32_t{0} : (std::uint32_t{1} << (count - done)) - 1;
        if ((~same & wanted) != 0)
            return false;
    }
    return true;
}
#else
// Eight commands per word, little-endian only.
constexpr bool kPairsMatchPadded = std::endian::native == std::endian::little;
constexpr std::size_t kPayloadPadding = sizeof(std::uint32_t);
constexpr std::size_t kCommandPadding = sizeof(std::uint64_t);

bool pairsMatchPadded(const std::uint8_t* payload, const std::uint8_t* commands, std::size_t count) noexcept
{
    constexpr std::size_t kPerWord = sizeof(std::uint64_t);
    for (std::size_t done = 0; done < count; done += kPerWord) {
        std::uint32_t four;
        std::uint64_t restored;
        std::memcpy(&four, payload + done / 2, sizeof four);
        std::memcpy(&restored, commands + done, sizeof restored);
        std::uint64_t diff = restored ^ expandFourPairs(four);
        if (count - done < kPerWord)
            diff &= (std::uint64_t{1} << (8 * (count - done))) - 1;
        if (diff != 0)
            return false;
    }
    return true;
}
#endif

// memcmp(a, b, n) == 0, without a call for the short pieces between codes
// (a few FM writes and waits): two overlapping word loads cover 4..16 bytes.
bool sameBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept
{
    const auto sameWordsAt = [&](auto word, std::size_t at) {
        decltype(word) x;
        decltype(word) y;
        std::memcpy(&x, a + at, sizeof x);
        std::memcpy(&y, b + at, sizeof y);
        return x == y;
    };
    if (n > 2 * sizeof(std::uint64_t))
        return std::memcmp(a, b, n) == 0;
    if (n >= sizeof(std::uint64_t))
        return sameWordsAt(std::uint64_t{}, 0) && sameWordsAt(std::uint64_t{}, n - sizeof(std::uint64_t));
    if (n >= sizeof(std::uint32_t))
        return sameWordsAt(std::uint32_t{}, 0) && sameWordsAt(std::uint32_t{}, n - sizeof(std::uint32_t));
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

// Sinks receive the restored stream as the decoder produces it. Every call
// returns false when the decoder must stop; position() is the restored
// file's size so far. verbatim() may refuse without taking anything: the
// decoder then hands the same bytes over again command by command.

// Builds the restored file.
class AppendSink {
public:
    explicit AppendSink(std::vector<std::uint8_t>& out) : out_(out) {}

    bool verbatim(std::span<const std::uint8_t> bytes) { return append(bytes); }
    bool command(std::span<const std::uint8_t> bytes) { return append(bytes); }
    bool singles(std::span<const std::uint8_t> commands) { return append(commands); }
    bool repeat(std::uint8_t command, std::size_t count)
    {
        out_.insert(out_.end(), count, command);
        return true;
    }
    bool nibbleBlock(std::span<const std::uint8_t> payload, std::size_t)
    {
        std::array<std::uint8_t, format::kMaxNibbleStretch> commands;
        return append(std::span<const std::uint8_t>(commands).first(expandNibbles(payload, commands)));
    }
    bool trailer(std::span<const std::uint8_t> bytes) { return append(bytes); }
    [[nodiscard]] std::size_t position() const noexcept { return out_.size(); }

private:
    bool append(std::span<const std::uint8_t> bytes)
    {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
    }

    std::vector<std::uint8_t>& out_;
};

// Compares the restored stream with the original while it is decoded, and
// stops at the first command that differs. Each call first checks its whole
// piece at once (nearly always equal) and looks for the first difference
// only when there is one.
class CompareSink {
public:
    // `start` must not lie past the original's end.
    CompareSink(std::span<const std::uint8_t> original, std::size_t start) : original_(original), pos_(start) {}

    // Whole commands without codes: one comparison, nothing taken if it differs.
    bool verbatim(std::span<const std::uint8_t> bytes)
    {
        if (!fits(bytes.size()) || !sameBytes(here(), bytes.data(), bytes.size()))
            return false;
        pos_ += bytes.size();
        return true;
    }

    // One command with its operands: a difference anywhere names its start.
    bool command(std::span<const std::uint8_t> bytes)
    {
        if (!verbatim(bytes))
            return stop(pos_);
        return true;
    }

    // One-byte commands: the first byte that differs is the command.
    bool singles(std::span<const std::uint8_t> commands) { return bytewise(commands); }

    bool repeat(std::uint8_t command, std::size_t count)
    {
        if (fits(count) && allEqual(here(), count, command)) {
            pos_ += count;
            return true;
        }
        const std::size_t available = std::min(count, original_.size() - pos_);
        const auto from = original_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto differs = std::find_if(from, from + static_cast<std::ptrdiff_t>(available),
                                          [command](std::uint8_t b) { return b != command; });
        return stop(pos_ + static_cast<std::size_t>(differs - from));
    }

    // `payload` is followed by `readable` more bytes of the packed file.
    bool nibbleBlock(std::span<const std::uint8_t> payload, std::size_t readable)
    {
        if (payload.empty())
            return true;
        const std::size_t count = 2 * payload.size() - (format::isDacCommand(payload.back()) ? 1 : 0);
        if (kPairsMatchPadded && readable >= kPayloadPadding && fits(count + kCommandPadding) &&
            pairsMatchPadded(payload.data(), here(), count)) {
            pos_ += count;
            return true;
        }
        std::array<std::uint8_t, format::kMaxNibbleStretch> commands;
        return bytewise(std::span<const std::uint8_t>(commands).first(expandNibbles(payload, commands)));
    }

    bool trailer(std::span<const std::uint8_t> bytes) { return bytewise(bytes); }

    // The original must end where the restored file ends.
    void finish()
    {
        if (!mismatch_ && pos_ != original_.size())
            mismatch_ = pos_;
    }

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::optional<std::size_t> mismatch() const noexcept { return mismatch_; }

private:
    [[nodiscard]] bool fits(std::size_t count) const noexcept { return original_.size() - pos_ >= count; }
    [[nodiscard]] const std::uint8_t* here() const noexcept { return original_.data() + pos_; }

    bool bytewise(std::span<const std::uint8_t> bytes)
    {
        if (verbatim(bytes))
            return true;
        const std::size_t available = std::min(bytes.size(), original_.size() - pos_);
        const auto from = original_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto [restoredAt, originalAt] =
            std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(available), from);
        return stop(pos_ + static_cast<std::size_t>(originalAt - from));
    }

    bool stop(std::size_t at)
    {
        mismatch_ = at;
        return false;
    }

    std::span<const std::uint8_t> original_;
    std::size_t pos_;
    std::optional<std::size_t> mismatch_;
};

struct DecodeEnd {
    bool stopped = false;                     // a sink asked to stop
    std::optional<std::size_t> restoredLoop;  // restored position of the loop point
};

Error truncatedAt(const char* what, std::size_t at)
{
    return Error{formatLine("Error: Truncated packed stream: the %s at 0x%zX runs past the end of the file", what, at)};
}

Error tooLarge()
{
    return Error{"Error: The restored file would exceed 4294967295 bytes"};
}

// The length of each command byte that comes back as it is, with its fixed
// operands; 0 for a code of the mode, the end command and a data block.
constexpr std::array<std::uint8_t, 256> makeVerbatimLengths(bool dictionaryMode)
{
    std::array<std::uint8_t, 256> length{};
    for (unsigned c = 0; c < 256; ++c) {
        const auto b = static_cast<std::uint8_t>(c);
        const bool code = dictionaryMode ? b == format::kDictionaryReference
                                         : format::isReservedCode(b) && b != format::kDictionaryReference;
        const vgm::OperandClass cls = vgm::operandClass(b);
        if (!code && cls != vgm::OperandClass::End && cls != vgm::OperandClass::DataBlock)
            length[c] = static_cast<std::uint8_t>(1 + vgm::fixedOperandCount(cls));
    }
    return length;
}

// Indexed by the mode (dictionary mode or not), then by the byte.
constexpr std::array<std::array<std::uint8_t, 256>, 2> kVerbatimLength{makeVerbatimLengths(false),
                                                                       makeVerbatimLengths(true)};

// How many of the eight bytes at `bytes` are DAC commands (high nibble 8)
// before the first one that is not; any byte order.
unsigned leadingDacCommands(const std::uint8_t* bytes) noexcept
{
    constexpr std::uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0;
    constexpr std::uint64_t kDac = 0x8080808080808080;
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    // Zero exactly in the bytes that hold a DAC command.
    const std::uint64_t other = (word & kHighNibbles) ^ kDac;
    if (other == 0)
        return sizeof word;
    const int zeros = std::endian::native == std::endian::little ? std::countr_zero(other) : std::countl_zero(other);
    return static_cast<unsigned>(zeros) / 8;
}

// From `pos`, past every whole command that comes back as it is, stopping
// at `stop` (the loop point or the end), at a code, the end command, a data
// block or a command cut off by the end.
template <bool kDictionaryMode>
std::size_t skipVerbatim(std::span<const std::uint8_t> packed, std::size_t pos, std::size_t stop)
{
    const std::array<std::uint8_t, 256>& length = kVerbatimLength[kDictionaryMode];
    const std::size_t size = packed.size();
    while (pos < stop) {
        // A dictionary-mode stream is mostly DAC commands: eight at a time,
        // and straight to the first other byte of the eight.
        if (kDictionaryMode && stop - pos >= sizeof(std::uint64_t)) {
            if (const unsigned dac = leadingDacCommands(packed.data() + pos); dac != 0) {
                pos += dac;
                continue;
            }
        }
        // Steps by constants on predicted branches: pos += step would make
        // every command wait for the table lookup of the one before.
        const std::size_t step = length[packed[pos]];
        if (step == 1) {
            ++pos;
        } else if (step == 3 && size - pos >= 3) {
            pos += 3;  // FM writes and waits, the bulk between codes
        } else {
            if (step == 0 || size - pos < step)
                break;
            pos += step;
        }
    }
    return pos;
}

// The most bytes of plain commands handed to the sink in one piece.
constexpr std::size_t kVerbatimPiece = 4 * 1024;

// The length of a command that is not a code, operands included; a data
// block's header must be there.
std::size_t commandLength(std::span<const std::uint8_t> packed, std::size_t pos)
{
    const vgm::OperandClass cls = vgm::operandClass(packed[pos]);
    std::size_t length = 1 + vgm::fixedOperandCount(cls);
    if (cls == vgm::OperandClass::DataBlock)
        length += vgm::kDataBlockHeaderSize + std::size_t{vgm::readLe32(packed, pos + 3)};
    return length;
}

// The one decoder of the packed stream, from the stream start through the
// end command and the trailer. Templated on the mode so that the code bytes
// of the other mode cost nothing, and on the sink so that unpack() and the
// self-check can never read a file differently.
//
// Between codes the packed stream is the restored one, byte for byte: such
// stretches of whole commands (data blocks included) go to the sink in one
// verbatim() call, at the next code, the end command, an error, or when a
// piece is full.
template <bool kDictionaryMode, class Sink>
Result<DecodeEnd> decodeStream(std::span<const std::uint8_t> packed, const PackedLayout& layout, Sink& sink)
{
    const std::size_t size = packed.size();
    std::size_t pos = layout.streamStart;
    std::size_t verbatimFrom = pos;  // packed[verbatimFrom, pos) waits for the sink
    DecodeEnd end;

    // Hands the waiting commands over; if the sink refuses them, one by one,
    // so that it names the one that differs.
    const auto passVerbatim = [&]() -> bool {
        const std::span<const std::uint8_t> waiting = packed.subspan(verbatimFrom, pos - verbatimFrom);
        verbatimFrom = pos;
        if (waiting.empty() || sink.verbatim(waiting))
            return true;
        for (std::size_t at = 0; at < waiting.size();) {
            const std::size_t length = commandLength(waiting, at);
            if (!sink.command(waiting.subspan(at, length)))
                return false;
            at += length;
        }
        return true;
    };
    // An error stands only if everything in front of it came back.
    const auto fail = [&](Error error) -> Result<DecodeEnd> {
        if (!passVerbatim()) {
            end.stopped = true;
            return end;
        }
        return error;
    };

    for (;;) {
        const std::size_t restoredPos = sink.position() + (pos - verbatimFrom);
        if (pos == layout.loopPos)
            end.restoredLoop = restoredPos;
        if (pos >= size)
            return fail(Error{"Error: Truncated packed stream: the file ends before the end command"});
        if (restoredPos > vgm::kMaxFileSize)
            return fail(tooLarge());

        // Commands that come back as they are, up to the loop point so that
        // it is still seen at a command boundary, and handed over a piece at
        // a time while the bytes are still in the cache: a whole
        // dictionary-mode stream may hold no code.
        const std::size_t limit = layout.loopPos > pos && layout.loopPos < size ? layout.loopPos : size;
        const std::size_t stop = std::min(limit, verbatimFrom + kVerbatimPiece);
        const std::size_t from = pos;
        pos = skipVerbatim<kDictionaryMode>(packed, pos, stop);
        if (pos - verbatimFrom >= kVerbatimPiece && !passVerbatim()) {
            end.stopped = true;
            return end;
        }
        // Back to the checks above only when they can matter; else what
        // stopped the skip (nearly always a code) is taken at once.
        if (pos != from &&
            (pos == layout.loopPos || pos >= size || sink.position() + (pos - verbatimFrom) > vgm::kMaxFileSize))
            continue;

        const std::size_t commandPos = pos;
        const std::uint8_t c = packed[pos];
        bool more = true;

        if (!kDictionaryMode && c >= format::kRunCode && c <= format::kRunCodeLast) {
            if (size - pos < 2)
                return fail(truncatedAt("run code", commandPos));
            more = passVerbatim() && sink.repeat(format::dacCommand(c), std::size_t{packed[pos + 1]} + 1);
            pos += 2;
        } else if (!kDictionaryMode && c == format::kNibbleBlock) {
            if (size - pos < 2 || size - pos - 2 < packed[pos + 1])
                return fail(truncatedAt("nibble block", commandPos));
            const std::span<const std::uint8_t> payload = packed.subspan(pos + 2, packed[pos + 1]);
            more = passVerbatim() && sink.nibbleBlock(payload, size - pos - 2 - payload.size());
            pos += 2 + std::size_t{packed[pos + 1]};
        } else if (kDictionaryMode && c == format::kDictionaryReference) {
            if (size - pos < 3)
                return fail(truncatedAt("dictionary reference", commandPos));
            const std::size_t first = packed[pos + 1];
            const std::size_t count = std::size_t{packed[pos + 2]} + 1;
            // Positions count modulo 256: the reference may wrap to entry 0.
            const std::size_t head = std::min(count, format::kDictionarySize - first);
            more = passVerbatim() && sink.singles(layout.dictionary.subspan(first, head)) &&
                   (head == count || sink.singles(layout.dictionary.first(count - head)));
            pos += 3;
        } else {
            const vgm::OperandClass cls = vgm::operandClass(c);
            if (cls == vgm::OperandClass::DataBlock) {
                if (size - pos > 1 && packed[pos + 1] != vgm::kDataBlockMarker)
                    return fail(
                        Error{formatLine("Error: Illegal command: 0x67 0x%02x at 0x%zX", packed[pos + 1], pos)});
                if (size - pos < 1 + vgm::kDataBlockHeaderSize)
                    return fail(truncatedAt("data block", commandPos));
            }
            const std::size_t length = commandLength(packed, pos);
            if (size - pos < length)
                return fail(truncatedAt(cls == vgm::OperandClass::DataBlock ? "data block" : "command", commandPos));
            if (cls != vgm::OperandClass::End) {
                pos += length;  // a data block comes back as it is too
                continue;
            }
            more = passVerbatim() && sink.command(packed.subspan(pos, length));
            pos += length;
            verbatimFrom = pos;
            if (more) {
                more = sink.trailer(packed.subspan(pos));
                if (more && sink.position() > vgm::kMaxFileSize)
                    return tooLarge();
                end.stopped = !more;
                return end;
            }
        }
        verbatimFrom = pos;
        if (!more) {
            end.stopped = true;
            return end;
        }
    }
}

template <class Sink>
Result<DecodeEnd> decode(std::span<const std::uint8_t> packed, const PackedLayout& layout, PackMode mode, Sink& sink)
{
    if (mode == PackMode::RunLength)
        return decodeStream<false>(packed, layout, sink);
    return decodeStream<true>(packed, layout, sink);
}

}  // namespace

PackMode detectPackMode(std::span<const std::uint8_t> packed)
{
    if (packed.size() < vgm::kMinHeaderSize)
        return PackMode::RunLength;
    const std::uint32_t dataStart = dataStartOf(packed);
    if (dataStart > packed.size() || packed.size() - dataStart < format::kDictionaryBlockHeader.size())
        return PackMode::RunLength;
    const bool block = std::equal(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end(),
                                  packed.begin() + dataStart);
    return block ? PackMode::Dictionary : PackMode::RunLength;
}

Result<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed, std::optional<PackMode> mode)
{
    const PackMode packMode = mode.value_or(detectPackMode(packed));
    Result<PackedLayout> layout = readPackedHeader(packed, packMode);
    if (!layout)
        return layout.error();

    std::vector<std::uint8_t> restored(packed.begin(),
                                       packed.begin() + static_cast<std::ptrdiff_t>(layout.value().dataStart));
    AppendSink sink(restored);
    Result<DecodeEnd> end = decode(packed, layout.value(), packMode, sink);
    if (!end)
        return end.error();
    restoreHeader(restored, packed.size(), restored.size(), layout.value().blockSize, end.value().restoredLoop);
    return restored;
}

std::optional<std::uint32_t> firstMismatch(std::span<const std::uint8_t> packed, PackMode mode,
                                           std::span<const std::uint8_t> original)
{
    Result<PackedLayout> layout = readPackedHeader(packed, mode);
    if (!layout)
        return 0;

    const std::size_t headerSize = layout.value().dataStart;
    if (original.size() < headerSize)
        return static_cast<std::uint32_t>(original.size());

    CompareSink sink(original, headerSize);
    Result<DecodeEnd> end = decode(packed, layout.value(), mode, sink);
    if (!end)  // a packed file that does not decode gives nothing back from here on
        return static_cast<std::uint32_t>(sink.position());
    sink.finish();
    if (const std::optional<std::size_t> at = sink.mismatch())
        return static_cast<std::uint32_t>(*at);

    // The stream and the trailer came back, so the sizes agree; only the
    // header is left. It is small: restoring a copy costs nothing.
    std::vector<std::uint8_t> header(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(headerSize));
    restoreHeader(header, packed.size(), original.size(), layout.value().blockSize, end.value().restoredLoop);
    for (std::size_t i = 0; i < headerSize; ++i) {
        // The restored EOF offset is the true one (size - 4), whatever the
        // original's says: real logs exist whose own is wrong.
        if (i >= vgm::kEofOffsetField && i < vgm::kEofOffsetField + 4)
            continue;
        if (header[i] != original[i])
            return static_cast<std::uint32_t>(i & ~std::size_t{3});  // the 32-bit field that differs
    }
    return std::nullopt;
}

}  // namespace chipcrush
