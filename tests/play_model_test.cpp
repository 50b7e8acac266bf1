// The "play it" model: which writes it lists, when, and how the loop replays
// carry the chip state over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/HandmadeVgm.h"
#include "support/SharedLogs.h"
#include "tools/RandomVgm.h"
#include "vgm/CommandTable.h"
#include "vgm/PlayModel.h"

namespace {

using chipcrush::test::Bytes;
using chipcrush::test::concat;
using chipcrush::test::HandmadeVgm;
using chipcrush::vgm::compareEvents;
using chipcrush::vgm::compareSound;
using chipcrush::vgm::firstDifference;
using chipcrush::vgm::PlayedSound;
using chipcrush::vgm::playSound;
using chipcrush::vgm::ReplayStart;
using chipcrush::vgm::SoundEvent;
using chipcrush::vgm::SoundPlayer;
using chipcrush::vgm::SoundTarget;
using chipcrush::vgm::summariesAgree;
using chipcrush::vgm::summariseSound;

constexpr SoundTarget kPsg = SoundTarget::Psg;
constexpr SoundTarget kFm0 = SoundTarget::FmPort0;
constexpr SoundTarget kFm1 = SoundTarget::FmPort1;
constexpr SoundTarget kOther = SoundTarget::Other;

PlayedSound play(const HandmadeVgm& log, unsigned replays = 2)
{
    auto played = playSound(log.bytes(), replays);
    EXPECT_TRUE(played.ok()) << (played.ok() ? "" : played.error().message);
    return played.ok() ? played.value() : PlayedSound{};
}

std::string show(const std::vector<SoundEvent>& events)
{
    std::ostringstream text;
    for (const SoundEvent& e : events)
        text << '(' << e.sample << ' ' << static_cast<int>(e.target) << ' ' << int{e.reg} << ' ' << int{e.value} << ')';
    return text.str();
}

struct ListingCase {
    const char* name;
    Bytes stream;  // without the end command
    std::vector<SoundEvent> events;
};

TEST(PlayModel, ListsEveryWriteThatChangesAValueOrHasAnEffect)
{
    const ListingCase cases[] = {
        {"a register that holds a value: the repeat is not listed, a change is",
         {0x52, 0x30, 0x11, 0x52, 0x30, 0x11, 0x52, 0x30, 0x12},
         {{0, kFm0, 0x30, 0x11}, {0, kFm0, 0x30, 0x12}}},
        {"the ends of the value ranges, on both ports",
         {0x52, 0x8F, 1, 0x52, 0x8F, 1, 0x53, 0xB0, 2, 0x53, 0xB0, 2, 0x52, 0xB6, 3,
          0x52, 0xB6, 3, 0x52, 0x24, 4, 0x52, 0x24, 4, 0x52, 0x26, 5, 0x52, 0x26, 5},
         {{0, kFm0, 0x8F, 1}, {0, kFm1, 0xB0, 2}, {0, kFm0, 0xB6, 3}, {0, kFm0, 0x24, 4}, {0, kFm0, 0x26, 5}}},
        {"ports are apart: the same register on the other port is its own",
         {0x52, 0x40, 7, 0x53, 0x40, 7, 0x53, 0x40, 7},
         {{0, kFm0, 0x40, 7}, {0, kFm1, 0x40, 7}}},
        {"registers with an effect are listed on every write",
         {0x52, 0x28, 0xF0, 0x52, 0x28, 0xF0, 0x52, 0x2B, 0x80, 0x52, 0x2B, 0x80, 0x52, 0x22,
          8,    0x52, 0x22, 8,    0x52, 0x90, 1,    0x52, 0x90, 1,    0x52, 0xA4, 0x22, 0x52,
          0xA4, 0x22, 0x52, 0x2F, 0,    0x52, 0x2F, 0,    0x52, 0xB7, 0,    0x52, 0xB7, 0},
         {{0, kFm0, 0x28, 0xF0},
          {0, kFm0, 0x28, 0xF0},
          {0, kFm0, 0x2B, 0x80},
          {0, kFm0, 0x2B, 0x80},
          {0, kFm0, 0x22, 8},
          {0, kFm0, 0x22, 8},
          {0, kFm0, 0x90, 1},
          {0, kFm0, 0x90, 1},
          {0, kFm0, 0xA4, 0x22},
          {0, kFm0, 0xA4, 0x22},
          {0, kFm0, 0x2F, 0},
          {0, kFm0, 0x2F, 0},
          {0, kFm0, 0xB7, 0},
          {0, kFm0, 0xB7, 0}}},
        {"port 1 has no timers: 0x24..0x27 there are listed every time",
         {0x53, 0x24, 1, 0x53, 0x24, 1, 0x53, 0x27, 0, 0x53, 0x27, 0},
         {{0, kFm1, 0x24, 1}, {0, kFm1, 0x24, 1}, {0, kFm1, 0x27, 0}, {0, kFm1, 0x27, 0}}},
        {"every PSG write and DAC write counts",
         {0x50, 0x9F, 0x50, 0x9F, 0x52, 0x2A, 0x80, 0x52, 0x2A, 0x80},
         {{0, kPsg, 0, 0x9F}, {0, kPsg, 0, 0x9F}, {0, kFm0, 0x2A, 0x80}, {0, kFm0, 0x2A, 0x80}}},
        {"0x27: timer bits alone are not listed; the mode bits are, alone",
         {0x52, 0x27, 0x15, 0x52, 0x27, 0x2A, 0x52, 0x27, 0x45, 0x52, 0x27, 0x40, 0x52, 0x27, 0x05},
         {{0, kFm0, 0x27, 0x00}, {0, kFm0, 0x27, 0x40}, {0, kFm0, 0x27, 0x00}}},
        {"CSM mode anywhere in the log: every 0x24, 0x25 and 0x27 write is listed as written, 0x26 still by value",
         {0x52, 0x24, 9,    0x52, 0x24, 9,    0x52, 0x25, 1,    0x52, 0x25, 1,    0x52, 0x26,
          2,    0x52, 0x26, 2,    0x52, 0x27, 0x05, 0x52, 0x27, 0x05, 0x52, 0x27, 0x85},
         {{0, kFm0, 0x24, 9},
          {0, kFm0, 0x24, 9},
          {0, kFm0, 0x25, 1},
          {0, kFm0, 0x25, 1},
          {0, kFm0, 0x26, 2},
          {0, kFm0, 0x27, 0x05},
          {0, kFm0, 0x27, 0x05},
          {0, kFm0, 0x27, 0x85}}},
        {"mode 11 (channel 3 special, no CSM) keeps the value rule",
         {0x52, 0x24, 9, 0x52, 0x24, 9, 0x52, 0x27, 0xC0, 0x52, 0x27, 0xC5},
         {{0, kFm0, 0x24, 9}, {0, kFm0, 0x27, 0xC0}}},
        {"waits of every kind advance the time; a DAC command waits after its write",
         {0x50, 1,    0x61, 0x10, 0x02, 0x50, 2,    0x62, 0x50, 3,    0x63, 0x50, 4,
          0x70, 0x50, 5,    0x7F, 0x50, 6,    0x8F, 0x50, 7,    0x80, 0x50, 8},
         {{0, kPsg, 0, 1},
          {0x210, kPsg, 0, 2},
          {0x210 + 735, kPsg, 0, 3},
          {0x210 + 735 + 882, kPsg, 0, 4},
          {0x210 + 735 + 882 + 1, kPsg, 0, 5},
          {0x210 + 735 + 882 + 17, kPsg, 0, 6},
          {0x210 + 735 + 882 + 17, kFm0, 0x2A, 0},
          {0x210 + 735 + 882 + 32, kPsg, 0, 7},
          {0x210 + 735 + 882 + 32, kFm0, 0x2A, 0},
          {0x210 + 735 + 882 + 32, kPsg, 0, 8}}},
        {"DAC bytes come from the bank, in order, from where a seek puts them; past its end, 0",
         {0x67, 0x66, 0x00, 3,    0,    0,    0,    0x11, 0x22, 0x33, 0x67, 0x66, 0x01, 1,
          0,    0,    0,    0x99, 0x67, 0x66, 0x00, 1,    0,    0,    0,    0x44, 0x81, 0x81,
          0xE0, 3,    0,    0,    0,    0x80, 0x80, 0x80, 0xE0, 1,    0,    0,    0,    0x80},
         {{0, kFm0, 0x2A, 0x11},
          {1, kFm0, 0x2A, 0x22},
          {2, kFm0, 0x2A, 0x44},
          {2, kFm0, 0x2A, 0},
          {2, kFm0, 0x2A, 0},
          {2, kFm0, 0x2A, 0x22}}},
        {"a DAC byte read before its data block is met plays silence",
         {0x80, 0x67, 0x66, 0x00, 1, 0, 0, 0, 0x55, 0xE0, 0, 0, 0, 0, 0x80},
         {{0, kFm0, 0x2A, 0}, {0, kFm0, 0x2A, 0x55}}},
        {"commands for other chips and reserved bytes are listed as they stand",
         {0x4F, 0xFF, 0x51, 0x10, 0x20, 0x54, 0x30, 0x40, 0x30, 0x4E},
         {{0, kOther, 0x4F, 0xFF},
          {0, kOther, 0x51, 0x10},
          {0, kOther, 0x51, 0x20},
          {0, kOther, 0x54, 0x30},
          {0, kOther, 0x54, 0x40},
          {0, kOther, 0x30, 0},
          {0, kOther, 0x4E, 0}}},
    };
    for (const ListingCase& c : cases) {
        const PlayedSound sound = play(HandmadeVgm(concat<Bytes>({c.stream, {0x66}})));
        EXPECT_EQ(show(sound.events), show(c.events)) << c.name;
    }
}

// CSM mode is a property of the whole log, found by its commands alone: the
// bytes of a CSM write inside a data block or across other commands do not
// set it; a real one does wherever it stands (among many short commands,
// at the loop point, last before the end, after a DAC run).
TEST(PlayModel, FindsCsmModeByCommandsOnly)
{
    const Bytes psgs(24, 0x50);  // twelve PSG writes of 0x50
    const struct {
        const char* name;
        Bytes middle;
        Bytes after;                        // then the end command
        std::optional<std::size_t> loopAt;  // into the middle
        bool csm;
    } cases[] = {
        {"inside a data block", {0x67, 0x66, 0x00, 3, 0, 0, 0, 0x52, 0x27, 0x85}, psgs, std::nullopt, false},
        {"across a wait's operands and a DAC command", {0x61, 0x52, 0x27, 0x85}, psgs, std::nullopt, false},
        {"on port 1", {0x53, 0x27, 0x85}, psgs, std::nullopt, false},
        {"mode 11, not CSM", {0x52, 0x27, 0xC5}, psgs, std::nullopt, false},
        {"among many short commands", concat<Bytes>({psgs, {0x52, 0x27, 0x85}}), psgs, std::nullopt, true},
        {"at the loop point", concat<Bytes>({psgs, {0x52, 0x27, 0x85}}), psgs, std::size_t{24}, true},
        {"last before the end", concat<Bytes>({psgs, {0x52, 0x27, 0x85}}), {}, std::nullopt, true},
        {"after a DAC run",
         {0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x52, 0x27, 0x85},
         psgs,
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        HandmadeVgm log(concat<Bytes>({{0x52, 0x24, 9, 0x52, 0x24, 9}, c.middle, c.after, {0x66}}));
        if (c.loopAt)
            log.loopAt = 6 + *c.loopAt;
        const PlayedSound sound = play(log, 0);
        const auto timerWrites = std::count_if(sound.events.begin(), sound.events.end(),
                                               [](const SoundEvent& e) { return e.target == kFm0 && e.reg == 0x24; });
        EXPECT_EQ(timerWrites, c.csm ? 2 : 1) << c.name;
    }
}

TEST(PlayModel, ReplaysFromTheLoopPointWithTheStateTheEndLeft)
{
    // Before the loop: 0x30 = 1. After it: 0x30 = 1 (no change on the first
    // pass), a wait, 0x30 = 2 at the end. A replay starts with 2 held, so
    // its 0x30 = 1 is a change there and its 0x30 = 2 is one again.
    HandmadeVgm log(
        {0x52, 0x30, 1, 0x52, 0xB4, 0xC0, 0x52, 0x30, 1, 0x52, 0xB4, 0xC0, 0x61, 100, 0, 0x52, 0x30, 2, 0x66});
    log.loopAt = 6;
    const PlayedSound sound = play(log);
    const std::vector<SoundEvent> expected{
        {0, kFm0, 0x30, 1},   {0, kFm0, 0xB4, 0xC0}, {100, kFm0, 0x30, 2},  // first pass
        {100, kFm0, 0x30, 1}, {200, kFm0, 0x30, 2},                         // replay 1
        {200, kFm0, 0x30, 1}, {300, kFm0, 0x30, 2},                         // replay 2
    };
    EXPECT_EQ(show(sound.events), show(expected));
    EXPECT_EQ(sound.endSample, 300u);

    const PlayedSound once = play(log, 0);
    EXPECT_EQ(once.events.size(), 3u);
    EXPECT_EQ(once.endSample, 100u);

    // The DAC bank position goes on from where the end left it; the data
    // block after the loop point is not appended twice.
    HandmadeVgm dac({0x67, 0x66, 0x00, 3, 0, 0, 0, 7, 8, 9, 0x81, 0x66});
    dac.loopAt = 0;
    const std::vector<SoundEvent> dacExpected{{0, kFm0, 0x2A, 7}, {1, kFm0, 0x2A, 8}, {2, kFm0, 0x2A, 9}};
    EXPECT_EQ(show(play(dac).events), show(dacExpected));

    // A loop at the end command replays nothing.
    HandmadeVgm atEnd({0x50, 1, 0x62, 0x66});
    atEnd.loopAt = 3;
    EXPECT_EQ(play(atEnd).events.size(), 1u);
    EXPECT_EQ(play(atEnd).endSample, 735u);
}

TEST(PlayModel, RefusesWhatItCannotRead)
{
    struct Refusal {
        const char* name;
        HandmadeVgm log;
        const char* message;
    };
    HandmadeVgm insideCommand({0x52, 0x30, 1, 0x66});
    insideCommand.loopAt = 1;
    HandmadeVgm pastEnd({0x50, 1, 0x66, 0});
    pastEnd.loopAt = 3;
    HandmadeVgm version({0x66});
    version.version = 0x172;
    const auto since = [](std::uint32_t v, Bytes stream) {
        HandmadeVgm log(std::move(stream));
        log.version = v;
        return log;
    };
    HandmadeVgm insideDacRun({0x80, 0x81, 0x82, 0x66});
    insideDacRun.loopAt = 2;
    // The same far from the log's end, where the walk takes commands in bulk.
    const Bytes psgs(40, 0x50);
    HandmadeVgm insideCommandFar(concat<Bytes>({psgs, {0x52, 0x30, 1}, psgs, {0x66}}));
    insideCommandFar.loopAt = 41;
    HandmadeVgm insideDacRunFar(
        concat<Bytes>({psgs, {0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89}, psgs, {0x66}}));
    insideDacRunFar.loopAt = 45;
    const Refusal refusals[] = {
        {"no end command", HandmadeVgm({0x50, 1}), "Error: Truncated VGM stream: the file ends before the end command"},
        {"operands cut off", HandmadeVgm({0x52, 0x30}), "Error: Truncated VGM stream: the command at 0x40 runs"},
        {"data block too long", HandmadeVgm({0x67, 0x66, 0, 9, 0, 0, 0, 1, 0x66}), "Error: Truncated VGM stream"},
        {"data block without its marker", HandmadeVgm({0x67, 0x00, 0, 0, 0, 0, 0, 0x66}), "Illegal command: 0x67 0x00"},
        {"loop offset inside a command", insideCommand, "Error: The loop offset (0x41) points at no command"},
        {"loop offset inside a command, far from the end", insideCommandFar,
         "Error: The loop offset (0x69) points at no command"},
        {"loop offset past the end command", pastEnd, "Error: The loop offset (0x43) points at no command"},
        {"a later version", version, "Error: Only VGM versions 1.01 to 1.71 can be played (this file: 1.72)"},
        {"a DAC run to the file's end", HandmadeVgm({0x80, 0x81, 0x82}),
         "Error: Truncated VGM stream: the file ends before the end command"},
        {"a byte the version leaves undefined", since(0x151, {0x50, 1, 0x90, 0, 2, 0, 0x2A, 0x66}),
         "Error: Command 0x90 at 0x42 is not defined in a VGM 1.51 log"},
        {"a stream to another chip", since(0x160, {0x90, 0, 2, 1, 0x2A, 0x66}),
         "Error: The model plays DAC streams to the YM2612 DAC only (command 0x90 at 0x40)"},
        {"a stream played in reverse", since(0x160, {0x62, 0x93, 0, 0, 0, 0, 0, 0x11, 1, 0, 0, 0, 0x66}),
         "Error: The model plays no stream in reverse (command 0x93 at 0x41)"},
        {"a block played in reverse", since(0x171, {0x95, 0, 0, 0, 0x10, 0x66}),
         "Error: The model plays no stream in reverse (command 0x95 at 0x40)"},
        {"stream control cut off", since(0x160, {0x92, 0, 0x44}),
         "Error: Truncated VGM stream: the command at 0x40 runs"},
    };
    for (const Refusal& r : refusals) {
        const auto played = playSound(r.log.bytes());
        ASSERT_FALSE(played.ok()) << r.name;
        EXPECT_EQ(played.error().message.rfind(r.message, 0), 0u) << r.name << ": " << played.error().message;
    }
    // A loop point may be any command of a DAC run.
    EXPECT_EQ(play(insideDacRun).events.size(), 5u);
    EXPECT_EQ(play(insideDacRunFar).events.size(), 20u + 10 + 20 + 2 * (5 + 20));
}

TEST(PlayModel, FirstDifferenceAndTheSideBySideComparisonAgree)
{
    const Bytes base{0x50, 1, 0x52, 0x28, 0xF0, 0x61, 10, 0, 0x52, 0x28, 0x00, 0x66};
    struct Pair {
        const char* name;
        Bytes other;
        std::optional<std::size_t> difference;
    };
    const Pair pairs[] = {
        {"a register write added (its repeat is listed once), a wait split in two",
         {0x50, 1, 0x52, 0x28, 0xF0, 0x52, 0x30, 5, 0x52, 0x30, 5, 0x75, 0x73, 0x52, 0x28, 0x00, 0x66},
         std::size_t{2}},
        {"identical", base, std::nullopt},
        {"a key-on dropped", {0x50, 1, 0x61, 10, 0, 0x52, 0x28, 0x00, 0x66}, std::size_t{1}},
        {"a wait moved", {0x50, 1, 0x61, 10, 0, 0x52, 0x28, 0xF0, 0x52, 0x28, 0x00, 0x66}, std::size_t{1}},
        {"the last write dropped", {0x50, 1, 0x52, 0x28, 0xF0, 0x61, 10, 0, 0x66}, std::size_t{2}},
        {"only the end sample differs",
         {0x50, 1, 0x52, 0x28, 0xF0, 0x61, 10, 0, 0x52, 0x28, 0x00, 0x70, 0x66},
         std::size_t{3}},
    };
    const PlayedSound left = play(HandmadeVgm(base));
    for (const Pair& p : pairs) {
        const PlayedSound right = play(HandmadeVgm(p.other));
        // The first case differs by its 0x30 write, which is listed once.
        EXPECT_EQ(firstDifference(left, right), p.difference) << p.name;
        EXPECT_EQ(firstDifference(right, left), p.difference) << p.name;
        const auto side = compareSound(HandmadeVgm(base).bytes(), HandmadeVgm(p.other).bytes());
        ASSERT_TRUE(side.ok()) << p.name;
        EXPECT_EQ(side.value().has_value(), p.difference.has_value()) << p.name;
        // Summarised apart, as -prune checks a log.
        const auto baseSummary = summariseSound(HandmadeVgm(base).bytes());
        const auto otherSummary = summariseSound(HandmadeVgm(p.other).bytes());
        ASSERT_TRUE(baseSummary.ok() && otherSummary.ok()) << p.name;
        EXPECT_EQ(summariesAgree(baseSummary.value(), otherSummary.value()), !p.difference) << p.name;
        if (side.value() && p.difference) {
            EXPECT_EQ(side.value()->index, *p.difference) << p.name;
        }
    }
}

TEST(PlayModel, SharedLogsPlayToTheirHeaderSampleCounts)
{
    for (const char* name : chipcrush::test::kSharedLogs) {
        CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name);
        const Bytes log = chipcrush::test::readSharedLog(name);
        const auto once = playSound(log, 0);
        ASSERT_TRUE(once.ok()) << name << ": " << once.error().message;
        EXPECT_EQ(once.value().endSample, chipcrush::test::get32(log, 0x18)) << name;
        const auto looped = playSound(log, 1);
        ASSERT_TRUE(looped.ok()) << name;
        const std::uint32_t loopSamples =
            chipcrush::test::get32(log, 0x1C) != 0 ? chipcrush::test::get32(log, 0x20) : 0;
        EXPECT_EQ(looped.value().endSample, once.value().endSample + loopSamples) << name;
        EXPECT_EQ(firstDifference(once.value(), once.value()), std::nullopt) << name;
    }
}

// fill() plays the common commands in a loop of its own: in batches of any
// size it must give the events and end sample next() gives one at a time,
// also across a wait that streams write into, another chip's operands cut
// by a batch's end, and the loop replays.
TEST(PlayModel, FillInAnyBatchSizeGivesWhatNextGives)
{
    std::vector<std::pair<std::string, Bytes>> logs;
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        chipcrush::tools::RandomVgmOptions options;
        options.events = 2000;
        logs.emplace_back("random seed " + std::to_string(seed), chipcrush::tools::randomVgm(seed, options));
    }
    logs.emplace_back("timer writes between DAC commands", chipcrush::tools::timerDacVgm(20000));
    HandmadeVgm other({0x67, 0x66, 0x00, 4, 0, 0, 0, 9, 8,    7,    6,    0x50, 1,    0x51, 1, 2, 0x54, 3,   4,
                       0x4F, 7,    0xE0, 1, 0, 0, 0, 0, 0x80, 0x52, 0x2B, 0x80, 0x81, 0x51, 5, 6, 0x82, 0x66});
    other.loopAt = 11;
    logs.emplace_back("commands for another chip, a seek, a loop", other.bytes());
    for (const char* name : chipcrush::test::kSharedLogs) {
        if (chipcrush::test::missingSharedLog(name).empty())
            logs.emplace_back(name, chipcrush::test::readSharedLog(name));
    }
    if (chipcrush::test::missingSharedLog(chipcrush::test::kSharedLog160).empty())
        logs.emplace_back("1.60 log with streams", chipcrush::test::readSharedLog(chipcrush::test::kSharedLog160));

    for (const auto& [name, log] : logs) {
        const auto oneByOne = playSound(log);
        ASSERT_TRUE(oneByOne.ok()) << name << ": " << oneByOne.error().message;
        auto stepped = SoundPlayer::open(log).value();
        while (stepped.next()) {
        }
        const std::vector<chipcrush::vgm::PassStart> passes(stepped.passStarts().begin(), stepped.passStarts().end());
        for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
            auto player = SoundPlayer::open(log);
            ASSERT_TRUE(player.ok()) << name;
            std::vector<SoundEvent> events;
            std::vector<SoundEvent> room(batch);
            while (const std::size_t n = player.value().fill(room))
                events.insert(events.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
            ASSERT_EQ(events.size(), oneByOne.value().events.size()) << name << ", batches of " << batch;
            EXPECT_TRUE(events == oneByOne.value().events) << name << ", batches of " << batch;
            EXPECT_EQ(player.value().sample(), oneByOne.value().endSample) << name << ", batches of " << batch;
            // Where each pass starts, in events before it, however they are taken.
            EXPECT_TRUE(std::ranges::equal(player.value().passStarts(), passes)) << name << ", batches of " << batch;
        }
    }
}

// A log dense in every kind of command the player tells apart, in the
// command lengths of `version`: waits of each kind, DAC runs, seeks, data
// blocks (PCM and not) before and among the commands, PSG writes, YM2612
// writes of each listing kind on both ports (0x27 setting CSM mode only when
// asked), commands for other chips, and from 1.60 on DAC streams set up
// halfway, so that the first half plays without any.
Bytes denseLog(std::uint32_t seed, std::uint32_t version, bool csm)
{
    std::uint64_t state = seed;
    const auto below = [&state](unsigned n) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<unsigned>((state >> 33) % n);
    };
    const auto byte = [&below] { return static_cast<std::uint8_t>(below(256)); };
    const auto put32 = [](Bytes& out, std::uint32_t v) {
        for (unsigned i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Bytes s;
    const auto block = [&](std::uint8_t type, unsigned size) {
        s.insert(s.end(), {0x67, 0x66, type});
        put32(s, size);
        for (unsigned i = 0; i < size; ++i)
            s.push_back(byte());
    };
    block(0x00, 64);
    block(0x01, 5);
    const std::uint8_t regs[] = {0x21, 0x22, 0x24, 0x25, 0x26, 0x27, 0x27, 0x28, 0x2A, 0x2B, 0x30, 0x31, 0x40,
                                 0x4C, 0x8F, 0x90, 0x9F, 0xA0, 0xA4, 0xAF, 0xB0, 0xB4, 0xB6, 0xB7, 0xFF};
    const std::uint8_t values[] = {0x00, 0x01, 0x15, 0x2A, 0x40, 0x45, 0x80, 0x85, 0xC0, 0xC5};
    const std::uint8_t others[] = {0x4F, 0x51, 0x54, 0x5F, 0x30, 0x3F, 0x40, 0x4E, 0x68, 0xA0, 0xBF, 0xC0, 0xDF, 0xE1};
    const bool streams = version >= chipcrush::vgm::kVersionStreams;
    const std::uint8_t ids[] = {0x00, 0x01, 0x05};
    std::vector<std::size_t> starts;
    constexpr unsigned kCommands = 2500;
    for (unsigned n = 0; n < kCommands; ++n) {
        starts.push_back(s.size());
        switch (below(streams && n > kCommands / 2 ? 11 : 10)) {
        case 0: s.insert(s.end(), {0x50, byte()}); break;
        case 1:
        case 2:
        case 3: {
            const bool port1 = below(3) == 0;
            const std::uint8_t reg = below(8) == 0 ? byte() : regs[below(std::size(regs))];
            auto value = below(4) == 0 ? byte() : values[below(std::size(values))];
            if (!port1 && reg == 0x27 && (value & 0xC0) == 0x80 && !(csm && n > kCommands / 3))
                value ^= 0x40;  // the mode bits of CSM, only where asked
            s.insert(s.end(), {static_cast<std::uint8_t>(port1 ? 0x53 : 0x52), reg, value});
            break;
        }
        case 4:
            switch (below(8)) {
            case 0: s.push_back(0x62); break;
            case 1: s.push_back(0x63); break;
            case 2:
            case 3: s.insert(s.end(), {0x61, static_cast<std::uint8_t>(below(60)), 0}); break;
            default: s.push_back(static_cast<std::uint8_t>(0x70 + below(16)));
            }
            break;
        case 5:
        case 6:
            for (unsigned run = 1 + below(20); run != 0; --run)
                s.push_back(static_cast<std::uint8_t>(0x80 + (below(3) == 0 ? below(16) : 0)));
            break;
        case 7:
            s.push_back(0xE0);
            put32(s, below(90));
            break;
        case 8: {
            // Another chip's command, with the operands this version gives it.
            const std::uint8_t command = others[below(std::size(others))];
            const Bytes front{command, 0x66, 0, 0, 0, 0, 0};
            const std::uint64_t length = version == chipcrush::vgm::kVersion150
                                             ? chipcrush::vgm::fixedLength(command)
                                             : *chipcrush::vgm::publishedCommandLength(version, front);
            s.push_back(command);
            for (std::uint64_t i = 1; i < length; ++i)
                s.push_back(byte());
            break;
        }
        case 9:
            if (below(10) == 0)
                block(below(4) == 0 ? 0x02 : 0x00, below(12));
            else
                s.insert(s.end(), {0x50, 0x9F});
            break;
        default: {
            const std::uint8_t id = below(12) == 0 ? 0xFF : ids[below(std::size(ids))];
            switch (below(6)) {
            case 0: s.insert(s.end(), {0x90, id, 0x02, 0x00, 0x2A}); break;
            case 1:
                s.insert(s.end(), {0x91, id, static_cast<std::uint8_t>(below(3) == 0 ? 1 : 0),
                                   static_cast<std::uint8_t>(below(3)), static_cast<std::uint8_t>(below(5))});
                break;
            case 2:
                s.insert(s.end(), {0x92, id});
                put32(s, 2000 + below(28000));
                break;
            case 3:
                s.insert(s.end(), {0x93, id});
                put32(s, below(8) == 0 ? 0xFFFFFFFFu : below(100));
                s.push_back(static_cast<std::uint8_t>(below(4) | (below(3) == 0 ? 0x80 : 0)));
                put32(s, below(50));
                break;
            case 4: s.insert(s.end(), {0x94, id}); break;
            default:
                s.insert(s.end(),
                         {0x95, id, static_cast<std::uint8_t>(below(4)), 0, static_cast<std::uint8_t>(below(2))});
            }
        }
        }
    }
    s.push_back(0x66);
    HandmadeVgm log(s);
    log.version = version;
    log.loopAt = starts[below(static_cast<unsigned>(starts.size()))];
    return log.bytes();
}

// The events and end sample as bytes, for a hash that pins them.
Bytes eventBytes(const std::vector<SoundEvent>& events, std::uint64_t end)
{
    Bytes out;
    const auto put64 = [&out](std::uint64_t v) {
        for (unsigned i = 0; i < 8; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const SoundEvent& e : events) {
        put64(e.sample);
        out.insert(out.end(), {static_cast<std::uint8_t>(e.target), e.reg, e.value});
    }
    put64(end);
    return out;
}

// The lists of dense logs in every version and listing mode, pinned: any
// change to how a command is read, listed or timed changes a hash. Filled in
// batches and one event at a time alike; and what each batch of 3 ends with
// (its size, the sample reached, the replay start it tells), pinned too.
TEST(PlayModel, DenseLogsListAsPinned)
{
    const struct {
        std::uint32_t seed;
        std::uint32_t version;
        bool csm;
        std::size_t events;
        std::uint64_t hash;
        std::uint64_t batches;
    } cases[] = {
        {1, 0x101, false, 13669, 0xFED4B0B6324DB95Cu, 0x13042C9C114E29CDu},
        {2, 0x110, true, 19588, 0x4763CACFA04BCCF1u, 0x903C1CA5E969DED0u},
        {3, 0x150, false, 13186, 0xCB8E516BBA12D89Du, 0xC90FD45A195ACD7Bu},
        {4, 0x150, true, 13366, 0x468D984C2594DF19u, 0xFC80CA63BE539E93u},
        {5, 0x151, false, 7556, 0x464F6D0DC3FC0CF8u, 0x9E18896A4274DBDBu},
        {6, 0x160, false, 30787, 0xC122845456B5DEEFu, 0xD72DABAD876217C9u},
        {7, 0x171, true, 15134, 0x9C7DF16D715C46C5u, 0x7502F15AA46FCDB0u},
        {8, 0x171, false, 34377, 0x6DA003487DBC8453u, 0xAA817905D7D67DA3u},
    };
    for (const auto& c : cases) {
        const Bytes log = denseLog(c.seed, c.version, c.csm);
        const auto oneByOne = playSound(log);
        ASSERT_TRUE(oneByOne.ok()) << c.seed << ": " << oneByOne.error().message;
        for (const std::size_t batch : {std::size_t{3}, std::size_t{4096}}) {
            auto player = SoundPlayer::open(log);
            ASSERT_TRUE(player.ok()) << c.seed;
            std::vector<SoundEvent> events;
            std::vector<SoundEvent> room(batch);
            Bytes ends;
            while (const std::size_t n = player.value().fill(room)) {
                events.insert(events.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
                const std::optional<ReplayStart> start = player.value().replayStart();
                const Bytes endBytes = eventBytes(
                    {{start ? start->sample : 0, kOther, static_cast<std::uint8_t>(n),
                      static_cast<std::uint8_t>(start ? 1 + start->replaysLeft * 2 + start->repeatsLast : 0)}},
                    player.value().sample());
                ends.insert(ends.end(), endBytes.begin(), endBytes.end());
            }
            EXPECT_EQ(events.size(), c.events) << c.seed << ", batches of " << batch;
            EXPECT_EQ(chipcrush::test::fnv1a64(eventBytes(events, player.value().sample())), c.hash)
                << c.seed << ", batches of " << batch;
            if (batch == 3) {
                EXPECT_EQ(chipcrush::test::fnv1a64(ends), c.batches) << c.seed;
            }
        }
        EXPECT_EQ(oneByOne.value().events.size(), c.events) << c.seed;
        EXPECT_EQ(chipcrush::test::fnv1a64(eventBytes(oneByOne.value().events, oneByOne.value().endSample)), c.hash)
            << c.seed;
    }
}

}  // namespace

namespace {

// A player that counts the events it hands over.
struct CountingPlayer {
    SoundPlayer player;
    std::uint64_t given = 0;
    std::size_t fill(std::span<SoundEvent> events)
    {
        const std::size_t n = player.fill(events);
        given += n;
        return n;
    }
    [[nodiscard]] std::uint64_t sample() const { return player.sample(); }
    [[nodiscard]] std::optional<ReplayStart> replayStart() const { return player.replayStart(); }
};

}  // namespace

// A comparison stops once both logs start a pass from the loop point that
// lists as the pass from the loop point before it, which then compared
// equal: the rest repeats it. The first pass from the loop point counts as
// one: the first replay repeats it when each of the loop's first writes of a
// register whose listing looks at what it holds finds the same answer in
// the end's state, and the DAC reads the same bytes (a seek before any DAC
// command, or the same place). A pass that starts otherwise is compared to
// its end, so that a difference only a later replay meets is found.
TEST(PlayModel, ComparisonStopsWhereTheReplaysRepeatAndOnlyThere)
{
    const Bytes bank = {0x67, 0x66, 0x00, 6, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    const auto log = [&](std::initializer_list<std::uint8_t> body, std::uint8_t third) {
        Bytes blockAndBody = bank;
        blockAndBody[9] = third;
        const std::size_t loopAt = blockAndBody.size() + 3;  // after the first write
        blockAndBody.insert(blockAndBody.end(), body);
        blockAndBody.push_back(0x66);
        HandmadeVgm vgm(blockAndBody);
        vgm.loopAt = loopAt;
        return vgm.bytes();
    };
    constexpr int kToTheEnd = 0;
    struct Case {
        const char* name;
        Bytes left;
        Bytes right;
        bool same;
        int stopsAtReplay;  // whose start the comparison stops at, when the logs are the same
    };
    // The body: a write before the loop point, then the loop; a seek there
    // makes each pass read the same bytes, without one each replay reads on.
    const Case cases[] = {
        {"0x40 unknown at the loop point, 2 at the end: the second replay repeats the first",
         log({0x52, 0x30, 1, 0xE0, 0, 0, 0, 0, 0x81, 0x52, 0x40, 2, 0x80, 0x70}, 3),
         log({0x52, 0x30, 1, 0xE0, 0, 0, 0, 0, 0x81, 0x52, 0x40, 2, 0x80, 0x70}, 3), true, 2},
        {"the loop leaves 0x30 as it found it: the first replay repeats the first pass",
         log({0x52, 0x30, 1, 0xE0, 0, 0, 0, 0, 0x81, 0x52, 0x30, 5, 0x80, 0x52, 0x30, 1, 0x70}, 3),
         log({0x52, 0x30, 1, 0xE0, 0, 0, 0, 0, 0x81, 0x52, 0x30, 5, 0x80, 0x52, 0x30, 1, 0x70}, 3), true, 1},
        {"only a frequency (listed at every write) and the DAC's place differ, the loop seeks first",
         log({0x52, 0xA0, 5, 0xE0, 0, 0, 0, 0, 0x81, 0x52, 0xA0, 6, 0x82, 0x70}, 3),
         log({0x52, 0xA0, 5, 0xE0, 0, 0, 0, 0, 0x81, 0x52, 0xA0, 6, 0x82, 0x70}, 3), true, 1},
        {"0x40 differs, the loop's first write of it holds neither value",
         log({0x52, 0x40, 1, 0xE0, 0, 0, 0, 0, 0x52, 0x40, 3, 0x81, 0x52, 0x40, 2, 0x70}, 3),
         log({0x52, 0x40, 1, 0xE0, 0, 0, 0, 0, 0x52, 0x40, 3, 0x81, 0x52, 0x40, 2, 0x70}, 3), true, 1},
        {"0x40 differs on port 1 and its first write finds the end's value",
         log({0x53, 0x40, 1, 0xE0, 0, 0, 0, 0, 0x81, 0x53, 0x40, 2, 0x70}, 3),
         log({0x53, 0x40, 1, 0xE0, 0, 0, 0, 0, 0x81, 0x53, 0x40, 2, 0x70}, 3), true, 2},
        {"the DAC reads before the loop's seek, from another place at the end",
         log({0x52, 0x30, 1, 0x81, 0xE0, 0, 0, 0, 0, 0x80, 0x70}, 3),
         log({0x52, 0x30, 1, 0x81, 0xE0, 0, 0, 0, 0, 0x80, 0x70}, 3), true, 2},
        {"no seek: the DAC reads on, each replay plays other bytes", log({0x52, 0x30, 1, 0x81, 0x70}, 3),
         log({0x52, 0x30, 1, 0x81, 0x70}, 3), true, kToTheEnd},
        {"no seek, and the byte only the second replay reads differs", log({0x52, 0x30, 1, 0x81, 0x70}, 3),
         log({0x52, 0x30, 1, 0x81, 0x70}, 9), false, kToTheEnd},
        // The first pass lists 0x40 = 2 in both; the first replay finds 2
        // held, so that the left lists 1 and 2 again and the right nothing.
        {"the first passes agree, the loop's first write finds its value only there",
         log({0x52, 0x40, 1, 0x52, 0x40, 1, 0x52, 0x40, 2, 0x70}, 3), log({0x52, 0x40, 1, 0x52, 0x40, 2, 0x70}, 3),
         false, kToTheEnd},
    };
    for (const Case& c : cases) {
        const auto full = compareSound(c.left, c.right);
        ASSERT_TRUE(full.ok()) << c.name;
        CountingPlayer left{SoundPlayer::open(c.left).value()};
        CountingPlayer right{SoundPlayer::open(c.right).value()};
        const auto difference = compareEvents(left, right);
        EXPECT_EQ(!difference, c.same) << c.name;
        EXPECT_EQ(difference.has_value(), full.value().has_value()) << c.name;
        if (difference && full.value()) {
            EXPECT_EQ(difference->index, full.value()->index) << c.name;
        }
        // Summarised apart, each log stops where the comparison stopped.
        const auto leftSummary = summariseSound(c.left);
        const auto rightSummary = summariseSound(c.right);
        ASSERT_TRUE(leftSummary.ok() && rightSummary.ok()) << c.name;
        EXPECT_EQ(summariesAgree(leftSummary.value(), rightSummary.value()), c.same) << c.name;
        if (!c.same)
            continue;
        EXPECT_EQ(leftSummary.value().events, left.given) << c.name;
        // The events before each replay's start, and in all.
        auto player = SoundPlayer::open(c.left).value();
        std::vector<SoundEvent> room(4096);
        std::vector<std::uint64_t> replayAt{0};
        std::uint64_t total = 0;
        while (const std::size_t n = player.fill(room)) {
            total += n;
            if (const auto start = player.replayStart(); start && start->replaysLeft < 2)
                replayAt.push_back(total);
        }
        ASSERT_EQ(replayAt.size(), 3u) << c.name;
        EXPECT_EQ(left.given,
                  c.stopsAtReplay == kToTheEnd ? total : replayAt[static_cast<std::size_t>(c.stopsAtReplay)])
            << c.name;
    }
}

namespace {

// Events from a list, filled in batches of a given size or lent in them.
struct ListSource {
    const std::vector<SoundEvent>& events;
    std::size_t batch;
    std::uint64_t end = 0;
    std::size_t at = 0;
    std::size_t fill(std::span<SoundEvent> room)
    {
        const std::size_t n = std::min({batch, room.size(), events.size() - at});
        std::copy_n(events.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        at += n;
        return n;
    }
    [[nodiscard]] std::uint64_t sample() const { return end; }
};

struct LendingSource : ListSource {
    std::span<const SoundEvent> take()
    {
        const std::size_t n = std::min(batch, events.size() - at);
        at += n;
        return std::span<const SoundEvent>(events).subspan(at - n, n);
    }
};

}  // namespace

// Runs of events compare as bytes a block at a time: a difference in any
// field, at a block's edges or a batch's, is found at its own index, whether
// the events are filled into the comparison's batches or lent to it.
TEST(PlayModel, ComparisonFindsEachDifferenceAtItsIndex)
{
    std::vector<SoundEvent> left;
    for (std::uint64_t i = 0; i < 5000; ++i)
        left.push_back({i / 3, i % 7 == 0 ? kPsg : kFm0, static_cast<std::uint8_t>(i % 5 == 0 ? 0x2A : 0x30),
                        static_cast<std::uint8_t>(i)});
    const std::function<void(SoundEvent&)> changes[] = {
        [](SoundEvent& e) { ++e.sample; },
        [](SoundEvent& e) { e.target = kFm1; },
        [](SoundEvent& e) { e.reg = static_cast<std::uint8_t>(e.reg + 1); },
        [](SoundEvent& e) { e.value = static_cast<std::uint8_t>(e.value ^ 0x80); },
    };
    for (const std::size_t at : {0u, 1u, 63u, 64u, 65u, 1000u, 4095u, 4096u, 4999u})
        for (std::size_t field = 0; field < std::size(changes); ++field)
            for (const std::size_t batch : {std::size_t{1}, std::size_t{100}, std::size_t{8192}}) {
                std::vector<SoundEvent> right = left;
                changes[field](right[at]);
                ListSource filled{left, batch};
                LendingSource lent{{right, 7}};
                const auto difference = compareEvents(filled, lent);
                ASSERT_TRUE(difference.has_value()) << at << ' ' << field << ' ' << batch;
                EXPECT_EQ(difference->index, at) << field << ' ' << batch;
                EXPECT_EQ(difference->right, right[at]) << at << ' ' << field << ' ' << batch;
            }
    // The same events, then one fewer, then the same events and another end.
    std::vector<SoundEvent> shorter(left.begin(), left.end() - 1);
    const struct {
        const std::vector<SoundEvent>& right;
        std::uint64_t rightEnd;
        std::optional<std::uint64_t> index;
    } ends[] = {{left, 9, std::nullopt}, {shorter, 9, 4999}, {left, 10, 5000}};
    for (const auto& e : ends) {
        ListSource filled{left, 64, 9};
        LendingSource lent{{e.right, 4096, e.rightEnd}};
        const auto difference = compareEvents(filled, lent);
        EXPECT_EQ(difference.has_value(), e.index.has_value()) << e.right.size() << ' ' << e.rightEnd;
        if (difference && e.index) {
            EXPECT_EQ(difference->index, *e.index);
        }
    }
}
