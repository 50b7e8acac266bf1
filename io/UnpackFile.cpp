#include "io/UnpackFile.h"

#include "chipcrush/Unpacker.h"
#include "io/Console.h"
#include "io/FileIo.h"
#include "vgm/Messages.h"

namespace chipcrush {

namespace {

const char* modeName(PackMode mode)
{
    return messageText(mode == PackMode::RunLength ? Msg::ModeRunLength : Msg::ModeDictionary);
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
    print<Msg::UnpackingName>(console, inputName.c_str(), modeName(packMode));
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
        print<Msg::UnpackSizes>(console, inputSize, bytes.size());
        // A switch against what the file looks like is obeyed (a run-length
        // file may begin with a block that reads as the dictionary), but the
        // bytes may be wrong: say what the file looks like.
        if (packMode != detected)
            print<Msg::ModeLooksOther>(
                console, inputName.c_str(), modeName(detected), modeName(packMode),
                messageText(packMode == PackMode::RunLength ? Msg::ModeRunLengthSwitch : Msg::ModeDictionarySwitch),
                messageText(detected == PackMode::Dictionary ? Msg::LooksDictionary : Msg::LooksNoDictionary));
    });
}

}  // namespace chipcrush
