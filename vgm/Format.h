#pragma once
// printf-style formatting into a std::string, for the console lines that
// errors carry to the edge.

#include <cstdarg>
#include <cstdio>
#include <string>

#if defined(__MINGW32__)
// mingw's vsnprintf is Microsoft's, which knows no %zu; its own C99 one does.
#define CHIPCRUSH_PRINTF_ARCHETYPE gnu_printf
#define CHIPCRUSH_VSNPRINTF __mingw_vsnprintf
#else
#define CHIPCRUSH_PRINTF_ARCHETYPE printf
#define CHIPCRUSH_VSNPRINTF std::vsnprintf
#endif

namespace chipcrush {

[[nodiscard]] inline std::string formatLine(const char* format, ...)
    __attribute__((format(CHIPCRUSH_PRINTF_ARCHETYPE, 1, 2)));

inline std::string formatLine(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    const int length = CHIPCRUSH_VSNPRINTF(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        CHIPCRUSH_VSNPRINTF(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

}  // namespace chipcrush
