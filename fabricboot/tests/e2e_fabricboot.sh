#!/usr/bin/env bash
# fabricboot on the virtual board: the option table, the board files from EEPROM fixtures, the
# information and calibration runs, both FPGA wirings, and the board's faults.
# Runs inside testing/inns (private /tmp, /var/run, /var/lib); every case gets a fresh board.
set -uo pipefail

if [ "${FABRICBOOT_E2E_INSIDE:-}" != "1" ]; then
  export FABRICBOOT_E2E_INSIDE=1
  exec "$GW_SOURCE_DIR/testing/inns" -- "$0" "$@"
fi

FB=$GW_BUILD_DIR/fabricboot/fabricboot
VBOARD=$GW_BUILD_DIR/platform/vboard/vboard
VBOARDCTL=$GW_BUILD_DIR/platform/vboard/vboardctl
HERE=$GW_SOURCE_DIR/fabricboot/tests
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
WORK=$(mktemp -d /tmp/fabricboot-e2e.XXXXXX)
export VBOARD_SOCKET=$WORK/vboard.sock

passed=0
failed=0
case_name=""

ok() {
  passed=$((passed + 1))
}
begin_case() {
  case_name=$1
  echo "checking: $case_name"
}
bad() {
  failed=$((failed + 1))
  echo "FAIL [$case_name] $*"
}
expect_eq() { # what expected actual
  if [ "$2" == "$3" ]; then ok; else bad "$1: expected '$2', got '$3'"; fi
}
expect_file() { # file golden
  if [ ! -f "$1" ]; then
    bad "$1 missing"
  elif cmp -s "$1" "$2"; then
    ok
  else
    bad "$1 differs from $(basename "$2")"
    diff "$2" "$1" | head -10
  fi
}
expect_no_file() {
  if [ -e "$1" ]; then bad "$1 written"; else ok; fi
}

# fixture NAME -> $WORK/eeprom.bin (the chip's 128 bytes; the board record is the first 64)
eeprom_bin() {
  "$PYTHON" - "$HERE/fixtures/$1.hex" "$WORK/eeprom.bin" <<'PY'
import sys
data = bytearray()
for line in open(sys.argv[1]):
    if not line.startswith("#"):
        data += bytes(int(x, 16) for x in line.split())
assert len(data) == 64, sys.argv[1]
open(sys.argv[2], "wb").write(data + b"\xff" * 64)
PY
}

vboard_pid=""
stop_board() {
  if [ -n "$vboard_pid" ]; then
    "$VBOARDCTL" quit >/dev/null 2>&1 || kill "$vboard_pid" 2>/dev/null
    wait "$vboard_pid" 2>/dev/null
    vboard_pid=""
  fi
}
trap stop_board EXIT

# board FIXTURE [FPGA_BUS] [CASE]: a fresh board with that EEPROM, the board files out of the way.
board() {
  begin_case "$1${3:+ $3}"
  stop_board
  rm -rf "$WORK/state" "$WORK/env" /tmp/loraboard_version /tmp/calib_rf.json
  eeprom_bin "$1"
  "$VBOARD" --state-dir "$WORK/state" --socket "$VBOARD_SOCKET" --eeprom "$WORK/eeprom.bin" \
    --fpga-bus "${2:-/dev/spidev1.0}" --env-file "$WORK/env" 2>>"$WORK/vboard.log" &
  vboard_pid=$!
  for _ in $(seq 100); do
    [ -s "$WORK/env" ] && "$VBOARDCTL" state >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  bad "vboard did not come up"
  return 1
}

ctl() {
  "$VBOARDCTL" "$@" >/dev/null || bad "vboardctl $*"
}

# snap: takes the board's state once; state KEY... then reads one value of it.
declare -A S=()
snap() {
  S=()
  local k v
  while IFS='=' read -r k v; do
    S[$k]=$v
  done < <("$VBOARDCTL" state | "$PYTHON" -c '
import json, sys
def walk(prefix, d):
    if isinstance(d, dict):
        for k, v in d.items():
            walk(prefix + [k], v)
    else:
        print("|".join(prefix) + "=" + (str(d).lower() if isinstance(d, bool) else str(d)))
walk([], json.load(sys.stdin))')
}
state() {
  local IFS='|'
  echo "${S[$*]-missing}"
}

# fb ARGS...: fabricboot on the board; $rc, $out and $err afterwards.
fb() {
  (. "$WORK/env" && exec "$FB" "$@") >"$WORK/out" 2>"$WORK/err"
  rc=$?
  out=$(cat "$WORK/out")
  err=$(cat "$WORK/err")
  snap
}

spi_bytes() {
  echo $(($(state spi /dev/spidev0.0 bytes) + $(state spi /dev/spidev1.0 bytes) + $(state spi /dev/spidev1.1 bytes)))
}

# ---------------------------------------------------------------------------- option table
# One board serves the whole table: every run loads the FPGA again.
board lumeo /dev/spidev1.0 "option table" && snap
for row in ":spectral scan:spectral-scan" "-l:LBT 915 MHz:lbt-915" "--lbt:LBT 915 MHz:lbt-915" \
  "-f 915:LBT 915 MHz:lbt-915" "-f 863:LBT 863 MHz:lbt-863" "-l -f 863:LBT 863 MHz:lbt-863" \
  "-f 863 -l:LBT 863 MHz:lbt-863" "--freq=863:LBT 863 MHz:lbt-863" ":spectral scan:spectral-scan"; do
  IFS=: read -r args label image <<<"$row"
  begin_case "fabricboot $args"
  configurations=$(state fpga configurations)
  # shellcheck disable=SC2086
  fb $args
  expect_eq "exit status" 0 "$rc"
  expect_eq "stdout" "I/ Programming FPGA with $label firmware" "$out"
  expect_eq "stderr" "" "$err"
  expect_eq "image loaded" "$image" "$(state fpga image)"
  expect_eq "configurations" $((configurations + 1)) "$(state fpga configurations)"
  expect_eq "violations" 0 "$(state violations count)"
done

# Runs that end before the hardware: one fresh board, which must see no byte at all.
usage=$(printf '%s\n' "Usage: fabricboot [OPTIONS]..." "" \
  "-l, --lbt                             Load LBT firmware." \
  "-f, --freq FREQ_MHZ                   Use LBT frequency (863 MHz or 915 MHz)." \
  "                                      Implies -l. Default to 915 MHz." \
  "-i, --info                            Print board informations." \
  "-c, --calib                           Print board calibration." \
  "-v, --version                         Display version." \
  "-h, --help                            Display this help screen.")
bad_freq=$(printf '%s\n' "E/ LBT firmware is not available for this frequency" \
  "I/ LBT firmware is available for 863, 915 MHz")
version="fabricboot 5.0.1-vnx21"
board lumeo /dev/spidev1.0 "runs that end at once"
for row in "-f 868|1|out=|err=bad_freq" "-l -f 433|1|out=|err=bad_freq" "-f 868 -v|1|out=|err=bad_freq" \
  "-v|0|out=version|err=" "-v -f 868|0|out=version|err=" "--version|0|out=version|err=" \
  "-h|0|out=usage|err=" "--help|0|out=usage|err=" "-x|1|out=|err=usage" "-f|1|out=|err=usage"; do
  IFS='|' read -r args status stdout stderr <<<"$row"
  begin_case "fabricboot $args"
  stdout=${stdout#out=}
  stderr=${stderr#err=}
  # shellcheck disable=SC2086
  fb $args
  expect_eq "exit status" "$status" "$rc"
  expect_eq "stdout" "${stdout:+${!stdout}}" "$out"
  expect_eq "stderr" "${stderr:+${!stderr}}" "$err"
  expect_eq "bytes on SPI" 0 "$(spi_bytes)"
  expect_eq "FPGA" blank "$(state fpga stage)"
  expect_no_file /tmp/loraboard_version
  expect_no_file /tmp/calib_rf.json
done

# ---------------------------------------------------------------------------- board files
for bus in /dev/spidev1.0 /dev/spidev1.1; do
  for name in lumeo sedrin-b unknown-type; do
    board "$name" "$bus" "fabricboot, FPGA on $bus" || continue
    fb
    expect_eq "exit status" 0 "$rc"
    expect_eq "stderr" "" "$err"
    expect_file /tmp/loraboard_version "$HERE/golden/$name.loraboard_version"
    expect_file /tmp/calib_rf.json "$HERE/golden/$name.calib_rf.json"
    expect_eq "EEPROM words read" 32 "$(state eeprom words_read)"
    expect_eq "violations" 0 "$(state violations count)"
  done
  other=/dev/spidev1.0
  [ "$bus" == /dev/spidev1.0 ] && other=/dev/spidev1.1
  expect_eq "bytes on the other FPGA bus" 0 "$(state spi $other bytes)"
done

# /tmp is anyone's: links planted at both names, and a file someone else made at one of them. The
# board files replace them; nothing is written where the links point or into the planted file.
board lumeo /dev/spidev1.0 "fabricboot over planted links" && {
  echo "victim" > "$WORK/victim"
  ln -s "$WORK/victim" /tmp/calib_rf.json
  ln -s "$WORK/absent" /tmp/loraboard_version
  fb
  expect_eq "exit status" 0 "$rc"
  expect_eq "the file a link pointed to" "victim" "$(cat "$WORK/victim")"
  expect_no_file "$WORK/absent"
  expect_eq "calibration file" "regular file" "$(stat -c %F /tmp/calib_rf.json)"
  expect_eq "board-version file" "regular file" "$(stat -c %F /tmp/loraboard_version)"
  expect_file /tmp/loraboard_version "$HERE/golden/lumeo.loraboard_version"
  expect_file /tmp/calib_rf.json "$HERE/golden/lumeo.calib_rf.json"
  expect_eq "files left in /tmp" "calib_rf.json loraboard_version" \
    "$(cd /tmp && ls -d calib_rf.json* loraboard_version* | tr '\n' ' ' | sed 's/ $//')"
  rm -f /tmp/calib_rf.json
  ln "$WORK/victim" /tmp/calib_rf.json
  fb
  expect_eq "exit status" 0 "$rc"
  expect_eq "the file a hard link shared" "victim" "$(cat "$WORK/victim")"
  expect_file /tmp/calib_rf.json "$HERE/golden/lumeo.calib_rf.json"
}

board lumeo-no-offsets /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 0 "$rc"
  expect_eq "stdout" "$(printf '%s\n' "I/ Programming FPGA with spectral scan firmware" \
    "W/ Unable to read calibration" "I/ Generating default calibration")" "$out"
  expect_file /tmp/loraboard_version "$HERE/golden/lumeo-no-offsets.loraboard_version"
  expect_file /tmp/calib_rf.json "$HERE/golden/default.calib_rf.json"
}

# A TX gain table that reads all 0x00 holds mixer gains of 0, which radiod-vnta cannot take: the
# calibration file keeps the offsets and leaves the table out, and says so.
board lumeo-zeroed-tx /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 0 "$rc"
  expect_eq "stdout" "$(printf '%s\n' "I/ Programming FPGA with spectral scan firmware" \
    "W/ TX gain table holds no valid entry: left out of /tmp/calib_rf.json")" "$out"
  expect_eq "stderr" "" "$err"
  expect_file /tmp/loraboard_version "$HERE/golden/lumeo.loraboard_version"
  expect_file /tmp/calib_rf.json "$HERE/golden/lumeo-zeroed-tx.calib_rf.json"
}

# An RSSI offset of 3.4e38 dB is a number, and no receiver's: no calibration is written.
board lumeo-huge-offset /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 1 "$rc"
  expect_eq "stderr" "E/ RSSI offsets beyond 256 dB: no calibration written to /tmp/calib_rf.json" "$err"
  expect_file /tmp/loraboard_version "$HERE/golden/lumeo.loraboard_version"
  expect_no_file /tmp/calib_rf.json
}

board sedrin-915-no-offsets /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 1 "$rc"
  expect_eq "stderr" "$(printf '%s\n' "E/ No default calibration for this board" \
    "E/ Failed to set default calibration")" "$err"
  expect_file /tmp/loraboard_version "$HERE/golden/sedrin-915-no-offsets.loraboard_version"
  expect_no_file /tmp/calib_rf.json
}

board blank-ff /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 1 "$rc"
  expect_eq "stdout" "$(printf '%s\n' "I/ Programming FPGA with spectral scan firmware" \
    "I/ EEPROM seems empty")" "$out"
  expect_eq "stderr" "$(printf '%s\n' "E/ Failed to write informations" \
    "E/ EEPROM reads all 0xFF: no calibration written to /tmp/calib_rf.json")" "$err"
  expect_no_file /tmp/loraboard_version
  expect_no_file /tmp/calib_rf.json
}

# All 0x00 reads as a board of type 0 without calibration: its board file, no calibration file.
board blank-00 /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 1 "$rc"
  expect_eq "stdout" "$(printf '%s\n' "I/ Programming FPGA with spectral scan firmware" \
    "W/ Unable to read calibration" "I/ Generating default calibration")" "$out"
  expect_eq "stderr" "$(printf '%s\n' "E/ No default calibration for this board" \
    "E/ Failed to set default calibration")" "$err"
  expect_file /tmp/loraboard_version "$HERE/golden/blank-00.loraboard_version"
  expect_no_file /tmp/calib_rf.json
}

board erased-header /dev/spidev1.0 "fabricboot" && {
  fb
  expect_eq "exit status" 1 "$rc"
  expect_eq "stderr" "$(printf '%s\n' "E/ Failed to write informations" \
    "E/ RSSI offsets are not numbers: no calibration written to /tmp/calib_rf.json")" "$err"
  expect_no_file /tmp/loraboard_version
  expect_no_file /tmp/calib_rf.json
}

# ---------------------------------------------------------------------------- -i and -c
# Blank EEPROMs print what they hold too (the golden calibration of blank-ff has no offsets).
for name in lumeo sedrin-b blank-ff blank-00; do
  board "$name" /dev/spidev1.0 "fabricboot -i / -c" || continue
  ctl fpga preload spectral-scan
  fb -i
  expect_eq "exit status" 0 "$rc"
  expect_eq "stdout" "$(cat "$HERE/golden/$name.loraboard_version")" "$out"
  expect_eq "stderr" "" "$err"
  fb -c
  expect_eq "exit status" 0 "$rc"
  expect_eq "stdout" "$(cat "$HERE/golden/$name.calib_rf.json")" "$out"
  expect_eq "stderr" "" "$err"
  fb -c -i
  expect_eq "stdout" "$(cat "$HERE/golden/$name.loraboard_version")" "$out"
  expect_eq "configurations" 0 "$(state fpga configurations)"
  expect_no_file /tmp/loraboard_version
  expect_no_file /tmp/calib_rf.json
done

# Without an image nothing answers through the FPGA: the EEPROM reads all 0x00.
board lumeo /dev/spidev1.0 "fabricboot -i on a blank FPGA" && {
  fb -i
  expect_eq "exit status" 0 "$rc"
  expect_eq "stdout" "$(cat "$HERE/golden/blank-00.loraboard_version")" "$out"
  expect_eq "stderr" "" "$err"
}

# ---------------------------------------------------------------------------- faults
for fault in "fault fpga.cdone-stuck-low on" "fault spidev1.0.short on" "fault fpga.corrupt on" \
  "fault spidev1.0.fail on"; do
  board lumeo /dev/spidev1.0 "$fault" || continue
  # shellcheck disable=SC2086
  ctl $fault
  fb
  expect_eq "exit status" 1 "$rc"
  expect_eq "stdout" "I/ Programming FPGA with spectral scan firmware" "$out"
  expect_eq "last stderr line" "E/ Failed to program FPGA" "$(tail -n 1 "$WORK/err")"
  expect_no_file /tmp/loraboard_version
  expect_no_file /tmp/calib_rf.json
done

board lumeo /dev/spidev1.0 "short transfer while reading the EEPROM" && {
  ctl fpga preload spectral-scan
  ctl fault spidev1.0.short on
  fb -i
  expect_eq "exit status" 1 "$rc"
  expect_eq "stderr" "E/ Failed to read EEPROM" "$err"
}

stop_board
echo "fabricboot e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
