#!/usr/bin/env bash
# Builds the packages from the built presets and checks them: the Debian
# packages of the linux preset (their file lists, an install into a scratch
# root, and the programs, the manual pages and the client library used from
# there) and the ZIP of the windows preset (its file list, its programs run
# under Wine, and a program built against its DLL).
# Usage: cmake/check-packages.sh [linux] [windows]   (both by default)
set -euo pipefail
cd "$(dirname "$0")/.."
hosts=("$@")
[ ${#hosts[@]} -eq 0 ] && hosts=(linux windows)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check-packages: $*" >&2; exit 1; }

# Every expected path must be in the list, and nothing of the tests.
expect_list() {
  local list=$1; shift
  for path in "$@"; do
    grep -qxF -- "$path" "$list" || fail "missing from the package: $path"
  done
  if grep -Eq '_test(\.exe)?$|gtest|tool_helper' "$list"; then fail "test files in the package"; fi
}

check_linux() {
  rm -rf build/linux/packages
  (cd build/linux && cpack -G DEB -B "$PWD/packages" >/dev/null)
  local deb lib dev
  deb=$(ls build/linux/packages/vorndex_*.deb)
  lib=$(ls build/linux/packages/libvorndex1_*.deb)
  dev=$(ls build/linux/packages/libvorndex-dev_*.deb)
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' >"$scratch/deb.list"
  expect_list "$scratch/deb.list" \
    /usr/bin/register-service /usr/bin/vorndexd /usr/bin/vorndex \
    /usr/share/man/man8/register-service.8.gz /usr/share/man/man8/vorndexd.8.gz \
    /usr/share/man/man1/vorndex.1.gz /usr/share/man/man5/vorndex.ini.5.gz \
    /usr/share/doc/vorndex/README.md /usr/share/doc/vorndex/protocol.md \
    /usr/lib/systemd/system/vorndexd.service /usr/lib/systemd/system/vorndexd.socket \
    /etc/default/vorndexd /srv/vorndex \
    /usr/share/doc/vorndex/examples/authorized_keys /usr/share/doc/vorndex/examples/sshd-vorndex.conf \
    /usr/share/doc/vorndex/examples/ssh_config
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "the package depends on no C library"
  if grep -q 'libvorndex\|/include/' "$scratch/deb.list"; then fail "the programs' package holds the library"; fi

  # The client library: the shared library alone in libvorndex1, what
  # building against it takes in libvorndex-dev.
  dpkg-deb -c "$lib" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '/$' >"$scratch/lib.list"
  expect_list "$scratch/lib.list" /usr/lib/libvorndex.so.1 /usr/lib/libvorndex.so.1.0.0
  if grep -q '/include/\|libvorndex\.so$\|/bin/' "$scratch/lib.list"; then fail "libvorndex1 holds more than the library"; fi
  dpkg-deb -f "$lib" Depends | grep -q libc6 || fail "libvorndex1 depends on no C library"
  dpkg-deb --ctrl-tarfile "$lib" | tar -xO ./shlibs | grep -qx 'libvorndex 1 libvorndex1 (>= 1.0.0)' ||
    fail "libvorndex1 has no shlibs entry"
  dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' >"$scratch/dev.list"
  expect_list "$scratch/dev.list" /usr/include/vorndex/vorndex.h /usr/lib/libvorndex.so /usr/lib/pkgconfig/vorndex.pc \
    /usr/lib/cmake/vorndex/vorndexConfig.cmake /usr/lib/cmake/vorndex/vorndexConfigVersion.cmake \
    /usr/lib/cmake/vorndex/vorndexTargets.cmake /usr/share/doc/vorndex/library.md
  if grep -q 'libvorndex\.so\.\|\.a$' "$scratch/dev.list"; then fail "libvorndex-dev holds a library file"; fi
  [ "$(dpkg-deb -f "$dev" Depends)" = "libvorndex1 (= 1.0.0)" ] || fail "libvorndex-dev: Depends $(dpkg-deb -f "$dev" Depends)"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/vorndexd ||
    fail "/etc/default/vorndexd is no conffile"

  # The unit: hardened, and its root directory from the one settings file.
  local unit root=$scratch/root
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -x "$lib" "$root"
  dpkg-deb -x "$dev" "$root"
  [ "$(readlink "$root/usr/lib/libvorndex.so")" = libvorndex.so.1 ] || fail "libvorndex.so does not name libvorndex.so.1"
  readelf -d "$root/usr/lib/libvorndex.so.1" | grep -q 'SONAME.*\[libvorndex.so.1\]' || fail "no SONAME libvorndex.so.1"
  unit=$root/usr/lib/systemd/system/vorndexd.service
  for line in DynamicUser=yes ProtectSystem=strict NoNewPrivileges=yes EnvironmentFile=/etc/default/vorndexd; do
    grep -qx "$line" "$unit" || fail "the unit lacks $line"
  done
  grep -q '^VORNDEXD_ROOT=/srv/vorndex$' "$root/etc/default/vorndexd" || fail "no default root"
  # A --local socket the settings name lies in the directory the unit
  # makes for it (RuntimeDirectory), since the unit's view of the system is
  # read-only elsewhere.
  local defaults=$root/etc/default/vorndexd runtime
  runtime=$(sed -n 's/^RuntimeDirectory=//p' "$unit")
  [ "$runtime" = vorndexd ] || fail "the unit lacks RuntimeDirectory=vorndexd"
  grep -q -- '--local ' "$defaults" || fail "/etc/default/vorndexd names no --local example"
  for path in $(grep -o -- '--local [^ ]*' "$defaults" | awk '{print $2}'); do
    [[ "$path" == /run/$runtime/* ]] || fail "--local $path lies outside the unit's /run/$runtime"
  done
  # Every --tcp beyond loopback stands beside an --allow on its line.
  grep -q -- '--allow ' "$defaults" || fail "/etc/default/vorndexd shows no --allow"
  while IFS= read -r line; do
    for tcp in $(grep -o -- '--tcp [^ ]*' <<<"$line" | awk '{print $2}'); do
      [[ "$tcp" != *:* || "$tcp" == 127.* || "$tcp" == '[::1]:'* || "$tcp" == localhost:* ]] && continue
      grep -q -- '--allow ' <<<"$line" || fail "--tcp $tcp without --allow in /etc/default/vorndexd: $line"
    done
  done <"$defaults"
  # The road over ssh serves the same root with the installed server.
  local examples=$root/usr/share/doc/vorndex/examples
  grep -q '^command="/usr/bin/vorndexd --stdio --root /srv/vorndex",restrict ssh-ed25519 ' \
    "$examples/authorized_keys" || fail "the example authorized_keys lacks the forced command"
  grep -qx 'Subsystem vorndex /usr/bin/vorndexd --stdio --root /srv/vorndex' "$examples/sshd-vorndex.conf" ||
    fail "the example sshd drop-in lacks the subsystem"
  for line in 'BatchMode yes' 'ControlMaster auto' 'ControlPersist 10m'; do
    grep -qx "  $line" "$examples/ssh_config" || fail "the example ssh_config lacks $line"
  done
  # The socket unit listens where the settings let the server listen, so
  # that the server serves the handed socket instead of binding it again.
  local listen
  listen=$(sed -n 's/^ListenStream=//p' "$root/usr/lib/systemd/system/vorndexd.socket")
  grep -q "^VORNDEXD_OPTIONS=.*--tcp $listen" "$root/etc/default/vorndexd" ||
    fail "the socket unit listens on $listen, which VORNDEXD_OPTIONS does not name"

  # The programs from the scratch root.
  "$root/usr/bin/vorndex" --version | grep -q '^vorndex 1' || fail "vorndex does not run"
  "$root/usr/bin/vorndexd" --version | grep -q '^vorndexd 1' || fail "vorndexd does not run"
  local windir=$scratch/windir
  mkdir -p "$windir"
  printf 'echo    7/tcp\n' >"$windir/services"
  VORNDEX_WINDIR=$windir "$root/usr/bin/register-service" -service -name pkgtest -port 4711 -protocol tcp
  grep -q '^pkgtest ' "$windir/services" || fail "register-service did not append"
  VORNDEX_WINDIR=$windir "$root/usr/bin/vorndex" preview -name pkgtest -port 4711 -protocol tcp |
    grep -q 'already present at line 2' || fail "vorndex preview does not see the entry"
  VORNDEX_WINDIR=$windir "$root/usr/bin/vorndex" unregister -name pkgtest -port 4711 -protocol tcp |
    grep -q 'removed line 2' || fail "vorndex unregister does not take the entry back"
  [ "$(cat "$windir/services")" = "echo    7/tcp" ] || fail "vorndex unregister changed other lines"
  # A server on a free port, asked by vorndex check.
  mkdir -p "$scratch/served"
  "$root/usr/bin/vorndexd" --root "$scratch/served" --tcp 127.0.0.1:0 >"$scratch/listen" 2>"$scratch/log" &
  local server=$!
  for _ in $(seq 100); do grep -q '^listening' "$scratch/listen" && break; sleep 0.05; done
  local port
  port=$(sed -n 's/^listening tcp .*:\([0-9]*\)$/\1/p' "$scratch/listen" | head -n 1)
  [ -n "$port" ] || { kill "$server"; fail "vorndexd did not listen"; }
  printf "[pkg]\nConnect='Protocol=TCP;Host=127.0.0.1;Port=%s'\n" "$port" >"$windir/vorndex.ini"
  VORNDEX_WINDIR=$windir "$root/usr/bin/vorndex" check | grep -q '^pkg: ok' || { kill "$server"; fail "check failed"; }
  # The example built against the unpacked packages, with pkg-config and
  # with the CMake package, reads a served file through the alias.
  printf 'one\ntwo\n' >"$scratch/served/lines.txt"
  local example=$scratch/example
  mkdir -p "$example"
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror examples/open_alias.c \
     $(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$root/usr/lib/pkgconfig pkg-config --cflags --libs vorndex) \
     -o "$example/open_alias_pc" || { kill "$server"; fail "the example does not build with vorndex.pc"; }
  cmake -S examples -B "$example/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null &&
    cmake --build "$example/cmake" >/dev/null || { kill "$server"; fail "the example does not build with the CMake package"; }
  for binary in "$example/open_alias_pc" "$example/cmake/open_alias"; do
    [ "$(VORNDEX_WINDIR=$windir LD_LIBRARY_PATH=$root/usr/lib "$binary" //pkg/ lines.txt)" = \
      "$(printf 'path: //pkg/lines.txt\none\ntwo')" ] || { kill "$server"; fail "$(basename "$binary") did not read through the alias"; }
  done
  kill "$server"; wait "$server" || true
  # A local socket under the unit's UMask still lets every local user in
  # (mode 0666), and a --local-mode is taken as given.
  local umask
  umask=$(sed -n 's/^UMask=//p' "$unit")
  [ -n "$umask" ] || fail "the unit sets no UMask"
  mkdir -p "$scratch/run"
  for mode in default 0660; do
    local options=() want=666
    [ "$mode" = default ] || { options=(--local-mode "$mode"); want=${mode#0}; }
    (umask "$umask" && exec "$root/usr/bin/vorndexd" --root "$scratch/served" --local "$scratch/run/socket" \
      "${options[@]}") >"$scratch/listen" 2>"$scratch/log" &
    server=$!
    for _ in $(seq 100); do grep -q '^listening' "$scratch/listen" && break; sleep 0.05; done
    local got
    got=$(stat -c %a "$scratch/run/socket" 2>/dev/null || echo none)
    kill "$server"; wait "$server" || true
    [ "$got" = "$want" ] || fail "the local socket has mode $got under UMask=$umask, not $want ($mode)"
  done

  # The manual pages render without warnings.
  for page in "$root"/usr/share/man/man*/*.gz; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  done
  echo "linux: $(basename "$deb") ($(wc -l <"$scratch/deb.list") entries), $(basename "$lib"), $(basename "$dev") checked"
}

check_windows() {
  rm -rf build/windows/packages
  (cd build/windows && cpack -G ZIP -B "$PWD/packages" >/dev/null)
  local zip top
  zip=$(ls build/windows/packages/vorndex-*.zip)
  top=$(basename "$zip" .zip)
  unzip -Z1 "$zip" | sed 's|/$||' >"$scratch/zip.list"
  expect_list "$scratch/zip.list" \
    "$top/bin/register-service.exe" "$top/bin/vorndexd.exe" "$top/bin/vorndex.exe" \
    "$top/share/doc/vorndex/README.md" "$top/share/doc/vorndex/man/vorndex.1" \
    "$top/share/doc/vorndex/examples/ssh_config" \
    "$top/bin/vorndex.dll" "$top/lib/libvorndex.dll.a" "$top/lib/vorndex.def" "$top/include/vorndex/vorndex.h" \
    "$top/lib/pkgconfig/vorndex.pc" "$top/lib/cmake/vorndex/vorndexConfig.cmake" \
    "$top/share/doc/vorndex/library.md"
  if grep -q 'lib/libvorndex\.a$' "$scratch/zip.list"; then fail "the ZIP holds the static archive"; fi
  unzip -q "$zip" -d "$scratch/zip"
  # The manifest stays embedded in the stripped image.
  strings "$scratch/zip/$top/bin/register-service.exe" | grep -q requireAdministrator ||
    fail "register-service.exe lost its manifest"
  cmake/wine-run.sh "$scratch/zip/$top/bin/vorndex.exe" --version | tr -d '\r' | grep -q '^vorndex 1' ||
    fail "vorndex.exe does not run"
  cmake/wine-run.sh "$scratch/zip/$top/bin/vorndexd.exe" --version | tr -d '\r' | grep -q '^vorndexd 1' ||
    fail "vorndexd.exe does not run"
  # The example built against the unpacked ZIP's DLL reads a local file.
  local tree=$scratch/zip/$top
  # shellcheck disable=SC2046
  x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Werror examples/open_alias.c \
    $(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$tree/lib/pkgconfig pkg-config --cflags --libs vorndex) \
    -o "$tree/bin/open_alias.exe" || fail "the example does not build against the ZIP"
  printf 'one\ntwo\n' >"$scratch/lines.txt"
  [ "$(cmake/wine-run.sh "$tree/bin/open_alias.exe" "$scratch" lines.txt | tr -d '\r' | tail -n 2)" = \
    "$(printf 'one\ntwo')" ] || fail "the example does not read with the ZIP's DLL"
  echo "windows: $(basename "$zip") checked ($(wc -l <"$scratch/zip.list") entries)"
}

for host in "${hosts[@]}"; do
  case "$host" in
    linux) check_linux ;;
    windows) check_windows ;;
    *) fail "unknown host $host" ;;
  esac
done
