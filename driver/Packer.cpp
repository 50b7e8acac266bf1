#include "chipcrush/Packer.h"

#include <cinttypes>
#include <optional>
#include <type_traits>

#include "codec/OptimalRle.h"
#include "codec/RleCodec.h"
#include "driver/BestProgress.h"
#include "driver/OutputAssembly.h"
#include "driver/ParallelPack.h"
#include "driver/PruneStep.h"
#include "driver/StreamWalk.h"
#include "driver/StreamedOutput.h"
#include "search/DictionarySearch.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"
#include "vgm/Normalise.h"
#include "vgm/VgmHeader.h"

namespace chipcrush {

namespace {

using namespace packing;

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
                                                          const PackOptions& options, BestProgress& progress)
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
            WholeOutput whole;
            if (Result<WalkEnd> walked = walkStream(in, layout, collector, unused, silent, whole); !walked)
                return walked.error();
        }
        table.seal();
        dictionary = chooseDictionary(table, {.tries = options.searchTries,
                                              .threads = options.threads != 0 ? options.threads : availableCores(),
                                              .seed = 1,
                                              .progress = [&](std::uint64_t done,
                                                              std::uint64_t total) { progress.search(done, total); }})
                         .dictionary;
    }
    PackOptions quiet = options;
    quiet.selfCheck = false;
    quiet.progress = nullptr;
    // One packed file in hand at a time: only their sizes are compared.
    const auto packedSize = [&](auto packed) -> Result<std::size_t> {
        if (!packed)
            return packed.error();
        return packed.value().bytes.size();
    };
    const Result<std::size_t> best = packedSize(packWith<DictParseCodec>(in, layout, quiet, dictionary));
    if (!best)
        return best.error();
    const Result<std::size_t> plain = packedSize(packWith<DictCodec>(in, layout, quiet));
    if (!plain)
        return plain.error();
    if (best.value() < plain.value())
        return std::optional<DictionaryNibbles>(dictionary);
    return std::optional<DictionaryNibbles>();
}

// Packs with the codec of the options' mode and -best: `run` is called with
// a codec type tag, the options to pack with and the codec's extra arguments.
template <class Run>
auto packChosen(std::span<const std::uint8_t> in, const VgmLayout& layout, const PackOptions& options, Run run)
    -> decltype(run(std::type_identity<RleCodec>{}, options))
{
    if (options.mode == PackMode::RunLength)
        return options.best ? run(std::type_identity<OptimalRleCodec>{}, options)
                            : run(std::type_identity<RleCodec>{}, options);
    if (!options.best)
        return run(std::type_identity<DictCodec>{}, options);
    // One bar across the search and the pack.
    BestProgress progress(options.progress);
    const Result<std::optional<DictionaryNibbles>> dictionary = chosenDictionary(in, layout, options, progress);
    if (!dictionary)
        return dictionary.error();
    PackOptions packing = options;
    packing.progress = progress.packHook();
    if (!dictionary.value())
        return run(std::type_identity<DictCodec>{}, packing);
    return run(std::type_identity<DictParseCodec>{}, packing, *dictionary.value());
}

}  // namespace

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
    if (options.prune)
        return packPruned(vgm, layout, options);
    return packChosen(
        vgm, layout, options,
        [&]<class Codec, class... Args>(std::type_identity<Codec>, const PackOptions& packing, const Args&... args) {
            return packWith<Codec>(vgm, layout, packing, args...);
        });
}

Result<PackSummary> pack(std::span<const std::uint8_t> vgm, const VgmLayout& layout, const PackOptions& options,
                         PackSink& sink, std::size_t pieceBytes)
{
    if (!isVersion150(vgm))
        return packNormalised<PackSummary>(vgm, [&](std::span<const std::uint8_t> log, const VgmLayout& logLayout) {
            return pack(log, logLayout, options, sink, pieceBytes);
        });
    if (options.prune) {
        // Several logs are packed to find the smallest: the one kept goes to the sink whole.
        Result<PackedFile> packed = packPruned(vgm, layout, options);
        if (!packed)
            return packed.error();
        sink.append(packed.value().bytes);
        return PackSummary{.size = packed.value().bytes.size(),
                           .mismatchOffset = packed.value().mismatchOffset,
                           .pruned = packed.value().pruned};
    }
    return packChosen(
        vgm, layout, options,
        [&]<class Codec, class... Args>(std::type_identity<Codec>, const PackOptions& packing, const Args&... args) {
            return streamChosen<Codec>(vgm, layout, packing, sink, pieceBytes, args...);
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
