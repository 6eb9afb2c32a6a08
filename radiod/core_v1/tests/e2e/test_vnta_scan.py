"""A frequency scan through the sniffer reads the spectrum the virtual board puts there."""
import os
import re

from vnta import *

board = Board()
try:
    board.ctl("spectrum", "set", 868300000, -70)
    conf = config(os.path.join(board.dir, "radiod.json"), sniffer={"rssi_offset": 0})
    radiod = Radiod(board, conf)
    check(radiod.wait_for("Setting mode RX OK"), "the sniffer is set up as a receiver")
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 03"), "radiod-vnta started")
    # Transmission events too: the subscriber's probe is a refused downlink.
    sub = Subscriber(prefixes=["22", "1a"], timeout=20000, probe=refusal_probe())
    r = api("call", CONTROL, "scan_start", "receiver_id: 0 frequencies: 868100000 frequencies: 868300000 samples: 1")
    print(r.stdout.strip())
    check("status: OK" in r.stdout, "scan_start accepted")

    def scans(lines):
        return [l for l in lines if "rssi:" in l]
    lines = scans(sub.wait_for(scans, 20))
    sub.close()
    print(lines)
    check(len(lines) == 1, "one scan result published")
    rssi = [float(x) for x in re.findall(r"rssi: ([-\d.]+)", lines[0])]
    check(len(rssi) == 2, "two samples")
    check(rssi[1] == -70.0, "-70 dBm where the board's spectrum has -70 dBm (%s)" % rssi[1])
    check(rssi[0] == -120.0, "the noise floor elsewhere (%s)" % rssi[0])
    api("call", CONTROL, "scan_stop", "receiver_id: 0")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly after the scan")
    # Once after reading the calibration at start, once at the stop: the sniffer's close does not
    # stop the concentrator a second time.
    check(radiod.text().count("success disconnecting the concentrator") == 2, "the concentrator is stopped once")
finally:
    board.quit()
done()
