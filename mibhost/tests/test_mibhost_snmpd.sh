#!/usr/bin/env bash
# test_mibhost_snmpd.sh CASE MODULE [RECEIVER]: libmibhost loaded by the real snmpd, against
# testing/zvp_peer.py in wardend's place (run inside testing/inns; sync needs inns --wan).
#   sync       the module connects, logs in and answers wardend's login; the first wave of
#              requests goes out, again after the wait when its last answer is held back; the
#              second wave asks for the rows the first answers announced; "init module done";
#              the start-up INFORM reaches the informsink (RECEIVER acknowledges it) and
#              set_ranConnectionState="1" goes back; a file outside the exchange directory is
#              refused and kept; the agent answers GETs; stopreq ends the agent with status 0.
#   badlogin   wardend's login request with wrong credentials gets no answer and no
#              synchronisation; the link breaking then ends the agent with status 1.
#   malformed  a frame that is not XML ends the agent with status 1.
#   oversize   a frame longer than 5000 bytes ends the agent with status 1.
#   attempts   nothing listens: seven attempts, the give-up line, status 1; and, beside it in a
#              namespace of its own, the stand-in appearing after the sixth failure: the seventh
#              attempt carries on (no link planted at the version file is followed).
set -euo pipefail
case=$1 module=$2 receiver=${3:-}
testing=${GW_SOURCE_DIR:?}/testing
work=$(mktemp -d)
port=11161
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL($case): $*"
  [ -n "${MIBHOST_TEST_KEEP:-}" ] && cp -r "$work" "$MIBHOST_TEST_KEEP"
  for f in agent peer recv; do echo "--- $f log"; tail -n 80 "$work/$f.log" 2>/dev/null || true; done
  exit 1
}

# wait_for FILE REGEX SECONDS: until a line of FILE matches (generous deadlines: never a timing claim)
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qE -- "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "no line matching '$2' in $1 within $3 s"
    sleep 0.2
  done
}

start_peer() {
  "$testing/zvp_peer.py" --control "$work/peer.ctl" "$@" > "$work/peer.log" 2>&1 &
  pids+=($!)
  wait_for "$work/peer.log" "^zvp_peer: listening" 30
}

# peer COMMAND: one command on the stand-in's control socket.
peer() {
  python3 - "$work/peer.ctl" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode("latin-1") + b"\n")
answer = s.makefile().readline().strip()
sys.exit(0 if answer == "ok" else "peer: " + answer)
PY
}

# The informsink line in the form the configuration rewrite writes it, so that the agent shows
# it accepts that form (an "&" in the community stays raw in the file).
start_agent() {
  "$testing/snmpd_agent" "$work/agent" $port "$module" "informsink 127.0.0.1:11162 pa&ss" > "$work/agent.log" 2>&1 &
  agent=$!
  pids+=($agent)
}

# expect_end STATUS: the agent ends, with that status.
expect_end() {
  local status=0 deadline=$((SECONDS + 60))
  while kill -0 "$agent" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || fail "the agent did not end"
    sleep 0.2
  done
  wait "$agent" || status=$?
  # A sanitizer report also ends the agent with 1: it must not pass for the expected end.
  ! grep -q "Sanitizer" "$work/agent.log" || fail "sanitizer report"
  [ $status -eq "$1" ] || fail "exit status $status, not $1"
}

count() { grep -cE -- "$1" "$work/peer.log" || true; }

case $case in
  sync)
    # The module as the agent sees it: both entry points and its soname.
    nm -D --defined-only "$module" | grep -qw init_mibhost || fail "init_mibhost not exported"
    nm -D --defined-only "$module" | grep -qw deinit_mibhost || fail "deinit_mibhost not exported"
    nm -D --defined-only "$module" | grep -qw data_station || fail "data_station not exported"
    readelf -d "$module" | grep -q 'SONAME.*\[libmibhost.so.1\]' || fail "soname is not libmibhost.so.1"
    export MIBS="" MIBDIRS=/dev/null SNMP_PERSISTENT_DIR="$work/recv"
    "$receiver" --listen udp:127.0.0.1:11162 --mode ack > "$work/recv.log" 2>&1 &
    pids+=($!)
    wait_for "$work/recv.log" "^inform_receiver: listening" 30
    start_peer --answer-all --hold statsList=1 --value spectrumsNumber=2 --value versionsNumber=3 \
      --value serialNumber=SN-42 --value statsList=1,2
    # An update notification a previous agent left pending: sent again after the start-up INFORM.
    echo '{"updateTransactionId": "T-old", "updateStatus": 300, "updateFailCause": "boot"}' > /tmp/backup_upd_notif.json
    start_agent
    wait_for "$work/peer.log" "^zvp_peer: login accepted" 60
    wait_for "$work/peer.log" 'received .*<authsocket res="ok" />' 60
    # The first wave, unanswered at its end, goes out again after its wait.
    wait_for "$work/peer.log" "received .*get_statsList=" 60
    wait_for "$work/agent.log" "init module done" 150
    [ "$(count 'received .*get_serialNumber=')" -eq 2 ] || fail "the first wave did not go out twice"
    first=$(awk '/received .*get_serialNumber=/ {n++} n == 1 && /received .*get_/ {c++} END {print c}' "$work/peer.log")
    [ "$first" -eq 75 ] || fail "first wave of $first requests, not 75"
    [ "$(count 'id="2" get_spectrumsTableFailCause=')" -eq 1 ] || fail "spectrum row 2 not requested"
    [ "$(count 'id="3" get_spectrumsTable')" -eq 0 ] || fail "a spectrum row beyond the count requested"
    [ "$(count 'get_versionsTableDescr=')" -eq 3 ] || fail "not 3 version rows requested"
    [ "$(count 'get_statsSlot=')" -eq 24 ] || fail "not 24 statistics slots requested"
    [ "$(count 'id="8" get_lanModulesTable')" -eq 15 ] || fail "LAN row 8 not requested"
    wait_for "$work/recv.log" "inform community=pa&ss answer=ack .*58213\.1\.0\.1 .*58213\.10\.5\.0=INTEGER: $port" 60
    grep -qE '58213\.3\.0=Hex-STRING: 53 4E 2D 34 32 00' "$work/recv.log" || fail "serial number not sent with its NUL"
    wait_for "$work/peer.log" 'received .*set_ranConnectionState="1"' 60
    echo "checked: login both ways, first wave of 75 sent twice, rows by the counts, init module done, start-up INFORM acknowledged and reported"
    wait_for "$work/recv.log" 'answer=ack .*58213\.1\.0\.16 .*58213\.11\.3\.0=Hex-STRING: 54 2D 6F 6C 64 00 .*58213\.11\.5\.0=INTEGER: 44 ' 60
    n=0; until [ ! -e /tmp/backup_upd_notif.json ]; do [ $((n++)) -lt 150 ] || fail "backup file left after its send"; sleep 0.2; done
    peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="notifications" cpuAlarm="1" /></zvp>'
    wait_for "$work/recv.log" 'answer=ack .*58213\.1\.1\.1 .*58213\.1\.2\.1\.2\.0=INTEGER: 1 ' 60
    peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="notifications" get_updTransactionId="T-new" get_updStatus="3" get_updFailCause="" updateNotificationExt="" /></zvp>'
    wait_for "$work/recv.log" 'answer=ack .*58213\.1\.0\.16 .*58213\.11\.3\.0=Hex-STRING: 54 2D 6E 65 77 00 .*58213\.11\.5\.0=INTEGER: 3 ' 60
    peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="notifications" id="9" spectrumNotification="" /></zvp>'
    wait_for "$work/agent.log" "notify spectrumNotification, Error index 9 not valid" 30
    echo "checked: pending update notification replayed after the start-up INFORM (status 300 as 44) and its file removed; cpuAlarm and updateNotificationExt traps; spectrum row 9 refused"

    echo outside > /var/lib/outside
    peer 'send <?xml version="1.0"?><zvp to="161" file="/var/lib/outside"><snmp feature="command" get_commandOutput="" /></zvp>'
    wait_for "$work/agent.log" "/var/lib/outside is not directly in /tmp: refused" 30
    [ "$(cat /var/lib/outside)" = outside ] || fail "a file outside the exchange directory was touched"
    ! ls /tmp/zvp_peer_* 2>/dev/null || fail "files of the answers were left behind"
    snmpget -v2c -c public -r 3 -t 5 127.0.0.1:$port 1.3.6.1.2.1.1.3.0 > "$work/get.txt" 2>&1 ||
      { cat "$work/get.txt"; fail "the agent does not answer"; }
    grep -qF "Reading configuration from file $work/agent/snmpd.conf" "$work/agent.log" ||
      fail "the configuration given with -c was not read"
    [ "$(cat /tmp/mibhost_vers.txt)" = '""' ] || fail "version file content"
    ! grep -qiE "snmpd.conf: line [0-9]+: (error|warning)" "$work/agent.log" || fail "the agent refused a configuration line"
    peer 'send <?xml version="1.0"?><stopreq />'
    expect_end 0
    echo "checked: file outside refused and kept, answer files consumed, agent answers, -c file read, version file; stopreq ends with 0"
    ;;
  badlogin)
    start_peer --login intruder
    start_agent
    wait_for "$work/agent.log" "login request of wardend refused" 60
    wait_for "$work/agent.log" "init handlers done" 60
    [ "$(count 'received .*res="ok"')" -eq 0 ] || fail "a wrong login was answered"
    [ "$(count 'received .*get_')" -eq 0 ] || fail "synchronisation after a wrong login"
    peer close
    expect_end 1
    grep -q "forcing snmpd stop" "$work/agent.log" || fail "no stop line"
    echo "checked: wrong login unanswered, no synchronisation; broken link ends with 1"
    ;;
  malformed|oversize)
    start_peer
    start_agent
    wait_for "$work/peer.log" "received .*get_serialNumber=" 60
    if [ "$case" = malformed ]; then
      peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="system"></zvp>'
      expect_end 1
      grep -q "Parse error at line" "$work/agent.log" || fail "no parse error logged"
    else
      peer "raw $(python3 -c 'print("78" * 5001)')" || true  # the agent may end before taking it all
      expect_end 1
      grep -q "frame over 5000 bytes" "$work/agent.log" || fail "no protocol error logged"
    fi
    echo "checked: $case frame ends the agent with 1"
    ;;
  nopeer)
    start_agent
    wait_for "$work/agent.log" "\[connect_wardend:[0-9]+\] Error starting ZVP NIX socket\.\.exit" 200
    expect_end 1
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
  attempts)
    # Both wait out the same seven attempts: side by side, each in its own namespaces.
    "$testing/inns" -- "$0" nopeer "$module" > "$work/nopeer.out" 2>&1 & a=$!
    "$testing/inns" -- "$0" late "$module" > "$work/late.out" 2>&1 & b=$!
    sa=0 sb=0
    wait $a || sa=$?
    wait $b || sb=$?
    cat "$work/nopeer.out" "$work/late.out"
    [ $sa -eq 0 ] && [ $sb -eq 0 ] || exit 1
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
