#!/bin/sh
# Runs a Windows program under Wine, in the project's own prefix unless
# WINEPREFIX names another. The prefix is made on first use, and a persistent
# wineserver is kept alive so that each further start costs ~50 ms, not ~1 s.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
wine=${VX_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
server=$(dirname "$wine")/wineserver
[ -x "$server" ] || server=wineserver
# The prefix, the server and the prefix's own background processes are
# started with every descriptor on /dev/null: they outlive this program, and
# a caller reading its output (ctest) would otherwise wait for them to end.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  flock "$WINEPREFIX/.init.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || "$1" wineboot -i' sh "$wine" </dev/null >/dev/null 2>&1
fi
if "$server" -p </dev/null >/dev/null 2>&1; then
  "$wine" wineboot </dev/null >/dev/null 2>&1
fi
# A program that starts children without a console window gets a console
# host (conhost.exe) from Wine, which inherits the program's output
# descriptors and may outlive it; a reader waiting for the end of the output
# (ctest) would then wait for the host as well. So the program writes into
# files of its own, passed on when it ends.
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
# In the background, with this script's own standard input (a background
# command would otherwise read /dev/null), so that a signal can be passed on.
exec 3<&0
start() {
  "$wine" "$@" <&3 >"$out" 2>"$err" &
  pid=$!
  trap 'kill "$pid" 2>/dev/null' INT TERM
  wait "$pid"
  status=$?
  # A signal ends the wait early: wait for the program itself.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; status=$?; done
}
start "$@"
# A failure without a single byte on either stream is Wine failing to start
# the program (a full test run once saw a test fail so, within 20 ms, where
# a start alone takes 40): every program and test of ours says something
# when it fails, and a test binary names its filter before it runs
# anything. Such a start is tried once more, and recorded beside the prefix
# so that it is not lost (tests/run-all.sh shows the record).
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "$(date '+%F %T') status $status, started again: $*" >>"$WINEPREFIX/restarts.log"
  start "$@"
fi
exec 3<&-
cat "$out"
cat "$err" >&2
exit "$status"
