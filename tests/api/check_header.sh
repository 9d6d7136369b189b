#!/usr/bin/env bash
# The public header as other projects compile it: as C99 and as C++ with
# every warning an error, each function taken by address, and every
# function of C linkage (the C++ object refers to each by its plain name).
# Usage: check_header.sh CC CXX NM INCLUDE_DIR [CFLAG...]
set -euo pipefail
cc=$1 cxx=$2 nm=$3 include=$4
shift 4
extra=("$@")
header=$include/vorndex/vorndex.h
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_header: $*" >&2; exit 1; }

mapfile -t names < <(sed -n 's/^VX_EXTERN [^(]*[ *]\([A-Za-z0-9_]*\)(.*/\1/p' "$header")
[ ${#names[@]} -gt 0 ] || fail "no functions found in $header"

# One translation unit that refers to every function.
{
  echo '#include <vorndex/vorndex.h>'
  echo 'typedef void (*vx_any)(void);'
  echo 'vx_any vx_functions[] = {'
  for name in "${names[@]}"; do echo "  (vx_any)$name,"; done
  echo '};'
} >"$scratch/use.c"
# The ODBC names: the header's values, and an ODBC header's own spelling of
# them after it is no redefinition the compiler warns of.
cat >>"$scratch/use.c" <<'EOF'
typedef char vx_odbc_names[(SQL_SUCCESS == VX_SQL_SUCCESS && SQL_SUCCESS_WITH_INFO == VX_SQL_SUCCESS_WITH_INFO &&
                            SQL_STILL_EXECUTING == VX_SQL_STILL_EXECUTING && SQL_NEED_DATA == VX_SQL_NEED_DATA &&
                            SQL_NO_DATA == VX_SQL_NO_DATA && SQL_ERROR == VX_SQL_ERROR &&
                            SQL_INVALID_HANDLE == VX_SQL_INVALID_HANDLE && SQL_NTS == VX_SQL_NTS) ? 1 : -1];
#define SQL_SUCCESS 0
#define SQL_SUCCESS_WITH_INFO 1
#define SQL_STILL_EXECUTING 2
#define SQL_NEED_DATA 99
#define SQL_NO_DATA 100
#define SQL_ERROR (-1)
#define SQL_INVALID_HANDLE (-2)
#define SQL_NTS (-3)
EOF
cp "$scratch/use.c" "$scratch/use.cpp"

"$cc" -std=c99 -Wall -Wextra -pedantic -Wstrict-prototypes -Werror "${extra[@]}" -I"$include" \
  -c "$scratch/use.c" -o "$scratch/use_c.o" || fail "not valid C99"
for std in c++98 c++11 c++20; do
  "$cxx" -std=$std -Wall -Wextra -pedantic -Werror "${extra[@]}" -I"$include" \
    -c "$scratch/use.cpp" -o "$scratch/use_$std.o" || fail "not valid $std"
done

# The C++ object's references are the plain names (a dllimport reference is
# __imp_ and the name).
"$nm" -u "$scratch/use_c++20.o" | awk '{print $NF}' | sed 's/^__imp_//' | grep '^_*Vx' | sed 's/^_*//' | sort >"$scratch/used"
printf '%s\n' "${names[@]}" | sort >"$scratch/declared"
if mangled=$("$nm" -u "$scratch/use_c++20.o" | grep '_Z.*Vx'); then fail "C++ linkage: $mangled"; fi
diff "$scratch/declared" "$scratch/used" >&2 || fail "the C++ object does not refer to every function by its C name"
echo "header: C99 and C++ (98, 11, 20), ${#names[@]} functions of C linkage"
