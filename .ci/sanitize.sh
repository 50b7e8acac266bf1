#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Any sanitizer report fails, also one from a program a test ran whose exit
# status the test looked past: every report is logged to a file, and any
# such file fails the run.
#
#   bash .ci/sanitize.sh [BUILD_DIR]      (default build-sanitize)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-sanitize}
reports=$build/sanitizer-reports

# g++ 12 under -fsanitize=address reports false "may be used uninitialized"
# inside <regex> and <functional> (its manual warns of such); the plain build
# keeps the warning.
cmake -S "$root" -B "$build" -DCHIPCRUSH_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-Wno-maybe-uninitialized"
cmake --build "$build" -j4

rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # the fault tests run programs as an unprivileged user
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$reports/ubsan"
export LSAN_OPTIONS="log_path=$reports/lsan"

status=0
ctest --test-dir "$build" --output-on-failure -j4 || status=1

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for report in "$reports"/*; do
    echo "---- $report" >&2
    cat "$report" >&2
  done
  status=1
fi
[ $status -eq 0 ] && echo "sanitize.sh: clean"
exit $status
