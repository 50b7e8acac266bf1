/*
 * Makes a uniquely named folder under the system's temporary directory and ties its life to an
 * object's scope. The constructor creates it or throws, file() only joins a name to its path, and
 * the destructor deletes the tree. The free functions move raw bytes and throw on failure.
 */
#pragma once
// A scratch directory per test, removed with everything in it; reading and
// writing whole files in it.

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace chipcrush::test {

class TempDir {
public:
    TempDir()
    {
#if defined(_WIN32)
        // No mkdtemp: the first name of this process's that is not taken.
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        const std::string prefix = "chipcrush-test-" + std::to_string(::GetCurrentProcessId()) + "-";
        // create_directory returns false for a name already taken, so with 0 and 1 present the
        // loop settles on 2.
        for (unsigned n = 0; path_.empty(); ++n) {
            if (n == 100000)
                throw std::runtime_error("no free temporary directory name");
            if (std::filesystem::create_directory(base / (prefix + std::to_string(n))))
                path_ = base / (prefix + std::to_string(n));
        }
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "chipcrush-test-XXXXXX").string();
        // mkdtemp fills in the X's in place and gives the folder mode 700, so other users need a
        // chmod first.
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a scratch folder " + pattern + ": " + std::strerror(errno));
        path_ = pattern;
#endif
    }
    ~TempDir()
    {
        std::error_code ignored;
        // Without owner rights on the folder the removal would fail; the error_code overloads keep
        // the destructor from throwing.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept
    {
        return path_;
    }
    [[nodiscard]] std::string file(const std::string& name) const
    {
        return (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open too, as write leaves the stream failed.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

inline std::vector<std::uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    // Conversion is modulo 256, so byte 0xFF gives 255 even where char is signed.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace chipcrush::test
