"""With PPS and a TAI offset radiod-vnta ties the counter to TAI: GPS_LOCKED and SYNCHRONIZED are
published, downlinks timed in GPS time start where the virtual board's real time says, the GPS
position reaches get_statistics; without PPS the daemon reports GPS_UNLOCKED and refuses
GPS-timed downlinks."""
import os
import statistics as stats_module
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37


board = Board("--gps", "fix")
try:
    conf = config(os.path.join(board.dir, "radiod.json"))
    sub = None
    radiod = Radiod(board, conf, "-g", "/dev/ttymxc1", tai_offset=TAI_OFFSET)
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 03"), "radiod-vnta started")
    sub = Subscriber(prefixes=["1a"], timeout=40000, probe=refusal_probe())
    check(radiod.wait_for("Demodulator synchronized with TAI", timeout=30), "the counter is paired with TAI at a pulse")
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 0a", timeout=5), "GPS_LOCKED published")
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 09", timeout=5), "SYNCHRONIZED published")
    # The board's receiver reports 45 deg 51.220' N, 4 deg 45.712' E, 212 m.
    position = {"gps_latitude": 45 + 51.220 / 60, "gps_longitude": 4 + 45.712 / 60, "gps_altitude": 212}
    s = statistics()
    got = {name: statistic_value(s, name) for name in position}
    print("GPS position in get_statistics:", got)
    for name, want in position.items():
        check(got[name] is not None and abs(got[name] - want) < 1e-4, "%s is %g (got %s)" % (name, want, got[name]))

    # Downlinks in GPS time, 3 s ahead, 200 ms apart.
    gps_now = time.time() + TAI_OFFSET - GPS_EPOCH_TAI
    first = int(gps_now) + 3
    wanted = []
    for i in range(10):
        us = i * 200000
        wanted.append((first + us // 1000000, us % 1000000))
        push(lora_downlink(5000 + i, "%04x" % i, 868100000, gps=(first + us // 1000000, us % 1000000)))
    # Until the last one's time has passed.
    wait_until(lambda: len([e for e in board.txlog() if e["size"] == 2]) == 10, first + 2.5 - gps_now + 5, 0.2)
    log = [e for e in board.txlog() if e["size"] == 2]
    for l in radiod.text().splitlines():
        if "dropped" in l or "REJECTED" in l:
            print(l)
    # A loaded machine may drop one that came too late to its turn (see the downlink test).
    check(len(log) >= 8, "GPS-timed downlinks emitted (%d of 10)" % len(log))
    errors = []
    for e in log:
        sec, us = wanted[int(e["payload"], 16)]
        truth = (sec + GPS_EPOCH_TAI - TAI_OFFSET) * 1000000 + us
        errors.append(e["start_unix_us"] - truth)
    print("start error against the board's real time (us):", errors)
    on_time = [err for e, err in zip(log, errors) if not e["late"]]
    check(on_time and abs(stats_module.median(on_time)) <= 2, "median start error within 2 us")
    check(all(abs(err) <= 100 for err in on_time), "every on-time start within 100 us")

    # PPS lost.
    board.ctl("pps", "off")
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 0b", timeout=10), "GPS_UNLOCKED published when the pulses stop")
    # The next synchronisation pass (every 15 s) finds no pulse and drops the TAI pair.
    passes = radiod.text().count("Demodulator synchronized with MONOTONIC")
    check(wait_until(lambda: radiod.text().count("Demodulator synchronized with MONOTONIC") > passes, 40, 0.2),
          "a synchronisation pass without pulses")
    emitted = len(board.txlog())
    gps_now = time.time() + TAI_OFFSET - GPS_EPOCH_TAI
    push(lora_downlink(6000, "beef", 868100000, gps=(int(gps_now) + 3, 0)))
    got = events(sub.wait_for(lambda lines: 6000 in events(lines), 10))
    print("status without PPS:", got.get(6000))
    check(got.get(6000) not in (None, "TRANSMITTED"), "a GPS-timed downlink is refused without PPS (%s)" % got.get(6000))
    # Had it been accepted it would have gone out 3 s after the push.
    check(not wait_until(lambda: len(board.txlog()) > emitted, 4), "nothing emitted for it")
    rc, seconds = radiod.stop()
    # A stop that hung would meet the harness's SIGKILL, and the status would not be 0.
    check(rc == 0, "radiod-vnta ends by itself on SIGTERM (%.2f s)" % seconds)
finally:
    board.quit()
done()
