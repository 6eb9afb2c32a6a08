#!/usr/bin/env bash
# Forwarder benchmark: the real skyrelay between a radiod that publishes LoRa uplinks at a set
# rate and the GWMP test network server, on loopback inside testing/inns.
#
#   skyrelay/bench/forwarder.sh [BUILD_DIR]
#   env: RATES ("1000 3000 5000 6000" uplinks/s), DURATION (15 s of publication per run),
#        MODES ("off disk tmpfs": backlog off, and on with the file on a disk (a directory in
#        the build tree) or on tmpfs (/tmp inside testing/inns)),
#        COOLDOWN (10 ms, database.delay.cooldown), DATAGRAM (60000 bytes, gwmp.limit.datagram),
#        BACKLOG (100000; 0 skips the drain run), FILL_RATE (1000 uplinks/s while it fills)
#
# For each rate, with the backlog off and on (on each disk): the rate offered by the publisher,
# the uplinks stored in the backlog and their rate, the uplinks delivered to the network server
# and their rate, the uplinks lost (published, never delivered), duplicates, and the p50/p99
# latency from publication to receipt by the network server. Losses are counted at the network
# server once the backlog has drained (or nothing more arrived for 15 s). With the backlog off
# every uplink is a datagram of its own, and above a few thousand per second the Python test
# network server drops datagrams in its socket buffer: such losses are the server's. Then the drain: a backlog of BACKLOG stored uplinks
# (stored while the server is silent) and the time until the server has every one of them and
# the backlog is empty.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="${1:-${GW_BUILD_DIR:-$source_dir/build}}"
build="$(cd "$build" && pwd)"
if [ "${GW_BENCH_INSIDE:-}" != 1 ]; then
  exec env GW_BENCH_INSIDE=1 GW_SOURCE_DIR="$source_dir" GW_BUILD_DIR="$build" \
    "$source_dir/testing/inns" -- "$0" "$build"
fi

skyrelay="$build/skyrelay/skyrelay"
radiod="$build/skyrelay/bench/skyrelay_bench_radiod"
netserver="$source_dir/testing/netserver"
rates="${RATES:-1000 3000 5000 6000}"
duration="${DURATION:-15}"
modes="${MODES:-off disk tmpfs}"
backlog="${BACKLOG:-100000}"
work=$(mktemp -d /tmp/forwarder-bench-XXXXXX)
disk=$(mktemp -d -p "$build" forwarder-bench-XXXXXX)
database="$work/db.sqlite"
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$disk"
}
trap cleanup EXIT

configure() {  # configure DATABASE_ENABLE LIMIT
  cat > "$work/skyrelay.toml" <<EOF
[gateway]
id = "0102030405060708"
[database]
enable = $1
limit.messages = $2
delay.cooldown = ${COOLDOWN:-10}
[gwmp]
node = "127.0.0.1"
period.statistics = 3600
limit.datagram = ${DATAGRAM:-60000}
[gwmp.service]
uplink = 1700
downlink = 1701
EOF
}

start_netserver() {
  rm -f "$work/ns.jsonl"
  "$netserver" serve --log "$work/ns.jsonl" "$@" > "$work/ns.out" 2>&1 &
  ns=$!
  children+=("$ns")
  "$netserver" ctl --wait 10 ping > /dev/null
}

start_skyrelay() {
  rm -f "$database" "$database-journal"
  "$skyrelay" -f -c "$work/skyrelay.toml" -p "$work/skyrelay.pid" -s "$database" 2> "$work/skyrelay.log" &
  sky=$!
  children+=("$sky")
}

stop_all() {
  kill -TERM "$sky" 2>/dev/null || true; wait "$sky" 2>/dev/null || true
  "$netserver" ctl quit > /dev/null || true; wait "$ns" 2>/dev/null || true
}

stored() { sqlite3 -readonly -cmd ".timeout 5000" "$database" "SELECT count(*) FROM messages" 2>/dev/null || echo -1; }
# Uplinks ever stored (row keys are never reused; the file is fresh for every run).
stored_ever() {
  sqlite3 -readonly -cmd ".timeout 5000" "$database" \
    "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), 0)" 2>/dev/null || echo 0
}

# Counts distinct payload ids in the netserver log (after an optional time); prints JSON.
analyse() {  # analyse EXPECTED [SINCE]
  python3 - "$work/ns.jsonl" "$1" "${2:-0}" <<'EOF'
import base64, json, struct, sys
path, expected, since = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
seen, latencies, first, last = {}, [], None, None
for line in open(path):
    e = json.loads(line)
    if e["dir"] != "in" or e["type"] != "PUSH_DATA" or e["t"] < since:
        continue
    body = e["body"] or {}
    for rxpk in body.get("rxpk", []):
        data = base64.b64decode(rxpk["data"])
        ident, published = struct.unpack_from("<IQ", data, 9)
        seen[ident] = seen.get(ident, 0) + 1
        if seen[ident] == 1:
            latencies.append(e["t"] - published / 1e9)
        first = e["t"] if first is None else first
        last = e["t"]
latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else float("nan")
span = (last - first) if first is not None and last > first else float("nan")
print(json.dumps({"delivered": len(seen), "lost": expected - len(seen),
                  "duplicates": sum(n - 1 for n in seen.values()),
                  "per_second": round(len(seen) / span, 1) if span == span else None,
                  "p50_ms": round(pct(0.5), 2), "p99_ms": round(pct(0.99), 2),
                  "first": first, "last": last}))
EOF
}

wait_delivered() {  # wait_delivered EXPECTED TIMEOUT [SINCE]; gives up after 15 s without progress
  local deadline=$((SECONDS + $2)) previous=-1 progress=$SECONDS
  while [ $SECONDS -lt $deadline ] && [ $((SECONDS - progress)) -lt 15 ]; do
    n=$(analyse "$1" "${3:-0}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["delivered"])')
    [ "$n" -ge "$1" ] && return 0
    [ "$n" != "$previous" ] && previous=$n && progress=$SECONDS
    sleep 1
  done
  return 1
}

echo "offered/s backlog published stored stored/s delivered lost duplicates delivered/s p50_ms p99_ms"
for rate in $rates; do
  count=$(python3 -c "print(int($rate * $duration))")
  for mode in $modes; do
    db=true
    case $mode in
      off) db=false; database="$work/db.sqlite" ;;
      disk) database="$disk/db.sqlite" ;;
      *) database="$work/db.sqlite" ;;
    esac
    configure "$db" $((count + 1000))
    start_netserver
    start_skyrelay
    "$radiod" --rate "$rate" --count "$count" --linger 1 > "$work/radiod.out" &
    publisher=$!
    # The moment the stored count last grew, polled while the uplinks come in and until it
    # stays put for two seconds after the publisher is done.
    last=0; last_change=$(date +%s.%N); steady=0
    while [ "$db" = true ]; do
      now=$(stored_ever)
      if [ "$now" != "$last" ]; then last=$now; last_change=$(date +%s.%N); steady=0
      elif ! kill -0 "$publisher" 2>/dev/null; then steady=$((steady + 1)); [ $steady -ge 8 ] && break
      fi
      sleep 0.25
    done
    wait "$publisher"
    wait_delivered "$count" 300 || true
    sleep 1
    result=$(analyse "$count")
    stop_all
    # bench_radiod: "published N in S s from T" (T: Unix time of the first publication).
    python3 -c '
import json, sys
r = json.loads(sys.argv[1]); words = open(sys.argv[2]).read().split()
published, took, start = int(words[1]), float(words[3]), float(words[6])
stored, last = int(sys.argv[4]), float(sys.argv[5])
stored_rate = "-" if sys.argv[3] == "off" else "%.0f" % (stored / max(last - start, took))
print("%.0f" % (published / took), "off" if sys.argv[3] == "off" else "on-" + sys.argv[3], published,
      "-" if sys.argv[3] == "off" else stored, stored_rate, r["delivered"], r["lost"], r["duplicates"],
      r["per_second"], r["p50_ms"], r["p99_ms"])' \
      "$result" "$work/radiod.out" "$mode" "$last" "$last_change"
  done
done

if [ "$backlog" -gt 0 ]; then
  database="$work/db.sqlite"
  configure true $((backlog + 1000))
  start_netserver --no-ack-push
  start_skyrelay
  fill_start=$SECONDS
  "$radiod" --rate "${FILL_RATE:-1000}" --count "$backlog" --linger 1 > "$work/radiod.out"
  # Stored once the count stops growing (uplinks the subscriber could not take are lost).
  previous=-1
  while [ "$(stored)" != "$previous" ]; do previous=$(stored); sleep 3; done
  filled=$(stored)
  echo "backlog of $filled stored in $((SECONDS - fill_start)) s (of $backlog published)"
  t0=$(date +%s.%N)
  "$netserver" ctl ack push on > /dev/null
  wait_delivered "$filled" 1200 "$t0" || echo "drain incomplete"
  deadline=$((SECONDS + 60))
  while [ "$(stored)" -gt 0 ] && [ $SECONDS -lt $deadline ]; do sleep 0.5; done
  t1=$(date +%s.%N)
  result=$(analyse "$filled" "$t0")
  stop_all
  python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print("drain of %s: %.1f s (%s delivered, %s lost, %s duplicates, %.0f/s)" % (sys.argv[2], float(sys.argv[4]) - float(sys.argv[3]), r["delivered"], r["lost"], r["duplicates"], r["delivered"] / (float(sys.argv[4]) - float(sys.argv[3]))))' \
    "$result" "$filled" "$t0" "$t1"
fi
