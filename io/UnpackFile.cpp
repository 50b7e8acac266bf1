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

    const PackMode packMode = mode.value_or(detectPackMode(input.value()));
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
    });
}

}  // namespace chipcrush
