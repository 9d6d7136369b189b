#!/usr/bin/env bash
# What the shared library exports is exactly what the header declares, and
# the version script (and the module-definition file made from it) lists
# the same names.
#   check_exports.sh elf HEADER MAP LIBRARY                  (nm -D, readelf)
#   check_exports.sh pe HEADER MAP DLL OBJDUMP DEF_FILE      (the export table)
set -euo pipefail
kind=$1 header=$2 map=$3 library=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_exports: $*" >&2; exit 1; }
same() {  # name-of-list file
  diff "$scratch/declared" "$2" >&2 || fail "$1 differs from the functions of $header (< declared, > $1)"
}

sed -n 's/^VX_EXTERN [^(]*[ *]\([A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort >"$scratch/declared"
[ -s "$scratch/declared" ] || fail "no functions found in $header"
sed -n 's/^ *\(Vx[A-Za-z0-9_]*\);$/\1/p' "$map" | sort >"$scratch/map"
same "the version script" "$scratch/map"

case "$kind" in
  elf)
    # Defined dynamic symbols less the version definition itself (type A).
    nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' >"$scratch/raw"
    sed 's/@.*//' "$scratch/raw" | sort >"$scratch/exported"
    same "nm -D --defined-only" "$scratch/exported"
    if unversioned=$(grep -v '@@VORNDEX_' "$scratch/raw"); then fail "symbols without a version: $unversioned"; fi
    soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libvorndex.so.1 ] || fail "SONAME is '$soname', not libvorndex.so.1"
    echo "exports: $(wc -l <"$scratch/exported") functions, each @@VORNDEX_, SONAME $soname"
    ;;
  pe)
    objdump=$5 def=$6
    # The names of the export table: "[Ordinal/Name Pointer] Table" rows.
    "$objdump" -p "$library" | awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                                    on && /^\t\[ *[0-9]+\]/ {print $NF; next}
                                    on {on = 0}' | sort >"$scratch/exported"
    same "the DLL's export table" "$scratch/exported"
    awk 'found {print $1} /^EXPORTS/ {found = 1}' "$def" | sort >"$scratch/def"
    same "$(basename "$def")" "$scratch/def"
    dll=$("$objdump" -p "$library" | sed -n 's/^Name[ \t]*[0-9a-f]* \(.*\)$/\1/p' | head -n 1)
    echo "exports: $(wc -l <"$scratch/exported") functions in the export table of $(basename "$library")${dll:+ ($dll)}"
    ;;
  *) fail "unknown kind $kind" ;;
esac
