#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds
# from the committed seeds, well under a minute in all. Any crash, leak,
# hang or failed check fails the run.
#
#   bash .ci/fuzz.sh [BUILD_DIR] [SECONDS_PER_TARGET]   (default build-fuzz-ci, 12)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-fuzz-ci}
seconds=${2:-12}

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCHIPCRUSH_FUZZ=ON -DCHIPCRUSH_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j4 --target pack_rle_fuzzer pack_dict_fuzzer pack_best_fuzzer unpack_fuzzer gzip_fuzzer normalise_fuzzer pack_prune_fuzzer

# A fresh working corpus each time: CI judges the committed seeds only.
run_dir=$build/fuzz-run
rm -rf "$run_dir"
CHIPCRUSH_FUZZ_RUN_DIR=$run_dir "$root/fuzz/run.sh" "$build" "$seconds"
