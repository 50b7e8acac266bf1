#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmark and
# the fuzzers need; does nothing when they are all there.
set -euo pipefail

packages=(
  cmake make g++          # the build
  zlib1g-dev              # .vgz input
  libgtest-dev libgmock-dev  # the tests
  libbenchmark-dev time zstd lz4 xz-utils  # the benchmark, its whole-process timing and yardsticks
  clang-14 libclang-rt-14-dev  # the fuzzers (libFuzzer runtime)
  pkgconf                 # the library's pkg-config file, checked in CI
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
