#include "io/PackFile.h"

#include <cinttypes>

#include "driver/PackSink.h"
#include "driver/PackThreads.h"
#include "io/Console.h"
#include "io/FileIo.h"
#include "io/OutputFile.h"
#include "vgm/Messages.h"

namespace chipcrush {

namespace {

constexpr int kProgressCharacter = 0xB1;  // written raw, no translation

// The output file as a packing sink. A failed write is kept for the report
// (printed in place of the size line, where a run that writes at the end
// prints it) and ends the writing; packing goes on.
class OutputFileSink final : public PackSink {
public:
    explicit OutputFileSink(OutputFile& file) : file_(file) {}

    void append(std::span<const std::uint8_t> bytes) override
    {
        if (!error_)
            error_ = file_.append(bytes);
    }
    void writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) override
    {
        if (!error_)
            error_ = file_.writeAt(offset, bytes);
    }
    void settle() override
    {
        if (!error_)
            error_ = file_.settle();
    }
    void restart() override
    {
        if (!error_)
            error_ = file_.restart();
    }
    [[nodiscard]] const std::optional<Error>& error() const noexcept { return error_; }

private:
    OutputFile& file_;
    std::optional<Error> error_;
};

// The progress line is ended before the output is committed, so that the
// size line or the error line that follows begins a line of its own.
void endProgressLine(std::FILE* console)
{
    std::fputc('\n', console);
}

// The warnings of a log of a later version (what it held that a 1.50 log
// cannot) come first: they are about the input.
void printReport(std::FILE* console, std::size_t inputSize, std::uint64_t outputSize,
                 std::optional<std::uint32_t> mismatchOffset, const std::vector<std::string>& warnings,
                 const std::optional<PruneReport>& pruned)
{
    for (const std::string& warning : warnings)
        std::fprintf(console, "%s\n", warning.c_str());
    print<Msg::PackSizes>(console, inputSize, outputSize);
    if (pruned)
        print<Msg::PruneSizes>(console, pruned->writes, pruned->waits, pruned->bytes);
    if (mismatchOffset)
        std::fprintf(console, "%s\n", selfCheckWarning(*mismatchOffset).c_str());
}

}  // namespace

bool packFile(const std::string& inputName, const std::string& outputName, PackOptions options, std::FILE* console)
{
    Result<ByteBuffer> input = readInputFile(inputName, checkInputStart);
    if (!input)
        return reportFailure(console, input.error());
    const Result<VgmLayout> layout = readHeader(input.value());
    if (!layout)
        return reportFailure(console, inputChanged(input.value(), inputName).value_or(layout.error()));

    // The cores it may run on, as many as pay on a log of this size.
    options.threads = packing::threadsWorthUsing(layout.value(), options);

    print<Msg::PackingName>(console, inputName.c_str());
    std::fflush(console);
    options.progress = [console] {
        std::fputc(kProgressCharacter, console);
        std::fflush(console);
    };
    // The packed file goes to the output as it is made. An output that
    // cannot be opened is reported where a run that writes at the end
    // reports it: after packing in memory, from the same place.
    Result<OutputFile> file = OutputFile::create(outputName);
    if (file) {
        OutputFileSink sink(file.value());
        const Result<PackSummary> packed = pack(input.value(), layout.value(), options, sink);
        if (std::optional<Error> changed = inputChanged(input.value(), inputName))
            return reportFailure(console, *changed);
        if (!packed)
            return reportFailure(console, packed.error());  // on the progress line, after the characters drawn
        endProgressLine(console);
        if (sink.error())
            return reportFailure(console, *sink.error());
        return commitAndReport(file.value(), console, [&] {
            printReport(console, input.value().size(), packed.value().size, packed.value().mismatchOffset,
                        packed.value().warnings, packed.value().pruned);
        });
    }

    Result<PackedFile> packed = pack(input.value(), layout.value(), options);
    if (std::optional<Error> changed = inputChanged(input.value(), inputName))
        return reportFailure(console, *changed);
    if (!packed)
        return reportFailure(console, packed.error());
    endProgressLine(console);
    const std::vector<std::uint8_t>& bytes = packed.value().bytes;
    const std::size_t inputSize = input.value().size();
    input.value() = ByteBuffer();  // not needed any more: lower the peak while writing

    const std::span<const std::uint8_t> parts[] = {bytes};
    return writeOutputAndReport(outputName, parts, console, [&] {
        printReport(console, inputSize, bytes.size(), packed.value().mismatchOffset, packed.value().warnings,
                    packed.value().pruned);
    });
}

}  // namespace chipcrush
