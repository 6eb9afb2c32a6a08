#!/usr/bin/env bash
# vboard stopped (vboardctl quit, then SIGTERM) while programs are in the middle of SPI transfers
# on two buses: it ends with status 0 and nothing on its standard error from the sanitizers, and
# the programs' transfers fail instead of hanging.
set -euo pipefail
bin="$GW_BUILD_DIR/platform/vboard"
hammer="$GW_BUILD_DIR/platform/vboard/tests/spi_hammer"

# Polls COMMAND every 50 ms for at most SECONDS; false when it never succeeded.
until_true() {
  local seconds=$1; shift
  local tries=$((seconds * 20))
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.05
  done
}

fail() { echo "FAIL: $*"; exit 1; }

for how in quit term; do
  dir=/tmp/vboard-quit-$how
  mkdir -p "$dir"
  "$bin/vboard" --state-dir "$dir/state" --socket "$dir/vboard.sock" --env-file "$dir/env" \
    2>"$dir/vboard.err" &
  board=$!
  until_true 20 test -s "$dir/env" || fail "vboard did not come up"
  (
    # shellcheck disable=SC1091
    . "$dir/env"
    exec "$hammer" /dev/spidev0.0 /dev/spidev1.0 --threads 6 --seconds 60
  ) >"$dir/hammer.out" 2>&1 &
  traffic=$!
  until_true 20 grep -q started "$dir/hammer.out" || fail "no SPI traffic: $(cat "$dir/hammer.out")"
  # Stopped in full flow: every thread has a message under way or about to be.
  if [ "$how" = quit ]; then
    "$bin/vboardctl" --socket "$dir/vboard.sock" quit >/dev/null
  else
    kill -TERM "$board"
  fi
  status=0
  wait "$board" || status=$?
  if grep -E "AddressSanitizer|LeakSanitizer|runtime error" "$dir/vboard.err"; then
    fail "vboard stopped by $how touched memory it must not"
  fi
  [ "$status" = 0 ] || fail "vboard stopped by $how exited with $status: $(tail -5 "$dir/vboard.err")"
  until_true 20 sh -c "! kill -0 $traffic 2>/dev/null" || { kill -KILL "$traffic"; fail "transfers hang after vboard stopped by $how"; }
  wait "$traffic" || true
  echo "checked: vboard stopped by $how in the middle of SPI transfers ends with status 0, and the transfers end"
done
