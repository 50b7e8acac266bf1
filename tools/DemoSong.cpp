#include "tools/DemoSong.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "tools/RandomVgm.h"
#include "tools/VgmWriter.h"

namespace chipcrush::tools {

namespace {

// Everything is integer arithmetic: floating-point sines could round
// differently between libraries, and the committed file must not drift.

constexpr unsigned kStep = 5500;  // samples per eighth note, about 120 bpm
constexpr unsigned kStepsPerBar = 8;
constexpr unsigned kBars = 4;
constexpr unsigned kDrumWait = 5;  // DAC rate 44100 / 5, close to 8.8 kHz

// YM2612 registers and values.
constexpr std::uint8_t kLfo = 0x22;
constexpr std::uint8_t kTimerMode = 0x27;
constexpr std::uint8_t kKeyOnOff = 0x28;
constexpr std::uint8_t kDacEnable = 0x2B;
constexpr std::uint8_t kFnumLow = 0xA0;
constexpr std::uint8_t kBlockFnumHigh = 0xA4;
constexpr std::uint8_t kFeedbackAlgorithm = 0xB0;
constexpr std::uint8_t kPanning = 0xB4;
constexpr std::uint8_t kBothSpeakers = 0xC0;
constexpr std::uint8_t kAllOperators = 0xF0;
constexpr std::array<std::uint8_t, 6> kKeyChannels{0x00, 0x01, 0x02, 0x04, 0x05, 0x06};

// F-numbers of C..B in one block.
constexpr std::array<std::uint16_t, 12> kFnum{644, 682, 723, 766, 811, 859, 910, 964, 1021, 1081, 1146, 1214};

struct Note {
    int semitone;  // from C4; negative means a rest
    unsigned block;
};

// Per bar: 8 melody notes on channel 1, one bass note on channel 2.
constexpr std::array<std::array<int, kStepsPerBar>, kBars> kMelody{{
    {0, 4, 7, 4, 9, 7, 4, -1},
    {5, 9, 12, 9, 11, 9, 7, -1},
    {4, 7, 11, 7, 12, 11, 7, 4},
    {2, 5, 9, 5, 7, -1, 11, 12},
}};
constexpr std::array<int, kBars> kBass{0, 5, 4, 7};

// PSG tone periods (3579545 / 32 / f) of an arpeggio, one per step.
constexpr std::array<std::uint16_t, 4> kArpeggio{427, 339, 285, 213};

struct Drums {
    std::vector<std::uint8_t> pcm;
    std::uint32_t kick = 0, snare = 0, hat = 0;
    std::uint32_t kickLength = 0, snareLength = 0, hatLength = 0;
};

std::uint8_t toUnsigned(int value)
{
    return static_cast<std::uint8_t>(std::clamp(value + 128, 0, 255));
}

// A kick: a triangle whose pitch falls from about 150 Hz to 50 Hz as it
// fades, quadratic decay.
void synthKick(std::vector<std::uint8_t>& pcm, unsigned length)
{
    std::uint32_t phase = 0;
    for (unsigned i = 0; i < length; ++i) {
        const int left = static_cast<int>(length - i);
        const int envelope = left * left / static_cast<int>(length) * 256 / static_cast<int>(length);  // 0..256
        const std::uint32_t frequency = 50 + 100u * static_cast<unsigned>(envelope) / 256;
        phase += frequency * 65536 / 8820;
        const int p = static_cast<int>((phase >> 8) & 0xFF);
        const int triangle = p < 128 ? p * 2 - 128 : 383 - p * 2;
        pcm.push_back(toUnsigned(triangle * envelope / 256));
    }
}

// A snare or hat: noise with a linear fade, plus a 200 Hz body for the snare.
void synthNoise(std::vector<std::uint8_t>& pcm, unsigned length, bool body, Rng& rng)
{
    for (unsigned i = 0; i < length; ++i) {
        const int envelope = static_cast<int>((length - i) * 256 / length);
        int value = (static_cast<int>(rng.byte()) - 128) * envelope / 256;
        if (body)
            value = (value + ((i / 22) % 2 == 0 ? 40 : -40) * envelope / 256) * 3 / 4;
        pcm.push_back(toUnsigned(value));
    }
}

Drums makeDrums()
{
    Rng rng(0xC41C);
    Drums d;
    d.kick = 0, d.kickLength = 700;
    synthKick(d.pcm, d.kickLength);
    d.snare = static_cast<std::uint32_t>(d.pcm.size()), d.snareLength = 600;
    synthNoise(d.pcm, d.snareLength, true, rng);
    d.hat = static_cast<std::uint32_t>(d.pcm.size()), d.hatLength = 120;
    synthNoise(d.pcm, d.hatLength, false, rng);
    return d;
}

class Song {
public:
    Song() : drums_(makeDrums()) {}

    std::vector<std::uint8_t> build()
    {
        vgm_.dataBlock(0x00, drums_.pcm);
        setUp();
        vgm_.loopHere();
        for (unsigned bar = 0; bar < kBars; ++bar)
            for (unsigned step = 0; step < kStepsPerBar; ++step)
                playStep(bar, step);
        keyOffAll();
        vgm_.wait(kStep);
        vgm_.gd3(tag());
        return std::move(vgm_).finish();
    }

private:
    void setUp()
    {
        vgm_.ym2612(0, kLfo, 0x00).ym2612(0, kTimerMode, 0x00);
        keyOffAll();
        vgm_.ym2612(0, kDacEnable, 0x80);
        instrument(0, 0x32, {0x71, 0x0D, 0x33, 0x01}, {0x23, 0x2D, 0x26, 0x00});
        instrument(1, 0x3C, {0x01, 0x02, 0x01, 0x01}, {0x1A, 0x20, 0x18, 0x04});
        vgm_.ym2612(1, kPanning + 2, kBothSpeakers);  // channel 6, the DAC
        // PSG: tone 0 and noise audible, tones 1 and 2 silent.
        vgm_.psg(0x94).psg(0xBF).psg(0xDF).psg(0xE5).psg(0xFF);
        vgm_.waitNtscFrame();
    }

    void instrument(unsigned channel, std::uint8_t feedbackAlgorithm, std::array<std::uint8_t, 4> detuneMultiple,
                    std::array<std::uint8_t, 4> totalLevel)
    {
        for (unsigned op = 0; op < 4; ++op) {
            const auto slot = static_cast<std::uint8_t>(channel + 4 * op);
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x30 + slot), detuneMultiple[op]);
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x40 + slot), totalLevel[op]);
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x50 + slot), 0x1F);  // attack
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x60 + slot), 0x05);  // first decay
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x70 + slot), 0x02);  // second decay
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x80 + slot), 0x17);  // sustain, release
            vgm_.ym2612(0, static_cast<std::uint8_t>(0x90 + slot), 0x00);  // no SSG-EG
        }
        vgm_.ym2612(0, static_cast<std::uint8_t>(kFeedbackAlgorithm + channel), feedbackAlgorithm);
        vgm_.ym2612(0, static_cast<std::uint8_t>(kPanning + channel), kBothSpeakers);
    }

    void keyOffAll()
    {
        for (std::uint8_t channel : kKeyChannels)
            vgm_.ym2612(0, kKeyOnOff, channel);
    }

    void fmNote(unsigned channel, Note note)
    {
        vgm_.ym2612(0, kKeyOnOff, static_cast<std::uint8_t>(channel));
        if (note.semitone < 0)
            return;
        const unsigned block = note.block + static_cast<unsigned>(note.semitone) / 12;
        const std::uint16_t fnum = kFnum[static_cast<unsigned>(note.semitone) % 12];
        vgm_.ym2612(0, static_cast<std::uint8_t>(kBlockFnumHigh + channel),
                    static_cast<std::uint8_t>(block << 3 | fnum >> 8));
        vgm_.ym2612(0, static_cast<std::uint8_t>(kFnumLow + channel), static_cast<std::uint8_t>(fnum & 0xFF));
        vgm_.ym2612(0, kKeyOnOff, static_cast<std::uint8_t>(kAllOperators | channel));
    }

    void psgStep(unsigned step)
    {
        const std::uint16_t period = kArpeggio[step % kArpeggio.size()];
        vgm_.psg(static_cast<std::uint8_t>(0x80 | (period & 0x0F))).psg(static_cast<std::uint8_t>(period >> 4));
        vgm_.psg(step % 2 == 0 ? 0x94 : 0x98);
        vgm_.psg(step % 4 == 3 ? 0xF6 : 0xFF);  // noise on the off-beat
    }

    void playStep(unsigned bar, unsigned step)
    {
        fmNote(0, {kMelody[bar][step], 4});
        if (step == 0)
            fmNote(1, {kBass[bar], 2});
        psgStep(step);

        unsigned used = 0;
        if (bar == kBars - 1 && step >= kStepsPerBar - 2)
            used = fill(step);
        else if (step % 4 == 0)
            used = kick();
        else if (step % 4 == 2)
            used = snare();
        else
            used = hat();
        vgm_.wait(static_cast<std::uint16_t>(kStep - used));
    }

    // One command per sample byte at a steady rate: a single long run.
    unsigned kick()
    {
        vgm_.seek(drums_.kick);
        for (std::uint32_t i = 0; i < drums_.kickLength; ++i)
            vgm_.dac(kDrumWait);
        return drums_.kickLength * kDrumWait;
    }

    // A rate between two waits: the alternation 0x85 0x86 ...
    unsigned snare()
    {
        vgm_.seek(drums_.snare);
        unsigned samples = 0;
        for (std::uint32_t i = 0; i < drums_.snareLength; ++i) {
            const unsigned wait = kDrumWait + i % 2;
            vgm_.dac(wait);
            samples += wait;
        }
        return samples;
    }

    // A hat with jittered waits, cut into mixed stretches by PSG volume
    // writes as a sound driver would interleave them.
    unsigned hat()
    {
        static constexpr std::array<unsigned, 10> kJitter{5, 4, 6, 5, 5, 4, 6, 6, 4, 5};
        vgm_.seek(drums_.hat);
        unsigned samples = 0;
        for (std::uint32_t i = 0; i < drums_.hatLength; ++i) {
            if (i > 0 && i % 24 == 0)
                vgm_.psg(static_cast<std::uint8_t>(0xF0 | std::min<std::uint32_t>(15, 6 + i / 24)));
            const unsigned wait = kJitter[i % kJitter.size()];
            vgm_.dac(wait);
            samples += wait;
        }
        return samples;
    }

    // The last two steps: short snare stretches of 5, 6 and 7 commands, and
    // stretches ending in 0x88 of even and odd length.
    unsigned fill(unsigned step)
    {
        // Wait 0 ends a stretch early; the fill plays none.
        static constexpr std::array<std::array<std::uint8_t, 8>, 3> kFirst{{
            {1, 2, 3, 4, 5},
            {1, 2, 3, 4, 5, 6},
            {1, 2, 3, 4, 5, 6, 7},
        }};
        static constexpr std::array<std::array<std::uint8_t, 8>, 3> kSecond{{
            {3, 4, 5, 6, 7, 8},
            {2, 3, 4, 5, 6, 7, 8},
            {6, 7, 6, 5, 8},
        }};
        const auto& stretches = step == kStepsPerBar - 2 ? kFirst : kSecond;
        unsigned samples = 0;
        std::uint32_t offset = drums_.snare;
        for (const auto& stretch : stretches) {
            vgm_.seek(offset);
            for (std::uint8_t wait : stretch) {
                if (wait == 0)
                    break;
                vgm_.dac(wait);
                samples += wait;
                ++offset;
            }
            vgm_.shortWait(16);
            samples += 16;
        }
        return samples;
    }

    static Gd3Tag tag()
    {
        Gd3Tag t;
        t.trackName = "chipcrush demo";
        t.trackNameJp =
            "\xE3\x83\x81\xE3\x83\x83\xE3\x83\x97\xE3\x82\xAF\xE3\x83\xA9\xE3\x83\x83\xE3\x82\xB7\xE3\x83\xA5"
            " \xE3\x83\x87\xE3\x83\xA2";  // チップクラッシュ デモ
        t.gameName = "chipcrush";
        t.systemName = "Sega Mega Drive / Genesis";
        t.systemNameJp = "\xE3\x83\xA1\xE3\x82\xAC\xE3\x83\x89\xE3\x83\xA9\xE3\x82\xA4\xE3\x83\x96";  // メガドライブ
        t.author = "chipcrush developers";
        t.releaseDate = "2024";
        t.convertedBy = "make-demo-vgm";
        t.notes = "Demo song for chipcrush: FM melody, PSG arpeggio, DAC drums.";
        return t;
    }

    Drums drums_;
    VgmWriter vgm_;
};

}  // namespace

std::vector<std::uint8_t> demoSong()
{
    return Song().build();
}

}  // namespace chipcrush::tools
