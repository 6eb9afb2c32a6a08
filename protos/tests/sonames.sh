#!/usr/bin/env bash
# Each radio API library carries its soname, and the file names a loader and a linker look for
# resolve to it.  Arguments: pairs of LIBRARY-FILE EXPECTED-SONAME.
set -euo pipefail

status=0
while [ $# -ge 2 ]; do
  file=$1 want=$2
  shift 2
  got=$(readelf -d "$file" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  if [ "$got" = "$want" ]; then
    echo "ok: $(basename "$file") has soname $got"
  else
    echo "FAIL: $(basename "$file") has soname '$got', expected '$want'"
    status=1
  fi
  dir=$(dirname "$file")
  if [ "$(readlink -f "$dir/$want")" = "$(readlink -f "$file")" ]; then
    echo "ok: $want resolves to $(basename "$file")"
  else
    echo "FAIL: $want does not resolve to $(basename "$file")"
    status=1
  fi
done
exit $status
