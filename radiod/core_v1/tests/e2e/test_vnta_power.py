"""The transmit power asked for is corrected for the antenna gain and the insertion loss of the
configuration before the gain entry is chosen: with a 3 dBi antenna a downlink at 14 dBm is sent
with the 10 dBm entry, one at 17 dBm with the 14 dBm entry."""
import os
import re

from vnta import *

# (message id, power asked for in dBm, gain entry the board must see)
CASES = [
    (7000, 14, 0),  # 14 - 3 = 11 dBm: the 10 dBm entry, not the 14 dBm one a zero gain would take
    (7001, 17, 1),  # 17 - 3 = 14 dBm: the 14 dBm entry
    (7002, 12.6, 0),  # 12.6 - 3 = 9.6 dBm: below every entry, the lowest
]
GAINS = {
    "antenna_gain": 3.0,
    "insertion_loss": 0.0,
    "tx_lut_0": {"pa_gain": 1, "mix_gain": 10, "dig_gain": 0, "rf_power": 10},
    "tx_lut_1": {"pa_gain": 2, "mix_gain": 10, "dig_gain": 0, "rf_power": 14},
}


board = Board()
try:
    conf = config(os.path.join(board.dir, "radiod.json"), **GAINS)
    radiod = Radiod(board, conf)
    check(radiod.wait_for("Demodulator synchronized with MONOTONIC"), "radiod-vnta started and synchronised")
    sub = Subscriber(prefixes=["1a"], timeout=120000, probe=refusal_probe())
    # Each downlink is timed from the counter read just before its push, seconds ahead: this test
    # is about the gain entry, and on a loaded sanitizer run a push alone may take seconds. Such a
    # run may also hand a downlink over too close to its start: radiod then refuses it (an event
    # other than TRANSMITTED) instead of sending it late, and it is pushed again, further ahead.
    # What decides is radiod's event, not the board's log: a downlink still on its way to the air
    # would otherwise be pushed twice.
    at, status = {}, {}
    pusher = Pusher()
    for lead in (3, 6, 10, 15, 20, 30):
        missing = [c for c in CASES if status.get(c[0]) != "TRANSMITTED"]
        if not missing:
            break
        last = None
        seen = len(sub.lines())  # this round's events come after these
        for mid, power, _ in missing:
            at[mid] = (board.counter() + lead * 1000000) % WRAP
            ahead = None if last is None else (at[mid] - last) % WRAP
            if ahead is not None and (ahead < 300000 or ahead > WRAP // 2):  # too close, or behind
                at[mid] = (last + 300000) % WRAP
            last = at[mid]
            pusher.push(lora_downlink(mid, "%04x" % mid, 868100000, counter=at[mid], power=power))
        # Each pushed downlink ends with one event: sent, or refused.
        wanted = [c[0] for c in missing]
        status.update(events(sub.wait_for(lambda lines: all(m in events(lines[seen:]) for m in wanted),
                                          lead + 60)[seen:]))
        print("after a lead of %d s: %s" % (lead, {m: status.get(m) for m in wanted}))
    pusher.close()
    sub.close()
    check(all(status.get(c[0]) == "TRANSMITTED" for c in CASES), "each downlink is sent (%s)" % status)
    check(wait_until(lambda: len(emitted(board)) >= len(CASES), 10), "the board saw them on the air")
    log = emitted(board)
    if len(log) != len(CASES):
        print("counters asked: %s, now %d" % (at, board.counter()))
        print("\n".join(l for l in radiod.text().splitlines() if re.search("JIT|REJECT|late|ownlink", l)))
    check(len(log) == len(CASES), "%d downlinks emitted, each once (%d)" % (len(CASES), len(log)))
    by_id = {int(e["payload"], 16): e for e in log}
    for mid, power, entry in CASES:
        e = by_id.get(mid)
        check(e is not None and e["power_entry"] == entry,
              "%g dBm with a 3 dBi antenna: gain entry %d (got %s)" % (power, entry, e and e["power_entry"]))
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
finally:
    board.quit()
done()
