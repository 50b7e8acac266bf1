#include "io/PackFile.h"

#include <cinttypes>

#include "driver/Packer.h"
#include "io/FileIo.h"

namespace chipcrush {

namespace {

constexpr int kProgressCharacter = 0xB1;  // written raw, no translation

bool fail(std::FILE* console, const Error& error)
{
    std::fprintf(console, "%s\n", error.message.c_str());
    return false;
}

}  // namespace

bool packFile(const std::string& inputName, const std::string& outputName, PackOptions options, std::FILE* console)
{
    Result<std::vector<std::uint8_t>> input = readInputFile(inputName);
    if (!input)
        return fail(console, input.error());
    if (Result<VgmLayout> layout = readHeader(input.value()); !layout)
        return fail(console, layout.error());

    std::fprintf(console, "Packing %s:", inputName.c_str());
    std::fflush(console);
    options.progress = [console] {
        std::fputc(kProgressCharacter, console);
        std::fflush(console);
    };
    Result<PackedFile> packed = pack(input.value(), options);
    if (!packed)
        return fail(console, packed.error());  // on the progress line, after the characters drawn

    const std::vector<std::uint8_t>& bytes = packed.value().bytes;
    std::fprintf(console, "\nInput size: %zu bytes, output size: %zu bytes\n", input.value().size(), bytes.size());
    if (const auto offset = packed.value().mismatchOffset)
        std::fprintf(console,
                     "Warning: the packed file does not give back the input from offset 0x%" PRIX32
                     " on (the input holds bytes that read as packed codes)\n",
                     *offset);
    input = std::vector<std::uint8_t>{};  // not needed any more: lower the peak while writing

    const std::span<const std::uint8_t> parts[] = {bytes};
    if (const std::optional<Error> error = writeOutputFile(outputName, parts))
        return fail(console, *error);
    return true;
}

}  // namespace chipcrush
