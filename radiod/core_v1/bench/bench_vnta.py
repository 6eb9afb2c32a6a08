"""Benchmarks of radiod-vnta on the virtual board.

    testing/inns -- python3 radiod/core_v1/bench/bench_vnta.py [--seconds S] [--rate R] [--cpu-rates R,R]
                                                             [schedule] [uplinks] [cpu]

(from the source tree with the build in build/, or GW_BUILD_DIR naming it). Three runs, each on a fresh
board (schedule and uplinks when none is named):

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

  cpu       the processor time of the uplink road on the board: for each rate (--cpu-rates, by
            default 100 and 1000 uplinks/s) vboard puts packets on the air at that rate for the
            run's length, and the processor time of radiod-vnta and of vboard (user + system, from
            /proc/PID/stat), their context switches (voluntary and not, every thread's
            /proc/PID/task/TID/status) and, when perf is installed, their system calls are taken
            over a window of fixed length from the injection's start; an idle window of the same
            length before them gives what both spend with no traffic. Per uplink: the window's time
            less the idle window's, divided by the uplinks published, with the share spent in the
            kernel; then the slope between the two rates (the extra time per extra uplink, which
            needs no idle figure). The uplinks are counted at each stage: injected (put in the
            FIFO), lost to a full FIFO, read by radiod's HAL (its uplink_received), published (the
            subscriber's count).

Every run counts the uplinks once radiod has published all it read (or its count stopped growing):
a subscriber on a loaded machine may still be behind when the injection ends.

It is a measurement, not a test: it prints the figures and exits 0 unless something broke.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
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


class Cpu:
    """What one process has spent so far: processor time (user, system; seconds) and context
    switches, all its threads together."""

    TICK = os.sysconf("SC_CLK_TCK")

    def __init__(self, pid):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        # utime and stime are fields 14 and 15 of the line; the split starts at field 3.
        self.user = int(fields[11]) / self.TICK
        self.system = int(fields[12]) / self.TICK
        self.switches = 0
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            self.switches += int(line.split()[1])
            except OSError:
                pass  # a thread that ended meanwhile

    def __sub__(self, before):
        d = Cpu.__new__(Cpu)
        d.user = self.user - before.user
        d.system = self.system - before.system
        d.switches = self.switches - before.switches
        return d


class Syscalls:
    """The system calls of the given processes (every thread they have now) over `seconds`, counted
    by perf in the kernel; None for each when perf is missing or refused."""

    def __init__(self, pids, seconds):
        self.runs = []
        perf = shutil.which("perf")
        for pid in pids:
            if not perf:
                self.runs.append(None)
                continue
            out = tempfile.NamedTemporaryFile("w+", delete=False)
            proc = subprocess.Popen([perf, "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p", str(pid), "-o", out.name,
                                     "--", "sleep", "%.3f" % seconds], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.runs.append((proc, out.name))

    def counts(self):
        result = []
        for run in self.runs:
            if run is None:
                result.append(None)
                continue
            proc, path = run
            proc.wait()
            count = None
            with open(path) as f:
                for line in f:
                    first = line.split(",")[0]
                    if "raw_syscalls:sys_enter" in line and first.isdigit():
                        count = int(first)
            os.unlink(path)
            result.append(count)
        return result


def cpu_window(pids, seconds, during=None):
    """Cpu spent by each of pids over `seconds` from now (and their system calls), while during()
    runs first (it starts the traffic and returns at once)."""
    before = [Cpu(p) for p in pids]
    calls = Syscalls(pids, seconds)
    t0 = time.monotonic()
    if during:
        during()
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))
    spent = [Cpu(p) - b for p, b in zip(pids, before)]
    return spent, calls.counts()


def board_counts(ctl):
    """What the board counted so far: its injection's counters, the SPI requests the fast link
    served, and the RX LED's shots."""
    state = json.loads(ctl("state"))
    counts = dict(state["inject"])
    counts["requests"] = state.get("links", {}).get("requests", 0)
    counts["shots"] = state["leds"]["led3:green:lora"]["shots"]
    return counts


def cost_line(name, spent, calls, uplinks, idle=None, idle_calls=None):
    """One daemon's time per uplink (less what the same time idle costs), with its kernel share,
    context switches and system calls."""
    t = spent.user + spent.system - (idle.user + idle.system if idle else 0)
    system = spent.system - (idle.system if idle else 0)
    switches = spent.switches - (idle.switches if idle else 0)
    if calls is None or (idle and idle_calls is None):
        made = "-"
    else:
        made = "%.1f" % ((calls - (idle_calls if idle else 0)) / uplinks)
    return "%-12s %5.0f us per uplink (%2.0f %% in the kernel), %4.1f context switches, %s system calls" % (
        name, 1e6 * t / uplinks, 100.0 * system / max(1e-9, t), switches / uplinks, made)


def bench_cpu(seconds, rates):
    board = Board("--gps", "off")
    try:
        ctl = Control(board)
        conf = config(os.path.join(board.dir, "radiod.json"))
        radiod = quiet_radiod(board, conf, tai_offset=0)
        uplinks = uplink_subscriber(ctl, seconds * (len(rates) + 1) + 60 * len(rates))
        pids = [radiod.proc.pid, board.pid()]
        names = ["radiod-vnta", "vboard"]
        if pids[1] is None:
            raise RuntimeError("vboard's process was not found")
        window = seconds + 2.0  # the injection, then the time to empty the FIFO and publish
        idle, idle_calls = cpu_window(pids, window)
        rows = []
        for rate in rates:
            start = received_before()
            published_before, _ = count_published(uplinks)
            before = board_counts(ctl)
            count = int(rate * seconds)
            spent, calls = cpu_window(pids, window, lambda: ctl("inject", "freq=868100000", "sf=7", "size=20",
                                                                 "count=%d" % count, "rate=%g" % rate))
            after = board_counts(ctl)
            received = settle(uplinks)
            published, _ = count_published(uplinks)
            moved = {k: after[k] - before[k] for k in ("injected", "lost", "unheard", "requests", "shots")}
            moved.update({"rate": rate, "offered": count, "spent": spent, "calls": calls,
                          "read": int(received - start) if received is not None and start is not None else -1,
                          "published": published - published_before})
            rows.append(moved)
        uplinks.close()
        radiod.stop()

        print("== cpu: the uplink road at %s uplinks/s, %.0f s each (windows of %.0f s)" %
              (" and ".join("%g" % r for r in rates), seconds, window))
        for name, c, k in zip(names, idle, idle_calls):
            print("idle: %-12s %5.0f us per second (%2.0f %% in the kernel), %5.1f context switches, %s system calls" %
                  (name, 1e6 * (c.user + c.system) / window, 100.0 * c.system / max(1e-9, c.user + c.system),
                   c.switches / window, "-" if k is None else "%.0f" % (k / window)))
        print("%7s %8s %8s %9s %8s %9s %9s %9s %9s" % ("rate/s", "offered", "injected", "FIFO", "read by", "published",
                                                     "lost in", "SPI req.", "RX LED"))
        print("%7s %8s %8s %9s %8s %9s %9s %9s %9s" % ("", "", "", "full", "the HAL", "", "radiod", "/uplink",
                                                     "shots"))
        for r in rows:
            n = max(1, r["published"])
            print("%7g %8d %8d %9d %8d %9d %9d %9.1f %9d" %
                  (r["rate"], r["offered"], r["injected"], r["lost"], r["read"], r["published"],
                   r["read"] - r["published"], r["requests"] / n, r["shots"]))
            if r["unheard"]:
                print("        %d packets no IF chain demodulated" % r["unheard"])
            for k, name in enumerate(names):
                print("        " + cost_line(name, r["spent"][k], r["calls"][k], n, idle[k], idle_calls[k]))
        if len(rows) >= 2 and rows[-1]["published"] > rows[0]["published"]:
            lo, hi = rows[0], rows[-1]
            extra = hi["published"] - lo["published"]
            print("slope %g -> %g/s, the cost of each extra uplink:" % (lo["rate"], hi["rate"]))
            for k, name in enumerate(names):
                calls = None if hi["calls"][k] is None or lo["calls"][k] is None else hi["calls"][k] - lo["calls"][k]
                print("        " + cost_line(name, hi["spent"][k] - lo["spent"][k], calls, extra))
    finally:
        board.quit()


def main():
    ap = argparse.ArgumentParser(description="radiod-vnta benchmarks on the virtual board")
    ap.add_argument("--seconds", type=float, default=20.0, help="length of each run")
    ap.add_argument("--rate", type=float, default=300.0, help="uplinks/s injected while scheduling")
    ap.add_argument("--cpu-rates", default="100,1000", help="uplinks/s of the cpu run, comma-separated")
    ap.add_argument("which", nargs="*", help="schedule, uplinks, cpu (default schedule and uplinks)")
    a = ap.parse_args()
    a.which = a.which or ["schedule", "uplinks"]
    if any(w not in ("schedule", "uplinks", "cpu") for w in a.which):
        ap.error("runs: schedule, uplinks, cpu")
    try:
        rates = [float(r) for r in a.cpu_rates.split(",") if r]
    except ValueError:
        ap.error("--cpu-rates: numbers separated by commas")
    if "schedule" in a.which:
        bench_schedule(a.seconds, a.rate)
    if "uplinks" in a.which:
        bench_uplinks(a.seconds)
    if "cpu" in a.which:
        bench_cpu(a.seconds, rates)


main()
