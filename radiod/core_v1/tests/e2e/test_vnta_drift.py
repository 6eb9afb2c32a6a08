"""Downlinks timed in GPS time on a board whose counter runs 10 ppm fast, then on one whose counter
runs 10 ppm slow. radiod-vnta pairs the counter with TAI at a pulse and converts through that pair
without correcting for the crystal, so a start is off by the drift accumulated since the pairing:
ppm x (time from the pulse of the pairing to the requested start). The pairing is renewed every
15 s (a pass may be put off by up to 100 ms steps near a pulse, and the paired pulse is the second
the pass reads, up to 0.9 s earlier), so no pair used is older than MAX_AGE_S when a downlink is
converted. Each start must lie on the side the drift pushes it, by no more than that tolerance,
and the drift the daemon logs at each renewal must match the board's."""
import os
import re
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
LEAD_S = 1.5         # downlinks are requested this far ahead
PUSH_EVERY_S = 0.5
SPAN_S = 18.0        # longer than one renewal period, so both a fresh and an old pair are used
MAX_AGE_S = 17.0     # 15 s period + up to 0.9 s to the paired pulse + passes put off near a pulse
JITTER_US = 5        # the board's reading of real time against its counter


def run(ppm):
    print("--- counter at %+d ppm" % ppm, flush=True)
    board = Board("--gps", "fix")
    try:
        board.ctl("fault", "sx1301.counter_ppm", ppm)
        conf = config(os.path.join(board.dir, "radiod.json"))
        radiod = Radiod(board, conf, "-g", "/dev/ttymxc1", tai_offset=TAI_OFFSET)
        check(radiod.wait_for("Demodulator synchronized with TAI", timeout=30),
              "%+d ppm: the counter is paired with TAI at a pulse" % ppm)

        wanted = []  # (requested GPS time in us, pushed at GPS time in us)
        t_end = time.time() + SPAN_S
        while time.time() < t_end:
            gps_now = time.time() + TAI_OFFSET - GPS_EPOCH_TAI
            target = int((gps_now + LEAD_S) * 1000000)
            push(lora_downlink(7000 + len(wanted), "%04x" % len(wanted), 868100000,
                               gps=(target // 1000000, target % 1000000)))
            wanted.append((target, int(gps_now * 1000000)))
            time.sleep(PUSH_EVERY_S)
        time.sleep(LEAD_S + 1.0)

        log = [e for e in board.txlog() if e["size"] == 2]
        # A loaded machine (or the sanitizer build) hands some over too late: those start when
        # triggered and say nothing of the clock; the rest must be exact within the drift.
        check(len(log) >= len(wanted) // 2, "%+d ppm: GPS-timed downlinks emitted (%d of %d)" % (ppm, len(log), len(wanted)))
        errors, ages, bad = [], [], []
        for e in log:
            target, pushed = wanted[int(e["payload"], 16)]
            if e["late"]:
                continue
            truth = target + (GPS_EPOCH_TAI - TAI_OFFSET) * 1000000
            err = e["start_unix_us"] - truth
            lead = (target - pushed) / 1e6
            errors.append(err)
            # A counter running fast reaches the converted value early: the error has the drift's
            # opposite sign and grows with the age of the pair.
            ages.append(round(-err / ppm, 2))
            tolerance = abs(ppm) * (MAX_AGE_S + lead)
            if abs(err) > tolerance + JITTER_US or err * ppm > JITTER_US * abs(ppm):
                bad.append((int(e["payload"], 16), err, round(tolerance)))
        print("start errors against the board's real time (us):", errors)
        print("implied age of the pair at the requested start (s):", ages)
        check(len(errors) >= max(5, len(wanted) // 4), "%+d ppm: downlinks on time (%d of %d)" % (ppm, len(errors), len(wanted)))
        check(not bad, "%+d ppm: every start on the drift's side within |ppm| x (%.0f s + lead) (%s)" % (ppm, MAX_AGE_S, bad))
        # The drift shows: no pair is younger than the lead, and a renewal took place on the way.
        check(min(ages) >= LEAD_S - JITTER_US / abs(ppm) - 0.1, "%+d ppm: the drift shows in every start" % ppm)
        check(max(ages) - min(ages) > 8, "%+d ppm: both fresh and old pairs were used" % ppm)
        renewals = re.findall(r"Demodulator synchronized with TAI: drift=(-?\d+)us", radiod.text())
        print("drift logged at each renewal of the TAI pair (us):", renewals)
        check(renewals, "%+d ppm: the TAI pair was renewed" % ppm)
        # Successive pairs lie 15 to 17 whole seconds apart.
        check(all(15 * abs(ppm) - JITTER_US <= int(d) * (1 if ppm > 0 else -1) <= 17 * abs(ppm) + JITTER_US
                  for d in renewals), "%+d ppm: the logged drift is the board's" % ppm)
        violations = board.state("violations")
        check(not violations or violations.get("count", 0) == 0, "%+d ppm: the board saw nothing it would not accept" % ppm)
        rc, seconds = radiod.stop()
        check(rc == 0, "%+d ppm: radiod-vnta stopped cleanly" % ppm)
    finally:
        board.quit()


for ppm in (10, -10):
    run(ppm)
done()
