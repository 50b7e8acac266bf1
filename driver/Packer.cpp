#include "chipcrush/Packer.h"

#include <cinttypes>
#include <optional>
#include <type_traits>

#include "codec/OptimalRle.h"
#include "codec/RleCodec.h"
#include "common/ThreadPool.h"
#include "driver/BestProgress.h"
#include "driver/FedPack.h"
#include "driver/InOrderPack.h"
#include "driver/PackFinisher.h"
#include "driver/PruneStep.h"
#include "driver/SegmentedPack.h"
#include "driver/StreamWalk.h"
#include "search/DictionarySearch.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/Normalise.h"
#include "vgm/VgmHeader.h"

namespace chipcrush {

namespace {

using namespace packing;

// Packs with `ConcreteCodec`, the one place the mode is decided: in
// segments side by side when the pool has threads for them and the stream
// more than one piece, else in stream order. The run-length codecs hold
// nothing across a cut after a non-DAC command, and DictParseCodec only the
// dictionary it is given, so they go in segments from the data start;
// DictCodec builds its dictionary as it goes, so it packs in order until
// that is full (packInOrder()). Either way the pieces go to one finisher.
template <class ConcreteCodec, class... CodecArgs>
Result<PackSummary> packAs(std::span<const std::uint8_t> in, const VgmLayout& layout, const ProgressFn& progress,
                           bool selfCheck, PackSink& sink, ThreadPool& pool, std::size_t pieceBytes,
                           const CodecArgs&... codecArgs)
{
    PackFinisher finisher(in, layout, modeOf<ConcreteCodec>(), selfCheck, sink);
    if constexpr (!std::is_same_v<ConcreteCodec, DictCodec>) {
        if (segmentsPay(in, layout.dataStart, pool, pieceBytes) &&
            pool.start(segmentThreads(in, layout.dataStart, pool, pieceBytes))) {
            finisher.start();
            ProgressBar bar(progress, layout.fileSize);
            return packInSegments(in, layout, layout.dataStart, bar, progress, finisher.unmetLoop(), finisher, pool,
                                  pieceBytes, [&](OutputBuffer& out) { return ConcreteCodec(out, codecArgs...); });
        }
    }
    return packInOrder<ConcreteCodec>(in, WholeInput{in, layout}, layout, progress, finisher, pool, pieceBytes,
                                      codecArgs...);
}

// The size of the packed file `ConcreteCodec` makes, without its bytes.
template <class ConcreteCodec, class... CodecArgs>
Result<std::uint64_t> packedSize(std::span<const std::uint8_t> in, const VgmLayout& layout, ThreadPool& pool,
                                 const CodecArgs&... codecArgs)
{
    CountingSink sink;
    const ProgressFn none;
    const Result<PackSummary> packed =
        packAs<ConcreteCodec>(in, layout, none, false, sink, pool, kPackPieceBytes, codecArgs...);
    if (!packed)
        return packed.error();
    return packed.value().size;
}

// -best in dictionary mode: one walk gathers the stretches and the search
// picks the dictionary. Nothing when the plain codec's file is no larger
// than the one the chosen dictionary gives, so that -best never loses.
Result<std::optional<DictionaryNibbles>> chosenDictionary(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                                          const PackOptions& options, ThreadPool& pool,
                                                          BestProgress& progress)
{
    DictionaryNibbles dictionary;
    {
        // The table goes before the packs below: it holds up to one copy of
        // the input's DAC commands.
        StretchTable table;
        {
            // What the walk writes is gone before the search: it only gathers.
            OutputBuffer unused;
            StretchCollector collector(unused, table);
            const ProgressFn none;
            ProgressBar silent(none, layout.fileSize);
            WholeWalk whole;
            if (Result<WalkEnd> walked = walkStream(in, layout, collector, unused, silent, whole); !walked)
                return walked.error();
        }
        table.seal();
        dictionary = chooseDictionary(table, {.tries = options.searchTries,
                                              .threads = pool.size(),
                                              .seed = 1,
                                              .progress = [&](std::uint64_t done,
                                                              std::uint64_t total) { progress.search(done, total); },
                                              .pool = &pool})
                         .dictionary;
    }
    // Only the sizes are compared: no packed file is held.
    const Result<std::uint64_t> best = packedSize<DictParseCodec>(in, layout, pool, dictionary);
    if (!best)
        return best.error();
    const Result<std::uint64_t> plain = packedSize<DictCodec>(in, layout, pool);
    if (!plain)
        return plain.error();
    if (best.value() < plain.value())
        return std::optional<DictionaryNibbles>(dictionary);
    return std::optional<DictionaryNibbles>();
}

// Packs with the codec of the options' mode and -best: `run` is called with
// a codec type tag, the progress hook to pack with and the codec's extra
// arguments.
template <class Run>
Result<PackSummary> withChosenCodec(std::span<const std::uint8_t> in, const VgmLayout& layout,
                                    const PackOptions& options, ThreadPool& pool, Run run)
{
    if (options.mode == PackMode::RunLength)
        return options.best ? run(std::type_identity<OptimalRleCodec>{}, options.progress)
                            : run(std::type_identity<RleCodec>{}, options.progress);
    if (!options.best)
        return run(std::type_identity<DictCodec>{}, options.progress);
    // One bar across the search and the pack.
    BestProgress progress(options.progress);
    const Result<std::optional<DictionaryNibbles>> dictionary = chosenDictionary(in, layout, options, pool, progress);
    if (!dictionary)
        return dictionary.error();
    const ProgressFn packing = progress.packHook();
    if (!dictionary.value())
        return run(std::type_identity<DictCodec>{}, packing);
    return run(std::type_identity<DictParseCodec>{}, packing, *dictionary.value());
}

// A 1.50 log without -prune, packed into `sink`.
Result<PackSummary> packLog(std::span<const std::uint8_t> vgm, const VgmLayout& layout, const PackOptions& options,
                            PackSink& sink, std::size_t pieceBytes)
{
    ThreadPool pool(options.threads);
    return withChosenCodec(
        vgm, layout, options, pool,
        [&]<class Codec, class... Args>(std::type_identity<Codec>, const ProgressFn& progress, const Args&... args) {
            return packAs<Codec>(vgm, layout, progress, options.selfCheck, sink, pool, pieceBytes, args...);
        });
}

// A log being pruned, as the pass makes it final.
struct FedInput {
    static constexpr bool kGrows = true;
    const vgm::PruneFeed& feed;
    [[nodiscard]] InputSoFar await(std::size_t from) const
    {
        const vgm::PruneFeed::Part part = feed.await(from);
        return InputSoFar{part.bytes, part.loopPos, part.whole, part.ended && !part.whole};
    }
};

}  // namespace

Result<PackSummary> packing::packFed(const vgm::PruneFeed& feed, std::span<const std::uint8_t> in,
                                     const VgmLayout& layout, const PackOptions& options, PackSink& sink)
{
    PackOptions plain = options;
    plain.best = false;
    ThreadPool pool(1);
    return withChosenCodec(
        in, layout, plain, pool,
        [&]<class Codec, class... Args>(std::type_identity<Codec>, const ProgressFn& progress, const Args&... args) {
            // Until the pass ends, the fed log's header is the input's.
            PackFinisher finisher(in, layout, modeOf<Codec>(), plain.selfCheck, sink);
            return packInOrder<Codec>(in, FedInput{feed}, layout, progress, finisher, pool, kPackPieceBytes, args...);
        });
}

namespace {

// A log of another version than 1.50 is packed as the 1.50 log it makes:
// `pack` is called with that log and its layout, and the warnings of the
// step join its result. A 1.50 log never comes here.
template <class Packed, class PackIt> Result<Packed> packNormalised(std::span<const std::uint8_t> vgm, PackIt pack)
{
    Result<vgm::NormalisedLog> normalised = vgm::normalise(vgm);
    if (!normalised)
        return normalised.error();
    const std::vector<std::uint8_t>& log = normalised.value().bytes;
    const Result<VgmLayout> layout = readHeader(log);
    if (!layout)
        return layout.error();
    Result<Packed> packed = pack(std::span<const std::uint8_t>(log), layout.value());
    if (packed)
        packed.value().warnings = std::move(normalised.value().warnings);
    return packed;
}

bool isVersion150(std::span<const std::uint8_t> vgm)
{
    return vgm.size() < vgm::kVersionEnd || vgm::readLe32(vgm, vgm::kVersionField) == vgm::kVersion150;
}

}  // namespace

std::string selfCheckWarning(std::uint32_t mismatchOffset)
{
    // The header fields that the restored header recomputes; a stream
    // offset always lies past the header.
    if (mismatchOffset == vgm::kLoopOffsetField)
        return message<Msg::LoopOffsetNotKept>(vgm::kLoopOffsetField);
    if (mismatchOffset == vgm::kGd3OffsetField)
        return message<Msg::Gd3OffsetNotKept>(vgm::kGd3OffsetField);
    return message<Msg::InputNotKept>(mismatchOffset);
}

std::optional<Error> checkInputStart(std::span<const std::uint8_t> start)
{
    return vgm::checkVersion(start, vgm::kTakenVersions, vgm::unsupportedVersion);
}

Result<VgmLayout> readHeader(std::span<const std::uint8_t> vgm)
{
    const Result<std::uint32_t> dataStart = vgm::checkHeader(vgm, vgm::kTakenVersions, vgm::unsupportedVersion);
    if (!dataStart)
        return dataStart.error();
    if (!isVersion150(vgm))
        if (std::optional<Error> foreign = vgm::checkConsoleHeader(vgm, dataStart.value()))
            return *std::move(foreign);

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
    if (!isVersion150(vgm))
        return packNormalised<PackedFile>(vgm, [&](std::span<const std::uint8_t> log, const VgmLayout& logLayout) {
            return pack(log, logLayout, options);
        });
    MemorySink sink;
    if (options.prune) {
        sink.reserve(vgm.size() + format::kDictionaryBlockSize);
        const Result<PackSummary> packed = packPruned(vgm, layout, options, sink);
        if (!packed)
            return packed.error();
        return PackedFile{
            .bytes = sink.release(), .mismatchOffset = packed.value().mismatchOffset, .pruned = packed.value().pruned};
    }
    // Packing never grows the stream, so one allocation holds it all, the
    // dictionary block included.
    sink.reserve(vgm.size() + format::kDictionaryBlockSize);
    const Result<PackSummary> packed = packLog(vgm, layout, options, sink, kPackPieceBytes);
    if (!packed)
        return packed.error();
    return PackedFile{sink.release(), packed.value().mismatchOffset};
}

Result<PackSummary> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout, const PackOptions& options,
                         PackSink& sink, std::size_t pieceBytes)
{
    if (!isVersion150(vgm))
        return packNormalised<PackSummary>(vgm, [&](std::span<const std::uint8_t> log, const VgmLayout& logLayout) {
            return pack(log, logLayout, options, sink, pieceBytes);
        });
    if (options.prune)
        return packPruned(vgm, layout, options, sink);
    return packLog(vgm, layout, options, sink, pieceBytes);
}

Result<PackedFile> pack(std::span<const std::uint8_t> vgm, const PackOptions& options)
{
    const Result<VgmLayout> layout = readHeader(vgm);
    if (!layout)
        return layout.error();
    return pack(vgm, layout.value(), options);
}

}  // namespace chipcrush
