"""Shared harness of the radiod-vnta end-to-end tests: the virtual board, the daemon on it and the
radio API client. Runs inside testing/inns (fresh /tmp, /var/run, private network)."""
import json
import re
import os
import signal
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("GW_BUILD_DIR", os.path.abspath("build"))
SOURCE = os.environ.get("GW_SOURCE_DIR", os.path.abspath("."))
VBOARD = os.path.join(BUILD, "platform/vboard/vboard")
VBOARDCTL = os.path.join(BUILD, "platform/vboard/vboardctl")
RADIOD = os.path.join(BUILD, "radiod/core_v1/radiod-vnta")
RADIOAPI = os.path.join(BUILD, "tools/radioapi/radioapi")
TAIOFFSET = os.path.join(BUILD, "platform/taioffset/libtaioffset.so")
UPLINK = "ipc:///var/run/lora/uplink"
DOWNLINK = "ipc:///var/run/lora/downlink"
CONTROL = "ipc:///var/run/lora/radiod"

checked = []


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        raise SystemExit(1)
    checked.append(what)
    print("ok: " + what, flush=True)


def config(path, **sx1301):
    conf = {
        "SX1301_conf": {
            "lorawan_public": True,
            "antenna_gain": 0,
            "insertion_loss": 0,
            "lbt_cfg": {"enable": False},
            "radio_0": {"enable": True, "freq": 867500000, "rssi_offset": -166.0, "tx_enable": True,
                        "tx_freq_min": 863000000, "tx_freq_max": 870000000},
            "radio_1": {"enable": True, "freq": 868500000, "rssi_offset": -166.0, "tx_enable": False},
            "chan_multiSF_0": {"enable": True, "radio": 1, "if": -400000},
            "chan_multiSF_1": {"enable": True, "radio": 1, "if": -200000},
            "chan_multiSF_2": {"enable": True, "radio": 1, "if": 0},
            "chan_Lora_std": {"enable": True, "radio": 1, "if": -200000, "bandwidth": 250000,
                              "spread_factor": 7},
            "chan_FSK": {"enable": True, "radio": 1, "if": 300000, "bandwidth": 125000, "datarate": 50000},
        },
        "gateway_conf": {"beacon_enable": False, "beacon_period": 128,
                         "beacon_infodesc": [{"latitude": 48.85, "longitude": 2.35},
                                             {"netid": "C00053", "gwid": "ABCDEF"}]},
    }
    for k, v in sx1301.items():
        if k == "gateway_conf":
            conf["gateway_conf"].update(v)
        else:
            conf["SX1301_conf"][k] = v
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


class Board:
    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="vnta.")
        self.env_file = os.path.join(self.dir, "vboard.env")
        self.daemons = []
        subprocess.run([VBOARD, "--state-dir", self.dir, "--daemon", "--env-file", self.env_file] + list(args),
                       check=True)
        self.env = dict(os.environ)
        with open(self.env_file) as f:
            for line in f:
                line = line.strip()
                if "=" in line and not line.startswith("#"):
                    k, v = line.split("=", 1)
                    if k.startswith("export "):
                        k = k[7:]
                    self.env[k] = v.strip("'\"")

    def ctl(self, *words):
        r = subprocess.run([VBOARDCTL] + [str(w) for w in words], env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("vboardctl %s: %s%s" % (" ".join(map(str, words)), r.stdout, r.stderr))
        return r.stdout.strip()

    def state(self, member=None):
        return json.loads(self.ctl("state", member) if member else self.ctl("state"))

    def txlog(self):
        return json.loads(self.ctl("txlog"))

    def quit(self):
        # The programs on the board go first: the board must not vanish under them.
        for d in self.daemons:
            d.stop()
        try:
            self.ctl("quit")
        except Exception:
            pass


class Radiod:
    def __init__(self, board, conf, *args, tai_offset=37, log="radiod.log"):
        self.log_path = os.path.join(board.dir, log)
        env = dict(board.env)
        if tai_offset:
            env["LD_PRELOAD"] = (env.get("LD_PRELOAD", "") + " " + TAIOFFSET).strip()
            env["TAIOFFSET_SECONDS"] = str(tai_offset)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen([RADIOD, "-f", "-v", "-v", "-v"] + list(args) + [conf], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.result = None
        board.daemons.append(self)

    def wait_for(self, text, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.text():
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def text(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self, timeout=10):
        if self.result:
            return self.result
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        t0 = time.time()
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.log.close()
        self.result = (rc, time.time() - t0)
        return self.result


def api(*args, timeout=5000):
    return subprocess.run([RADIOAPI, "--timeout", str(timeout)] + list(args), capture_output=True, text=True)


class Subscriber:
    """radioapi sub in the background, its lines collected in a file."""

    def __init__(self, count, prefixes=(), timeout=30000):
        self.out = tempfile.NamedTemporaryFile("w+", delete=False)
        cmd = [RADIOAPI, "--timeout", str(timeout), "sub", UPLINK, "--count", str(count)]
        for p in prefixes:
            cmd += ["--prefix", p]
        self.proc = subprocess.Popen(cmd, stdout=self.out, stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)  # the subscription must reach the publisher first

    def lines(self, wait=None):
        if wait:
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        with open(self.out.name) as f:
            return [l for l in f.read().splitlines() if l.strip()]


def statistics():
    r = api("call", CONTROL, "get_statistics")
    return r.stdout


def lora_downlink(message_id, payload_hex, freq, counter=None, gps=None, power=14, sf=0, transmission_id=1):
    payload = "".join("\\x" + payload_hex[i:i + 2] for i in range(0, len(payload_hex), 2))
    if counter is not None:
        timing = "counter: %d" % counter
    elif gps is not None:
        timing = "time { format: GPS_TIME time: %d microseconds: %d }" % gps
    else:
        timing = ""
    timings = "timings { transmission_id: %d priority: 1 %s }" % (transmission_id, timing)
    return ('lora { message_id: %d payload: "%s" required_transmissions: 1 '
            'configurations { radio_id: 0 frequency: %d bandwidth: BW_125K spreading_factor: SF_%d '
            'power: %f coding_rate: CR_4_5 %s } }' % (message_id, payload, freq, 7 + sf, power, timings))


def events(lines):
    """The status of each transmission event in `radioapi sub` lines, by message id."""
    out = {}
    for l in lines:
        m = re.search(r"transmission \{ message_id: (\d+) transmission_id: (\d+) status: (\w+)", l)
        if m:
            out[int(m.group(1))] = m.group(3)
    return out


def push(text):
    r = api("push", DOWNLINK, text)
    if r.returncode != 0:
        raise RuntimeError("push: " + r.stdout + r.stderr)


def done():
    print("%d checks passed" % len(checked))
