#pragma once
// The two sinks of the one decoder: one builds the restored file, the other
// compares it with the original as it is decoded (the self-check).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/PackedFormat.h"
#include "driver/CompareKernels.h"

namespace chipcrush::unpacking {

// Expands a nibble block's payload: every byte but the last is a pair, low
// nibble first; the last is one whole command when its high nibble is 8.
inline std::size_t expandNibbles(std::span<const std::uint8_t> payload, std::span<std::uint8_t> commands)
{
    std::size_t n = 0;
    const auto pair = [&](std::uint8_t b) {
        commands[n++] = format::dacCommand(b);
        commands[n++] = format::dacCommand(b >> 4);
    };
    if (payload.empty())
        return 0;
    for (const std::uint8_t b : payload.first(payload.size() - 1))
        pair(b);
    if (const std::uint8_t last = payload.back(); format::isDacCommand(last))
        commands[n++] = last;
    else
        pair(last);
    return n;
}

// How many commands a nibble block's payload stands for.
inline std::size_t nibbleCount(std::span<const std::uint8_t> payload) noexcept
{
    return payload.empty() ? 0 : 2 * payload.size() - (format::isDacCommand(payload.back()) ? 1 : 0);
}

// Sinks receive the restored stream as the decoder produces it. Every call
// returns false when the decoder must stop; position() is the restored
// file's size so far. verbatim() may refuse without taking anything: the
// decoder then hands the same bytes over again command by command.

// Builds the restored file.
class AppendSink {
public:
    explicit AppendSink(std::vector<std::uint8_t>& out) : out_(out) {}

    bool verbatim(std::span<const std::uint8_t> bytes) { return append(bytes); }
    bool command(std::span<const std::uint8_t> bytes) { return append(bytes); }
    bool singles(std::span<const std::uint8_t> commands) { return append(commands); }
    bool repeat(std::uint8_t command, std::size_t count)
    {
        out_.insert(out_.end(), count, command);
        return true;
    }
    bool nibbleBlock(std::span<const std::uint8_t> payload, std::size_t)
    {
        std::array<std::uint8_t, format::kMaxNibbleStretch> commands;
        return append(std::span<const std::uint8_t>(commands).first(expandNibbles(payload, commands)));
    }
    bool trailer(std::span<const std::uint8_t> bytes) { return append(bytes); }
    [[nodiscard]] std::size_t position() const noexcept { return out_.size(); }

private:
    bool append(std::span<const std::uint8_t> bytes)
    {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return true;
    }

    std::vector<std::uint8_t>& out_;
};

// Counts the restored file's bytes without making them: unpack()'s first
// pass, so that the restored file is allocated once, at its size, and one
// past the format's limit is refused before anything is allocated.
class SizeSink {
public:
    explicit SizeSink(std::size_t start) noexcept : size_(start) {}
    // 64 bits: codes may add up to more than a 32-bit size_t counts.

    bool verbatim(std::span<const std::uint8_t> bytes) noexcept { return add(bytes.size()); }
    bool command(std::span<const std::uint8_t> bytes) noexcept { return add(bytes.size()); }
    bool singles(std::span<const std::uint8_t> commands) noexcept { return add(commands.size()); }
    bool repeat(std::uint8_t, std::size_t count) noexcept { return add(count); }
    bool nibbleBlock(std::span<const std::uint8_t> payload, std::size_t) noexcept { return add(nibbleCount(payload)); }
    bool trailer(std::span<const std::uint8_t> bytes) noexcept { return add(bytes.size()); }
    [[nodiscard]] std::uint64_t position() const noexcept { return size_; }

private:
    bool add(std::size_t count) noexcept
    {
        size_ += count;
        return true;
    }

    std::uint64_t size_;
};

// Compares the restored stream with the original while it is decoded, and
// stops at the first command that differs. Each call first checks its whole
// piece at once (nearly always equal) and looks for the first difference
// only when there is one.
class CompareSink {
public:
    // `start` must not lie past the original's end.
    CompareSink(std::span<const std::uint8_t> original, std::size_t start) : original_(original), pos_(start) {}

    // Whole commands without codes: one comparison, nothing taken if it differs.
    bool verbatim(std::span<const std::uint8_t> bytes)
    {
        if (!fits(bytes.size()) || !sameBytes(here(), bytes.data(), bytes.size()))
            return false;
        pos_ += bytes.size();
        return true;
    }

    // One command with its operands: a difference anywhere names its start.
    bool command(std::span<const std::uint8_t> bytes)
    {
        if (!verbatim(bytes))
            return stop(pos_);
        return true;
    }

    // One-byte commands: the first byte that differs is the command.
    bool singles(std::span<const std::uint8_t> commands) { return bytewise(commands); }

    bool repeat(std::uint8_t command, std::size_t count)
    {
        if (fits(count) && allEqual(here(), count, command)) {
            pos_ += count;
            return true;
        }
        const std::size_t available = std::min(count, original_.size() - pos_);
        const auto from = original_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto differs = std::find_if(from, from + static_cast<std::ptrdiff_t>(available),
                                          [command](std::uint8_t b) { return b != command; });
        return stop(pos_ + static_cast<std::size_t>(differs - from));
    }

    // `payload` is followed by `readable` more bytes of the packed file.
    bool nibbleBlock(std::span<const std::uint8_t> payload, std::size_t readable)
    {
        if (payload.empty())
            return true;
        const std::size_t count = nibbleCount(payload);
        namespace kernel = kernels::selected;
        if (kernel::kPairsMatchPadded && readable >= kernel::kPayloadPadding && fits(count + kernel::kCommandPadding) &&
            kernel::pairsMatchPadded(payload.data(), here(), count)) {
            pos_ += count;
            return true;
        }
        std::array<std::uint8_t, format::kMaxNibbleStretch> commands;
        return bytewise(std::span<const std::uint8_t>(commands).first(expandNibbles(payload, commands)));
    }

    bool trailer(std::span<const std::uint8_t> bytes) { return bytewise(bytes); }

    // The original must end where the restored file ends.
    void finish()
    {
        if (!mismatch_ && pos_ != original_.size())
            mismatch_ = pos_;
    }

    [[nodiscard]] std::size_t position() const noexcept { return pos_; }
    [[nodiscard]] std::optional<std::size_t> mismatch() const noexcept { return mismatch_; }

private:
    [[nodiscard]] bool fits(std::size_t count) const noexcept { return original_.size() - pos_ >= count; }
    [[nodiscard]] const std::uint8_t* here() const noexcept { return original_.data() + pos_; }

    bool bytewise(std::span<const std::uint8_t> bytes)
    {
        if (verbatim(bytes))
            return true;
        const std::size_t available = std::min(bytes.size(), original_.size() - pos_);
        const auto from = original_.begin() + static_cast<std::ptrdiff_t>(pos_);
        const auto [restoredAt, originalAt] =
            std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(available), from);
        return stop(pos_ + static_cast<std::size_t>(originalAt - from));
    }

    bool stop(std::size_t at)
    {
        mismatch_ = at;
        return false;
    }

    std::span<const std::uint8_t> original_;
    std::size_t pos_;
    std::optional<std::size_t> mismatch_;
};

}  // namespace chipcrush::unpacking
