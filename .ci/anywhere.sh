#!/usr/bin/env bash
# The suite where nobody promised anything: the checkout's build run twice at
# once, then (when run as root) the whole suite as an unprivileged user in a
# copy of its own, made with umask 077 under a mode-700 folder, with a
# temporary folder whose name holds '(' and '+', and the real logs copied
# beside it.
#
#   bash .ci/anywhere.sh [BUILD_DIR] [CMAKE_ARGS...]   (default build, as .ci/run makes it)
#
# CMAKE_ARGS configure the unprivileged user's build (CI gives it the i686
# toolchain, so that one build also covers 32-bit and the scalar paths).
# Exits 3 when it cannot run as another user, so the caller can run that
# build itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
user_cmake_args=("$@")
jobs=$(nproc)

# Twice at once: no test may lean on a fixed name or on being alone.
ctest --test-dir "$build" --output-on-failure -j"$jobs" >"$build/anywhere-first.log" 2>&1 &
first=$!
ctest --test-dir "$build" --output-on-failure -j"$jobs" >"$build/anywhere-second.log" 2>&1 || {
  cat "$build/anywhere-second.log"
  exit 1
}
wait "$first" || {
  cat "$build/anywhere-first.log"
  exit 1
}

if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v runuser >/dev/null; then
  echo "anywhere.sh: not root (or no useradd/runuser): the run as another user is left out"
  exit 3
fi

user=chipcrush-ci
# Two runs at once may both find the user missing: the second's useradd fails.
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user" 2>/dev/null || id "$user" >/dev/null
home=$(getent passwd "$user" | cut -d: -f6)
# A folder of this run's own (mktemp: mode 700), so that runs at once on one
# machine keep out of each other's copies.
private=$(runuser -u "$user" -- sh -c "umask 077 && mktemp -d '$home/anywhere.XXXXXX'")
trap 'rm -rf "$private"' EXIT
runuser -u "$user" -- sh -c "umask 077 && mkdir -p '$private/src' '$private/shared/vgm' '$private/tmp(odd)+dir'"
# The sources only: no build folder, no VCS data.
tar -C "$root" --exclude='./build*' --exclude='./.git' -cf - . |
  runuser -u "$user" -- sh -c "umask 077 && tar -C '$private/src' -xf -"
# The real logs beside the copy, where its tests look (../shared/vgm): the
# logs of the checkout's build, so that its real-log tests run here too.
logs=$(sed -n 's/^CHIPCRUSH_SHARED_VGM_DIR:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
logs=${logs:-$root/../shared/vgm}
if compgen -G "$logs/*.vg[mz]" >/dev/null; then
  tar -C "$logs" -cf - . |
    runuser -u "$user" -- sh -c "umask 077 && tar -C '$private/shared/vgm' -xf -"
else
  echo "anywhere.sh: no real logs in '$logs': the copy's real-log tests skip"
fi
runuser -u "$user" -- sh -c "umask 077 && cd '$private/src' &&
  cmake -S . -B build ${user_cmake_args[*]} >/dev/null &&
  cmake --build build -j$jobs >/dev/null &&
  TMPDIR='$private/tmp(odd)+dir' ctest --test-dir build --output-on-failure -j$jobs"
echo "anywhere.sh: clean"
