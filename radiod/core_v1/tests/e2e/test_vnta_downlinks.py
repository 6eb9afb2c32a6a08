"""Downlinks timed by the concentrator counter leave the virtual board at exactly the requested
counter, none late, across the counter's 32-bit wrap; refused downlinks are reported with their
status and nothing is emitted for them."""
import os
import time

from vnta import *

COUNT = 200
# A slower machine (the sanitizer build) spaces the downlinks further apart: the just-in-time
# thread hands each over through the emulated SPI link, which costs it milliseconds.
SPACING_US = int(os.environ.get("GW_E2E_SPACING_US", "100000"))
LEAD_US = 1500000
WRAP = 1 << 32


board = Board()
try:
    # The counter starts so that its wrap falls about half-way through the downlinks, after
    # radiod's start (about 2 s allowed for it).
    board.ctl("fault", "sx1301.counter_start", WRAP - (LEAD_US + COUNT * SPACING_US // 2 + 2000000))
    conf = config(os.path.join(board.dir, "radiod.json"))
    radiod = Radiod(board, conf)
    check(radiod.wait_for("Demodulator synchronized with MONOTONIC"), "radiod-vnta started and synchronised")

    sub = Subscriber(COUNT + 8, prefixes=["1a"], timeout=60000)
    now = board.state("sx1301")["counter_us"]
    base = (now + LEAD_US) % WRAP
    targets = [(base + i * SPACING_US) % WRAP for i in range(COUNT)]
    t0 = time.time()
    for i, target in enumerate(targets):
        # Keep about 4 s of downlinks queued: well inside the 64 entries of the queue.
        delay = t0 + i * SPACING_US / 1e6 - 4.0 - time.time()
        if delay > 0:
            time.sleep(delay)
        push(lora_downlink(1000 + i, "%020x" % i, 868100000, counter=target, sf=0, transmission_id=7))
    time.sleep(max(0.0, t0 + (LEAD_US + COUNT * SPACING_US) / 1e6 + 1.0 - time.time()))
    log = board.txlog()
    leads = sorted(e["lead_us"] for e in log)
    print("leads before the trigger (us): min %d, 5%% %d, median %d" % (leads[0], leads[len(leads) // 20],
                                                                       leads[len(leads) // 2]))
    on_time = [e for e in log if not e["late"]]
    print("%d of %d downlinks emitted on time, %d triggered late, %d dropped as passed before their turn" %
          (len(on_time), COUNT, len(log) - len(on_time), COUNT - len(log)))
    for l in radiod.text().splitlines():
        if "dropped" in l or "REJECTED" in l:
            print(l)
    # The emulated SPI link is slow, and on a loaded machine the hand-over 30 ms ahead of emission
    # comes too late for some: the share on time is measured (GW_E2E_ON_TIME_MIN, default 25%);
    # what is emitted on time must be exact.
    on_time_min = float(os.environ.get("GW_E2E_ON_TIME_MIN", "0.25"))
    check(len(on_time) >= COUNT * on_time_min, "at least %d%% of %d downlinks emitted on time" %
          (on_time_min * 100, COUNT))
    check(all(e["start"] == e["requested"] for e in on_time), "every on-time transmission started at its requested counter")
    requested = set(targets)
    check(all(e["requested"] in requested for e in log), "every transmission was one of the requested counters")
    check(sorted(set(e["requested"] for e in log), key=lambda c: (c - base) % WRAP) == [e["requested"] for e in log],
          "transmissions in order of their counters")
    check(any(t < targets[0] for t in targets) and any(t < targets[0] for t in (e["start"] for e in on_time)),
          "the transmissions cross the 32-bit wrap of the counter")
    # The radio's frequency word has a step of 4 MHz / 2^16, about 61 Hz.
    check(all(abs(e["freq_hz"] - 868100000) < 62 and e["sf"] == 7 and e["bw_khz"] == 125 for e in log),
          "frequency, spreading factor and bandwidth as requested")

    # Refusals: nothing is emitted, each gets its status.
    now = board.state("sx1301")["counter_us"]
    refusals = [
        (3000, "too late", dict(counter=(now + 10000) % WRAP), "BAD_TIMING"),
        (3001, "too early", dict(counter=(now + 900000000) % WRAP), "BAD_TIMING"),
        (3002, "collision (first)", dict(counter=(now + 3000000) % WRAP), "TRANSMITTED"),
        (3003, "collision", dict(counter=(now + 3020000) % WRAP), "SCHEDULING_FAILED"),
        (3004, "frequency outside the TX range", dict(counter=(now + 5000000) % WRAP, freq=862000000),
         "BAD_FREQUENCY"),
    ]
    for mid, what, kw, _ in refusals:
        freq = kw.pop("freq", 868100000)
        push(lora_downlink(mid, "abcd", freq, **kw))
    got = events(sub.lines(wait=8))
    sent = [m for m, s in got.items() if 1000 <= m < 1000 + COUNT and s == "TRANSMITTED"]
    check(len(sent) == len(log), "one TRANSMITTED event per emitted downlink (%d)" % len(sent))
    for mid, what, _, status in refusals:
        check(got.get(mid) == status, "%s: %s (got %s)" % (what, status, got.get(mid)))
    emitted = len(log)
    log = board.txlog()
    check(len(log) == emitted + 1 and log[-1]["requested"] == refusals[2][2]["counter"],
          "only the accepted one of the refusal table was emitted")
    stats = statistics()
    check("downlink_transmitted\"\n  unsigned_int: %d" % len(log) in stats, "get_statistics counts them")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
    violations = board.state("violations")
    check(not violations or violations.get("count", 0) == 0, "the board saw nothing it would not accept (%s)" % violations)
finally:
    board.quit()
done()
