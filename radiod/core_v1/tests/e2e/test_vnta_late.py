"""Packets that reach the concentrator after their time: while the board's link is stalled (the
vboard process stopped) across a downlink's start, the just-in-time thread can hand it over only
after that start. radiod refuses it with TOO_LATE (BAD_TIMING on the API), counts it in
downlink_too_late, and the board emits nothing late. A beacon whose pulse passes during such a stall
is dropped, logged and counted in beacon_dropped, and never leaves on a later pulse. Downlinks and
beacons after the stall go out on time."""
import os
import signal
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
PERIOD = 8
LEAD_US = 400000
# The stall outlasts the packet's time by this much: the hand-over then comes after it.
PAST_S = 0.3


def vboard_pids(board):
    """The vboard process(es) serving this board (its state directory on the command line)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == "vboard" and board.dir in argv:
            pids.append(int(entry))
    return pids


class Stall:
    """The board stopped: every transfer on its links waits until it goes on again."""

    def __init__(self, board):
        self.pids = vboard_pids(board)
        check(len(self.pids) >= 1, "the board's process is found (%s)" % self.pids)

    def __enter__(self):
        for p in self.pids:
            os.kill(p, signal.SIGSTOP)
        return self

    def __exit__(self, *exc):
        for p in self.pids:
            os.kill(p, signal.SIGCONT)


def gps_now():
    return time.time() + TAI_OFFSET - GPS_EPOCH_TAI


def wait_mid_period():
    """Until the present GPS time is well clear of a beacon's reservation in the queue."""
    check(wait_until(lambda: 2.5 < gps_now() % PERIOD < 4.5, PERIOD + 5, 0.01), "clear of the beacons")


def pps_entries(board):
    return [e for e in board.txlog() if e["mode"] == "pps"]


def stat(name):
    return statistic_value(statistics(), name)


board = Board()
try:
    conf = config(os.path.join(board.dir, "radiod.json"),
                  gateway_conf={"beacon_enable": True, "beacon_period": PERIOD, "beacon_freq_hz": 869525000,
                                "beacon_freq_nb": 1, "beacon_datarate": 9, "beacon_bw_hz": 125000,
                                "beacon_power": 14})
    radiod = Radiod(board, conf, tai_offset=TAI_OFFSET)
    check(radiod.wait_for("Demodulator synchronized with TAI", timeout=60), "the counter is paired with TAI")
    sub = Subscriber(prefixes=["1a"], timeout=120000, probe=refusal_probe())
    check(stat("downlink_too_late") == 0 and stat("beacon_dropped") == 0, "nothing counted late at the start")

    # ---- a downlink whose start passes while the link is stalled ----
    wait_mid_period()
    stall = Stall(board)
    c0 = board.counter()
    t0 = time.monotonic()
    with stall:
        target = (c0 + int((time.monotonic() - t0) * 1e6) + LEAD_US) % WRAP
        push(lora_downlink(7001, "1a7e", 868100000, counter=target))
        wait_until(lambda: time.monotonic() > t0 + LEAD_US / 1e6 + PAST_S, LEAD_US / 1e6 + PAST_S + 5, 0.01)
    lines = sub.wait_for(lambda lines: 7001 in events(lines), 60)
    check(events(lines).get(7001) == "BAD_TIMING", "the late downlink is refused TOO_LATE (got %s)" %
          events(lines).get(7001))
    check(stat("downlink_too_late") == 1, "downlink_too_late counts it")
    check(not [e for e in board.txlog() if e["payload"] == "1a7e"], "the board emitted nothing of it")
    check("Downlink too late to send" in radiod.text() or "Too late to trigger" in radiod.text() or
          "may have reached the chip after the start" in radiod.text(), "the log says it was too late")

    # ---- a downlink after the stall goes out on time ----
    wait_mid_period()
    target = (board.counter() + LEAD_US) % WRAP
    push(lora_downlink(7002, "2b8f", 868100000, counter=target))
    lines = sub.wait_for(lambda lines: 7002 in events(lines), 60)
    sent = [e for e in board.txlog() if e["payload"] == "2b8f"]
    check(events(lines).get(7002) == "TRANSMITTED" and len(sent) == 1 and sent[0]["requested"] == target and
          not sent[0]["late"],
          "the next downlink leaves at its counter (%s, %s)" % (events(lines).get(7002), sent))

    # ---- a beacon whose pulse passes while the link is stalled ----
    # Once a beacon is queued (one is always waiting), the next period boundary is its pulse.
    check(wait_until(lambda: "The next beacon has been scheduled" in radiod.text(), 30, 0.1), "a beacon is queued")
    wait_mid_period()
    pulse = (int(gps_now()) // PERIOD + 1) * PERIOD
    before = len(pps_entries(board))
    check(wait_until(lambda: gps_now() > pulse - 0.5, PERIOD + 5, 0.01), "half a second before the pulse")
    with Stall(board):
        wait_until(lambda: gps_now() > pulse + PAST_S, 5, 0.01)
    check(wait_until(lambda: stat("beacon_dropped") == 1, 30, 0.2), "beacon_dropped counts the beacon")
    check("Beacon dropped" in radiod.text(), "the log says the beacon was dropped")
    # The next beacon is queued, and sent, one period later; nothing leaves in between.
    check(wait_until(lambda: len(pps_entries(board)) > before, 2 * PERIOD + 30, 0.2), "a later beacon leaves")
    for e in pps_entries(board)[before:]:
        start_us = e["start_unix_us"] - e["delay_us"]
        gps_s = round((start_us + (TAI_OFFSET - GPS_EPOCH_TAI) * 1000000) / 1e6)
        check(gps_s % PERIOD == 0 and gps_s != pulse + 1,
              "no beacon a second late: the one after the stall leaves at %d, a period boundary" % gps_s)
    check(stat("beacon_dropped") == 1 and stat("downlink_too_late") == 1, "nothing else was counted late")
    sub.close()
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
finally:
    board.quit()
done()
