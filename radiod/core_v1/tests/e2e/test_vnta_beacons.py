"""Class-B beacons: with PPS and a TAI offset radiod-vnta emits a beacon at every period boundary
of GPS time, on the pulse, carrying that time in its payload."""
import os
import struct
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
PERIOD = 8

board = Board()
try:
    conf = config(os.path.join(board.dir, "radiod.json"),
                  gateway_conf={"beacon_enable": True, "beacon_period": PERIOD, "beacon_freq_hz": 869525000,
                                "beacon_freq_nb": 1, "beacon_datarate": 9, "beacon_bw_hz": 125000,
                                "beacon_power": 14})
    radiod = Radiod(board, conf, tai_offset=TAI_OFFSET)
    check(radiod.wait_for("Demodulator synchronized with TAI", timeout=30), "the counter is paired with TAI")
    time.sleep(3 * PERIOD + 4)
    beacons = [e for e in board.txlog() if e["mode"] == "pps"]
    print("beacons:", [(e["start_unix_us"], e["payload"]) for e in beacons])
    dropped = radiod.text().count("Beacon dropped")
    # A beacon handed over too late on a loaded machine is dropped, never sent a second late.
    check(len(beacons) + dropped >= 3 and len(beacons) >= 1,
          "beacons emitted (%d, %d dropped, in %d s)" % (len(beacons), dropped, 3 * PERIOD + 4))
    for e in beacons:
        start_us = e["start_unix_us"] - e["delay_us"]  # the pulse that triggered it
        gps_s, rem = divmod(start_us + (TAI_OFFSET - GPS_EPOCH_TAI) * 1000000, 1000000)
        if rem > 500000:
            gps_s, rem = gps_s + 1, rem - 1000000
        check(abs(rem) <= 2, "beacon on a whole second (%d us off)" % rem)
        check(gps_s % PERIOD == 0, "beacon at a period boundary of GPS time (%d)" % gps_s)
        check(struct.pack("<I", gps_s).hex() in e["payload"], "payload carries the GPS time %d" % gps_s)
        check(abs(e["freq_hz"] - 869525000) < 62 and e["sf"] == 9 and not e["crc"], "beacon radio settings")
    check(all((b["seq"] - a["seq"]) >= 1 for a, b in zip(beacons, beacons[1:])), "beacons in order")
    rc, seconds = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
finally:
    board.quit()
done()
