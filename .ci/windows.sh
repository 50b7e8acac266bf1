#!/usr/bin/env bash
# CI: the Windows programs, cross-built with mingw-w64, run under wine: the
# whole suite, then the demo song and every shared log packed and unpacked in
# both modes (new output, over an existing output, in place) byte for byte as
# the Linux build does. The .exe files must need no DLL beyond the system's.
#
#   bash .ci/windows.sh [LINUX_BUILD_DIR]     (default build; it must exist)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:-$root/build}
build=$root/build-win
logs=$(sed -n 's/^CHIPCRUSH_SHARED_VGM_DIR:PATH=//p' "$linux/CMakeCache.txt")
# The shared logs are not on every machine: without them the demo song alone
# is compared, and the run says so.
if ! compgen -G "$logs/*.vg[mz]" >/dev/null; then
  echo "windows.sh: no shared logs in '$logs': the .exe files are compared with the Linux build on the demo song only"
fi

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
cmake --build "$build" -j"$(nproc)"

# Only the system's DLLs: no libstdc++, libgcc, winpthread or zlib beside the .exe.
for exe in "$build/chipcrush.exe" "$build/chipcrush-unpack.exe"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  extra=$(echo "$dlls" | grep -vxE 'kernel32\.dll|msvcrt\.dll|shell32\.dll|user32\.dll|advapi32\.dll|api-ms-win-.*\.dll' || true)
  if [ -n "$extra" ]; then
    echo "CI: $exe loads DLLs that do not come with Windows: $extra" >&2
    exit 1
  fi
done

ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# The emulator the suite ran under: wine with the build's own prefix.
wine=(env WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= DISPLAY= wine)
work=$(mktemp -d "$build/compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
compared=0
for log in "$root/demo/demo.vgm" "$logs"/*.vgm "$logs"/*.vgz; do
  [ -f "$log" ] || continue
  name=$(basename "$log")
  for mode in -1 -2; do
    # The Linux build's bytes; a log it refuses, the .exe refuses with the same text.
    if ! "$linux/chipcrush" "$mode" "$log" "$work/linux.vgm" > "$work/linux.txt"; then
      if "${wine[@]}" "$build/chipcrush.exe" "$mode" "$log" "$work/refused.vgm" > "$work/win.txt" ||
        [ -e "$work/refused.vgm" ] || ! cmp -s "$work/linux.txt" "$work/win.txt"; then
        echo "CI: $name $mode: the Linux build refuses it, the .exe does not in the same way" >&2
        exit 1
      fi
      continue
    fi
    "$linux/chipcrush-unpack" "$work/linux.vgm" "$work/linux.restored.vgm" > /dev/null
    cp "$log" "$work/in-place.vgm"
    printf 'old' > "$work/existing.vgm"
    printf 'old' > "$work/existing.restored.vgm"
    "${wine[@]}" "$build/chipcrush.exe" "$mode" "$log" "$work/new.vgm" > /dev/null
    "${wine[@]}" "$build/chipcrush.exe" "$mode" "$log" "$work/existing.vgm" > /dev/null
    "${wine[@]}" "$build/chipcrush.exe" "$mode" "$work/in-place.vgm" "$work/in-place.vgm" > /dev/null
    "${wine[@]}" "$build/chipcrush-unpack.exe" "$work/new.vgm" "$work/new.restored.vgm" > /dev/null
    "${wine[@]}" "$build/chipcrush-unpack.exe" "$work/new.vgm" "$work/existing.restored.vgm" > /dev/null
    cp "$work/new.vgm" "$work/in-place.restored.vgm"
    "${wine[@]}" "$build/chipcrush-unpack.exe" "$work/in-place.restored.vgm" "$work/in-place.restored.vgm" > /dev/null
    for way in new existing in-place; do
      cmp "$work/linux.vgm" "$work/$way.vgm" || { echo "CI: $name $mode ($way output) differs from Linux" >&2; exit 1; }
      cmp "$work/linux.restored.vgm" "$work/$way.restored.vgm" ||
        { echo "CI: $name $mode unpacked ($way output) differs from Linux" >&2; exit 1; }
    done
    compared=$((compared + 1))
  done
done
if [ "$compared" -eq 0 ]; then
  echo "CI: compared nothing: not even the demo song packs" >&2
  exit 1
else
  echo "windows.sh: $compared log and mode pairs byte-identical to Linux"
fi
