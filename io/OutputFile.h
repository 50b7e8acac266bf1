#pragma once
// An output file that appears whole or not at all. The bytes may come in
// pieces (appends, and writes at a position already written, such as a
// header filled in last); nothing is visible at the output's name until
// commit(), and a run that fails or is interrupted before it leaves nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chipcrush/Result.h"
#include "io/Platform.h"

namespace chipcrush {

class OutputFile {
public:
    // How the file reaches its name.
    enum class Way {
        Rename,   // a private temporary file beside it takes its place (or,
                  // where a mounted file cannot be replaced, is copied over it)
        InPlace,  // built in memory, then written over the existing file
        Direct,   // built in memory, then written into a device or pipe
    };

    // Prepares writing to `name`. Refused with "Error: unable to open NAME"
    // where a plain open for writing would be refused (no such directory, a
    // directory, a file the runner may not write, an empty name).
    [[nodiscard]] static Result<OutputFile> create(const std::string& name);

    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // what was not committed is discarded

    // "Error: failed to write NAME" on a failure; the file is then abandoned.
    [[nodiscard]] std::optional<Error> append(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::optional<Error> writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // The bytes written so far are the file's: a file that reaches its name
    // through a temporary one is put on the disk now, so that commit() has
    // only the name left to do (a check can run meanwhile). A write after it
    // makes commit() sync again. Nothing to do for the other ways.
    [[nodiscard]] std::optional<Error> settle();
    // The bytes written so far are void: the file starts again, empty, and
    // the next append is its first byte. "Error: failed to write NAME" when
    // a temporary file cannot be cut back.
    [[nodiscard]] std::optional<Error> restart();
    // Puts the complete file on the disk (a device or pipe aside) and makes
    // it visible at its name.
    [[nodiscard]] std::optional<Error> commit();

private:
    friend struct OutputFileProbe;  // io/OutputFileProbe.h: what the tests look at

    struct State;
    explicit OutputFile(std::unique_ptr<State> state) noexcept;
    [[nodiscard]] static Result<OutputFile> open(const std::string& name, bool allowUnnamed);
    std::unique_ptr<State> state_;
};

}  // namespace chipcrush
