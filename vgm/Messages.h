/*
 * Looks console lines up by their enum value, which is also the index into the table. message()
 * turns an entry into a string, error() pairs that string with the entry's error kind, and print()
 * writes the text to a stream. These templates take the id as a template parameter, so the text is
 * a constant that a small parser can scan for conversions while compiling. A wrong argument count,
 * width or kind therefore stops the build. A static assertion ties enum and table together, so a
 * change to one must be matched in the other. Several entries are sentence fragments, worded to
 * fill a %s in another entry.
 */
#pragma once
// Every line the library and the programs show: errors, warnings and the
// programs' console texts, in one table. A line is built from its entry by
// id; the argument types are checked against the entry's conversions at
// compile time, as printf's own checks would for a literal.

#include <array>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <type_traits>

#include "chipcrush/Result.h"
#include "chipcrush/Version.h"
#include "vgm/Format.h"

namespace chipcrush {

// The values count up from 0 without gaps and serve directly as indexes into kMessages. Giving an
// enumerator an explicit value, or moving one without moving its entry, breaks the lookup, and
// inOrder() then stops the build.
enum class Msg : std::uint16_t {
    // Reading the input
    OpenFailed,
    ReadFailed,
    ChangedWhileRead,
    // The limit in the text, 4294967295, is 2^32 - 1, the largest value a 32-bit offset can hold.
    // It is part of the literal, so this entry takes just the file name.
    InputTooLarge,
    GzipInvalid,
    GzipTruncated,
    GzipTrailingData,
    // Unlike InputTooLarge, the bound is an argument here, and it must be 64 bits wide to match
    // PRIu64.
    GzipTooLarge,
    OutOfMemory,
    // The VGM header
    HeaderTooShort,
    // Takes the version in two parts, both printed in hexadecimal because VGM stores versions as
    // BCD: 0x171 split into 0x1 and 0x71 prints as 1.71, and 0x101 as 1.01 thanks to the two-digit
    // padding.
    VersionUnsupported,
    FileTooLarge,
    OldHeaderCutShort,
    EndsWithHeader,
    HeaderCutShort,
    DataOffsetInHeader,
    DataOffsetPastEnd,
    Gd3PastEnd,
    SecondSn76489,
    SecondYm2612,
    ForeignClock,
    Gd3OffsetInside,
    // A warning: its entry has no error kind, so error() refuses it at compile time and the line
    // is built with message().
    DroppedHint,
    // The VGM stream
    StreamTruncatedAt,
    StreamMissingEnd,
    // Differs from the next entry just in the case of the hexadecimal digits: a type byte of 0x0A
    // prints as 0x0a here and as 0x0A there.
    IllegalDataBlock,
    IllegalDataBlockUpper,
    UndefinedCommand,
    LoopOffsetNoCommand,
    LogTooLarge,
    // DAC streams and data blocks of a later version
    StreamsExpandTooFar,
    StreamReadsPastData,
    DacPast4GiB,
    StreamFrequencyZero,
    StreamFrequencyHigh,
    StreamFfMissing,
    StreamForeignChip,
    StreamNotSetUp,
    StreamForeignBank,
    StreamNoBank,
    // The command byte is written into this text, as in StreamReverse95, so both take the stream
    // and the offset alone. StreamNoBank and StreamNotSetUp take the command byte as an argument
    // between those two.
    StreamReverse93,
    StreamMissingBlock,
    StreamReverse95,
    ForeignDataBlock,
    ForeignCommand,
    LoopPointNoCommand,
    // Its %s stands after "because of", and the five Replay entries below are worded as noun
    // phrases to fill it. They hold conversions of their own, except for the bank position, so
    // such a reason must be formatted before it is passed in.
    LoopReplaysOtherwise,
    ReplayBankPosition,
    ReplayStillPlaysAtEnd,
    ReplayAcrossLoopOnly,
    ReplayAtEndOnly,
    ReplaySettingsDiffer,
    // From here to ChipOtherOrReserved the entries are fragments that fit the %s of
    // ForeignCommand: "Command 0x.. at 0x.. is a YM2413 write: this console has no such chip".
    // They start with an article and carry no full stop for that reason.
    ChipSecondSn76489,
    ChipSecondChipOrReserved,
    ChipGameGearStereo,
    ChipYm2413,
    ChipYm2151,
    ChipPcmRam,
    ChipAy8910,
    ChipSecondYm2612,
    ChipOther,
    ChipOtherOrReserved,
    // The play model behind -prune
    PlayVersionUnsupported,
    PlayForeignStream,
    PlayReverse,
    // Takes two event descriptions, one for each side of the comparison. The Event entries below
    // are worded for these places, for example "the end at sample 735" against "PSG 0x9F at sample
    // 735".
    PruneChangedSound,
    EventEnd,
    EventPsg,
    EventFm,
    EventOther,
    // Packing
    PackedTooLarge,
    // This and the next two are warnings without an error kind.
    LoopOffsetNotKept,
    Gd3OffsetNotKept,
    InputNotKept,
    // Unpacking
    PackedVersion,
    DictionaryMissing,
    DictionaryCutShort,
    PackedTruncatedAt,
    PackedMissingEnd,
    PackedIllegalDataBlock,
    RestoredTooLarge,
    // The Part entries are bare nouns for the %s in PackedTruncatedAt, which already supplies
    // "the" before it and the offset after it.
    PartRunCode,
    PartNibbleBlock,
    PartDictionaryReference,
    PartDataBlock,
    PartCommand,
    // Writing the output
    OutputOpenFailed,
    OutputWriteFailed,
    StandardErrorFailed,
    StandardOutputFailed,
    // The programs' console texts
    PackingName,
    PackSizes,
    PruneSizes,
    UnpackingName,
    UnpackSizes,
    // Its five strings are, in order, the file, the mode it looks packed in, the mode it does not,
    // what says so, and the reason in brackets. The Mode and Looks entries below supply wording
    // for the last four.
    ModeLooksOther,
    ModeRunLength,
    ModeDictionary,
    ModeRunLengthSwitch,
    ModeDictionarySwitch,
    LooksDictionary,
    LooksNoDictionary,
    // The same words as OutOfMemory but with a newline and no error kind, so it can be printed as
    // it stands.
    LineOutOfMemory,
    LineException,
    PackBanner,
    PackUsage,
    PackOptions,
    PackHint,
    UnpackBanner,
    UnpackUsage,
    UnpackOptions,
    // Must stay the last enumerator: inOrder() computes the expected table size from it. To add a
    // message at the end, put it before this one or change that check as well.
    UnpackHint,
};

// One row of the table. The rows are constexpr and point at string literals, so nothing here is
// owned or freed.
struct MessageEntry {
    // Not needed for the lookup, which goes by position. It repeats the id so that inOrder() can
    // prove the position right.
    Msg id;
    // error() requires a value here at compile time. Warnings, fragments and console texts leave
    // it empty.
    std::optional<ErrorKind> kind;  // set on the lines that are errors
    const char* text;               // printf conversions; errors and warnings carry no newline
};

// clang-format off
inline constexpr MessageEntry kMessages[] = {
    {Msg::OpenFailed, ErrorKind::InputUnreadable, "Error: Failed to open %s"},
    {Msg::ReadFailed, ErrorKind::InputUnreadable, "Error: Failed to read VGM data"},
    {Msg::ChangedWhileRead, ErrorKind::InputUnreadable, "Error: %s changed size while it was read"},
    {Msg::InputTooLarge, ErrorKind::TooLarge, "Error: %s is larger than 4294967295 bytes: VGM offsets are 32-bit"},
    {Msg::GzipInvalid, ErrorKind::BadGzip, "Error: %s is not a valid gzip stream"},
    {Msg::GzipTruncated, ErrorKind::BadGzip, "Error: %s: gzip stream is truncated"},
    {Msg::GzipTrailingData, ErrorKind::BadGzip, "Error: %s: unexpected data after the gzip stream"},
    {Msg::GzipTooLarge, ErrorKind::TooLarge, "Error: %s inflates to more than %" PRIu64 " bytes"},
    {Msg::OutOfMemory, ErrorKind::OutOfMemory, "Error: Failed to allocate memory"},

    {Msg::HeaderTooShort, ErrorKind::BadHeader, "Error: File too short for a VGM header (%zu bytes)"},
    {Msg::VersionUnsupported, ErrorKind::WrongVersion,
     "Error: Only VGM versions 1.01 to 1.71 supported (this file: %" PRIX32 ".%02" PRIX32 ")"},
    {Msg::FileTooLarge, ErrorKind::TooLarge, "Error: File too large (%zu bytes): VGM offsets are 32-bit"},
    {Msg::OldHeaderCutShort, ErrorKind::BadHeader,
     "Error: VGM header cut short (%zu bytes, a %X.%02X header needs %" PRIu32 ")"},
    {Msg::EndsWithHeader, ErrorKind::BadHeader,
     "Error: VGM file ends with its header (data start 0x%" PRIX32 ", file size %zu bytes)"},
    {Msg::HeaderCutShort, ErrorKind::BadHeader, "Error: VGM header cut short (%zu bytes, a 1.50 header needs %zu)"},
    {Msg::DataOffsetInHeader, ErrorKind::BadHeader,
     "Error: VGM data offset points into the header (data start 0x%" PRIX32 ", the header ends at 0x%zX)"},
    {Msg::DataOffsetPastEnd, ErrorKind::BadHeader,
     "Error: VGM data offset points past the end of the file (data start 0x%" PRIX32 ", file size %zu bytes)"},
    {Msg::Gd3PastEnd, ErrorKind::Truncated,
     "Error: Truncated VGM file: the GD3 tag at 0x%" PRIX64 " runs past the end of the file (%" PRIu64 " bytes)"},
    {Msg::SecondSn76489, ErrorKind::ForeignChip,
     "Error: Header field 0x%02zX asks for a second SN76489 (bit 31 of its clock)"},
    {Msg::SecondYm2612, ErrorKind::ForeignChip,
     "Error: Header field 0x%02zX asks for a second YM2612 (bit 31 of its clock)"},
    {Msg::ForeignClock, ErrorKind::ForeignChip,
     "Error: Header field 0x%02zX gives a clock to the %s, a chip this console does not have"},
    {Msg::Gd3OffsetInside, ErrorKind::BadHeader,
     "Error: The GD3 offset (header field 0x%02zX) points at 0x%" PRIX64 ", inside the header or the stream"},
    {Msg::DroppedHint, std::nullopt,
     "Warning: dropped the %s 0x%02X (header field 0x%02zX), a player's hint that a VGM 1.50 log has no place for"},

    {Msg::StreamTruncatedAt, ErrorKind::Truncated,
     "Error: Truncated VGM stream: the command at 0x%zX runs past the end of the file"},
    {Msg::StreamMissingEnd, ErrorKind::Truncated, "Error: Truncated VGM stream: the file ends before the end command"},
    {Msg::IllegalDataBlock, ErrorKind::IllegalDataBlock, "Illegal command: 0x67 0x%02x"},
    {Msg::IllegalDataBlockUpper, ErrorKind::IllegalDataBlock, "Illegal command: 0x67 0x%02X"},
    {Msg::UndefinedCommand, ErrorKind::UndefinedCommand,
     "Error: Command 0x%02X at 0x%zX is not defined in a VGM %X.%02X log"},
    {Msg::LoopOffsetNoCommand, ErrorKind::BadHeader,
     "Error: The loop offset (0x%" PRIX64 ") points at no command of the stream, which runs from 0x%zX to 0x%zX"},
    {Msg::LogTooLarge, ErrorKind::TooLarge, "Error: The log as VGM 1.50 would exceed %" PRIu64 " bytes"},

    {Msg::StreamsExpandTooFar, ErrorKind::TooLarge, "Error: The log's DAC streams expand past %" PRIu64 " bytes"},
    {Msg::StreamReadsPastData, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X, started by command 0x%02X at 0x%zX, reads past the end of its data (position 0x%" PRIX64
     ", the bank holds %" PRIu64 " bytes)"},
    {Msg::DacPast4GiB, ErrorKind::TooLarge,
     "Error: The log's DAC commands read past 4 GiB of data (position 0x%" PRIX64 ")"},
    {Msg::StreamFrequencyZero, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X runs at frequency 0 (command 0x%02X at 0x%zX)"},
    {Msg::StreamFrequencyHigh, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X runs at %" PRIu32 " Hz, above 44100 Hz, more writes than samples (command 0x%02X at 0x%zX)"},
    {Msg::StreamFfMissing, ErrorKind::DacStream, "Error: DAC stream 0xFF does not exist (command 0x%02X at 0x%zX)"},
    {Msg::StreamForeignChip, ErrorKind::ForeignChip,
     "Error: DAC stream 0x%02X is set up for chip type 0x%02X, port 0x%02X, register 0x%02X (command 0x90 at 0x%zX): "
     "only the YM2612 DAC (0x02, 0x00, 0x2A) is taken"},
    {Msg::StreamNotSetUp, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X is used before it is set up (command 0x%02X at 0x%zX)"},
    {Msg::StreamForeignBank, ErrorKind::ForeignChip,
     "Error: DAC stream 0x%02X reads data bank 0x%02X (command 0x91 at 0x%zX): only the YM2612's PCM data (0x00) is "
     "taken"},
    {Msg::StreamNoBank, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X starts with no data bank chosen (command 0x%02X at 0x%zX)"},
    {Msg::StreamReverse93, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X plays in reverse (command 0x93 at 0x%zX): not taken"},
    {Msg::StreamMissingBlock, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X starts data block %u, which does not exist (command 0x95 at 0x%zX, %zu blocks so far)"},
    {Msg::StreamReverse95, ErrorKind::DacStream,
     "Error: DAC stream 0x%02X plays in reverse (command 0x95 at 0x%zX): not taken"},
    {Msg::ForeignDataBlock, ErrorKind::ForeignChip,
     "Error: Data block of type 0x%02X at 0x%zX: only YM2612 PCM data (type 0x00) is taken"},
    {Msg::ForeignCommand, ErrorKind::ForeignChip, "Error: Command 0x%02X at 0x%zX is %s: this console has no such chip"},
    {Msg::LoopPointNoCommand, ErrorKind::BadHeader,
     "Error: The loop offset points at 0x%zX, which is no command of the stream"},
    {Msg::LoopReplaysOtherwise, ErrorKind::DacStream,
     "Error: The loop point at 0x%zX would replay other than its first pass plays, because of %s: a 1.50 log cannot "
     "hold both"},
    {Msg::ReplayBankPosition, std::nullopt, "the data bank position that plain DAC commands after it read on from"},
    {Msg::ReplayStillPlaysAtEnd, std::nullopt, "DAC stream 0x%02zX, which still plays at the end command"},
    {Msg::ReplayAcrossLoopOnly, std::nullopt,
     "DAC stream 0x%02zX, which plays across the loop point but not at the end command"},
    {Msg::ReplayAtEndOnly, std::nullopt,
     "DAC stream 0x%02zX, which plays at the end command otherwise than across the loop point"},
    {Msg::ReplaySettingsDiffer, std::nullopt,
     "DAC stream 0x%02zX, whose settings at the end command differ from the loop point's"},
    {Msg::ChipSecondSn76489, std::nullopt, "a second SN76489"},
    {Msg::ChipSecondChipOrReserved, std::nullopt, "a second chip's write or a reserved command"},
    {Msg::ChipGameGearStereo, std::nullopt, "a Game Gear PSG stereo write"},
    {Msg::ChipYm2413, std::nullopt, "a YM2413 write"},
    {Msg::ChipYm2151, std::nullopt, "a YM2151 write"},
    {Msg::ChipPcmRam, std::nullopt, "a PCM RAM write"},
    {Msg::ChipAy8910, std::nullopt, "an AY8910 write"},
    {Msg::ChipSecondYm2612, std::nullopt, "a second YM2612's write"},
    {Msg::ChipOther, std::nullopt, "a write to another chip"},
    {Msg::ChipOtherOrReserved, std::nullopt, "a write to another chip or a reserved command"},

    {Msg::PlayVersionUnsupported, ErrorKind::WrongVersion,
     "Error: Only VGM versions 1.01 to 1.71 can be played (this file: %" PRIX32 ".%02" PRIX32 ")"},
    {Msg::PlayForeignStream, ErrorKind::ForeignChip,
     "Error: The model plays DAC streams to the YM2612 DAC only (command 0x90 at 0x%zX)"},
    {Msg::PlayReverse, ErrorKind::DacStream, "Error: The model plays no stream in reverse (command 0x%02X at 0x%zX)"},
    {Msg::PruneChangedSound, ErrorKind::PruneCheck,
     "Error: Pruning changed the sound: event %" PRIu64 " is %s in the input, %s once pruned"},
    {Msg::EventEnd, std::nullopt, "the end at sample %" PRIu64},
    {Msg::EventPsg, std::nullopt, "PSG 0x%02X at sample %" PRIu64},
    {Msg::EventFm, std::nullopt, "YM2612 port %d register 0x%02X = 0x%02X at sample %" PRIu64},
    {Msg::EventOther, std::nullopt, "command 0x%02X 0x%02X at sample %" PRIu64},

    {Msg::PackedTooLarge, ErrorKind::TooLarge, "Error: The packed file would exceed 4294967295 bytes"},
    {Msg::LoopOffsetNotKept, std::nullopt,
     "Warning: the packed file does not give back the input's loop offset (header field 0x%zX)"},
    {Msg::Gd3OffsetNotKept, std::nullopt,
     "Warning: the packed file does not give back the input's GD3 offset (header field 0x%zX)"},
    {Msg::InputNotKept, std::nullopt,
     "Warning: the packed file does not give back the input from offset 0x%" PRIX32
     " on (the input holds bytes that read as packed codes)"},

    {Msg::PackedVersion, ErrorKind::WrongVersion,
     "Error: Only files packed by chipcrush (version 0x151) supported, this one reads 0x%" PRIX32},
    {Msg::DictionaryMissing, ErrorKind::NoDictionary, "Error: Dictionary block missing at the data start 0x%zX"},
    {Msg::DictionaryCutShort, ErrorKind::Truncated, "Error: Dictionary block at 0x%zX cut short (%zu of %zu bytes)"},
    {Msg::PackedTruncatedAt, ErrorKind::Truncated,
     "Error: Truncated packed stream: the %s at 0x%zX runs past the end of the file"},
    {Msg::PackedMissingEnd, ErrorKind::Truncated,
     "Error: Truncated packed stream: the file ends before the end command"},
    {Msg::PackedIllegalDataBlock, ErrorKind::IllegalDataBlock, "Error: Illegal command: 0x67 0x%02x at 0x%zX"},
    {Msg::RestoredTooLarge, ErrorKind::TooLarge, "Error: The restored file would exceed 4294967295 bytes"},
    {Msg::PartRunCode, std::nullopt, "run code"},
    {Msg::PartNibbleBlock, std::nullopt, "nibble block"},
    {Msg::PartDictionaryReference, std::nullopt, "dictionary reference"},
    {Msg::PartDataBlock, std::nullopt, "data block"},
    {Msg::PartCommand, std::nullopt, "command"},

    {Msg::OutputOpenFailed, ErrorKind::Output, "Error: unable to open %s"},
    {Msg::OutputWriteFailed, ErrorKind::Output, "Error: failed to write %s"},
    {Msg::StandardErrorFailed, ErrorKind::Output, "Error: failed to write standard error"},
    {Msg::StandardOutputFailed, ErrorKind::Output, "Error: failed to write standard output"},

    // Console texts are written as they print, newlines included.
    {Msg::PackingName, std::nullopt, "Packing %s:"},
    {Msg::PackSizes, std::nullopt, "Input size: %zu bytes, output size: %" PRIu64 " bytes\n"},
    {Msg::PruneSizes, std::nullopt, "Pruned %" PRIu64 " register writes and %" PRIu64 " waits (%" PRIu64 " bytes)\n"},
    {Msg::UnpackingName, std::nullopt, "Unpacking %s (%s mode):\n"},
    {Msg::UnpackSizes, std::nullopt, "Input size: %zu bytes, output size: %zu bytes\n"},
    {Msg::ModeLooksOther, std::nullopt, "Warning: %s looks %s packed, not %s packed as %s says (%s)\n"},
    {Msg::ModeRunLength, std::nullopt, "run-length"},
    {Msg::ModeDictionary, std::nullopt, "dictionary"},
    {Msg::ModeRunLengthSwitch, std::nullopt, "-1"},
    {Msg::ModeDictionarySwitch, std::nullopt, "-2"},
    {Msg::LooksDictionary, std::nullopt, "its data start holds the dictionary block"},
    {Msg::LooksNoDictionary, std::nullopt, "its data start holds no dictionary block of DAC commands"},
    {Msg::LineOutOfMemory, std::nullopt, "Error: Failed to allocate memory\n"},
    {Msg::LineException, std::nullopt, "Error: %s\n"},
    {Msg::PackBanner, std::nullopt, "chipcrush " CHIPCRUSH_VERSION_MAJOR_MINOR " - VGM 1.50 DAC stream packer\n"},
    {Msg::PackUsage, std::nullopt, "Usage: chipcrush [options] <input> <output>\n"},
    {Msg::PackOptions, std::nullopt,
     "Options:\n\t-1\tRun-length compression\n\t-2\tDictionary compression\n"
     "\t-best\tSmallest output of the chosen mode (slower)\n"
     "\t-prune\tFirst drop the writes and waits that change no sound\n"},
    {Msg::PackHint, std::nullopt, "Use -h for a description of the options\n"},
    {Msg::UnpackBanner, std::nullopt,
     "chipcrush-unpack " CHIPCRUSH_VERSION_MAJOR_MINOR " - restores VGM 1.50 files packed by chipcrush\n"},
    {Msg::UnpackUsage, std::nullopt, "Usage: chipcrush-unpack [options] <packed> <restored>\n"},
    {Msg::UnpackOptions, std::nullopt, "Options:\n\t-1\tRun-length packed input\n\t-2\tDictionary packed input\n"},
    {Msg::UnpackHint, std::nullopt, "Use -h for a description of the options\n"},
};
// clang-format on

namespace messages {

constexpr bool inOrder()
{
    // Catches swapped, doubled and skipped rows. If row 5 held the id with value 6, the comparison
    // 6 != 5 would fail the assertion below.
    for (std::size_t i = 0; i < std::size(kMessages); ++i)
        if (static_cast<std::size_t>(kMessages[i].id) != i)
            return false;
    // The loop alone would accept a table that stops early, since the rows present would still be
    // in order. Comparing the size with the last enumerator plus one closes that gap.
    return std::size(kMessages) == static_cast<std::size_t>(Msg::UnpackHint) + 1;
}
static_assert(inOrder(), "kMessages holds every Msg once, in the enum's order");

// What a conversion reads from the arguments: an integer of some width, a
// C string, or (for a malformed conversion) nothing that fits.
struct Conversion {
    // Integer is 0, so unused slots of a zero-initialised list look like integers of width 0. They
    // must not be read; Conversions::count marks where the real ones end.
    enum class Type : std::uint8_t { Integer, String, Bad } type;
    std::size_t bytes;  // of an integer, after the default promotions
};

// The conversions of `text` in order; `count` of them (at most 8).
struct Conversions {
    // Eight is a fixed capacity, not a property of printf. A text with a ninth conversion is
    // marked bad and fails to compile until this is raised.
    std::array<Conversion, 8> list{};
    std::size_t count = 0;
    // Set when parsing stopped early. The list and count are then incomplete, so this has to be
    // tested before them.
    bool bad = false;
};

// Walks the text once, skipping flags and width, turning the length modifier into a byte count and
// classifying the final letter. It knows the subset of printf handled below; a precision or a *
// width ends as Bad, which is a build error and not a silent mismatch.
constexpr Conversions conversionsOf(const char* text)
{
    Conversions out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        ++p;
        // A doubled percent sign consumes no argument. Texts without arguments are not passed
        // through printf, though, so there it would come out doubled.
        if (*p == '%')
            continue;
        // Zero is a flag here and a digit in the width loop that follows. For "%02zX" this loop
        // takes the 0, the next one the 2, and z is left for the length modifier.
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        std::size_t bytes = sizeof(int);
        // h and hh leave the width at sizeof(int), because a short or char passed through variadic
        // arguments arrives promoted to int.
        if (*p == 'h') {
            ++p;
            if (*p == 'h')
                ++p;
        } else if (*p == 'z') {
            bytes = sizeof(std::size_t);
            ++p;
        } else if (*p == 'j') {
            bytes = sizeof(std::intmax_t);
            ++p;
        } else if (*p == 'l') {
            ++p;
            // long is 4 bytes on 64-bit Windows and 8 on 64-bit Linux, so the width is taken from
            // the target. PRIu64 comes out as 8 bytes whether it expands to "lu" or "llu".
            bytes = sizeof(long);
            if (*p == 'l') {
                bytes = sizeof(long long);
                ++p;
            }
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            // Microsoft's spelling of the 64-bit length, which the PRI macros can expand to on
            // Windows. The tests before this run left to right and stop at the first mismatch, so
            // they do not read beyond the terminator.
            bytes = 8;
            p += 3;
        }
        // Starts as Bad so that a letter not listed below, or the end of the text after a lone
        // percent sign, is rejected by default.
        Conversion c{Conversion::Type::Bad, 0};
        switch (*p) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        // %c also reads an int, so it shares the integer case. Signedness is not recorded: %d and
        // %u are the same to this check.
        case 'c': c = {Conversion::Type::Integer, bytes}; break;
        case 's': c = {Conversion::Type::String, 0}; break;
        default: break;
        }
        // Returning at once matters when the text ended inside a conversion: p then stands on the
        // terminator, and the loop's own increment would step past it.
        if (c.type == Conversion::Type::Bad || out.count == out.list.size()) {
            out.bad = true;
            return out;
        }
        out.list[out.count++] = c;
    }
    return out;
}

// Tells whether an argument of type T is what the conversion reads. Integers are matched by width
// after promotion: a uint8_t counts as 4 bytes where int has 4 and fits %02X, while a uint64_t
// does not. Types of equal size, such as long and long long on 64-bit Linux, are interchangeable
// here.
template <class T> constexpr bool fits(Conversion c)
{
    using U = std::remove_cvref_t<T>;
    // A std::string is rejected, so callers pass c_str(). String literals fit because the
    // templates take their arguments by value, which turns an array into a pointer.
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>)
        return c.type == Conversion::Type::String;
    else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>)
        return c.type == Conversion::Type::Integer && c.bytes == (sizeof(U) < sizeof(int) ? sizeof(int) : sizeof(U));
    else
        return false;
}

template <class... Args> constexpr bool argumentsFit(const char* text)
{
    const Conversions conversions = conversionsOf(text);
    // Requiring equal counts also keeps the index below within the parsed conversions.
    if (conversions.bad || conversions.count != sizeof...(Args))
        return false;
    std::size_t i = 0;
    // The fold over && evaluates from left to right, which pairs the first argument with the first
    // conversion and so on. It stops at the first misfit, and with no arguments it yields true.
    return (fits<Args>(conversions.list[i++]) && ...);
}

}  // namespace messages

[[nodiscard]] constexpr const char* messageText(Msg id)
{
    // There is no range check, so id must be a real enumerator. Unlike the templates, this accepts
    // an id chosen at run time, which suits fragments without conversions; the caller gets the raw
    // format text, and no arguments are checked.
    return kMessages[static_cast<std::size_t>(id)].text;
}

// The line of `id` with its conversions filled in.
template <Msg id, class... Args> [[nodiscard]] std::string message(Args... args)
{
    // Also covers a call with no arguments: an entry that has conversions then fails here instead
    // of returning its raw percent signs.
    static_assert(messages::argumentsFit<Args...>(messageText(id)), "arguments do not fit the message's conversions");
    if constexpr (sizeof...(Args) == 0)
        return messageText(id);
    else
        return formatLine(messageText(id), args...);
}

// The error of `id`: its kind from the table and its line.
template <Msg id, class... Args> [[nodiscard]] Error error(Args... args)
{
    // Keeps warnings and console texts from being raised as errors, and guarantees that the
    // optional dereferenced in the return statement holds a value.
    static_assert(kMessages[static_cast<std::size_t>(id)].kind.has_value(), "the message is no error");
    return Error{*kMessages[static_cast<std::size_t>(id)].kind, message<id>(args...)};
}

// Prints the text of `id` as it stands (console texts carry their newlines).
template <Msg id, class... Args> int print(std::FILE* console, Args... args)
{
    // The same check as in message(), needed again because this path formats directly to the
    // stream without building a string. The result is that of fputs or fprintf, negative on
    // failure, so a caller can notice a failed write; a positive value is not a dependable
    // character count, as fputs promises none.
    static_assert(messages::argumentsFit<Args...>(messageText(id)), "arguments do not fit the message's conversions");
    if constexpr (sizeof...(Args) == 0)
        return std::fputs(messageText(id), console);
    else
        return std::fprintf(console, messageText(id), args...);
}

}  // namespace chipcrush
