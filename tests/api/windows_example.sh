#!/usr/bin/env bash
# The Windows build of libvorndex as another Windows project uses it: the
# components "library" and "development" installed into a scratch prefix
# (vorndex.dll, its import library, the header, the CMake package and
# vorndex.pc), the example cross-built against that tree with the CMake
# package and with pkg-config, and run under Wine beside the DLL against
# vorndexd.exe, started as the child of the alias's connection.
# The alias lives in the Wine prefix's own Windows directory, shared with
# every Windows test: this test runs alone (RUN_SERIAL) and puts back what
# it found there.
# Usage: windows_example.sh BUILD_DIR TOOLCHAIN_FILE VORNDEXD_EXE CC
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 toolchain=$2 vorndexd=$3 cc=$4
run=$source/cmake/wine-run.sh
export WINEPREFIX=${WINEPREFIX:-$source/build/wine-prefix}
scratch=$(mktemp -d)
ini=
cleanup() {
  if [ -n "$ini" ]; then
    if [ -f "$scratch/ini.before" ]; then cp "$scratch/ini.before" "$ini"; else rm -f "$ini"; fi
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "windows_example: $*" >&2; exit 1; }

prefix=$scratch/prefix
for component in library development; do
  cmake --install "$build" --prefix "$prefix" --component $component >/dev/null
done
for file in bin/vorndex.dll lib/libvorndex.dll.a lib/vorndex.def include/vorndex/vorndex.h \
            lib/cmake/vorndex/vorndexConfig.cmake lib/pkgconfig/vorndex.pc; do
  [ -f "$prefix/$file" ] || fail "the installed tree lacks $file"
done

# 1. The CMake package, cross-compiling.
cmake -S "$source/examples" -B "$scratch/with-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/cmake.log" 2>&1 ||
  { cat "$scratch/cmake.log" >&2; fail "configure"; }
cmake --build "$scratch/with-cmake" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "build"; }
# 2. pkg-config, the installed tree alone on its path.
mkdir -p "$scratch/with-pc"
# shellcheck disable=SC2046
PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig \
  "$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$source/examples/open_alias.c" \
  $(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig pkg-config --cflags --libs vorndex) \
  -static-libgcc -o "$scratch/with-pc/open_alias.exe" || fail "the example does not build with pkg-config"

binaries=("$scratch/with-cmake/open_alias.exe" "$scratch/with-pc/open_alias.exe")
for binary in "${binaries[@]}"; do
  cp "$prefix/bin/vorndex.dll" "$(dirname "$binary")/"
done

# The first start makes the Wine prefix if there is none yet; then the
# alias goes into its Windows directory.
status=0
"$run" "${binaries[0]}" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "the example does not start under Wine (status $status)"
windir=$WINEPREFIX/drive_c/windows
[ -d "$windir" ] || fail "no Windows directory in $WINEPREFIX"
ini=$windir/vorndex.ini
[ -f "$ini" ] && cp "$ini" "$scratch/ini.before"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
mkdir -p "$scratch/served/docs"
printf 'one\ntwo\n' >"$scratch/served/docs/lines.txt"
printf "[srv]\r\nConnect='Protocol=DetachedServer;Command={%s --root %s --stdio}'\r\n[gone]\r\nConnect='Protocol=Local;Path=vx-example-none-%s'\r\n" \
  "$(winpath "$vorndexd")" "$(winpath "$scratch/served")" "$$" >"$ini"

for binary in "${binaries[@]}"; do
  name=$(basename "$(dirname "$binary")")
  status=0
  "$run" "$binary" //srv/docs lines.txt >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 0 ] || fail "$name: status $status: $(cat "$scratch/err")"
  [ "$(tr -d '\r' <"$scratch/out")" = "$(printf 'path: //srv/docs/lines.txt\none\ntwo')" ] ||
    fail "$name read: $(cat "$scratch/out")"
  status=0
  "$run" "$binary" //gone/docs lines.txt >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] && tr -d '\r' <"$scratch/err" | grep -q '^HY000 0 ' ||
    fail "$name: an unreachable server: status $status, $(cat "$scratch/err")"
  status=0
  "$run" "$binary" "" //gone/docs/lines.txt >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" = 1 ] && tr -d '\r' <"$scratch/err" | grep -q '^HY000 0 .*(connect)' ||
    fail "$name: an open on an unreachable server: status $status, $(cat "$scratch/err")"
  echo "$name: read through the alias under Wine; an unreachable server reported (resolve, open)"
done
echo "windows_example: built with the CMake package and with pkg-config against $prefix"
