#!/usr/bin/env bash
# Installs the Debian packages that are missing; does nothing when they are
# all there. Switches add what one job needs and combine freely:
#   install-deps.sh              what building and running chipcrush needs
#   install-deps.sh --tests      also the native test suite (and the sanitizer build of it)
#   install-deps.sh --i686       also the 32-bit x86 build and its suite
#   install-deps.sh --windows    also the Windows cross build and its suite under wine
#   install-deps.sh --fuzz       also the libFuzzer targets (clang 14)
#   install-deps.sh --bench      also the benchmark and its yardsticks
#   install-deps.sh --consumer   also the library check of .ci/consumer.sh (pkg-config)
#   install-deps.sh --all        all of them
# Another apt-get holding the package lock (unattended upgrades on a machine
# just booted) is waited for, up to ten minutes.
set -euo pipefail

usage() {
  echo "usage: $0 [--tests] [--i686] [--windows] [--fuzz] [--bench] [--consumer] [--all]" >&2
  exit 2
}

packages=(
  cmake make g++          # the build
  zlib1g-dev              # .vgz input
)
# The cross builds build GoogleTest from the source Debian ships in googletest
# (a dependency of libgtest-dev), so they take the test packages too.
tests=(libgtest-dev libgmock-dev)
switches=()
for switch in "$@"; do
  if [ "$switch" = --all ]; then
    switches+=(--tests --i686 --windows --fuzz --bench --consumer)
  else
    switches+=("$switch")
  fi
done
for switch in ${switches[@]+"${switches[@]}"}; do
  case $switch in
    --tests) packages+=("${tests[@]}") ;;
    --i686) packages+=("${tests[@]}" g++-multilib lib32z1-dev) ;;
    --windows) packages+=("${tests[@]}" g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;  # libFuzzer's runtime is in libclang-rt
    --bench) packages+=(libbenchmark-dev time zstd lz4 xz-utils) ;;  # whole-process timing and yardsticks
    --consumer) packages+=(pkgconf) ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# Named by two switches, installed once.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# apt-get, waiting while another apt holds a lock. apt waits for the dpkg
# lock itself (DPkg::Lock::Timeout) but not for the package lists' lock that
# update takes, nor the download folder's: those runs are tried again.
wait_seconds=600
deadline=$((SECONDS + wait_seconds))
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
apt_get() {
  until $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$wait_seconds "$@" 2>"$errors"; do
    cat "$errors" >&2
    if ! grep -qE 'Could not get lock|Unable to lock' "$errors" || [ $SECONDS -ge $deadline ]; then
      return 1
    fi
    echo "install-deps.sh: another apt holds its lock; waiting (up to $wait_seconds s in all)" >&2
    sleep 10
  done
  cat "$errors" >&2
}
apt_get update
apt_get install -y --no-install-recommends "${missing[@]}"
