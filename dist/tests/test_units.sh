#!/usr/bin/env bash
# The systemd units and the snmpd drop-in as installed, read by `systemd-analyze verify`: no error
# and no warning. The units start the programs of a staging install (the machine has none
# installed), so that verify also finds each command executable; snmpd's own unit is the system's.
set -euo pipefail
build=${GW_BUILD_DIR:?}
command -v systemd-analyze > /dev/null || { echo "skip: no systemd-analyze (scripts/setup installs it)"; exit 77; }
[ -f /lib/systemd/system/snmpd.service ] || { echo "skip: snmpd is not installed (scripts/setup)"; exit 77; }
[ -f "$build/dist/install-dirs.sh" ] || { echo "skip: the build has no install layout"; exit 77; }
source "$build/dist/install-dirs.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

DESTDIR=$work/stage cmake --install "$build" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
mkdir -p "$work/units/snmpd.service.d"
units_found=0
for unit in "$work/stage$units"/*.service; do
  sed "s#^ExecStart=$sbin/#ExecStart=$work/stage$sbin/#" "$unit" > "$work/units/$(basename "$unit")"
  units_found=$((units_found + 1))
done
[ $units_found -ge 5 ] || { echo "FAIL: only $units_found units installed"; exit 1; }
cp /lib/systemd/system/snmpd.service "$work/units/"
cp "$work/stage$units/snmpd.service.d/mibhost.conf" "$work/units/snmpd.service.d/"

fail=0
for unit in "$work/units"/*.service; do
  name=$(basename "$unit")
  # verify exits 0 on a warning (an unknown key is ignored): any line it prints is a fault.
  if out=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$out" ]; then
    echo "ok: $name"
  else
    echo "FAIL: $name:"; echo "$out" | sed 's/^/  /'; fail=1
  fi
done
# The extension ends the agent and counts on it being started again.
if ! grep -q "^Restart=always" "$work/units/snmpd.service.d/mibhost.conf"; then
  echo "FAIL: the snmpd drop-in does not restart the agent"; fail=1
fi
exit $fail
