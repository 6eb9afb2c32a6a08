"""Benchmarks of radiod-vnta on the virtual board.

    testing/inns -- python3 radiod/core_v1/bench/bench_vnta.py [--seconds S] [--rate R] [schedule] [uplinks]

(from the source tree with the build in build/, or GW_BUILD_DIR naming it). Two runs, each on a fresh board:

  schedule  300 uplinks/s (--rate) are injected (3 every 10 ms) while downlinks are pushed every 100 ms,
            alternately timed by counter and by GPS time, 500 ms ahead. For each kind: the lead
            with which the just-in-time queue handed the packet to the concentrator (the board's
            TX log: requested start minus the counter at the trigger) and the error of the start
            (counter-timed: actual minus requested counter; GPS-timed: the board's real time of
            the start minus the requested time), as p50/p90/p99/max, with the late and dropped
            counts, the late ones reported TRANSMITTED (a late start is a lost downlink) and those
            refused TOO_LATE at the hand-over, and the uplinks lost on the way.
  uplinks   packets are injected as fast as the 16-entry RX FIFO takes them; the subscriber on
            the uplink endpoint counts the containers: sustained uplinks/s, packets refused by a
            full FIFO (the daemon did not empty it in time), and packets accepted but never
            published: read from the FIFO (radiod's uplink_received) but not published (lost in
            the daemon), or never read.

Both runs count the uplinks once radiod has published all it read (or its count stopped growing):
a subscriber on a loaded machine may still be behind when the injection ends.

It is a measurement, not a test: it prints the figures and exits 0 unless something broke.
"""
import argparse
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from vnta import *  # noqa: E402,F403
from vnta import events as transmission_statuses  # noqa: E402

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
FIFO_DEPTH = 16
PAUSE_FULL_S = 0.002
INJECT_EVERY_S = 0.010  # uplinks are injected in small groups: the FIFO holds 16
SUB_MAX = 1000000000  # radioapi's largest --count: the subscriber runs until killed


class Control:
    """vboard's control socket, one command per connection, without a process per command."""

    def __init__(self, board):
        self.path = board.env.get("VBOARD_SOCKET", "/var/run/vboard.sock")

    def __call__(self, *words):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            s.connect(self.path)
            s.sendall((" ".join(str(w) for w in words) + "\n").encode())
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        finally:
            s.close()
        return reply.decode().strip()


def quiet_radiod(board, conf, *args, tai_offset=TAI_OFFSET):
    """radiod-vnta at its default log level: the tests' debug output (a hex dump of every container)
    would be measured too."""
    return Radiod(board, conf, *args, tai_offset=tai_offset, verbosity=0)


# Payload head of the packets that tell the uplink subscriber is ready: long enough that no injected
# packet's random payload holds it (two bytes did, about once in 5000 packets, and such a packet
# was then counted as a probe and reported lost).
PROBE = "b0b0b0b0b0b0"


def uplink_subscriber(ctl, seconds):
    def probe(n):
        ctl("inject", "freq=868100000", "sf=7", "payload=%s%04x" % (PROBE, n))
    return Subscriber(SUB_MAX, prefixes=["0a"], timeout=int((seconds + 20) * 1000), probe=probe, ready_timeout=60)


def count_published(uplinks):
    """Uplinks the subscriber got, and how many of them were its probes."""
    probe = 'payload: "' + "".join("\\%03o" % int(PROBE[i:i + 2], 16) for i in range(0, len(PROBE), 2))
    lines = uplinks.lines()
    probes = len([l for l in lines if probe in l])
    return len(lines) - probes, probes


def settle(uplinks, timeout=60):
    """Waits until the subscriber got every uplink radiod read (its uplink_received) or neither count
    grows any more; returns uplink_received (probes included) or None."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        # radiod may still be emptying the FIFO: its count must hold across the subscriber's.
        before = statistic_value(statistics(), "uplink_received")
        got = len(uplinks.lines())
        received = statistic_value(statistics(), "uplink_received")
        if received is not None and received == before and got >= received:
            return received
        if (received, got) == last:
            return received
        last = (received, got)
        time.sleep(1.0)
    return statistic_value(statistics(), "uplink_received")


def received_before():
    """radiod's uplink_received once the subscriber is ready and its probes are all in: what the
    injection's count starts from (probes injected before radiod's start are lost to the chip's
    reset, and the first ones after it to the subscription's start)."""
    last = None
    for _ in range(30):
        received = statistic_value(statistics(), "uplink_received")
        if received is not None and received == last:
            return received
        last = received
        time.sleep(0.5)
    return last


def uplink_figures(accepted, uplinks, start):
    """(published, read by radiod, lost in the daemon, never read) of the injected uplinks."""
    received = settle(uplinks)
    published, _ = count_published(uplinks)
    read = int(received - start) if received is not None and start is not None else -1
    return published, read, read - published, accepted - read


def wait_gps_timing(events, timeout=40):
    """Pushes a GPS-timed probe every second until one is TRANSMITTED: the counter is then paired
    with TAI (before that they come back GPS_UNLOCKED)."""
    deadline = time.time() + timeout
    probe = 90000
    while time.time() < deadline:
        us = int((time.time() + TAI_OFFSET - GPS_EPOCH_TAI + 0.5) * 1e6)
        push(lora_downlink(probe, "ff", 868100000, gps=(us // 1000000, us % 1000000)))
        time.sleep(1.0)
        if any(re.search(r"message_id: %d .*status: TRANSMITTED" % probe, l) for l in events.lines()):
            return True
        probe += 1
    return False


def injected(reply):
    m = re.match(r"injected (\d+)", reply)
    if not m:
        raise RuntimeError("inject: " + reply)
    return int(m.group(1))


def percentiles(values):
    if not values:
        return "none"
    v = sorted(values)

    def at(q):
        return v[min(len(v) - 1, int(q * len(v)))]
    return "min %6d  p50 %6d  p90 %6d  p99 %6d  max %6d  (n=%d)" % (v[0], at(0.5), at(0.9), at(0.99), v[-1], len(v))


def inject_args(n):
    # The board has the multi-SF chain at that frequency (0..2 at 868.1, 868.3, 868.5 MHz) receive it.
    chain = n % 3
    return ("inject", "freq=%d" % (868100000 + 200000 * chain), "sf=%d" % (7 + chain), "size=20")


def bench_schedule(seconds, rate):
    board = Board("--gps", "fix")
    try:
        ctl = Control(board)
        conf = config(os.path.join(board.dir, "radiod.json"))
        radiod = quiet_radiod(board, conf, "-g", "/dev/ttymxc1")
        events = Subscriber(SUB_MAX, prefixes=["1a"], timeout=120000)
        if not wait_gps_timing(events):
            raise RuntimeError("radiod-vnta did not pair its counter with TAI")
        uplinks = uplink_subscriber(ctl, seconds)
        start = received_before()

        stop = threading.Event()
        offered = [0, 0]  # accepted, refused by a full FIFO
        started = [0.0, 0.0]  # injection's start and end

        def inject():
            t = started[0] = time.monotonic()
            due = 0.0
            while not stop.is_set():
                due += rate * INJECT_EVERY_S
                if due >= 1:
                    count = int(due)
                    due -= count
                    n = injected(ctl(*inject_args(offered[0]), "count=%d" % count))
                    offered[0] += n
                    offered[1] += count - n
                t += INJECT_EVERY_S
                time.sleep(max(0.0, t - time.monotonic()))
            started[1] = time.monotonic()

        injector = threading.Thread(target=inject)
        injector.start()

        # The counter runs with real time here (0 ppm): one reading places every later target.
        c0 = json.loads(ctl("state", "sx1301"))["counter_us"]
        t0 = time.monotonic()
        wanted = {}
        i = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            lead = 0.5
            if i % 2 == 0:
                counter = (c0 + int((time.monotonic() - t0 + lead) * 1e6)) % (1 << 32)
                push(lora_downlink(20000 + i, "c0%04x" % i, 868100000, counter=counter))
                wanted[i] = ("counter", counter)
            else:
                gps = time.time() + TAI_OFFSET - GPS_EPOCH_TAI + lead
                us = int(gps * 1e6)
                push(lora_downlink(20000 + i, "60%04x" % i, 868100000, gps=(us // 1000000, us % 1000000)))
                wanted[i] = ("gps", us)
            i += 1
            time.sleep(max(0.0, t0 + i * 0.100 - time.monotonic()))
        time.sleep(1.5)
        stop.set()
        injector.join()
        time.sleep(1.0)

        # A trigger that reached the chip after the start is aborted at once: not emitted.
        full_log = [e for e in board.txlog() if e["size"] == 3]
        log = [e for e in full_log if "aborted_at" not in e]
        aborted = len(full_log) - len(log)
        published, read, lost_daemon, lost_before = uplink_figures(offered[0], uplinks, start)
        uplinks.close()
        status = {m - 20000: st for m, st in transmission_statuses(events.lines()).items() if m >= 20000}
        too_late_stat = statistic_value(statistics(), "downlink_too_late")
        result = {k: {"lead": [], "error": [], "on_time": [], "late": 0, "late_sent": 0, "too_late": 0}
                  for k in ("counter", "gps")}
        for i, (kind, _) in wanted.items():
            if status.get(i) == "BAD_TIMING":
                result[kind]["too_late"] += 1
        for e in log:
            i = int(e["payload"][2:], 16)
            kind, want = wanted[i]
            r = result[kind]
            r["lead"].append(e["lead_us"])
            r["late"] += 1 if e["late"] else 0
            r["late_sent"] += 1 if e["late"] and status.get(i) == "TRANSMITTED" else 0
            if kind == "counter":
                err = (e["start"] - want + (1 << 31)) % (1 << 32) - (1 << 31)
            else:
                err = e["start_unix_us"] - (want + (GPS_EPOCH_TAI - TAI_OFFSET) * 1000000)
            r["error"].append(err)
            if not e["late"]:
                r["on_time"].append(err)
        print("== schedule: downlinks while %.0f uplinks/s are injected (%.0f s)" %
              ((offered[0] + offered[1]) / max(1e-9, started[1] - started[0]), seconds))
        for kind in ("counter", "gps"):
            r = result[kind]
            pushed = sum(1 for k, _ in wanted.values() if k == kind)
            print("%-7s lead before start (us):  %s" % (kind, percentiles(r["lead"])))
            print("%-7s start error (us):        %s" % (kind, percentiles(r["error"])))
            print("%-7s  of those on time:       %s" % (kind, percentiles(r["on_time"])))
            print("%-7s pushed %d, emitted %d, late %d, not emitted %d" %
                  (kind, pushed, len(r["lead"]), r["late"], pushed - len(r["lead"])))
            print("%-7s late downlinks reported as sent %d, refused TOO_LATE (queue or hand-over) %d" %
                  (kind, r["late_sent"], r["too_late"]))
        print("refused TOO_LATE at the hand-over (downlink_too_late): %s, of them aborted after the trigger %d" %
              (None if too_late_stat is None else int(too_late_stat), aborted))
        print("uplinks: %d accepted by the FIFO, %d refused (FIFO full), %d read by radiod, %d published, "
              "%d lost in the daemon, %d never read" %
              (offered[0], offered[1], read, published, lost_daemon, lost_before))
        radiod.stop()
    finally:
        board.quit()


def bench_uplinks(seconds):
    board = Board("--gps", "off")
    try:
        ctl = Control(board)
        conf = config(os.path.join(board.dir, "radiod.json"))
        radiod = quiet_radiod(board, conf, "-g", "/dev/ttymxc1", tai_offset=0)
        # The subscriber's probes wait for the daemon's start.
        uplinks = uplink_subscriber(ctl, seconds)
        start = received_before()
        accepted = refused = 0
        t0 = time.monotonic()
        end = t0 + seconds
        while time.monotonic() < end:
            n = injected(ctl(*inject_args(accepted), "count=%d" % FIFO_DEPTH))
            accepted += n
            refused += FIFO_DEPTH - n
            if n < FIFO_DEPTH:
                # Full: give the board's time to the daemon's reads rather than to refused offers.
                time.sleep(PAUSE_FULL_S)
        elapsed = time.monotonic() - t0
        published, read, lost_daemon, lost_before = uplink_figures(accepted, uplinks, start)
        uplinks.close()
        print("== uplinks: injected as fast as the FIFO takes them (%.0f s)" % elapsed)
        print("accepted by the FIFO %d (%.0f/s), offered beyond a full FIFO %d" % (accepted, accepted / elapsed, refused))
        print("published %d: %.0f uplinks/s sustained; read by radiod %d: %d lost in the daemon, %d never read" %
              (published, published / elapsed, read, lost_daemon, lost_before))
        radiod.stop()
    finally:
        board.quit()


def main():
    ap = argparse.ArgumentParser(description="radiod-vnta benchmarks on the virtual board")
    ap.add_argument("--seconds", type=float, default=20.0, help="length of each run")
    ap.add_argument("--rate", type=float, default=300.0, help="uplinks/s injected while scheduling")
    ap.add_argument("which", nargs="*", help="schedule, uplinks (default both)")
    a = ap.parse_args()
    a.which = a.which or ["schedule", "uplinks"]
    if any(w not in ("schedule", "uplinks") for w in a.which):
        ap.error("runs: schedule, uplinks")
    if "schedule" in a.which:
        bench_schedule(a.seconds, a.rate)
    if "uplinks" in a.which:
        bench_uplinks(a.seconds)


main()
