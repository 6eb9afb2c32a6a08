#!/usr/bin/env bash
# radiod-null answered through the radioapi tool, as an operator would call it.
# Runs inside testing/inns: the default endpoints under /var/run/lora are this test's own.
set -euo pipefail
B="$GW_BUILD_DIR"
S="$GW_SOURCE_DIR"
radiod="$B/radiod/core_null/radiod-null"
radioapi="$B/tools/radioapi/radioapi --timeout 3000"
control=ipc:///var/run/lora/radiod
work=$(mktemp -d)
cp "$S/radiod/core/tests/fixtures/radiod.json" "$work/radiod.json"

fail() { echo "FAIL: $*"; [ -f "$work/radiod.log" ] && grep -v '<7>' "$work/radiod.log" | tail -20; exit 1; }
check() { echo "ok: $*"; }

$radioapi sub ipc:///var/run/lora/uplink --prefix 1a --count 1 >"$work/events.txt" &
sub=$!
sleep 0.3
"$radiod" -f "$work/radiod.json" 2>"$work/radiod.log" &
pid=$!
for _ in $(seq 50); do $radioapi call $control get_version >/dev/null 2>&1 && break; sleep 0.1; done

out=$($radioapi call $control get_version) || fail "get_version"
[ "$out" = $'status: OK\nversion: "radiod 2.5.2"' ] || fail "get_version answer: $out"
check "get_version"

names=$($radioapi call $control get_statistics | sed -n 's/^  name: "\(.*\)"/\1/p' | head -8 | tr '\n' ' ')
[ "$names" = "uplink_received uplink_invalid uplink_valid uplink_bytes_received downlink_requested downlink_scheduled downlink_transmitted downlink_bytes_transmitted " ] \
  || fail "statistics order: $names"
check "get_statistics counters in order"

set +e
out=$($radioapi call $control no_such_service); rc=$?
[ $rc -eq 1 ] && [ "$out" = "status: NOT_IMPLEMENTED" ] || fail "unknown service: $rc $out"
out=$($radioapi call $control cw_start "frequency: 868100000 power: 14"); rc=$?
[ $rc -eq 1 ] && [ "$out" = "status: NOT_IMPLEMENTED" ] || fail "cw_start: $rc $out"
out=$($radioapi call $control set_lbt ff0102 --hex); rc=$?
[ $rc -eq 1 ] && [ "$out" = "status: BAD_REQUEST" ] || fail "garbage payload: $rc $out"
out=$($radioapi call $control scan_start "receiver_id: 7 frequencies: 868100000"); rc=$?
[ $rc -eq 1 ] && [ "$out" = "status: FAILED" ] || fail "invalid receiver: $rc $out"
set -e
check "NOT_IMPLEMENTED, BAD_REQUEST and FAILED answers"
$radioapi call $control get_version >/dev/null || fail "the endpoint stopped answering"
check "still answering"

wait $sub || fail "no event"
grep -q "event { system { event: STARTED } }" "$work/events.txt" || fail "STARTED: $(cat "$work/events.txt")"
check "STARTED event"

# A bound for a stop that hangs, not for the machine's speed: a loaded sanitizer run is slow.
kill -TERM $pid
for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && fail "still running 30 s after SIGTERM"
wait $pid || fail "exit status $?"
[ ! -e /var/run/lora/radiod.pid ] || fail "PID file left"
check "SIGTERM: exit 0, PID file removed"
rm -rf "$work"
