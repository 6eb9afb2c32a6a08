"""1000 packets injected into the virtual board's RX FIFO come out of radiod-vnta as 1000 uplink
containers with consecutive message ids and the fields of the reception; get_statistics counts
them; the reception LED flashed; a silent GPS does not delay the stop."""
import os
import re
import time

from vnta import *

COUNT = 1000
BATCH = 4

board = Board("--gps", "off")
try:
    conf = config(os.path.join(board.dir, "radiod.json"))
    gps = board.state().get("gps", {})
    gps_path = "/dev/ttymxc1"
    radiod = Radiod(board, conf, "-g", gps_path)
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 03"), "radiod-vnta started on the virtual board (STARTED published)")
    leds_before = board.state().get("leds", {})

    sub = Subscriber(COUNT, prefixes=["0a"], timeout=60000)
    sent = 0
    while sent < COUNT:
        # Chains 0..2 of the multi-SF demodulators listen at 868.1, 868.3 and 868.5 MHz.
        chain = (sent // BATCH) % 3
        board.ctl("inject", "freq=%d" % (868100000 + 200000 * chain), "chain=%d" % chain, "sf=%d" % (7 + chain),
                  "rssi=-87", "snr=%s" % ("5.25" if chain else "-2.5"), "size=%d" % (10 + chain), "count=%d" % BATCH)
        sent += BATCH
        # The FIFO holds 16 packets; the daemon empties it every 10 ms (when the machine lets it).
        while board.state("inject")["waiting"] > 16 - 2 * BATCH:
            time.sleep(0.005)
    lines = sub.lines(wait=60)
    lost = board.state("inject")["lost"]
    check(lost == 0, "no packet lost in the FIFO (%d)" % lost)
    check(len(lines) == COUNT, "%d uplink containers published (got %d)" % (COUNT, len(lines)))
    ids = [int(re.search(r"message_id: (\d+)", l).group(1)) for l in lines]
    check(all((b - a) % (1 << 32) == 1 for a, b in zip(ids, ids[1:])), "consecutive message ids")
    freqs = [int(re.search(r"frequency: (\d+)", l).group(1)) for l in lines]
    check(sorted(set(freqs)) == [868100000, 868300000, 868500000], "frequencies of the three IF chains")
    sfs = {re.search(r"spreading_factor: (\w+)", l).group(1) for l in lines}
    check(sfs == {"SF_7", "SF_8", "SF_9"}, "spreading factors as received")
    check(all("crc: CRC_OK" in l for l in lines), "CRC status")
    check(all(re.search(r"rssi: -87 ", l) for l in lines), "RSSI of the reception")
    snrs = {re.search(r"snr \{ snr: ([-\d.]+)", l).group(1) for l in lines}
    check(snrs == {"-2.5", "5.25"}, "SNR of the reception (%s)" % snrs)
    counters = [int(re.search(r"counter: (\d+)", l).group(1)) for l in lines]
    check(all(c > 0 for c in counters), "concentrator counter of each reception")
    check(all("time {" in l for l in lines), "each uplink carries its time")
    stats = statistics()
    check(re.search(r'"uplink_received"\s+unsigned_int: %d' % COUNT, stats) is not None,
          "get_statistics shows %d uplinks received" % COUNT)
    leds = board.state().get("leds", {})
    print("LEDs:", leds)
    green = leds.get("led3:green:lora", {}) if isinstance(leds, dict) else {}
    shots = green.get("shots", 0) if isinstance(green, dict) else 0
    check(shots > 0, "the reception LED flashed (%d shots)" % shots)

    # The GPS receiver stays silent: SIGTERM must still end the daemon promptly.
    rc, seconds = radiod.stop()
    check(rc == 0, "radiod-vnta exits with status 0")
    check(seconds < 2.0, "stopped within 2 s with a silent GPS (%.2f s)" % seconds)
    violations = board.state("violations")
    check(not violations or violations.get("count", 0) == 0, "the board saw nothing it would not accept")
finally:
    board.quit()
done()
