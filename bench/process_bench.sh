#!/usr/bin/env bash
# Times the whole chipcrush process in both modes on generated DAC-heavy
# inputs, beside cp and gzip -6 of the same file, with /usr/bin/time -v.
#
#   bench/process_bench.sh [build-dir]        (default: build)
#
# Environment: SIZES (MB, default "10 100"; the largest is the one the
# targets are checked on), RUNS (default 5; medians are printed), CPU (pin
# every process to this core with taskset, default 2), WORK (scratch
# directory, default a fresh one under ${TMPDIR:-/tmp}, removed at the end).
set -euo pipefail

build=${1:-build}
sizes=${SIZES:-"10 100"}
runs=${RUNS:-5}
cpu=${CPU:-2}
chipcrush="$build/chipcrush"
make_demo="$build/tools/make-demo-vgm"

for tool in "$chipcrush" "$make_demo"; do
  [ -x "$tool" ] || { echo "process_bench: $tool not found; build first" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "process_bench: /usr/bin/time missing (Debian package 'time')" >&2; exit 2; }

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/chipcrush-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

pin=(taskset -c "$cpu")

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME OUTPUT CMD...: runs CMD $runs times (OUTPUT removed before
# each run, so every run writes a new file), and sets wall (s, median) and
# peak (kB, median). The wall time is taken around /usr/bin/time with
# nanosecond clocks: its own figure has a resolution of 10 ms.
measure() {
  local name=$1 output=$2
  shift 2
  local walls=() peaks=() i t0 t1
  for ((i = 0; i < runs; i++)); do
    rm -f "$output"
    t0=$(date +%s%N)
    /usr/bin/time -v -o "$work/time.txt" "${pin[@]}" "$@" >"$work/stdout.txt"
    t1=$(date +%s%N)
    walls+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }')")
    peaks+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")")
  done
  wall=$(printf '%s\n' "${walls[@]}" | median)
  peak=$(printf '%s\n' "${peaks[@]}" | median)
  : "$name"
}

declare -A wall_of peak_of size_of
for mb in $sizes; do
  input="$work/in_${mb}MB.vgm"
  "$make_demo" "$input" --megabytes "$mb" >/dev/null
  cat "$input" >/dev/null  # in the page cache for every contender alike
  bytes=$(stat -c %s "$input")
  size_of[input,$mb]=$bytes

  measure cp "$work/copy.vgm" cp "$input" "$work/copy.vgm"
  wall_of[cp,$mb]=$wall; peak_of[cp,$mb]=$peak; size_of[cp,$mb]=$bytes

  # gzip writes to standard output; measure() sends that to stdout.txt.
  measure gzip "$work/stdout.txt" gzip -6 -c "$input"
  wall_of[gzip,$mb]=$wall; peak_of[gzip,$mb]=$peak; size_of[gzip,$mb]=$(stat -c %s "$work/stdout.txt")

  for mode in 1 2; do
    out="$work/out_${mb}MB_$mode.vgm"
    measure "chipcrush -$mode" "$out" "$chipcrush" "-$mode" "$input" "$out"
    wall_of[$mode,$mb]=$wall; peak_of[$mode,$mb]=$peak; size_of[$mode,$mb]=$(stat -c %s "$out")
  done

  printf '\n%s MB input (%s bytes, make-demo-vgm --megabytes %s), median of %s runs, core %s\n' \
    "$mb" "$bytes" "$mb" "$runs" "$cpu"
  printf '%-13s %9s %7s %9s %8s %12s %7s\n' command "wall s" "x cp" "peak MB" "x input" "output B" "x gzip"
  for key in cp gzip 1 2; do
    case $key in
      cp | gzip) label=$key ;;
      *) label="chipcrush -$key" ;;
    esac
    [ "$key" = gzip ] && label="gzip -6"
    awk -v l="$label" -v w="${wall_of[$key,$mb]}" -v wc="${wall_of[cp,$mb]}" -v p="${peak_of[$key,$mb]}" \
      -v n="$bytes" -v o="${size_of[$key,$mb]}" -v g="${size_of[gzip,$mb]}" \
      'BEGIN { printf "%-13s %9.3f %7.2f %9.1f %8.2f %12d %7.2f\n", l, w, w / wc, p / 1024, p * 1024 / n, o, o / g }'
  done
done

# The targets, on the largest and the smallest size.
largest=$(printf '%s\n' $sizes | sort -n | tail -1)
smallest=$(printf '%s\n' $sizes | sort -n | head -1)
verdicts=0
check() {  # check TEXT CONDITION-AS-AWK-EXPRESSION
  if awk "BEGIN { exit !($2) }"; then
    printf 'met      %s\n' "$1"
  else
    printf 'NOT MET  %s\n' "$1"
    verdicts=1
  fi
}
echo
n=${size_of[input,$largest]}
check "chipcrush -1 of $largest MB within 5 x cp: ${wall_of[1,$largest]} s vs ${wall_of[cp,$largest]} s" \
  "${wall_of[1,$largest]} <= 5 * ${wall_of[cp,$largest]}"
for mode in 1 2; do
  check "chipcrush -$mode peak memory within 2.5 x input + 16 MB: ${peak_of[$mode,$largest]} kB" \
    "${peak_of[$mode,$largest]} * 1024 <= 2.5 * $n + 16 * 1048576"
  if [ "$largest" != "$smallest" ]; then
    ratio=$(awk -v a="${wall_of[$mode,$largest]}" -v b="${wall_of[$mode,$smallest]}" 'BEGIN { printf "%.2f", a / b }')
    allowed=$(awk -v a="$largest" -v b="$smallest" 'BEGIN { printf "%.2f", 1.1 * a / b }')
    check "chipcrush -$mode linear: $largest MB in $ratio x the time of $smallest MB (at most $allowed)" \
      "$ratio <= $allowed"
  fi
done
exit $verdicts
