// Packs a VGM 1.50 log in memory with the chipcrush library, restores it and
// checks that it comes back byte for byte.
#include <chipcrush/Packer.h>
#include <chipcrush/Unpacker.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::puts("usage: pack_in_memory <song.vgm>");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> vgm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    chipcrush::PackOptions options;
    options.mode = chipcrush::PackMode::Dictionary;
    const chipcrush::Result<chipcrush::PackedFile> packed = chipcrush::pack(vgm, options);
    if (!packed) {
        std::puts(packed.error().message.c_str());  // one line: "Error: ..."
        return 1;
    }
    const chipcrush::Result<std::vector<std::uint8_t>> restored = chipcrush::unpack(packed.value().bytes);
    const bool same = restored && restored.value() == vgm;
    std::printf("%zu bytes packed to %zu, %s\n", vgm.size(), packed.value().bytes.size(),
                same ? "restored byte for byte" : "not restored");
    return same ? 0 : 1;
}
