#!/usr/bin/env python3
"""wardend against D-Bus services gone wrong: answers of another shape, hostile signals, silence.

Runs inside testing/inns --pid --dbus --user-dir --stubs --etc, with the stand-ins of
platform/netservices (ConnMan, oFono) and platform/settingsbus (the settings service) on the
private system bus (found under GW_BUILD_DIR). Arguments: the wardend program, the peer login
and password. Each check prints "ok: ..." or "FAIL: ..."; the exit status is the number of failures.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from zvp_client import ZvpClient  # noqa: E402

WARDEND, LOGIN, PASSWORD = sys.argv[1:4]
BUILD = os.environ["GW_BUILD_DIR"]
NETSERVICES = os.path.join(BUILD, "platform", "netservices", "netservices-standin")
SETTINGSBUS = os.path.join(BUILD, "platform", "settingsbus", "settingsbus-standin")
SOCKET = "/tmp/zvpsocketlocal"
PID_FILE = "/var/run/wardend.pid"
failures = 0


def check(what, condition, log=None):
    global failures
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures += 1
        if log is not None:
            print(read(log)[-4000:], flush=True)
    return condition


def wait_for(predicate, timeout=30.0):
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


def standin(program, args):
    p = subprocess.Popen([program, *args], stdout=subprocess.PIPE, text=True)
    if p.stdout.readline().strip() != "ready":
        raise RuntimeError("%s %s did not come up" % (program, args))
    return p


def control(service, method, *args):
    subprocess.run(["gdbus", "call", "--system", "-d", service, "-o", "/standin", "-m",
                    "com.varnex.standin." + method, *args], check=True, stdout=subprocess.DEVNULL)


class Run:
    """The two stand-ins with their options, and wardend attached at level 1, its log in log."""

    def __init__(self, name, netservices=(), settings=()):
        self.log = "/tmp/wardend-%s.log" % name
        self.services = [standin(NETSERVICES, list(netservices)),
                         standin(SETTINGSBUS, ["--calls", "/tmp/settings-calls", *settings])]
        for path in (SOCKET, PID_FILE):
            if os.path.lexists(path):
                os.unlink(path)
        with open(self.log, "wb") as out:
            self.wardend = subprocess.Popen([WARDEND, "-a", "-t1"], stdout=out, stderr=out)

    def serving(self, timeout=60.0):
        return wait_for(lambda: os.path.exists(SOCKET) or self.wardend.poll() is not None, timeout) \
            and self.wardend.poll() is None

    def stop(self, timeout=30.0):
        if self.wardend.poll() is None:
            self.wardend.send_signal(signal.SIGTERM)
        try:
            status = self.wardend.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.wardend.kill()
            status = self.wardend.wait()
            status = "still running after %s s" % timeout
        for s in self.services:
            s.kill()
            s.wait()
        return status

    def count(self, text):
        return read(self.log).count(text)


# Answers of another shape than the method's: each one is a failed call, logged once; wardend
# starts, serves the channel and stops as usual.
cases = [
    ("connman-empty", ["--reply", "GetServices=()"], [],
     "Error calling method net_connman_manager_call_get_services_sync: "),
    ("connman-text", ["--reply", 'GetServices=("x",)'], [],
     "Error calling method net_connman_manager_call_get_services_sync: "),
    ("connman-numbers", ["--reply", "GetServices=(1, 2)"], [],
     "Error calling method net_connman_manager_call_get_services_sync: "),
    ("ofono-empty", ["--reply", "GetModems=()"], [], "Error calling method GetModems: "),
    ("ofono-text", ["--reply", 'GetModems=("x",)'], [], "Error calling method GetModems: "),
    ("ofono-paths-only", ["--reply", "GetModems=([objectpath '/modem0'],)"], [], "Error calling method GetModems: "),
    ("settings-ethernet", [], ["--reply", 'GetConnmanEthernetServices=("x",)'],
     "Error calling Tconf method GetConnmanEthernetServices: "),
    ("settings-techs", [], ["--reply", "GetConnmanPreferredTechs=(1, 2)"],
     "Error calling Tconf method GetConnmanPreferredTechs: "),
]
for name, netservices, settings, error in cases:
    run = Run(name, netservices, settings)
    check("%s: wardend starts and serves" % name, run.serving(), run.log)
    check("%s: the wrong answer is one logged error" % name, run.count(error) == 1, run.log)
    check("%s: SIGTERM ends it with status 254" % name, run.stop() == 254, run.log)

# The network registration's properties, read by the scheduler once the link is up: a wrong
# answer fails the reading; values of another type read as nothing.
for name, reply, expected in [
        ("registration-numbers", "GetProperties=(1, 2)", "Error calling Ofono Network Registration get properties: "),
        ("registration-types", 'GetProperties=({"Strength": <"high">, "CellId": <int16 -1>},)', None)]:
    run = Run(name, ["--reply", reply])
    check("%s: wardend starts and serves" % name, run.serving(), run.log)
    c = ZvpClient(SOCKET)
    c.handshake(LOGIN, PASSWORD)
    c.snmp("system", ("set_ranConnectionState", "1"))
    if expected:
        check("%s: the scheduler's readings fail, and wardend runs on" % name,
              wait_for(lambda: run.count(expected) >= 1, 60) and run.wardend.poll() is None, run.log)
    else:
        check("%s: the scheduler reads the properties" % name,
              wait_for(lambda: "GSM strength out of range" in read(run.log), 60), run.log)
    c.close()
    check("%s: SIGTERM ends it with status 254" % name, run.stop() == 254, run.log)

# Signals of the Ethernet service that are not what ConnMan sends: ignored; a proper one after
# them still reaches the store.
run = Run("signals")
check("signals: wardend starts and serves", run.serving(), run.log)
for method, args in [("ConnmanSignal", ["<(5,)>"]),
                     ("ConnmanSignal", ['<("IPv4.Configuration", "x", 1)>']),
                     ("ConnmanProperty", ["IPv4.Configuration", '<{"Method": <5>, "Address": <[1, 2]>}>']),
                     ("ConnmanProperty", ["IPv4.Configuration", "<7>"]),
                     ("ConnmanProperty", ["Nameservers.Configuration", "<[1, 2]>"]),
                     ("ConnmanProperty", ["IPv4.Configuration", '<{"Address": <"10.20.30.40">}>'])]:
    control("net.connman", method, *args)
check("signals: a signal of another type is logged and ignored",
      wait_for(lambda: run.count("ConnMan PropertyChanged of type (i) ignored") == 1), run.log)
check("signals: the proper one that follows reaches the store",
      wait_for(lambda: "property:Address, val: 10.20.30.40" in read(run.log)), run.log)
check("signals: wardend runs on", run.wardend.poll() is None, run.log)
check("signals: SIGTERM ends it with status 254", run.stop() == 254, run.log)

# Services that never answer: each call gives up after its short time-out, so the channel comes
# up (D-Bus's own 25 s a call made that more than three minutes) ...
run = Run("silent", ["--silent"], ["--silent"])
check("silent: wardend starts and serves", run.serving(timeout=150), run.log)
check("silent: its calls ended on their time-out", run.count("Timeout was reached") >= 1, run.log)
check("silent: SIGTERM ends it with status 254", run.stop() == 254, run.log)
# ... and a termination signal during the start-up ends it there, as an orderly stop.
run = Run("silent-stop", ["--silent"], ["--silent"])
check("silent-stop: the start-up is under way",
      wait_for(lambda: read(PID_FILE) == str(run.wardend.pid)), run.log)
check("silent-stop: SIGTERM during the start-up ends it with status 254", run.stop(timeout=60) == 254, run.log)
check("silent-stop: the stop is recorded", "context closed (0)" in read(run.log), run.log)

print("%d failed" % failures)
sys.exit(failures)
