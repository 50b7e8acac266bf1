#pragma once
// What each fuzz target checks on one input. Shared by the libFuzzer entry
// points and by the regression test that replays the committed corpus, so a
// fault found once stays found. Each check returns a description of the
// broken promise, or nothing.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "codec/DictCodec.h"
#include "codec/RleCodec.h"
#include "common/ThreadPool.h"
#include "driver/InOrderPack.h"
#include "driver/PackFinisher.h"
#include "driver/PackSink.h"
#include "driver/RivalSizes.h"
#include "io/Gzip.h"
#include "vgm/CommandTable.h"
#include "vgm/Normalise.h"
#include "vgm/PlayModel.h"
#include "vgm/Prune.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::fuzz {

using Failure = std::optional<std::string>;

// An error must be one console line.
inline Failure checkErrorLine(const Error& error, const char* where)
{
    if (error.message.empty())
        return std::string(where) + ": empty error message";
    if (error.message.find('\n') != std::string::npos)
        return std::string(where) + ": error message spans lines: " + error.message;
    return std::nullopt;
}

inline const char* modeName(std::optional<PackMode> mode)
{
    if (!mode)
        return "detected mode";
    return *mode == PackMode::RunLength ? "run-length mode" : "dictionary mode";
}

// A sink that keeps the file as it streams in, lending no memory, and tells
// a write over bytes never appended.
class RecordingSink final : public PackSink {
public:
    void append(std::span<const std::uint8_t> bytes) override { file.insert(file.end(), bytes.begin(), bytes.end()); }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        if (offset > file.size() || file.size() - offset < bytes.size()) {
            overrun = true;
            return;
        }
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    void restart() override { file.clear(); }
    std::vector<std::uint8_t> file;
    bool overrun = false;
};

// Packing the same input streamed, in pieces of a size the input picks,
// must give what packing in memory gave: the same bytes, verdict and refusal.
inline Failure checkStreamedPack(std::span<const std::uint8_t> vgm, PackOptions options,
                                 const Result<PackedFile>& whole)
{
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return whole ? Failure("readHeader refuses what pack() packed") : std::nullopt;

    RecordingSink sink;
    options.progress = nullptr;
    const std::size_t pieceBytes = 1 + vgm.size() % 61;
    const Result<PackSummary> streamed = pack(vgm, layout.value(), options, sink, pieceBytes);
    if (streamed.ok() != whole.ok())
        return std::string("streamed packing ") + (streamed ? "packs" : "refuses") +
               " where packing in memory does not";
    if (!whole)
        return streamed.error().message == whole.error().message
                   ? std::nullopt
                   : Failure("streamed packing refuses with another message: " + streamed.error().message);
    if (sink.overrun)
        return "streamed packing writes over bytes it never appended";
    if (sink.file != whole.value().bytes || streamed.value().size != sink.file.size())
        return "streamed packing writes other bytes than packing in memory";
    if (streamed.value().mismatchOffset != whole.value().mismatchOffset)
        return "the streamed self-check's verdict differs from the one in memory";
    return std::nullopt;
}

// The end of each command of a log's stream, up to its end command or a
// command the walk would refuse, with the command's first byte.
struct CommandEnd {
    std::size_t pos;
    std::uint8_t command;
};

inline std::vector<CommandEnd> commandEnds(std::span<const std::uint8_t> vgm)
{
    std::vector<CommandEnd> ends;
    if (vgm.size() < vgm::kDataOffsetField + 4)
        return ends;
    for (std::size_t pos = vgm::readLe32(vgm, vgm::kDataOffsetField) + std::size_t{vgm::kDataOffsetField};
         pos < vgm.size();) {
        const std::uint8_t command = vgm[pos];
        const std::uint64_t length = vgm::commandLength(vgm.subspan(pos));
        if (command == vgm::kEndCommand || length == 0 || length > vgm.size() - pos)
            break;
        pos += static_cast<std::size_t>(length);
        ends.push_back({pos, command});
    }
    return ends;
}

// A log handed to the in-order pack a part at a time, as -prune's pack takes
// its log while it is pruned: each part ends after every `step`-th command
// that is not a DAC command, where the walk may stop with nothing pending.
// The loop point is told at once (`loopEarly`), or only to a part that
// reaches past it.
class PartedInput {
public:
    static constexpr bool kGrows = true;

    PartedInput(std::span<const std::uint8_t> log, std::size_t step, bool loopEarly) : log_(log), loopEarly_(loopEarly)
    {
        std::size_t k = 0;
        for (const CommandEnd& end : commandEnds(log))
            if ((end.command & 0xF0) != 0x80 && ++k % step == 0)
                cuts_.push_back(end.pos);
        if (const std::uint32_t offset = vgm::readLe32(log, vgm::kLoopOffsetField); offset != 0)
            loopPos_ = offset + vgm::kLoopOffsetField;
    }

    [[nodiscard]] packing::InputSoFar await(std::size_t from) const
    {
        ++parts_;
        const auto next = std::upper_bound(cuts_.begin(), cuts_.end(), from);
        if (next == cuts_.end())
            return packing::InputSoFar{log_, loopPos_, true};
        const std::span<const std::uint8_t> part = log_.first(*next);
        return packing::InputSoFar{part, loopEarly_ || loopPos_ < part.size() ? loopPos_ : 0, false};
    }

    [[nodiscard]] std::size_t parts() const noexcept { return parts_; }

private:
    std::span<const std::uint8_t> log_;
    bool loopEarly_;
    std::vector<std::size_t> cuts_;
    std::uint32_t loopPos_ = 0;
    mutable std::size_t parts_ = 0;
};

// A 1.50 log packed in parts (`source`) into `sink`, with the mode's plain
// codec and the self-check, as -prune's pack of a log still being pruned.
inline Result<PackSummary> packInParts(std::span<const std::uint8_t> vgm, PackMode mode, const PartedInput& source,
                                       PackSink& sink, std::size_t pieceBytes)
{
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return layout.error();
    ThreadPool pool(1);
    const ProgressFn none;
    if (mode == PackMode::RunLength) {
        packing::PackFinisher finisher(vgm, layout.value(), mode, true, sink);
        return packing::packInOrder<RleCodec>(vgm, source, layout.value(), none, finisher, pool, pieceBytes);
    }
    packing::PackFinisher finisher(vgm, layout.value(), mode, true, sink);
    return packing::packInOrder<DictCodec>(vgm, source, layout.value(), none, finisher, pool, pieceBytes);
}

// A 1.50 log that packs whole (without -best) packs in parts to the same
// bytes and verdict, wherever they end (a step the input picks).
inline Failure checkPackInParts(std::span<const std::uint8_t> vgm, PackMode mode, const Result<PackedFile>& whole)
{
    if (!whole || vgm::readLe32(vgm, vgm::kVersionField) != vgm::kVersion150)
        return std::nullopt;
    RecordingSink sink;  // lends no memory: pieces go out while the parts are walked
    const PartedInput source(vgm, 1 + vgm.size() % 5, vgm.size() % 2 == 0);
    const Result<PackSummary> parted = packInParts(vgm, mode, source, sink, 1 + vgm.size() % 61);
    if (!parted)
        return "packing in parts refuses what packing whole took: " + parted.error().message;
    if (sink.overrun || sink.file != whole.value().bytes)
        return "packing in parts gives other bytes than packing whole";
    if (parted.value().mismatchOffset != whole.value().mismatchOffset)
        return "packing in parts gives another self-check verdict";
    return std::nullopt;
}

// Packs; a file packed without a warning must unpack to the input (its EOF
// offset aside: the packer writes the true one), or for a version other than
// 1.50 to the 1.50 log it makes. Streamed packing must agree. `packed` gets
// the result.
inline Failure checkPackWith(std::span<const std::uint8_t> vgm, PackOptions options, Result<PackedFile>& packed)
{
    const PackMode mode = options.mode;
    unsigned dots = 0;
    options.progress = [&dots] { ++dots; };
    packed = pack(vgm, options);
    if (dots > 10)
        return "progress bar drew " + std::to_string(dots) + " characters";
    if (Failure streamed = checkStreamedPack(vgm, options, packed))
        return streamed;
    if (Failure parted = options.best ? std::nullopt : checkPackInParts(vgm, mode, packed))
        return parted;
    if (!packed)
        return checkErrorLine(packed.error(), "pack");
    if (dots != 10)
        return "a packed file drew " + std::to_string(dots) + " progress characters, not 10";

    const std::vector<std::uint8_t>& bytes = packed.value().bytes;
    if (bytes.size() < vgm::kMinHeaderSize)
        return "packed file shorter than a header";
    if (vgm::readLe32(bytes, vgm::kEofOffsetField) != bytes.size() - vgm::kEofOffsetField)
        return "packed EOF offset is not the size - 4";
    if (vgm::readLe32(bytes, vgm::kVersionField) != vgm::kVersionPacked)
        return "packed version is not 0x151";

    const std::optional<std::uint32_t> warned = packed.value().mismatchOffset;
    Result<std::vector<std::uint8_t>> restored = unpack(bytes, mode);
    if (warned)
        return restored ? std::nullopt : checkErrorLine(restored.error(), "unpack of a warned file");
    if (!restored)
        return std::string("packed without a warning in ") + modeName(mode) +
               ", but unpack refuses it: " + restored.error().message;
    const std::vector<std::uint8_t>& back = restored.value();
    std::vector<std::uint8_t> normalised;
    if (vgm::readLe32(vgm, vgm::kVersionField) != vgm::kVersion150) {
        Result<vgm::NormalisedLog> log = vgm::normalise(vgm);
        if (!log)
            return "pack() packs a log that normalise() refuses: " + log.error().message;
        if (log.value().warnings != packed.value().warnings)
            return "pack() warns otherwise than normalise()";
        normalised = std::move(log.value().bytes);
        vgm = normalised;
    }
    if (back.size() != vgm.size())
        return std::string("round trip in ") + modeName(mode) + " changes the size from " + std::to_string(vgm.size()) +
               " to " + std::to_string(back.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
        const bool eofField = i >= vgm::kEofOffsetField && i < vgm::kEofOffsetField + 4;
        if (!eofField && back[i] != vgm[i])
            return std::string("round trip in ") + modeName(mode) + " differs at offset " + std::to_string(i);
    }
    return std::nullopt;
}

inline Failure checkPack(std::span<const std::uint8_t> vgm, PackMode mode)
{
    PackOptions options;
    options.mode = mode;
    Result<PackedFile> packed = Error{};
    return checkPackWith(vgm, options, packed);
}

// -best in either mode, with a short search on two threads: everything
// checkPack asks, and never larger than the mode without it, nor refusing
// anything else.
inline Failure checkPackBest(std::span<const std::uint8_t> vgm)
{
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        PackOptions options;
        options.mode = mode;
        Result<PackedFile> plain = pack(vgm, options);
        options.best = true;
        options.searchTries = 64;
        options.threads = 2;
        Result<PackedFile> best = Error{};
        if (Failure failure = checkPackWith(vgm, options, best))
            return std::string("-best in ") + modeName(mode) + ": " + *failure;
        if (best.ok() != plain.ok() || (!best && best.error().message != plain.error().message))
            return std::string("-best in ") + modeName(mode) + " refuses otherwise than the mode alone";
        if (best && best.value().bytes.size() > plain.value().bytes.size())
            return std::string("-best in ") + modeName(mode) + " is larger than the mode alone";
    }
    return std::nullopt;
}

// Makes a log of any version the 1.50 log the packer sees: errors are
// single lines; a result is a 1.50 log with its data at 0x40, made the same
// way twice, that the play model plays as it plays the input, from the start
// and on a replay of the loop. The bound keeps a stream that loops over long
// waits from growing past what a fuzzer can afford.
inline Failure checkNormalise(std::span<const std::uint8_t> vgm, std::uint64_t maxBytes = std::uint64_t{1} << 22)
{
    const Result<vgm::NormalisedLog> log = vgm::normalise(vgm, maxBytes);
    if (!log)
        return checkErrorLine(log.error(), "normalise");
    const std::vector<std::uint8_t>& bytes = log.value().bytes;
    if (bytes.size() > maxBytes)
        return "normalise() gives more than its bound";
    const Result<VgmLayout> layout = readHeader(bytes);
    if (!layout)
        return "the normalised log is refused: " + layout.error().message;
    if (vgm::readLe32(bytes, vgm::kVersionField) != vgm::kVersion150 || layout.value().dataStart != 0x40)
        return "the normalised log is no 1.50 log with its data at 0x40";
    for (const std::string& warning : log.value().warnings)
        if (warning.rfind("Warning: ", 0) != 0 || warning.find('\n') != std::string::npos)
            return "a warning that is not one \"Warning: \" line: " + warning;
    const Result<vgm::NormalisedLog> again = vgm::normalise(vgm, maxBytes);
    if (!again || again.value().bytes != bytes || again.value().warnings != log.value().warnings)
        return "normalise() gives another result the second time";
    const auto compared = vgm::compareSound(vgm, bytes, 1);
    if (!compared)
        return "the play model refuses what normalise() took: " + compared.error().message;
    if (compared.value())
        return "the normalised log sounds different from event " + std::to_string(compared.value()->index);
    return std::nullopt;
}

// -prune in both modes: the pruned log plays as the input does in the play
// model, pruning it again changes nothing, the packed file gives back a log
// that sounds the same, never larger than without -prune; what the step
// refuses is one line.
inline Failure checkPackPrune(std::span<const std::uint8_t> vgm)
{
    if (!readHeader(vgm))
        return std::nullopt;  // the header checks are packing's, fuzzed there
    // The step sees 1.50 logs only: a later version's is normalised first, as
    // pack() does. The bound keeps a stream looping over long waits from
    // growing past what a fuzzer can afford; normalise's own refusals are
    // fuzzed by its target.
    std::vector<std::uint8_t> normalised;
    std::span<const std::uint8_t> log = vgm;
    if (vgm::readLe32(vgm, vgm::kVersionField) != vgm::kVersion150) {
        Result<vgm::NormalisedLog> rewritten = vgm::normalise(vgm, std::uint64_t{1} << 22);
        if (!rewritten)
            return std::nullopt;
        normalised = std::move(rewritten.value().bytes);
        log = normalised;
    }
    const Result<vgm::PrunedLog> pruned = vgm::prune(log);
    if (!pruned)
        return checkErrorLine(pruned.error(), "prune");
    const Result<std::optional<vgm::SoundDifference>> same = vgm::compareSound(log, pruned.value().bytes);
    if (!same)
        return "the play model refuses what prune took: " + same.error().message;
    if (same.value())
        return "the pruned log sounds different from event " + std::to_string(same.value()->index) + " on";
    const Result<vgm::PrunedLog> again = vgm::prune(pruned.value().bytes);
    if (!again || again.value().bytes != pruned.value().bytes)
        return std::string("pruning the pruned log changes it");
    if (readHeader(pruned.value().bytes)) {
        // What -prune tells of its rivals' run-length packs is what they write.
        const vgm::PrunedLog unfolded = vgm::unfold(pruned.value());
        for (const bool best : {false, true}) {
            const auto packedSize = [best](std::span<const std::uint8_t> bytes) -> std::int64_t {
                const Result<VgmLayout> layout = readHeader(bytes);
                PackOptions quiet;
                quiet.selfCheck = false;
                quiet.best = best;
                CountingSink sink;
                if (!layout || !pack(bytes, layout.value(), quiet, sink))
                    return -1;
                return static_cast<std::int64_t>(sink.size());
            };
            const packing::RivalDeltas deltas = packing::runLengthRivalDeltas(pruned.value(), best);
            const std::int64_t folded = packedSize(pruned.value().bytes);
            // An unfolded log whose header is refused (a GD3 offset into the
            // stream that too few bytes follow) is no candidate.
            if (folded < 0 || folded + deltas.input != packedSize(log) ||
                (readHeader(unfolded.bytes) && folded + deltas.unfolded != packedSize(unfolded.bytes)))
                return std::string("the rivals' run-length sizes told from the folded log's are not what they pack to") +
                       (best ? " (-best)" : "");
        }
    }

    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        PackOptions options;
        options.mode = mode;
        options.threads = 2;
        const Result<PackedFile> plain = pack(vgm, options);
        options.prune = true;
        unsigned dots = 0;
        options.progress = [&dots] { ++dots; };
        const Result<PackedFile> packed = pack(vgm, options);
        if (!packed)
            return std::string("-prune in ") + modeName(mode) + " refuses what prune took: " + packed.error().message;
        if (dots != 10)
            return "-prune drew " + std::to_string(dots) + " progress characters, not 10";
        if (!plain || packed.value().bytes.size() > plain.value().bytes.size())
            return std::string("-prune in ") + modeName(mode) + " is larger than the mode alone";
        if (packed.value().mismatchOffset)
            continue;  // an input holding code bytes: nothing comes back for sure
        const Result<std::vector<std::uint8_t>> back = unpack(packed.value().bytes, mode);
        if (!back)
            return std::string("-prune in ") + modeName(mode) + ": unpack refuses it: " + back.error().message;
        const Result<std::optional<vgm::SoundDifference>> heard = vgm::compareSound(log, back.value());
        if (!heard || heard.value())
            return std::string("-prune in ") + modeName(mode) + ": what comes back sounds different";
    }
    return std::nullopt;
}

// Unpacks anything: errors are single lines, and the self-check agrees with
// unpack() on what it restored.
inline Failure checkUnpack(std::span<const std::uint8_t> packed)
{
    for (const std::optional<PackMode> mode :
         {std::optional<PackMode>{}, std::optional{PackMode::RunLength}, std::optional{PackMode::Dictionary}}) {
        Result<std::vector<std::uint8_t>> restored = unpack(packed, mode);
        if (!restored) {
            if (Failure f = checkErrorLine(restored.error(), "unpack"))
                return f;
            continue;
        }
        const PackMode used = mode.value_or(detectPackMode(packed));
        std::vector<std::uint8_t>& back = restored.value();
        if (const auto at = firstMismatch(packed, used, back))
            return std::string("firstMismatch disagrees with unpack in ") + modeName(mode) + " at offset " +
                   std::to_string(*at);
        // The self-check must see any change: one byte flipped (the EOF
        // offset aside, which it takes from the restored file), or one cut off.
        const std::size_t k = (packed.size() * 7919u + packed[packed.size() / 2]) % back.size();
        if (k < vgm::kEofOffsetField || k >= vgm::kEofOffsetField + 4) {
            back[k] ^= 0x01;
            const auto at = firstMismatch(packed, used, back);
            if (!at || *at > k)
                return std::string("firstMismatch misses a flipped byte at ") + std::to_string(k) + " in " +
                       modeName(mode);
            back[k] ^= 0x01;
        }
        back.pop_back();
        if (!firstMismatch(packed, used, back))
            return std::string("firstMismatch misses a restored file one byte short in ") + modeName(mode);
    }
    return std::nullopt;
}

// Inflates; the result is exact about the cap: it fits a cap of its own size
// and is refused by one byte less.
inline Failure checkGzip(std::span<const std::uint8_t> gz, std::uint64_t cap)
{
    (void)isGzip(gz);
    Result<ByteBuffer> inflated = inflateGzip(gz, "fuzz.vgz", cap);
    if (!inflated)
        return checkErrorLine(inflated.error(), "inflateGzip");
    const ByteBuffer& bytes = inflated.value();
    if (bytes.size() > cap)
        return "inflated " + std::to_string(bytes.size()) + " bytes past the cap of " + std::to_string(cap);
    Result<ByteBuffer> exact = inflateGzip(gz, "fuzz.vgz", bytes.size());
    if (!exact || !(exact.value() == bytes))
        return "a cap of exactly the inflated size is refused or gives other bytes";
    if (!bytes.empty()) {
        Result<ByteBuffer> under = inflateGzip(gz, "fuzz.vgz", bytes.size() - 1);
        if (under)
            return "a cap one byte short still inflates";
        if (under.error().message.find("inflates to more than") == std::string::npos)
            return "a cap one byte short gives another error: " + under.error().message;
    }
    return std::nullopt;
}

// The cap the gzip target runs with: small enough for the RSS limit, big
// enough for every seed.
inline constexpr std::uint64_t kFuzzInflateCap = std::uint64_t{16} << 20;

}  // namespace chipcrush::fuzz
