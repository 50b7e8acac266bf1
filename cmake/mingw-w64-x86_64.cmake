# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour); the tests run under wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib from Debian's libz-mingw-w64-dev, linked in statically.
set(ZLIB_USE_STATIC_LIBS ON)

# One .exe with the C++ runtime, libgcc, winpthread and zlib inside: nothing
# to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine with its own prefix in the build folder, quiet, never asking for the
# Mono or Gecko downloads and never needing a display: it runs as root in CI
# without standard input.
find_program(CHIPCRUSH_WINE NAMES wine wine64)
if(CHIPCRUSH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
      WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= ${CHIPCRUSH_WINE})
endif()
