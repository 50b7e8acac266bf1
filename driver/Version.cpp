/*
 * Gives callers the version number and text fixed when this was compiled.
 */
#include "chipcrush/Version.h"

namespace chipcrush {

int versionNumber() noexcept
{
    return CHIPCRUSH_VERSION_NUMBER;
}

const char* versionString() noexcept
{
    return CHIPCRUSH_VERSION_STRING;
}

}  // namespace chipcrush
