#include "io/UnpackFile.h"

#include "chipcrush/Unpacker.h"
#include "io/Console.h"
#include "io/FileIo.h"

namespace chipcrush {

namespace {

const char* modeName(PackMode mode)
{
    return mode == PackMode::RunLength ? "run-length" : "dictionary";
}

}  // namespace

bool unpackFile(const std::string& inputName, const std::string& outputName, std::optional<PackMode> mode,
                std::FILE* console)
{
    Result<ByteBuffer> input = readInputFile(inputName, checkPackedStart);
    if (!input)
        return reportFailure(console, input.error());

    const PackMode detected = detectPackMode(input.value());
    const PackMode packMode = mode.value_or(detected);
    std::fprintf(console, "Unpacking %s (%s mode):\n", inputName.c_str(), modeName(packMode));
    Result<std::vector<std::uint8_t>> restored = unpack(input.value(), packMode);
    if (std::optional<Error> changed = inputChanged(input.value(), inputName))
        return reportFailure(console, *changed);
    if (!restored)
        return reportFailure(console, restored.error());

    const std::vector<std::uint8_t>& bytes = restored.value();
    const std::size_t inputSize = input.value().size();
    input.value() = ByteBuffer();  // not needed any more: lower the peak while writing

    const std::span<const std::uint8_t> parts[] = {bytes};
    return writeOutputAndReport(outputName, parts, console, [&] {
        std::fprintf(console, "Input size: %zu bytes, output size: %zu bytes\n", inputSize, bytes.size());
        // A switch against what the file looks like is obeyed (a run-length
        // file may begin with a block that reads as the dictionary), but the
        // bytes may be wrong: say what the file looks like.
        if (packMode != detected)
            std::fprintf(console, "Warning: %s looks %s packed, not %s packed as %s says (%s)\n", inputName.c_str(),
                         modeName(detected), modeName(packMode), packMode == PackMode::RunLength ? "-1" : "-2",
                         detected == PackMode::Dictionary ? "its data start holds the dictionary block"
                                                          : "its data start holds no dictionary block of DAC commands");
    });
}

}  // namespace chipcrush
