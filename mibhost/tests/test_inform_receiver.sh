#!/usr/bin/env bash
# test_inform_receiver.sh RECEIVER: the test management station answers INFORMs as told
# (run inside testing/inns; snmpinform of the snmp package is the sender).
set -euo pipefail
receiver=$1
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*"; cat "$work/recv.log"; exit 1; }

export MIBS="" MIBDIRS=/dev/null SNMP_PERSISTENT_DIR="$work/persist"
"$receiver" --listen udp:127.0.0.1:11162 --mode ack,refuse,drop,hold > "$work/recv.log" 2>&1 &
pid=$!
deadline=$((SECONDS + 30))
until grep -q "^inform_receiver: listening" "$work/recv.log"; do
  [ $SECONDS -lt $deadline ] || fail "receiver did not start"; sleep 0.2
done

send() { snmpinform -d -v2c -c "pa&ss" -r 0 -t "$1" 127.0.0.1:11162 "" 1.3.6.1.4.1.58213.0.1 1.3.6.1.4.1.58213.1.1.0 s "door" > "$work/send.log" 2>&1; }

# error-status of the response that snmpinform dumped (-d): snmpinform itself exits 0 on any
# response, so the status is read from the packet.
error_status() {
  python3 - "$work/send.log" <<'PY'
import re, sys
text = open(sys.argv[1]).read().split("Received", 1)[1]
data = bytes(int(h, 16) for line in text.splitlines()[1:] if re.match(r"^\d{4}: ", line)
             for h in re.split(r"\s{4,}", line[6:])[0].split())
def tlv(b, i):
    tag, n = b[i], b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[i:i + k], "big"); i += k
    return tag, i, n
_, i, _ = tlv(data, 0)                              # message
for _ in range(2):                                  # version, community
    _, j, n = tlv(data, i); i = j + n
tag, i, _ = tlv(data, i)                            # response PDU
assert tag == 0xA2, hex(tag)
_, j, n = tlv(data, i); i = j + n                   # request-id
_, j, n = tlv(data, i)
print(int.from_bytes(data[j:j + n], "big"))         # error-status
PY
}

send 30 || { cat "$work/send.log"; fail "acknowledged INFORM not answered"; }
[ "$(error_status)" = 0 ] || fail "acknowledgement carries an error status"
send 30 || { cat "$work/send.log"; fail "refused INFORM not answered"; }
[ "$(error_status)" = 5 ] || fail "refusal does not carry genErr"
# A dropped INFORM: the sender's own time-out is the only outcome, whatever its length.
if send 1; then fail "dropped INFORM reported as acknowledged"; fi
grep -qi "timeout" "$work/send.log" || { cat "$work/send.log"; fail "drop not seen as a time-out"; }

# A held INFORM is acknowledged once the receiver is told (SIGUSR1); the sender waits meanwhile.
send 60 & sender=$!
deadline=$((SECONDS + 30))
until grep -q "answer=hold" "$work/recv.log"; do
  [ $SECONDS -lt $deadline ] || fail "held INFORM not printed"; sleep 0.2
done
kill -USR1 "$pid"
wait "$sender" || { cat "$work/send.log"; fail "held INFORM not answered once released"; }
[ "$(error_status)" = 0 ] || fail "release does not acknowledge"

[ "$(grep -c '^inform_receiver: inform community=pa&ss answer=' "$work/recv.log")" -eq 4 ] || fail "four INFORMs not printed"
grep -q 'answer=ack .*58213.1.1.0="door"\|answer=ack .*58213\.1\.1\.0=STRING: "door"' "$work/recv.log" || fail "varbind not printed"
echo "checked: ack, refuse (error status), drop (time-out), hold (acknowledged when released), community and varbinds printed"
