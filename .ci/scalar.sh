#!/usr/bin/env bash
# The whole test suite built with the scalar paths where the SSE2 ones would
# be (-DCHIPCRUSH_NO_SSE2=ON): on x86-64 they are never compiled otherwise.
#
#   bash .ci/scalar.sh [BUILD_DIR]      (default build-scalar)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-scalar}

cmake -S "$root" -B "$build" -DCHIPCRUSH_NO_SSE2=ON
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
echo "scalar.sh: clean"
