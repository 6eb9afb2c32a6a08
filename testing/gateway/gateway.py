"""The whole gateway on its virtual board: vboard, fabricboot, radiod (restarted after it stops
itself, as the gateway's service manager does); or, with board="multislot", the multi-slot base
station with two boards (slots 1 and 3) and radiod-brevan; skyrelay with its backlog and the GWMP test
network server, plus the LoRaWAN traffic of a few devices and a network server that answers some
of them. Used by scripts/demo and by the end-to-end road tests; runs inside testing/inns (private
/tmp, /var/run, /var/lib and loopback). Python standard library only."""
import base64
import collections
import glob
import gzip
import hashlib
import json
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import board as driver  # noqa: E402
from board import (SOURCE, BUILD, VBOARD, VBOARDCTL, FABRICBOOT, RADIOD_VNTA, RADIOD_NULL, SKYRELAY,  # noqa: E402,F401
                   RADIOD_BREVAN, RADIOAPI, TAIOFFSET, CONTROL, WRAP, wait_until, stop_process, launch)

CONF = os.path.join(HERE, "conf")
NETSERVER = os.path.join(SOURCE, "testing/netserver")

CALIBRATION = "/tmp/calib_rf.json"
BOARD_VERSION = "/tmp/loraboard_version"
SKYRELAY_DATABASE = "/var/lib/skyrelay/database.sqlite"
NS_CONTROL_PORT = 1799
GATEWAY_EUI = "A84041FFFF1F2C3D"

RX1_DELAY_US = 1000000
JOIN_ACCEPT_DELAY1_US = 5000000

SKIP = 77  # CTest SKIP_RETURN_CODE of the road tests

SMALL_CELL, MULTISLOT = "small-cell", "multislot"   # the board kinds, named as vboard's --board
# The base station of the demo: boards in slots 1 and 3 (boards 0 and 1); its FPGAs load and its
# DSPs step faster than a real board's, the rest of radiod-brevan's start stays as it is.
MULTISLOT_SLOTS = ("1", "3")
SYNCHRONIZED = "api.send:  1a 04 0a 02 08 09"   # radiod-brevan's event once every board is paired


# What the error of a TX_ACK tells the network server: "NONE" is no error, the downlink went out.
TX_ACK_MEANING = {
    "NONE": " (sent)",
    "TOO_LATE": " (not sent: it reached the gateway after its time)",
    "TOO_EARLY": " (not sent: its time is too far ahead)",
    "COLLISION_PACKET": " (not sent: another downlink already holds that time)",
    "COLLISION_BEACON": " (not sent: a beacon holds that time)",
    "TX_FREQ": " (not sent: frequency outside the transmitter's range)",
    "TX_POWER": " (not sent: power not available)",
    "GPS_UNLOCKED": " (not sent: GPS time asked for, no GPS lock)",
}


def missing_pieces(need_vnta=True, kind=SMALL_CELL):
    """Names of the programs the gateway needs that are not built (or not in the tree) yet."""
    pieces = [(VBOARD, "vboard"), (VBOARDCTL, "vboardctl"),
              (SKYRELAY, "skyrelay"), (RADIOAPI, "radioapi"), (NETSERVER, "testing/netserver")]
    if kind == MULTISLOT:
        pieces.append((RADIOD_BREVAN, "radiod-brevan"))
    else:
        pieces.append((FABRICBOOT, "fabricboot"))
    if need_vnta and kind == SMALL_CELL:
        pieces.append((RADIOD_VNTA, "radiod-vnta"))
    missing = [name for path, name in pieces if not os.access(path, os.X_OK)]
    # skyrelay speaks GWMP only once its network-server client is in the tree.
    if "skyrelay" not in missing and not os.path.exists(os.path.join(SOURCE, "skyrelay/gwmp.cpp")):
        missing.append("skyrelay's GWMP client")
    return missing


# ---- LoRaWAN frames ----------------------------------------------------------------------------
# The MIC is a fixed function of the frame (not the AES-CMAC of a session key): no network server
# here checks it, and the Python standard library has no AES.

def fake_mic(key, body):
    return hashlib.blake2s(body, key=key, digest_size=4).digest()


def join_request(join_eui, dev_eui, dev_nonce, key):
    body = bytes([0x00]) + join_eui[::-1] + dev_eui[::-1] + struct.pack("<H", dev_nonce)
    return body + fake_mic(key, body)


def data_up(dev_addr, fcnt, fport, payload, key, confirmed=False, adr=True):
    mhdr = 0x80 if confirmed else 0x40
    fctrl = 0x80 if adr else 0x00
    body = bytes([mhdr]) + struct.pack("<IBH", dev_addr, fctrl, fcnt & 0xFFFF) + bytes([fport])
    body += bytes(b ^ k for b, k in zip(payload, hashlib.sha256(key + struct.pack("<I", fcnt)).digest()))
    return body + fake_mic(key, body)


def data_down(dev_addr, fcnt, key, ack=True):
    body = bytes([0x60]) + struct.pack("<IBH", dev_addr, 0x20 if ack else 0x00, fcnt & 0xFFFF)
    return body + fake_mic(key, body)


def join_accept(dev_addr, key):
    body = bytes([0x20]) + hashlib.sha256(key + struct.pack("<I", dev_addr)).digest()[:12]
    return body + fake_mic(key, body)


def describe(frame):
    """One line about a LoRaWAN frame: kind, device, counter, port."""
    if not frame:
        return "empty"
    mtype = frame[0] >> 5
    if mtype == 0 and len(frame) == 23:
        return "JoinRequest DevEUI %s DevNonce %d" % (frame[9:17][::-1].hex().upper(),
                                                      struct.unpack("<H", frame[17:19])[0])
    if mtype == 1:
        return "JoinAccept"
    if mtype in (2, 3, 4, 5) and len(frame) >= 12:
        addr, fctrl, fcnt = struct.unpack("<IBH", frame[1:8])
        kind = ["", "", "UnconfirmedUp", "UnconfirmedDown", "ConfirmedUp", "ConfirmedDown"][mtype]
        port = " FPort %d" % frame[8 + (fctrl & 0x0F)] if len(frame) > 12 + (fctrl & 0x0F) else ""
        return "%s DevAddr %08X FCnt %d%s%s" % (kind, addr, fcnt, port, " ACK" if fctrl & 0x20 else "")
    return "MType %d, %d bytes" % (mtype, len(frame))


def dev_addr_of(dev_eui):
    """The address the network server gives a device when it joins (NetID 0x13: prefix 0x26)."""
    return 0x26000000 | (int.from_bytes(hashlib.sha256(dev_eui).digest()[:3], "big") & 0x01FFFFFF)


class Device:
    """An OTAA end device: it joins, then sends sensor readings, every third one confirmed."""

    def __init__(self, n):
        self.dev_eui = bytes.fromhex("70B3D57ED0%06X" % (0x001000 + n))
        self.join_eui = bytes.fromhex("70B3D57ED0000000")
        self.key = hashlib.sha256(b"demo device key %d" % n).digest()[:16]
        self.dev_addr = dev_addr_of(self.dev_eui)
        self.joined = False
        self.nonce = 100 * n
        self.fcnt = 0
        self.sf = 7 + n % 4

    def next_frame(self):
        if not self.joined:
            self.nonce += 1
            return join_request(self.join_eui, self.dev_eui, self.nonce, self.key)
        self.fcnt += 1
        reading = struct.pack(">hHB", random.randint(-50, 350), random.randint(300, 900), random.randint(0, 100))
        return data_up(self.dev_addr, self.fcnt, 2, reading, self.key, confirmed=self.fcnt % 3 == 0)


# ---- the channel plan of radiod's configuration --------------------------------------------------

def read_json_with_comments(path):
    text = open(path).read()
    out, i = [], 0
    in_string = False
    while i < len(text):
        c = text[i]
        if in_string:
            out.append(c)
            if c == "\\":
                out.append(text[i + 1])
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
            out.append(c)
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 1
        elif text.startswith("//", i):
            i = text.find("\n", i) - 1 if "\n" in text[i:] else len(text)
        else:
            out.append(c)
        i += 1
    return json.loads("".join(out))


def multisf_channels(conf_path):
    """[(IF chain, frequency in Hz)] of the enabled multi-SF channels of radiod's configuration;
    for radiod-brevan's boards, [(n, frequency)] over every board's chips in order."""
    conf = read_json_with_comments(conf_path)
    if "SX1301_array_conf" in conf:
        freqs = [ch["chan_rx_freq"] for b in conf["SX1301_array_conf"] for chip in b.get("SX1301_conf", [])
                 for k in range(8) for ch in [chip.get("chan_multiSF_%d" % k) or {}]
                 if ch.get("chan_rx_freq") and ch.get("enable", True)]
        return list(enumerate(freqs))
    sx = conf.get("SX1301_conf", {})
    out = []
    for chain in range(8):
        ch = sx.get("chan_multiSF_%d" % chain, {})
        if not ch.get("enable"):
            continue
        radio = sx.get("radio_%d" % ch.get("radio", 0), {})
        out.append((chain, int(radio.get("freq", 0)) + int(ch.get("if", 0))))
    return out


# ---- processes -----------------------------------------------------------------------------------

class Log:
    """The traffic as it flows, one line per event, with the time since the start."""

    def __init__(self, quiet=False):
        self.t0 = time.time()
        self.quiet = quiet
        self.lock = threading.Lock()

    def __call__(self, who, text):
        if self.quiet:
            return
        with self.lock:
            print("%7.2f  %-9s %s" % (time.time() - self.t0, who, text), flush=True)


class Board(driver.Board):
    """vboard as a daemon with the demo's board EEPROM."""

    def __init__(self, workdir):
        image = "".join(l.split("#")[0].strip().replace(" ", "")
                        for l in open(os.path.join(CONF, "board-eeprom.hex")))
        super().__init__(state_dir=os.path.join(workdir, "vboard"), log=os.path.join(workdir, "vboard.log"),
                         eeprom=image)

    def txlog(self):
        """The TX log, empty when the board cannot give it (the summary of a failed run)."""
        try:
            return super().txlog()
        except (RuntimeError, ValueError):
            return []


class Station(driver.MultislotBoard):
    """vboard --board multislot with the demo's two boards."""

    def __init__(self, workdir):
        super().__init__(MULTISLOT_SLOTS, fpga_load_ms=200, dsp_step_us=500,
                         state_dir=os.path.join(workdir, "vboard"), log=os.path.join(workdir, "vboard.log"))

    def txlog(self):
        """Every board's TX log (each entry with its "slot"), empty when the board cannot give it."""
        try:
            return super().txlog()
        except (RuntimeError, ValueError):
            return []

    def fine_timestamps(self):
        """How many packets the boards' DSPs have timed."""
        return sum(sum(self.slot(n)["fine_timestamps"]) for n in self.slots)

    def fine_timestamp_log(self):
        """What the DSPs sent, per board index (brd): {payload hex: [ns, ...]} of the last 1024 each."""
        out = {}
        for b, n in enumerate(self.slots):
            sent = out.setdefault(b, {})
            for e in self.slot_fine_log(n):
                sent.setdefault(e["payload"], []).append(e["ns"])
        return out


class Radiod(driver.Radiod):
    """radiod in the foreground, started again whenever it stops while the gateway runs: the
    service manager's part on the gateway (a committed configuration change stops radiod)."""

    def __init__(self, board, workdir, log, kind=SMALL_CELL):
        if kind == MULTISLOT:
            program, template = RADIOD_BREVAN, "brevan-eu868.json"
        else:
            program = RADIOD_VNTA if os.access(RADIOD_VNTA, os.X_OK) else RADIOD_NULL
            template = "radiod-eu868.json"
        self.null = program == RADIOD_NULL
        self.kind = kind
        # radiod rewrites its first file when it commits a change: it gets a copy.
        conf = os.path.join(workdir, "radiod.json")
        shutil.copyfile(os.path.join(CONF, template), conf)
        files = [conf] + ([CALIBRATION] if os.path.exists(CALIBRATION) and kind == SMALL_CELL and not self.null
                          else [])
        # The concentrator's clock is kept in TAI; this machine's kernel may not know the offset.
        super().__init__(board, files, program=program, tai_offset=0 if self.null else 37,
                         log_path=os.path.join(workdir, "radiod.log"), start=False)
        self.conf = conf
        self.show = log
        self.exits = []
        self.stopping = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.supervise, daemon=True)

    def start(self):
        self.spawn()
        self.thread.start()

    def supervise(self):
        while True:
            with self.lock:
                proc = self.proc
            rc = proc.wait()
            with self.lock:
                if self.stopping:
                    return
                self.exits.append(rc)
                self.show("service", "radiod stopped (status %d): starting it again" % rc)
                time.sleep(1.0 if rc else 0.2)
                self.spawn()

    def wait_ready(self, timeout=None):
        """True once the present run of radiod can schedule downlinks: radiod-vnta has synchronised
        the concentrator's counter with the system clock (downlinks before that are refused),
        radiod-brevan has paired every board's counter (SYNCHRONIZED; its start alone, slot power
        cycle and board starts, takes about half a minute), radiod-null has published STARTED."""
        if self.kind == MULTISLOT:
            mark, timeout = SYNCHRONIZED, timeout or 150
        else:
            mark = "api.send:  1a 04 0a 02 08 03" if self.null else "Demodulator synchronized"
        timeout = timeout or 45
        return wait_until(lambda: mark in self.text(True) or self.proc.poll() is not None,
                          timeout) and self.proc.poll() is None

    def stop(self):
        with self.lock:
            self.stopping = True
            proc = self.proc
        rc = stop_process(proc)
        self.log.close()
        return rc


radioapi = driver.radioapi


class NetServer:
    """testing/netserver and the network server's own logic on top of it: it reads the datagrams
    the server records, answers join requests with a join-accept and confirmed uplinks with an
    acknowledgement, timed by tmst for the receive window, and matches TX_ACKs to its downlinks."""

    def __init__(self, workdir, log, answer=True, boards=False):
        self.show = log
        self.answer = answer
        self.boards = boards      # the uplinks come from several boards: each line names its board
        self.dir = workdir
        self.log_path = os.path.join(workdir, "netserver.jsonl")
        open(self.log_path, "w").close()
        self.out = open(os.path.join(workdir, "netserver.out"), "w")
        self.proc = None
        self.uplinks = []         # every rxpk received, in order, with "_t"
        self.push_data = 0
        self.push_ack = 0
        self.pull_resp = {}       # token -> {"txpk", "t", "for"}
        self.tx_ack = {}          # token -> error text
        self.faults = []
        self.offset = 0
        self.lock = threading.Lock()
        self.ctl_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl_sock.bind(("127.0.0.1", 0))
        self.running = False
        self.thread = threading.Thread(target=self.follow, daemon=True)
        self.seq = 0

    def start(self):
        self.proc = subprocess.Popen([sys.executable, NETSERVER, "serve", "--eui", GATEWAY_EUI,
                                      "--log", self.log_path], stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        if not wait_until(lambda: self.ctl("ping", wait=0.3) == "pong", 10):
            raise RuntimeError("the network server did not start")
        if not self.running:
            self.running = True
            self.thread.start()

    def stop(self):
        """The network server goes away (its recorded datagrams stay)."""
        if self.proc and self.proc.poll() is None:
            self.ctl("quit", wait=1)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)
        self.proc = None

    def close(self):
        self.stop()
        self.running = False
        self.thread.join(2)
        self.out.close()
        self.ctl_sock.close()

    def ctl(self, command, wait=2.0):
        deadline = time.time() + wait
        while True:
            try:
                self.ctl_sock.sendto(command.encode(), ("127.0.0.1", NS_CONTROL_PORT))
                r, _, _ = select.select([self.ctl_sock], [], [], 0.2)
                if r:
                    return self.ctl_sock.recv(65535).decode()
            except ConnectionRefusedError:
                time.sleep(0.05)
            if time.time() >= deadline:
                return None

    def send_downlink(self, txpk, why):
        self.seq += 1
        path = os.path.join(self.dir, "txpk-%d.json" % self.seq)
        with open(path, "w") as f:
            json.dump({"txpk": txpk}, f, separators=(",", ":"))
        reply = self.ctl("pull_resp " + path) or ""
        if not reply.startswith("ok "):
            self.show("netserver", "could not send a downlink: %s" % (reply or "no answer"))
            return None
        token = int(reply.split()[1])
        with self.lock:
            self.pull_resp[token] = {"txpk": txpk, "t": time.time(), "for": why}
        return token

    def downlink_for(self, rxpk, payload, delay_us, tmst=None, power=14):
        """A txpk for the receive window of an uplink: same frequency and data rate (RX1), from
        the board that heard it (on the small-cell gateway, always board 0)."""
        board = {"brd": rxpk["brd"]} if rxpk.get("brd") else {}
        return dict(board, **{"imme": False, "tmst": (tmst if tmst is not None else rxpk["tmst"] + delay_us) % WRAP,
                "freq": rxpk["freq"], "rfch": 0, "powe": power, "modu": "LORA", "datr": rxpk["datr"],
                "codr": "4/5", "ipol": True, "size": len(payload),
                "data": base64.b64encode(payload).decode()})

    def on_uplink(self, rxpk):
        frame = base64.b64decode(rxpk.get("data", ""))
        rsig = (rxpk.get("rsig") or [{}])[0]
        self.show("netserver", "<- uplink   %-48s %.1f MHz %s rssi %s snr %s tmst %d" % (
            describe(frame), rxpk.get("freq", 0), rxpk.get("datr"), rsig.get("rssic"), rsig.get("lsnr"),
            rxpk.get("tmst", 0)) + (self.fine_time(rxpk) if self.boards else ""))
        if not self.answer or not frame or "tmst" not in rxpk:
            return
        mtype = frame[0] >> 5
        if mtype == 0 and len(frame) == 23:
            dev_eui = frame[9:17][::-1]
            token = self.send_downlink(self.downlink_for(rxpk, join_accept(dev_addr_of(dev_eui), b"ns"),
                                                         JOIN_ACCEPT_DELAY1_US), "join-accept")
            what = "JoinAccept DevAddr %08X" % dev_addr_of(dev_eui)
        elif mtype == 4 and len(frame) >= 12:
            addr, _, fcnt = struct.unpack("<IBH", frame[1:8])
            token = self.send_downlink(self.downlink_for(rxpk, data_down(addr, fcnt, b"ns"), RX1_DELAY_US),
                                       "ack")
            what = "ACK to %08X FCnt %d" % (addr, fcnt)
        else:
            return
        if token is not None:
            self.show("netserver", "-> downlink %-48s at tmst %d (token %d)" % (
                what, self.pull_resp[token]["txpk"]["tmst"], token))

    @staticmethod
    def fine_time(rxpk):
        """The board that heard an uplink and its fine timestamp as the network server sees them."""
        rsig = (rxpk.get("rsig") or [{}])[0]
        if "ftime" in rsig:
            stamp = "ftime %d ns" % rsig["ftime"]
        elif "etime" in rsig:
            stamp = "etime (encrypted) %s" % rsig["etime"]
        else:
            stamp = "no fine timestamp"
        return " board %s ant %s, %s" % (rxpk.get("brd"), rsig.get("ant"), stamp)

    def follow(self):
        while self.running:
            for entry in self.read_new():
                self.on_entry(entry)
            time.sleep(0.02)

    def read_new(self):
        out = []
        with open(self.log_path) as f:
            f.seek(self.offset)
            while True:
                line = f.readline()
                if not line.endswith("\n"):
                    break
                self.offset += len(line.encode())
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def on_entry(self, e):
        if e.get("errors"):
            with self.lock:
                self.faults.extend("%s: %s" % (e.get("type"), f) for f in e["errors"])
        if e.get("dir") == "out" and e.get("type") == "PUSH_ACK":
            with self.lock:
                self.push_ack += 1
        if e.get("dir") != "in":
            return
        body = e.get("body") if isinstance(e.get("body"), dict) else {}
        if e.get("type") == "PUSH_DATA":
            with self.lock:
                self.push_data += 1
            for rxpk in body.get("rxpk", []):
                rxpk["_t"] = e["t"]
                with self.lock:
                    self.uplinks.append(rxpk)
                self.on_uplink(rxpk)
            if "stat" in body:
                st = body["stat"]
                self.show("netserver", "<- stat     rxnb %s rxok %s rxfw %s ackr %s dwnb %s txnb %s" % (
                    st.get("rxnb"), st.get("rxok"), st.get("rxfw"), st.get("ackr"), st.get("dwnb"), st.get("txnb")))
        elif e.get("type") == "TX_ACK":
            error = (body.get("txpk_ack") or {}).get("error", (body.get("txpk_ack") or {}).get("warn", "?"))
            with self.lock:
                self.tx_ack[e["token"]] = error
            self.show("netserver", "<- TX_ACK   token %d: %s%s" % (e["token"], error, TX_ACK_MEANING.get(error, "")))

    def frames(self):
        """The payloads of every uplink received so far (base64 decoded), in order."""
        with self.lock:
            return [base64.b64decode(r.get("data", "")) for r in self.uplinks]


class Skyrelay:
    def __init__(self, workdir, log):
        self.show = log
        self.conf = os.path.join(workdir, "skyrelay.toml")
        shutil.copyfile(os.path.join(CONF, "skyrelay.toml"), self.conf)
        self.log = open(os.path.join(workdir, "skyrelay.log"), "a")
        self.proc = None
        os.makedirs(os.path.dirname(SKYRELAY_DATABASE), exist_ok=True)

    def start(self):
        self.proc = subprocess.Popen(launch("skyrelay", [SKYRELAY, "-f", "-v", "-c", self.conf]), stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def stop(self):
        rc = stop_process(self.proc, 20)
        self.log.flush()
        return rc

    def stored(self):
        """Uplinks waiting in the backlog database."""
        import sqlite3
        try:
            db = sqlite3.connect("file:%s?mode=ro" % SKYRELAY_DATABASE, uri=True, timeout=2)
            try:
                return db.execute("SELECT count(*) FROM messages").fetchone()[0]
            finally:
                db.close()
        except sqlite3.Error:
            return -1


# ---- the gateway --------------------------------------------------------------------------------

class Gateway:
    """Everything started in order (board, board files, radiod, network server, skyrelay, and with
    `management` wardend and snmpd beside them) and stopped in reverse order."""

    def __init__(self, workdir="/tmp/gateway", quiet=False, answer=True, management=False, movable_clock=False,
                 kind=SMALL_CELL):
        self.kind = kind
        self.dir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.show = Log(quiet)
        self.answer = answer
        self.board = self.radiod = self.ns = self.skyrelay = None
        self.management = Management(workdir, self.show, movable_clock) if management else None
        self.injected = []        # (time, chain, frequency, sf, payload) of every uplink put on the air
        self.devices = [Device(n) for n in range(6)]
        self.tx_seen = {}         # board slot (None on the small-cell board) -> TX log entries shown
        self.lock = threading.Lock()

    def start(self):
        if self.kind == MULTISLOT:
            self.board = Station(self.dir)
            self.show("vboard", "virtual multi-slot base station up, boards in slots %s (%s)" % (
                " and ".join(MULTISLOT_SLOTS), self.dir))
            self.show("radiod", "radiod-brevan starting: slot power cycle, then both boards (about 30 s)")
        else:
            self.board = Board(self.dir)
            self.show("vboard", "virtual small-cell board up (%s)" % self.dir)
            self.board_files()
        self.radiod = Radiod(self.board, self.dir, self.show, self.kind)
        if self.radiod.null:
            self.show("radiod", "radiod-vnta is not built yet: running radiod-null, the back-end that "
                      "receives nothing; no uplink will reach the network server")
        self.radiod.start()
        ready = self.radiod.wait_ready()
        self.show("radiod", "%s %s (%s)" % (os.path.basename(self.radiod.program),
                                            "ready" if ready else "NOT ready",
                                            " ".join(self.radiod.files)))
        if not ready:
            errors = [l for l in self.radiod.text().splitlines() if "<3>" in l or "<2>" in l]
            for line in errors[-6:]:
                self.show("radiod", line)
        self.ns = NetServer(self.dir, self.show, self.answer, boards=self.kind == MULTISLOT)
        self.ns.start()
        self.show("netserver", "GWMP network server on udp/1700 (uplink) and udp/1701 (downlink)")
        self.skyrelay = Skyrelay(self.dir, self.show)
        self.skyrelay.start()
        self.show("skyrelay", "packet forwarder started, backlog in %s" % SKYRELAY_DATABASE)
        # Downlinks need the network server to know the gateway's downlink address (PULL_DATA).
        wait_until(lambda: self.ns.ctl("stats") and '"PULL_DATA"' in self.ns.ctl("stats"), 10)
        if self.management:
            self.management.start()
        return ready

    def board_files(self):
        r = subprocess.run(launch("fabricboot", [FABRICBOOT, "--lbt", "--freq", "863"]), env=self.board.env,
                           capture_output=True,
                           text=True, start_new_session=True)
        with open(os.path.join(self.dir, "fabricboot.log"), "a") as f:
            f.write(r.stdout + r.stderr)
        for line in (r.stdout + r.stderr).splitlines():
            self.show("fabricboot", line)
        if r.returncode != 0 or not os.path.exists(CALIBRATION):
            self.show("fabricboot", "failed (status %d): radiod starts without the board calibration" %
                      r.returncode)
            return False
        if os.path.exists(BOARD_VERSION):
            info = dict(l.split("=", 1) for l in open(BOARD_VERSION).read().split() if "=" in l)
            self.show("fabricboot", "board %s, serial %s; calibration in %s" % (
                " ".join(open(BOARD_VERSION).read().splitlines()[1:2]) or "?", info.get("LORABOARD_SERIALNO"),
                CALIBRATION))
        return True

    def channels(self):
        return multisf_channels(self.radiod.conf)

    def inject(self, frame, chain=None, sf=7, rssi=None, snr=None):
        """One uplink on the air at the frequency of IF chain `chain`: the board has that chain
        receive it."""
        plan = self.channels()
        if chain is None:
            chain, freq = random.choice(plan)
        else:
            freq = dict(plan)[chain]
        rssi = rssi if rssi is not None else random.choice([-118, -105, -97, -88, -74, -61])
        snr = snr if snr is not None else random.choice([-7.5, -2.25, 3.5, 7.25, 9.5])
        self.show("vboard", "~> on air   %-48s %.1f MHz SF%d rssi %d snr %s" % (
            describe(frame), freq / 1e6, sf, rssi, snr))
        self.board.ctl("inject", "lora", "freq=%d" % freq, "sf=%d" % sf, "bw=125",
                       "cr=5", "payload=" + frame.hex(), "rssi=%d" % rssi, "snr=%s" % snr,
                       # every board's chips take their counter at the same instant
                       *(["at=now"] if self.kind == MULTISLOT else []))
        with self.lock:
            self.injected.append((time.time(), chain, freq, sf, frame))
        return freq

    def traffic_step(self):
        """The next uplink of one of the devices."""
        dev = random.choice(self.devices)
        frame = dev.next_frame()
        self.inject(frame, sf=dev.sf)
        if frame[0] == 0x00:
            # The join-accept is not decoded on this side: the device counts itself joined.
            dev.joined = True

    def show_transmissions(self):
        log = self.board.txlog()
        # Per slot (the base station's log is its boards' logs one after the other): how many
        # entries of each were shown.
        seen = {}
        for e in log:
            slot = e.get("slot")
            seen[slot] = seen.get(slot, 0) + 1
            if seen[slot] <= self.tx_seen.get(slot, 0):
                continue
            payload = bytes.fromhex(e.get("payload", ""))
            self.show("vboard", "<~ emitted  %-48s %.3f MHz SF%s %s at counter %d%s%s" % (
                describe(payload), e.get("freq_hz", 0) / 1e6, e.get("sf"), e.get("mode"), e.get("start", 0),
                " from slot %d" % slot if slot is not None else "",
                " LATE (requested %d)" % e["requested"] if e.get("late") else ""))
        for slot, n in seen.items():
            self.tx_seen[slot] = max(self.tx_seen.get(slot, 0), n)
        return log

    def reconfigure(self, frequencies):
        """set_channels and apply_configuration through radioapi: radiod commits and stops; the
        supervisor starts it again with the new plan."""
        plan = " ".join("channels { modulation: LoRa central_frequency: %d bandwidth: BW_125K %s }" % (
            f, " ".join("data_rates { spreading_factor: SF_%d }" % sf for sf in range(7, 13)))
            for f in frequencies)
        starts = self.radiod.starts
        r = radioapi("call", CONTROL, "set_channels", plan)
        self.show("radioapi", "set_channels (%s MHz): %s" % (
            ", ".join("%.1f" % (f / 1e6) for f in frequencies), (r.stdout.strip() or r.stderr.strip())))
        if r.returncode != 0:
            return False
        r = radioapi("call", CONTROL, "apply_configuration")
        self.show("radioapi", "apply_configuration: %s" % (r.stdout.strip() or r.stderr.strip()))
        if r.returncode != 0:
            return False
        if not wait_until(lambda: self.radiod.starts > starts, 15):
            return False
        return self.radiod.wait_ready()

    def statistics(self):
        r = radioapi("call", CONTROL, "get_statistics", timeout=2000)
        return r.stdout if r.returncode == 0 else ""

    def summary(self):
        txlog = self.board.txlog() if self.board else []
        try:
            fifo_lost = self.board.state("inject").get("lost", 0)
        except (RuntimeError, ValueError, AttributeError):
            fifo_lost = 0
        ns = self.ns
        with ns.lock:
            frames = [base64.b64decode(r.get("data", "")) for r in ns.uplinks]
            acks = list(ns.tx_ack.values())
            lines = {
                "uplinks put on the air": len(self.injected),
                "uplinks lost in the board's full RX FIFO": fifo_lost,
                "uplinks received by the network server": len(set(frames)),
                "uplinks received twice": len(frames) - len(set(frames)),
                "PUSH_DATA forwarded by skyrelay": ns.push_data,
                "PUSH_DATA acknowledged": ns.push_ack,
                "downlinks sent by the network server": len(ns.pull_resp),
                "downlinks transmitted by the board": sum(1 for e in txlog if not e.get("late")),
                "downlinks triggered late": sum(1 for e in txlog if e.get("late")),
                "TX_ACK NONE": acks.count("NONE"),
                "TX_ACK TOO_LATE (late)": acks.count("TOO_LATE"),
                "TX_ACK other errors": len(acks) - acks.count("NONE") - acks.count("TOO_LATE"),
                "radiod starts": self.radiod.starts if self.radiod else 0,
                "GWMP protocol faults": len(ns.faults),
            }
            if self.kind == MULTISLOT:
                lines["uplinks per board (brd)"] = " ".join(
                    "%s:%d" % (b, n) for b, n in sorted(collections.Counter(r.get("brd") for r in ns.uplinks).items()))
        if self.kind == MULTISLOT:
            lines["uplinks carrying a fine timestamp"] = self.fine_timestamped()
            try:
                lines["packets timed by the boards' DSPs"] = self.board.fine_timestamps()
                check = self.fine_timestamp_check()
                lines["uplinks timed by their board's DSPs"] = check["timed"]
                lines["  ... with the DSP's nanoseconds (ftime)"] = "%d (%.0f %%)" % (
                    check["equal"], 100.0 * check["equal"] / check["timed"] if check["timed"] else 0.0)
                if check["wrong"]:
                    lines["  ... with another value"] = "; ".join(check["wrong"][:3])
            except (RuntimeError, ValueError, KeyError):
                pass
        return lines

    def fine_timestamped(self):
        """How many uplinks reached the network server with a fine timestamp (ftime or etime)."""
        with self.ns.lock:
            return sum(1 for r in self.ns.uplinks if {"ftime", "etime"} & set((r.get("rsig") or [{}])[0]))

    def fine_timestamp_check(self):
        """The uplinks held against what the boards' DSPs sent for them: a dict with "timed" (uplinks
        a DSP of their board timed), "carried" (of those, the ones with a decrypted fine timestamp),
        "equal" (of those, the ones whose nanoseconds are the DSP's) and "wrong" (the uplinks whose
        fine timestamp is not what their board's DSP sent, as text)."""
        sent = self.board.fine_timestamp_log()
        with self.ns.lock:
            uplinks = list(self.ns.uplinks)
        out = {"timed": 0, "carried": 0, "equal": 0, "wrong": []}
        for r in uplinks:
            rsig = (r.get("rsig") or [{}])[0]
            payload = base64.b64decode(r.get("data", "")).hex().upper()
            ns = sent.get(r.get("brd", 0), {}).get(payload)
            if ns is None:
                if "ftime" in rsig:
                    out["wrong"].append("board %s: ftime %s for a packet its DSPs did not time" % (r.get("brd"), rsig["ftime"]))
                continue
            out["timed"] += 1
            if "ftime" not in rsig:
                continue
            out["carried"] += 1
            # Sent as ns << 5 in the block and read back as its top bits: exact to the nanosecond.
            if rsig["ftime"] in ns:
                out["equal"] += 1
            else:
                out["wrong"].append("board %s: ftime %s, its DSP sent %s" % (r.get("brd"), rsig["ftime"], ns))
        return out

    def stop(self):
        """Everything stopped in reverse order of start; the exit statuses."""
        status = {}
        if self.management:
            status.update(self.management.stop())
        if self.skyrelay and self.skyrelay.proc:
            status["skyrelay"] = self.skyrelay.stop()
        if self.ns:
            self.ns.close()
        if self.radiod:
            status["radiod"] = self.radiod.stop()
        if self.board:
            self.board.quit()
        return status


# ---- the management side ------------------------------------------------------------------------

WARDEND = os.path.join(BUILD, "wardend/wardend")
MIBHOST = os.path.join(BUILD, "mibhost/libmibhost.so.1")
INFORM_RECEIVER = os.path.join(BUILD, "mibhost/tests/inform_receiver")
SETTINGSBUS_STANDIN = os.path.join(BUILD, "platform/settingsbus/settingsbus-standin")
NETSERVICES_STANDIN = os.path.join(BUILD, "platform/netservices/netservices-standin")
SNMPD_AGENT = os.path.join(SOURCE, "testing/snmpd_agent")
ENTERPRISE = "1.3.6.1.4.1.58213"
STATISTICS = ENTERPRISE + ".50"
SNMP_PORT = 11161
INFORM_PORT = 11162
ZVP_SOCKET = "/tmp/zvpsocketlocal"
HTTP_SERVER = os.path.join(SOURCE, "testing/http_server.py")
BOARD_INFO = "/tmp/board_info.json"
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1") or ["libfaketimeMT.so.1"])[0]
BOARD_ID = "/var/run/boardid"
SPECTRUM_ROW = ENTERPRISE + ".13.1.1.%d.1"   # column %d of the spectrum table's row 1 (location 1)


def missing_management():
    """Names of the management-side pieces that are not built or installed yet."""
    pieces = [(WARDEND, "wardend"), (MIBHOST, "libmibhost"), (INFORM_RECEIVER, "inform_receiver"),
              (shutil.which("snmpd") or "/usr/sbin/snmpd", "snmpd"),
              (shutil.which("snmpwalk") or "/usr/bin/snmpwalk", "snmpwalk")]
    return [name for path, name in pieces if not os.access(path, os.X_OK)]


def wait_for_text(path, text, timeout):
    def seen():
        try:
            with open(path, errors="replace") as f:
                return text in f.read()
        except OSError:
            return False
    return wait_until(seen, timeout, 0.1)


class Management:
    """wardend with its stand-ins (the D-Bus services when inns gave a private system bus; the
    system tools are inns's stubs), snmpd with libmibhost beside it, and the test management
    station that receives its notifications. Needs inns --wan --dbus --user-dir --stubs: the
    extension waits for a network link, wardend keeps /user and signals its peers by PID.

    With `movable_clock`, wardend's clock (and its alone) runs off the machine's by an offset that
    `open_statistics_slot` changes while it runs, through libfaketime: it starts a minute past a
    full hour, so that no hourly statistics slot opens before the caller asks for one."""

    def __init__(self, workdir, log, movable_clock=False):
        self.dir = workdir
        self.show = log
        self.clock_file = os.path.join(workdir, "wardend-clock") if movable_clock else None
        self.clock_offset = 0
        self.procs = {}       # name -> Popen, in start order
        self.ready = self.synchronised = False
        self.http_port = 0

    def spawn(self, name, args, env=None):
        out = open(os.path.join(self.dir, name + ".log"), "a")
        self.procs[name] = subprocess.Popen(launch(name, args), stdout=out, stderr=subprocess.STDOUT, env=env,
                                            start_new_session=True)
        out.close()
        return os.path.join(self.dir, name + ".log")

    def start(self):
        if os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"):
            for name, program in (("settingsbus", SETTINGSBUS_STANDIN), ("netservices", NETSERVICES_STANDIN)):
                if os.access(program, os.X_OK):
                    ok = wait_for_text(self.spawn(name, [program]), "ready", 10)
                    self.show("dbus", "%s stand-in %s" % (name, "on the private system bus" if ok else "NOT ready"))
        receiver_env = dict(os.environ, MIBS="", MIBDIRS="/dev/null",
                            SNMP_PERSISTENT_DIR=os.path.join(self.dir, "receiver"))
        ok = wait_for_text(self.spawn("receiver", [INFORM_RECEIVER, "--listen", "udp:127.0.0.1:%d" % INFORM_PORT],
                                      receiver_env), "inform_receiver: listening", 10)
        self.show("station", "management station %s on udp/%d" % ("listening" if ok else "NOT listening", INFORM_PORT))
        self.board_description()
        # The destination of the spectrum records: a loopback HTTP server that keeps the uploads.
        self.uploads = os.path.join(self.dir, "uploads")
        os.makedirs(self.uploads, exist_ok=True)
        log = self.spawn("http", [sys.executable, HTTP_SERVER, "--root", self.uploads, "--capture", self.uploads,
                                  "--port", "0"])
        wait_for_text(log, "port ", 10)
        self.http_port = int(open(log).read().split()[1]) if os.path.getsize(log) else 0
        os.makedirs("/user/wardend", exist_ok=True)
        env = None
        if self.clock_file:
            # libfaketime reads the offset from the file at most once a second; wardend's
            # periodic duties and timers run on the monotonic clock, which keeps the real pace.
            now = time.time()
            self.set_clock_offset((int(now) // 3600 + 1) * 3600 + 60 - now)
            env = {k: v for k, v in os.environ.items() if not k.startswith("FAKETIME")}
            env.update(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=self.clock_file, FAKETIME_CACHE_DURATION="1",
                       FAKETIME_DONT_FAKE_MONOTONIC="1")
            self.show("wardend", "its clock starts at %s UTC, a minute past a full hour (libfaketime)" %
                      time.strftime("%H:%M:%S", time.gmtime(now + self.clock_offset)))
        log = self.spawn("wardend", [WARDEND, "-a", "-t1"], env)
        ok = wait_until(lambda: os.path.exists(ZVP_SOCKET) or self.procs["wardend"].poll() is not None, 30)
        ok = ok and self.procs["wardend"].poll() is None
        self.show("wardend", "management agent %s (log %s)" % ("listening on " + ZVP_SOCKET if ok else "NOT started", log))
        log = self.spawn("snmpd", [SNMPD_AGENT, os.path.join(self.dir, "snmpd"), str(SNMP_PORT), MIBHOST,
                                   "informsink 127.0.0.1:%d public" % INFORM_PORT,
                                   "trap2sink 127.0.0.1:%d public" % INFORM_PORT, "rwcommunity private 127.0.0.1"])
        # The extension has mirrored wardend's data once the last statistics slot of its second
        # wave of requests is in.
        self.ready = ok and wait_until(lambda: "1F 8B" in " ".join(self.snmp("snmpget", "-Ox", self.slot_oid(24))),
                                       60, 0.5)
        self.show("snmpd", "agent with libmibhost %s on udp/%d" % (
            "serving wardend's data" if self.ready else "NOT linked to wardend", SNMP_PORT))
        self.synchronised = self.ready and wait_for_text(log, "init module done", 5)
        if self.ready and not self.synchronised:
            self.show("snmpd", "start-up synchronisation not complete: wardend does not answer every device "
                      "information request yet (no start-up INFORM)")
        return self.ready

    @staticmethod
    def board_description():
        """What the gateway's boot leaves for wardend (unless already there): the platform
        identification and the board description, from the board version fabricboot read."""
        if not os.path.exists(BOARD_ID):
            with open(BOARD_ID, "w") as f:
                f.write("platform=3\nregion=0\n")
        if os.path.exists(BOARD_INFO):
            return
        info = {}
        if os.path.exists(BOARD_VERSION):
            info = dict(l.split("=", 1) for l in open(BOARD_VERSION).read().split("\n") if "=" in l)
        board = info.get("LORABOARD_TYPE", "LORABOARD_868").strip('"')
        serial = info.get("LORABOARD_SERIALNO", "0").strip('"')
        with open(BOARD_INFO, "w") as f:
            json.dump({"cpu": {"serial_number": "0x00%s" % serial, "hw_version": "2.1", "sw_version": "5.0",
                               "radio": {"LORABOARD_TYPE": board}}}, f)

    def spectrum_record(self, seconds, transaction, timeout=60):
        """A spectrum record of the modem at location 1 requested through the MIB's spectrum table,
        uploaded to the loopback HTTP server: the agent's answer to the SET, then the row's status
        and fail cause once the notification of its end came (or the time-out passed), and the
        uploaded file's path (None when nothing came)."""
        row = SPECTRUM_ROW
        before = len(self.notifications())
        # The row names its modem by the serial number the board description gives.
        with open(BOARD_INFO) as f:
            serial = json.load(f)["cpu"]["serial_number"][4:]
        answer = self.snmp("snmpset", row % 2, "u", str(seconds),
                           row % 3, "s", "http://127.0.0.1:%d/upload/spectrum.txt.gz" % self.http_port,
                           row % 4, "s", serial, row % 5, "s", transaction, row % 6, "i", "1")
        upload = os.path.join(self.uploads, "spectrum.txt.gz")
        if not answer[0].startswith("snmpset"):
            # Idle (1), recording (2) once wardend took the command, then uploaded (3), aborted (4)
            # or failed (5); the notification of the end follows.
            ended = ["INTEGER: %d" % n for n in (3, 4, 5)]
            wait_until(lambda: any(l.endswith(e) for l in self.snmp("snmpget", row % 7) for e in ended),
                       seconds + timeout, 0.5)
            # The extension holds its notifications until its start-up synchronisation is over.
            if self.synchronised:
                wait_until(lambda: len(self.notifications()) > before, 10, 0.2)
        row_now = self.snmp("snmpget", row % 7, row % 8)
        return answer, row_now, upload if os.path.exists(upload) else None

    def set_clock_offset(self, seconds):
        """wardend's clock: the machine's plus `seconds` (whole seconds, as libfaketime reads them)."""
        self.clock_offset = int(round(seconds))
        with open(self.clock_file + ".new", "w") as f:
            f.write("%+d\n" % self.clock_offset)
        os.replace(self.clock_file + ".new", self.clock_file)

    def open_statistics_slot(self, lead=5):
        """wardend's clock moved to `lead` seconds before its next full hour: the first scheduler
        tick (every 10 s) after the hour opens an hourly statistics slot, which takes the radio
        counters radiod reports then. The time of that hour on wardend's clock."""
        now = time.time()
        hour = (int(now + self.clock_offset) // 3600 + 1) * 3600
        self.set_clock_offset(hour - lead - now)
        self.show("wardend", "its clock moved to %s UTC: its next scheduler tick opens the hourly statistics "
                  "slot" % time.strftime("%H:%M:%S", time.gmtime(hour - lead)))
        return hour

    def radio_counters_taken(self, timeout=40):
        """Whether wardend has read radiod's counters for its statistics slot (it logs each read),
        waiting up to `timeout` s."""
        return wait_for_text(os.path.join(self.dir, "wardend.log"), "new stats available", timeout)

    @staticmethod
    def slot_oid(slot):
        return "%s.15.2.1.2.%d" % (STATISTICS, slot)

    def snmp(self, tool, *args):
        community = "private" if tool == "snmpset" else "public"
        r = subprocess.run([tool, "-v2c", "-c", community, "-m", "", "-M", "/dev/null", "-On", "-t", "2", "-r", "1",
                            "127.0.0.1:%d" % SNMP_PORT, *args], capture_output=True, text=True, timeout=60)
        return r.stdout.splitlines() if r.returncode == 0 else ["%s: %s" % (tool, r.stderr.strip())]

    def walk(self, oid=ENTERPRISE):
        return self.snmp("snmpwalk", oid)

    def filled_slot(self, slot=1, timeout=90):
        """The statistics slot as station_statistics gives it, once wardend has filled it (a
        non-zero time stamp) or the time-out has passed."""
        last = [None, "slot %d not readable" % slot]

        def filled():
            last[:] = self.station_statistics(slot)
            return last[0] is not None and any(s.get("timestamp") for s in last[0].get("stationStats", [])[:1])
        wait_until(filled, timeout, 1)
        return last[0], last[1]

    def station_statistics(self, slot=1):
        """The statistics slot as wardend exported it (JSON, through the extension's table), or
        the reason there is none."""
        lines = self.snmp("snmpget", "-Ox", self.slot_oid(slot))
        text = " ".join(lines)
        if "=" not in text:
            return None, text
        value = text.split("=", 1)[1].split(":", 1)[-1]
        try:
            data = bytes.fromhex("".join(value.split()))
            if data[:2] == b"\x1f\x8b":
                data = gzip.decompress(data)
            return json.loads(data.decode()), None
        except (ValueError, OSError) as e:
            return None, "slot %d not readable: %s" % (slot, e)

    def notifications(self):
        """The traps and INFORMs the station received, one line each."""
        try:
            with open(os.path.join(self.dir, "receiver.log"), errors="replace") as f:
                return [l.rstrip("\n") for l in f if l.startswith("inform_receiver: trap") or
                        l.startswith("inform_receiver: inform")]
        except OSError:
            return []

    def stop(self):
        """Every process stopped in reverse order of start; their exit statuses."""
        status = {}
        for name, proc in reversed(list(self.procs.items())):
            status[name] = stop_process(proc)
        return status
