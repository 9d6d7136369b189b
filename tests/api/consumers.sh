#!/usr/bin/env bash
# libvorndex installed as packages lay it out (cmake --install of the
# components "library" and "development" into a scratch prefix), and the
# example built against that tree twice, with the CMake package and with
# pkg-config, then run against a vorndexd through a server alias: the file's
# lines when the alias works, the library's diagnostics when it does not.
# Usage: consumers.sh BUILD_DIR VORNDEXD CC [PRELOAD]
#   PRELOAD: a library the example runs with (the sanitizer runtime of a
#   sanitized library, which must come first).
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 vorndexd=$2 cc=$3 preload=${4:-}
scratch=$(mktemp -d)
server=
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "consumers: $*" >&2; exit 1; }

prefix=$scratch/prefix
for component in library development; do
  cmake --install "$build" --prefix "$prefix" --component $component >/dev/null
done
libdir=$prefix/lib
[ -f "$libdir/libvorndex.so.1" ] && [ -L "$libdir/libvorndex.so" ] && [ -f "$prefix/include/vorndex/vorndex.h" ] ||
  fail "the installed tree lacks the library, its link name or the header"
[ ! -e "$libdir/libvorndex.a" ] || fail "the static archive is installed"

# 1. The CMake package: find_package(vorndex 1.0 CONFIG), vorndex::vorndex.
cmake -S "$source/examples" -B "$scratch/with-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log" >&2; fail "configure"; }
cmake --build "$scratch/with-cmake" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log" >&2; fail "build"; }
# A request for another major version is refused by the version file.
mkdir -p "$scratch/v2"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v2 NONE)\nfind_package(vorndex 2 CONFIG)\nif(vorndex_FOUND)\n  message(FATAL_ERROR "found")\nendif()\n' \
  >"$scratch/v2/CMakeLists.txt"
cmake -S "$scratch/v2" -B "$scratch/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 ||
  fail "find_package(vorndex 2) accepted version 1"

# 2. pkg-config, nothing but the installed tree on its path.
export PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion vorndex)" = 1.0.0 ] || fail "pkg-config --modversion: $(pkg-config --modversion vorndex)"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$source/examples/open_alias.c" $(pkg-config --cflags --libs vorndex) \
   -Wl,-rpath,"$libdir" -o "$scratch/open_alias_pc" || fail "the example does not build with pkg-config"

binaries=("$scratch/with-cmake/open_alias" "$scratch/open_alias_pc")
for binary in "${binaries[@]}"; do
  resolved=$(ldd "$binary" | sed -n 's/.*libvorndex.so.1 => \([^ ]*\) .*/\1/p')
  [ "$resolved" -ef "$libdir/libvorndex.so.1" ] || fail "$binary loads '$resolved', not the installed library"
done

# A vorndexd on a free port serves the alias "srv"; the alias "gone" names a
# local pipe that nobody serves.
mkdir -p "$scratch/served/docs" "$scratch/windir"
printf 'one\ntwo\n' >"$scratch/served/docs/lines.txt"
"$vorndexd" --root "$scratch/served" --tcp 127.0.0.1:0 >"$scratch/listen" 2>"$scratch/server.log" &
server=$!
for _ in $(seq 200); do grep -q '^listening' "$scratch/listen" && break; sleep 0.05; done
port=$(sed -n 's/^listening tcp .*:\([0-9]*\)$/\1/p' "$scratch/listen" | head -n 1)
[ -n "$port" ] || fail "vorndexd did not listen: $(cat "$scratch/server.log")"
printf "[srv]\nConnect='Protocol=TCP;Host=127.0.0.1;Port=%s'\n[gone]\nConnect='Protocol=Local;Path=%s'\n" \
  "$port" "$scratch/nobody.sock" >"$scratch/windir/vorndex.ini"

run() {  # binary arguments...: status, standard output and error in files
  local status=0
  env VORNDEX_WINDIR="$scratch/windir" ${preload:+LD_PRELOAD="$preload"} "$@" \
    >"$scratch/out" 2>"$scratch/err" || status=$?
  echo $status
}
for binary in "${binaries[@]}"; do
  name=$(basename "$binary")
  status=$(run "$binary" //srv/docs lines.txt)
  [ "$status" = 0 ] || fail "$name: status $status: $(cat "$scratch/err")"
  [ "$(cat "$scratch/out")" = "$(printf 'path: //srv/docs/lines.txt\none\ntwo')" ] ||
    fail "$name read: $(cat "$scratch/out")"

  # The server's own refusal, as its record.
  status=$(run "$binary" //srv/.. x)
  [ "$status" = 1 ] || fail "$name: a path out of the root gave status $status"
  LC_ALL=C grep -q "^[0-9A-Z]\{5\} [0-9-]* Der Pfad liegt au.erhalb" "$scratch/err" ||
    fail "$name: no diagnostics for a path out of the root: $(cat "$scratch/err")"

  # A server that cannot be reached: the connection layer's records.
  status=$(run "$binary" //gone/docs lines.txt)
  [ "$status" = 1 ] || fail "$name: an unreachable server gave status $status"
  grep -q '^HY000 0 ' "$scratch/err" || fail "$name: no diagnostics for an unreachable server: $(cat "$scratch/err")"

  # An empty directory leaves the file's path as it is: the open itself
  # meets the unreachable server and reports why.
  status=$(run "$binary" "" //gone/docs/lines.txt)
  [ "$status" = 1 ] && grep -q 'cannot open //gone/docs/lines.txt: error 22$' "$scratch/err" &&
    grep -q '^HY000 0 .*(connect)' "$scratch/err" ||
    fail "$name: an open on an unreachable server: status $status, $(cat "$scratch/err")"

  status=$(run "$binary" //srv/docs missing.txt)
  [ "$status" = 1 ] && grep -q 'cannot open //srv/docs/missing.txt: error 2$' "$scratch/err" ||
    fail "$name: a missing file: status $status, $(cat "$scratch/err")"
  echo "$name: read through the alias; refusal, unreachable server (resolve, open) and missing file reported"
done
echo "consumers: built with the CMake package and with pkg-config against $prefix"
