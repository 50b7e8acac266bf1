#pragma once
// chipcrush's version. CMakeLists.txt reads the three numbers from here, so
// this is the one place they are set.

#define CHIPCRUSH_VERSION_MAJOR 1
#define CHIPCRUSH_VERSION_MINOR 0
#define CHIPCRUSH_VERSION_PATCH 0

// MAJOR * 10000 + MINOR * 100 + PATCH: 1.0.0 is 10000. Compares as the versions do.
#define CHIPCRUSH_VERSION_NUMBER                                                                                       \
    (CHIPCRUSH_VERSION_MAJOR * 10000 + CHIPCRUSH_VERSION_MINOR * 100 + CHIPCRUSH_VERSION_PATCH)

#define CHIPCRUSH_VERSION_STRINGIFY_(x) #x
#define CHIPCRUSH_VERSION_STRINGIFY(x) CHIPCRUSH_VERSION_STRINGIFY_(x)
// "1.0", as the programs' banners name the version.
#define CHIPCRUSH_VERSION_MAJOR_MINOR                                                                                  \
    CHIPCRUSH_VERSION_STRINGIFY(CHIPCRUSH_VERSION_MAJOR) "." CHIPCRUSH_VERSION_STRINGIFY(CHIPCRUSH_VERSION_MINOR)
// "1.0.0"
#define CHIPCRUSH_VERSION_STRING                                                                                       \
    CHIPCRUSH_VERSION_STRINGIFY(CHIPCRUSH_VERSION_MAJOR)                                                               \
    "." CHIPCRUSH_VERSION_STRINGIFY(CHIPCRUSH_VERSION_MINOR) "." CHIPCRUSH_VERSION_STRINGIFY(CHIPCRUSH_VERSION_PATCH)

namespace chipcrush {

// The version of the library linked, which may differ from the header's
// CHIPCRUSH_VERSION_NUMBER when a shared library was replaced.
[[nodiscard]] int versionNumber() noexcept;
[[nodiscard]] const char* versionString() noexcept;  // "1.0.0"

}  // namespace chipcrush
