/*
 * Builds VGM files from a seed: one entry point mixes events of many kinds, the other three fill a
 * file with DAC playback up to a target size. The content of a file is drawn from one Rng stream
 * in program order, so adding, dropping or moving a draw changes the bytes that follow. Generator
 * ties that stream to a VgmWriter; randomVgm plans the loop point first, then writes the events,
 * settles a loop due at the end and adds a trailer. The sized builders write a PCM bank and the
 * loop point, loop until the stream nears the target, then add a tag. finish() comes last and
 * consumes the writer.
 */
#include "tools/RandomVgm.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

#include "codec/PackedFormat.h"
#include "tools/VgmWriter.h"
#include "vgm/CommandTable.h"

namespace chipcrush::tools {

namespace {

// Step constants of the 64-bit generator state. The increment must stay odd for the full period,
// and changing either value changes the output for every seed.
constexpr std::uint64_t kPcgMultiplier = 6364136223846793005ULL;
constexpr std::uint64_t kPcgIncrement = 1442695040888963407ULL;

constexpr unsigned kMaxStretch = 600;
// Bounds the memory spent on stretches kept for Shape::Repeat.
constexpr std::size_t kStretchHistory = 32;

using Stretch = std::vector<std::uint8_t>;  // DAC waits 0..15

enum class Shape { Run, LongRepeat, Alternation, Short, EndsIn88, Repeat, Random, SampleLike, Compound };

// Where the loop point goes: before event `event`; inside a DAC stretch at
// `offset` commands (or anywhere in it, when none is given).
struct LoopPlan {
    // Counts top-level events from 0; a value equal to the number of events means the end command.
    std::size_t event = 0;
    std::optional<std::size_t> offset;
};

// Holds the random stream, the writer and the past stretches for one file. rng() and writer()
// return references, so draws and commands made through them interleave with the class's own.
class Generator {
public:
    Generator(std::uint64_t seed, VgmWriter::Options options, bool allowReserved)
        : rng_(seed), writer_(options), allowReserved_(allowReserved)
    {
    }

    Rng& rng() { return rng_; }
    VgmWriter& writer() { return writer_; }

    // Must be called before the events are written, since the plan is checked as each event
    // begins.
    void planLoop(LoopPlan plan) { loop_ = plan; }

    // One top-level event; the loop point lands in or before it when planned.
    void randomEvent(std::size_t index)
    {
        // The thresholds are cumulative percentages: 35 for DAC stretches, 23 for FM, 9 for PSG,
        // 15 for waits, 4 each for seeks, data blocks and other chips, and 6 for the last two
        // branches.
        const std::uint32_t pick = rng_.below(100);
        if (pick < 35) {
            dacStretch(index, randomShape());
            return;
        }
        // Only reached for events other than stretches; dacStretch places the loop point itself,
        // possibly in its middle, so doing this earlier would mark it twice.
        loopBeforeEvent(index);
        if (pick < 58)
            writer_.ym2612(rng_.below(2), rng_.byte(), rng_.byte());
        else if (pick < 67)
            writer_.psg(rng_.byte());
        else if (pick < 82)
            randomWait();
        else if (pick < 86)
            writer_.seek(rng_.chance(1, 4) ? rng_.next() : rng_.below(0x10000));
        else if (pick < 90)
            randomDataBlock();
        else if (pick < 94)
            otherChipWrite();
        else if (allowReserved_)
            reservedCommand();
        else
            writer_.ym2612(0, 0x2A, rng_.byte());  // a DAC byte written by register
    }

    void finishLoop(std::size_t events)
    {
        // Event numbers stop at events - 1, so a plan for this position is never met by
        // randomEvent. With no events at all, a plan for event 0 ends up here too.
        if (loop_ && loop_->event >= events)
            writer_.loopHere();  // the loop point is the end command
    }

    void randomTrailer()
    {
        // 0 adds nothing, 1 a GD3 tag, 2 loose bytes, and 3 the tag followed by loose bytes.
        const std::uint32_t kind = rng_.below(4);
        if (kind == 1 || kind == 3)
            writer_.gd3(randomGd3());
        if (kind >= 2) {
            std::vector<std::uint8_t> junk(rng_.between(1, 64));
            for (auto& b : junk)
                b = rng_.byte();
            writer_.trailer(junk);
        }
    }

    void dacStretch(std::size_t index, Shape shape)
    {
        Stretch stretch = makeStretch(shape);
        // Stored before writing, so the history holds plain waits without the reserved commands
        // that may be mixed in below. A repeated stretch is stored again.
        remember(stretch);
        std::optional<std::size_t> loopAt;
        // The argument of value_or is evaluated even when an offset is given, so a planned loop
        // costs one draw either way. The drawn offset is below the stretch's size, so the loop
        // below reaches it.
        if (loop_ && loop_->event == index)
            loopAt = loop_->offset.value_or(rng_.below(static_cast<std::uint32_t>(stretch.size())));
        for (std::size_t i = 0; i < stretch.size(); ++i) {
            // An empty loopAt equals no index, so without a plan for this event nothing is marked.
            if (loopAt == i)
                writer_.loopHere();
            // The flag is tested first, so no draw is spent when reserved codes are off. The loop
            // point is marked before this, so it may fall on a reserved command.
            if (allowReserved_ && rng_.chance(1, 64))
                reservedCommand();
            writer_.dac(stretch[i]);
        }
    }

    Shape randomShape()
    {
        // Duplicates act as weights: with 15 entries, Run comes up 2 times in 15 and LongRepeat
        // once. The order matters as well, since a seed selects by index.
        static constexpr std::array kShapes{Shape::Run,        Shape::Run,      Shape::LongRepeat, Shape::Alternation,
                                            Shape::Short,      Shape::Short,    Shape::EndsIn88,   Shape::EndsIn88,
                                            Shape::Repeat,     Shape::Repeat,   Shape::Random,     Shape::Random,
                                            Shape::SampleLike, Shape::Compound, Shape::Compound};
        return kShapes[rng_.below(kShapes.size())];
    }

    Stretch makeStretch(Shape shape)
    {
        switch (shape) {
        case Shape::Run: return run(rng_.below(16), runLength());
        case Shape::LongRepeat: return run(rng_.below(16), rng_.between(128, 300));
        case Shape::Alternation: return alternation(rng_.between(2, kMaxStretch));
        case Shape::Short: return randomStretch(rng_.between(5, 7), 16);
        case Shape::EndsIn88: {
            Stretch s = randomStretch(rng_.between(4, 21), 16);
            // Wait 8 gives the command byte 0x88. The length is at least 4, so back() exists.
            s.back() = 8;
            return s;
        }
        // Copies an earlier stretch verbatim. Before the first stretch has been remembered there
        // is nothing to copy, so a fresh one is made instead.
        case Shape::Repeat:
            if (!history_.empty())
                return history_[rng_.below(static_cast<std::uint32_t>(history_.size()))];
            return randomStretch(rng_.between(1, 40), 16);
        case Shape::Random: return randomStretch(rng_.between(1, 300), 16);
        case Shape::SampleLike: return sampleLike(rng_.between(50, kMaxStretch));
        case Shape::Compound: return compound();
        }
        return {};
    }

private:
    // Picks a length band first and then a length within it, so runs of 1 or 2 are as frequent as
    // runs of 257 to 600.
    unsigned runLength()
    {
        switch (rng_.below(4)) {
        case 0: return rng_.between(1, 2);
        case 1: return rng_.between(3, 10);
        case 2: return rng_.between(11, 256);
        default: return rng_.between(257, kMaxStretch);
        }
    }

    static Stretch run(unsigned wait, unsigned length) { return Stretch(length, static_cast<std::uint8_t>(wait)); }

    Stretch alternation(unsigned length)
    {
        const unsigned period = rng_.between(2, 3);
        std::array<std::uint8_t, 3> cycle{};
        for (unsigned i = 0; i < period; ++i) {
            // Neighbours differ, the last and the first too, so the stretch
            // never holds a run.
            do
                cycle[i] = static_cast<std::uint8_t>(rng_.below(16));
            while (i > 0 && (cycle[i] == cycle[i - 1] || (i == period - 1 && cycle[i] == cycle[0])));
        }
        // A cycle of 3, 9 and a length of 5 gives 3 9 3 9 3; the length need not be a multiple of
        // the period.
        Stretch s(length);
        for (unsigned i = 0; i < length; ++i)
            s[i] = cycle[i % period];
        return s;
    }

    Stretch randomStretch(unsigned length, unsigned alphabet)
    {
        // The alphabet must be 1 to 16. The base is then at most 16 - alphabet, which keeps every
        // wait within 15: an alphabet of 4 allows bases 0 to 12, and 12 + 3 is 15. With 16 the
        // base is 0, though the draw is still made.
        const unsigned base = rng_.below(17 - alphabet);
        Stretch s(length);
        for (auto& w : s)
            w = static_cast<std::uint8_t>(base + rng_.below(alphabet));
        return s;
    }

    // Sample playback at a rate near 44100 / 5: mostly one wait, now and then
    // its neighbours.
    Stretch sampleLike(unsigned length)
    {
        // Staying within 2 to 13 keeps the neighbours between 1 and 14, so no wait leaves the
        // valid range.
        const unsigned centre = rng_.between(2, 13);
        Stretch s(length);
        // The other quarter also picks the centre one time in three, so the centre makes up 5/6 of
        // the waits on average.
        for (auto& w : s)
            w = static_cast<std::uint8_t>(rng_.chance(3, 4) ? centre : centre - 1 + rng_.below(3));
        return s;
    }

    // Stretches that meet without a command between them: a mixed stretch and
    // a run, in either order, or a run absorbed between two mixed stretches.
    Stretch compound()
    {
        Stretch s = randomStretch(rng_.between(1, 12), 16);
        const Stretch r = run(rng_.below(16), rng_.between(3, 260));
        if (rng_.chance(1, 2))
            s.insert(s.end(), r.begin(), r.end());
        else
            s.insert(s.begin(), r.begin(), r.end());
        // The tail is added whichever side the run went. After a leading run it merely lengthens
        // the mixed part, so only a run in second place ends up enclosed.
        if (rng_.chance(1, 3)) {
            const Stretch tail = randomStretch(rng_.between(1, 12), 16);
            s.insert(s.end(), tail.begin(), tail.end());
        }
        return s;
    }

    void remember(const Stretch& stretch)
    {
        // Appending before trimming keeps the newest 32 stretches and drops the oldest.
        history_.push_back(stretch);
        if (history_.size() > kStretchHistory)
            history_.pop_front();
    }

    void loopBeforeEvent(std::size_t index)
    {
        if (loop_ && loop_->event == index)
            writer_.loopHere();
    }

    void randomWait()
    {
        switch (rng_.below(4)) {
        case 0: writer_.wait(static_cast<std::uint16_t>(rng_.next())); break;
        case 1: writer_.waitNtscFrame(); break;
        case 2: writer_.waitPalFrame(); break;
        default: writer_.shortWait(rng_.between(1, 16)); break;
        }
    }

    void randomDataBlock()
    {
        std::size_t size = 0;
        // A quarter of the blocks stay at size 0, to include the empty block.
        switch (rng_.below(4)) {
        case 0: break;
        case 1: size = rng_.between(1, 16); break;
        case 2: size = rng_.between(17, 256); break;
        default: size = rng_.between(257, 2048); break;
        }
        std::vector<std::uint8_t> data(size);
        for (auto& b : data)
            b = rng_.byte();
        writer_.dataBlock(rng_.chance(3, 4) ? 0x00 : rng_.byte(), data);
    }

    // Game Gear stereo, YM2413 and YM2151 writes: the other operand lengths,
    // as the shared command table gives them.
    void otherChipWrite()
    {
        constexpr std::array<std::uint8_t, 3> kCommands{0x4F, 0x51, 0x54};
        std::vector<std::uint8_t> command{kCommands[rng_.below(kCommands.size())]};
        // The table's length counts the command byte, so a length of 3 gets two random operands.
        while (command.size() < vgm::fixedLength(command[0]))
            command.push_back(rng_.byte());
        writer_.raw(command);
    }

    void reservedCommand()
    {
        // Picks 0 to 15 select one of the sixteen run codes, and 16 and 17 the two single codes,
        // so all 18 are equally likely.
        const std::uint32_t pick = rng_.below(18);
        const auto code = pick == 16   ? format::kNibbleBlock
                          : pick == 17 ? format::kDictionaryReference
                                       : static_cast<std::uint8_t>(format::kRunCode + pick);
        writer_.raw({code});
    }

    Gd3Tag randomGd3()
    {
        Gd3Tag tag;
        tag.trackName = "Track " + std::to_string(rng_.below(100));
        if (rng_.chance(1, 2))
            tag.trackNameJp = "\xE3\x83\x88\xE3\x83\xA9\xE3\x83\x83\xE3\x82\xAF";  // トラック
        tag.gameName = "Random";
        tag.systemName = "Sega Mega Drive";
        tag.author = rng_.chance(1, 2) ? "chipcrush tests" : "";
        tag.releaseDate = "2024";
        tag.convertedBy = "randomVgm";
        return tag;
    }

    Rng rng_;
    VgmWriter writer_;
    bool allowReserved_;
    // Empty when the file has no planned loop; the stretches and events then mark nothing.
    std::optional<LoopPlan> loop_;
    std::deque<Stretch> history_;
};

VgmWriter::Options randomLayout(Rng& rng)
{
    // Four of the seven entries are 0x40, so that start is used in 4 files of 7 on average.
    static constexpr std::array<std::uint32_t, 7> kDataStarts{0x40, 0x40, 0x40, 0x40, 0x38, 0x80, 0x100};
    VgmWriter::Options options;
    options.dataStart = kDataStarts[rng.below(kDataStarts.size())];
    return options;
}

}  // namespace

// The first step moves the state from 0 to the increment, the seed is added to that, and the
// second step mixes it in before any value is handed out.
Rng::Rng(std::uint64_t seed) noexcept
{
    next();
    state_ += seed;
    next();
}

std::uint32_t Rng::next() noexcept
{
    // The output is computed from the state before the step; the top five bits of that state
    // choose the rotation.
    const std::uint64_t old = state_;
    state_ = old * kPcgMultiplier + kPcgIncrement;
    const auto xorShifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rotation = static_cast<unsigned>(old >> 59);
    // The mask matters for rotation 0, where 32 - 0 would be an undefined shift by the full width;
    // it becomes a shift by 0 and the value comes out unchanged.
    return (xorShifted >> rotation) | (xorShifted << ((32 - rotation) & 31));
}

std::uint32_t Rng::below(std::uint32_t bound) noexcept
{
    if (bound == 0)
        return 0;
    // Rejecting the low values that would make the modulo uneven.
    const std::uint32_t threshold = (0u - bound) % bound;
    // For bound 10 the threshold is 2^32 mod 10, which is 6: results 0 to 5 are drawn again, and
    // the 4294967290 values left divide evenly by 10. The number of draws can therefore vary.
    for (;;) {
        const std::uint32_t r = next();
        if (r >= threshold)
            return r % bound;
    }
}

std::vector<std::uint8_t> randomVgm(std::uint64_t seed, const RandomVgmOptions& options)
{
    // The layout is needed to construct the Generator, before its own stream exists. A separate
    // stream from a changed seed supplies it without using up the content's draws.
    Rng layout(seed ^ 0x9E3779B97F4A7C15ULL);
    Generator gen(seed, randomLayout(layout), options.allowReserved);
    Rng& rng = gen.rng();

    // Half the files get a loop. Of those, a sixth are set to the first command and a sixth to the
    // end; the rest take an event from 0 to options.events, with the place inside a stretch left
    // open.
    if (rng.chance(1, 2)) {
        LoopPlan plan;
        const std::uint32_t where = rng.below(6);
        if (where == 0) {
            plan.offset = 0;  // the first command
        } else if (where == 1) {
            plan.event = options.events;  // the end command
        } else {
            plan.event = rng.below(static_cast<std::uint32_t>(options.events + 1));
        }
        gen.planLoop(plan);
    }
    for (std::size_t i = 0; i < options.events; ++i)
        gen.randomEvent(i);
    // Has to follow the last event, because loopHere marks the writer's current position.
    gen.finishLoop(options.events);
    gen.randomTrailer();
    return std::move(gen.writer()).finish();
}

namespace {

// Bytes held back from the target for what follows the main loop: for a target of 10000, filling
// stops once the stream reaches 9744.
constexpr std::size_t kTrailerRoom = 256;

// A PCM bank of random bytes, as a data block, and the loop point after it.
std::size_t writePcmBank(Rng& rng, VgmWriter& writer, std::size_t approxBytes)
{
    // A sixteenth of the target, capped at 32768 bytes: 160000 gives 10000, and from 524288 on the
    // cap applies. A target below 16 gives an empty bank.
    std::vector<std::uint8_t> pcm(std::min<std::size_t>(approxBytes / 16, 32768));
    for (auto& b : pcm)
        b = rng.byte();
    writer.dataBlock(0x00, pcm);
    writer.loopHere();
    return pcm.size();
}

void finishBenchFile(VgmWriter& writer, const char* convertedBy)
{
    Gd3Tag tag;
    tag.trackName = "DAC benchmark";
    tag.gameName = "chipcrush";
    tag.systemName = "Sega Mega Drive";
    tag.convertedBy = convertedBy;
    writer.gd3(tag);
}

}  // namespace

std::vector<std::uint8_t> dacHeavyVgm(std::size_t approxBytes, std::uint64_t seed)
{
    // No loop is planned here, as writePcmBank marks it. That is also why dacStretch can be given
    // index 0 every time.
    Generator gen(seed, VgmWriter::Options{}, false);
    Rng& rng = gen.rng();
    VgmWriter& writer = gen.writer();
    const std::size_t pcmSize = writePcmBank(rng, writer, approxBytes);

    static constexpr std::array kShapes{Shape::SampleLike,  Shape::SampleLike, Shape::SampleLike, Shape::Run,
                                        Shape::Alternation, Shape::Repeat,     Shape::Repeat,     Shape::Random,
                                        Shape::Compound,    Shape::LongRepeat};
    // The size is tested between events only, so the last one may pass the mark by its whole
    // length, up to 600 commands for a stretch.
    while (writer.streamSize() + kTrailerRoom < approxBytes) {
        const std::uint32_t pick = rng.below(10);
        if (pick < 7) {
            gen.dacStretch(0, kShapes[rng.below(kShapes.size())]);
        } else if (pick < 9) {
            // Registers run from 0x30 to 0xBF, which leaves out the DAC registers 0x2A and 0x2B.
            writer.ym2612(rng.below(2), static_cast<std::uint8_t>(0x30 + rng.below(0x90)), rng.byte());
        } else {
            writer.seek(rng.below(static_cast<std::uint32_t>(pcmSize) + 1));
            writer.wait(static_cast<std::uint16_t>(rng.between(1, 2000)));
        }
    }
    finishBenchFile(writer, "dacHeavyVgm");
    return std::move(writer).finish();
}

std::vector<std::uint8_t> interleavedDacVgm(std::size_t approxBytes, std::uint64_t seed)
{
    Rng rng(seed);
    VgmWriter writer;
    writePcmBank(rng, writer, approxBytes);
    while (writer.streamSize() + kTrailerRoom < approxBytes) {
        writer.dac(rng.below(16));
        // At least one write follows each DAC command; a count of 0 would let two of them become
        // adjacent.
        const unsigned writes = rng.chance(1, 2) ? 1 : 2;
        for (unsigned i = 0; i < writes; ++i)
            writer.ym2612(rng.below(2), static_cast<std::uint8_t>(0x30 + rng.below(0x90)), rng.byte());
        if (rng.chance(1, 4))
            writer.shortWait(rng.between(1, 16));
    }
    finishBenchFile(writer, "interleavedDacVgm");
    return std::move(writer).finish();
}

std::vector<std::uint8_t> timerDacVgm(std::size_t approxBytes, std::uint64_t seed)
{
    Rng rng(seed);
    VgmWriter writer;
    writePcmBank(rng, writer, approxBytes);
    // The same instrument on every channel, written once.
    for (unsigned port = 0; port < 2; ++port)
        for (unsigned reg = 0x30; reg < 0xA0; reg += 4)
            writer.ym2612(port, static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg * 7));
    writer.ym2612(0, 0x2B, 0x80);
    unsigned frame = 0;
    // Frames are written whole, so the target can be passed by most of a frame: at most 146
    // samples of five bytes, 730 in all, plus the register writes.
    while (writer.streamSize() + kTrailerRoom < approxBytes) {
        // Once a frame, as a sound driver does: every channel's frequency,
        // level and panning written again (mostly unchanged), a note now and
        // then, the PSG's volume.
        const unsigned note = frame / 8;
        // Channels 0 and 1 use port 0 with register offsets 0 and 1, channel 2 uses port 1 with
        // offset 0. The values depend on note alone, which moves every 8 frames, so the 7 frames
        // after a change repeat them.
        for (unsigned ch = 0; ch < 3; ++ch) {
            // The 0xA4 write goes first because the chip holds the upper frequency bits until the
            // 0xA0 write arrives.
            writer.ym2612(ch < 2 ? 0 : 1, static_cast<std::uint8_t>(0xA4 + ch % 2),
                          static_cast<std::uint8_t>(0x22 + note % 4));
            writer.ym2612(ch < 2 ? 0 : 1, static_cast<std::uint8_t>(0xA0 + ch % 2),
                          static_cast<std::uint8_t>(0x69 + note % 16));
            writer.ym2612(ch < 2 ? 0 : 1, static_cast<std::uint8_t>(0x4C + ch % 2),
                          static_cast<std::uint8_t>(note % 3 == 0 ? 0x10 : 0x08));
            writer.ym2612(ch < 2 ? 0 : 1, static_cast<std::uint8_t>(0xB4 + ch % 2), 0xC0);
        }
        // Key off comes before key on so that the note starts afresh; this falls on the frame
        // where note changes.
        if (frame % 8 == 0)
            writer.ym2612(0, 0x28, 0x00).ym2612(0, 0x28, 0xF0);
        writer.psg(static_cast<std::uint8_t>(0x90 | (frame % 16 < 8 ? 0x2 : 0x4)));
        // Then the frame's samples, each alone between timer-control writes
        // (timer B reloaded, its flag reset; channel 3 in normal mode).
        unsigned samples = 0;
        if (frame % 4 == 0)
            writer.seek(rng.below(1024));
        // Testing against the longer wait keeps the sum within the 735 samples of a 60 Hz frame.
        // The loop ends with 730 to 735 used, so the subtraction below cannot wrap and leaves a
        // wait of 0 to 5.
        while (samples + 6 <= 735) {
            const unsigned wait = rng.chance(1, 3) ? 6 : 5;
            // The DAC command itself waits 0, so the short wait does the pacing: 5 or 6 samples,
            // 5.33 on average, or about 8.3 kHz at 44100 Hz.
            writer.dac(0).ym2612(0, 0x27, rng.chance(1, 2) ? 0x2A : 0x15).shortWait(wait);
            samples += wait;
        }
        writer.wait(static_cast<std::uint16_t>(735 - samples));
        ++frame;
    }
    finishBenchFile(writer, "timerDacVgm");
    return std::move(writer).finish();
}

}  // namespace chipcrush::tools
