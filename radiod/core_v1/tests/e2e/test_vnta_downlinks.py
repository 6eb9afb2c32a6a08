"""Downlinks timed by the concentrator counter and handed over in time leave the virtual board at
exactly the requested counter, across the counter's 32-bit wrap; every downlink is emitted once,
reported dropped or refused (pushed too late), with a TRANSMITTED event for each emitted one;
refused downlinks are reported with their status and nothing is emitted for them."""
import os
import time

from vnta import *
from board import Pusher  # noqa: E402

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

    sub = Subscriber(prefixes=["1a"], timeout=60000, probe=refusal_probe())
    now = board.counter()
    base = (now + LEAD_US) % WRAP
    targets = [(base + i * SPACING_US) % WRAP for i in range(COUNT)]
    # One process for all the pushes: a busy machine takes longer to start one than the spacing.
    pusher = Pusher()
    t0 = time.time()
    for i, target in enumerate(targets):
        # Keep about 4 s of downlinks queued: well inside the 64 entries of the queue.
        delay = t0 + i * SPACING_US / 1e6 - 4.0 - time.time()
        if delay > 0:
            time.sleep(delay)
        pusher.push(lora_downlink(1000 + i, "%020x" % i, 868100000, counter=target, sf=0, transmission_id=7))
    pusher.close()
    # Until the counter has passed the last one's time on air.
    span = (COUNT - 1) * SPACING_US + 1000000
    check(wait_until(lambda: span < (board.counter() - base) % WRAP < WRAP // 2, span / 1e6 + 60, 0.2),
          "the counter passed the last downlink's time")
    log = emitted(board)
    leads = sorted(e["lead_us"] for e in log)
    print("leads before the trigger (us): min %d, 5%% %d, median %d" % (leads[0], leads[len(leads) // 20],
                                                                       leads[len(leads) // 2]))
    # A downlink handed over in time leaves at exactly its counter; one whose hand-over through the
    # emulated SPI link came after its counter (late on the board's log), or that the queue dropped
    # because its turn had passed, is a matter of speed: reported here, measured by bench_vnta.py.
    on_time = [e for e in log if not e["late"]]
    late = [e for e in log if e["late"]]
    dropped = [int(c) for c in re.findall(r"--- Packet dropped \(current_time=\d+, packet_time=(\d+)\) ---",
                                          radiod.text())]
    print("%d downlinks pushed: %d handed over in time, %d handed over late, %d dropped as passed before their turn"
          % (COUNT, len(on_time), len(late), len(dropped)))
    # A push that reached the daemon after its time (the pushes of a busy machine fall behind) is
    # refused with its event.
    id_of = {t: 1000 + i for i, t in enumerate(targets)}
    emitted_ids = {id_of[e["requested"]] for e in log if e["requested"] in id_of}
    dropped_ids = {id_of[t] for t in dropped if t in id_of}
    lines = sub.wait_for(lambda lines: set(id_of.values()) <= emitted_ids | dropped_ids | set(events(lines)), 10)
    refused = {m for m, status in events(lines).items() if m in id_of.values() and status == "BAD_TIMING"}
    print("%d pushed too late, refused" % len(refused))
    check(on_time, "downlinks handed over in time (%d)" % len(on_time))
    check(all(e["start"] == e["requested"] for e in on_time),
          "every downlink handed over in time started at exactly its counter")
    starts = [e["requested"] for e in log]
    check(len(set(starts)) == len(starts) and not (emitted_ids & dropped_ids) and
          emitted_ids | dropped_ids | refused == set(id_of.values()),
          "every downlink was emitted once, reported dropped or refused, none lost silently")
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
    wanted = emitted_ids | {mid for mid, _, _, _ in refusals}
    got = events(sub.wait_for(lambda lines: wanted <= set(events(lines)), 30))
    sent = {m for m, s in got.items() if 1000 <= m < 1000 + COUNT and s == "TRANSMITTED"}
    check(sent == emitted_ids, "one TRANSMITTED event per emitted downlink (%d)" % len(sent))
    for mid, what, _, status in refusals:
        check(got.get(mid) == status, "%s: %s (got %s)" % (what, status, got.get(mid)))
    sent_before = len(log)
    log = wait_until(lambda: len(emitted(board)) > sent_before and emitted(board), 10) or emitted(board)
    check(len(log) == sent_before + 1 and log[-1]["requested"] == refusals[2][2]["counter"],
          "only the accepted one of the refusal table was emitted")
    stats = statistics()
    check("downlink_transmitted\"\n  unsigned_int: %d" % len(log) in stats, "get_statistics counts them")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
    check_board_clean(board)
finally:
    board.quit()
done()
