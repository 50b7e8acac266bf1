#!/usr/bin/env bash
# Times the whole chipcrush process in both modes beside cp, zstd -1 and
# lz4 -1 of the same files, run side by side (each repetition runs every
# contender once, in turn), first on one pinned core, then on four, then on
# the cores given to all of them alike. Prints medians, ratios, peak memory and output
# sizes, then checks the targets; exits 1 when one is not met.
#
#   bench/process_bench.sh [build-dir]     (default: build; needs -DCHIPCRUSH_BENCH=ON)
#
# Inputs: a real log's stream grown to LARGE_MB (contrah.vgm from SHARED), a
# generated DAC-heavy file of LARGE_MB (and one of SMALL_MB for the linearity
# check), victory.vgm, and a generated 1.5 MB log whose DAC commands each
# stand alone between FM writes. The small files are timed as LOOP runs in a
# row, so that process start-up and exit count as they do for a user. Last,
# -2 -best on a real log beside xz -9e, both on one core and on four.
#
# Environment: RUNS (repetitions, medians printed; default 5), LOOP (runs in a
# row for the small files, default 100), CPU (the one core, default 2), CORES
# (the cores of the last pass, taskset list; default all; "" skips the
# pass), FOUR (the four cores of the middle pass and the -2 -best row,
# default CPU to CPU+3; a pass the same as another is run once),
# BEST_LOG (its real log, default contrah.vgm), BEST_RUNS (its repetitions,
# default 3; 0 skips it), LARGE_MB (default 100), SMALL_MB (default 10), SHARED (the real logs,
# default ../shared/vgm beside the project), BASELINE (a chipcrush binary of
# an earlier version: timed as well, and on one core chipcrush must not be
# slower than it), WORK (scratch directory, default a fresh one under
# ${TMPDIR:-/tmp}, removed at the end).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runs=${RUNS:-5}
loop=${LOOP:-100}
cpu=${CPU:-2}
cores=${CORES-0-$(($(nproc) - 1))}
four=${FOUR:-$cpu-$((cpu + 3))}
best_log=${BEST_LOG:-contrah.vgm}
best_runs=${BEST_RUNS:-3}
large_mb=${LARGE_MB:-100}
small_mb=${SMALL_MB:-10}
shared=${SHARED:-$here/../../shared/vgm}
baseline=${BASELINE:-}
chipcrush=$(realpath "$build/chipcrush")
make_demo="$build/tools/make-demo-vgm"
make_bench="$build/bench/make-bench-vgm"

for tool in "$chipcrush" "$make_demo" "$make_bench" ${baseline:+"$baseline"}; do
  [ -x "$tool" ] || { echo "process_bench: $tool not found; build with -DCHIPCRUSH_BENCH=ON first" >&2; exit 2; }
done
for tool in /usr/bin/time zstd lz4 xz taskset; do
  command -v "$tool" >/dev/null || { echo "process_bench: $tool missing (scripts/install-deps.sh --bench installs it)" >&2; exit 2; }
done
for log in contrah.vgm victory.vgm "$best_log"; do
  [ -r "$shared/$log" ] || { echo "process_bench: $shared/$log missing (set SHARED)" >&2; exit 2; }
done

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/chipcrush-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b - a) / 1e9 }'; }

# The contenders: name, then the command with IN and OUT for the file names.
contenders=(cp zstd lz4 c1 c2)
[ -n "$baseline" ] && contenders+=(b1 b2)
declare -A label=([cp]="cp" [zstd]="zstd -1" [lz4]="lz4 -1" [c1]="chipcrush -1" [c2]="chipcrush -2"
  [b1]="baseline -1" [b2]="baseline -2")
command_of() {  # command_of KEY IN OUT: prints nothing, sets cmd
  case $1 in
    cp) cmd=(cp "$2" "$3") ;;
    zstd) cmd=(zstd -1 -q -f "$2" -o "$3") ;;
    lz4) cmd=(lz4 -1 -q -f "$2" "$3") ;;
    c1 | c2) cmd=("$chipcrush" "-${1#c}" "$2" "$3") ;;
    b1 | b2) cmd=("$baseline" "-${1#b}" "$2" "$3") ;;
  esac
}

# One timed run of KEY on IN under the pin PIN ("" for none): a single
# process for a large file (peak memory from /usr/bin/time -v), LOOP
# processes in a row for a small one. Every run writes a new output file.
declare -A walls peaks outsize
run_once() {
  local key=$1 in=$2 pin=$3 small=$4 out="$work/out.$1" t0 t1
  local pinning=()
  [ -n "$pin" ] && pinning=(taskset -c "$pin")
  command_of "$key" "$in" "$out"
  if [ "$small" = 1 ]; then
    t0=$(now)
    "${pinning[@]}" bash -c 'n=$1; shift; for ((i = 0; i < n; i++)); do rm -f "$0"; "$@" >/dev/null || exit 1; done' \
      "$out" "$loop" "${cmd[@]}"
    t1=$(now)
    peaks[$key]+=" 0"
  else
    rm -f "$out"
    t0=$(now)
    /usr/bin/time -v -o "$work/time.txt" "${pinning[@]}" "${cmd[@]}" >/dev/null
    t1=$(now)
    peaks[$key]+=" $(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")"
  fi
  walls[$key]+=" $(seconds "$t0" "$t1")"
  outsize[$key]=$(stat -c %s "$out")
}

# Figures of the last measured input and pin, by contender.
declare -A wall peak size
measure() {  # measure NAME IN PIN SMALL
  local name=$1 in=$2 pin=$3 small=$4 key r bytes
  walls=() peaks=()
  for ((r = 0; r < runs; r++)); do
    for key in "${contenders[@]}"; do run_once "$key" "$in" "$pin" "$small"; done
  done
  bytes=$(stat -c %s "$in")
  for key in "${contenders[@]}"; do
    wall[$name,$pin,$key]=$(printf '%s\n' ${walls[$key]} | median)
    peak[$name,$pin,$key]=$(printf '%s\n' ${peaks[$key]} | median)
    size[$name,$key]=${outsize[$key]}
  done
  size[$name,input]=$bytes
  local where=${pin:-any core}
  [ -n "$pin" ] && where="cores $pin"
  local what="1 run"
  [ "$small" = 1 ] && what="$loop runs in a row"
  printf '\n%s (%s bytes), %s, %s, median of %s\n' "$name" "$bytes" "$where" "$what" "$runs"
  printf '%-13s %9s %8s %7s %9s %8s %11s %8s\n' command "wall s" "x zstd" "x cp" "peak MB" "x input" "output B" "B x zstd"
  for key in "${contenders[@]}"; do
    awk -v l="${label[$key]}" -v w="${wall[$name,$pin,$key]}" -v z="${wall[$name,$pin,zstd]}" \
      -v c="${wall[$name,$pin,cp]}" -v p="${peak[$name,$pin,$key]}" -v n="$bytes" -v o="${size[$name,$key]}" \
      -v zo="${size[$name,zstd]}" -v small="$small" \
      'BEGIN { if (small) printf "%-13s %9.3f %8.2f %7.2f %9s %8s %11d %8.2f\n", l, w, w / z, w / c, "-", "-", o, o / zo
               else printf "%-13s %9.3f %8.2f %7.2f %9.1f %8.2f %11d %8.2f\n", l, w, w / z, w / c, p / 1024, p * 1024 / n, o, o / zo }'
  done
}

echo "making the inputs in $work"
grown="$work/grown_${large_mb}MB.vgm"
generated="$work/generated_${large_mb}MB.vgm"
generated_small="$work/generated_${small_mb}MB.vgm"
interleaved="$work/interleaved_1.5MB.vgm"
victory="$work/victory.vgm"
"$make_bench" grown "$shared/contrah.vgm" "$large_mb" "$grown" >/dev/null
"$make_demo" "$generated" --megabytes "$large_mb" >/dev/null
"$make_demo" "$generated_small" --megabytes "$small_mb" >/dev/null
"$make_bench" interleaved 1500 "$interleaved" >/dev/null
cp "$shared/victory.vgm" "$victory"
cat "$grown" "$generated" "$generated_small" "$interleaved" "$victory" >/dev/null  # in the page cache for all alike

# One core, four (the cores a user's machine often gives), then all given.
pins=("$cpu")
[ "$four" != "$cpu" ] && pins+=("$four")
[ -n "$cores" ] && [ "$cores" != "$four" ] && [ "$cores" != "$cpu" ] && pins+=("$cores")
for pin in "${pins[@]}"; do
  measure grown "$grown" "$pin" 0
  measure generated "$generated" "$pin" 0
  measure victory "$victory" "$pin" 1
  measure interleaved "$interleaved" "$pin" 1
done
measure generated_small "$generated_small" "$cpu" 0

# -2 -best on a real log beside xz -9e, paired as above, on one core and on
# four: the search uses every core it is given, xz one.
declare -A best_wall best_size
measure_best() {  # measure_best PIN
  local pin=$1 r key t0 t1 out
  local -A times=()
  for ((r = 0; r < best_runs; r++)); do
    for key in best xz; do
      out="$work/out.$key"
      rm -f "$out"
      if [ "$key" = best ]; then cmd=("$chipcrush" -2 -best "$shared/$best_log" "$out"); else cmd=(xz -9e -k -c "$shared/$best_log"); fi
      t0=$(now)
      if [ "$key" = best ]; then taskset -c "$pin" "${cmd[@]}" >/dev/null; else taskset -c "$pin" "${cmd[@]}" >"$out"; fi
      t1=$(now)
      times[$key]+=" $(seconds "$t0" "$t1")"
      best_size[$key]=$(stat -c %s "$out")
    done
  done
  for key in best xz; do best_wall[$pin,$key]=$(printf '%s\n' ${times[$key]} | median); done
}
if [ "$best_runs" -gt 0 ]; then
  printf '\n%s (%s bytes), chipcrush -2 -best beside xz -9e, median of %s\n' "$best_log" \
    "$(stat -c %s "$shared/$best_log")" "$best_runs"
  printf '%-10s %12s %10s %10s %12s %10s\n' cores "-2 -best s" "xz -9e s" "x xz" "-2 -best B" "xz B"
  for pin in "$cpu" "$four"; do
    measure_best "$pin"
    awk -v p="$pin" -v b="${best_wall[$pin,best]}" -v x="${best_wall[$pin,xz]}" -v bs="${best_size[best]}" \
      -v xs="${best_size[xz]}" 'BEGIN { printf "%-10s %12.3f %10.3f %10.1f %12d %10d\n", p, b, x, b / x, bs, xs }'
  done
fi

verdicts=0
check() {  # check TEXT CONDITION-AS-AWK-EXPRESSION
  if awk "BEGIN { exit !($2) }"; then
    printf 'met      %s\n' "$1"
  else
    printf 'NOT MET  %s\n' "$1"
    verdicts=1
  fi
}
ratio_check() {  # ratio_check INPUT PIN KEY OTHER LIMIT
  local a=${wall[$1,$2,$3]} b=${wall[$1,$2,$4]}
  local r
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", a / b }')
  check "$1, cores $2: ${label[$3]} at most $5 x ${label[$4]}: $r ($a s vs $b s)" "$a <= $5 * $b"
}

echo
for pin in "${pins[@]}"; do
  ratio_check grown "$pin" c1 zstd 0.8
  ratio_check grown "$pin" c1 cp 3
  ratio_check grown "$pin" c2 zstd 1.0
  ratio_check generated "$pin" c2 zstd 1.0
  ratio_check victory "$pin" c1 zstd 0.8
  ratio_check interleaved "$pin" c1 zstd 0.8
done
# More cores must never make a run slower (within the paired runs' noise).
# The passes run minutes apart on a machine whose speed drifts, so each time
# is taken as a multiple of zstd -1's in its own pass (zstd -1 uses one core
# either way).
for pin in "${pins[@]:1}"; do
  for name in grown generated victory interleaved; do
    for key in c1 c2; do
      a=$(awk -v x="${wall[$name,$pin,$key]}" -v z="${wall[$name,$pin,zstd]}" 'BEGIN { printf "%.3f", x / z }')
      b=$(awk -v x="${wall[$name,$cpu,$key]}" -v z="${wall[$name,$cpu,zstd]}" 'BEGIN { printf "%.3f", x / z }')
      check "$name: ${label[$key]} on cores $pin no slower than on core $cpu: $a vs $b x zstd -1" "$a <= 1.02 * $b"
    done
  done
done
for name in grown generated; do
  for key in c1 c2; do
    p=${peak[$name,$cpu,$key]}
    check "$name: ${label[$key]} peak memory at most 1.1 x input + 16 MB: $p kB for ${size[$name,input]} bytes" \
      "$p * 1024 <= 1.1 * ${size[$name,input]} + 16 * 1048576"
  done
done
for key in c1 c2; do
  r=$(awk -v a="${wall[generated,$cpu,$key]}" -v b="${wall[generated_small,$cpu,$key]}" 'BEGIN { printf "%.2f", a / b }')
  allowed=$(awk -v a="${size[generated,input]}" -v b="${size[generated_small,input]}" 'BEGIN { printf "%.2f", 1.1 * a / b }')
  check "${label[$key]} linear: generated $large_mb MB in $r x the time of $small_mb MB (at most $allowed)" \
    "$r <= $allowed"
done
if [ -n "$baseline" ]; then
  # Medians of paired runs still wander by a percent or two on a shared
  # machine; a slowdown past that is real.
  for name in grown generated victory interleaved; do
    for mode in 1 2; do
      ratio_check "$name" "$cpu" "c$mode" "b$mode" 1.02
    done
  done
fi
exit $verdicts
