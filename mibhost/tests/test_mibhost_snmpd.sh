#!/usr/bin/env bash
# test_mibhost_snmpd.sh CASE MODULE: libmibhost loaded by the real snmpd (run inside testing/inns).
#   peer    wardend's stand-in listens: the module connects, the readiness alarm runs, the agent
#           answers, the version file is written and the configuration given with -c is read.
#   nopeer  nothing listens: seven failed attempts, the give-up line, exit status 1.
#   late    the stand-in starts after the sixth failure: the seventh attempt carries on.
set -euo pipefail
case=$1 module=$2
testing=${GW_SOURCE_DIR:?}/testing
work=$(mktemp -d)
port=11161
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; echo "--- agent log"; cat "$work/agent.log" || true; echo "--- peer log"; cat "$work/peer.log" 2>/dev/null || true; exit 1; }

# wait_for FILE REGEX SECONDS: until a line of FILE matches (generous deadlines: never a timing claim)
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no line matching '$2' in $1 within $3 s"
    sleep 0.2
  done
}

start_peer() {
  "$testing/zvp_peer.py" --control "$work/peer.ctl" > "$work/peer.log" 2>&1 &
  pids+=($!)
  wait_for "$work/peer.log" "^zvp_peer: listening" 30
}

# The informsink line in the form the configuration rewrite writes it, so that the agent shows
# it accepts that form (an "&" in the community stays raw in the file).
start_agent() {
  "$testing/snmpd_agent" "$work/agent" $port "$module" "informsink 127.0.0.1:11162 pa&ss" > "$work/agent.log" 2>&1 &
  agent=$!
  pids+=($agent)
}

# The module as the agent sees it: both entry points and its soname.
nm -D --defined-only "$module" | grep -qw init_mibhost || fail "init_mibhost not exported"
nm -D --defined-only "$module" | grep -qw deinit_mibhost || fail "deinit_mibhost not exported"
readelf -d "$module" | grep -q 'SONAME.*\[libmibhost.so.1\]' || fail "soname is not libmibhost.so.1"
echo "checked: entry points exported, soname libmibhost.so.1"

case $case in
  peer)
    start_peer
    start_agent
    wait_for "$work/agent.log" "\[init_handlers_done:[0-9]+\]init handlers done" 120
    grep -q "^zvp_peer: client connected" "$work/peer.log" || fail "the module did not connect"
    grep -qF "Reading configuration from file $work/agent/snmpd.conf" "$work/agent.log" ||
      fail "the configuration given with -c was not read"
    [ "$(cat /tmp/mibhost_vers.txt)" = '""' ] || fail "version file content"
    snmpget -v2c -c public -r 3 -t 5 127.0.0.1:$port 1.3.6.1.2.1.1.3.0 > "$work/get.txt" 2>&1 ||
      { cat "$work/get.txt"; fail "the agent does not answer"; }
    ! grep -qiE "snmpd.conf: line [0-9]+: (error|warning)" "$work/agent.log" || fail "the agent refused a configuration line"
    echo "checked: connected, readiness alarm ran, -c file read, version file, agent answers, informsink form accepted"
    ;;
  nopeer)
    start_agent
    wait_for "$work/agent.log" "\[connect_wardend:[0-9]+\] Error starting ZVP NIX socket\.\.exit" 200
    status=0
    wait "$agent" || status=$?
    [ $status -eq 1 ] || fail "exit status $status, not 1"
    n=$(grep -cE "\[connect_wardend:[0-9]+\] Error connection ZVP NIX socket" "$work/agent.log")
    [ "$n" -eq 7 ] || fail "$n failed attempts logged, not 7"
    ! grep -q "init handlers done" "$work/agent.log" || fail "readiness after giving up"
    echo "checked: 7 attempts, give-up line, exit status 1"
    ;;
  late)
    # A link planted where the version file goes is not followed.
    echo planted > "$work/target"
    ln -s "$work/target" /tmp/mibhost_vers.txt
    start_agent
    until [ "$(grep -c "Error connection ZVP NIX socket" "$work/agent.log" 2>/dev/null)" -ge 6 ]; do
      kill -0 "$agent" 2>/dev/null || fail "the agent ended early"
      sleep 0.2
    done
    start_peer
    wait_for "$work/agent.log" "init handlers done" 120
    grep -q "^zvp_peer: client connected" "$work/peer.log" || fail "the module did not connect"
    ! grep -q "Error starting ZVP NIX socket" "$work/agent.log" || fail "gave up although the seventh attempt succeeded"
    [ "$(cat "$work/target")" = planted ] || fail "the version file followed a planted link"
    echo "checked: the seventh attempt connects and start-up carries on; no link followed"
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
