#!/usr/bin/env python3
"""wardend as the SNMP extension and the service manager see it, driven through its zvp socket.

Runs inside testing/inns --pid --user-dir --etc --stubs (private /tmp, /var/run, /user, /etc, PID
namespace): wardend keeps its default paths. Arguments: the wardend program, the peer login and password.
Each check prints "ok: ..." or "FAIL: ..."; the exit status is the number of failures.
"""
import base64
import os
import re
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from zvp_client import Dropped, ZvpClient  # noqa: E402

WARDEND, LOGIN, PASSWORD = sys.argv[1:4]
SOCKET = "/tmp/zvpsocketlocal"
PID_FILE = "/var/run/wardend.pid"
VAR_XML = "/user/wardend/var.xml"
LOG = "/tmp/wardend.log"
WLAN_SECRET = "wlan-Secret-77"
failures = 0


def check(what, condition):
    global failures
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures += 1
    return condition


def wait_for(predicate, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("iso-8859-1")
    except OSError:
        return ""


def start(*args, log=LOG):
    with open(log, "ab") as out:
        return subprocess.Popen([WARDEND, *args], stdout=out, stderr=out)


def client():
    c = ZvpClient(SOCKET)
    c.handshake(LOGIN, PASSWORD)
    return c


def envelope(payload):
    return '<?xml version="1.0"?><zvp to="230" mode="connected">%s</zvp>' % payload


def set_and_echo(c, feature, name, value):
    c.snmp(feature, (name, value))
    return c.expect('%s="' % name)


# Start attached with debug traces; the socket appears once the context is built.
w = start("-a", "-t2")
check("wardend starts and listens", wait_for(lambda: os.path.exists(SOCKET)))
check("the PID file holds its process id", wait_for(lambda: read(PID_FILE) == str(w.pid)))
check("the PID file is 0644", os.stat(PID_FILE).st_mode & 0o777 == 0o644)
check("the socket is not world-writable", os.stat(SOCKET).st_mode & 0o007 == 0)

# A set through the channel: echoed, a new configuration identifier, saved in var.xml.
c = client()
echo = set_and_echo(c, "configuration", "set_confDmCpuThreshold", "85")
check("a set is echoed with the stored value",
      echo.endswith('<snmp feature="configuration" set_confDmCpuThreshold="85"/></zvp>')
      and 'mode="connected"' in echo)
check("a changed configuration gets a new identifier", "get_confUid=" in c.expect("get_confUid"))
check("var.xml holds the new value", wait_for(lambda: '<cpu_threshold u32="85"/>' in read(VAR_XML)))
c.snmp("configuration", ("get_confDmCpuThreshold", ""))
check("a get answers the stored value", 'get_confDmCpuThreshold="85"' in c.expect("get_confDmCpuThreshold"))
secret = base64.b64encode(WLAN_SECRET.encode()).decode()
echo = set_and_echo(c, "configuration", "set_confWanWlanPassword", secret)
check("the WLAN password travels in base64", 'set_confWanWlanPassword="%s"' % secret in echo)
check("a WLAN set starts the WAN apply task once",
      wait_for(lambda: "apply task app_apply_connman_config_task started" in read(LOG)))
URL_SECRET = "urlPass-93"
url = "ftp://bob:%s@files.example/fw.bin?a=1&b=2" % URL_SECRET
echo = set_and_echo(c, "update", "set_updSourceFile", url)
check("a URL's ampersands are kept as Jg== and echoed",
      'set_updSourceFile="ftp://bob:%s@files.example/fw.bin?a=1Jg==b=2"' % URL_SECRET in echo)
# A download from a server that accepts and then says nothing keeps the file exchange busy, so
# that its parameters are refused meanwhile.
silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(1)
set_and_echo(c, "filexchange", "set_copySourceFileTransfer", "http://127.0.0.1:%d/f.bin" % silent.getsockname()[1])
set_and_echo(c, "filexchange", "set_copyDestinationFileTransfer", "/user/f.bin")
set_and_echo(c, "filexchange", "set_copyDirection", "2")
set_and_echo(c, "filexchange", "set_copyCommand", "1")
check("a set with a refused check is echoed with the value kept",
      'set_copyDirection="2"' in set_and_echo(c, "filexchange", "set_copyDirection", "1"))
c.snmp("system", ("set_ranConnectionState", "1"))
check("a confirmed link reaches the scheduler", wait_for(lambda: "scheduler message 1" in read(LOG)))
c.snmp("notifications", ("ramAlarm", "1"))
check("a notification goes out", 'ramAlarm="1"' in c.expect("ramAlarm"))
# A configuration file named by the peer (the envelope's file) is taken only when it is one: a
# device is not copied (/etc is the namespace's private overlay).
c.send('<?xml version="1.0"?><zvp to="230" mode="connected" file="/dev/zero">'
       '<snmp feature="configuration" set_confVpnConfig="" /></zvp>')
c.snmp("system", ("get_cpuAlarm", ""))
check("a file named by the peer that is no regular file is not taken",
      "get_cpuAlarm" in c.expect("get_cpuAlarm") and "/dev/zero: not a regular file" in read(LOG)
      and not os.path.exists("/etc/openvpn/client-openvpn.conf.tp"))
c.snmp("nosuchfeature", ("get_cpu", ""))
c.send(envelope('<snmp feature="system" get_cpuAlarm=""/>'))
check("an unknown feature gets no answer, the next request does",
      c.receive().endswith('<snmp feature="system" get_cpuAlarm="0"/></zvp>'))

# Framing: one byte at a time, two frames in one write.
frame = (envelope('<snmp feature="configuration" get_confDmCpuThreshold=""/>') + "\n\0").encode()
for b in frame:
    c.send_raw(bytes([b]))
check("a frame sent one byte at a time is handled once", "get_confDmCpuThreshold" in c.receive())
c.send_raw(frame + (envelope('<snmp feature="system" get_cpuAlarm=""/>') + "\n\0").encode())
check("two frames in one write are both handled, in order",
      "get_confDmCpuThreshold" in c.receive() and "get_cpuAlarm" in c.receive())
c.snmp("system", ("stopreq", ""))  # an attribute, not the element: no stop
c.send('<?xml version="1.0"?><stopreq cause="exit"/>')
c.snmp("system", ("get_cpuAlarm", ""))
check("a stop request with cause exit is ignored", "get_cpuAlarm" in c.receive())
c.send_raw(b"<" + b"x" * 5000)
check("5001 bytes without a newline end the connection", c.closed())
check("wardend keeps running", w.poll() is None)


# Refused clients: wrong password, no handshake; the server listens again after each.
def refused(action):
    r = ZvpClient(SOCKET)
    try:
        action(r)
        return r.closed()
    except (Dropped, BrokenPipeError, ConnectionResetError):
        return True
    finally:
        r.close()


check("a wrong password is dropped without an answer",
      refused(lambda r: r.send('<?xml version="1.0"?><authsocket app="161" login="%s" passwd="wrong" />' % LOGIN)))
check("a client that skips the handshake is dropped",
      refused(lambda r: r.send(envelope('<snmp feature="system" get_cpuAlarm=""/>'))))
check("wardend keeps running after refused clients", w.poll() is None)
c = client()
c.snmp("configuration", ("get_confDmCpuThreshold", ""))
check("a new client handshakes and is served", 'get_confDmCpuThreshold="85"' in c.receive())

# A second instance: refused by the lock, the first one's PID file untouched.
second = subprocess.run([WARDEND, "-a", "-t1"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
check("a second instance exits with status 255", second.returncode == 255)
check("it says the application runs", b"already running" in second.stderr)
check("the first instance's PID file is untouched", read(PID_FILE) == str(w.pid))

# SIGUSR1 and SIGUSR2 reach the modem tasks; the process goes on.
w.send_signal(signal.SIGUSR1)
w.send_signal(signal.SIGUSR2)
check("SIGUSR1 and SIGUSR2 suspend and resume the modem tasks",
      wait_for(lambda: "Suspend modem manager" in read(LOG) and "Resume modem manager" in read(LOG)))
check("wardend keeps running after them", w.poll() is None)

# SIGTERM: the orderly stop.
w.send_signal(signal.SIGTERM)
status = w.wait(timeout=30)
check("SIGTERM ends wardend with status 254", status == 254)
check("the socket file is removed", not os.path.exists(SOCKET))
check("the stop is recorded in var.xml", '<appstate u32="0"/>' in read(VAR_XML) and "context closed (0)" in read(LOG))
check("the log never holds the peer password", PASSWORD not in read(LOG))
check("the log never holds the WLAN password", WLAN_SECRET not in read(LOG) and secret not in read(LOG))
check("the log never holds a URL's password", URL_SECRET not in read(LOG) and "update.source=>ftp://" in read(LOG))

# The peer's stop request, daemonised this time: found through the PID file.
start("-t1", log="/tmp/wardend-daemon.log").wait(timeout=30)
check("without -a wardend daemonises", wait_for(lambda: os.path.exists(SOCKET) and read(PID_FILE) != ""))
pid = int(read(PID_FILE) or 0)
c = client()
c.send('<?xml version="1.0"?><stopreq/>')
check("a stop request without cause stops it", wait_for(lambda: not os.path.exists("/proc/%d" % pid)
                                                        or "State:\tZ" in read("/proc/%d/status" % pid)))
check("nothing ran a system tool", read(os.environ.get("GW_INNS_STUB_CALLS", "/dev/null")) == "")

# The reboot path with a reboot that returns (as a real one does until the system stops us): an
# update installs and reboots; a later handshake saves no emptied store over var.xml.
HTTP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "http_server.py")
os.makedirs("/tmp/http/root", exist_ok=True)
os.makedirs("/tmp/http/capture", exist_ok=True)
os.makedirs("/user/.updates", exist_ok=True)  # the distribution's update folder
with open("/tmp/http/root/fw.ipk", "wb") as f:
    f.write(b"package")
http = subprocess.Popen([sys.executable, HTTP, "--root", "/tmp/http/root", "--capture", "/tmp/http/capture"],
                        stdout=subprocess.PIPE, text=True)
http_port = int(http.stdout.readline().split()[1])
w = start("-a", "-t1", log="/tmp/wardend-reboot.log")
c = client()
set_and_echo(c, "configuration", "set_confDmCpuThreshold", "77")
check("the threshold is saved", wait_for(lambda: '<cpu_threshold u32="77"/>' in read(VAR_XML)))
set_and_echo(c, "update", "set_updSourceFile", "http://127.0.0.1:%d/files/fw.ipk" % http_port)
set_and_echo(c, "update", "set_updCommand", "1")
calls = os.environ.get("GW_INNS_STUB_CALLS", "/dev/null")
if not check("an installed update reboots", wait_for(lambda: "reboot" in read(calls).split("\n"), timeout=60)):
    print(read("/tmp/wardend-reboot.log")[-3000:])
check("the context is closed", wait_for(lambda: "context closed (2)" in read("/tmp/wardend-reboot.log")))
closed = read(VAR_XML)
check("the closed context is saved", '<appstate u32="2"/>' in closed and '<cpu_threshold u32="77"/>' in closed)
c.close()
c = client()  # a new handshake counts the link and saves the store, when it may
check("wardend runs on after the reboot request", w.poll() is None)
check("var.xml keeps the closed context's content after a new handshake",
      wait_for(lambda: "Variables closed: not saved" in read("/tmp/wardend-reboot.log")) and read(VAR_XML) == closed)
c.close()
w.send_signal(signal.SIGTERM)
check("SIGTERM after the reboot request ends wardend", w.wait(timeout=30) == 254)
check("var.xml still holds the closed context", read(VAR_XML) == closed)
http.kill()
http.wait()

# A PID file planted as a link (to a file, dangling, or a second name of a file): refused, the
# target untouched. A hard link's target lies on the PID file's own file system.
check("the stopped instance is gone", wait_for(lambda: not os.path.exists(SOCKET)))
for kind, TARGET in (("a link to a file", "/tmp/pid-target"), ("a dangling link", "/tmp/pid-target"),
                     ("a hard link to a file", "/var/run/pid-target")):
    if os.path.exists(TARGET):
        os.unlink(TARGET)
    if kind != "a dangling link":
        with open(TARGET, "w") as f:
            f.write("precious")
        os.chmod(TARGET, 0o600)
    if os.path.lexists(PID_FILE):
        os.unlink(PID_FILE)
    if kind == "a hard link to a file":
        os.link(TARGET, PID_FILE)
    else:
        os.symlink(TARGET, PID_FILE)
    p = start("-a", "-t1", log="/tmp/wardend-link.log")
    ended = wait_for(lambda: p.poll() is not None, timeout=30)
    if not ended:
        p.kill()
        p.wait()
    check("a PID file that is %s stops the start with status 255" % kind, ended and p.returncode == 255)
    if kind == "a dangling link":
        check("nothing is created through the dangling link", not os.path.exists(TARGET))
    else:
        check("the target of %s keeps its content and mode" % kind,
              read(TARGET) == "precious" and os.stat(TARGET).st_mode & 0o777 == 0o600)
    os.unlink(PID_FILE)
    if os.path.exists(TARGET):
        os.unlink(TARGET)



def wardend_processes():
    """The wardend processes of the namespace."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if read("/proc/%s/comm" % pid).strip() == "wardend" and "State:\tZ" not in read("/proc/%s/status" % pid):
            found.append(pid)
    return found


# Default level (errors): nothing of the vos library's information and debug lines, nothing but
# the stop at the stop. With a board description nested a million levels deep, which a parser
# building it whole and copying it would overflow the stack with at every start.
with open("/tmp/board_info.json", "w") as f:
    f.write("[" * 1000000 + "]" * 1000000)
os.unlink(VAR_XML)   # the store starts empty: the vos trace says so at debug level
w = start("-a", log="/tmp/wardend-default.log")
check("a board description nested a million levels deep is refused, wardend serves",
      wait_for(lambda: os.path.exists(SOCKET) or w.poll() is not None) and w.poll() is None)
check("it says so", "/tmp/board_info.json is not a valid JSON file" in read("/tmp/wardend-default.log"))
w.send_signal(signal.SIGTERM)
check("SIGTERM ends it with status 254", w.wait(timeout=30) == 254)
quiet = read("/tmp/wardend-default.log")
check("at the default level no INFO or DEBUG line of vos is written",
      ":INFO:" not in quiet and ":DEBUG:" not in quiet)
check("the stop logs no failed accept", "Error in accept" not in quiet)
os.unlink("/tmp/board_info.json")

# A SET whose value var.xml cannot take (the user partition full) is not kept: it is answered with
# the value stored, and a GET and a restart find that one.
FILLER = "/user/filler"
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/user"], check=True)
w = start("-a", "-t1", log="/tmp/wardend-full.log")
c = client()
check("on a small /user a set is stored",
      set_and_echo(c, "configuration", "set_confDmCpuThreshold", "61").endswith('set_confDmCpuThreshold="61"/></zvp>')
      and wait_for(lambda: '<cpu_threshold u32="61"/>' in read(VAR_XML)))
fd = os.open(FILLER, os.O_WRONLY | os.O_CREAT, 0o600)
try:
    while os.write(fd, b"\0" * 4096) > 0:
        pass
except OSError:
    pass
os.close(fd)
echo = set_and_echo(c, "configuration", "set_confDmCpuThreshold", "62")
check("with /user full a set is answered with the value stored", echo.endswith('set_confDmCpuThreshold="61"/></zvp>'))
c.snmp("configuration", ("get_confDmCpuThreshold", ""))
check("a get reads the value stored", 'get_confDmCpuThreshold="61"' in c.expect("get_confDmCpuThreshold"))
check("var.xml keeps it", '<cpu_threshold u32="61"/>' in read(VAR_XML))
check("the failure is logged", "configuration.dm.cpu_threshold not stored" in read("/tmp/wardend-full.log"))
os.unlink(FILLER)
check("with room again a set is stored",
      set_and_echo(c, "configuration", "set_confDmCpuThreshold", "63").endswith('set_confDmCpuThreshold="63"/></zvp>')
      and wait_for(lambda: '<cpu_threshold u32="63"/>' in read(VAR_XML)))
c.close()
w.send_signal(signal.SIGTERM)
check("SIGTERM ends it with status 254", w.wait(timeout=30) == 254)
subprocess.run(["umount", "/user"], check=True)
os.unlink(PID_FILE)

# Command line: the help and the version print and start nothing; a long option wardend does not
# have is refused with the usage; an unknown letter is passed over with its value.
for args, status, text in [(["-?"], 0, "Usage:"), (["--help"], 0, "Usage:"), (["-h"], 0, "Usage:"),
                           (["-v"], 255, r"Release : \S+  \("), (["--version"], 0, r"Release : \S+  \("),
                           (["foo"], 255, "Invalid argument foo"),
                           (["--helpx"], 2, "Unused argument --helpx\nUsage:"),
                           (["-x", "foo", "-?"], 0, "Unused argument -x\nUsage:"),
                           (["-x", "-?", "-v"], 255, "Unused argument -x\nRelease : ")]:
    r = subprocess.run([WARDEND, *args], capture_output=True, timeout=30)
    check("%s exits with %d and prints %r" % (" ".join(args), status, text),
          r.returncode == status and re.search(text, r.stdout.decode()) is not None)
    check("%s starts nothing" % " ".join(args), not wardend_processes())
check("asking for help starts nothing", not os.path.exists(PID_FILE) and not os.path.exists(SOCKET))

print("%d failed" % failures)
sys.exit(failures)
