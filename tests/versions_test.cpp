// Logs of versions 1.01 to 1.71: made the 1.50 log the packer knows, their
// DAC streams expanded, and checked against the play model: the restored log
// must make the chips do what the input makes them do, from the start and on
// every replay of the loop.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "chipcrush/Unpacker.h"
#include "support/HandmadeVgm.h"
#include "support/Process.h"
#include "support/SharedLogs.h"
#include "support/TempDir.h"
#include "tools/VgmWriter.h"
#include "vgm/Normalise.h"
#include "vgm/PlayModel.h"

namespace chipcrush::test {
namespace {

using tools::VgmWriter;

// Sample bytes that differ from their neighbours, so that a write read from
// the wrong place shows.
Bytes samples(std::size_t n, unsigned seed = 3)
{
    // Neighbouring bytes differ by 7, or by 8 where i reaches a multiple of eight. The shift also
    // keeps the pattern from repeating after 256 bytes: with seed 3, byte 0 is 93 while byte 256
    // is 125. Blocks made with different seeds start apart as well, seed 5 at 155, so a read from
    // the wrong block shows too.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + (i >> 3));
    return b;
}

// The sample and the target are printed before std::hex is set, so they come out decimal, while
// the register and value after it are hexadecimal. The int{} conversions are needed because a
// byte-sized value would otherwise be streamed as a character.
std::string describe(const vgm::SoundEvent& e)
{
    std::ostringstream text;
    text << "sample " << e.sample << " target " << static_cast<int>(e.target) << " reg 0x" << std::hex << int{e.reg}
         << " value 0x" << int{e.value};
    return text.str();
}

// Either side may be empty, when one log has run out of events and the other goes on. Each side is
// therefore tested before it is dereferenced, and "none" stands in for an absent event.
std::string describe(const vgm::SoundDifference& d)
{
    return "event " + std::to_string(d.index) + ": " + (d.left ? describe(*d.left) : "none") + " against " +
           (d.right ? describe(*d.right) : "none") + " (ends " + std::to_string(d.leftEnd) + ", " +
           std::to_string(d.rightEnd) + ")";
}

// Counts the writes to register 0x2A of port 0 in what the model plays, whether they come from
// plain DAC commands or from streams. With replays at 0 it covers the first pass only.
std::size_t dacWrites(const Bytes& log, unsigned replays = 0)
{
    const auto played = vgm::playSound(log, replays);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't
    // stand in a function that returns one. The explicit test below leaves with 0 instead, after
    // the failure is recorded.
    EXPECT_TRUE(played.ok()) << played.error().message;
    if (!played)
        return 0;
    std::size_t n = 0;
    // The comparison yields a bool, which adds 1 for each matching event and 0 for the others.
    for (const vgm::SoundEvent& e : played.value().events)
        n += e.target == vgm::SoundTarget::FmPort0 && e.reg == 0x2A;
    return n;
}

// Packs `input` in both modes: no warning of the self-check, the restored
// log is the 1.50 log normalise() makes, and it plays as the input does.
void expectPacksAndPlaysTheSame(const Bytes& input, const std::string& name)
{
    // Adds the case's name to every failure reported below. An ASSERT that fails here leaves only
    // this function, so a caller looping over a table still goes on to its next case.
    SCOPED_TRACE(name);
    const Result<vgm::NormalisedLog> normalised = vgm::normalise(input);
    ASSERT_TRUE(normalised.ok()) << normalised.error().message;
    // A reference into `normalised`, which therefore has to live as long as `log` is used.
    const Bytes& log = normalised.value().bytes;
    EXPECT_EQ(get32(log, vgm::kVersionField), vgm::kVersion150);
    // The data offset is stored relative to its own field at 0x34, so 0x0C means that the commands
    // start at 0x40, right behind a 1.50 header.
    EXPECT_EQ(get32(log, vgm::kDataOffsetField), 0x0Cu);
    // Two modes, each with and without `best`, make four packings. Every one has to restore the
    // same bytes, since the packing may change how the log is stored but not the log.
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        for (const bool best : {false, true}) {
            PackOptions options;
            options.mode = mode;
            options.best = best;
            options.searchTries = 64;
            const Result<PackedFile> packed = pack(input, options);
            ASSERT_TRUE(packed.ok()) << packed.error().message;
            // An empty mismatchOffset means that the packer's own check found no difference. The
            // warnings compared next must be those of normalise(), with none added or lost by
            // pack().
            EXPECT_FALSE(packed.value().mismatchOffset) << "self-check warns";
            EXPECT_EQ(packed.value().warnings, normalised.value().warnings);
            const Result<Bytes> restored = unpack(packed.value().bytes, mode);
            ASSERT_TRUE(restored.ok()) << restored.error().message;
            EXPECT_EQ(restored.value(), log) << "the restored log is not the normalised one";
        }
    }
    // One comparison after the loops is enough, since each restored log was already held against
    // `log` byte for byte. The 3 asks for three replays after the first pass, so that a state
    // carried wrongly from one replay into the next also shows.
    const auto compared = vgm::compareSound(input, log, 3);
    ASSERT_TRUE(compared.ok()) << compared.error().message;
    // An empty result means that no difference was found. The dereference in the message is
    // evaluated only when the expectation fails, which is just when there is a difference to
    // describe.
    EXPECT_FALSE(compared.value()) << describe(*compared.value());
}

// The start of most cases below. Data at 0x80 is also the default of at(), so the two have to
// change together, or the addresses in the expected messages would be wrong.
VgmWriter v160()
{
    return VgmWriter({.version = 0x160, .dataStart = 0x80});
}

// The DAC set up on stream `id` at `hertz`.
VgmWriter& dacStream(VgmWriter& w, std::uint8_t id = 0, std::uint32_t hertz = 22050)
{
    // Bank, step and step base are left to the defaults of streamData(), which play a block byte
    // by byte from its start; a case that needs others calls streamData() itself. The writer is
    // returned so that a case can go on chaining commands.
    return w.streamSetup(id).streamData(id).streamFrequency(id, hertz);
}

// Gives the file address of the command that will be written next, in the form the error messages
// use. It has to be called before that command is added. For example, a block of 40 bytes takes 47
// bytes with its header and the three commands of dacStream() take 16, so the next command stands
// at 0x80 + 47 + 16 = 0xBF.
std::string at(const VgmWriter& w, std::uint32_t dataStart = 0x80)
{
    std::ostringstream text;
    text << "0x" << std::uppercase << std::hex << dataStart + w.streamSize();
    return text.str();
}

// The count is given by hand because the sound comparison holds the model's reading of one log
// against its reading of another: a mistake of the model that touches both alike would pass there,
// but not here.
struct StreamCase {
    const char* name;
    std::function<Bytes()> log;
    std::size_t firstPassDacWrites;  // what the model makes of the input, pinned
};

// At the usual 22050 Hz a stream started at sample t writes at t, t+1, t+3, t+5 and so on, write k
// at t + 2k - 1. The counts follow from that rule, from the length of the run, and from the sample
// at which a stop, a new start or the end command cuts it. WithoutStreamsTheCommandsStayAsTheyWere
// takes the last entry, so new cases go before it.
const StreamCase kStreamCases[] = {
    {"fast start: the block to its end",
     [] {
         // Write 39, the last, falls 77 samples after the start, well inside the wait of 200. The
         // run therefore ends by itself before the PSG write.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w).wait(10).streamFastStart(0, 0, 0).wait(200).psg(0x9F);
         return w.finish();
     },
     40},
    {"fast start of the second block by its id",
     [] {
         // Block ids count from 0 in order of arrival, so id 1 is the block of 24 bytes behind the
         // first 40.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40)).dataBlock(0, samples(24, 5));
         dacStream(w).streamFastStart(0, 1, 0).wait(100);
         return w.finish();
     },
     24},
    {"start with an offset and a length in writes",
     [] {
         // Mode 1 gives the length as a number of writes: 20 of them from byte 5, ending at byte
         // 24.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w).wait(3).streamStart(0, 5, 1, 20).waitNtscFrame();
         return w.finish();
     },
     20},
    {"a length in milliseconds",
     [] {
         // Mode 2 gives the length in milliseconds: 3 ms at 8000 Hz make 3 x 8000 / 1000 = 24
         // writes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w, 0, 8000).streamStart(0, 0, 2, 3).wait(300);
         return w.finish();
     },
     24},
    {"to the end of the bank",
     [] {
         // Mode 3 plays to the end of the data and takes no notice of the length given: from byte
         // 30 of 40 that leaves 10 writes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w).streamStart(0, 30, 3, 0).wait(100);
         return w.finish();
     },
     10},
    {"length ignored: the position jumps, the run goes on",
     [] {
         // Mode 0 moves the position but leaves the running count alone. Six writes fall before
         // sample 10, at 0, 1, 3, 5, 7 and 9; the other 14 of the 20 then read from byte 40 on.
         // The 7 given as a length plays no part.
         VgmWriter w = v160();
         w.dataBlock(0, samples(64));
         dacStream(w).streamStart(0, 0, 1, 20).wait(10).streamStart(0, 40, 0, 7).wait(100);
         return w.finish();
     },
     20},
    {"keep the position: a stopped stream goes on where it stood",
     [] {
         // The offset 0xFFFFFFFF stands for "leave the position where it is". The first run ends
         // behind byte 9, so the second reads bytes 10 to 19.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w).streamStart(0, 0, 1, 10).wait(100).streamStart(0, 0xFFFFFFFF, 1, 10).wait(100);
         return w.finish();
     },
     20},
    {"a looping stream until stopped",
     [] {
         // Bit 0x80 of the mode makes the run start over when its 8 writes are done. Up to the
         // stop at sample 100 there is one write at 0 and one at each odd sample from 1 to 99,
         // which makes 51.
         VgmWriter w = v160();
         w.dataBlock(0, samples(8));
         dacStream(w).streamStart(0, 0, 0x81, 8).wait(100).streamStop(0).wait(50).psg(0x90);
         return w.finish();
     },
     51},
    {"a looping fast start cut by the end command",
     [] {
         // In a fast start the loop flag is bit 0x01, not 0x80 as in the mode of a plain start.
         // The end command at sample 100 cuts the run just as a stop would, so the count is again
         // 51.
         VgmWriter w = v160();
         w.dataBlock(0, samples(16));
         dacStream(w).streamFastStart(0, 0, 1).wait(100);
         return w.finish();
     },
     51},
    {"a new start cuts the running one",
     [] {
         // Six writes of the first run fall before sample 10 and the other 34 are dropped. The new
         // run adds its 5.
         VgmWriter w = v160();
         w.dataBlock(0, samples(64));
         dacStream(w).streamStart(0, 0, 1, 40).wait(10).streamStart(0, 50, 1, 5).wait(100);
         return w.finish();
     },
     11},
    {"a stop and a start at one sample",
     [] {
         // The first run has a write due at sample 9, the very sample of the stop, and it is not
         // made. That leaves the five at 0, 1, 3, 5 and 7, and the new run adds 4.
         VgmWriter w = v160();
         w.dataBlock(0, samples(64));
         dacStream(w).streamStart(0, 0, 1, 40).wait(9).streamStop(0).streamStart(0, 20, 1, 4).wait(100);
         return w.finish();
     },
     9},
    {"started and stopped at once: no write",
     [] {
         // Even the first write of a run waits until time moves on, so a stop at the same sample
         // leaves nothing. Id 0xFF in a stop command means all streams.
         VgmWriter w = v160();
         w.dataBlock(0, samples(16));
         dacStream(w).streamStart(0, 0, 1, 10).streamStop(0xFF).wait(100).psg(0x9F);
         return w.finish();
     },
     0},
    {"two streams in turn",
     [] {
         // The second stream runs at half the rate, with its writes 4 samples apart after the
         // first gap of 2. The first stream is done at sample 37, before the second starts at 60,
         // so the two do not overlap.
         VgmWriter w = v160();
         w.dataBlock(0, samples(20)).dataBlock(0, samples(12, 9));
         dacStream(w, 0);
         dacStream(w, 3, 11025).streamFastStart(0, 0, 0).wait(60).streamFastStart(3, 1, 0).wait(200);
         return w.finish();
     },
     32},
    {"two streams at once write in id order at a shared sample",
     [] {
         // Stream 5 is started first, yet stream 2 has the lower id. The count of 20 + 12 is the
         // same in either order; it is the event-by-event comparison that would show a change of
         // order.
         VgmWriter w = v160();
         w.dataBlock(0, samples(20)).dataBlock(0, samples(12, 9));
         dacStream(w, 5);
         dacStream(w, 2).streamFastStart(5, 0, 0).streamFastStart(2, 1, 0).wait(60);
         return w.finish();
     },
     32},
    {"a stream among plain DAC commands, which read on from their own position",
     [] {
         // The plain commands read bytes 2, 3 and 4 before the stream starts, and go on at byte 5
         // while it plays from the second block. There are 3 + 6 + 3 plain writes and 16 from the
         // stream. In the expanded log both share one position, so seeks have to keep them apart.
         VgmWriter w = v160();
         w.dataBlock(0, samples(32)).dataBlock(0, samples(16, 4));
         dacStream(w).seek(2).dac(1).dac(1).dac(1).streamFastStart(0, 1, 0);
         for (int i = 0; i < 6; ++i)
             w.dac(3);
         w.wait(40).dac(2).dac(0).dac(5);
         return w.finish();
     },
     28},
    {"a data block arrives while the stream plays",
     [] {
         // The run of 30 is longer than the 20 bytes present when it starts. That is allowed
         // because the second block arrives at sample 10, long before write 20 asks for byte 20 at
         // sample 39. What counts is the data there when a write falls due, not when the stream
         // starts.
         VgmWriter w = v160();
         w.dataBlock(0, samples(20));
         dacStream(w).streamStart(0, 0, 1, 30).wait(10).dataBlock(0, samples(20, 6)).wait(100);
         return w.finish();
     },
     30},
    {"a new frequency goes on from the progress made",
     [] {
         // The rate changes twice in the middle of a run. The run must neither start over nor lose
         // writes, so the count stays at the 30 asked for.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w)
             .streamStart(0, 0, 1, 30)
             .wait(9)
             .streamFrequency(0, 7000)
             .wait(70)
             .streamFrequency(0, 44100)
             .wait(100);
         return w.finish();
     },
     30},
    {"a step of 2 seeks before every write",
     [] {
         // A plain DAC command moves the position on by one byte. With a step of 2 the next byte
         // wanted is never the one the position stands at, hence the seeks.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         w.streamSetup(0).streamData(0, 0, 2, 0).streamFrequency(0, 16000).streamStart(0, 1, 1, 10).wait(100);
         return w.finish();
     },
     10},
    {"a step of 0 writes one byte over and over",
     [] {
         // With a step of 0 the length in writes is what ends the run, since the position never
         // moves towards the end of the data.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         w.streamSetup(0).streamData(0, 0, 0, 0).streamFrequency(0, 16000).streamStart(0, 7, 1, 5).wait(100);
         return w.finish();
     },
     5},
    {"a step of 0 to the end of the data writes one byte as often as there are bytes to it",
     [] {
         // The step base of 1 moves both starts. Block 1 begins at byte 20, so its run stands at
         // 21 with 9 bytes up to the end at 30. The second start stands at 26 + 1 = 27, with 3
         // bytes to go. Together they make 12 writes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(20)).dataBlock(0, samples(10, 4));
         w.streamSetup(0).streamData(0, 0, 0, 1).streamFrequency(0, 22050).streamFastStart(0, 1, 0).wait(40);
         w.streamStart(0, 26, 3, 0).wait(40);
         return w.finish();
     },
     12},
    {"the step base is added to every start",
     [] {
         // The base of 4 applies to both kinds of start. The first run makes its 5 writes from
         // byte 4; the fast start of block 1 begins at 20 + 4 and has 16 bytes left, so the total
         // is 21.
         VgmWriter w = v160();
         w.dataBlock(0, samples(20)).dataBlock(0, samples(20, 8));
         w.streamSetup(0).streamData(0, 0, 1, 4).streamFrequency(0, 22050).streamStart(0, 0, 1, 5).wait(20);
         w.streamFastStart(0, 1, 0).wait(100);
         return w.finish();
     },
     21},
    {"44100 Hz: a write every sample, waits of every kind split",
     [] {
         // The waits add up to 16 + 735 + 882 + 1300 = 2933 samples, with one write on each. The
         // block of 3000 bytes is longer on purpose, so the end command cuts the run and no wait
         // goes by without writes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(3000));
         dacStream(w, 0, 44100).streamFastStart(0, 0, 0).shortWait(16).waitNtscFrame().waitPalFrame().wait(1300);
         return w.finish();
     },
     2933},
    {"a stream ends on the sample a wait ends",
     [] {
         // The ten writes fall on samples 0 to 9, so the run is used up exactly when the wait is
         // over. The YM2612 write at sample 10 must come out behind all of them.
         VgmWriter w = v160();
         w.dataBlock(0, samples(10));
         dacStream(w, 0, 44100).streamFastStart(0, 0, 0).wait(10).ym2612(0, 0x28, 0xF0).wait(5);
         return w.finish();
     },
     10},
    {"a stream across the loop point, the end leaving it as the loop found it",
     [] {
         // The loop point lies 10 samples into a run, and so does the end command, so the jump
         // back finds the stream just as the first pass did. The first run makes 50 writes, the
         // last at sample 197; the second makes 6 before the end at 210, at 200, 201, 203, 205,
         // 207 and 209.
         VgmWriter w = v160();
         w.dataBlock(0, samples(50));
         dacStream(w).wait(100).streamFastStart(0, 0, 0).wait(10).loopHere().wait(90).psg(0x9F);
         w.streamFastStart(0, 0, 0).wait(10);
         return w.finish();
     },
     56},
    {"a looping stream across the loop point, stopped after it and started again as before",
     [] {
         // The loop point and the end both lie 50 samples after a start, so the looping stream has
         // the same progress at either. The first run is stopped after 53 samples with 27 writes,
         // as the one due on the stop's sample is not made; the second has 26 in its 50 samples.
         VgmWriter w = v160();
         w.dataBlock(0, samples(12));
         dacStream(w).wait(30).streamStart(0, 0, 0x81, 12).wait(50).loopHere().wait(3).streamStop(0).wait(47);
         w.streamStart(0, 0, 0x81, 12).wait(50);
         return w.finish();
     },
     53},
    {"a stream stopped right at the loop point",
     [] {
         // The stream runs at the loop point but not at the end, which would normally get the loop
         // refused. Here the stop is the first command of the loop body, before any write can fall
         // due, so both passes sound alike.
         VgmWriter w = v160();
         w.dataBlock(0, samples(50));
         dacStream(w).streamFastStart(0, 0, 0).wait(30).loopHere().streamStop(0).wait(30).psg(0x9F);
         return w.finish();
     },
     16},
    {"restarted on either side of a data block",
     [] {
         // The first fast start is replaced at the same sample, with a data block between the two,
         // and makes no write. The second makes 30. The later run of 6 is also followed by a block
         // at its own sample, and block data must not end up between its writes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(30));
         dacStream(w).wait(5).streamFastStart(0, 0, 0).dataBlock(0, samples(30, 2)).streamFastStart(0, 1, 0).wait(80);
         w.streamStart(0, 10, 1, 6).dataBlock(0, samples(8, 3)).wait(20);
         return w.finish();
     },
     36},
    {"a stream started at the end command makes no write",
     [] {
         // No time passes between the start and the end command, so not even the first write is
         // made.
         VgmWriter w = v160();
         w.dataBlock(0, samples(30));
         dacStream(w).wait(5).psg(0x9F).streamFastStart(0, 0, 0);
         return w.finish();
     },
     0},
    {"a stream started at the loop point",
     [] {
         // The start belongs to the loop body, so each pass starts the stream anew. Its last write
         // falls 97 samples after the loop point, long before the end at 150.
         VgmWriter w = v160();
         w.dataBlock(0, samples(50));
         dacStream(w).wait(20).loopHere().streamFastStart(0, 0, 0).wait(150).ym2612(0, 0x28, 0x01);
         return w.finish();
     },
     50},
    {"the loop point at the end command, no stream running",
     [] {
         // The loop body is empty, and the run is over at sample 97, before the loop point.
         VgmWriter w = v160();
         w.dataBlock(0, samples(50));
         dacStream(w).streamFastStart(0, 0, 0).wait(150).loopHere();
         return w.finish();
     },
     50},
    {"plain DAC commands after the loop point read on from where each pass brings them",
     [] {
         // At the loop point the plain position is 1. The body reads bytes 1 to 4 around a stream
         // that plays from byte 20, and its closing seek puts the position back to 1, so each
         // replay reads the same bytes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(32));
         dacStream(w).seek(0).dac(1).loopHere().dac(1).dac(1).streamStart(0, 20, 1, 4).wait(12);
         w.dac(1).dac(1).seek(1).wait(5);
         return w.finish();
     },
     9},
    {"the end seeks back where a stream moved the position",
     [] {
         // The plain commands leave the position at 4, where the loop found it: byte 3 is the last
         // they read. In the expanded log the stream's writes move that shared position on from
         // byte 20, so a seek back to 4 is needed before the end.
         VgmWriter w = v160();
         w.dataBlock(0, samples(32));
         dacStream(w).seek(4).loopHere().dac(1).seek(3).dac(1).streamStart(0, 20, 1, 4).wait(12);
         return w.finish();
     },
     6},
    {"no stream at all: the commands come out as they were",
     [] {
         // Each of the 20 DAC commands has a PSG write behind it, and one more DAC command follows
         // the loop point, which gives 21. This entry has to stay last in the table.
         VgmWriter w = v160();
         w.dataBlock(0, samples(32)).seek(3);
         for (int i = 0; i < 20; ++i)
             w.dac(static_cast<unsigned>(i % 16)).psg(static_cast<std::uint8_t>(0x80 | i));
         w.loopHere().ym2612(1, 0xB4, 0xC0).dac(1).waitPalFrame();
         return w.finish();
     },
     21},
};

// First the model's reading of the input is held against the number worked out by hand, then the
// converted and packed log against that reading. Both steps go on after a failure, so one bad case
// does not hide the others.
TEST(LaterVersions, StreamsExpandToTheWritesTheInputMakes)
{
    for (const StreamCase& c : kStreamCases) {
        const Bytes input = c.log();
        EXPECT_EQ(dacWrites(input), c.firstPassDacWrites) << c.name;
        expectPacksAndPlaysTheSame(input, c.name);
    }
}

TEST(LaterVersions, WithoutStreamsTheCommandsStayAsTheyWere)
{
    // Relies on the last entry of the table being the one without streams.
    const Bytes input = kStreamCases[std::size(kStreamCases) - 1].log();
    const auto normalised = vgm::normalise(input);
    ASSERT_TRUE(normalised.ok());
    const Bytes& log = normalised.value().bytes;
    // The input's commands start at 0x80 and the result's at 0x40. From there on the two must be
    // equal to the last byte.
    EXPECT_EQ(Bytes(log.begin() + 0x40, log.end()), Bytes(input.begin() + 0x80, input.end()));
}

// The writes of one stream fall where the player's rule puts them: write k
// at t0 + ceil((k - 1/2) x 44100 / f), computed here on its own.
TEST(LaterVersions, StreamWritesFallAtThePlayersSamples)
{
    for (const std::uint32_t hertz : {1000u, 8000u, 11025u, 22050u, 32000u, 44100u}) {
        constexpr std::uint64_t kStart = 37;
        VgmWriter w = v160();
        w.dataBlock(0, samples(100));
        // The wait outlasts even the slowest run: at 1000 Hz, write 99 falls 4344 samples after
        // the start.
        dacStream(w, 0, hertz).wait(kStart).streamFastStart(0, 0, 0).wait(0xFFFF);
        const Bytes input = w.finish();
        const auto normalised = vgm::normalise(input);
        ASSERT_TRUE(normalised.ok()) << normalised.error().message;
        // Input and converted log are held against the same formula, so that an error the model
        // makes in both would still show.
        for (const Bytes* log : {&input, &normalised.value().bytes}) {
            const auto played = vgm::playSound(*log, 0);
            ASSERT_TRUE(played.ok());
            const auto& events = played.value().events;
            // Fatal, because the loop below indexes a block of 100 bytes by the event number. The
            // log holds no other chip writes, so each event is a DAC write.
            ASSERT_EQ(events.size(), 100u) << hertz;
            for (std::uint64_t k = 0; k < events.size(); ++k) {
                // The rule with its fractions cleared: (2k - 1) x 44100 / (2f), rounded up by
                // adding the divisor less one. At 8000 Hz write 1 falls at 44100 / 16000 = 2.76,
                // so 3 samples after the start, and write 2 at 8.27, so 9. Write 0 is treated
                // apart because 2k - 1 would wrap around in unsigned arithmetic.
                const std::uint64_t expected =
                    kStart + (k == 0 ? 0 : ((2 * k - 1) * 44100 + 2 * hertz - 1) / (2 * hertz));
                EXPECT_EQ(events[k].sample, expected) << hertz << " Hz, write " << k;
                EXPECT_EQ(events[k].value, samples(100)[k]) << hertz << " Hz, write " << k;
            }
        }
    }
}

// A log whose stream still plays at the end command replays its loop with
// that stream running on: the first pass cannot sound like that, so the loop
// is refused rather than made wrong; when the end command cuts nothing, the
// replay matches.
TEST(LaterVersions, ALoopThatReplaysOtherThanItsFirstPassIsRefused)
{
    // The stream starts at sample 70 and would need 97 more samples to its last write, but the end
    // comes at 110. At the loop point in the first pass nothing plays, while every replay would
    // begin with the rest of the run.
    VgmWriter w = v160();
    w.dataBlock(0, samples(50));
    dacStream(w).wait(20);
    // Taken before loopHere(), since the message names the address of the first command of the
    // loop body.
    const std::string loopAt = at(w);
    w.loopHere().wait(50).streamFastStart(0, 0, 0).wait(40);
    const auto refused = vgm::normalise(w.finish());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Error: The loop point at " + loopAt +
                                           " would replay other than its first pass plays, because of DAC stream "
                                           "0x00, which still plays at the end command: a 1.50 log cannot hold both");

    // And the other way round: across the loop point, over at the end.
    VgmWriter across = v160();
    // The run goes from sample 20 to 117 with the loop point at 30 and the end at 230. The first
    // pass enters the loop body with the stream sounding, a replay with it silent.
    across.dataBlock(0, samples(50));
    dacStream(across).wait(20).streamFastStart(0, 0, 0).wait(10);
    const std::string acrossAt = at(across);
    across.loopHere().wait(200).psg(0x9F);
    const auto refusedAcross = vgm::normalise(across.finish());
    ASSERT_FALSE(refusedAcross.ok());
    EXPECT_EQ(refusedAcross.error().message,
              "Error: The loop point at " + acrossAt +
                  " would replay other than its first pass plays, because of DAC stream 0x00, which plays across the "
                  "loop point but not at the end command: a 1.50 log cannot hold both");

    // Without a loop the stream is cut at the end command and all is well.
    VgmWriter once = v160();
    // The same timing as the first log, with the loop point left out.
    once.dataBlock(0, samples(50));
    dacStream(once).wait(20).wait(50).streamFastStart(0, 0, 0).wait(40);
    expectPacksAndPlaysTheSame(once.finish(), "no loop");
}

// The model's replay: a player's streams are as the end left them, so a
// stream still playing at the end command plays on after the jump back,
// until the loop body starts it again.
TEST(LaterVersions, TheModelCarriesAStreamIntoTheReplay)
{
    // The loop point is at sample 20, the stream starts at 70 and the end command comes at 110.
    // The jump back takes no time, so the replayed body starts at 110 and reaches its own stream
    // start 50 samples later, at 160.
    VgmWriter w = v160();
    w.dataBlock(0, samples(50));
    dacStream(w).wait(20).loopHere().wait(50).streamFastStart(0, 0, 0).wait(40);
    const Bytes log = w.finish();
    const auto once = vgm::playSound(log, 0);
    const auto twice = vgm::playSound(log, 1);
    ASSERT_TRUE(once.ok() && twice.ok());
    const auto& first = once.value().events;
    const auto& all = twice.value().events;
    ASSERT_EQ(first.size(), 21u);  // writes 0..20 at 70, 71, 73, ..., 109; the end at 110
    // The replay: writes 21..45 of the run, at 70 + 2k - 1 (111 .. 159), then the new start at 160.
    ASSERT_EQ(all.size(), 21u + 25u + 21u);
    // The index into the events is also the number of the write within the run: the carried stream
    // goes on with write 21, counted from the old start at 70, as though no jump had happened.
    for (std::size_t k = 21; k <= 45; ++k) {
        EXPECT_EQ(all[k].sample, 70 + 2 * k - 1) << k;
        EXPECT_EQ(all[k].value, samples(50)[k]) << k;
    }
    EXPECT_EQ(all[46].sample, 160u);
    EXPECT_EQ(all[46].value, samples(50)[0]);
}

// Each builder writes its expected message just before it adds the command to be refused, because
// at() gives the address of the next command. The commands after it let time pass, or add data
// that must not change the outcome.
struct HostileCase {
    const char* name;
    std::function<Bytes(std::string& message)> log;  // sets the line it must be refused with
};

// The streams here are refused at one of three moments: at the command that sets them up, at the
// command that starts them or changes their rate, or when a write falls due and finds no data. The
// address in the message is that of the command to blame, which need not be the last one read.
const HostileCase kHostileCases[] = {
    {"an offset past the data",
     [](std::string& m) {
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w);
         m = "Error: DAC stream 0x00, started by command 0x93 at " + at(w) +
             ", reads past the end of its data (position 0x64, the bank holds 40 bytes)";
         w.streamStart(0, 100, 1, 4).wait(10);
         return w.finish();
     }},
    {"a length past the data",
     [](std::string& m) {
         // The start itself is in range. The bytes from 30 to 39 can be played, and the position
         // named, 0x28, is the first one behind the 40 bytes of the bank.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w, 0, 44100);
         m = "Error: DAC stream 0x00, started by command 0x93 at " + at(w) +
             ", reads past the end of its data (position 0x28, the bank holds 40 bytes)";
         w.streamStart(0, 30, 1, 20).wait(100);
         return w.finish();
     }},
    {"frequency 0",
     [](std::string& m) {
         // Setting the frequency to 0 is accepted on a stream at rest. The start is what gets
         // refused, so the address is that of command 0x95.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w, 0, 0);
         m = "Error: DAC stream 0x00 runs at frequency 0 (command 0x95 at " + at(w) + ")";
         w.streamFastStart(0, 0, 0).wait(10);
         return w.finish();
     }},
    {"frequency 0 while it runs",
     [](std::string& m) {
         // On a running stream the change of frequency is itself to blame, hence command 0x92 in
         // the message.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w).streamFastStart(0, 0, 0).wait(4);
         m = "Error: DAC stream 0x00 runs at frequency 0 (command 0x92 at " + at(w) + ")";
         w.streamFrequency(0, 0).wait(10);
         return w.finish();
     }},
    {"a huge frequency",
     [](std::string& m) {
         // 44100 Hz, one write on every sample, is the highest rate taken, and the stream cases
         // above use it. Anything faster would need several writes on one sample.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w, 0, 0xFFFFFFFF);
         m = "Error: DAC stream 0x00 runs at 4294967295 Hz, above 44100 Hz, more writes than samples (command 0x93 "
             "at " +
             at(w) + ")";
         w.streamStart(0, 0, 1, 4).wait(10);
         return w.finish();
     }},
    {"a block id that does not exist",
     [](std::string& m) {
         // The block with id 1 does come, but after the start. A start may use only the blocks
         // read before it, which is why the message counts the blocks "so far".
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w);
         m = "Error: DAC stream 0x00 starts data block 1, which does not exist (command 0x95 at " + at(w) +
             ", 1 blocks so far)";
         w.streamFastStart(0, 1, 0).wait(10).dataBlock(0, samples(4));
         return w.finish();
     }},
    {"a stream never set up",
     [](std::string& m) {
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         m = "Error: DAC stream 0x07 is used before it is set up (command 0x93 at " + at(w) + ")";
         w.streamStart(7, 0, 1, 4).wait(10);
         return w.finish();
     }},
    {"a stream with no data bank chosen",
     [](std::string& m) {
         // Set-up and frequency are given but streamData() is left out on purpose, so this is not
         // the same case as a stream never set up.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40)).streamSetup(1).streamFrequency(1, 8000);
         m = "Error: DAC stream 0x01 starts with no data bank chosen (command 0x95 at " + at(w) + ")";
         w.streamFastStart(1, 0, 0).wait(10);
         return w.finish();
     }},
    {"reverse playback",
     [](std::string& m) {
         // Bit 0x10 of the mode asks for reverse playback. The 0x01 beside it is the usual length
         // in writes.
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w);
         m = "Error: DAC stream 0x00 plays in reverse (command 0x93 at " + at(w) + "): not taken";
         w.streamStart(0, 0, 0x11, 4).wait(10);
         return w.finish();
     }},
    {"reverse fast start",
     [](std::string& m) {
         VgmWriter w = v160();
         w.dataBlock(0, samples(40));
         dacStream(w);
         m = "Error: DAC stream 0x00 plays in reverse (command 0x95 at " + at(w) + "): not taken";
         w.streamFastStart(0, 0, 0x10).wait(10);
         return w.finish();
     }},
    {"a stream for the PSG",
     [](std::string& m) {
         // The set-up command is refused on its own, without waiting for a start.
         VgmWriter w = v160();
         m = "Error: DAC stream 0x00 is set up for chip type 0x00, port 0x00, register 0x2A (command 0x90 at " + at(w) +
             "): only the YM2612 DAC (0x02, 0x00, 0x2A) is taken";
         w.streamSetup(0, 0x00);
         return w.finish();
     }},
    {"a stream for another YM2612 register",
     [](std::string& m) {
         VgmWriter w = v160();
         m = "Error: DAC stream 0x03 is set up for chip type 0x02, port 0x01, register 0xB4 (command 0x90 at " + at(w) +
             "): only the YM2612 DAC (0x02, 0x00, 0x2A) is taken";
         w.streamSetup(3, 0x02, 1, 0xB4);
         return w.finish();
     }},
    {"a stream for a second YM2612",
     [](std::string& m) {
         // The top bit of the chip type marks the second chip, so 0x82 is a second YM2612.
         VgmWriter w = v160();
         m = "Error: DAC stream 0x00 is set up for chip type 0x82, port 0x00, register 0x2A (command 0x90 at " + at(w) +
             "): only the YM2612 DAC (0x02, 0x00, 0x2A) is taken";
         w.streamSetup(0, 0x82);
         return w.finish();
     }},
    {"a stream reading another bank",
     [](std::string& m) {
         VgmWriter w = v160();
         w.streamSetup(0);
         m = "Error: DAC stream 0x00 reads data bank 0x01 (command 0x91 at " + at(w) +
             "): only the YM2612's PCM data (0x00) is taken";
         w.streamData(0, 1);
         return w.finish();
     }},
    {"stream id 0xFF",
     [](std::string& m) {
         // In a stop command 0xFF means all streams, so it cannot name a single one that is set
         // up.
         VgmWriter w = v160();
         m = "Error: DAC stream 0xFF does not exist (command 0x90 at " + at(w) + ")";
         w.streamSetup(0xFF);
         return w.finish();
     }},
    {"plain DAC commands after the loop point reading from a position the end leaves elsewhere",
     [](std::string& m) {
         // The first pass reads bytes 5 and 6 with its two plain commands and leaves the position
         // at 7, so the replay would read 7 and 8. Without a stream the 1.50 log would do the same
         // by itself, but the stream's writes move the shared position and call for fixed seeks,
         // which cannot differ from pass to pass.
         VgmWriter w = v160();
         w.dataBlock(0, samples(32));
         dacStream(w).seek(5);
         m = "Error: The loop point at " + at(w) +
             " would replay other than its first pass plays, because of the data bank position that plain DAC "
             "commands after it read on from: a 1.50 log cannot hold both";
         w.loopHere().dac(1).streamStart(0, 20, 1, 4).wait(12).dac(1).wait(3);
         return w.finish();
     }},
};

// Raw command bytes, where HostileCase uses a builder. Their place in the file is fixed by the
// version, so the messages can spell out the addresses.
struct CommandRefusal {
    const char* name;
    std::uint32_t version;
    Bytes stream;  // at 0x80 (0x40 before 1.50), the end command added
    std::string message;
};

// The address is that of the command itself: in the second YM2612 case the PSG write takes two
// bytes, so 0xA2 stands at 0x82. The case of command 0x40 depends on command lengths: the wait
// takes three bytes, which puts 0x40 at 0x83, and the 0x66 behind it is its operand in 1.51, not
// the end command.
const CommandRefusal kCommandRefusals[] = {
    {"a YM2413 write",
     0x160,
     {0x51, 0x30, 0x10},
     "Error: Command 0x51 at 0x80 is a YM2413 write: this console has no such chip"},
    {"a YM2151 write",
     0x171,
     {0x54, 0x30, 0x10},
     "Error: Command 0x54 at 0x80 is a YM2151 write: this console has no such chip"},
    {"a second YM2612",
     0x161,
     {0x50, 0x9F, 0xA2, 0x2A, 0x80},
     "Error: Command 0xA2 at 0x82 is a second YM2612's write: this console has no such chip"},
    {"a second SN76489",
     0x151,
     {0x30, 0x9F},
     "Error: Command 0x30 at 0x80 is a second SN76489: this console has no such chip"},
    {"Game Gear stereo",
     0x110,
     {0x4F, 0xFF},
     "Error: Command 0x4F at 0x40 is a Game Gear PSG stereo write: this console has no such chip"},
    {"an AY8910 write",
     0x170,
     {0xA0, 0x07, 0x38},
     "Error: Command 0xA0 at 0x80 is an AY8910 write: this console has no such chip"},
    {"a PCM RAM write",
     0x160,
     {0x68, 0x66, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "Error: Command 0x68 at 0x80 is a PCM RAM write: this console has no such chip"},
    {"a chip of three operands",
     0x171,
     {0xC0, 1, 2, 3},
     "Error: Command 0xC0 at 0x80 is a write to another chip or a reserved command: this console has no such chip"},
    {"read with its version's length: 0x40 takes one operand before 1.60",
     0x151,
     {0x61, 1, 0, 0x40, 0x66},
     "Error: Command 0x40 at 0x83 is a write to another chip: this console has no such chip"},
    {"a byte no version defines", 0x160, {0x00}, "Error: Command 0x00 at 0x80 is not defined in a VGM 1.60 log"},
    {"a byte past the stream commands",
     0x171,
     {0x96, 0, 0, 0, 0},
     "Error: Command 0x96 at 0x80 is not defined in a VGM 1.71 log"},
    {"stream control before 1.60", 0x151, {0x94, 0x00}, "Error: Command 0x94 at 0x80 is not defined in a VGM 1.51 log"},
    {"a data block for another chip",
     0x160,
     {0x67, 0x66, 0x01, 2, 0, 0, 0, 1, 2},
     "Error: Data block of type 0x01 at 0x80: only YM2612 PCM data (type 0x00) is taken"},
    {"a compressed data block",
     0x161,
     {0x67, 0x66, 0x40, 1, 0, 0, 0, 1},
     "Error: Data block of type 0x40 at 0x80: only YM2612 PCM data (type 0x00) is taken"},
    {"a data block without its marker", 0x160, {0x67, 0x00, 0x00, 0, 0, 0, 0}, "Illegal command: 0x67 0x00"},
    {"a command cut short",
     0x160,
     {0x92, 0x00, 0x44},
     "Error: Truncated VGM stream: the command at 0x80 runs past the end of the file"},
};

// Both tables are turned into one list of name, log and message, so that each log goes through the
// same checks: normalise() refuses it, and pack() does so in both modes with the same words.
TEST(LaterVersions, RefusedWithOneLineNamingWhatAndWhere)
{
    std::vector<std::pair<std::string, std::pair<Bytes, std::string>>> cases;
    for (const HostileCase& c : kHostileCases) {
        std::string message;
        // The call also fills `message`, so it has to come before the case is stored.
        Bytes log = c.log(message);
        cases.push_back({c.name, {std::move(log), message}});
    }
    for (const CommandRefusal& c : kCommandRefusals) {
        // Before 1.50 the commands start at 0x40 in these logs; later versions get the longer
        // header.
        VgmWriter w({.version = c.version, .dataStart = c.version < 0x150 ? 0x40u : 0x80u});
        Bytes log = w.raw(c.stream).finish();
        // Found by its name, so the text here and in the table must stay the same. Without its
        // last byte the log ends two operands into command 0x92, which takes five.
        if (std::string(c.name) == "a command cut short")
            log.pop_back();  // the end command goes, the file ends inside the command
        cases.push_back({c.name, {std::move(log), c.message}});
    }
    for (const auto& [name, item] : cases) {
        const auto& [log, message] = item;
        const auto normalised = vgm::normalise(log);
        // Fatal: a log that is accepted ends the whole test, and the cases behind it are not
        // tried.
        ASSERT_FALSE(normalised.ok()) << name;
        EXPECT_EQ(normalised.error().message, message) << name;
        // pack() refuses with the very line, in either mode.
        for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
            PackOptions options;
            options.mode = mode;
            const auto packed = pack(log, options);
            ASSERT_FALSE(packed.ok()) << name;
            EXPECT_EQ(packed.error().message, message) << name;
        }
    }
}

TEST(LaterVersions, HeaderOffsetsThatPointAtNoCommandAreRefused)
{
    VgmWriter w = v160();
    // The PSG write takes two bytes, so the loop point is at 0x82, on the YM2612 write.
    w.psg(0x9F).loopHere().ym2612(0, 0x28, 0).wait(10).gd3({.trackName = "x"});
    Bytes inside = w.finish();
    // One byte further the offset points at 0x83, inside the three bytes of the YM2612 write.
    put32(inside, 0x1C, get32(inside, 0x1C) + 1);
    const auto loop = vgm::normalise(inside);
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().message, "Error: The loop offset points at 0x83, which is no command of the stream");

    // finish() gives the log afresh, with the loop offset as it should be, so that only the GD3
    // offset is wrong here.
    Bytes gd3 = w.finish();
    // The field holds a distance from itself, so 0x80 - 0x14 makes it point at 0x80, the first
    // command.
    put32(gd3, 0x14, 0x80 - 0x14);
    const auto tag = vgm::normalise(gd3);
    ASSERT_FALSE(tag.ok());
    EXPECT_EQ(tag.error().message,
              "Error: The GD3 offset (header field 0x14) points at 0x80, inside the header or the stream");
}

struct ShapeCase {
    std::uint32_t version;
    std::uint32_t dataStart;
};

// Every version's header shape: the 1.50 header keeps the clocks, rate,
// sample counts and PSG settings, points at the same loop command and GD3
// tag, and drops the rest.
TEST(LaterVersions, EveryVersionsHeaderBecomesA150Header)
{
    // The header sizes run from 0x38, shorter than the 0x40 of the result, to 0x100, so the
    // commands move in both directions. Version 1.51 comes with a short and a long header.
    const ShapeCase shapes[] = {{0x101, 0x40}, {0x110, 0x40}, {0x151, 0x40},  {0x151, 0x80}, {0x160, 0x80},
                                {0x160, 0x38}, {0x161, 0xC0}, {0x170, 0x100}, {0x171, 0x100}};
    for (const ShapeCase& shape : shapes) {
        // The version is stored one decimal digit to four bits, so 0x151 is taken apart into 1, 5
        // and 1 and reads "1.51".
        const std::string name = "version " + std::to_string(shape.version >> 8) + "." +
                                 std::to_string((shape.version >> 4) & 0xF) + std::to_string(shape.version & 0xF) +
                                 ", data at " + std::to_string(shape.dataStart);
        VgmWriter w({.version = shape.version, .dataStart = shape.dataStart});
        w.dataBlock(0, samples(24)).psg(0x9F).ym2612(0, 0x2B, 0x80).seek(0);
        for (unsigned i = 0; i < 8; ++i)
            w.dac(i);
        w.loopHere().ym2612(1, 0x30, 0x71).dac(4).waitNtscFrame().gd3({.trackName = "shape", .author = "h"});
        // The rate takes the bytes 0x24 to 0x27, so a header has to reach 0x28 to hold it. Every
        // shape above does, and the check for 60 below relies on that.
        if (shape.dataStart >= 0x28)
            w.headerByte(0x24, 60);
        const Bytes input = w.finish();
        expectPacksAndPlaysTheSame(input, name);

        const auto normalised = vgm::normalise(input);
        ASSERT_TRUE(normalised.ok()) << name;
        const Bytes& log = normalised.value().bytes;
        EXPECT_TRUE(normalised.value().warnings.empty()) << name;
        // Only the header changes its size: a log with its data at 0x100 gets 0xC0 bytes shorter,
        // one with its data at 0x38 gets 8 bytes longer.
        EXPECT_EQ(log.size(), input.size() - shape.dataStart + 0x40) << name;
        // The end-of-file offset is counted from its own field at 0x04, hence the file size less
        // 4.
        EXPECT_EQ(get32(log, 0x04), log.size() - 4) << name;
        EXPECT_EQ(get32(log, 0x0C), tools::kSn76489Clock) << name;
        EXPECT_EQ(get32(log, 0x10), 0u) << name;
        EXPECT_EQ(get32(log, 0x2C), tools::kYm2612Clock) << name;
        // Read as a little-endian number, the field holds the feedback 0x0009 in its low two bytes
        // and the width 0x10 in the third. The mask keeps the fourth byte out of the check.
        EXPECT_EQ(get32(log, 0x28) & 0xFFFFFFu, 0x100009u) << name << ": PSG feedback and width";
        EXPECT_EQ(get32(log, 0x24), 60u) << name;
        // The total and loop sample counts are plain numbers, not offsets, so the move of the
        // commands must leave them as they are.
        for (const std::size_t field : {0x18u, 0x20u})
            EXPECT_EQ(get32(log, field), get32(input, field)) << name << ", field " << field;
        // Offsets count from their own field, so both sides are turned into a distance from the
        // first command before they are compared. A loop point at 0x150 with data at 0x100 lies
        // 0x50 into the stream; in the result it is at 0x90, and the field holds 0x90 - 0x1C =
        // 0x74.
        EXPECT_EQ(get32(log, 0x1C) + 0x1C - 0x40, get32(input, 0x1C) + 0x1C - shape.dataStart) << name;
        EXPECT_EQ(get32(log, 0x14) + 0x14 - 0x40, get32(input, 0x14) + 0x14 - shape.dataStart) << name;
        // No DAC stream is used here, so the commands and the GD3 tag behind them must come
        // through byte for byte.
        EXPECT_EQ(Bytes(log.begin() + 0x40, log.end()), Bytes(input.begin() + shape.dataStart, input.end())) << name;
    }
}

// Player hints the 1.50 header has no place for are dropped with a warning
// each, when the version defines them and they lie before the data.
TEST(LaterVersions, DroppedHintsAreWarnedAbout)
{
    struct HintCase {
        const char* name;
        std::uint32_t version;
        std::uint32_t dataStart;
        std::vector<std::string> warnings;
    };
    // The expected warnings stand in the order of their header fields, and the comparison below
    // holds them to that order.
    const HintCase cases[] = {
        {"1.60: all three",
         0x160,
         0x80,
         {"Warning: dropped the volume modifier 0x20 (header field 0x7C), a player's hint that a VGM 1.50 log has no "
          "place for",
          "Warning: dropped the loop base 0xFE (header field 0x7E), a player's hint that a VGM 1.50 log has no place "
          "for",
          "Warning: dropped the loop modifier 0x10 (header field 0x7F), a player's hint that a VGM 1.50 log has no "
          "place for"}},
        {"1.51: only the loop modifier is defined",
         0x151,
         0x80,
         {"Warning: dropped the loop modifier 0x10 (header field 0x7F), a player's hint that a VGM 1.50 log has no "
          "place for"}},
        {"1.60 with its data at 0x7D: the fields past it are data",
         0x160,
         0x7D,
         {"Warning: dropped the volume modifier 0x20 (header field 0x7C), a player's hint that a VGM 1.50 log has no "
          "place for"}},
    };
    for (const HintCase& c : cases) {
        VgmWriter w({.version = c.version, .dataStart = c.dataStart});
        const std::pair<std::size_t, std::uint8_t> hints[] = {{0x7C, 0x20}, {0x7E, 0xFE}, {0x7F, 0x10}};
        // A field at or past the start of the data would be a command byte, not a hint, so it is
        // not written. With the data at 0x7D only 0x7C is left. The 1.51 case does get all three
        // bytes, and two of them must pass without a warning.
        for (const auto& [field, value] : hints)
            if (field < c.dataStart)
                w.headerByte(field, value);
        w.psg(0x9F).waitNtscFrame();
        Bytes input = w.finish();
        const auto normalised = vgm::normalise(input);
        ASSERT_TRUE(normalised.ok()) << c.name << ": " << normalised.error().message;
        EXPECT_EQ(normalised.value().warnings, c.warnings) << c.name;
        const auto packed = pack(input, PackOptions{});
        ASSERT_TRUE(packed.ok()) << c.name;
        EXPECT_EQ(packed.value().warnings, c.warnings) << c.name;
    }
}

// The program prints each warning of the step before the size line, and
// writes what pack() gives; chipcrush-unpack gives the 1.50 log back.
TEST(LaterVersions, TheProgramWarnsBeforeTheSizeLine)
{
    VgmWriter w = v160();
    // Two hints, so that two warnings are printed, and their order shows as well as their place.
    w.headerByte(0x7C, 0x20).headerByte(0x7F, 0x10).dataBlock(0, samples(40));
    dacStream(w).streamFastStart(0, 0, 0).wait(100);
    const Bytes input = w.finish();
    TempDir dir;
    writeFile(dir.file("in.vgm"), input);
    const ProcessResult run = runProgram(CHIPCRUSH_EXE, {dir.file("in.vgm"), dir.file("out.vgm")});
    // Fatal, because the output file read next exists only if the program has done its work.
    ASSERT_EQ(run.status, 0) << run.out;
    const auto packed = pack(input, PackOptions{});
    ASSERT_TRUE(packed.ok());
    EXPECT_EQ(readFile(dir.file("out.vgm")), packed.value().bytes);
    const std::string size = "Input size: " + std::to_string(input.size()) +
                             " bytes, output size: " + std::to_string(packed.value().bytes.size()) + " bytes\n";
    // One unbroken string is searched for: the end of the progress line with its ten 0xB1 bytes,
    // both warnings, then the size line. Anything printed between them, or another order, makes
    // the search fail.
    EXPECT_NE(run.out.find(":" + std::string(10, '\xB1') + "\n" + packed.value().warnings.at(0) + "\n" +
                           packed.value().warnings.at(1) + "\n" + size),
              std::string::npos)
        << run.out;
    ASSERT_EQ(runProgram(CHIPCRUSH_UNPACK_EXE, {dir.file("out.vgm"), dir.file("back.vgm")}).status, 0);
    EXPECT_EQ(readFile(dir.file("back.vgm")), vgm::normalise(input).value().bytes);
}

// A 1.50 log is never rewritten: stream-control bytes in it are the 1.50
// table's reserved bytes without operands, passed through, and the round trip
// gives the very input back.
TEST(LaterVersions, A150LogIsNotTouched)
{
    // Read with 1.60 lengths, 0x90 would take the next four bytes as operands and 0x94 would
    // swallow the final 0x66. The loop is set to 12, and byte 12 of this list is 0x93, which is a
    // command only if 0x90 takes no operands.
    HandmadeVgm song({0x67, 0x66, 0x00, 4, 0, 0, 0, 1, 2, 3, 4, 0x90, 0x93, 0x95, 0x81, 0x82, 0x94, 0x66});
    song.loopAt = 12;
    const Bytes input = song.bytes();
    for (const PackMode mode : {PackMode::RunLength, PackMode::Dictionary}) {
        PackOptions options;
        options.mode = mode;
        const auto packed = pack(input, options);
        ASSERT_TRUE(packed.ok()) << packed.error().message;
        EXPECT_TRUE(packed.value().warnings.empty());
        EXPECT_FALSE(packed.value().mismatchOffset);
        const auto restored = unpack(packed.value().bytes, mode);
        ASSERT_TRUE(restored.ok());
        // Held against the input itself, not against a normalised log as in the other tests.
        EXPECT_EQ(restored.value(), input);
    }
}

// The shared 1.60 log, and any later-version log beside it: packs in both
// modes and with -best, and its restored 1.50 log plays as it does.
TEST(LaterVersions, SharedLogsOfLaterVersionsPackAndPlayTheSame)
{
    CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(kSharedLog160);
    std::size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sharedLogPath(kSharedLog160).parent_path())) {
        if (entry.path().extension() != ".vgm")
            continue;
        const Bytes log = readFile(entry.path().string());
        // The version field ends at byte 12, so the size is tested first and a shorter file is
        // passed over without reading it. 1.50 logs are left out, as they need no conversion.
        if (log.size() < 12 || get32(log, vgm::kVersionField) == vgm::kVersion150)
            continue;
        expectPacksAndPlaysTheSame(log, entry.path().filename().string());
        ++checked;
    }
    // Without this the test would pass even if the filters above had left out every file.
    EXPECT_GE(checked, 1u);
}

}  // namespace
}  // namespace chipcrush::test
