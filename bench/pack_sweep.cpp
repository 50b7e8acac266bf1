// pack_sweep: the real programs against pack() in memory, over many
// generated logs (every shape the generator knows, loop points anywhere,
// cut files, reserved code bytes) and any logs named on the command line,
// in the four modes (-1, -2, -1 -best, -2 -best). For each input and mode:
// the file chipcrush writes equals pack()'s bytes (or both refuse with the
// same line); chipcrush-unpack gives the input back when the self-check
// says it does; -best is never larger than the same mode without it; the
// dictionary search gives the same bytes for 1, 3 and all threads; a run
// pinned to one core writes the same file. Prints one line per fault and a
// summary; exit status 1 when any fault was found.
//
//   pack_sweep CHIPCRUSH UNPACK WORKDIR FIRST_SEED LAST_SEED [LOG...]
//   PACK_SWEEP_BEST2=N: -2 -best on every Nth seed only (default 4: it is slow)

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "chipcrush/Packer.h"
#include "tools/RandomVgm.h"
#include "vgm/VgmHeader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using chipcrush::PackMode;

struct Mode {
    const char* name;
    PackMode mode;
    bool best;
};
constexpr Mode kModes[] = {
    {"-1", PackMode::RunLength, false},
    {"-2", PackMode::Dictionary, false},
    {"-1 -best", PackMode::RunLength, true},
    {"-2 -best", PackMode::Dictionary, true},
};

std::optional<Bytes> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Run {
    int status = -1;
    std::string out;
};

// The shell runs it; names are the sweep's own, without spaces or quotes.
Run run(const std::string& command, const std::string& console)
{
    const int raw = std::system((command + " >" + console + " 2>&1 </dev/null").c_str());
    Run result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    if (const std::optional<Bytes> text = readFile(console))
        result.out.assign(text->begin(), text->end());
    return result;
}

struct Sweep {
    std::string packer;
    std::string unpacker;
    std::string dir;
    unsigned faults = 0;
    unsigned packs = 0;

    void fault(const std::string& what, const std::string& input, const Mode& mode)
    {
        ++faults;
        std::printf("FAULT %s: %s %s\n", what.c_str(), input.c_str(), mode.name);
        std::fflush(stdout);
    }

    // Keeps a failing input for a closer look.
    void keep(const Bytes& vgm, const std::string& input) { writeFile(dir + "/fault-" + input, vgm); }

    void check(const Bytes& vgm, const std::string& input, bool withBest2, bool pinned)
    {
        const std::string in = dir + "/in.vgm";
        const std::string out = dir + "/out.vgm";
        const std::string restored = dir + "/restored.vgm";
        const std::string console = dir + "/console.txt";
        writeFile(in, vgm);
        std::optional<std::size_t> plainSize[2];
        for (const Mode& mode : kModes) {
            if (mode.best && mode.mode == PackMode::Dictionary && !withBest2)
                continue;
            ++packs;
            chipcrush::PackOptions options;
            options.mode = mode.mode;
            options.best = mode.best;
            const auto expected = chipcrush::pack(vgm, options);
            std::filesystem::remove(out);
            const Run packed = run(packer + " " + mode.name + " " + in + " " + out, console);
            if (!expected) {
                if (packed.status != 1 || packed.out.find(expected.error().message + "\n") == std::string::npos ||
                    std::filesystem::exists(out)) {
                    fault("refusal differs (" + expected.error().message + ")", input, mode);
                    keep(vgm, input);
                }
                continue;
            }
            const Bytes& bytes = expected.value().bytes;
            const std::optional<Bytes> written = readFile(out);
            if (packed.status != 0 || !written || *written != bytes) {
                fault("written file differs from pack() (status " + std::to_string(packed.status) + ")", input, mode);
                keep(vgm, input);
                continue;
            }
            if (expected.value().mismatchOffset.has_value() != (packed.out.find("Warning: ") != std::string::npos))
                fault("warning differs from the self-check", input, mode);
            const int slot = mode.mode == PackMode::RunLength ? 0 : 1;
            if (!mode.best)
                plainSize[slot] = bytes.size();
            else if (plainSize[slot] && bytes.size() > *plainSize[slot])
                fault("-best larger than without it", input, mode);
            if (mode.best && mode.mode == PackMode::Dictionary) {
                for (const unsigned threads : {1u, 3u}) {
                    options.threads = threads;
                    const auto again = chipcrush::pack(vgm, options);
                    if (!again || again.value().bytes != bytes)
                        fault("other bytes with " + std::to_string(threads) + " threads", input, mode);
                }
            }
            if (pinned) {
                const std::string pinnedOut = dir + "/pinned.vgm";
                const Run one = run("taskset -c 0 " + packer + " " + mode.name + " " + in + " " + pinnedOut, console);
                if (one.status != 0 || readFile(pinnedOut) != written)
                    fault("pinned to one core the file differs", input, mode);
            }
            if (expected.value().mismatchOffset)
                continue;
            std::filesystem::remove(restored);
            const Run unpacked = run(unpacker + " " + out + " " + restored, console);
            if (unpacked.status != 0 || readFile(restored) != vgm) {
                fault("unpack does not give the input back (status " + std::to_string(unpacked.status) + ")", input,
                      mode);
                keep(vgm, input);
            }
        }
    }
};

// A generated log in one of several shapes, chosen by the seed.
Bytes shaped(std::uint64_t seed, std::string& name)
{
    chipcrush::tools::Rng rng(seed * 7919 + 17);
    chipcrush::tools::RandomVgmOptions options;
    // Now and then a file of many output pieces, so that the program's
    // helper thread writes and checks while the walk goes on.
    options.events = rng.chance(1, 8)    ? rng.between(8000, 40000)
                     : rng.chance(1, 10) ? rng.between(1, 4000)
                                         : rng.between(5, 400);
    options.allowReserved = rng.chance(1, 6);
    Bytes vgm = chipcrush::tools::randomVgm(seed, options);
    name = "seed" + std::to_string(seed);
    if (options.allowReserved)
        name += "-reserved";
    const auto size = static_cast<std::uint32_t>(vgm.size());
    switch (rng.below(6)) {
    case 0: {  // a loop point anywhere: header, inside commands, trailer, past the end
        const std::uint32_t loop = rng.below(size + 64);
        chipcrush::vgm::writeLe32(vgm, chipcrush::vgm::kLoopOffsetField,
                                  loop - std::uint32_t{chipcrush::vgm::kLoopOffsetField});
        name += "-loop" + std::to_string(loop);
        break;
    }
    case 1: {  // cut anywhere past the header
        const std::uint32_t cut = rng.between(0x40, size);
        vgm.resize(cut);
        name += "-cut" + std::to_string(cut);
        break;
    }
    case 2: {  // a loop offset that wraps
        chipcrush::vgm::writeLe32(vgm, chipcrush::vgm::kLoopOffsetField, 0xFFFFFFFF - rng.below(64));
        name += "-loopwrap";
        break;
    }
    default: break;
    }
    return vgm;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: pack_sweep CHIPCRUSH UNPACK WORKDIR FIRST_SEED LAST_SEED [LOG...]\n");
        return 2;
    }
    Sweep sweep{argv[1], argv[2], argv[3]};
    std::filesystem::create_directories(sweep.dir);
    const std::uint64_t first = std::strtoull(argv[4], nullptr, 10);
    const std::uint64_t last = std::strtoull(argv[5], nullptr, 10);
    const char* every = std::getenv("PACK_SWEEP_BEST2");
    const std::uint64_t best2Every = every ? std::max<std::uint64_t>(1, std::strtoull(every, nullptr, 10)) : 4;
    for (int k = 6; k < argc; ++k) {
        const std::optional<Bytes> log = readFile(argv[k]);
        if (!log) {
            std::printf("FAULT cannot read %s\n", argv[k]);
            ++sweep.faults;
            continue;
        }
        sweep.check(*log, std::filesystem::path(argv[k]).filename().string(), true, true);
    }
    for (std::uint64_t seed = first; seed <= last; ++seed) {
        std::string name;
        const Bytes vgm = shaped(seed, name);
        // -2 -best takes seconds per MB: on the small files only.
        sweep.check(vgm, name, seed % best2Every == 0 && vgm.size() < (std::size_t{256} << 10), seed % 16 == 0);
    }
    std::printf("pack_sweep: %llu seeds, %u packs, %u faults\n", static_cast<unsigned long long>(last - first + 1),
                sweep.packs, sweep.faults);
    return sweep.faults == 0 ? 0 : 1;
}
