// make-demo-vgm: writes the demo song, or a DAC-heavy file for the benchmark.
// Exit status: 0 written, 1 write failure (no file left behind), 2 bad arguments.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/DemoSong.h"
#include "tools/MakeDemoArgs.h"
#include "tools/RandomVgm.h"

namespace {

using chipcrush::tools::MakeDemoRequest;

constexpr int kWriteFailed = 1;
constexpr int kBadArguments = 2;
constexpr std::size_t kMegabyte = 1024 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Writes all of bytes and closes the file, both checked; a failure removes
// the partial file, but only a regular one: never a device such as /dev/full.
bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    const bool closed = std::fclose(file.release()) == 0;
    if (written && closed)
        return true;
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec))
        std::filesystem::remove(path, ec);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const MakeDemoRequest request = chipcrush::tools::parseMakeDemoArgs(args);
    switch (request.action) {
    case MakeDemoRequest::Action::Help: std::fputs(chipcrush::tools::kMakeDemoUsage.data(), stdout); return 0;
    case MakeDemoRequest::Action::Error:
        std::fprintf(stderr, "make-demo-vgm: %s\n%s", request.error.c_str(), chipcrush::tools::kMakeDemoUsage.data());
        return kBadArguments;
    case MakeDemoRequest::Action::Write: break;
    }

    const std::vector<std::uint8_t> vgm = request.megabytes == 0
                                              ? chipcrush::tools::demoSong()
                                              : chipcrush::tools::dacHeavyVgm(request.megabytes * kMegabyte);
    if (!writeFile(request.output, vgm)) {
        std::fprintf(stderr, "make-demo-vgm: cannot write %s\n", request.output.c_str());
        return kWriteFailed;
    }
    std::printf("%s: %zu bytes\n", request.output.c_str(), vgm.size());
    return 0;
}
