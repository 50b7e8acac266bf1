/*
 * Rebuilds a log's header and command stream in the 1.50 layout, in a new buffer. normalise() runs
 * the header checks first, because the reads after them rely on a verified data start.
 * expandStream() then returns the commands with room for the header in front, the bytes after the
 * end command are appended, and the header fields are written over that room. HeaderReader stands
 * between the old header and both checkConsoleHeader() and normalise(), so a field that is
 * undefined or overlaps the data reads as 0 in both. Offsets into the file are recomputed, since
 * the stream may change length.
 */
#include "vgm/Normalise.h"

#include <cinttypes>

#include "vgm/DacStreams.h"
#include "vgm/Format.h"
#include "vgm/Messages.h"

namespace chipcrush::vgm {

namespace {

constexpr std::size_t kSnClockField = 0x0C;
// Before 1.10 this field also gives the YM2612's clock, which is why ym2612Clock() reads it for
// those versions.
constexpr std::size_t kYm2413ClockField = 0x10;
constexpr std::size_t kTotalSamplesField = 0x18;
constexpr std::size_t kLoopSamplesField = 0x20;
constexpr std::size_t kRateField = 0x24;
constexpr std::size_t kSnFeedbackField = 0x28;
constexpr std::size_t kSnShiftWidthField = 0x2A;
constexpr std::size_t kYm2612ClockField = 0x2C;
constexpr std::size_t kVolumeModifierField = 0x7C;
constexpr std::size_t kLoopBaseField = 0x7E;
constexpr std::size_t kLoopModifierField = 0x7F;

constexpr std::uint32_t kVersion110 = 0x110;
constexpr std::uint32_t kVersion151 = 0x151;
constexpr std::uint32_t kVersion160 = 0x160;
constexpr std::uint32_t kVersion161 = 0x161;
constexpr std::uint32_t kVersion171 = 0x171;
// Bit 31 of a clock field flags a second chip of the same kind; the lower bits hold the rate.
constexpr std::uint32_t kSecondChip = 0x80000000u;
// The PSG of the versions before the header said: the Mega Drive's.
constexpr std::uint16_t kOldSnFeedback = 0x0009;
constexpr std::uint8_t kOldSnShiftWidth = 16;

constexpr std::uint32_t kNormalisedDataStart = 0x40;

struct ClockField {
    std::size_t offset;
    // The lowest version for which the field is read; in an older log the bytes there may mean
    // something else.
    std::uint32_t since;
    const char* chip;
};

// Every clock of a chip other than this console's two, by the version that
// defined it.
constexpr ClockField kForeignClocks[] = {
    {0x10, kVersion110, "YM2413"},   {0x30, kVersion110, "YM2151"},     {0x38, kVersion151, "Sega PCM"},
    {0x40, kVersion151, "RF5C68"},   {0x44, kVersion151, "YM2203"},     {0x48, kVersion151, "YM2608"},
    {0x4C, kVersion151, "YM2610"},   {0x50, kVersion151, "YM3812"},     {0x54, kVersion151, "YM3526"},
    {0x58, kVersion151, "Y8950"},    {0x5C, kVersion151, "YMF262"},     {0x60, kVersion151, "YMF278B"},
    {0x64, kVersion151, "YMF271"},   {0x68, kVersion151, "YMZ280B"},    {0x6C, kVersion151, "RF5C164"},
    {0x70, kVersion151, "PWM"},      {0x74, kVersion151, "AY8910"},     {0x80, kVersion161, "GB DMG"},
    {0x84, kVersion161, "NES APU"},  {0x88, kVersion161, "MultiPCM"},   {0x8C, kVersion161, "uPD7759"},
    {0x90, kVersion161, "OKIM6258"}, {0x98, kVersion161, "OKIM6295"},   {0x9C, kVersion161, "K051649"},
    {0xA0, kVersion161, "K054539"},  {0xA4, kVersion161, "HuC6280"},    {0xA8, kVersion161, "C140"},
    {0xAC, kVersion161, "K053260"},  {0xB0, kVersion161, "Pokey"},      {0xB4, kVersion161, "QSound"},
    {0xB8, kVersion171, "SCSP"},     {0xC0, kVersion171, "WonderSwan"}, {0xC4, kVersion171, "VSU"},
    {0xC8, kVersion171, "SAA1099"},  {0xCC, kVersion171, "ES5503"},     {0xD0, kVersion171, "ES5506"},
    {0xD8, kVersion171, "X1-010"},   {0xDC, kVersion171, "C352"},       {0xE0, kVersion171, "GA20"},
};

struct HintField {
    std::size_t offset;
    std::uint32_t since;
    const char* name;
};

// Player hints of one byte that a 1.50 header has no place for.
constexpr HintField kHints[] = {
    {kVolumeModifierField, kVersion160, "volume modifier"},
    {kLoopBaseField, kVersion160, "loop base"},
    {kLoopModifierField, kVersion151, "loop modifier"},
};

// A header field as this file's version reads it: 0 when the version does
// not define it or it lies at or past the data start.
class HeaderReader {
public:
    // The version is read here without a length check, so the file must have passed checkHeader()
    // first.
    HeaderReader(std::span<const std::uint8_t> file, std::uint32_t dataStart)
        : file_(file), version_(readLe32(file, kVersionField)), dataStart_(dataStart)
    {
    }
    [[nodiscard]] std::uint32_t version() const noexcept { return version_; }
    // With `since` left at 0 every version qualifies, and only the data start limits the read.
    [[nodiscard]] std::uint32_t word(std::size_t offset, std::uint32_t since = 0) const noexcept
    {
        return defined(offset, 4, since) ? readLe32(file_, offset) : 0;
    }
    [[nodiscard]] std::uint8_t byte(std::size_t offset, std::uint32_t since = 0) const noexcept
    {
        return defined(offset, 1, since) ? file_[offset] : 0;
    }
    [[nodiscard]] std::uint32_t ym2612Clock() const noexcept
    {
        return version_ < kVersion110 ? word(kYm2413ClockField) : word(kYm2612ClockField, kVersion110);
    }
    [[nodiscard]] std::size_t ym2612ClockField() const noexcept
    {
        return version_ < kVersion110 ? kYm2413ClockField : kYm2612ClockField;
    }

private:
    [[nodiscard]] bool defined(std::size_t offset, std::size_t size, std::uint32_t since) const noexcept
    {
        // The whole field must end by the data start. With data at 0x40, a word at 0x38 ends at
        // 0x3C and is read, while one at 0x40 would end at 0x44 and reads as 0.
        return version_ >= since && offset + size <= dataStart_;
    }
    std::span<const std::uint8_t> file_;
    std::uint32_t version_;
    std::uint32_t dataStart_;
};

}  // namespace

Error unsupportedVersion(std::uint32_t found)
{
    // The version keeps its major part above the low byte: 0x172 is passed on as 1 and 0x72.
    return error<Msg::VersionUnsupported>(found >> 8, found & 0xFFu);
}

std::optional<Error> checkConsoleHeader(std::span<const std::uint8_t> file, std::uint32_t dataStart)
{
    const HeaderReader header(file, dataStart);
    if ((header.word(kSnClockField) & kSecondChip) != 0)
        return error<Msg::SecondSn76489>(kSnClockField);
    // The message takes its offset from ym2612ClockField(), so it names the field the clock was
    // read from, 0x10 or 0x2C.
    if ((header.ym2612Clock() & kSecondChip) != 0)
        return error<Msg::SecondYm2612>(header.ym2612ClockField());
    // A nonzero value is enough to refuse the log, even if the stream never writes to that chip. A
    // 1.01 log with a clock at 0x10 passes, since the YM2413 entry starts at 1.10.
    for (const ClockField& clock : kForeignClocks)
        if (header.word(clock.offset, clock.since) != 0)
            return error<Msg::ForeignClock>(clock.offset, clock.chip);
    return std::nullopt;
}

Result<NormalisedLog> normalise(std::span<const std::uint8_t> file, std::uint64_t maxBytes)
{
    const Result<std::uint32_t> dataStart = checkHeader(file, kTakenVersions, unsupportedVersion);
    if (!dataStart)
        return dataStart.error();
    if (std::optional<Error> foreign = checkConsoleHeader(file, dataStart.value()))
        return *std::move(foreign);
    if (std::optional<Error> cut = checkGd3Claim(file))
        return *std::move(cut);
    const HeaderReader header(file, dataStart.value());

    std::optional<std::size_t> loopPos;
    // An offset of 0 means no loop. The others count from the field itself, and the sum is cut to
    // 32 bits, as SoundPlayer::open() does, so both find the same loop point.
    if (const std::uint32_t loopOffset = readLe32(file, kLoopOffsetField); loopOffset != 0)
        loopPos = static_cast<std::uint32_t>(loopOffset + kLoopOffsetField);
    // The old loop position goes in and comes back as loopAt, its place in the output, because
    // expansion can move the commands before it.
    Result<ExpandedStream> stream =
        expandStream(file, header.version(), dataStart.value(), loopPos, maxBytes, kNormalisedDataStart);
    if (!stream)
        return stream.error();
    ExpandedStream& commands = stream.value();
    const std::size_t trailerStart = commands.endCommandAt + 1;
    const std::span<const std::uint8_t> trailer = file.subspan(trailerStart);
    // The limit covers the header room, commands and trailer together, and is tested before the
    // trailer is copied.
    const std::uint64_t size = std::uint64_t{commands.commands.size()} + trailer.size();
    if (size > maxBytes)
        return error<Msg::LogTooLarge>(maxBytes);

    NormalisedLog log;
    std::vector<std::uint8_t>& out = log.bytes;
    out = std::move(commands.commands);  // the header's room in front
    // Taken before the insert, while the size still marks where the trailer will begin; the GD3
    // offset below depends on it.
    const std::size_t newTrailerStart = out.size();
    out.insert(out.end(), trailer.begin(), trailer.end());

    const auto put = [&out](std::size_t at, std::uint32_t value) { writeLe32(out, at, value); };
    out[0] = 'V', out[1] = 'g', out[2] = 'm', out[3] = ' ';
    // Counted from the field itself, so it must follow the insert that gives the buffer its final
    // size.
    put(kEofOffsetField, static_cast<std::uint32_t>(out.size() - kEofOffsetField));
    put(kVersionField, kVersion150);
    const std::uint32_t snClock = header.word(kSnClockField);
    put(kSnClockField, snClock);
    put(kTotalSamplesField, header.word(kTotalSamplesField));
    put(kLoopSamplesField, header.word(kLoopSamplesField));
    put(kRateField, header.word(kRateField));
    // From 1.10 on the log's own values are kept, even zeros. Each byte is read separately, so
    // each is tested against the data start.
    if (header.version() >= kVersion110) {
        out[kSnFeedbackField] = header.byte(kSnFeedbackField);
        out[kSnFeedbackField + 1] = header.byte(kSnFeedbackField + 1);
        out[kSnShiftWidthField] = header.byte(kSnShiftWidthField);
    } else if (snClock != 0) {
        // Low byte first, so 0x0009 is stored as 09 00. Without a PSG clock these defaults are not
        // written.
        out[kSnFeedbackField] = static_cast<std::uint8_t>(kOldSnFeedback);
        out[kSnFeedbackField + 1] = static_cast<std::uint8_t>(kOldSnFeedback >> 8);
        out[kSnShiftWidthField] = kOldSnShiftWidth;
    }
    put(kYm2612ClockField, header.ym2612Clock());
    put(kDataOffsetField, static_cast<std::uint32_t>(kNormalisedDataStart - kDataOffsetField));
    if (commands.loopAt)
        put(kLoopOffsetField, static_cast<std::uint32_t>(*commands.loopAt - kLoopOffsetField));

    if (const std::uint32_t gd3Offset = readLe32(file, kGd3OffsetField); gd3Offset != 0) {
        // Summed in 64 bits, so a huge offset cannot wrap round to a small position and pass the
        // test below.
        const std::uint64_t gd3Pos = std::uint64_t{gd3Offset} + kGd3OffsetField;
        // A tag directly after the end command is accepted. An earlier one has no counterpart in
        // the new file, and the subtraction below would go negative.
        if (gd3Pos < trailerStart)
            return error<Msg::Gd3OffsetInside>(kGd3OffsetField, gd3Pos);
        // The tag keeps its distance from the trailer's start. If the trailer moves from 0x1000 to
        // 0x1400, a tag at 0x1010 lands at 0x1410, and the field's own position is then taken off.
        put(kGd3OffsetField, static_cast<std::uint32_t>(gd3Pos - trailerStart + newTrailerStart - kGd3OffsetField));
    }

    // A dropped hint does not refuse the log; zero, which is also what an undefined field reads
    // as, gives no warning.
    for (const HintField& hint : kHints)
        if (const std::uint8_t value = header.byte(hint.offset, hint.since); value != 0)
            log.warnings.push_back(message<Msg::DroppedHint>(hint.name, value, hint.offset));
    return log;
}

}  // namespace chipcrush::vgm
