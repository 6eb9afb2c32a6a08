#!/usr/bin/env bash
# skyrelay as a program: command line, configuration failures, daemonising, PID file, control
# endpoint through radioapi, and the stop on SIGTERM. Runs inside testing/inns.
set -euo pipefail

if [ "${GW_INNS_INSIDE:-}" != "1" ] && [ -z "${SKYRELAY_IN_NS:-}" ]; then
  export SKYRELAY_IN_NS=1
  # A PID namespace of its own: the daemons started here end with the script, also when a
  # failing step ends it before their stop.
  exec "$GW_SOURCE_DIR/testing/inns" --pid -- "$0" "$@"
fi

skyrelay="$GW_BUILD_DIR/skyrelay/skyrelay"
# A loaded sanitizer run may answer late: every call waits up to 30 s.
radioapi_bin="$GW_BUILD_DIR/tools/radioapi/radioapi"
radioapi() { "$radioapi_bin" --timeout 30000 "$@"; }
control=ipc:///var/run/lora/skyrelay
pidfile=/var/run/lora/skyrelay.pid
work=$(mktemp -d)
mkdir -p /var/lib/skyrelay  # the backlog's directory, as the package installs it
failures=0

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

now_ms() { date +%s%3N; }

# The deadlines are generous: a sanitizer build on two loaded cores starts and stops slowly.
wait_for_file() {  # wait_for_file PATH: up to 30 s
  local deadline=$((SECONDS + 30))
  until [ -s "$1" ]; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.05; done
}

gone() {  # gone PID: no such process, or a zombie left for its new parent to reap
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

wait_gone() {  # wait_gone PID: up to 30 s
  local deadline=$((SECONDS + 30))
  until gone "$1"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.01; done
}

only_daemon() {  # only_daemon PID: no skyrelay but PID runs (the test's PID namespace), up to 30 s
  local deadline=$((SECONDS + 30)) p others
  while :; do
    others=0
    for p in $(pgrep -x skyrelay); do [ "$p" = "$1" ] || gone "$p" || others=1; done
    [ $others -eq 0 ] && return 0
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# --version and -h
out=$("$skyrelay" --version); status=$?
check "--version prints the version" [ "$out" = "skyrelay 1.4.0" ]
check "--version exits 0" [ $status -eq 0 ]
out=$("$skyrelay" -h)
for text in "-c, --config FILE" "Use the given configuration file." "-f, --foreground" \
    "Do not run in background." "-p, --pidfile" "Specify PID file" "-s, --sqlitefile" \
    "Specify sqlite file" "-v, --verbose" "Turn on verbose output." "--version" \
    "Print version string and exit." "-h, --help" "Print this help message and exit."; do
  check "help names \"$text\"" grep -qF -- "$text" <<< "$out"
done
out=$("$skyrelay" -h --version)
check "-h wins over --version" grep -qF "Print this help message" <<< "$out"
set +e
"$skyrelay" --no-such-option > "$work/out" 2> "$work/err"; status=$?
set -e
check "an unknown option exits 1" [ $status -eq 1 ]
check "an unknown option prints the help on standard error" grep -qF "Use the given configuration file." "$work/err"

# A bad configuration file ends the process before daemonising: status 1, no PID file.
printf 'gwmp.node = \n' > "$work/bad.toml"
printf 'gwmp.node = "localhost"\n[gwmp.service]\nuplink = 1700\ndownlink = 1701\n' > "$work/good.toml"
set +e
"$skyrelay" -c "$work/good.toml" "$work/bad.toml" > "$work/out" 2> "$work/err"; status=$?
set -e
check "bad TOML exits 1" [ $status -eq 1 ]
check "bad TOML leaves no PID file" [ ! -e "$pidfile" ]
check "bad TOML is named at critical" grep -qF "<2> Failed to parse configuration file: $work/bad.toml" "$work/err"
check "bad TOML reports the reader's message" grep -qF "<3> Failed to parse file: " "$work/err"
printf 'database.limit.messages = -1\n' > "$work/range.toml"
set +e
"$skyrelay" -f "$work/range.toml" > "$work/out" 2> "$work/err"; status=$?
set -e
check "a value out of range exits 1" [ $status -eq 1 ]
check "a value out of range is named with its file and place" grep -qF "<3> Failed to parse \"database.limit.messages\": -1 in $work/range.toml:1:27 is negative, expected an integer from 0 to 4294967295" "$work/err"
check "and the file is named at critical" grep -qF "<2> Failed to parse configuration file: $work/range.toml" "$work/err"

# Files are read in command-line order, -c and positional alike; three -v reach debug.
printf 'gwmp.timeout = 4\n' > "$work/a.toml"
set +e
"$skyrelay" -f -vvv -c "$work/a.toml" "$work/good.toml" "$work/bad.toml" "$work/a.toml" > "$work/out" 2> "$work/err"
set -e
check "files are read in command-line order" diff <(grep -o 'Parsing configuration file: .*' "$work/err") \
  <(printf 'Parsing configuration file: %s\n' "$work/a.toml" "$work/good.toml" "$work/bad.toml")
check "three -v let the debug records through" grep -qF '<7> Configuring "gwmp.timeout" with 4 sec' "$work/err"
set +e
"$skyrelay" -f -vv "$work/a.toml" "$work/bad.toml" > "$work/out" 2> "$work/err"
set -e
check "two -v stop at info" bash -c "grep -qF '<6> Parsing configuration file' '$work/err' && ! grep -qF '<7>' '$work/err'"

# What users get wrong is refused at the start, and named: the network server's ports, a folder
# given as the configuration file, a backlog in a folder that does not exist.
printf '[gwmp]\nnode = "localhost"\n[gwmpp.service]\nuplink = 1700\n' > "$work/noports.toml"
set +e
"$skyrelay" -f -p "$work/noports.pid" -c "$work/noports.toml" > "$work/out" 2> "$work/err"; status=$?
set -e
check "without the ports it exits 1" [ $status -eq 1 ]
check "without the ports it names the key" grep -qF '<2> Missing "gwmp.service.uplink" in the configuration' "$work/err"
check "a misspelt table is told with its file" grep -qF "<4> Ignoring unknown table \"gwmpp\" in $work/noports.toml:3:" "$work/err"
check "without the ports nothing starts" bash -c "! grep -qF 'Starting skyrelay' '$work/err'"
set +e
"$skyrelay" -f -p "$work/dir.pid" -c "$work" > "$work/out" 2> "$work/err"; status=$?
set -e
check "a folder as the configuration file exits 1" [ $status -eq 1 ]
check "a folder as the configuration file is named" grep -qF "<3> Failed to parse file: $work is not a regular file" "$work/err"
set +e
"$skyrelay" -f -p "$work/db.pid" -s /nonexistent/backlog/database.sqlite -c "$work/good.toml" > "$work/out" 2> "$work/err"; status=$?
set -e
check "a backlog in a missing folder exits 1" [ $status -eq 1 ]
check "a backlog in a missing folder names the path" grep -qF "Failed to connect database: unable to open database file: /nonexistent/backlog/database.sqlite (folder /nonexistent/backlog: No such file or directory)" "$work/err"

# Daemonised: the parent exits 0, the daemon holds the PID file and answers its control endpoint.
"$skyrelay" -c "$work/good.toml"
check "the daemon writes its PID file" wait_for_file "$pidfile"
daemon=$(cat "$pidfile")
check "the PID file holds a running process id without newline" \
  bash -c "[ \"\$(od -An -c '$pidfile' | tr -d ' ')\" = \"\$(echo -n $daemon | od -An -c | tr -d ' ')\" ] && kill -0 $daemon"
check "the daemon runs in a session of its own" [ "$(awk '{print $6}' /proc/$daemon/stat)" != "$(awk '{print $6}' /proc/$$/stat)" ]
deadline=$((SECONDS + 30))
until [ -S /var/run/lora/skyrelay ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
out=$(radioapi call $control get_version)
check "get_version answers skyrelay 1.4.0" grep -qF 'version: "skyrelay 1.4.0"' <<< "$out"
out=$(radioapi call $control set_verbosity 'level: DEBUG')
check "set_verbosity answers OK" [ "$out" = "status: OK" ]
out=$(radioapi call $control get_statistics)
check "get_statistics answers OK" grep -q "^status: OK" <<< "$out"
check "get_statistics carries eighteen entries" [ "$(grep -c '^statistics {' <<< "$out")" -eq 18 ]
check "get_statistics carries the filter text" grep -qF 'string: "[ [00000000, FFFFFFFF] ]\n"' <<< "$out"
set +e
out=$(radioapi call $control scan_start); status=$?
set -e
check "an unknown service gets NOT_IMPLEMENTED" [ "$out" = "status: NOT_IMPLEMENTED" ]
out=$(radioapi call $control get_version)
check "the next request is answered normally" grep -qF 'status: OK' <<< "$out"

# A second instance refuses the locked PID file.
set +e
"$skyrelay" -f -c "$work/good.toml" > "$work/out" 2> "$work/err"; status=$?
set -e
check "a second instance exits 1" [ $status -eq 1 ]
check "a second instance reports the lock" grep -qF "Failed to lock pid file: $pidfile" "$work/err"
check "a second instance reports the PID file at critical" grep -qF "<2> Failed to create PID file" "$work/err"
check "a second instance leaves the PID file alone" [ "$(cat "$pidfile")" = "$daemon" ]
# Its detached child finds the file locked and ends; until it has, it could still touch the file
# after the first daemon's stop below.
"$skyrelay" -c "$work/good.toml"
check "a second daemon ends" only_daemon "$daemon"
check "a second daemon leaves the PID file alone" [ "$(cat "$pidfile")" = "$daemon" ]

# SIGTERM: the daemon ends (a bound for a stop that hangs, not for the machine's speed: far above
# the 200 ms receive time-out, as a loaded sanitizer run needs), PID file removed.
start=$(now_ms)
kill -TERM "$daemon"
check "SIGTERM ends the daemon" wait_gone "$daemon"
elapsed=$(( $(now_ms) - start ))
check "the daemon ended within 30 s ($elapsed ms)" [ $elapsed -lt 30000 ]
check "the PID file is removed" [ ! -e "$pidfile" ]

# In the foreground, a stop signal while the workers block in receive ends the process: the
# receives end through their time-out.
for signal in TERM INT QUIT; do
  "$skyrelay" -f -v -p "$work/fg.pid" -c "$work/good.toml" 2> "$work/err" &
  fg=$!
  wait_for_file "$work/fg.pid"
  sleep 0.3
  start=$(now_ms)
  kill -$signal $fg
  set +e
  wait $fg; status=$?
  set -e
  elapsed=$(( $(now_ms) - start ))
  check "SIG$signal in the foreground exits 0" [ $status -eq 0 ]
  check "SIG$signal ended the workers within 30 s ($elapsed ms)" [ $elapsed -lt 30000 ]
  check "SIG$signal is logged as the stop" grep -qF "<5> Stopping skyrelay" "$work/err"
  check "SIG$signal removed the foreground PID file" [ ! -e "$work/fg.pid" ]
done
check "the start is logged at notice" grep -qF "<5> Starting skyrelay 1.4.0" "$work/err"

# SIGHUP keeps its default action.
"$skyrelay" -f -p "$work/hup.pid" -c "$work/good.toml" 2> /dev/null &
hup=$!
wait_for_file "$work/hup.pid"
kill -HUP $hup
set +e
wait $hup; status=$?
set -e
check "SIGHUP keeps its default action" [ $status -eq $((128 + 1)) ]

rm -rf "$work"
echo "$failures failure(s)"
[ $failures -eq 0 ]
