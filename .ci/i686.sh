#!/usr/bin/env bash
# CI: the whole suite built for 32-bit x86 (i686 without SSE2, so the scalar
# paths run too), on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-i686 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
cmake --build build-i686 -j"$(nproc)"
# The ELF class byte: 1 for a 32-bit program.
[ "$(od -An -tx1 -j4 -N1 build-i686/chipcrush | tr -d ' ')" = 01 ] || { echo "CI: build-i686/chipcrush is no 32-bit program" >&2; exit 1; }
ctest --test-dir build-i686 --output-on-failure -j"$(nproc)"
