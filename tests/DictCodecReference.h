/*
 * Turns a command stream into literals and three-byte dictionary references, filling the
 * dictionary from the same commands as it goes. Each DAC command passes through encode(), which
 * starts, extends or ends a match; a non-DAC command or flush() ends it too. matched_ holds the
 * commands not yet written and candidates_ the positions to read them from, so the output is
 * complete only after a final flush().
 */
#pragma once
// The dictionary codec written the slow, literal way: a list of candidate
// positions examined one by one, the dictionary scanned for every new match.
// The fast DictCodec must write the same bytes and end with the same
// dictionary for every input.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/Codec.h"
#include "codec/PackedFormat.h"

namespace chipcrush::test {

class DictCodecReference final : public Codec {
public:
    explicit DictCodecReference(OutputBuffer& out) : out_(out) { entries_.fill(format::kEmptyEntry); }

    void writeByte(std::uint8_t b) override { out_.append(b); }
    void putCommand(std::uint8_t c) override
    {
        if (format::isDacCommand(c)) {
            encode(c);
            return;
        }
        // Pending commands go out first to keep the stream in order; writeByte() does not flush
        // and relies on this.
        flush();
        out_.append(c);
    }
    void flush() override
    {
        if (matched_.size() >= format::kMinReference)
            writeReference(candidates_[0], matched_.size());
        else
            out_.append(matched_);
        matched_.clear();
        candidates_.clear();
    }
    [[nodiscard]] const DictionaryEntries* dictionary(int flag) const override
    {
        return flag == 0 ? &entries_ : nullptr;
    }

private:
    void encode(std::uint8_t c)
    {
        if (!candidates_.empty()) {
            extend(c);
        } else if (!matched_.empty()) {
            // Reached when start() found the held command nowhere in a full dictionary. Both
            // commands go out as literals, so c starts no match.
            out_.append(matched_);
            matched_.clear();
            out_.append(c);
        } else {
            start(c);
        }
    }

    void extend(std::uint8_t c)
    {
        matched_.push_back(c);
        const std::size_t m = matched_.size();
        std::size_t i = 0;
        while (i < candidates_.size()) {
            const std::uint8_t p = candidates_[i];
            // Positions wrap: candidate 254 with m = 4 is checked at entry 1.
            const std::size_t k = (p + m - 1) % format::kDictionarySize;
            if (entries_[k] == c) {
                if (m == format::kMaxReference) {
                    writeReference(p, m);
                    return;
                }
                ++i;
            } else if (entries_[k] == format::kEmptyEntry) {
                // Only the last candidate, the entry start() added, can run into an empty
                // position, so returning below leaves no candidate unchecked. A refused c leaves
                // the position empty but still counts as a repeat.
                const bool refused = lastEntry_ == c && repeatCount_ >= format::kRepeatLimit;
                if (!refused)
                    entries_[k] = c;
                repeatCount_ = lastEntry_ == c ? repeatCount_ + 1 : 1;
                lastEntry_ = c;
                if (refused)
                    closeWithout(c);
                else if (m == format::kMaxReference)
                    writeReference(candidates_[0], m);
                return;
            } else if (candidates_.size() == 1) {
                // The last candidate is kept, since flush() needs its position: if 3 and 9 both
                // fail, 3 is erased and the reference uses 9.
                closeWithout(c);
                return;
            } else {
                candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    void start(std::uint8_t c)
    {
        if (lastEntry_ == c && repeatCount_ >= format::kRepeatLimit) {
            out_.append(c);
            ++repeatCount_;
            return;
        }
        // Filled before the scan, so the new entry is itself a candidate and the match can grow
        // the dictionary behind it.
        for (std::size_t k = 0; k < format::kDictionarySize; ++k) {
            if (entries_[k] == format::kEmptyEntry) {
                entries_[k] = c;
                lastEntry_ = c;
                repeatCount_ = 1;
                break;
            }
        }
        for (std::size_t k = 0; k < format::kDictionarySize; ++k)
            if (entries_[k] == c)
                candidates_.push_back(static_cast<std::uint8_t>(k));
        matched_.assign(1, c);
    }

    void closeWithout(std::uint8_t c)
    {
        // c failed to match: with five held, four become a reference and c follows as a literal.
        matched_.pop_back();
        flush();
        out_.append(c);
    }

    void writeReference(std::uint8_t first, std::size_t count)
    {
        out_.append(format::kDictionaryReference);
        out_.append(first);
        out_.append(static_cast<std::uint8_t>(count - 1));
        matched_.clear();
        candidates_.clear();
    }

    OutputBuffer& out_;
    std::int32_t repeatCount_ = 0;
    std::uint16_t lastEntry_ = format::kEmptyEntry;
    DictionaryEntries entries_;
    std::vector<std::uint8_t> matched_;
    std::vector<std::uint8_t> candidates_;
};

}  // namespace chipcrush::test
