#pragma once
// The real logs of the shared folder (CMake cache variable
// CHIPCRUSH_SHARED_VGM_DIR). A test that needs one skips, with the reason,
// when it is absent: CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG is the one way.

#include <array>
#include <filesystem>
#include <string>

#include "support/Bytes.h"
#include "support/TempDir.h"

namespace chipcrush::test {

// The 1.50 logs, which every packing test may use.
inline constexpr std::array<const char*, 4> kSharedLogs{"victory.vgm", "contrah.vgm", "shinobi01.vgm", "fatality.vgm"};
// A 1.60 log, whose DAC streams chipcrush expands.
inline constexpr const char* kSharedLog160 = "smetroid-title-v160.vgm";

inline std::filesystem::path sharedLogPath(const std::string& name)
{
    return std::filesystem::path(CHIPCRUSH_SHARED_VGM_DIR) / name;
}

// Why a test that needs the log cannot run; empty when it is there.
inline std::string missingSharedLog(const std::string& name)
{
    const std::filesystem::path path = sharedLogPath(name);
    if (std::filesystem::is_regular_file(path))
        return {};
    return "shared log " + path.string() +
           " not found (configure with -DCHIPCRUSH_SHARED_VGM_DIR=<folder> to point at the logs elsewhere)";
}

// The whole log; call after CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG.
inline Bytes readSharedLog(const std::string& name)
{
    return readFile(sharedLogPath(name).string());
}

}  // namespace chipcrush::test

// Ends the running test as skipped, with the reason, when the shared log
// `name` is absent. A macro because GTEST_SKIP returns from the test body.
#define CHIPCRUSH_SKIP_WITHOUT_SHARED_LOG(name)                                                                        \
    if (const std::string chipcrushMissingLog = ::chipcrush::test::missingSharedLog(name);                             \
        chipcrushMissingLog.empty()) {                                                                                 \
    } else                                                                                                             \
        GTEST_SKIP() << chipcrushMissingLog
