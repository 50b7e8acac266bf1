#pragma once
// A value or the one console line that says why there is none. Errors travel
// to the edge as values; only the edge prints them and picks the exit status.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace chipcrush {

// What went wrong, for a caller that acts on it; the message says it to a person.
enum class ErrorKind : std::uint8_t {
    InputUnreadable,   // the input could not be opened or read, or changed while read
    BadGzip,           // a .vgz input that is no whole gzip stream
    TooLarge,          // an input, log, packed or restored file past what 32-bit offsets hold
    OutOfMemory,       // an allocation failed
    WrongVersion,      // a VGM version outside 1.01 to 1.71, or a packed file of another version
    BadHeader,         // a header too short, or an offset in it that points nowhere usable
    Truncated,         // a stream, GD3 tag or dictionary block that runs past the end of the file
    IllegalDataBlock,  // a data block command (0x67) without its 0x66 marker
    UndefinedCommand,  // a command byte the log's version does not define
    ForeignChip,       // a write, clock, data block or DAC stream for a chip the console does not have
    DacStream,         // DAC stream commands that a 1.50 log cannot stand for
    NoDictionary,      // a dictionary-mode file without the dictionary block at its data start
    PruneCheck,        // pruning changed the sound: a fault of the pruning itself
    Output,            // the output could not be opened or written
};

struct Error {
    ErrorKind kind = ErrorKind::InputUnreadable;
    std::string message;  // the whole line as the user sees it, without newline
};

template <class T> class Result {
public:
    Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
    Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

private:
    std::variant<T, Error> state_;
};

}  // namespace chipcrush
