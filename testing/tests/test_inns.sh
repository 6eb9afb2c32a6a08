#!/usr/bin/env bash
# The private-namespace runner: covered paths are fresh, nothing leaks out, kept trees stay visible.
set -euo pipefail
inns="$(dirname "$0")/../inns"
marker="gw-inns-$$-$RANDOM"
fails=0 passes=0
check() { if eval "$2"; then echo "ok: $1"; passes=$((passes + 1)); else echo "FAIL: $1"; fails=$((fails + 1)); fi; }

outside="/tmp/$marker-outside"
touch "$outside"
trap 'rm -f "$outside"' EXIT
out=$("$inns" -- bash -c "
  touch /tmp/$marker /var/lib/$marker /var/run/lora/$marker
  test -e '$outside' && echo seen || echo fresh
  findmnt -n -o FSTYPE /var/lib
  ip -br link show lo | awk '{print \$2}'
  test -f '$(readlink -f "$0")' && echo kept
")
lines=($out)
check "the machine's /tmp is hidden" '[ "${lines[0]}" = fresh ]'
check "/var/lib is a tmpfs" '[ "${lines[1]}" = tmpfs ]'
check "loopback is up" '[ "${lines[2]}" = UNKNOWN ] || [ "${lines[2]}" = UP ]'
check "source tree visible" '[ "${lines[3]}" = kept ]'
check "nothing leaked to /tmp" '[ ! -e /tmp/$marker ]'
check "nothing leaked to /var/lib" '[ ! -e /var/lib/$marker ]'
check "exit status passed through" '! "$inns" -- false'

# A daemon that a failing test leaves behind (detached into a session of its own), without any
# option: it ends with the test.
"$inns" -- bash -c "setsid sleep 601 < /dev/null > /dev/null 2>&1 & exit 1" || true
check "a daemon left behind by a failed command ends with it" '! pgrep -f "^sleep 601\$" > /dev/null'
out=$("$inns" -- bash -c 'echo $PPID; trap "echo got TERM; exit 0" TERM; kill -TERM 1; sleep 5 & wait')
check "the command is an ordinary process, and SIGTERM to the namespace reaches it" '[ "$(echo $out)" = "1 got TERM" ]'

# The options for daemons: a PID namespace, a private /user, stub system tools.
out=$("$inns" --pid --user-dir --stubs --stub modeminfo -- bash -c "
  echo \$PPID
  findmnt -n -o FSTYPE /user
  touch /user/$marker
  reboot -f now; modeminfo 'a b'
  echo 3 > \$GW_INNS_STUB_DIR/halt.status; halt; echo \$?
  echo 'pkg - 1' > \$GW_INNS_STUB_DIR/opkg.out; opkg list-installed
  tr ' ' _ < \$GW_INNS_STUB_CALLS
  sleep 600 &
")
lines=($out)
check "the command's parent is the namespace's first process" '[ "${lines[0]}" = 1 ]'
check "/user is a tmpfs" '[ "${lines[1]}" = tmpfs ]'
check "a stub's exit status is the test's" '[ "${lines[2]}" = 3 ]'
check "a stub prints the test's text" '[ "${lines[*]:3:3}" = "pkg - 1" ]'
check "stubs record their calls" '[ "${lines[*]:6:4}" = "reboot_-f_now modeminfo_a_b halt opkg_list-installed" ]'
check "nothing created on the machine's root" '[ -d /user ] || [ ! -e /user ]'
check "nothing leaked to /user" '[ ! -e /user/$marker ]'
check "the namespace ends with its command" '! pgrep -f "^sleep 600\$" > /dev/null'
check "an unknown option is refused" '! "$inns" --bogus true 2> /dev/null'

# A private /etc: the machine's files read through it, writes stay in the namespace, bounded.
out=$(GW_INNS_ETC_SIZE=1m "$inns" --etc -- bash -c "
  echo \$GW_INNS_ETC
  head -c 64 /etc/passwd | md5sum | cut -c1-8
  echo probe > /etc/$marker && cat /etc/$marker
  dd if=/dev/zero of=/etc/$marker-big bs=64k count=64 2> /dev/null && echo unbounded || echo bounded
")
lines=($out)
check "--etc tells the command" '[ "${lines[0]}" = 1 ]'
check "the machine's /etc reads through" '[ "${lines[1]}" = "$(head -c 64 /etc/passwd | md5sum | cut -c1-8)" ]'
check "a file written in /etc is read back" '[ "${lines[2]}" = probe ]'
check "writes into /etc are bounded" '[ "${lines[3]}" = bounded ]'
check "nothing leaked to /etc" '[ ! -e /etc/$marker ] && [ ! -e /etc/$marker-big ]'
check "without --etc nothing says so" '[ -z "$("$inns" -- bash -c "echo \${GW_INNS_ETC:-}")" ]'

# A private system bus: names can be owned and called on it, and it ends with the namespace.
out=$("$inns" --dbus -- bash -c "
  echo \$PPID
  test -S /var/run/dbus/system_bus_socket && echo socket
  gdbus call --system -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.RequestName com.varnex.probe 0 | tr -d '(),'
")
lines=($out)
check "--dbus runs the command in the PID namespace" '[ "${lines[0]}" = 1 ]'
check "the bus listens on the system-bus socket" '[ "${lines[1]}" = socket ]'
check "a name can be owned on the private bus" '[ "${lines[2]}" = "uint32" ] && [ "${lines[3]}" = 1 ]'

# Every option at once, as a daemon that talks to the bus and needs the WAN link uses them.
out=$("$inns" --wan --user-dir --stubs --dbus -- bash -c "
  test -e /sys/class/net/wan0 && echo wan
  findmnt -n -o FSTYPE /user
  command -v reboot
  test -S /var/run/dbus/system_bus_socket && echo socket
")
check "all options together: WAN link, /user, stubs and bus" \
  '[ "$(echo $out)" = "wan tmpfs /var/run/inns/stubs/reboot socket" ]'

echo "$passes passed, $fails failed"
[ $fails -eq 0 ]
