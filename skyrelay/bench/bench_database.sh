#!/usr/bin/env bash
# Stores and acknowledged-batch erases per second of skyrelay's uplink backlog, against a raw
# SQLite loop with the same statements, on this disk and on tmpfs.
#   skyrelay/bench/bench_database.sh [BUILD_DIR] [-- extra arguments of bench_database]
set -euo pipefail
build=${1:-${GW_BUILD_DIR:-build}}
shift $(( $# > 0 ? 1 : 0 ))
[ "${1:-}" = "--" ] && shift
bench="$build/skyrelay/bench/bench_database"
[ -x "$bench" ] || { echo "no $bench (configure with -DGW_BENCHMARKS=ON)" >&2; exit 2; }
disk=$(mktemp -d -p "$build")
shm=$(mktemp -d -p /dev/shm)
trap 'rm -rf "$disk" "$shm"' EXIT
"$bench" "$disk" "$shm" "$@"
