#!/usr/bin/env bash
# Forwarder benchmark: the real skyrelay between a radiod that publishes LoRa uplinks at a set
# rate and the GWMP test network server, on loopback inside testing/inns.
#
#   skyrelay/bench/forwarder.sh [BUILD_DIR]
#   env: RATES ("500 2000 5000"), COUNT (10000), BACKLOG (100000; 0 skips the drain run),
#        FILL_RATE (1000 uplinks/s while the backlog fills)
#
# For each rate, with the backlog off and on: delivered uplinks per second, losses, duplicates
# and the p50/p99 latency from publication to receipt by the network server. Then the drain: a
# backlog of BACKLOG stored uplinks (stored while the server is silent) and the time until the
# server has every one of them and the backlog is empty.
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
radiod="$build/skyrelay/tests/skyrelay_bench_radiod"
netserver="$source_dir/testing/netserver"
rates="${RATES:-500 2000 5000}"
count="${COUNT:-10000}"
backlog="${BACKLOG:-100000}"
work=$(mktemp -d /tmp/forwarder-bench-XXXXXX)
children=()
cleanup() { for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

configure() {  # configure DATABASE_ENABLE LIMIT
  cat > "$work/skyrelay.toml" <<EOF
[gateway]
id = "0102030405060708"
[database]
enable = $1
limit.messages = $2
[gwmp]
node = "127.0.0.1"
period.statistics = 3600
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
  "$skyrelay" -f -c "$work/skyrelay.toml" -p "$work/skyrelay.pid" -s "$work/db.sqlite" 2> "$work/skyrelay.log" &
  sky=$!
  children+=("$sky")
}

stop_all() {
  kill -TERM "$sky" 2>/dev/null || true; wait "$sky" 2>/dev/null || true
  "$netserver" ctl quit > /dev/null || true; wait "$ns" 2>/dev/null || true
}

stored() { sqlite3 -readonly -cmd ".timeout 5000" "$work/db.sqlite" "SELECT count(*) FROM messages" 2>/dev/null || echo -1; }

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

wait_delivered() {  # wait_delivered EXPECTED TIMEOUT [SINCE]
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    n=$(analyse "$1" "${3:-0}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["delivered"])')
    [ "$n" -ge "$1" ] && return 0
    sleep 1
  done
  return 1
}

echo "rate/s backlog delivered lost duplicates delivered/s p50_ms p99_ms"
for rate in $rates; do
  for db in false true; do
    configure "$db" $((count + 1000))
    start_netserver
    start_skyrelay
    "$radiod" --rate "$rate" --count "$count" --linger 1 > "$work/radiod.out"
    wait_delivered "$count" 60 || true
    sleep 1
    result=$(analyse "$count")
    stop_all
    python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(sys.argv[2], sys.argv[3], r["delivered"], r["lost"], r["duplicates"], r["per_second"], r["p50_ms"], r["p99_ms"])' \
      "$result" "$rate" "$db"
  done
done

if [ "$backlog" -gt 0 ]; then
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
