#!/usr/bin/env bash
# skyrelay's CPU per uplink and its losses, stage by stage: the real skyrelay between the bench
# radiod (LoRa uplinks at a set rate on radiod's ZeroMQ publisher) and bench_sink (a GWMP network
# server in C++ that acknowledges everything at once), on loopback inside testing/inns.
#
#   skyrelay/bench/cpu.sh [BUILD_DIR]
#   env: SKYRELAY (the program to measure; default BUILD_DIR/skyrelay/skyrelay, so that an older
#        build can be measured beside it), RATES ("100 1000" uplinks/s), DURATION (20 s per
#        run), MODES ("off on": backlog off, and on with its file on a disk: a directory in the build tree), STRESS ("10000:60
#        20000:6": rate:seconds runs with the backlog off), TASKSET (e.g. "0,1": the CPUs that
#        skyrelay runs on), PERF (a path: perf record of each run into PATH.MODE.RATE)
#
# CPU time is skyrelay's own, every thread's (/proc/PID/task/*/schedstat, nanoseconds), from
# just before the first publication until the sink has had nothing for 3 s (its idle workers
# cost some tens of microseconds a second); per uplink it is that time over the
# uplinks published. Losses, per stage: published by radiod; missed (gaps in radiod's message
# ids: the subscription's queue), dropped and unacknowledged (skyrelay's statistics, through its
# control endpoint); delivered (distinct uplinks at the sink). "uncounted" are uplinks neither
# delivered nor counted by skyrelay.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="${1:-${GW_BUILD_DIR:-$source_dir/build}}"
build="$(cd "$build" && pwd)"
if [ "${GW_BENCH_INSIDE:-}" != 1 ]; then
  exec env GW_BENCH_INSIDE=1 GW_SOURCE_DIR="$source_dir" GW_BUILD_DIR="$build" \
    "$source_dir/testing/inns" -- "$0" "$build"
fi

skyrelay="${SKYRELAY:-$build/skyrelay/skyrelay}"
radiod="$build/skyrelay/bench/skyrelay_bench_radiod"
sink="$build/skyrelay/bench/skyrelay_bench_sink"
radioapi="$build/tools/radioapi/radioapi"
rates="${RATES-100 1000}"
duration="${DURATION:-20}"
modes="${MODES-off on}"
stress="${STRESS-10000:60 20000:6}"
work=$(mktemp -d /tmp/cpu-bench-XXXXXX)
# The backlog's file on a disk (a directory in the build tree), where a durable commit syncs.
disk=$(mktemp -d -p "$build" cpu-bench-XXXXXX)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$disk"
}
trap cleanup EXIT

configure() {  # configure DATABASE_ENABLE
  cat > "$work/skyrelay.toml" <<EOT
[gateway]
id = "0102030405060708"
[database]
enable = $1
limit.messages = 2000000
[gwmp]
node = "127.0.0.1"
period.statistics = 3600
[gwmp.service]
uplink = 1700
downlink = 1701
EOT
}

cpu_ns() {  # cpu_ns PID: nanoseconds on CPU of every thread
  local total=0 t
  for t in /proc/$1/task/*/schedstat; do
    read -r ns _ < "$t" 2>/dev/null || continue
    total=$((total + ns))
  done
  echo $total
}

statistic() {  # statistic NAME: from skyrelay's get_statistics, 0 when absent
  "$radioapi" --timeout 10000 call ipc:///var/run/lora/skyrelay get_statistics 2>/dev/null |
    awk -v name="\"$1\"" '$1 == "name:" && $2 == name { getline; print $2; found = 1 } END { if (!found) print 0 }'
}

run() {  # run MODE RATE SECONDS
  local mode=$1 rate=$2 seconds=$3 db=false
  [ "$mode" = on ] && db=true
  configure $db
  rm -f "$disk"/db.sqlite*
  local count=$((rate * seconds))
  "$sink" --idle 3 --wait $((seconds + 120)) > "$work/sink.out" &
  local sink_pid=$!
  children+=("$sink_pid")
  ${TASKSET:+taskset -c "$TASKSET"} "$skyrelay" -f -c "$work/skyrelay.toml" -p "$work/skyrelay.pid" \
    -s "$disk/db.sqlite" 2> "$work/skyrelay.log" &
  local sky=$!
  children+=("$sky")
  sleep 1
  if ! kill -0 $sky 2>/dev/null; then
    echo "skyrelay did not start:" >&2
    cat "$work/skyrelay.log" >&2
    return 1
  fi
  local before perf=
  before=$(cpu_ns $sky)
  if [ -n "${PERF:-}" ]; then
    perf record -q -g -p $sky -o "$PERF.$mode.$rate" > /dev/null 2>&1 &
    perf=$!
  fi
  "$radiod" --rate "$rate" --count "$count" --linger 5 > "$work/radiod.out"
  wait $sink_pid || true
  local after
  after=$(cpu_ns $sky)
  [ -z "$perf" ] || { kill -INT $perf; wait $perf || true; }
  local missed dropped unack
  missed=$(statistic uplink_missed); dropped=$(statistic uplink_dropped); unack=$(statistic uplink_unacknowledged)
  kill -TERM $sky; wait $sky 2>/dev/null || true
  local published delivered
  published=$(awk '{print $2}' "$work/radiod.out")
  delivered=$(awk '{print $2}' "$work/sink.out")
  awk -v m="$mode" -v r="$rate" -v p="$published" -v d="$delivered" -v mi="$missed" -v dr="$dropped" \
      -v un="$unack" -v ns=$((after - before)) 'BEGIN {
    lost = p - d; counted = mi + dr + un; unc = lost - counted; if (unc < 0) unc = 0
    printf "%-7s %7d %9d %9d %7d %7d %7d %9d %10.1f\n", m, r, p, d, mi, dr, un, unc, ns / 1000 / p }'
}

echo "backlog  rate/s published delivered  missed dropped unacked uncounted  cpu_us/uplink"
for mode in $modes; do
  for rate in $rates; do
    run "$mode" "$rate" "$duration"
  done
done
for s in $stress; do
  run off "${s%%:*}" "${s##*:}"
done
