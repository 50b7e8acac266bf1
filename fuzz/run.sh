#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each, one after the other.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]     (targets: pack_rle pack_dict pack_best unpack gzip normalise pack_prune)
#
# Each target starts from the committed seeds (fuzz/corpus/<seeds>) and
# grows its own working corpus in $CHIPCRUSH_FUZZ_RUN_DIR/<target> (default
# fuzz/corpus-run, not committed). Crashes, leaks, timeouts and out-of-memory
# inputs land in its artifacts/ folder. Exits non-zero when any target failed.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
  exit 2
fi
build=$1
seconds=$2
shift 2
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(pack_rle pack_dict pack_best unpack gzip normalise pack_prune)

here=$(cd "$(dirname "$0")" && pwd)
run_dir=${CHIPCRUSH_FUZZ_RUN_DIR:-$here/corpus-run}
mkdir -p "$run_dir/artifacts"

seeds_of() {
  case $1 in
    pack_rle|pack_dict|pack_best|pack_prune) echo pack ;;
    *) echo "$1" ;;
  esac
}

status=0
for target in "${targets[@]}"; do
  exe=$build/fuzz/${target}_fuzzer
  if [ ! -x "$exe" ]; then
    echo "fuzz/run.sh: $exe is not built" >&2
    status=1
    continue
  fi
  work=$run_dir/$target
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  # -timeout: a single input that takes this long is a hang.
  if ! "$exe" "$work" "$here/corpus/$(seeds_of "$target")" \
      -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$run_dir/artifacts/$target-" \
      >"$run_dir/$target.log" 2>&1; then
    echo "fuzz/run.sh: $target failed; see $run_dir/$target.log" >&2
    tail -n 40 "$run_dir/$target.log" >&2
    status=1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)|cov: ' "$run_dir/$target.log" | tail -n 3
done
exit $status
