// Each refusal carries the kind a caller branches on, whatever its text: a
// few inputs per kind, through the calls a library user makes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "driver/PruneStep.h"
#include "io/FileIo.h"
#include "io/Gzip.h"
#include "io/OutputFile.h"
#include "support/Bytes.h"
#include "support/GzipWriter.h"
#include "support/HandmadeVgm.h"
#include "support/TempDir.h"

namespace chipcrush::test {
namespace {

// A log of `version` with `stream` (the end command not added).
Bytes logOf(Bytes stream, std::uint32_t version = vgm::kVersion150)
{
    // The stream goes in exactly as given, so a row that wants a proper end must list 0x66 itself.
    HandmadeVgm vgm(std::move(stream));
    vgm.version = version;
    return vgm.bytes();
}

// Returns nothing when the log is accepted, which the test reports as a failure. Pruning is a
// switch because some rows must be refused on that path too.
std::optional<Error> packError(const Bytes& file, bool prune = false)
{
    PackOptions options;
    options.prune = prune;
    Result<PackedFile> packed = pack(file, options);
    if (packed)
        return std::nullopt;
    return packed.error();
}

// Without a mode the choice is left to unpack(); one row names a mode that does not suit its file.
std::optional<Error> unpackError(const Bytes& file, std::optional<PackMode> mode = std::nullopt)
{
    Result<std::vector<std::uint8_t>> restored = unpack(file, mode);
    if (restored)
        return std::nullopt;
    return restored.error();
}

// Works on its own copy, so the log shared by several rows stays intact. The four bytes from the
// given offset must lie inside the file.
Bytes withField(Bytes file, std::size_t at, std::uint32_t value)
{
    put32(file, at, value);
    return file;
}

// The call is held back in run, so it happens inside the loop, under the trace that names its row.
struct KindCase {
    const char* name;
    ErrorKind kind;
    std::function<std::optional<Error>()> run;
};

TEST(ErrorKind, EachRefusalGivesItsKind)
{
    // The valid log that several rows damage in one place each. The lambdas hold it by reference,
    // so it and the values below must be declared before the table and outlive it.
    const Bytes plain = logOf({0x80, 0x81, 0x66});
    const TempDir dir;
    // The folder is never created, so both reading this path and creating a file there must fail.
    const std::string missing = (dir.path() / "no-such-dir" / "file.vgm").string();
    const Bytes packedRle = pack(plain, PackOptions{}).value().bytes;

    const KindCase cases[] = {
        {"short file", ErrorKind::BadHeader, [] { return packError(Bytes(8, 0)); }},
        {"data offset into header", ErrorKind::BadHeader,
         [&] { return packError(withField(plain, vgm::kDataOffsetField, 0x10)); }},
        {"data offset past end", ErrorKind::BadHeader,
         [&] { return packError(withField(plain, vgm::kDataOffsetField, 0x1000)); }},
        {"loop offset at no command", ErrorKind::BadHeader,
         [] {
             // A VGM offset counts from its own field, here 0x1C, so the value leads to 0x41. With
             // the stream at 0x40 that is the operand 0x2A of the first command, not the start of
             // one.
             return packError(withField(logOf({0x52, 0x2A, 0x80, 0x66}), vgm::kLoopOffsetField, 0x41 - 0x1C), true);
         }},

        {"VGM 1.72", ErrorKind::WrongVersion, [] { return packError(logOf({0x66}, 0x172)); }},
        {"VGM 1.00", ErrorKind::WrongVersion, [] { return packError(logOf({0x66}, 0x100)); }},
        {"unpacking an unpacked log", ErrorKind::WrongVersion, [&] { return unpackError(plain); }},

        {"no end command", ErrorKind::Truncated,
         [] {
             return packError(logOf({0x80, 0x81}));
         }},
        {"command cut short", ErrorKind::Truncated,
         [] {
             // 0x52 takes a register and a value, and the log stops after the register.
             return packError(logOf({0x80, 0x52, 0x2A}));
         }},
        {"1.60 log without an end", ErrorKind::Truncated, [] { return packError(logOf({0x80}, 0x160)); }},
        {"packed file cut before its end", ErrorKind::Truncated,
         [&] { return unpackError(Bytes(packedRle.begin(), packedRle.end() - 1)); }},

        {"data block without marker", ErrorKind::IllegalDataBlock,
         [] {
             // A data block is 0x67, the marker 0x66, a type, a four-byte size and the data. Here
             // 0x00 stands where the marker belongs; the rest is well formed, with a size of 1 and
             // the single byte 0x80.
             return packError(logOf({0x67, 0x00, 0x00, 0x01, 0, 0, 0, 0x80, 0x66}));
         }},
        {"same, 1.60 log", ErrorKind::IllegalDataBlock,
         [] {
             return packError(logOf({0x67, 0x00, 0x00, 0x01, 0, 0, 0, 0x80, 0x66}, 0x160));
         }},
        {"same, pruned", ErrorKind::IllegalDataBlock,
         [] {
             return packError(logOf({0x67, 0x00, 0x00, 0x01, 0, 0, 0, 0x80, 0x66}), true);
         }},

        {"DAC stream command in a 1.51 log", ErrorKind::UndefinedCommand,
         [] {
             // Stream commands came with VGM 1.60, so the same set-up that a 1.60 log may hold is
             // undefined here.
             return packError(logOf({0x90, 0x00, 0x02, 0x00, 0x2A, 0x66}, 0x151));
         }},

        {"YM2151 write", ErrorKind::ForeignChip,
         [] {
             return packError(logOf({0x54, 0x01, 0x02, 0x66}, 0x151));
         }},
        {"second SN76489 clock", ErrorKind::ForeignChip,
         [] { return packError(withField(logOf({0x66}, 0x151), 0x0C, 0xC0000000u | 3579545u)); }},
        {"stream to another chip", ErrorKind::ForeignChip,
         [] {
             // The third byte names the chip: 0x02 is the YM2612, and 0x01 another one.
             return packError(logOf({0x90, 0x00, 0x01, 0x00, 0x2A, 0x66}, 0x160));
         }},

        {"stream used before set-up", ErrorKind::DacStream,
         [] {
             // Sets a rate of 0xAC44, or 44100 Hz, for stream 0, which no 0x90 command has set up.
             return packError(logOf({0x92, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x66}, 0x160));
         }},
        {"stream starts a block that does not exist", ErrorKind::DacStream,
         [] {
             // Stream 0 is set up in full, with chip, data bank and rate, so the only thing left
             // to refuse is the start of block 5: the log has no data blocks.
             return packError(logOf({0x90, 0x00, 0x02, 0x00, 0x2A, 0x91, 0x00, 0x00, 0x01, 0x00, 0x92,
                                     0x00, 0x44, 0xAC, 0x00, 0x00, 0x95, 0x00, 0x05, 0x00, 0x00, 0x66},
                                    0x160));
         }},

        {"run-length file unpacked as dictionary", ErrorKind::NoDictionary,
         [&] { return unpackError(packedRle, PackMode::Dictionary); }},

        {"gzip member past the cap", ErrorKind::TooLarge,
         [&] { return inflateGzip(gzipMember(plain), "in.vgz", 16).error(); }},

        {"pruned log plays other writes", ErrorKind::PruneCheck,
         [] {
             // Calls the check directly with two logs that differ in one PSG write: attenuation 15
             // against 14 on the first tone channel.
             return packing::checkSameSound(logOf({0x50, 0x9F, 0x62, 0x66}), logOf({0x50, 0x9E, 0x62, 0x66}));
         }},

        {"missing input", ErrorKind::InputUnreadable, [&] { return readInputFile(missing).error(); }},
        {"not gzip after the magic", ErrorKind::BadGzip,
         [] {
             // The magic and method are right, but only seven bytes of the ten-byte gzip header
             // are there.
             return inflateGzip(Bytes{0x1F, 0x8B, 0x08, 0x00, 0x01, 0x02, 0x03}, "in.vgz").error();
         }},
        {"gzip cut short", ErrorKind::BadGzip,
         [&] {
             // A gzip member ends with eight bytes of checksum and length, so taking six away cuts
             // into that trailer and leaves the compressed data whole.
             const Bytes gz = gzipMember(plain);
             return inflateGzip(Bytes(gz.begin(), gz.end() - 6), "in.vgz").error();
         }},
        {"output in a missing folder", ErrorKind::Output, [&] { return OutputFile::create(missing).error(); }},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Error> error = c.run();
        // Notes the failure and goes on, so one accepted input does not hide the rows after it;
        // error must not be read in that case.
        if (!error) {
            ADD_FAILURE() << "accepted";
            continue;
        }
        // The kind must match exactly, while of the text only the opening words are fixed, so
        // messages can be reworded without touching the table.
        EXPECT_EQ(error->kind, c.kind) << error->message;
        EXPECT_TRUE(error->message.starts_with("Error: ") || error->message.starts_with("Illegal command: "))
            << error->message;
    }
}

}  // namespace
}  // namespace chipcrush::test
