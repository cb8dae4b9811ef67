#!/usr/bin/env bash
# The window's executable names some libraries first so that the loader finds their symbols
# sooner. That must not change where any symbol binds: for every symbol that more than one loaded
# library defines, the library a look-up finds first must not be one of those named first, unless
# the only other definitions are the C++ library's own (the same inline functions, compiled into
# the script engine too, which came before the C++ library already).
# Usage: early_libraries_check.sh <executable> <library named first>...
set -euo pipefail
exe=$1
shift
[ $# -gt 0 ] || { echo "no library is named first: nothing to check"; exit 0; }
early=" "
for lib in "$@"; do early+="$(basename "$lib") "; done

# The load order, which is the order global look-ups walk: the executable, then ldd's list.
order=$(mktemp)
defs=$(mktemp)
trap 'rm -f "$order" "$defs"' EXIT
{ echo "$exe"; ldd "$exe" | awk '/=>/ {print $3} !/=>/ {print $1}' | grep '^/'; } | awk '!seen[$0]++' >"$order"
n=0
while read -r f; do
  n=$((n + 1))
  nm -D --defined-only "$f" | awk -v n="$n" -v f="$(basename "$f")" \
    '$2 ~ /^[TDBRVWiuGS]$/ { s = $3; sub(/@.*/, "", s); print s, n, f }'
done <"$order" >"$defs"
[ -s "$defs" ] || { echo "no symbols read from $exe and its libraries"; exit 1; }

# symbol, the library found first, the other libraries that define it
bad=$(sort -u -k1,1 -k2,2n "$defs" | awk -v early="$early" '
  $1 != sym { if (sym != "") check(); sym = $1; first = $3; others = ""; next }
  { others = others " " $3 }
  function check(   i, k, o) {
    if (others == "" || index(early, " " first " ") == 0) return
    k = split(others, o, " ")
    for (i = 1; i <= k; i++) if (o[i] != "libstdc++.so.6") { print sym, "binds to", first, "over" others; return }
  }
  END { if (sym != "") check() }')
if [ -n "$bad" ]; then
  echo "a library named first takes a symbol another loaded library defines:"
  echo "$bad"
  exit 1
fi
echo "every symbol binds where it did (libraries named first:$early)"
