#!/usr/bin/env bash
# Peak memory and time of -1 -best and -2 -best on one long stretch of
# random DAC commands (make-bench-vgm random), the input that makes a parse
# hold the most per command: 1 MB on one core and on CORES, MID_MB and
# LARGE_MB on CORES; then -2 -best on very many distinct short stretches
# (make-bench-vgm stretches), the input that makes the search hold the most
# per byte: 1 MB and MID_MB on one core and on CORES, LARGE_MB on CORES (and
# on one core with ONE_LARGE=1), and -1 -best on LARGE_MB. Prints peak RSS
# (from /usr/bin/time -v) beside the bound of 3 x the input + 64 MB, and the
# time of random LARGE_MB -2 -best beside its target of 30 s; exits 1 when
# one is not met.
#
#   bench/best_memory.sh [build-dir]     (default: build; needs -DCHIPCRUSH_BENCH=ON)
#
# Environment: CORES (taskset list, default 0-7), MID_MB (default 10),
# LARGE_MB (default 50), ONE_LARGE (default 0), WORK
# (scratch directory, default a fresh one under ${TMPDIR:-/tmp}, removed at
# the end).
set -euo pipefail

build=${1:-build}
cores=${CORES:-0-7}
mid_mb=${MID_MB:-10}
large_mb=${LARGE_MB:-50}
one_large=${ONE_LARGE:-0}
chipcrush=$(realpath "$build/chipcrush")
make_bench="$build/bench/make-bench-vgm"
for tool in "$chipcrush" "$make_bench"; do
  [ -x "$tool" ] || { echo "best_memory: $tool not found; build with -DCHIPCRUSH_BENCH=ON first" >&2; exit 2; }
done
for tool in /usr/bin/time taskset; do
  command -v "$tool" >/dev/null || { echo "best_memory: $tool missing (scripts/install-deps.sh --all installs it)" >&2; exit 2; }
done
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/chipcrush-best-memory.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

"$make_bench" random 1 "$work/random-1.vgm" >/dev/null
"$make_bench" random "$mid_mb" "$work/random-$mid_mb.vgm" >/dev/null
"$make_bench" random "$large_mb" "$work/random-$large_mb.vgm" >/dev/null
for mb in 1 "$mid_mb" "$large_mb"; do
  "$make_bench" stretches "$mb" "$work/stretches-$mb.vgm" >/dev/null
done

failed=0
over=0
echo "| input | mode | cores | peak RSS MB | x input | bound MB | wall s | out bytes |"
echo "|---|---|---|---|---|---|---|---|"
run() {  # kind input-megabytes cpu-list mode...
  local kind=$1 mb=$2 cpus=$3
  shift 3
  local in="$work/$kind-$mb.vgm" out="$work/out.vgm" log="$work/time.log"
  local start end
  start=$(date +%s%N)
  taskset -c "$cpus" /usr/bin/time -v -o "$log" "$chipcrush" "$@" "$in" "$out" >/dev/null
  end=$(date +%s%N)
  local rss_kb bytes wall
  rss_kb=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$log")
  bytes=$(stat -c %s "$in")
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  local verdict
  verdict=$(awk -v r="$rss_kb" -v b="$bytes" 'BEGIN { rss = r * 1024; bound = 3 * b + 64 * 1048576;
    printf "%.1f | %.2f | %.0f", rss / 1048576, rss / b, bound / 1048576; exit !(rss <= bound) }') || over=1
  echo "| $kind $mb MB | $* | $cpus | $verdict | $wall | $(stat -c %s "$out") |"
  last_wall=$wall
}
for mode in "-1 -best" "-2 -best"; do
  # shellcheck disable=SC2086
  run random 1 0 $mode
  # shellcheck disable=SC2086
  run random 1 "$cores" $mode
  # shellcheck disable=SC2086
  run random "$mid_mb" "$cores" $mode
  # shellcheck disable=SC2086
  run random "$large_mb" "$cores" $mode
  random_wall=$last_wall
done
for mb in 1 "$mid_mb"; do
  run stretches "$mb" 0 -2 -best
  run stretches "$mb" "$cores" -2 -best
done
if [ "$one_large" = 1 ]; then run stretches "$large_mb" 0 -2 -best; fi
run stretches "$large_mb" "$cores" -2 -best
run stretches "$large_mb" "$cores" -1 -best
last_wall=$random_wall
echo
if awk -v w="$last_wall" 'BEGIN { exit !(w <= 30) }'; then
  echo "random $large_mb MB -2 -best on cores $cores: $last_wall s, target at most 30 s: met"
else
  echo "random $large_mb MB -2 -best on cores $cores: $last_wall s, target at most 30 s: NOT met"
  failed=1
fi
if [ $over -eq 0 ]; then
  echo "peak RSS at most 3 x the input + 64 MB: met"
else
  echo "peak RSS at most 3 x the input + 64 MB: NOT met"
  failed=1
fi
exit $failed
