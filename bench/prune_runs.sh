#!/usr/bin/env bash
# What -prune adds to a whole chipcrush -1 run: the process from start to
# exit, output synced and named, as a build script runs it. Each repetition
# runs -1 and then -1 -prune on the same log, in turn, so that the machine's
# drift falls on both alike. Prints the medians and what -prune adds, then
# checks the target (at most 15% on each real log); exits 1 when it is not met.
#
#   bench/prune_runs.sh [build-dir]     (default: build; needs -DCHIPCRUSH_BENCH=ON)
#
# Inputs: the real logs contrah.vgm, victory.vgm, shinobi01.vgm and
# fatality.vgm from SHARED, and two generated 1.5 MB logs whose DAC commands
# each stand alone between FM writes or between timer writes (shown, not
# judged: no game writes its samples so).
#
# Environment: RUNS (repetitions, medians printed; default 31), CORES (the
# cores both run on, a taskset list; default 2-5), SHARED (the real logs,
# default ../shared/vgm beside the project), WORK (scratch directory, default
# a fresh one under ${TMPDIR:-/tmp}, removed at the end).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runs=${RUNS:-31}
cores=${CORES:-2-5}
shared=${SHARED:-$here/../../shared/vgm}
chipcrush=$(realpath "$build/chipcrush")
make_bench="$build/bench/make-bench-vgm"

for tool in "$chipcrush" "$make_bench"; do
  [ -x "$tool" ] || { echo "prune_runs: $tool not found; build with -DCHIPCRUSH_BENCH=ON first" >&2; exit 2; }
done
command -v taskset >/dev/null || { echo "prune_runs: taskset missing" >&2; exit 2; }
[ -n "${EPOCHREALTIME:-}" ] || { echo "prune_runs: needs bash 5 (EPOCHREALTIME)" >&2; exit 2; }
# The script itself runs on the cores, so that each run is only chipcrush's
# own start and exit, as a build script's: no taskset, and no clock program
# started around it (a date process on each side added some 2 ms to every
# run, both ways alike, which made what -prune adds look smaller).
if [ "${PRUNE_RUNS_PINNED:-}" != "$cores" ]; then
  PRUNE_RUNS_PINNED=$cores exec taskset -c "$cores" bash "$0" "$@"
fi

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/chipcrush-prune.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

logs=()
for log in contrah.vgm victory.vgm shinobi01.vgm fatality.vgm; do
  if [ -r "$shared/$log" ]; then
    cp "$shared/$log" "$work/$log"
    logs+=("$log")
  else
    echo "prune_runs: $shared/$log missing, skipped (set SHARED)" >&2
  fi
done
"$make_bench" interleaved 1536 "$work/interleaved.vgm" >/dev/null
"$make_bench" timers 1536 "$work/timers.vgm" >/dev/null
generated=(interleaved.vgm timers.vgm)

echo "chipcrush -1 against -1 -prune, whole runs on cores $cores, medians of $runs"
echo
echo "| log | bytes | -1 ms | -1 -prune ms | -prune adds |"
echo "|---|---|---|---|---|"
met=yes
cd "$work"
for log in "${logs[@]}" "${generated[@]}"; do
  : >plain.times
  : >pruned.times
  for ((i = 0; i < runs; i++)); do
    for way in plain pruned; do
      switches=(-1)
      [ $way = pruned ] && switches+=(-prune)
      start=$EPOCHREALTIME
      "$chipcrush" "${switches[@]}" "$log" "$way.out" >/dev/null
      end=$EPOCHREALTIME
      echo $((${end//[.,]/} - ${start//[.,]/})) >>"$way.times"
    done
  done
  plain=$(median <plain.times)
  pruned=$(median <pruned.times)
  added=$(awk -v a="$plain" -v b="$pruned" 'BEGIN { printf "%+.0f", (b / a - 1) * 100 }')
  printf '| %s | %s | %.2f | %.2f | %s%% |\n' "$log" "$(stat -c %s "$log")" \
    "$(awk -v t="$plain" 'BEGIN { print t / 1000 }')" "$(awk -v t="$pruned" 'BEGIN { print t / 1000 }')" "$added"
  case " ${generated[*]} " in
    *" $log "*) ;;
    *) [ "${added#+}" -le 15 ] 2>/dev/null || met=no ;;
  esac
done
echo
echo "-prune adds at most 15% to a -1 run of each real log: $([ $met = yes ] && echo met || echo NOT met)"
[ $met = yes ]
