/*
 * Collects a VGM stream in a buffer that starts with zeroed header space, so its size is at once
 * the file offset of the next command. Command calls append to it and count samples; loopHere()
 * notes the current offset and count, while tags and other trailing bytes wait in a second buffer.
 * complete() then adds the end command and the trailer and fills in the header, whose offsets and
 * counts are known only by then. Single header bytes set by the caller go in last and win over the
 * computed ones.
 */
#include "tools/VgmWriter.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "vgm/VgmHeader.h"

namespace chipcrush::tools {

namespace {

constexpr std::size_t kTotalSamplesField = 0x18;
constexpr std::size_t kLoopSamplesField = 0x20;
constexpr std::size_t kSnClockField = 0x0C;
constexpr std::size_t kSnFeedbackField = 0x28;
constexpr std::size_t kSnShiftWidthField = 0x2A;
constexpr std::size_t kYm2612ClockField = 0x2C;
constexpr std::size_t kYm2413ClockField = 0x10;
constexpr std::uint32_t kVersion110 = 0x110;
// The Mega Drive's PSG: white-noise taps 0x0009 on a 16-bit shift register.
constexpr std::uint8_t kSnFeedback = 0x09;
constexpr std::uint8_t kSnShiftWidth = 16;

// At 44100 samples a second: 735 is a 60th of a second, 882 a 50th.
constexpr std::uint32_t kNtscFrame = 735;
constexpr std::uint32_t kPalFrame = 882;
constexpr std::uint32_t kGd3Version = 0x100;
constexpr char32_t kReplacement = 0xFFFD;

// Low byte first: 0x1234 in 2 bytes gives 34 12. At most 4 bytes, since a 32-bit value can't be
// shifted by 32 or more.
void putLe(std::vector<std::uint8_t>& out, std::uint32_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void putUtf16(std::vector<std::uint8_t>& out, char32_t unit)
{
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Code points from 0x10000 up take a surrogate pair. U+1F600 less 0x10000 is 0xF600: its upper
// bits, 0x3D, give D83D, and its low ten, 0x200, give DE00.
void putCodePoint(std::vector<std::uint8_t>& out, char32_t cp)
{
    if (cp < 0x10000) {
        putUtf16(out, cp);
        return;
    }
    cp -= 0x10000;
    putUtf16(out, 0xD800 + (cp >> 10));
    putUtf16(out, 0xDC00 + (cp & 0x3FF));
}

// Decodes one UTF-8 sequence at text[i], advancing i; malformed input gives
// U+FFFD and consumes one byte, so the rest of the text still decodes.
char32_t decodeUtf8(const std::string& text, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80)
        return lead;
    unsigned extra = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes; anything below it is an overlong form.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    // The lead is consumed already, so i is at most the size and the subtraction can't wrap.
    if (text.size() - i < extra)
        return kReplacement;
    for (unsigned k = 0; k < extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return kReplacement;
        cp = (cp << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, values above Unicode's range and lone surrogates. Without the
    // minimum, C0 80 would decode to 0 and end the text early.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return kReplacement;
    // Moves only on success. After a failure the following bytes are tried as leads themselves, so
    // E2 82 at the end of a text gives two U+FFFD.
    i += extra;
    return cp;
}

void putText(std::vector<std::uint8_t>& out, const std::string& text)
{
    for (std::size_t i = 0; i < text.size();)
        putCodePoint(out, decodeUtf8(text, i));
    // Written for an empty text too, as the fields are told apart only by their order and
    // terminators.
    putUtf16(out, 0);
}

std::uint32_t saturate32(std::uint64_t value)
{
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<std::uint8_t> gd3Bytes(const Gd3Tag& tag)
{
    std::vector<std::uint8_t> text;
    for (const std::string* field :
         {&tag.trackName, &tag.trackNameJp, &tag.gameName, &tag.gameNameJp, &tag.systemName, &tag.systemNameJp,
          &tag.author, &tag.authorJp, &tag.releaseDate, &tag.convertedBy, &tag.notes})
        putText(text, *field);

    std::vector<std::uint8_t> out{'G', 'd', '3', ' '};
    putLe(out, kGd3Version, 4);
    // Counts the texts alone, not the 12 bytes before them: an empty tag has 11 terminators, so 22
    // here and 34 bytes in all.
    putLe(out, static_cast<std::uint32_t>(text.size()), 4);
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

VgmWriter::VgmWriter() : VgmWriter(Options{}) {}

VgmWriter::VgmWriter(Options options) : options_(options)
{
    if (options_.dataStart < vgm::kMinHeaderSize)
        throw std::invalid_argument("VgmWriter: data start below 0x38");
    // complete() writes no data offset for these versions, so another start could not be recorded
    // in the file.
    if (options_.version < vgm::kVersion150 && options_.dataStart != vgm::kFixedDataStart)
        throw std::invalid_argument("VgmWriter: before 1.50 the data starts at 0x40");
    file_.assign(options_.dataStart, 0);
}

void VgmWriter::appendLe(std::uint32_t value, unsigned bytes)
{
    putLe(file_, value, bytes);
}

VgmWriter& VgmWriter::raw(std::initializer_list<std::uint8_t> bytes)
{
    file_.insert(file_.end(), bytes.begin(), bytes.end());
    return *this;
}

VgmWriter& VgmWriter::raw(std::span<const std::uint8_t> bytes)
{
    file_.insert(file_.end(), bytes.begin(), bytes.end());
    return *this;
}

VgmWriter& VgmWriter::dac(unsigned wait)
{
    // A larger wait would spill into the command bits: 0x80 | 16 is 0x90, a stream control
    // command.
    if (wait > 15)
        throw std::invalid_argument("VgmWriter::dac: wait above 15");
    appendByte(static_cast<std::uint8_t>(0x80 | wait));
    samples_ += wait;
    return *this;
}

VgmWriter& VgmWriter::ym2612(unsigned port, std::uint8_t reg, std::uint8_t value)
{
    if (port > 1)
        throw std::invalid_argument("VgmWriter::ym2612: port is 0 or 1");
    appendByte(static_cast<std::uint8_t>(0x52 + port));
    appendByte(reg);
    appendByte(value);
    return *this;
}

VgmWriter& VgmWriter::psg(std::uint8_t value)
{
    appendByte(0x50);
    appendByte(value);
    return *this;
}

VgmWriter& VgmWriter::wait(std::uint16_t samples)
{
    appendByte(0x61);
    appendLe(samples, 2);
    samples_ += samples;
    return *this;
}

VgmWriter& VgmWriter::waitNtscFrame()
{
    appendByte(0x62);
    samples_ += kNtscFrame;
    return *this;
}

VgmWriter& VgmWriter::waitPalFrame()
{
    appendByte(0x63);
    samples_ += kPalFrame;
    return *this;
}

VgmWriter& VgmWriter::shortWait(unsigned samples)
{
    if (samples < 1 || samples > 16)
        throw std::invalid_argument("VgmWriter::shortWait: samples is 1..16");
    // The low four bits hold one less than the wait, so 1 gives 0x70 and 16 gives 0x7F.
    appendByte(static_cast<std::uint8_t>(0x70 | (samples - 1)));
    samples_ += samples;
    return *this;
}

VgmWriter& VgmWriter::seek(std::uint32_t offset)
{
    appendByte(0xE0);
    appendLe(offset, 4);
    return *this;
}

VgmWriter& VgmWriter::dataBlock(std::uint8_t type, std::span<const std::uint8_t> data)
{
    // The size field has 32 bits; the cast below would cut a longer size short.
    if (data.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("VgmWriter::dataBlock: block above 4 GiB");
    appendByte(vgm::kDataBlockCommand);
    appendByte(0x66);
    appendByte(type);
    appendLe(static_cast<std::uint32_t>(data.size()), 4);
    file_.insert(file_.end(), data.begin(), data.end());
    return *this;
}

VgmWriter& VgmWriter::streamSetup(std::uint8_t id, std::uint8_t chipType, std::uint8_t port, std::uint8_t reg)
{
    // Single-byte operands can go through raw(); the stream calls with wider ones use appendLe()
    // for the byte order.
    return raw({0x90, id, chipType, port, reg});
}

VgmWriter& VgmWriter::streamData(std::uint8_t id, std::uint8_t bank, std::uint8_t step, std::uint8_t base)
{
    return raw({0x91, id, bank, step, base});
}

VgmWriter& VgmWriter::streamFrequency(std::uint8_t id, std::uint32_t hertz)
{
    appendByte(0x92);
    appendByte(id);
    appendLe(hertz, 4);
    return *this;
}

VgmWriter& VgmWriter::streamStart(std::uint8_t id, std::uint32_t offset, std::uint8_t mode, std::uint32_t length)
{
    appendByte(0x93);
    appendByte(id);
    appendLe(offset, 4);
    appendByte(mode);
    appendLe(length, 4);
    return *this;
}

VgmWriter& VgmWriter::streamStop(std::uint8_t id)
{
    return raw({0x94, id});
}

VgmWriter& VgmWriter::streamFastStart(std::uint8_t id, std::uint16_t block, std::uint8_t flags)
{
    appendByte(0x95);
    appendByte(id);
    appendLe(block, 2);
    appendByte(flags);
    return *this;
}

VgmWriter& VgmWriter::headerByte(std::size_t at, std::uint8_t value)
{
    // Checked here so that complete() can index the file without a check of its own. The byte is
    // only noted now; for the same position the last call wins.
    if (at >= options_.dataStart)
        throw std::invalid_argument("VgmWriter::headerByte: past the header");
    headerBytes_.emplace_back(at, value);
    return *this;
}

VgmWriter& VgmWriter::loopHere()
{
    hasLoop_ = true;
    loopAt_ = file_.size();
    // The loop's sample count is the final total less this, so waits written earlier stay out of
    // it.
    samplesAtLoop_ = samples_;
    return *this;
}

VgmWriter& VgmWriter::gd3(const Gd3Tag& tag)
{
    if (hasGd3_)
        throw std::logic_error("VgmWriter::gd3: the file has a GD3 tag already");
    hasGd3_ = true;
    // Taken before the insert: trailer() may have put bytes ahead of the tag.
    gd3Start_ = trailer_.size();
    const std::vector<std::uint8_t> bytes = gd3Bytes(tag);
    trailer_.insert(trailer_.end(), bytes.begin(), bytes.end());
    return *this;
}

VgmWriter& VgmWriter::trailer(std::span<const std::uint8_t> bytes)
{
    trailer_.insert(trailer_.end(), bytes.begin(), bytes.end());
    return *this;
}

// Expects the header space and stream in file, and must not read file_, which the && form of
// finish() has already moved from.
void VgmWriter::complete(std::vector<std::uint8_t>& file) const
{
    const std::size_t endCommandAt = file.size();
    const std::uint64_t total = std::uint64_t{endCommandAt} + 1 + trailer_.size();
    // Comes before the header is filled, as the offsets below are cast to 32 bits.
    if (total > vgm::kMaxFileSize)
        throw std::length_error("VgmWriter::finish: file above 4 GiB");
    file.reserve(static_cast<std::size_t>(total));
    file.push_back(vgm::kEndCommand);
    file.insert(file.end(), trailer_.begin(), trailer_.end());

    const auto field = [&file](std::size_t at, std::uint32_t value) { vgm::writeLe32(file, at, value); };
    file[0] = 'V', file[1] = 'g', file[2] = 'm', file[3] = ' ';
    // Offsets in the header count from their own field's position, not from the file's start. A
    // stream at 0x40 is thus stored as 0x40 - 0x34 = 0x0C.
    field(vgm::kEofOffsetField, static_cast<std::uint32_t>(total - vgm::kEofOffsetField));
    field(vgm::kVersionField, options_.version);
    field(kSnClockField, kSn76489Clock);
    // The tag lies past the stream, the one-byte end command and any trailer bytes before it. 0
    // stands for no tag.
    field(vgm::kGd3OffsetField,
          hasGd3_ ? static_cast<std::uint32_t>(endCommandAt + 1 + gd3Start_ - vgm::kGd3OffsetField) : 0);
    field(kTotalSamplesField, saturate32(samples_));
    field(vgm::kLoopOffsetField, hasLoop_ ? static_cast<std::uint32_t>(loopAt_ - vgm::kLoopOffsetField) : 0);
    field(kLoopSamplesField, hasLoop_ ? saturate32(samples_ - samplesAtLoop_) : 0);
    if (options_.version < kVersion110) {
        field(kYm2413ClockField, kYm2612Clock);
    } else {
        // One byte is enough: the field's high byte, at 0x29, is zero already, and a 32-bit write
        // would run over the shift width at 0x2A.
        file[kSnFeedbackField] = kSnFeedback;
        file[kSnShiftWidthField] = kSnShiftWidth;
        field(kYm2612ClockField, kYm2612Clock);
    }
    if (options_.version >= vgm::kVersion150)
        field(vgm::kDataOffsetField, options_.dataStart - static_cast<std::uint32_t>(vgm::kDataOffsetField));
    for (const auto& [at, value] : headerBytes_)
        file[at] = value;
}

std::vector<std::uint8_t> VgmWriter::finish() const&
{
    // Works on a copy, so the writer can take more commands and be finished again.
    std::vector<std::uint8_t> file = file_;
    complete(file);
    return file;
}

std::vector<std::uint8_t> VgmWriter::finish() &&
{
    // Takes the buffer without a copy. The assignment after complete() gives the writer new header
    // space and clears its counts, loop, tag and trailer, keeping the options.
    std::vector<std::uint8_t> file = std::move(file_);
    complete(file);
    *this = VgmWriter(options_);
    return file;
}

}  // namespace chipcrush::tools
