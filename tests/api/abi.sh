#!/usr/bin/env bash
# The kept ABI of libvorndex.so.1: its exported interface (abidw of the
# library built with debug information, public types from the header only)
# against the baseline kept in api/vorndex.abi.
#   abi.sh check BASELINE LIBRARY INCLUDE_DIR
#       abidiff: a removed or changed function or type fails, an added
#       function passes.
#   abi.sh refresh BASELINE LIBRARY INCLUDE_DIR
#       writes the library's interface as the new baseline.
#   abi.sh detects BASELINE SOURCE_DIR CXX ARCHIVE...
#       builds changed copies of the library (a function's signature
#       changed, a type changed, a function removed, a function added) from
#       the same archives and shows that check fails on the first three and
#       passes the last.
set -euo pipefail
mode=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "abi: $*" >&2; exit 1; }

dump() {  # library include-dir
  # The build directory recorded per unit is the only machine-specific
  # text; it is set to "." so that a refresh elsewhere changes nothing.
  abidw --no-corpus-path --no-show-locs --exported-interfaces-only --drop-private-types \
        --headers-dir "$(cd "$2/vorndex" && pwd)" "$1" | sed "s/ comp-dir-path='[^']*'/ comp-dir-path='.'/"
}

# abidiff's status: 0 the same (or only added functions), else a bit field
# (4: an ABI change, 8: an incompatible one such as a removed function).
compare() {  # baseline library include-dir
  local status=0
  abidiff --no-added-syms --headers-dir2 "$(cd "$3/vorndex" && pwd)" --drop-private-types "$1" "$2" || status=$?
  return $status
}

case "$mode" in
  check)
    baseline=$2 library=$3 include=$4
    [ -s "$baseline" ] || fail "no baseline $baseline (abi.sh refresh writes it)"
    status=0
    compare "$baseline" "$library" "$include" || status=$?
    if [ $status -ne 0 ]; then
      fail "$(basename "$library") breaks the interface of $(basename "$baseline") (abidiff status $status);" \
           "an intended change needs a new SONAME, see docs/library.md"
    fi
    echo "abi: $(basename "$library") keeps the interface of $(basename "$baseline")"
    ;;
  refresh)
    baseline=$2 library=$3 include=$4
    dump "$library" "$include" >"$baseline.new"
    mv "$baseline.new" "$baseline"
    echo "abi: wrote $baseline from $library"
    ;;
  detects)
    baseline=$2 source=$3 cxx=$4
    shift 4
    archives=("$@")
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    # variant: the library's sources, changed by a small script, built and
    # compared. Prints abidiff's status.
    variant() {  # name python-edit
      local dir="$scratch/$1"
      mkdir -p "$dir/include/vorndex"
      cp "$source/include/vorndex/vorndex.h" "$dir/include/vorndex/"
      cp "$source/api/vorndex.cpp" "$source/api/vorndex.map" "$dir/"
      (cd "$dir" && python3 -c "$2") || fail "$1: the edit did not apply"
      "$cxx" -std=c++20 -g -O1 -fPIC -fvisibility=hidden -shared -I"$dir/include" -I"$source" "$dir/vorndex.cpp" \
        -Wl,--version-script="$dir/vorndex.map" -Wl,-soname,libvorndex.so.1 -Wl,-z,defs \
        "${archives[@]}" -pthread -o "$dir/libvorndex.so.1" || fail "$1: the changed copy does not build"
      local status=0
      compare "$baseline" "$dir/libvorndex.so.1" "$dir/include" >"$dir/report" 2>&1 || status=$?
      echo "$status"
    }
    edit='
import sys
def change(path, old, new):
    text = open(path).read()
    if old not in text: sys.exit("not found in " + path + ": " + old)
    open(path, "w").write(text.replace(old, new, 1))
'
    # refused NAME BIT WHAT EDIT: the variant's comparison fails with BIT set
    # in abidiff's status, and its report names WHAT.
    refused() {
      local status
      status=$(variant "$1" "$edit
$4")
      [ $((status & $2)) -ne 0 ] || { cat "$scratch/$1/report" >&2; fail "$1: passed (status $status)"; }
      grep -q "$3" "$scratch/$1/report" || fail "$1: the report does not name $3"
      echo "abi: $1 fails (status $status)"
    }
    # A parameter added: the same name, another ABI.
    refused "a changed signature" 4 VxDiagRecordCount "
change('include/vorndex/vorndex.h', 'VxDiagRecordCount(const VxDiagArea* area)', 'VxDiagRecordCount(const VxDiagArea* area, int64_t from)')
change('vorndex.cpp', 'VxDiagRecordCount(const VxDiagArea* area)', 'VxDiagRecordCount(const VxDiagArea* area, int64_t from)')"
    # A type of the interface widened: every function returning it changes.
    refused "a changed type" 4 VxReturn "
change('include/vorndex/vorndex.h', 'typedef int16_t VxReturn;', 'typedef int32_t VxReturn;')
change('vorndex.cpp', 'static_assert(sizeof(VxReturn) == sizeof(SqlReturn));', '')"
    refused "a removed function" 8 VxVersion "
change('include/vorndex/vorndex.h', 'VX_EXTERN const char* VxVersion(void);', '')
change('vorndex.cpp', 'const char* VxVersion(void) { return kVersion; }', '')
change('vorndex.map', '    VxVersion;', '')"

    status=$(variant added "$edit
change('include/vorndex/vorndex.h', 'VX_EXTERN const char* VxVersion(void);', 'VX_EXTERN const char* VxVersion(void);\nVX_EXTERN int VxAddedLater(void);')
change('vorndex.cpp', 'const char* VxVersion(void) { return kVersion; }', 'const char* VxVersion(void) { return kVersion; }\nint VxAddedLater(void) { return 1; }')
change('vorndex.map', '    VxVersion;', '    VxVersion;\n    VxAddedLater;')")
    [ "$status" -eq 0 ] || { cat "$scratch/added/report" >&2; fail "an added function failed (status $status)"; }
    echo "abi: an added function passes"
    ;;
  *) fail "unknown mode $mode" ;;
esac
