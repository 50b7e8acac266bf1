#include "driver/Packer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <optional>
#include <type_traits>

#if defined(__linux__)
#include <sched.h>
#endif

#include "codec/DacKernels.h"
#include "codec/DictCodec.h"
#include "codec/DictParse.h"
#include "codec/DictionarySearch.h"
#include "codec/OptimalRle.h"
#include "codec/PackedFormat.h"
#include "codec/RleCodec.h"
#include "driver/CommandTable.h"
#include "driver/Format.h"
#include "driver/HelperThread.h"
#include "driver/PackStream.h"
#include "driver/PieceCheck.h"
#include "driver/Unpacker.h"
#include "driver/VgmHeader.h"

#if CHIPCRUSH_HELPER_THREAD
#include "driver/OrderedJobs.h"
#endif

namespace chipcrush {

namespace {

constexpr unsigned kProgressSteps = 10;

Error truncatedAt(std::uint64_t commandPos)
{
    return Error{formatLine("Error: Truncated VGM stream: the command at 0x%" PRIX64 " runs past the end of the file",
                            commandPos)};
}

Error missingEnd()
{
    return Error{"Error: Truncated VGM stream: the file ends before the end command"};
}

// The progress bar: one character each time pos * 10 / fileSize passes the
// count drawn so far, at most one per command. The next threshold is kept
// so that the per-command test is a compare, not a division.
class ProgressBar {
public:
    ProgressBar(const ProgressFn& draw, std::uint32_t fileSize) : draw_(draw), fileSize_(fileSize) { aim(); }

    void update(std::uint64_t pos)
    {
        if (pos >= next_) {
            step();
            aim();
        }
    }

    // The first position at which update() draws again.
    [[nodiscard]] std::uint64_t nextPosition() const noexcept { return next_; }

    void finish()
    {
        while (dots_ < kProgressSteps)
            step();
    }

private:
    void step()
    {
        ++dots_;
        if (draw_)
            draw_();
    }

    // Smallest pos with pos * 10 / fileSize > dots, in 64 bits so that no
    // size wraps the product.
    void aim()
    {
        next_ = dots_ >= kProgressSteps
                    ? UINT64_MAX
                    : (static_cast<std::uint64_t>(dots_ + 1) * fileSize_ + kProgressSteps - 1) / kProgressSteps;
    }

    const ProgressFn& draw_;
    std::uint64_t fileSize_;
    std::uint64_t next_ = 0;
    unsigned dots_ = 0;
};

// A codec may take a stretch of DAC commands at once, as long as it writes
// exactly what one putCommand() per command would.
template <class ConcreteCodec> void feedDacCommands(ConcreteCodec& codec, std::span<const std::uint8_t> commands)
{
    if constexpr (requires { codec.putDacCommands(commands); }) {
        codec.putDacCommands(commands);
    } else {
        for (const std::uint8_t c : commands)
            codec.putCommand(c);
    }
}

// Whole non-DAC commands, each followed by its operands: in one call when
// the codec takes them so, else one putCommand() or writeByte() per byte.
// `length` gives the bytes of the command at the front of a span.
template <class ConcreteCodec, class CommandLength>
void feedOtherCommands(ConcreteCodec& codec, std::span<const std::uint8_t> bytes, CommandLength length)
{
    if constexpr (requires { codec.putOtherCommands(bytes); }) {
        codec.putOtherCommands(bytes);
    } else {
        while (!bytes.empty()) {
            const std::size_t commandLength = length(bytes);
            codec.putCommand(bytes[0]);
            for (const std::uint8_t b : bytes.subspan(1, commandLength - 1))
                codec.writeByte(b);
            bytes = bytes.subspan(commandLength);
        }
    }
}

// Bytes of each command whose operands have a fixed length, operands
// included; 0 for DAC commands, the end command and data blocks. Derived from
// the shared command lengths so that the walk needs one look-up per command.
constexpr std::array<std::uint8_t, 256> makePlainCommandLengths()
{
    std::array<std::uint8_t, 256> lengths{};
    for (unsigned c = 0; c < lengths.size(); ++c) {
        const auto command = static_cast<std::uint8_t>(c);
        if (!format::isDacCommand(command) && command != vgm::kEndCommand)
            lengths[c] = static_cast<std::uint8_t>(vgm::fixedLength(command));
    }
    return lengths;
}
constexpr std::array<std::uint8_t, 256> kPlainCommandLength = makePlainCommandLengths();

[[nodiscard]] bool isPlainCommand(std::uint8_t c)
{
    return kPlainCommandLength[c] != 0;
}

// The bytes of the plain command at the front of `command`; 1 for a DAC
// command that rides along with plain ones.
std::size_t plainCommandLength(std::span<const std::uint8_t> command)
{
    return std::max<std::size_t>(kPlainCommandLength[command[0]], 1);
}

// A data block is one command with all its bytes.
std::size_t wholeLength(std::span<const std::uint8_t> command)
{
    return command.size();
}

// The first position in [from, stop) that holds no DAC command, or stop;
// from itself when stop is not past it.
std::size_t dacStretchEnd(std::span<const std::uint8_t> in, std::size_t from, std::size_t stop)
{
    return kernels::selected::dacStretchEnd(in, from, stop);
}

// The end of the commands with fixed operands from `from` on, up to the next
// command of another kind, `stop`, or a command cut short by the end of
// `in`; `from` itself when the first is cut short. Stretches of at most
// `dacStretch` DAC commands between two plain commands before `stop` are
// taken along (the codec writes them unchanged there).
std::size_t plainCommandsEnd(std::span<const std::uint8_t> in, std::size_t from, std::size_t stop,
                             std::size_t dacStretch)
{
    std::size_t pos = from;
    std::size_t length = kPlainCommandLength[in[pos]];
    while (in.size() - pos >= length) {
        pos += length;
        if (pos >= stop)
            break;
        length = kPlainCommandLength[in[pos]];
        if (length != 0)
            continue;
        // A short DAC stretch rides along only when a plain command ends it
        // before `stop`: past `stop` it could go on and become a code.
        std::size_t end = pos;
        const std::size_t limit = std::min(stop, pos + dacStretch + 1);
        while (end < limit && format::isDacCommand(in[end]))
            ++end;
        if (end == pos || end >= limit || kPlainCommandLength[in[end]] == 0)
            break;
        pos = end;
        length = kPlainCommandLength[in[pos]];
    }
    return pos;
}

// How many DAC commands in a row the codec writes unchanged when they stand
// between plain commands; 0 for a codec that says nothing of it.
template <class ConcreteCodec> std::size_t plainDacStretch(const ConcreteCodec& codec)
{
    if constexpr (requires { codec.plainDacStretch(); })
        return codec.plainDacStretch();
    else
        return 0;
}

struct WalkEnd {
    std::uint32_t pos = 0;      // just after the end command, or where the walk was told to stop
    std::uint32_t loopOut = 0;  // output position of the loop point
    bool loopMet = false;       // the walk met the loop point
};

// Feeds the command stream from the data start to the end command through
// the codec. Templated on the concrete codec so the per-byte calls inline.
// `pieces` sees the output after each run of whole plain commands (where
// nothing is pending in the codec) and may hand it over there.
template <class ConcreteCodec, class Pieces>
Result<WalkEnd> walkStream(std::span<const std::uint8_t> in, const VgmLayout& layout, ConcreteCodec& codec,
                           OutputBuffer& out, ProgressBar& progress, Pieces& pieces)
{
    // Positions in the input fit its size; data block lengths are 64-bit.
    const std::size_t size = in.size();
    std::size_t pos = layout.dataStart;
    // A loop point never met keeps its place, moved by whatever the output
    // holds in front of the stream beyond the header.
    WalkEnd end{0, layout.loopPos + static_cast<std::uint32_t>(out.position() - layout.dataStart)};

    for (;;) {
        if (pos == pieces.until()) {
            // A segment's end: right after a non-DAC command, nothing pending.
            end.pos = static_cast<std::uint32_t>(pos);
            return end;
        }
        progress.update(pos);
        if (pos == layout.loopPos) {
            // No code may span the loop point: the player jumps there.
            codec.flush();
            end.loopOut = static_cast<std::uint32_t>(out.position());
            end.loopMet = true;
        }
        if (pos >= size)
            return missingEnd();

        const std::size_t commandPos = pos;
        const std::uint8_t c = in[pos];
        // Commands are taken in bulk up to the next one that needs the
        // progress or loop test.
        const auto stop = static_cast<std::size_t>(
            std::min<std::uint64_t>({size, progress.nextPosition(), pieces.stopBefore(commandPos),
                                     layout.loopPos > commandPos ? layout.loopPos : size}));
        if (format::isDacCommand(c)) {
            pos = dacStretchEnd(in, pos + 1, stop);
            feedDacCommands(codec, in.subspan(commandPos, pos - commandPos));
            continue;
        }
        if (isPlainCommand(c)) {
            pos = plainCommandsEnd(in, pos, stop, plainDacStretch(codec));
            if (pos == commandPos)
                return truncatedAt(commandPos);
            feedOtherCommands(codec, in.subspan(commandPos, pos - commandPos), plainCommandLength);
            pieces.boundary(out, codec, pos, end.loopOut);
            continue;
        }
        if (c == vgm::kEndCommand) {
            codec.putCommand(c);
            end.pos = static_cast<std::uint32_t>(pos + 1);
            return end;
        }
        // A data block: 0x66 marker, type, 32-bit size, data. Its length is
        // 64-bit: a size near 2^32 is a block running past the end, never a
        // short one.
        if (size - pos > 1 && in[pos + 1] != vgm::kDataBlockMarker)
            return Error{formatLine("Illegal command: 0x67 0x%02x", in[pos + 1])};
        const std::uint64_t blockBytes = vgm::commandLength(in.subspan(pos));
        if (blockBytes == 0 || size - pos < blockBytes)
            return truncatedAt(commandPos);
        pos += static_cast<std::size_t>(blockBytes);
        feedOtherCommands(codec, in.subspan(commandPos, pos - commandPos), wholeLength);
        pieces.boundary(out, codec, pos, end.loopOut);
    }
}

std::vector<std::uint8_t> dictionaryBlock(const DictionaryEntries& entries)
{
    std::vector<std::uint8_t> block(format::kDictionaryBlockHeader.begin(), format::kDictionaryBlockHeader.end());
    block.reserve(format::kDictionaryBlockSize);
    for (const std::uint16_t entry : entries)
        block.push_back(static_cast<std::uint8_t>(entry & 0xFF));  // an empty 0x100 gives 0x00
    return block;
}

// The output of an in-memory run: all of it stays in the buffer.
struct WholeOutput {
    [[nodiscard]] static std::uint64_t stopBefore(std::uint64_t) noexcept { return UINT64_MAX; }
    [[nodiscard]] static constexpr std::uint64_t until() noexcept { return UINT64_MAX; }
    template <class ConcreteCodec> void boundary(OutputBuffer&, const ConcreteCodec&, std::uint64_t, std::uint32_t) {}
    static void finish(OutputBuffer&, std::uint32_t, std::span<const std::uint8_t>) {}
    // The header and the dictionary block's room, to be filled in at the end.
    [[nodiscard]] static std::span<std::uint8_t> front(OutputBuffer& out, std::size_t frontSize)
    {
        return out.bytes().first(frontSize);
    }
};

// The header fields that move with the packed sizes.
void fillHeader(std::span<std::uint8_t> header, const VgmLayout& layout, std::uint32_t total, std::uint32_t loopOut)
{
    vgm::writeLe32(header, vgm::kEofOffsetField, total - std::uint32_t{vgm::kEofOffsetField});
    if (const std::uint32_t gd3 = vgm::readLe32(header, vgm::kGd3OffsetField); gd3 != 0)
        vgm::writeLe32(header, vgm::kGd3OffsetField, gd3 + total - layout.fileSize);
    if (layout.loopPos > vgm::kLoopOffsetField)
        vgm::writeLe32(header, vgm::kLoopOffsetField, loopOut - std::uint32_t{vgm::kLoopOffsetField});
}

// Everything but the self-check: the header copied, the walk, the trailer,
// the dictionary block and the header fields filled in (wherever `pieces`
// keeps the front by then). Gives the packed file's size.
template <class ConcreteCodec, class Pieces, class... CodecArgs>
Result<std::uint64_t> packStream(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                                 OutputBuffer& out, Pieces& pieces, const CodecArgs&... codecArgs)
{
    const bool dictionaryMode = options.mode != PackMode::RunLength;
    const std::size_t blockSize = dictionaryMode ? format::kDictionaryBlockSize : 0;

    // The dictionary block's room is kept in front of the stream and filled
    // at the end, when the dictionary is known.
    out.append(in.first(layout.dataStart));
    out.appendZeros(blockSize);
    vgm::writeLe32(out.bytes(), vgm::kVersionField, vgm::kVersionPacked);

    ProgressBar progress(options.progress, layout.fileSize);
    WalkEnd end;
    std::vector<std::uint8_t> block;
    {
        ConcreteCodec codec(out, codecArgs...);
        Result<WalkEnd> walked = walkStream(in, layout, codec, out, progress, pieces);
        if (!walked)
            return walked.error();
        end = walked.value();
        if (const DictionaryEntries* entries = codec.dictionary(0); dictionaryMode && entries)
            block = dictionaryBlock(*entries);
    }

    out.append(in.subspan(end.pos));  // the trailer, normally the GD3 tag

    const std::uint64_t total = out.position();
    if (total > vgm::kMaxFileSize)
        return Error{"Error: The packed file would exceed 4294967295 bytes"};
    const auto total32 = static_cast<std::uint32_t>(total);
    const std::span<std::uint8_t> header = pieces.front(out, layout.dataStart + blockSize);
    std::copy(block.begin(), block.end(), header.begin() + static_cast<std::ptrdiff_t>(layout.dataStart));
    fillHeader(header, layout, total32, end.loopOut);
    progress.finish();
    pieces.finish(out, end.loopOut, block);
    return total;
}

// chipcrush-unpack takes a run-length file whose stream starts with a data
// block shaped like the dictionary block for a dictionary-mode file, and
// restores it wrong: the self-check's verdict then is the data start. The
// packed stream starts with the input's first command unchanged, so the
// input tells.
std::optional<std::uint32_t> misreadAsDictionary(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                                 PackMode mode)
{
    if (mode == PackMode::RunLength && detectPackMode(in) == PackMode::Dictionary)
        return layout.dataStart;
    return std::nullopt;
}

template <class ConcreteCodec, class... CodecArgs>
Result<PackedFile> packWith(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                            const CodecArgs&... codecArgs)
{
    OutputBuffer out;
    // Packing never grows the stream, so one allocation holds it all, the
    // dictionary block included.
    out.reserve(in.size() + (options.mode != PackMode::RunLength ? format::kDictionaryBlockSize : 0));
    WholeOutput whole;
    if (Result<std::uint64_t> packed = packStream<ConcreteCodec>(in, layout, options, out, whole, codecArgs...);
        !packed)
        return packed.error();
    PackedFile packed{out.release(), std::nullopt};
    if (options.selfCheck) {
        packed.mismatchOffset = misreadAsDictionary(in, layout, options.mode);
        if (!packed.mismatchOffset)
            packed.mismatchOffset = firstMismatch(packed.bytes, options.mode, in);
    }
    return packed;
}

// The output of a streaming run: handed to the sink a piece at a time, each
// checked as it goes. The first piece's front (header and block room) is
// kept here to be filled in at the end and written over.
class StreamedOutput {
public:
    StreamedOutput(PackSink& sink, std::span<const std::uint8_t> in, const VgmLayout& layout,
                   const PackOptions& options, std::size_t pieceBytes)
        : sink_(sink), pieceBytes_(std::max<std::size_t>(pieceBytes, 1)),
          frontSize_(layout.dataStart +
                     (options.mode != PackMode::RunLength ? format::kDictionaryBlockSize : std::size_t{0})),
          headerSize_(layout.dataStart), loopPoint_(layout.loopPos > vgm::kLoopOffsetField), in_(in)
    {
        if (options.selfCheck)
            check_.emplace(in, options.mode, layout.dataStart);
    }

    // Room for the buffer the walk fills while the helper holds the other.
    void reserve(std::size_t bytes) { spare_.reserve(bytes); }

    // Plain commands are taken a piece at a time, so that a piece is handed
    // over before it grows much past its size.
    [[nodiscard]] std::uint64_t stopBefore(std::uint64_t pos) const noexcept { return pos + pieceBytes_; }
    [[nodiscard]] static constexpr std::uint64_t until() noexcept { return UINT64_MAX; }

    template <class ConcreteCodec>
    void boundary(OutputBuffer& out, const ConcreteCodec& codec, std::uint64_t pos, std::uint32_t loopOut)
    {
        if (out.size() < pieceBytes_)
            return;
        std::span<const std::uint8_t> dictionary;
        if (const DictionaryEntries* entries = codec.dictionary(0); entries && check_) {
            // Entries once stored never change, and every reference so far
            // names stored ones: the block as it stands serves this piece.
            for (std::size_t k = 0; k < entries->size(); ++k)
                dictionary_[k] = static_cast<std::uint8_t>((*entries)[k] & 0xFF);  // an empty 0x100 gives 0x00
            dictionary = dictionary_;
        }
        handOver(out, dictionary, pos, loopOut, false);
    }

    [[nodiscard]] std::span<std::uint8_t> front(OutputBuffer& out, std::size_t frontSize)
    {
        return handedOver(out) ? std::span<std::uint8_t>(front_) : out.bytes().first(frontSize);
    }

    // The last piece, then the front written over if it went out earlier.
    // `block`: the dictionary block (dictionary mode).
    void finish(OutputBuffer& out, std::uint32_t loopOut, std::span<const std::uint8_t> block)
    {
        const bool overwrite = handedOver(out);
        handOver(out, block.empty() ? block : block.subspan(format::kDictionaryBlockHeader.size()), in_.size(), loopOut,
                 true);
        if (overwrite)
            sink_.writeAt(0, front_);
    }

    [[nodiscard]] std::optional<std::uint32_t> mismatch(std::uint64_t total) const
    {
        if (!check_)
            return std::nullopt;
        return check_->finish(std::span<const std::uint8_t>(front_).first(frontHeaderSize()),
                              static_cast<std::size_t>(total), blockSize());
    }

private:
    [[nodiscard]] static bool handedOver(const OutputBuffer& out) noexcept { return out.position() != out.size(); }
    [[nodiscard]] std::size_t blockSize() const noexcept { return frontSize_ - headerSize_; }
    [[nodiscard]] std::size_t frontHeaderSize() const noexcept { return headerSize_; }

    void handOver(OutputBuffer& out, std::span<const std::uint8_t> dictionary, std::uint64_t pos, std::uint32_t loopOut,
                  bool last)
    {
        const std::span<const std::uint8_t> bytes = out.bytes();
        const std::uint64_t at = out.position() - bytes.size();
        std::size_t skip = 0;
        if (at == 0) {
            // The front is final only at the end; the last piece brings it
            // along complete when nothing went out before it.
            front_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(frontSize_));
            skip = frontSize_;
        }
        PieceCheck::Piece piece;
        piece.stream = bytes.subspan(skip);
        piece.to = static_cast<std::size_t>(pos);
        piece.last = last;
        const std::uint64_t streamAt = at + skip;
        if (loopPoint_ && loopOut > vgm::kLoopOffsetField && loopOut >= streamAt &&
            loopOut <= streamAt + piece.stream.size())
            piece.loop = static_cast<std::size_t>(loopOut - streamAt);
        if (last) {
            // The walk is over: nothing left to overlap with.
            helper_.wait();
            piece.dictionary = dictionary;
            checkAndWrite(piece, bytes);
            out.handOver();
            return;
        }
        // The helper checks and writes this piece while the walk fills the
        // other buffer; the piece's bytes stay where they are when their
        // vector moves. The dictionary as it stands goes along by value.
        helper_.wait();
        std::vector<std::uint8_t> full = out.exchange(std::move(spare_));
        const bool hasDictionary = !dictionary.empty();
        std::array<std::uint8_t, format::kDictionarySize> entries{};
        if (hasDictionary)
            std::copy(dictionary.begin(), dictionary.end(), entries.begin());
        helper_.run([this, piece, full = std::move(full), entries, hasDictionary]() mutable {
            if (hasDictionary)
                piece.dictionary = entries;
            checkAndWrite(piece, full);
            full.clear();
            spare_ = std::move(full);
        });
    }

    void checkAndWrite(const PieceCheck::Piece& piece, std::span<const std::uint8_t> bytes)
    {
        if (check_)
            check_->check(piece);
        sink_.append(bytes);
    }

    PackSink& sink_;
    std::size_t pieceBytes_;
    std::size_t frontSize_;
    std::size_t headerSize_;
    bool loopPoint_;
    std::span<const std::uint8_t> in_;
    std::vector<std::uint8_t> front_;
    std::optional<PieceCheck> check_;
    std::array<std::uint8_t, format::kDictionarySize> dictionary_{};
    std::vector<std::uint8_t> spare_;  // the other output buffer, while the helper does not hold it
    HelperThread helper_;              // last: joined before the rest goes
};

template <class ConcreteCodec, class... CodecArgs>
Result<PackSummary> streamWith(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                               PackSink& sink, std::size_t pieceBytes, const CodecArgs&... codecArgs)
{
    OutputBuffer out;
    // A piece and the most one more run of plain commands adds to it, or
    // the whole output when it is smaller.
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(in.size(), 2 * std::min<std::uint64_t>(pieceBytes, in.size())) + layout.dataStart +
        format::kDictionaryBlockSize);
    out.reserve(room);
    StreamedOutput pieces(sink, in, layout, options, pieceBytes);
    pieces.reserve(room);
    const Result<std::uint64_t> total = packStream<ConcreteCodec>(in, layout, options, out, pieces, codecArgs...);
    if (!total)
        return total.error();
    std::optional<std::uint32_t> mismatch;
    if (options.selfCheck)
        mismatch = misreadAsDictionary(in, layout, options.mode);
    return PackSummary{total.value(), mismatch ? mismatch : pieces.mismatch(total.value())};
}

// The walk of a segment: it ends where the next segment starts.
struct SegmentOutput : WholeOutput {
    std::uint64_t end = UINT64_MAX;
    [[nodiscard]] std::uint64_t stopBefore(std::uint64_t) const noexcept { return end; }
    [[nodiscard]] std::uint64_t until() const noexcept { return end; }
};

// The scan of a parallel pack: the walk without a codec. It meets every
// command, refusal and progress step where the codec's walk does.
struct ScanCodec {
    static void putCommand(std::uint8_t) {}
    static void writeByte(std::uint8_t) {}
    static void putDacCommands(std::span<const std::uint8_t>) {}
    static void putOtherCommands(std::span<const std::uint8_t>) {}
    static void flush() {}
    [[nodiscard]] static constexpr std::size_t plainDacStretch() noexcept { return RleCodec::plainDacStretch(); }
};

// Cuts the scanned stream into pieces of about `pieceBytes` right after
// non-DAC commands, where a run-length codec holds nothing, and hands them
// on a segment of at least `segmentBytes` at a time (so that a small piece
// size does not cost a thread hand-over per piece).
template <class Cut> struct SegmentCutter {
    std::size_t pieceBytes;
    std::size_t segmentBytes;
    std::uint64_t from;       // the segment's start
    std::uint64_t pieceFrom;  // the piece's start
    Cut cut;
    std::vector<std::size_t> cuts;  // the segment's piece ends so far
    [[nodiscard]] std::uint64_t stopBefore(std::uint64_t pos) const noexcept { return pos + pieceBytes; }
    [[nodiscard]] static constexpr std::uint64_t until() noexcept { return UINT64_MAX; }
    template <class ConcreteCodec> void boundary(OutputBuffer&, const ConcreteCodec&, std::uint64_t pos, std::uint32_t)
    {
        if (pos - pieceFrom < pieceBytes)
            return;
        pieceFrom = pos;
        if (pos - from < segmentBytes) {
            cuts.push_back(static_cast<std::size_t>(pos));
            return;
        }
        end(pos, false);
    }
    void end(std::uint64_t pos, bool last)
    {
        cut(from, pos, std::exchange(cuts, {}), last);
        from = pos;
    }
};

// The cores this process may run on: a run pinned to one core gets one
// thread, not one per core of the machine.
unsigned availableCores()
{
#if !CHIPCRUSH_HELPER_THREAD
    return 1;
#else
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
#endif
}

#if CHIPCRUSH_HELPER_THREAD

// One segment of a parallel pack, from its input range to its packed
// pieces.
struct Segment {
    std::size_t from = 0;
    std::size_t to = 0;
    std::vector<std::size_t> cuts;  // input positions where its pieces end, but the last
    bool last = false;              // holds the end command; its bytes take the trailer along
    OutputBuffer out;
    std::vector<std::size_t> pieceEnds;  // in `out`
    std::size_t loopPiece = SIZE_MAX;    // the piece that meets the loop point
    std::uint32_t loopOut = 0;           // there, in `out`
    std::optional<Error> error;
};

// A parallel pack hands its workers this much input at a time at least.
constexpr std::size_t kMinSegmentBytes = 64 * 1024;

// Run-length packing on several threads. The codec's output for a stretch
// depends on that stretch alone (nothing is pending across a non-DAC command
// or the loop point), so the scan on the caller's thread cuts the stream
// into segments there, workers encode them into buffers of their own, and a
// finishing thread checks each and hands it to the sink in stream order.
// The progress characters are drawn on the caller's thread as the segments
// go out; a refusal comes from the scan, where the walk would make it. The
// bytes, the verdict and the refusals are streamWith()'s.
template <class ConcreteCodec>
Result<PackSummary> streamSegmented(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                    const PackOptions& options, PackSink& sink, std::size_t pieceBytes,
                                    unsigned threads)
{
    std::optional<PieceCheck> check;
    if (options.selfCheck)
        check.emplace(in, options.mode, layout.dataStart);
    std::vector<std::uint8_t> front(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(layout.dataStart));
    vgm::writeLe32(front, vgm::kVersionField, vgm::kVersionPacked);
    std::uint64_t written = front.size();    // the finishing thread's, until drained
    std::uint32_t loopOut = layout.loopPos;  // a loop point never met keeps its place
    std::optional<Error> failed;

    auto work = [&](Segment& segment) {
        segment.out.reserve(segment.to - segment.from + (segment.last ? in.size() - segment.to : 0));
        ConcreteCodec codec(segment.out);
        const ProgressFn none;
        ProgressBar silent(none, layout.fileSize);
        VgmLayout part = layout;
        std::size_t from = segment.from;
        for (std::size_t k = 0; k <= segment.cuts.size(); ++k) {
            const std::size_t to = k < segment.cuts.size() ? segment.cuts[k] : segment.to;
            part.dataStart = static_cast<std::uint32_t>(from);
            SegmentOutput until;
            if (!segment.last || k < segment.cuts.size())
                until.end = to;
            Result<WalkEnd> walked = walkStream(in, part, codec, segment.out, silent, until);
            if (!walked) {
                segment.error = walked.error();  // the scan passed this segment: never expected
                return;
            }
            if (walked.value().loopMet) {
                segment.loopPiece = k;
                segment.loopOut = walked.value().loopOut;
            }
            if (segment.last && k == segment.cuts.size())
                segment.out.append(in.subspan(walked.value().pos));  // the trailer
            segment.pieceEnds.push_back(segment.out.size());
            from = to;
        }
    };
    auto finish = [&](Segment& segment) {
        if (segment.error || failed) {
            if (!failed)
                failed = segment.error;
            return;
        }
        const std::uint64_t segmentAt = written;
        std::size_t start = 0;
        for (std::size_t k = 0; k < segment.pieceEnds.size(); ++k) {
            PieceCheck::Piece piece;
            piece.stream = segment.out.bytes().subspan(start, segment.pieceEnds[k] - start);
            piece.to = k < segment.cuts.size() ? segment.cuts[k] : segment.to;
            piece.last = segment.last && k + 1 == segment.pieceEnds.size();
            if (k == segment.loopPiece)
                loopOut = static_cast<std::uint32_t>(segmentAt + segment.loopOut);
            // As the walk's pieces: the loop offset as it stands, met or
            // not, goes to each piece whose bytes reach it.
            if (layout.loopPos > vgm::kLoopOffsetField && loopOut > vgm::kLoopOffsetField && loopOut >= written &&
                loopOut <= written + piece.stream.size())
                piece.loop = static_cast<std::size_t>(loopOut - written);
            if (check)
                check->check(piece);
            sink.append(piece.stream);
            written += piece.stream.size();
            start = segment.pieceEnds[k];
        }
    };
    const std::size_t segmentBytes = std::max(pieceBytes, kMinSegmentBytes);
    std::optional<OrderedJobs<Segment>> jobs;
    try {
        // Two segments in hand per worker keep them busy while one goes out.
        const std::size_t segments = (in.size() - layout.dataStart) / segmentBytes + 1;
        const auto workers = static_cast<unsigned>(std::clamp<std::size_t>(segments, 1, threads - 1));
        jobs.emplace(workers, 2 * std::size_t{workers} + 2, work, finish);
    } catch (const std::system_error&) {
        return streamWith<ConcreteCodec>(in, layout, options, sink, pieceBytes);  // no threads to be had
    }
    sink.append(front);

    unsigned dots = 0;  // progress characters the scan has reached
    unsigned drawn = 0;
    std::vector<unsigned> dotsAt;  // dots reached when each segment was cut
    const auto draw = [&](unsigned upTo) {
        for (; drawn < upTo; ++drawn)
            if (options.progress)
                options.progress();
    };
    const ProgressFn count = [&] { ++dots; };
    ProgressBar progress(count, layout.fileSize);
    const auto cut = [&](std::uint64_t from, std::uint64_t to, std::vector<std::size_t> cuts, bool last) {
        Segment segment;
        segment.from = static_cast<std::size_t>(from);
        segment.to = static_cast<std::size_t>(to);
        segment.cuts = std::move(cuts);
        segment.last = last;
        jobs->submit(std::move(segment));
        dotsAt.push_back(dots);
        if (const std::size_t done = jobs->finished(); done != 0)
            draw(dotsAt[done - 1]);
    };
    const std::size_t pieceSize = std::max<std::size_t>(pieceBytes, 1);
    SegmentCutter<decltype(cut)> cutter{pieceSize, segmentBytes, layout.dataStart, layout.dataStart, cut, {}};
    OutputBuffer none;
    ScanCodec scan;
    const Result<WalkEnd> scanned = walkStream(in, layout, scan, none, progress, cutter);
    if (!scanned) {
        draw(dots);
        return scanned.error();
    }
    cutter.end(scanned.value().pos, true);
    jobs->drain();
    if (failed) {
        draw(dots);
        return *failed;
    }

    if (written > vgm::kMaxFileSize)
        return Error{"Error: The packed file would exceed 4294967295 bytes"};
    fillHeader(front, layout, static_cast<std::uint32_t>(written), loopOut);
    sink.writeAt(0, front);
    progress.finish();
    draw(dots);
    std::optional<std::uint32_t> mismatch;
    if (check) {
        mismatch = misreadAsDictionary(in, layout, options.mode);
        if (!mismatch)
            mismatch = check->finish(front, static_cast<std::size_t>(written), 0);
    }
    return PackSummary{written, mismatch};
}

#endif  // CHIPCRUSH_HELPER_THREAD

// A streamed pack: in run-length mode on several threads when there are
// cores for them and more than one segment.
template <class ConcreteCodec, class... CodecArgs>
Result<PackSummary> streamChosen(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options,
                                 PackSink& sink, std::size_t pieceBytes, const CodecArgs&... codecArgs)
{
#if CHIPCRUSH_HELPER_THREAD
    if constexpr (sizeof...(CodecArgs) == 0 &&
                  (std::is_same_v<ConcreteCodec, RleCodec> || std::is_same_v<ConcreteCodec, OptimalRleCodec>)) {
        const unsigned threads = options.threads != 0 ? options.threads : availableCores();
        if (threads > 1 && in.size() - layout.dataStart > pieceBytes)
            return streamSegmented<ConcreteCodec>(in, layout, options, sink, pieceBytes, threads);
    }
#endif
    return streamWith<ConcreteCodec>(in, layout, options, sink, pieceBytes, codecArgs...);
}

// -best in dictionary mode: one walk gathers the stretches and the search
// picks the dictionary. Nothing when the plain codec's file is no larger
// than the one the chosen dictionary gives, so that -best never loses.
Result<std::optional<DictionaryNibbles>> chosenDictionary(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                                          const PackOptions& options)
{
    StretchTable table;
    {
        OutputBuffer unused;
        StretchCollector collector(unused, table);
        const ProgressFn none;
        ProgressBar silent(none, layout.fileSize);
        WholeOutput whole;
        if (Result<WalkEnd> walked = walkStream(in, layout, collector, unused, silent, whole); !walked)
            return walked.error();
    }
    const DictionaryNibbles dictionary =
        chooseDictionary(table, {.tries = options.searchTries,
                                 .threads = options.threads != 0 ? options.threads : availableCores(),
                                 .seed = 1});
    PackOptions quiet = options;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    const Result<PackedFile> best = packWith<DictParseCodec>(in, layout, quiet, dictionary);
    if (!best)
        return best.error();
    const Result<PackedFile> plain = packWith<DictCodec>(in, layout, quiet);
    if (!plain)
        return plain.error();
    if (best.value().bytes.size() < plain.value().bytes.size())
        return std::optional<DictionaryNibbles>(dictionary);
    return std::optional<DictionaryNibbles>();
}

// Packs with the codec of the options' mode and -best: `run` is called with
// a codec type tag and the codec's extra arguments.
template <class Run>
auto packChosen(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options, Run run)
    -> decltype(run(std::type_identity<RleCodec>{}))
{
    if (options.mode == PackMode::RunLength)
        return options.best ? run(std::type_identity<OptimalRleCodec>{}) : run(std::type_identity<RleCodec>{});
    if (!options.best)
        return run(std::type_identity<DictCodec>{});
    const Result<std::optional<DictionaryNibbles>> dictionary = chosenDictionary(in, layout, options);
    if (!dictionary)
        return dictionary.error();
    if (!dictionary.value())
        return run(std::type_identity<DictCodec>{});
    return run(std::type_identity<DictParseCodec>{}, *dictionary.value());
}

}  // namespace

namespace {

Error notVersion150(std::uint32_t)
{
    return Error{"Error: Only VGM version 1.50 supported"};
}

}  // namespace

std::string selfCheckWarning(std::uint32_t mismatchOffset)
{
    // The header fields that the restored header recomputes; a stream
    // offset always lies past the header.
    if (mismatchOffset == vgm::kLoopOffsetField)
        return formatLine("Warning: the packed file does not give back the input's loop offset (header field 0x%zX)",
                          vgm::kLoopOffsetField);
    if (mismatchOffset == vgm::kGd3OffsetField)
        return formatLine("Warning: the packed file does not give back the input's GD3 offset (header field 0x%zX)",
                          vgm::kGd3OffsetField);
    return formatLine("Warning: the packed file does not give back the input from offset 0x%" PRIX32
                      " on (the input holds bytes that read as packed codes)",
                      mismatchOffset);
}

std::optional<Error> checkInputStart(std::span<const std::uint8_t> start)
{
    return vgm::checkVersion(start, vgm::kVersion150, notVersion150);
}

Result<VgmLayout> readHeader(std::span<const std::uint8_t> vgm)
{
    const Result<std::uint32_t> dataStart = vgm::checkHeader(vgm, vgm::kVersion150, notVersion150);
    if (!dataStart)
        return dataStart.error();

    VgmLayout layout;
    layout.fileSize = static_cast<std::uint32_t>(vgm.size());
    layout.dataStart = dataStart.value();
    layout.loopPos = vgm::readLe32(vgm, vgm::kLoopOffsetField) + vgm::kLoopOffsetField;
    if (std::optional<Error> cut = vgm::checkGd3Claim(vgm))
        return *std::move(cut);
    return layout;
}

Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout, const PackOptions& options)
{
    return packChosen(vgm, layout, options,
                      [&]<class Codec, class... Args>(std::type_identity<Codec>, const Args&... args) {
                          return packWith<Codec>(vgm, layout, options, args...);
                      });
}

Result<PackSummary> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout, const PackOptions& options,
                         PackSink& sink, std::size_t pieceBytes)
{
    return packChosen(vgm, layout, options,
                      [&]<class Codec, class... Args>(std::type_identity<Codec>, const Args&... args) {
                          return streamChosen<Codec>(vgm, layout, options, sink, pieceBytes, args...);
                      });
}

Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const PackOptions& options)
{
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return layout.error();
    return pack(vgm, layout.value(), options);
}

}  // namespace chipcrush
