#!/usr/bin/env bash
# The private-namespace runner: covered paths are fresh, nothing leaks out, kept trees stay visible.
set -euo pipefail
inns="$(dirname "$0")/../inns"
marker="gw-inns-$$-$RANDOM"
fails=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi; }

outside="/tmp/$marker-outside"
touch "$outside"
trap 'rm -f "$outside"' EXIT
out=$("$inns" -- bash -c "
  touch /tmp/$marker /var/lib/$marker /var/run/lora/$marker
  test -e '$outside' && echo seen || echo fresh
  findmnt -n -o FSTYPE /var/lib
  ip -br link show lo | awk '{print \$2}'
  test -f '$(readlink -f "$0")' && echo kept
")
lines=($out)
check "the machine's /tmp is hidden" '[ "${lines[0]}" = fresh ]'
check "/var/lib is a tmpfs" '[ "${lines[1]}" = tmpfs ]'
check "loopback is up" '[ "${lines[2]}" = UNKNOWN ] || [ "${lines[2]}" = UP ]'
check "source tree visible" '[ "${lines[3]}" = kept ]'
check "nothing leaked to /tmp" '[ ! -e /tmp/$marker ]'
check "nothing leaked to /var/lib" '[ ! -e /var/lib/$marker ]'
check "exit status passed through" '! "$inns" -- false'
echo "$((7 - fails)) passed, $fails failed"
[ $fails -eq 0 ]
