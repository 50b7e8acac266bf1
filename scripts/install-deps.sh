#!/usr/bin/env bash
# Installs the Debian packages that are missing; does nothing when they are
# all there.
#   install-deps.sh         what building and running chipcrush needs
#   install-deps.sh --all   also the tests, the benchmark, the fuzzers, the
#                           Windows cross build (run under wine) and the
#                           32-bit x86 build
set -euo pipefail

packages=(
  cmake make g++          # the build
  zlib1g-dev              # .vgz input
)
if [ "${1:-}" = "--all" ]; then
  packages+=(
    libgtest-dev libgmock-dev  # the tests (the source in /usr/src/googletest also serves the cross builds)
    libbenchmark-dev time zstd lz4 xz-utils  # the benchmark, its whole-process timing and yardsticks
    clang-14 libclang-rt-14-dev  # the fuzzers (libFuzzer runtime)
    pkgconf                 # the library's pkg-config file, checked in CI
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64  # Windows: cross compiler, zlib, tests under wine
    g++-multilib lib32z1-dev  # 32-bit x86 (i686)
  )
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--all]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
