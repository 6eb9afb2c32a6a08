"""The Python driver of the virtual board and of the programs that run on it: vboard as a daemon
and vboardctl (the small-cell board, or the multi-slot base station through MultislotBoard), radiod (with the TAI offset the gateway's time daemon would have set), and the
radio API through radioapi. Used by the radiod-vnta end-to-end tests and benchmark, by the
gateway's road tests and by scripts/demo. Runs inside testing/inns (private /tmp, /var/run,
/var/lib and loopback). Python standard library only."""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time

SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("GW_BUILD_DIR") or os.path.join(SOURCE, "build")

VBOARD = os.path.join(BUILD, "platform/vboard/vboard")
VBOARDCTL = os.path.join(BUILD, "platform/vboard/vboardctl")
FABRICBOOT = os.path.join(BUILD, "fabricboot/fabricboot")
RADIOD_VNTA = os.path.join(BUILD, "radiod/core_v1/radiod-vnta")
RADIOD_NULL = os.path.join(BUILD, "radiod/core_null/radiod-null")
RADIOD_BREVAN = os.path.join(BUILD, "radiod/core_v2/radiod-brevan")
SKYRELAY = os.path.join(BUILD, "skyrelay/skyrelay")
RADIOAPI = os.path.join(BUILD, "tools/radioapi/radioapi")
TAIOFFSET = os.path.join(BUILD, "platform/taioffset/libtaioffset.so")

CONTROL_TIMEOUT_S = 60  # one control command, on a loaded machine
UPLINK = "ipc:///var/run/lora/uplink"
DOWNLINK = "ipc:///var/run/lora/downlink"
CONTROL = "ipc:///var/run/lora/radiod"

WRAP = 1 << 32  # the concentrator counter's period

# How the daemons are started (radiod here; fabricboot, skyrelay, wardend and snmpd in
# testing/gateway): None, as they are, or a function (name, argv) -> the argv to run instead,
# for a test that starts each the way its systemd unit would (dist/tests/unit_sandbox.py).
launcher = None


def launch(name, argv):
    return launcher(name, argv) if launcher else argv


def wait_until(condition, timeout, step=0.05):
    """The first true value of condition() within timeout seconds, else its last value."""
    deadline = time.time() + timeout
    while True:
        value = condition()
        if value or time.time() >= deadline:
            return value
        time.sleep(step)


def stop_process(proc, timeout=10):
    """SIGTERM, then SIGKILL after the time-out; the exit status."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def read_env_file(path, env):
    for line in open(path):
        line = line.strip()
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            env[k[7:] if k.startswith("export ") else k] = v.strip("'\"")
    return env


class Board:
    """vboard as a daemon (its options in args) and vboardctl. The programs started on it are
    stopped before the board goes."""

    def __init__(self, *args, state_dir=None, log=None, eeprom=None):
        if state_dir:
            os.makedirs(state_dir, exist_ok=True)
        self.dir = state_dir or tempfile.mkdtemp(prefix="vnta.")
        env_file = os.path.join(self.dir, "vboard.env")
        self.log = open(log, "w") if log else None
        self.daemons = []
        subprocess.run([VBOARD, "--state-dir", self.dir, "--daemon", "--env-file", env_file] + list(args),
                       check=True, stdout=self.log, stderr=subprocess.STDOUT if self.log else None,
                       start_new_session=True)
        self.env = read_env_file(env_file, dict(os.environ))
        if eeprom:
            self.ctl("eeprom", "load", eeprom)

    def ctl(self, *words):
        """One control command, as `vboardctl WORDS...` gives it: its reply line; RuntimeError when the
        board refuses it or cannot be reached. Spoken on the control socket itself: a busy machine
        takes far longer to start a vboardctl than the board takes to answer, and tests poll."""
        line = " ".join(str(w) for w in words)
        if words and words[0] == "selftest":
            # vboardctl's own check, run from a program's side of the board.
            r = subprocess.run([VBOARDCTL] + [str(w) for w in words], env=self.env, capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError("vboardctl %s: %s%s" % (line, r.stdout, r.stderr))
            return r.stdout.strip()
        reply = b""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC) as s:
                s.settimeout(CONTROL_TIMEOUT_S)
                s.connect(self.env.get("VBOARD_SOCKET", "/var/run/vboard.sock"))
                s.sendall((line + "\n").encode())
                while not reply.endswith(b"\n"):
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
        except OSError as e:
            raise RuntimeError("vboardctl %s: %s" % (line, e))
        text = reply.decode(errors="replace").strip()
        if not reply.endswith(b"\n") or text.startswith("error:"):
            raise RuntimeError("vboardctl %s: %s" % (line, text or "no answer"))
        return text

    def state(self, member=None):
        return json.loads(self.ctl("state", member) if member else self.ctl("state"))

    def counter(self):
        return self.state("sx1301")["counter_us"]

    def txlog(self):
        return json.loads(self.ctl("txlog"))

    def fault(self, knob, value):
        """`vboardctl fault KNOB VALUE` (PART.KNOB, for example "slot1.bbpll_never_locks")."""
        return self.ctl("fault", knob, value)

    def violations(self):
        return self.state("violations")["count"]

    def pid(self):
        """vboard's process id (it runs as a daemon of its own), or None: for measurements that
        read its /proc entry."""
        exe = os.path.realpath(VBOARD)
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry) == exe and self.dir in open("/proc/%s/cmdline" % entry).read():
                    return int(entry)
            except OSError:
                continue
        return None

    def run(self, *command, timeout=60):
        """A program in the board's environment (it sees the board's devices): CompletedProcess."""
        return subprocess.run(list(command), env=self.env, capture_output=True, text=True, timeout=timeout)

    def quit(self):
        # The programs on the board go first: the board must not vanish under them.
        for d in self.daemons:
            d.stop()
        try:
            self.ctl("quit")
        except RuntimeError:
            pass
        if self.log:
            self.log.close()


class MultislotBoard(Board):
    """vboard --board multislot: `slots` are vboard's slot specifications ("1",
    "3:type=2,chips=3,dsps=2", ...); the boards' own delays may be shortened."""

    POWER_GPIO = {1: 198, 2: 199, 3: 200, 4: 201, 5: 193}

    def __init__(self, slots=("1",), *args, fpga_load_ms=None, pll_lock_us=None, dsp_step_us=None,
                 powered=True, **kwargs):
        options = ["--board", "multislot"]
        self.slots = [int(str(spec).split(":")[0]) for spec in slots]
        for spec in slots:
            options += ["--slot", str(spec)]
        for name, value in (("--fpga-load-ms", fpga_load_ms), ("--pll-lock-us", pll_lock_us),
                            ("--dsp-step-us", dsp_step_us)):
            if value is not None:
                options += [name, str(value)]
        if not powered:
            options.append("--slots-off")
        super().__init__(*(options + list(args)), **kwargs)

    def slot(self, n):
        """`state slotN`: power, FPGA, frames, DSPs, FIFOs, chips and AD9361 of the board in slot n."""
        return self.state("slot%d" % n)

    def slot_txlog(self, n):
        """`slotN txlog`: what chip 0 of the board in slot n was triggered to send, oldest first."""
        return json.loads(self.ctl("slot%d" % n, "txlog"))

    def slot_fine_log(self, n):
        """`slotN fine-log`: the fine timestamps the DSPs of the board in slot n sent (the last 1024),
        oldest first, each with its DSP, chip, chain, sf, 24-bit DSP counter, ns, chip timestamp
        (tmst) and payload (hex)."""
        return json.loads(self.ctl("slot%d" % n, "fine-log"))

    def counter(self):
        """The counter of board 0 (the lowest occupied slot), the time base of radiod's uplinks."""
        return self.slot(self.slots[0])["chips"][0]["counter_us"]

    def txlog(self):
        """Every board's transmissions, each with its "slot", slot by slot."""
        return [dict(e, slot=n) for n in self.slots for e in self.slot_txlog(n)]

    def power_edges(self):
        """Every edge of the five power lines (slot, gpio, level, t_us, unix_us), oldest first."""
        return self.state("power")["edges"]

    def wait_ready(self, n, timeout=30):
        """True once the board in slot n is powered and its FPGA has loaded."""
        return bool(wait_until(lambda: self.slot(n)["fpga_ready"], timeout))

    def set_power(self, n, level):
        """Drives slot n's power line from a program's side, through the sysfs GPIO files."""
        gpio = self.POWER_GPIO[n]
        script = ("[ -d /sys/class/gpio/gpio{0} ] || echo {0} > /sys/class/gpio/export; "
                  "echo {1} > /sys/class/gpio/gpio{0}/direction").format(gpio, "high" if level else "low")
        r = self.run("sh", "-c", script)
        if r.returncode != 0:
            raise RuntimeError("power of slot %d: %s" % (n, r.stderr))

    def selftest(self, *slots):
        """`vboardctl selftest`: (passed, its report)."""
        r = self.run(VBOARDCTL, "selftest", *[str(s) for s in slots])
        return r.returncode == 0, r.stdout + r.stderr


class Radiod:
    """radiod in the foreground on the board, its log in a file: radiod-vnta by default, with
    CLOCK_TAI tai_offset seconds ahead of the system clock (0: the kernel's own)."""

    def __init__(self, board, files, args=(), program=RADIOD_VNTA, tai_offset=37, log_path=None,
                 verbosity=3, start=True):
        self.board = board
        self.program = program
        self.files = list(files)
        self.args = ["-v"] * verbosity + list(args)
        self.tai_offset = tai_offset
        self.log_path = log_path or os.path.join(board.dir, "radiod.log")
        self.log = open(self.log_path, "a")
        self.mark = 0
        self.proc = None
        self.starts = 0
        self.result = None
        board.daemons.append(self)
        if start:
            self.spawn()

    def spawn(self):
        env = dict(self.board.env)
        if self.tai_offset and os.path.exists(TAIOFFSET):
            env["LD_PRELOAD"] = (env.get("LD_PRELOAD", "") + " " + TAIOFFSET).strip()
            env["TAIOFFSET_SECONDS"] = str(self.tai_offset)
        if self.starts:
            self.log.write("==== start %d: %s\n" % (self.starts + 1, " ".join([self.program] + self.files)))
        self.log.flush()
        self.mark = os.path.getsize(self.log_path)
        self.proc = subprocess.Popen(launch(os.path.basename(self.program), [self.program, "-f"] + self.args + self.files),
                                     env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.starts += 1
        self.result = None

    def text(self, since_start=False):
        with open(self.log_path, errors="replace") as f:
            if since_start:
                f.seek(self.mark)
            return f.read()

    def wait_for(self, text, timeout=60, since_start=False):
        """True once text is in the log; False at the deadline or when radiod ended without it."""
        def seen():
            if text in self.text(since_start):
                return True
            return None if self.proc.poll() is None else False
        return bool(wait_until(lambda: seen() is not None, timeout, 0.1)) and text in self.text(since_start)

    def stop(self, timeout=10):
        """SIGTERM (SIGKILL after the time-out): the exit status and the seconds it took."""
        if self.result:
            return self.result
        t0 = time.time()
        rc = stop_process(self.proc, timeout)
        self.log.flush()
        self.result = (rc, time.time() - t0)
        return self.result


def radioapi(*args, timeout=None):
    """radioapi with its arguments. A call or a push waits up to 30 s for the daemon (a loaded
    sanitizer run answers late); a subscription's wait is what the caller says, 5 s by default."""
    if timeout is None:
        timeout = 30000 if args and args[0] in ("call", "push") else 5000
    return subprocess.run([RADIOAPI, "--timeout", str(timeout)] + list(args), capture_output=True, text=True)


def push(text):
    r = radioapi("push", DOWNLINK, text)
    if r.returncode != 0:
        raise RuntimeError("push: " + r.stdout + r.stderr)


class Pusher:
    """One radioapi process that pushes downlinks to radiod's downlink endpoint: push() returns once
    the downlink is gone. For tests that push many: a process for each costs a busy machine far
    more than the downlinks' spacing."""

    def __init__(self, timeout=30000):
        self.proc = subprocess.Popen([RADIOAPI, "--timeout", str(timeout), "push", DOWNLINK, "-"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)

    def push(self, text):
        self.proc.stdin.write(text.replace("\n", " ") + "\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "sent":
            self.proc.kill()
            raise RuntimeError("push: %s" % self.proc.stderr.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def lora_downlink(message_id, payload_hex, freq, counter=None, gps=None, power=14, sf=0, transmission_id=1,
                  radio_id=0):
    """A LoRa downlink container in radioapi's text format: at a counter, at a GPS time or at once."""
    payload = "".join("\\x" + payload_hex[i:i + 2] for i in range(0, len(payload_hex), 2))
    if counter is not None:
        timing = "counter: %d" % counter
    elif gps is not None:
        timing = "time { format: GPS_TIME time: %d microseconds: %d }" % gps
    else:
        timing = ""
    timings = "timings { transmission_id: %d priority: 1 %s }" % (transmission_id, timing)
    return ('lora { message_id: %d payload: "%s" required_transmissions: 1 '
            'configurations { radio_id: %d frequency: %d bandwidth: BW_125K spreading_factor: SF_%d '
            'power: %f coding_rate: CR_4_5 %s } }' % (message_id, payload, radio_id, freq, 7 + sf, power, timings))


def events(lines):
    """The status of each transmission event in `radioapi sub` lines, by message id."""
    out = {}
    for l in lines:
        m = re.search(r"transmission \{ message_id: (\d+) transmission_id: (\d+) status: (\w+)", l)
        if m:
            out[int(m.group(1))] = m.group(3)
    return out


def statistics(timeout=5000):
    r = radioapi("call", CONTROL, "get_statistics", timeout=timeout)
    return r.stdout if r.returncode == 0 else ""


def statistic_value(text, name):
    """The value of one entry of get_statistics as radioapi prints it, or None."""
    m = re.search(r'name: "%s"\s+\w+: ([-+\d.eE]+)' % re.escape(name), text)
    return float(m.group(1)) if m else None


SUB_MAX = 1000000000  # radioapi's largest --count


class Subscriber:
    """radioapi sub on radiod's uplink endpoint in the background, its lines collected in a file.

    A subscription reaches the publisher some time after the subscriber connects, and what is
    published before is not delivered: with probe, the subscriber is ready only once it got
    something. probe(n) makes radiod publish something this subscription takes (n counts the
    attempts); it is called again every second until a line has come. The probes' lines stay in
    lines(): each test recognises its own."""

    def __init__(self, count=SUB_MAX, prefixes=(), timeout=30000, probe=None, ready_timeout=30):
        self.out = tempfile.NamedTemporaryFile("w+", delete=False)
        cmd = [RADIOAPI, "--timeout", str(timeout), "sub", UPLINK, "--count", str(count)]
        for p in prefixes:
            cmd += ["--prefix", p]
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.PIPE, text=True)
        self.probes = 0
        if probe is not None:
            deadline = time.time() + ready_timeout
            while not self.lines() and time.time() < deadline:
                probe(self.probes)
                self.probes += 1
                wait_until(self.lines, 1.0)
            if not self.lines():
                raise RuntimeError("the subscription never got anything from radiod")

    def lines(self, wait=None):
        """The lines so far; with wait, after the subscriber ended (its count reached), at most
        wait seconds."""
        if wait:
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        with open(self.out.name) as f:
            return [line for line in f.read().splitlines() if line.strip()]

    def wait_for(self, condition, timeout=30):
        """The lines once condition(lines) holds, or at the deadline."""
        wait_until(lambda: condition(self.lines()), timeout)
        return self.lines()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
