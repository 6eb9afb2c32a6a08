"""Uplinks radiod-brevan carries on the virtual base station: the demo's two boards (slots 1 and 3,
two chips each, four chips in all), the demo's channel plan (four multi-SF channels a board).

    testing/inns -- python3 radiod/core_v2/bench/bench_brevan.py [--seconds S] [RATE ...]

(from the source tree with the build in build/, or GW_BUILD_DIR naming it). For each offered rate
(default 150, 300, 600, 900 uplinks/s) the board sends SF7 packets of 16 bytes at that rate in
all, spread evenly over the eight channels, for S seconds (default 10); a subscriber on radiod's
uplink endpoint counts the LoRa uplinks. Printed per rate: offered, accepted by the chips' FIFOs,
lost to full FIFOs (radiod did not empty them in time), published per second, read by radiod from
the FIFOs (its uplink_received), lost inside radiod (read but not published) and never read
(accepted but not handed to radiod: the HAL takes two packets on one channel that start within
24 us of each other on the two antennas for one transmission, which on the air they would be, a
collision; at 300/s and more the bench's evenly spread timing puts a few such pairs on the air).
Each rate's uplinks are counted once the subscriber has every one radiod
read, or neither count grows any more. radiod runs at its default log level.

It is a measurement, not a test: it prints the figures and exits 0 unless something broke. The
receive path's own pacing bounds it: each receive call for a board lasts at least 65 ms and reads
at most 16 packets a chip (the FIFO's depth), so with two boards read in turn a chip is emptied at
most every 130 ms, about 120 packets a second a chip.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "testing"))
sys.path.insert(0, os.path.join(SOURCE, "testing", "gateway"))
import board as driver  # noqa: E402
import gateway  # noqa: E402

PROBE = "b0b0"  # payload of the packets that tell the subscriber is ready
SIZE = 16
SETTLE_S = 3.0   # after the last packet: the last receive calls and the publisher
FIFO_DEPTH = 16  # packets a chip holds
RECEIVE_MS = 65  # the shortest receive call for one board


def received():
    return driver.statistic_value(driver.statistics(), "uplink_received")


def settled_received():
    """radiod's uplink_received once it holds still: the probes of a new subscriber all read."""
    last = None
    for _ in range(30):
        now = received()
        if now is not None and now == last:
            return now
        last = now
        time.sleep(0.5)
    return last or 0


def settle(published, read_before, timeout=60):
    """radiod's uplink_received once the subscriber has every uplink radiod read since read_before,
    or neither count grows any more (a loaded machine's subscriber may still be behind)."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        before = received()
        got = published()
        now = received()
        if now is not None and now == before and got >= now - read_before:
            return now
        if (now, got) == last:
            return now
        last = (now, got)
        time.sleep(1.0)
    return received() or 0


def count(reply):
    """The packets an inject command put on the air."""
    return int(reply.split()[1]) if reply.startswith("injecting") else 0


def main():
    ap = argparse.ArgumentParser(description="radiod-brevan's uplinks on the virtual base station")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each rate's run")
    ap.add_argument("rates", nargs="*", type=float, help="uplinks/s offered (default 150 300 600 900)")
    a = ap.parse_args()
    rates = a.rates or [150.0, 300.0, 600.0, 900.0]
    missing = gateway.missing_pieces(kind=gateway.MULTISLOT)
    if missing:
        print("needs %s built" % ", ".join(missing))
        return 1
    work = tempfile.mkdtemp(prefix="bench_brevan.")
    station = driver.MultislotBoard(gateway.MULTISLOT_SLOTS, fpga_load_ms=200, dsp_step_us=500,
                                    state_dir=os.path.join(work, "vboard"), log=os.path.join(work, "vboard.log"))
    try:
        conf = os.path.join(work, "radiod.json")
        shutil.copyfile(os.path.join(gateway.CONF, "brevan-eu868.json"), conf)
        channels = [f for _, f in gateway.multisf_channels(conf)]
        radiod = driver.Radiod(station, [conf], program=driver.RADIOD_BREVAN, tai_offset=0, verbosity=0,
                               log_path=os.path.join(work, "radiod.log"))

        def probe(n):
            try:
                station.ctl("inject", "lora", "freq=%d" % channels[0], "sf=7", "payload=%s%04x" % (PROBE, n), "at=now")
            except RuntimeError:
                pass  # no chip listens before radiod has started the boards

        print("radiod-brevan: starting on the two boards (about half a minute)", flush=True)
        # Started once a packet on every channel comes out: every board and chip runs.
        sub = driver.Subscriber(driver.SUB_MAX, prefixes=["0a"], timeout=400000, probe=probe, ready_timeout=180)
        for n in range(30):
            for i, f in enumerate(channels):
                station.ctl("inject", "lora", "freq=%d" % f, "sf=7", "payload=%s%02x%02x" % (PROBE, n, i), "at=now")
            if driver.wait_until(lambda: len(sub.lines()) >= 1 + (n + 1) * len(channels), 2.0):
                break
        sub.close()
        chips = len(channels) // 2
        print("the receive path's pacing bounds it at %d chips x %d packets / (%d boards x %d ms) = %.0f uplinks/s"
              % (chips, FIFO_DEPTH, len(gateway.MULTISLOT_SLOTS), RECEIVE_MS,
                 chips * FIFO_DEPTH * 1000.0 / (len(gateway.MULTISLOT_SLOTS) * RECEIVE_MS)))
        print("%9s %9s %9s %11s %12s %9s %9s %9s" % ("offered/s", "offered", "accepted", "FIFO full", "published/s",
                                                     "read", "lost", "unread"))
        probes = "".join("\\%03o" % int(PROBE[i:i + 2], 16) for i in range(0, len(PROBE), 2))

        def published(sub):
            return len([l for l in sub.lines() if probes not in l])

        for rate in rates:
            sub = driver.Subscriber(driver.SUB_MAX, prefixes=["0a"], timeout=int((a.seconds + 200) * 1000),
                                    probe=probe, ready_timeout=180)
            read_before = settled_received()
            before = json.loads(station.ctl("state", "inject"))
            per_channel = rate / len(channels)
            n = max(1, int(per_channel * a.seconds))
            offered = 0
            t0 = time.monotonic()
            for i, f in enumerate(channels):
                offered += count(station.ctl("inject", "lora", "freq=%d" % f, "sf=7", "size=%d" % SIZE,
                                             "count=%d" % n, "rate=%g" % per_channel, "at=now"))
            while json.loads(station.ctl("state", "inject"))["to_come"] > 0:
                time.sleep(0.2)
            elapsed = time.monotonic() - t0
            time.sleep(SETTLE_S)
            after = json.loads(station.ctl("state", "inject"))
            read = settle(lambda: published(sub), read_before) - read_before
            out = published(sub)
            sub.close()
            lost_fifo = after["lost"] - before["lost"]
            heard = after["injected"] - before["injected"]
            print("%9.0f %9d %9d %11d %12.0f %9d %9d %9d" % (rate, offered, heard, lost_fifo, out / elapsed, read,
                                                             read - out, heard - read), flush=True)
        radiod.stop()
    finally:
        station.quit()
        shutil.rmtree(work, ignore_errors=True)
    return 0


sys.exit(main())
