#!/usr/bin/env bash
# test_mibhost_snmpd.sh CASE MODULE [RECEIVER|TESTPERF]: libmibhost loaded by the real snmpd, against
# testing/zvp_peer.py in wardend's place (run inside testing/inns; sync needs inns --wan).
#   sync       the module connects, logs in and answers wardend's login; the first wave of
#              requests goes out, again after the wait when its last answer is held back; the
#              second wave asks for the rows the first answers announced; "init module done";
#              the start-up INFORM reaches the informsink (RECEIVER acknowledges it) and
#              set_ranConnectionState="1" goes back; a file outside the exchange directory is
#              refused and kept; the agent answers GETs; stopreq ends the agent with status 0.
#   informs    (inns --wan) notifications and INFORMs, over four agent processes: an update
#              notification right after the handshake is kept in the backup file while the agent
#              still answers; SIGKILL. The next agent loads that file before anything rewrites it
#              and, while its start-up INFORM is held by RECEIVER, answers GETs and reports
#              nothing; once acknowledged it reports 1 and replays the killed agent's update
#              notification once; then the catalogue, one wardend notification per row: trap OID,
#              varbinds and their types in order. Three more agents: a dropped start-up INFORM is
#              sent again as configured, then reported as 0; a refused one is not reported, nor
#              is one without an informsink line (none sent).
#   examples   (inns --wan) the agent's clocks 100 times faster: INTEGRATION_TEST_ENABLE " 1x"
#              sends, every 60 s, the example notifications in their order (the two INFORMs
#              acknowledged and reported), then the eight alarms, then the deferred ones; "0", "2"
#              and unset send nothing of the kind (past the agent's first 65 s); the hello INFORM
#              goes out 900 s after the load with its varbinds, to the configured station although
#              a manager has SET another one without applying it, and is reported as acknowledged.
#   badlogin   wardend's login request with wrong credentials gets no answer and no
#              synchronisation; the link breaking then ends the agent with status 1.
#   lostlink   wardend stops reading during the start-up synchronisation: the next write of the
#              synchronisation fails and ends the agent with status 1, said once.
#   unsent     (inns --wan) wardend stops reading once the agent runs: a SET whose value cannot
#              reach it is answered commitFailed (not noError, and not left without an answer),
#              then the agent ends with status 1, said once.
#   malformed  a frame that is not XML ends the agent with status 1.
#   oversize   a frame longer than 5000 bytes ends the agent with status 1.
#   scalars    (inns --wan) the scalar objects: a walk of the enterprise subtree lists all 93;
#              30 walks side by side, while wardend sends the rows again, each see what a walk
#              alone sees; a table of SETs, each refused with its error status or sent to wardend
#              as its set_ message, in order, and nothing else sent; a GET shows a sent value only once
#              wardend echoes it; the secrets are never answered nor logged; applyChanges
#              rewrites the agent configuration and ends the agent with 0.
#   tables     (inns --wan) the tables: walk counts per table; spectrum SETs send the five
#              messages of the rows touched, from values pending per row; refused SETs send
#              nothing; operator texts escaped for XML; the versions rows follow a changing count
#              while walks run; a bulk walk of the 24 statistics slots completes, and a GET of
#              more than a datagram answers tooBig; SIGTERM ends the agent with 0.
#   attempts   nothing listens: seven attempts, the give-up line, status 1; and, beside it in a
#              namespace of its own, the stand-in appearing after the sixth failure: the seventh
#              attempt carries on (no link planted at the version file is followed).
set -euo pipefail
case=$1 module=$2 receiver=${3:-} testperf=${3:-}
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

# wait_more FILE REGEX COUNT SECONDS: until more than COUNT lines of FILE match (a later event
# of a kind seen before)
wait_more() {
  local deadline=$((SECONDS + $4))
  until [ "$(grep -cE -- "$2" "$1" 2>/dev/null)" -gt "$3" ]; do
    [ $SECONDS -lt $deadline ] || fail "no new line matching '$2' in $1 within $4 s"
    sleep 0.2
  done
}

start_peer() {
  "$testing/zvp_peer.py" --control "$work/peer.ctl" "$@" > "$work/peer.log" 2>&1 &
  pids+=($!)
  wait_for "$work/peer.log" "^zvp_peer: listening" 120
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
sink="informsink 127.0.0.1:11162 pa&ss"
start_agent() {
  "$testing/snmpd_agent" "$work/agent" $port "$module" ${sink:+"$sink"} "$@" > "$work/agent.log" 2>&1 &
  agent=$!
  pids+=($agent)
}

# expect_end STATUS [SECONDS]: the agent ends (by default within 60 s), with that status.
expect_end() {
  local status=0 deadline=$((SECONDS + ${2:-60}))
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

# The test management station (RECEIVER) on the informsink's address, answering INFORMs as MODE
# says; a running one is replaced.
recv=""
start_receiver() {  # MODE
  export MIBS="" MIBDIRS=/dev/null SNMP_PERSISTENT_DIR="$work/recv"
  if [ -n "$recv" ]; then kill "$recv"; wait "$recv" || true; fi
  "$receiver" --listen udp:127.0.0.1:11162 --mode "$1" > "$work/recv.log" 2>&1 &
  recv=$!
  pids+=($recv)
  wait_for "$work/recv.log" "^inform_receiver: listening" 120
}
# notify ATTRIBUTES: wardend pushes a notification element with them.
notify() { peer "send <?xml version=\"1.0\"?><zvp to=\"161\"><snmp feature=\"notifications\" $1 /></zvp>"; }
# The notification OIDs RECEIVER got, in order, without their prefix 1.3.6.1.4.1.58213 (1.0.1 ...).
received_oids() { grep -oE "OID: [a-z0-9.]*58213\.1\.[01]\.[0-9]+ " "$work/recv.log" | sed -E 's/.*58213\.//; s/ $//' | paste -sd ' '; }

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
    wait_for "$work/recv.log" "^inform_receiver: listening" 120
    start_peer --answer-all --hold statsList=1 --value spectrumsNumber=2 --value versionsNumber=3 \
      --value serialNumber=SN-42 --value statsList=1,2
    # An update notification a previous agent left pending: sent again after the start-up INFORM.
    echo '{"updateTransactionId": "T-old", "updateStatus": 300, "updateFailCause": "boot"}' > /tmp/backup_upd_notif.json
    # A hard link planted where the version file goes: the file it shares is not written.
    echo planted > /tmp/planted
    ln /tmp/planted /tmp/mibhost_vers.txt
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
    peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="notifications" id="0" spectrumNotificationExt="" /></zvp>'
    wait_for "$work/agent.log" "notify spectrumNotification extended, Error index 0 not valid" 30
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
    [ "$(cat /tmp/planted)" = planted ] || fail "the version file was written into a planted hard link"
    ! grep -qiE "snmpd.conf: line [0-9]+: (error|warning)" "$work/agent.log" || fail "the agent refused a configuration line"
    peer 'send <?xml version="1.0"?><stopreq />'
    expect_end 0
    echo "checked: file outside refused and kept, answer files consumed, agent answers, -c file read, version file (a planted hard link untouched); stopreq ends with 0"
    ;;
  scalars)
    E=1.3.6.1.4.1.58213
    snmp() { local tool=$1; shift; "$tool" -v2c -r 3 -t 5 -On "$@"; }
    # No informsink: the INFORM outcome would add set_ranConnectionState to what wardend receives
    # (a time-out after about 70 s, whenever a loaded run gets there).
    sink=""
    start_peer --answer-all --value versionsNumber=2 --value "versionsTableDescr=radiod 1.0" --value serialNumber=SN-42
    SNMPD_AGENT_DEBUG=vnx_configuration,vnx_management start_agent "rwcommunity private 127.0.0.1"
    wait_for "$work/agent.log" "init module done" 150

    snmp snmpwalk -c public 127.0.0.1:$port $E > "$work/walk.txt" || fail "walk failed"
    # Scalars are the instances .0 (no table has a row 0).
    n=$(grep -c "^\.$E\.[0-9.]*\.0 = " "$work/walk.txt")
    [ "$n" -eq 93 ] || { cat "$work/walk.txt"; fail "walk lists $n scalars, not 93"; }
    grep -qE "^\.$E\.2\.0 = Gauge32: 4$" "$work/walk.txt" || fail "interfaceVersion is not Unsigned32 4"
    grep -qE "^\.$E\.3\.0 = Hex-STRING: 53 4E 2D 34 32 00" "$work/walk.txt" || fail "serialNumber without its NUL"
    grep -qE "^\.$E\.1\.2\.8\.1\.0 = INTEGER: " "$work/walk.txt" || fail "temperatureCurrent is not an INTEGER"
    grep -qE "^\.$E\.1\.2\.1\.1\.0 = Gauge32: " "$work/walk.txt" || fail "cpuCurrent is not Unsigned32"
    grep -qE "^\.$E\.50\.14\.6\.3\.2\.0 = IpAddress: " "$work/walk.txt" || fail "defaultIp is not an IpAddress"
    grep -qE "^\.$E\.50\.14\.1\.0 = OPAQUE: ([0-9A-F]{2} ?){16}$" "$work/walk.txt" || fail "hashConfiguration is not 16 bytes"
    grep -qE "^\.$E\.50\.1\.500\.0 = (OPAQUE|\"\"|Opaque)" "$work/walk.txt" || fail "uidVersions answer"
    # Only a second module registers the test table (case tables).
    ! grep -q "^\.$E\.2000\." "$work/walk.txt" || fail "the test table is registered by the extension itself"
    echo "checked: walk of $E lists the 93 scalars with their syntaxes, and no test table"

    # Every walk sees every row while others run and wardend sends the counts, the versions rows
    # and the statistics slots again (the same values): 20 walks and 10 bulk walks side by side.
    snmp snmpwalk -c public 127.0.0.1:$port $E > "$work/alone.txt" || fail "walk failed"
    rm -f "$work/stop"
    refresher() {
      local k=0
      while [ ! -e "$work/stop" ]; do
        peer "send <?xml version=\"1.0\"?><zvp to=\"161\"><snmp feature=\"version\" get_versionsNumber=\"2\" /></zvp>"
        peer "send <?xml version=\"1.0\"?><zvp to=\"161\"><snmp feature=\"lanModules\" get_lanModulesNumber=\"8\" /></zvp>"
        for r in 1 2; do
          peer "send <?xml version=\"1.0\"?><zvp to=\"161\"><snmp feature=\"version\" id=\"$r\" get_versionsTableDescr=\"radiod 1.0\" /></zvp>"
        done
        # A file of its own each time: the agent takes (and deletes) each whole.
        # The content the stand-in answered for that slot.
        k=$((k + 1)) s=$((RANDOM % 24 + 1))
        printf 'content of statsSlot %s' $s > "/tmp/refreshed_slot.$k"
        peer "send <?xml version=\"1.0\"?><zvp to=\"161\" file=\"/tmp/refreshed_slot.$k\"><snmp feature=\"statistics\" id=\"$s\" get_statsSlot=\"\" /></zvp>"
      done
    }
    refresher & r=$!
    walks=()
    for i in $(seq 20); do snmp snmpwalk -c public 127.0.0.1:$port $E > "$work/walk.$i" 2>&1 & walks+=($!); done
    for i in $(seq 21 30); do snmp snmpbulkwalk -c public 127.0.0.1:$port $E > "$work/walk.$i" 2>&1 & walks+=($!); done
    wait "${walks[@]}" || fail "a walk failed"
    touch "$work/stop"; wait $r
    for i in $(seq 30); do
      cmp -s "$work/alone.txt" "$work/walk.$i" ||
        fail "walk $i of 30 differs from a walk alone: $(diff "$work/alone.txt" "$work/walk.$i" | head -c 600)"
    done
    echo "checked: 30 concurrent walks of $(wc -l < "$work/alone.txt") lines, each the same as a walk alone, while wardend sent the rows again"


    # OID below $E (instance .0 added), type, value, then the error status or the zvp message sent
    # (a regular expression of its snmp element); "ok": accepted, nothing sent.
    a254=$(printf 'a%.0s' $(seq 254)); a255=${a254}a
    amp=$(printf 'a%.0s' $(seq 252))'&'; amp_fits=$(printf 'a%.0s' $(seq 250))'&'
    in189=$(printf 'b%.0s' $(seq 189)); in190=${in189}b
    cases=(
      "50.14.2.1|u|1440|feature=\"configuration\" set_confDmRollbackTmoMn=\"1440\""
      "50.14.2.1|u|1441|badValue"
      "50.14.2.1|i|5|wrongType"
      "50.14.2.2|u|24|set_confDmStatsPeriod=\"24\""
      "50.14.2.2|u|25|badValue"
      "50.14.3.2.1|i|-255|set_confLanPwrThreshold=\"-255\""
      "50.14.3.2.1|i|256|badValue"
      "50.14.3.2.2|u|86401|badValue"
      "50.14.4.2.1|i|17|set_confTimePeriodRes=\"17\""
      "50.14.4.2.1|i|11|badValue"
      "50.14.4.2.1|i|18|badValue"
      "50.14.4.1|i|0|badValue"
      "50.14.6.3.1|i|2|set_confWanEthDhcp=\"2\""
      "50.14.4.2.2|s|a b|wrongValue"
      "50.14.4.2.2|s|ntp&x.org|set_confTimeNtp1=\"ntpJg==x.org\""
      "50.14.6.4.1|s|my net|set_confWanWlanSsid=\"bXkgbmV0\""
      "50.14.6.4.1|x|6101|wrongValue"
      "50.14.6.3.2|a|10.0.0.1|set_confWanEthDefaultIp=\"10.0.0.1\""
      "50.14.6.3.2|s|abcd|wrongType"
      "50.14.2.3|i|7|ok"
      "50.14.3.1|i|7|file=\"/tmp/configRadio\.[A-Za-z0-9]{6}\.gz\"><snmp feature=\"configuration\" set_confLanConfigRadio=\"\""
      "11.1|s|2026-12-17T10:00:00|feature=\"update\" set_updInstallDate=\"2026-12-17T10:00:00\""
      "11.1|s|2026-12-17T10:00:0|wrongLength"
      "11.1|s|2026-12-17T10:00:00-12345|wrongLength"
      "11.1|s||wrongLength"
      "11.1|s|2026-12-17 10:00:00|wrongValue"
      "11.2|s|http://h/a&b|set_updSourceFile=\"http://h/aJg==b\""
      "11.4|i|3|badValue"
      "11.4|i|2|set_updCommand=\"2\""
      "12.1|s|$a254|set_copySourceFileTransfer=\"$a254\""
      "12.1|s|$a255|wrongLength"
      "12.1|s|$amp_fits|set_copySourceFileTransfer=\"${amp_fits%&}Jg==\""
      "12.1|s|$amp|wrongLength"
      "12.3|i|3|badValue"
      "12.4|s|T-1|wrongValue"
      "12.5|i|1|feature=\"filexchange\" set_copyCommand=\"1\""
      "14.1|s|ls -l|feature=\"command\" set_commandInput=\"bHMgLWw=\""
      "14.1|s|$in189|set_commandInput=\"[A-Za-z0-9+/=]{252}\""
      "14.1|s|$in190|wrongLength"
      "14.4|i|0|badValue"
      "1.2.1.1|u|5|notWritable"
      "1.2.1.3|u|4294967295|set_confDmCpuThreshold=\"4294967295\""
      "1.2.1.4|u|1|wrongType"
      "1.2.7.3|i|-100|set_confDmRssiThreshold=\"-100\""
      "1.2.4.2|i|80000|set_confDmDoorThreshold=\"80000\""
      "1.2.4.2|i|80001|badValue"
      "1.2.4.2|i|-1|badValue"
      "1.2.5.2|i|3601|badValue"
      "10.1|i|16|ok"
      "10.1|i|5|badValue"
      "10.1|i|-1|badValue"
      "10.3|i|70000|wrongValue"
      "10.3|i|0|wrongValue"
      "10.3|i|65535|ok"
      "10.5|i|70000|wrongValue"
      "10.5|i|0|wrongValue"
      "10.5|i|-1|wrongValue"
      "10.6|i|0|badValue"
      "50.14.6.4.3|s|secret pass|set_confWanWlanPassword=\"c2VjcmV0IHBhc3M=\""
    )
    sent=()
    for c in "${cases[@]}"; do
      IFS='|' read -r o t v want <<< "$c"
      out=$(snmp snmpset -c private 127.0.0.1:$port "$E.$o.0" "$t" "$v" 2>&1) && status=ok || status=$(sed -nE 's/^Reason: \(?([A-Za-z]+).*/\1/p' <<< "$out")
      if [[ $want == *=* ]]; then sent+=("$want"); want=ok; fi
      [ "$status" = "$want" ] || fail "SET $o $t '${v:0:40}': $status, not $want ($out)"
    done
    # What wardend received, in order: exactly the accepted values, nothing of the refused ones.
    mapfile -t got < <(grep -E "^zvp_peer: received .*set_" "$work/peer.log")
    [ "${#got[@]}" -eq "${#sent[@]}" ] || fail "${#got[@]} set_ messages sent, not ${#sent[@]}"
    for i in "${!sent[@]}"; do
      grep -qE -- "${sent[$i]}" <<< "${got[$i]}" || fail "message $((i + 1)) is '${got[$i]}', not '${sent[$i]}'"
    done
    echo "checked: ${#cases[@]} SET cases: error statuses and the ${#sent[@]} messages sent in order"

    # The cache follows wardend's echo, not the SET.
    get() { snmp snmpget -c public 127.0.0.1:$port "$E.$1.0" | sed 's/^[^=]*= //'; }
    hash_before=$(get 50.14.1)
    [ "$(get 50.14.2.2)" = "Gauge32: 0" ] || fail "statsPeriod changed before wardend's echo"
    peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="configuration" set_confDmStatsPeriod="24" /></zvp>'
    n=0; until [ "$(get 50.14.2.2)" = "Gauge32: 24" ]; do [ $((n++)) -lt 100 ] || fail "echo not applied"; sleep 0.2; done
    [ "$(get 50.14.1)" != "$hash_before" ] || fail "hashConfiguration did not follow statsPeriod"
    [ "$(get 10.1)" = "INTEGER: 16" ] || fail "addressType not stored at once"
    [ "$(get 10.6)" = "INTEGER: 0" ] || fail "applyChanges does not read 0"
    echo "checked: a GET shows the value once echoed; hashConfiguration follows; local values stored at once"

    # Secrets: written, never answered, never logged.
    snmp snmpset -c private 127.0.0.1:$port "$E.10.4.0" s 'sec&ret' > /dev/null || fail "community SET refused"
    snmp snmpset -c private 127.0.0.1:$port "$E.10.2.0" s 127.0.0.1 "$E.10.3.0" i 11162 "$E.10.5.0" i 11170 > /dev/null ||
      fail "management SET refused"
    [[ "$(get 10.4)" =~ ^Hex-STRING:\ 00\ ?$ ]] || fail "community answered: $(get 10.4)"
    [ "$(get 50.14.6.4.3)" = '""' ] || fail "WLAN pass phrase answered: $(get 50.14.6.4.3)"
    grep -q "vnx_configuration: Snmp Set Request (SET_ACTION), passwordWlan" "$work/agent.log" || fail "the module's traces are off"
    ! grep -qE "secret pass|c2VjcmV0IHBhc3M|sec&ret|secJg==ret" "$work/agent.log" || fail "a secret in the agent's log"
    echo "checked: community and WLAN pass phrase never answered, never logged (with the module's traces on)"

    snmp snmpset -c private 127.0.0.1:$port "$E.10.6.0" i 1 > /dev/null || fail "applyChanges refused"
    wait_for "$work/peer.log" 'received .*feature="configuration" set_confWanManagementApplyChanges="1"' 30
    expect_end 0
    grep -qE "^informsink .*127\.0\.0\.1.*11162 sec&ret$" "$work/agent/snmpd.conf" || { cat "$work/agent/snmpd.conf"; fail "informsink not rewritten"; }
    grep -qE "^agentAddress .*:11170$" "$work/agent/snmpd.conf" || { cat "$work/agent/snmpd.conf"; fail "agentAddress not rewritten"; }
    echo "checked: applyChanges rewrote informsink and agentAddress and ended the agent with 0"
    ;;
  tables)
    E=1.3.6.1.4.1.58213
    snmp() { local tool=$1; shift; "$tool" -v2c -r 3 -t 5 -On "$@"; }
    slot=$(head -c 12000 /dev/zero | tr '\0' 'S')
    # No management station: an INFORM nobody answers would time out after about 70 s and report
    # set_ranConnectionState among the messages checked below, whenever a loaded run gets there.
    sink=""
    start_peer --answer-all --value versionsNumber=3 --value "versionsTableDescr=v 1" --value lanModulesNumber=2 \
      --value "statsSlot=$slot"
    start_agent "rwcommunity private 127.0.0.1" "dlmod mibhost_testperf $(readlink -f "$testperf")"
    wait_for "$work/agent.log" "init module done" 150

    # Table OID, instances a walk lists (rows x readable columns) once the synchronisation is done.
    for c in "13.1 64" "50.1.3 3" "50.13.2 120" "50.14.6.1 6" "50.14.6.2.5 60" "50.15.2 24"; do
      set -- $c
      n=$(snmp snmpwalk -c public 127.0.0.1:$port "$E.$1" | grep -c "^\.$E\.$1\.1\.")
      [ "$n" -eq "$2" ] || fail "walk of $1 lists $n instances, not $2"
    done
    # The test table, registered by the second module: 1000 descriptions, each with its NUL.
    snmp snmpbulkwalk -c public 127.0.0.1:$port "$E.2000" > "$work/perf.txt" || fail "walk of the test table failed"
    n=$(grep -c "^\.$E\.2000\.1\.2\.[0-9]* = " "$work/perf.txt")
    [ "$n" -eq 1000 ] || fail "the test table lists $n rows, not 1000"
    grep -qE "^\.$E\.2000\.1\.2\.1000 = Hex-STRING: 44 65 73 63 72 20 31 30 30 30 00 *$" "$work/perf.txt" ||
      fail "row 1000 of the test table: $(tail -n 1 "$work/perf.txt")"
    echo "checked: walk counts spectrum 64, versions 3, LAN radios 120, WAN priority 6, operator 60, statistics 24, test 1000"

    sets() { grep -E "^zvp_peer: received .*set_" "$work/peer.log" | sed 's/.*<snmp //; s/ \/><\/zvp>$//'; }
    # expect_sets N LINE...: the next messages wardend received are exactly these.
    seen=0
    expect_sets() {
      local want=("$@") got
      n=0; until [ "$(sets | wc -l)" -ge $((seen + ${#want[@]})) ]; do [ $((n++)) -lt 100 ] || break; sleep 0.1; done
      mapfile -t got < <(sets | tail -n +$((seen + 1)))
      [ "${#got[@]}" -eq "${#want[@]}" ] || fail "${#got[@]} messages, not ${#want[@]}: ${got[*]}"
      for i in "${!want[@]}"; do [ "${got[$i]}" = "${want[$i]}" ] || fail "message '${got[$i]}', not '${want[$i]}'"; done
      seen=$((seen + ${#want[@]}))
    }
    spectrum() {  # row tid duration file modem command
      printf '%s\n' "feature=\"spectrum\" id=\"$1\" set_spectrumsTableTransactionId=\"$2\"" \
        "feature=\"spectrum\" id=\"$1\" set_spectrumsTableDuration=\"$3\"" \
        "feature=\"spectrum\" id=\"$1\" set_spectrumsTableDestinationFilename=\"$4\"" \
        "feature=\"spectrum\" id=\"$1\" set_spectrumsTableModemId=\"$5\"" \
        "feature=\"spectrum\" id=\"$1\" set_spectrumsTableCommand=\"$6\""
    }
    set_ok() { snmp snmpset -c private 127.0.0.1:$port "$@" > /dev/null || fail "SET $* refused"; }
    set_refused() {  # status OID TYPE VALUE...
      local want=$1; shift
      out=$(snmp snmpset -c private 127.0.0.1:$port "$@" 2>&1) && fail "SET $* accepted"
      grep -q "$want" <<< "$out" || fail "SET $*: $out, not $want"
    }
    S=$E.13.1.1
    set_ok $S.6.3 i 1
    mapfile -t m < <(spectrum 3 "" 0 "" "" 1); expect_sets "${m[@]}"
    set_ok $S.2.1 u 600
    mapfile -t m < <(spectrum 1 "" 600 "" "" 0); expect_sets "${m[@]}"
    set_ok $S.6.2 i 1
    mapfile -t m < <(spectrum 2 "" 0 "" "" 1); expect_sets "${m[@]}"
    set_ok $S.6.5 i 2 $S.4.5 s M0D3M $S.3.5 s 'ftp://h/r&s' $S.2.5 u 30 $S.5.5 s T.5
    mapfile -t m < <(spectrum 5 T.5 30 'ftp://h/rJg==s' M0D3M 2); expect_sets "${m[@]}"
    set_refused wrongValue $S.6.5 i 3
    set_refused wrongLength $S.3.5 s "$(head -c 255 /dev/zero | tr '\0' a)"
    set_refused wrongValue $S.4.5 s 'M-1'
    set_refused wrongValue $S.6.5 i 1 $S.4.5 s 'M-1'
    set_refused noCreation $S.6.9 i 1
    set_refused genError $S.7.2 i 1
    set_refused wrongType $S.2.2 i 1
    O=$E.50.14.6.2.5.1
    set_ok $O.4.4 s 'ap<n>"x"&y' $O.2.4 s 2a8
    expect_sets 'feature="configuration" id="4" set_confWanOperatorTableAPN="ap&lt;n&gt;&quot;x&quot;&amp;y"' \
      'feature="configuration" id="4" set_confWanOperatorTableMCC="2a8"'
    set_refused wrongLength $O.2.4 s 2080
    set_refused noCreation $O.2.11 s 208
    set_ok $O.6.1 s 'op pass'
    expect_sets 'feature="configuration" id="1" set_confWanOperatorTablePassword="op pass"'
    [ "$(snmp snmpget -c public 127.0.0.1:$port $O.6.1 | sed 's/.*= //')" = '""' ] || fail "operator password answered"
    ! grep -q "op pass" "$work/agent.log" || fail "operator password logged"
    set_ok $E.50.14.6.1.1.2.2 i -1
    expect_sets 'feature="configuration" id="2" set_confWanInterfacesPriorityTable="-1"'
    set_refused wrongType $E.50.14.6.1.1.2.2 s 1
    echo "checked: spectrum rows send their five messages from values pending per row; refused SETs send nothing; operator and priority one message per varbind, XML-escaped; password never answered or logged"

    # The versions rows follow the count while walks run.
    V=$E.50.1.3
    walker() { while [ ! -e "$work/stop" ]; do snmp snmpwalk -c public 127.0.0.1:$port $V > /dev/null 2>&1 || echo fail; done > "$work/walker.$1"; }
    walker 1 & w1=$!; walker 2 & w2=$!
    for k in 15 0 7 15 1 12 0 5; do
      peer "send <?xml version=\"1.0\"?><zvp to=\"161\"><snmp feature=\"version\" get_versionsNumber=\"$k\" /></zvp>"
      n=0; until [ "$(snmp snmpwalk -c public 127.0.0.1:$port $V | grep -c "^\.$V\.1\.2\.")" -eq "$k" ]; do
        [ $((n++)) -lt 100 ] || fail "versions rows did not follow $k"; sleep 0.1
      done
    done
    touch "$work/stop"; wait $w1 $w2
    ! grep -q fail "$work/walker.1" "$work/walker.2" || fail "a walk failed while the rows changed"
    echo "checked: versions rows followed 15 0 7 15 1 12 0 5 while two walkers ran"

    T=$E.50.15.2.1.2
    n=$(snmp snmpbulkwalk -c public 127.0.0.1:$port $T | grep -c "^\.$T\.[0-9]* = OPAQUE")
    [ "$n" -eq 24 ] || fail "bulk walk of the statistics slots gave $n, not 24"
    out=$(snmp snmpget -c public 127.0.0.1:$port $T.1 $T.2 $T.3 $T.4 $T.5 $T.6 2>&1) && fail "72000 bytes answered"
    grep -q tooBig <<< "$out" || fail "six slots of 12000 bytes: $out, not tooBig"
    echo "checked: bulk walk of 24 slots of 12000 bytes completes; an answer beyond a datagram is tooBig"

    # The agent stopped as a service is stopped: its own closing of the link is no broken link.
    kill -TERM "$agent"
    expect_end 0
    # Everything the agent wrote has been read once the peer saw the link close.
    wait_for "$work/peer.log" "^zvp_peer: client gone" 30
    expect_sets
    ;;
  informs)
    export MIBS="" MIBDIRS=/dev/null SNMP_PERSISTENT_DIR="$work/recv"
    backup_holds() { grep -q "\"$1\"" /tmp/backup_upd_notif.json 2>/dev/null; }
    # The first statistics-list request unanswered: the first agent never finishes its start-up.
    start_peer --answer-all --hold statsList=1 --value serialNumber=SN-42 --value deviceType=GW \
      --value updTransactionId=U-1 --value spectrumsNumber=8
    start_agent
    wait_for "$work/peer.log" 'received .*<authsocket res="ok" />' 60
    notify 'get_updTransactionId="T-kill" get_updStatus="7" get_updFailCause="" updateNotificationExt=""'
    n=0; until backup_holds T-kill; do [ $((n++)) -lt 150 ] || fail "update notification not kept in the backup file"; sleep 0.2; done
    snmpget -v2c -c public -r 3 -t 5 127.0.0.1:$port 1.3.6.1.2.1.1.3.0 > /dev/null || fail "the agent froze behind a deferred notification"
    ! grep -q "init module done" "$work/agent.log" || fail "the first agent finished its start-up"
    kill -KILL "$agent"; wait "$agent" || true
    echo "checked: update notification right after the handshake kept in the backup file, agent answering; SIGKILL"

    # The start-up INFORM held until the test releases it (the agent's own retries outlast that).
    start_receiver hold
    SNMPD_AGENT_DEBUG=vnx_notifications start_agent
    wait_more "$work/peer.log" 'received .*<authsocket res="ok" />' 1 60
    notify 'get_updTransactionId="T-new" get_updStatus="3" get_updFailCause="" updateNotificationExt=""'
    wait_for "$work/recv.log" "answer=hold .*58213\.1\.0\.1 .*58213\.10\.5\.0=INTEGER: $port" 150
    snmpget -v2c -c public -r 3 -t 5 127.0.0.1:$port 1.3.6.1.2.1.1.3.0 > /dev/null || fail "no answer while the INFORM is pending"
    # The new notification went out and removed the file before the start-up INFORM's outcome:
    # what is replayed now can only come from the file as it was at load.
    wait_for "$work/recv.log" "58213\.1\.0\.16 .*58213\.11\.3\.0=Hex-STRING: 54 2D 6E 65 77 00 " 30
    n=0; until [ ! -e /tmp/backup_upd_notif.json ]; do [ $((n++)) -lt 150 ] || fail "backup file left after its send"; sleep 0.2; done
    [ "$(count 'set_ranConnectionState')" -eq 0 ] || fail "an outcome reported while the INFORM is pending"
    kill -USR1 "$recv"
    wait_for "$work/peer.log" 'received .*set_ranConnectionState="1"' 60
    wait_for "$work/recv.log" "58213\.1\.0\.16 .*58213\.11\.3\.0=Hex-STRING: 54 2D 6B 69 6C 6C 00 .*58213\.11\.5\.0=INTEGER: 7 " 30
    n=0; until [ ! -e /tmp/backup_upd_notif.json ]; do [ $((n++)) -lt 150 ] || fail "replayed backup file left"; sleep 0.2; done
    [ "$(grep -c 'sending update transactionId T-kill' "$work/agent.log")" -eq 1 ] || fail "the killed agent's notification not replayed once"
    echo "checked: GET answered and nothing reported while the start-up INFORM is pending; acknowledged: 1; backup read at load replayed once, file removed"

    # The catalogue: wardend's notification, trap OID, then the varbinds after snmpTrapOID.0 as
    # OID=type (texts: text) and a value the trap must carry.
    common="2.0=Gauge32 3.0=text 4.0=INTEGER 5.0=text"
    alarm="=Gauge32 =INTEGER =Gauge32 =INTEGER"
    copy="12.4.0=text 12.6.0=INTEGER 12.7.0=text"
    command="14.3.0=text 14.5.0=INTEGER 14.6.0=text"
    update="11.3.0=text 11.5.0=INTEGER 11.6.0=text"
    spectrum() { echo "13.1.1.4.$1=text 13.1.1.5.$1=text 13.1.1.7.$1=INTEGER 13.1.1.8.$1=text"; }
    alarm() { local i=1 out=""; for t in $2; do out+=" 1.2.$1.$i.0$t"; i=$((i + 1)); done; echo "${out# }"; }
    catalogue=(
      'powerLost=""|1.0.10||'
      'networkEvent=""|1.0.9||'
      'previousConfigRestoration=""|1.0.11||'
      'automaticSystemRestoration=""|1.0.4||'
      'automaticSystemRestorationFactory=""|1.0.5||'
      "fileTransferNotification=\"\"|1.0.6|$copy|"
      "get_copyTransactionId=\"C-1\" get_copyStatus=\"200\" get_copyFailCause=\"x\" fileTransferNotificationExt=\"\"|1.0.6|$copy|12.6.0=INTEGER: 200 "
      "fileTransferNotificationAborted=\"\"|1.0.7|$copy|"
      "specificCommandNotification=\"\"|1.0.12|14.2.0=OPAQUE $command|"
      "get_commandTransactionId=\"K-1\" get_commandStatus=\"255\" get_commandFailCause=\"x\" specificCommandNotificationExt=\"\"|1.0.12|$command|14.5.0=INTEGER: 255 "
      "specificCommandNotificationAborted=\"\"|1.0.13|14.2.0=OPAQUE $command|"
      "id=\"3\" spectrumNotification=\"\"|1.0.14|$(spectrum 3)|"
      "id=\"8\" get_spectrumsTableTransactionId=\"S-8\" get_spectrumsTableModemId=\"M8\" get_spectrumsTableStatus=\"9\" get_spectrumsTableFailCause=\"x\" spectrumNotificationExt=\"\"|1.0.14|$(spectrum 8)|13.1.1.4.8=Hex-STRING: 4D 38 00 .*13.1.1.7.8=INTEGER: 9 "
      "id=\"2\" spectrumNotificationAborted=\"\"|1.0.15|$(spectrum 2)|"
      "updateNotification=\"\"|1.0.16|$update|11.3.0=Hex-STRING: 55 2D 31 00 "
      "updateNotificationAborted=\"\"|1.0.17|$update|"
      "cpuAlarm=\"1\"|1.1.1|$(alarm 1 "$alarm")|1.2.1.2.0=INTEGER: 1 "
      "diskSystemAlarm=\"0\"|1.1.2|$(alarm 2 "$alarm")|1.2.2.2.0=INTEGER: 2 "
      "diskUserAlarm=\"1\"|1.1.3|$(alarm 3 "$alarm")|"
      "doorEvent=\"2\"|1.1.4|$(alarm 4 "=INTEGER =INTEGER")|1.2.4.1.0=INTEGER: 2 "
      "gpsAlarm=\"1\"|1.1.5|$(alarm 5 "=INTEGER =INTEGER")|"
      "ramAlarm=\"1\"|1.1.6|$(alarm 6 "$alarm")|"
      "rssiAlarm=\"1\"|1.1.7|$(alarm 7 "=INTEGER =INTEGER =INTEGER =INTEGER")|"
      "temperatureAlarm=\"1\"|1.1.8|$(alarm 8 "=INTEGER =INTEGER =INTEGER =INTEGER")|"
    )
    trap_line="OID: [a-z0-9.]*58213\.1\.[01]\.[0-9]+ "
    seen=$(grep -cE "$trap_line" "$work/recv.log" || true)
    for c in "${catalogue[@]}"; do
      IFS='|' read -r attributes trap own value <<< "$c"
      notify "$attributes"
      wait_more "$work/recv.log" "$trap_line" "$seen" 30
      seen=$((seen + 1))
      line=$(grep -E "$trap_line" "$work/recv.log" | tail -n 1)
      got=$(grep -oE "58213\.[0-9.]+=(\"|[A-Za-z0-9-]+)" <<< "$line" | sed -E 's/^58213\.//; s/=(Hex-STRING|STRING|")$/=text/' | paste -sd ' ')
      [[ $line =~ OID:\ [a-z0-9.]*58213\.${trap//./\\.}\  ]] || fail "$attributes: not trap $trap: $line"
      [ "$got" = "$common${own:+ $own}" ] || fail "$attributes: varbinds '$got', not '$common${own:+ $own}'"
      [ -z "$value" ] || grep -qE -- "58213\.$value" <<< "$line" || fail "$attributes: no '$value' in $line"
    done
    # What the agent logs of wardend's notifications, by kind.
    for line in "notify powerLost received, send SNMP inform or trap" "notify updateNotification received" \
      "notify networkEvent received with value , send SNMP inform or trap" \
      "notify fileTransferNotificationExt, send SNMP inform or trap" \
      "notify spectrumNotificationExt, index 8 received, send SNMP inform or trap" \
      "notify diskSystemAlarm received with val 2, send SNMP inform or trap"; do
      grep -qF "$line" "$work/agent.log" || fail "no log line '$line'"
    done
    echo "checked: ${#catalogue[@]} wardend notifications: trap OIDs, varbinds and types in order, values of the messages, log lines"
    peer 'send <?xml version="1.0"?><stopreq />'
    expect_end 0

    # Outcome of the start-up INFORM: receiver mode (none: no informsink line), conf lines, what
    # wardend is told, the agent's line.
    outcomes=('drop|[snmp] timeout 1|[snmp] retries 1|set_ranConnectionState="0"|Timeout: No Response'
      'refuse||||Error in packet' 'none||||no valid session')
    for c in "${outcomes[@]}"; do
      IFS='|' read -r mode timeout retries told logged <<< "$c"
      if [ "$mode" = none ]; then sink=""; else start_receiver "$mode"; fi
      before=$(count 'set_ranConnectionState') gone=$(count '^zvp_peer: client gone')
      start_agent ${timeout:+"$timeout"} ${retries:+"$retries"}
      wait_for "$work/agent.log" "vnx_send_inform: $logged" 60
      if [ -n "$told" ]; then
        wait_for "$work/peer.log" "received .*$told" 60
        # The first send and the one retry the configuration allows.
        [ "$(grep -c "answer=drop .*58213\.10\.5\.0=" "$work/recv.log")" -eq 2 ] || fail "dropped INFORM not sent twice"
      fi
      peer 'send <?xml version="1.0"?><stopreq />'
      expect_end 0
      # All the agent wrote has been read once the peer saw it go.
      wait_more "$work/peer.log" '^zvp_peer: client gone' "$gone" 30
      [ "$(count 'set_ranConnectionState')" -eq $((before + (${#told} > 0))) ] || fail "$mode: outcome reported wrongly"
      echo "checked: start-up INFORM $mode: ${told:-nothing} reported"
    done
    ;;
  examples)
    # The agent's clocks run $speed times faster (testing/snmpd_agent), so its 60 s and 900 s
    # alarms come within seconds; an INFORM's time-out stays several seconds in real time.
    speed=100
    export SNMPD_AGENT_SPEED=$speed
    start_peer --answer-all --value serialNumber=SN-42 --value doorState=2 --value gpsStatus=1
    uptime() { snmpget -v2c -c public -r 3 -t 5 -Oqvt 127.0.0.1:$port 1.3.6.1.2.1.1.3.0 2>/dev/null || echo 0; }
    # One pass of the integration-test mode: the example notifications in their order (the
    # INFORMs nsNotifyStart and hello among them), the eight alarms, then the deferred ones.
    # The three runs of a pass, each in its order: the notifications sent at once, the alarms
    # (their own alarm, due with the first) and the deferred ones (run after the alarm callbacks).
    # How the runs interleave is up to the agent's loop on a loaded machine.
    at_once="1.0.1 1.0.10 1.0.8 1.0.9 1.0.11 1.0.6 1.0.7 1.0.14 1.0.15 1.0.12 1.0.13"
    alarms="1.1.1 1.1.2 1.1.3 1.1.4 1.1.5 1.1.6 1.1.7 1.1.8"
    deferred="1.0.4 1.0.5 1.0.16 1.0.17"
    pass="$at_once $alarms $deferred"
    # has_pass: some window of the received notifications, starting at a pass's first, holds
    # exactly one pass, each of its three runs in order.
    has_pass() {
      received_oids | python3 -c '
import sys
got, runs = sys.stdin.read().split(), [r.split() for r in sys.argv[1:]]
n = sum(len(r) for r in runs)
for i in range(len(got) - n + 1):
    w = got[i:i + n]
    if w[0] == runs[0][0] and all([o for o in w if o in r] == r for r in runs):
        sys.exit(0)
sys.exit(1)' "$at_once" "$alarms" "$deferred"
    }
    hello="58213\.1\.0\.8 .*58213\.2\.0=Gauge32: 4 .*58213\.3\.0=Hex-STRING: 53 4E 2D 34 32 00 .*58213\.5\.0=\"\" [a-z0-9.]*58213\.1\.2\.4\.1\.0=INTEGER: 2 [a-z0-9.]*58213\.1\.2\.5\.1\.0=INTEGER: 1$"
    # INTEGRATION_TEST_ENABLE ("unset": not in the environment) | example passes every 60 s
    rows=(' 1x|on' '0|off' '2|off' 'unset|off')
    for row in "${rows[@]}"; do
      IFS='|' read -r value mode <<< "$row"
      [ "$mode" = on ] && export SNMPD_AGENT_DEBUG=vnx_notifications || unset SNMPD_AGENT_DEBUG
      if [ "$value" = unset ]; then unset INTEGRATION_TEST_ENABLE; else export INTEGRATION_TEST_ENABLE="$value"; fi
      start_receiver ack
      told=$(count 'set_ranConnectionState="1"') gone=$(count '^zvp_peer: client gone')
      start_agent "[snmp] timeout $((5 * speed))" "[snmp] retries 1" "rwcommunity private 127.0.0.1"
      wait_for "$work/agent.log" "init module done" 60
      if [ "$mode" = on ]; then
        deadline=$((SECONDS + 60))
        until has_pass; do
          [ $SECONDS -lt $deadline ] || fail "'$value': no pass '$pass' in '$(received_oids)'"
          sleep 0.2
        done
        grep -qE "$hello" "$work/recv.log" || fail "'$value': hello INFORM varbinds"
        grep -qE "58213\.1\.0\.16 .*58213\.11\.3\.0=Hex-STRING: 74 72 61 6E 73 49 64 54 65 73 74 00 .*58213\.11\.5\.0=INTEGER: 1 " \
          "$work/recv.log" || fail "'$value': update notification of the pass"
        grep -qE "58213\.1\.0\.14 .*58213\.13\.1\.1\.8\.1=" "$work/recv.log" || fail "'$value': spectrum notification not of row 1"
        # The builders' trace of what they send.
        for line in "sending doorOpened trap " "sending cpuAlarm trap$" "sending door current state 2" \
          "sending gps current status 1" "sending update status 1" "sending file transfer failCause " \
          "sending spectrum modemId " "sending command output with [0-9]+ len begining with 0x" \
          "sending command transactionId " "sending cpu alarm state 2" "sending door state current 2"; do
          grep -qE "vnx_notifications: $line" "$work/agent.log" || fail "'$value': no trace '$line'"
        done
        # The start-up INFORM, then the pass's two INFORMs, each acknowledged and reported.
        wait_more "$work/peer.log" 'received .*set_ranConnectionState="1"' $((told + 2)) 30
      else
        # Past the agent's first 60 s: a notification from wardend then shows what went out before.
        deadline=$((SECONDS + 60))
        until [ "$(uptime)" -ge 6500 ]; do
          [ $SECONDS -lt $deadline ] || fail "'$value': the agent's uptime did not pass 65 s"
          sleep 0.2
        done
        notify 'get_copyTransactionId="MARK" get_copyStatus="1" get_copyFailCause="" fileTransferNotificationExt=""'
        wait_for "$work/recv.log" "58213\.1\.0\.6 .*4D 41 52 4B 00" 30
        # However long the way here took on a loaded machine, only the start-up INFORM came before
        # the mark; the hello (every 900 s, 9 s here) is no example and may have come too.
        [ "$(received_oids | sed -E 's/ ?1\.0\.8//g; s/^ //')" = "1.0.1 1.0.6" ] ||
          fail "'$value': notifications '$(received_oids)' with the example passes off"
      fi
      if [ "$value" = unset ]; then
        # A manager changes the management station without applying it: the running agent keeps
        # sending its INFORMs where it was configured to.
        set_mgm() { snmpset -v2c -c private -r 3 -t 5 127.0.0.1:$port "$@" > /dev/null || fail "SET $* refused"; }
        set_mgm 1.3.6.1.4.1.58213.10.3.0 i 11199 1.3.6.1.4.1.58213.10.2.0 s 127.0.0.2 1.3.6.1.4.1.58213.10.4.0 s other
        [ "$(snmpget -v2c -c public -r 3 -t 5 -Oqv 127.0.0.1:$port 1.3.6.1.4.1.58213.10.3.0)" = 11199 ] ||
          fail "managerPort not stored at once"
        # The hello, 900 s after the load, to the configured station, acknowledged and reported.
        wait_for "$work/recv.log" "inform community=pa&ss answer=ack .*$hello" 60
        [ "$(received_oids | sed -E 's/ ?1\.0\.8//g; s/^ //')" = "1.0.1 1.0.6" ] ||
          fail "notifications '$(received_oids)' up to the hello"
        ticks=$(grep -E "$hello" "$work/recv.log" | head -n 1 | sed -nE 's/.*\.6\.1\.2\.1\.1\.3\.0=Timeticks: \(([0-9]+)\).*/\1/p')
        [ "$ticks" -ge 90000 ] || fail "hello at $ticks ticks, before 900 s"
        wait_more "$work/peer.log" 'received .*set_ranConnectionState="1"' $((told + 1)) 30
        [ "$(count 'set_ranConnectionState="0"')" -eq 0 ] || fail "an INFORM went where the manager's unapplied SET said"
      fi
      peer 'send <?xml version="1.0"?><stopreq />'
      expect_end 0
      wait_more "$work/peer.log" '^zvp_peer: client gone' "$gone" 30
      echo "checked: INTEGRATION_TEST_ENABLE='$value': example passes $mode ($SECONDS s)"
    done
    echo "checked: the hello 900 s after the load: trap OID, varbinds, acknowledged and reported"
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
  lostlink)
    # No answers: the first wave waits for its statistics-list answer and is written again.
    start_peer
    start_agent
    wait_for "$work/peer.log" "received .*get_statsList=" 60
    # The link breaks under the agent's writes while its receive side still looks open: only the
    # failed write can tell (the repeated first wave, about 30 s later).
    peer deaf
    expect_end 1 150
    n=$(grep -c "link to wardend lost" "$work/agent.log" || true)
    [ "$n" -eq 1 ] || fail "the lost link said $n times, not once"
    ! grep -q "Restarting connection" "$work/agent.log" || fail "the agent went on after the lost link"
    echo "checked: a write failing during the synchronisation ends the agent with 1, said once"
    ;;
  unsent)
    E=1.3.6.1.4.1.58213
    sink=""
    start_peer --answer-all
    start_agent "rwcommunity private 127.0.0.1"
    wait_for "$work/agent.log" "init module done" 150
    peer deaf
    out=$(snmpset -v2c -r 0 -t 60 -c private 127.0.0.1:$port "$E.50.14.2.2.0" u 24 2>&1) && status=ok ||
      status=$(sed -nE 's/^Reason: \(?([A-Za-z]+).*/\1/p' <<< "$out")
    [ "$status" = commitFailed ] || fail "a SET that reached nobody answered '${status:-$out}', not commitFailed"
    expect_end 1
    n=$(grep -c "link to wardend lost" "$work/agent.log" || true)
    [ "$n" -eq 1 ] || fail "the lost link said $n times, not once"
    [ "$(count 'received .*set_confDmStatsPeriod')" -eq 0 ] || fail "the value reached the stand-in after all"
    echo "checked: a SET whose value could not be written to wardend answers commitFailed; the agent then ends with 1"
    ;;
  malformed|oversize)
    start_peer
    start_agent
    wait_for "$work/peer.log" "received .*get_serialNumber=" 60
    if [ "$case" = malformed ]; then
      # A pass phrase in the frame: the frame is logged, never the pass phrase.
      peer 'send <?xml version="1.0"?><zvp to="161"><snmp feature="configuration" get_confWanWlanPassword="c2VjcmV0"></zvp>'
      expect_end 1
      grep -q "Parse error at line" "$work/agent.log" || fail "no parse error logged"
      grep -qF 'ZVP RX::<?xml version="1.0"?><zvp to="161"><snmp feature="configuration" get_confWanWlanPassword=""></zvp>==' \
        "$work/agent.log" || fail "the rejected frame is not logged"
      ! grep -q "c2VjcmV0" "$work/agent.log" || fail "a pass phrase logged"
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
    # The stand-in listens from the start under another name, and takes the socket's name in one
    # step after the sixth failure: a slow start of the stand-in cannot miss the seventh attempt.
    start_peer --socket /tmp/zvp_waiting
    start_agent
    until [ "$(grep -c "Error connection ZVP NIX socket" "$work/agent.log" 2>/dev/null)" -ge 6 ]; do
      kill -0 "$agent" 2>/dev/null || fail "the agent ended early"
      sleep 0.2
    done
    mv /tmp/zvp_waiting /tmp/zvpsocketlocal
    wait_for "$work/agent.log" "init handlers done" 300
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
