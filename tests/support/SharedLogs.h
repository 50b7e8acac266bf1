#pragma once
// The real logs of the shared folder, read whole. Tests that need one skip
// with a notice when the folder is absent.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace chipcrush::testing {

inline std::filesystem::path sharedLogPath(const std::string& name)
{
    return std::filesystem::path(CHIPCRUSH_SHARED_VGM) / name;
}

inline std::optional<std::vector<std::uint8_t>> readSharedLog(const std::string& name)
{
    std::ifstream in(sharedLogPath(name), std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The path of a shared log, or empty when it is absent.
inline std::string presentSharedLog(const std::string& name)
{
    const std::filesystem::path path = sharedLogPath(name);
    return std::filesystem::exists(path) ? path.string() : std::string();
}

// The 1.50 logs, which every packing test may use.
inline constexpr std::array<const char*, 4> kSharedLogs{"victory.vgm", "contrah.vgm", "shinobi01.vgm", "fatality.vgm"};

}  // namespace chipcrush::testing

#define CHIPCRUSH_SKIP_WITHOUT_LOG(var, name)                                                                          \
    auto var##Read = ::chipcrush::testing::readSharedLog(name);                                                        \
    if (!var##Read)                                                                                                    \
        GTEST_SKIP() << "shared log " << ::chipcrush::testing::sharedLogPath(name) << " not found";                    \
    const std::vector<std::uint8_t>& var = *var##Read
