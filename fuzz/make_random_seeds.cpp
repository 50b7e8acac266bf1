// Writes a few seeded random VGM files into the pack seeds: every command
// kind and DAC stretch shape the generator knows, a couple of KB each.
//
//   make_random_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/RandomVgm.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_random_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        chipcrush::tools::RandomVgmOptions options;
        options.events = 40;
        options.allowReserved = seed > 8;  // two with code-shaped bytes, which pack with a warning
        const auto bytes = chipcrush::tools::randomVgm(seed, options);
        std::ofstream out(dir + "/random-" + std::to_string(seed), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}
