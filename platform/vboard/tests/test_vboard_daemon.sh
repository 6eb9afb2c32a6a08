#!/usr/bin/env bash
# vboard as a daemon for programs started later: what one program does to the board is what the
# next one finds, and the EEPROM contents outlive vboard itself.
set -euo pipefail
bin="$GW_BUILD_DIR/platform/vboard"
state=/tmp/vboard-daemon-state
env_file=/tmp/vboard.env
ctl() { "$bin/vboardctl" "$@"; }

start() {
  "$bin/vboard" --daemon --env-file "$env_file" --state-dir "$state"
  # shellcheck disable=SC1090
  . "$env_file"
}

# --help answers on standard output without a board.
ctl --help | grep -q "^usage: vboardctl" || { echo "FAIL: vboardctl --help"; exit 1; }
echo "checked: vboardctl --help answers without a board"

start
record=$(printf '%02x' $(seq 0 63))
ctl eeprom load "$record" >/dev/null

# Program 1 exports the radio-enable line and drives it high, then ends.
sh -c 'echo 102 > /sys/class/gpio/export && echo high > /sys/class/gpio/gpio102/direction'
# Program 2, started later, finds the line as program 1 left it.
[ "$(sh -c 'cat /sys/class/gpio/gpio102/direction')" = out ] || { echo "FAIL: direction lost"; exit 1; }
[ "$(sh -c 'cat /sys/class/gpio/gpio102/value')" = 1 ] || { echo "FAIL: value lost"; exit 1; }
[ "$(ctl gpio 102)" = 1 ] || { echo "FAIL: the board does not see the line high"; exit 1; }
echo "checked: a line driven by one program stays as it is for the next"

# A program's refused write fails in that program.
if sh -c 'echo blink-fast > /sys/class/leds/led3:red:lora/trigger' 2>/dev/null; then
  echo "FAIL: unknown trigger accepted"; exit 1
fi
echo "checked: an unknown LED trigger is refused with an error"

ctl quit >/dev/null
sleep 0.2
start
dump=$(ctl eeprom dump)
[ "${dump:0:128}" = "$record" ] || { echo "FAIL: EEPROM contents lost across restarts: $dump"; exit 1; }
[ "${dump:128}" = "$(printf 'f%.0s' $(seq 1 128))" ] || { echo "FAIL: rest of the EEPROM not erased"; exit 1; }
echo "checked: the EEPROM contents survive a restart of vboard"
[ "$(ctl state violations)" = '{"count":0,"last":[]}' ] || { echo "FAIL: violations: $(ctl violations)"; exit 1; }
ctl quit >/dev/null
echo "checked: no violations"
