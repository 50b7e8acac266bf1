#!/usr/bin/env bash
# The library as another project uses it: installed to a scratch prefix and
# built against out of tree with find_package and with pkg-config (static and
# shared), and taken in through add_subdirectory, where it must build no
# tests, install nothing, keep the parent's build type and add no -Werror.
# Every build of the example then packs and restores the demo song.
#
#   [JOBS=N] bash .ci/consumer.sh [BUILD_DIR]
#   BUILD_DIR: a built top-level build to install from (default: a fresh one)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
example=$root/examples/consumer
song=$root/demo/demo.vgm
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "consumer.sh: $*" >&2; exit 1; }
step() { echo "consumer.sh: $*"; }

# The README shows the example as it is, from its first #include on.
# shellcheck disable=SC2016  # the backquotes are the Markdown fence, not a command
readme_example=$(sed -n '/^## Using the library/,/^## [^U]/p' "$root/README.md" | sed -n '/^```cpp$/,/^```$/p' | sed '1d;$d')
[ "$readme_example" = "$(sed -n '/^#include/,$p' "$example/main.cpp")" ] ||
  fail "README's \"Using the library\" example differs from examples/consumer/main.cpp"

build=${1:-}
if [ -z "$build" ]; then
  build=$work/lib
  cmake -S "$root" -B "$build" -DCHIPCRUSH_TESTS=OFF
  cmake --build "$build" -j"$jobs"
fi
step "install to a scratch prefix"
cmake --install "$build" --prefix "$work/static"

step "each installed header compiles on its own"
for header in "$work"/static/include/chipcrush/*.h; do
  echo "#include <chipcrush/$(basename "$header")>" |
    c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$work/static/include" -x c++ - ||
    fail "<chipcrush/$(basename "$header")> does not compile on its own"
done

step "find_package against the installed package"
cmake -S "$example" -B "$work/find" -DCMAKE_PREFIX_PATH="$work/static"
cmake --build "$work/find" -j"$jobs"
"$work/find/pack_in_memory" "$song"

step "the package's version file refuses another major version"
mkdir -p "$work/version"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(v LANGUAGES NONE)\nfind_package(chipcrush 2.0 REQUIRED)\n' \
  >"$work/version/CMakeLists.txt"
if cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$work/static" >/dev/null 2>&1; then
  fail "find_package(chipcrush 2.0) accepted version 1"
fi

step "pkg-config against the installed package"
pcdir=$(dirname "$(find "$work/static" -name chipcrush.pc)")
export PKG_CONFIG_PATH=$pcdir
version=$(for part in MAJOR MINOR PATCH; do
  sed -n "s/^#define CHIPCRUSH_VERSION_$part \([0-9]*\)$/\1/p" "$root/include/chipcrush/Version.h"
done | paste -sd.)
[ "$(pkg-config --modversion chipcrush)" = "$version" ] ||
  fail "pkg-config gives another version"
# shellcheck disable=SC2046  # the flags are words
c++ -std=c++20 -Wall -Wextra -Werror "$example/main.cpp" $(pkg-config --cflags --libs chipcrush) -o "$work/pkgconfig-example"
"$work/pkgconfig-example" "$song"
unset PKG_CONFIG_PATH

step "the shared library, installed and found"
cmake -S "$root" -B "$work/shared-build" -DBUILD_SHARED_LIBS=ON -DCHIPCRUSH_PROGRAMS=OFF -DCHIPCRUSH_TESTS=OFF
cmake --build "$work/shared-build" -j"$jobs"
cmake --install "$work/shared-build" --prefix "$work/shared"
compgen -G "$work/shared/lib*/libchipcrush.so*" >/dev/null || fail "no shared library installed"
cmake -S "$example" -B "$work/find-shared" -DCMAKE_PREFIX_PATH="$work/shared"
cmake --build "$work/find-shared" -j"$jobs"
"$work/find-shared/pack_in_memory" "$song"

step "add_subdirectory guest"
cmake -S "$example" -B "$work/guest" -DCHIPCRUSH_SOURCE_DIR="$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build "$work/guest" -j"$jobs"
"$work/guest/pack_in_memory" "$song"
grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$work/guest/CMakeCache.txt" || fail "the guest set the parent's build type"
# Each "command" line compiles one source; the example's own may keep its -Werror.
if grep '"command"' "$work/guest/compile_commands.json" | grep -v 'examples/consumer/main.cpp' | grep -q -- '-Werror'; then
  fail "the guest compiles chipcrush with -Werror"
fi
[ -z "$(find "$work/guest/chipcrush" \( -name chipcrush_tests -o -name chipcrush -o -name chipcrush-unpack -o -name make-demo-vgm \) -type f)" ] ||
  fail "the guest built tests or programs"
cmake --install "$work/guest" --prefix "$work/guest-prefix"
[ -z "$(find "$work/guest-prefix" -type f 2>/dev/null)" ] || fail "the guest installed files: $(find "$work/guest-prefix" -type f)"

echo "consumer.sh: the installed package, pkg-config and add_subdirectory all build and run"
