#!/usr/bin/env bash
# The secure world as a whole: it starts as one process group, answers the normal world's
# handshake, runs a program through launcher, answers through securestore (in the profile asked
# for, on its fresh medium), hands its start-up lines out through logsink, starts a service that
# ended again and serves through it, and stops on SIGTERM leaving no process and no socket
# behind. Started as an installation starts it (no device words given, its state folder under
# /var/lib), each state folder gets device words of its own, kept and reused: a store formatted
# under one folder's keys serves again after a restart, and is no store at all under another
# folder's. A state folder or words file that is not its user's alone, or words that are all zero,
# stop the start; a link in place of a log is replaced, not followed. Runs inside testing/inns
# (a private /var/lib and /tmp).
set -euo pipefail
build="$GW_BUILD_DIR"
state=/tmp/secureworld-test
readonly WAIT_S=30

wait_for() {  # wait_for DESCRIPTION COMMAND...: until COMMAND succeeds, at most WAIT_S
  local what="$1" deadline=$((SECONDS + WAIT_S))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || { echo "FAIL: $what" >&2; exit 1; }
    sleep 0.05
  done
}
expect() {  # expect TEXT: the normal world's output holds the line TEXT
  grep -qxF -- "$1" <<<"$out" || { echo "FAIL: no line \"$1\" in:"; echo "$out"; exit 1; } >&2
  echo "checked: $1"
}

# launcher starts only the programs of its folder: here the tests' probe program's.
programs="$build/platform/secure/tests"
"$GW_SOURCE_DIR/platform/secure/secureworld" --build "$build" --state "$state" --store rpmb --programs "$programs" \
  >/tmp/secureworld.out 2>&1 &
leader=$!
# A failed check must not leave the world running.
trap 'kill -TERM "$leader" 2>/dev/null || true' EXIT
wait_for "secureworld ready" grep -q "secureworld: ready" /tmp/secureworld.out
[ "$(ps -o pgid= "$leader" | tr -d ' ')" = "$leader" ] || { echo "FAIL: not a group leader"; exit 1; }
echo "checked: secureworld leads its own process group of $(pgrep -g "$leader" | wc -l) processes"

export SECURE_KERNEL_SOCKET="$state/securek.sock"
out=$("$build/platform/secure/nsbridge" --pages 16 --version 0x3A0 \
  open 0 0xFF00000D 3 1 block 3 "$programs/kernel_probe" no-parent 16 -- request 0 0 status 3 \
  open 1 0xFF000024 4 4 request 1 0 text 4 close 1 \
  open 2 0xFF000000 8 1 put 8 "" request 2 1 status 8)
expect "version 0x303"
expect "open 0 status 0"
expect "request 0 result 0"
expect "status 0"
expect "open 1 status 0"
expect "close 1"
# An information request on a medium never formatted: "storage not initialised".
expect "open 2 status 0"
expect "request 2 result 33"
expect "status 3"
pgrep -g "$leader" -f "secure/securestore/securestore_rpmb" >/dev/null || { echo "FAIL: no securestore_rpmb"; exit 1; }
echo "checked: securestore_rpmb answers"
grep -q "^text .*Starting ree application" <<<"$out" || { echo "FAIL: no start-up line: $out"; exit 1; }
echo "checked: logsink hands out reebridge's start-up line"

# A service that ends is started again and served again, its identifier handed to the new process.
launcher=$(pgrep -g "$leader" -f "secure/launcher/launcher")
kill -KILL "$launcher"
wait_for "launcher started again" grep -q "secureworld: launcher ended" /tmp/secureworld.out
out=$("$build/platform/secure/nsbridge" --pages 16 open 0 0xFF00000D 3 1 block 3 "$programs/kernel_probe" no-parent 16 -- \
  request 0 0 status 3 open 1 0xFF00000D 4 1 block 4 /usr/bin/touch /tmp/secureworld-touched -- request 1 0 status 4)
expect "open 0 status 0"
expect "request 0 result 0"
! grep -q "failed to register" "$state/console.log" || { echo "FAIL: a service was refused:"; grep "failed to register" "$state/console.log"; exit 1; } >&2
pgrep -g "$leader" -f "secure/launcher/launcher" | grep -vqx "$launcher" || { echo "FAIL: no new launcher"; exit 1; }
echo "checked: launcher, started again, serves the normal world"
expect "request 1 result 13"
[ ! -e /tmp/secureworld-touched ] || { echo "FAIL: launcher ran a host program"; exit 1; }
echo "checked: launcher refuses a program outside its folder"

kill -TERM "$leader"
wait "$leader" || true
gone() { ! pgrep -g "$leader" >/dev/null; }
wait_for "every process of the group ended" gone
[ ! -e "$state/securek.sock" ] || { echo "FAIL: the kernel socket is left"; exit 1; }
echo "checked: nothing of the group is left"

# Device words: made once per state folder, the owner's alone, reused; another folder's differ.
default_state=/var/lib/secureworld
start_world() {  # start_world STATE: the default profile (eMMC), as an installation starts it
  # The last world's "ready" must not be taken for this one's: the file goes before it starts.
  rm -f /tmp/secureworld.out
  local where=(--state "$1")
  [ "$1" != "$default_state" ] || where=()
  "$GW_SOURCE_DIR/platform/secure/secureworld" --build "$build" "${where[@]}" >/tmp/secureworld.out 2>&1 &
  leader=$!
  wait_for "secureworld ready in $1" grep -q "secureworld: ready" /tmp/secureworld.out
  export SECURE_KERNEL_SOCKET="$1/securek.sock"
}
stop_world() {
  kill -TERM "$leader"
  wait "$leader" || true
}
# cryptosvc's maintenance command: the first formats the store and makes the asset store in it.
maintenance() {
  "$build/platform/secure/nsbridge" --pages 16 --timeout-ms 30000 open 0 0xFF00001A 8 1 \
    hex 8 ff000001000000000000000000000000 request 0 0 | grep '^request '
}
maintenance_answers() {  # maintenance_answers LINE FAILURE STATE: else the world's logs tell why
  local got
  got=$(maintenance) || true
  [ "$got" = "$1" ] && return
  echo "FAIL: $2 (\"$got\")"
  tail -n 20 "$3"/*.log
  exit 1
}
rm -rf "$state" "$state-b"
state=$default_state
start_world "$state"
[ "$(stat -c %a "$state")" = 700 ] || { echo "FAIL: $state has mode $(stat -c %a "$state")"; exit 1; }
for made in device.words user.img rpmb.img console.log securek.log cryptosvc.log; do
  [ "$(stat -c %a "$state/$made")" = 600 ] || { echo "FAIL: $state/$made has mode $(stat -c %a "$state/$made")"; exit 1; }
done
echo "checked: the default state folder $state is made mode 700, its words, images and logs 600"
words="$state/device.words"
[ "$(tr -cd 0-9a-f <"$words" | wc -c)" -ge 192 ] || { echo "FAIL: $words holds too few words"; exit 1; }
echo "checked: the world made its device words"
maintenance_answers "request 0 result 0" "no asset store" "$state"
first=$(sha256sum <"$words")
stop_world
start_world "$state"
[ "$(sha256sum <"$words")" = "$first" ] || { echo "FAIL: the device words changed at a restart"; exit 1; }
maintenance_answers "request 0 result 0" "the asset store is unreadable after a restart" "$state"
echo "checked: the same words at the next start, and cryptosvc's asset store reads under them"
stop_world
mkdir -m 700 "$state-b"
cp "$state/user.img" "$state-b/user.img"
start_world "$state-b"
[ "$(sha256sum <"$state-b/device.words")" != "$first" ] || { echo "FAIL: two folders share their words"; exit 1; }
maintenance_answers "request 0 result 200" "another installation's keys read the asset store" "$state-b"
grep -aq "Failed (9) to read slot 16 contents" "$state-b/console.log" || { echo "FAIL: no signature refusal"; tail -n 30 "$state-b"/*.log; exit 1; }
echo "checked: another state folder has words of its own, and its keys do not read the first one's store"
stop_world
rm -rf "$state-b"

# refused DESCRIPTION TEXT ARG...: secureworld ARG... does not start and says TEXT.
refused() {
  local what="$1" text="$2" status=0
  shift 2
  timeout 60 "$GW_SOURCE_DIR/platform/secure/secureworld" --build "$build" "$@" >/tmp/secureworld.out 2>&1 || status=$?
  if [ "$status" = 0 ] || grep -q "secureworld: ready" /tmp/secureworld.out || ! grep -q -- "$text" /tmp/secureworld.out; then
    echo "FAIL: $what started or said otherwise (status $status):"; cat /tmp/secureworld.out; exit 1
  fi >&2
  echo "checked: refused: $what"
}
trial=/tmp/secureworld-trial
fresh_state() { rm -rf "$trial"; mkdir -m 700 "$trial"; cp -p "$words" "$trial/device.words"; }
fresh_state; chmod 750 "$trial"
refused "a state folder open to its group" "refused: owner" --state "$trial"
fresh_state; chmod 701 "$trial"
refused "a state folder open to others" "refused: owner" --state "$trial"
fresh_state; rm -rf "$trial.link"; ln -s "$trial" "$trial.link"
refused "a state folder that is a link" "not a folder" --state "$trial.link"
rm -f "$trial.link"
fresh_state; chmod 640 "$trial/device.words"
refused "device words open to the group" "refused: owner" --state "$trial"
fresh_state; mv "$trial/device.words" "$trial/words.real"; ln -s words.real "$trial/device.words"
refused "device words that are a link" "not a regular file" --state "$trial"
fresh_state; (umask 077 && printf '00 %.0s' $(seq 128) >"$trial/device.words")
refused "device words that are all zero" "cannot load device words" --state "$trial"
if [ "$(id -u)" = 0 ]; then
  fresh_state; chown 65534 "$trial"
  refused "a state folder of another user" "refused: owner 65534" --state "$trial"
  fresh_state; chown 65534 "$trial/device.words"
  refused "device words of another user" "refused: owner 65534" --state "$trial"
fi
# A log that is a link to another file: the file stays as it was, the log is made anew.
fresh_state
echo "not the world's" >/tmp/secureworld-victim
ln -s /tmp/secureworld-victim "$trial/console.log"
start_world "$trial"
stop_world
[ "$(cat /tmp/secureworld-victim)" = "not the world's" ] || { echo "FAIL: the log's link was followed"; exit 1; }
[ -f "$trial/console.log" ] && [ ! -L "$trial/console.log" ] && grep -q "Starting ree application" "$trial/console.log" ||
  { echo "FAIL: console.log was not made anew"; exit 1; }
echo "checked: a link in place of a log is replaced, not followed"
rm -rf "$trial" /tmp/secureworld-victim
