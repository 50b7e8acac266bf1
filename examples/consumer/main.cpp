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
    std::ifstream in(argc > 1 ? argv[1] : "", std::ios::binary);
    const std::vector<std::uint8_t> vgm((std::istreambuf_iterator<char>(in)), {});
    chipcrush::PackOptions options;
    options.mode = chipcrush::PackMode::Dictionary;
    const auto packed = chipcrush::pack(vgm, options);
    if (!packed) {
        std::puts(packed.error().message.c_str());  // one line: "Error: ..."
        return 1;
    }
    const auto restored = chipcrush::unpack(packed.value().bytes);
    std::printf("%zu bytes packed to %zu\n", vgm.size(), packed.value().bytes.size());
    return restored && restored.value() == vgm ? 0 : 1;
}
