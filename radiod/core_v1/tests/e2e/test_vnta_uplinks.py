"""Packets put on the virtual board's air are received by the IF chain the daemon's configuration
set up for them, and only by it: a table of packets that the chains demodulate or not comes out of
radiod-vnta as the uplinks of the right chains, and nothing for the others. Then 1000 packets,
put on the air in groups the 16-packet FIFO holds, each once the daemon emptied the FIFO, come out
as 1000 uplink containers with consecutive message ids and the fields of the reception;
get_statistics counts them; the reception LED flashed; a silent GPS does not delay the stop. (The
rate the daemon keeps up with is measured by bench_vnta.py.)"""
import os
import re
import time

from vnta import *

COUNT = 1000
# Packets of one group on each of the three chains: 15 in all, one less than the FIFO holds.
GROUP = 5
PROBE = "b0b0"  # payload of the packets that tell a subscriber is ready

# The configuration of vnta.config: radio 0 at 867.5 MHz, radio 1 at 868.5 MHz; multi-SF chains
# 0..2 at 868.1, 868.3, 868.5 MHz on radio 1; the LoRa standard chain at 868.3 MHz, 250 kHz SF7;
# the FSK chain at 868.8 MHz, 125 kHz, 50 kbit/s. An expected reception is (IF chain, frequency the
# daemon reports, what else its line must show); None: no chain demodulates it.
TABLE = [
    ("multi-SF chain 0 at its centre", "lora freq=868100000 sf=7", (0, 868100000, "SF_7")),
    ("40 kHz off chain 0, still inside its band", "lora freq=868140000 sf=12", (0, 868100000, "SF_12")),
    ("chain 0 near the edge of its band", "lora freq=868040000 sf=8", (0, 868100000, "SF_8")),
    ("multi-SF chain 2", "lora freq=868500000 sf=10", (2, 868500000, "SF_10")),
    ("the standard chain: 250 kHz SF7", "lora freq=868300000 sf=7 bw=250", (8, 868300000, "BW_250K")),
    ("the FSK chain at its bit rate", "fsk freq=868800000 datarate=50000", (9, 868800000, "bitrate: 50000")),
    ("the standard chain takes SF7 only", "lora freq=868300000 sf=9 bw=250", None),
    ("no chain is 500 kHz wide", "lora freq=868100000 sf=7 bw=500", None),
    ("between multi-SF chains 1 and 2", "lora freq=868400000 sf=7", None),
    ("above the last multi-SF chain", "lora freq=868700000 sf=7", None),
    ("just outside chain 0's band", "lora freq=868030000 sf=7", None),
    ("radio 0's centre: no chain there", "lora freq=867500000 sf=7", None),
    ("LoRa on the FSK chain", "lora freq=868800000 sf=7", None),
    ("FSK at another bit rate", "fsk freq=868800000 datarate=9600", None),
    ("FSK on a multi-SF chain", "fsk freq=868100000 datarate=50000", None),
]


def payload_text(hexstr):
    """The payload as radioapi prints it in text format."""
    return "".join("\\%03o" % int(hexstr[i:i + 2], 16) for i in range(0, len(hexstr), 2))


def uplink_probe(n):
    board.ctl("inject", "freq=868100000", "sf=7", "payload=%s%04x" % (PROBE, n))


def tests_lines(lines):
    """The lines of the test's own packets, without the subscriber's probes."""
    return [l for l in lines if payload_text(PROBE) not in l]


board = Board("--gps", "off")
try:
    conf = config(os.path.join(board.dir, "radiod.json"))
    radiod = Radiod(board, conf, "-g", "/dev/ttymxc1")
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 03"), "radiod-vnta started on the virtual board (STARTED published)")
    chains = {c["chain"]: c for c in board.state("inject")["chains"]}
    print("demodulating chains:", sorted(chains.values(), key=lambda c: c["chain"]))
    check(sorted(chains) == [0, 1, 2, 8, 9] and all(c["rf_chain"] == 1 for c in chains.values()),
          "the board sees the chains the daemon programmed (multi-SF 0..2, standard, FSK, all on radio 1)")

    # ---- which chain demodulates what ----
    expected = [row for row in TABLE if row[2]]
    sub = Subscriber(prefixes=["0a", "12"], timeout=15000, probe=uplink_probe)
    probes = sub.probes
    before = board.state("inject")
    for n, (what, args, _) in enumerate(TABLE):
        board.ctl("inject", *args.split(), "payload=%08x" % (0xC0DE0000 + n), "rssi=-90")
    lines = tests_lines(sub.wait_for(lambda lines: len(tests_lines(lines)) >= len(expected), 30))
    sub.close()
    after = board.state("inject")
    heard = {}
    for n, (what, args, want) in enumerate(TABLE):
        mine = [l for l in lines if payload_text("%08x" % (0xC0DE0000 + n)) in l]
        if want is None:
            check(not mine, "not received: %s (%s)" % (what, args))
            continue
        check(len(mine) == 1, "received once: %s (%s)" % (what, args))
        line = mine[0]
        chain, freq, extra = want
        radio_id = int(re.search(r"radio_id: (\d+)", line).group(1))
        check(radio_id == chain | 1 << 8, "%s: IF chain %d of RF chain 1 (radio_id %d)" % (what, chain, radio_id))
        check("frequency: %d " % freq in line, "%s: reported at the chain's frequency %d" % (what, freq))
        check(extra in line, "%s: %s" % (what, extra))
        check(("gfsk {" in line) == (chain == 9), "%s: %s uplink" % (what, "an FSK" if chain == 9 else "a LoRa"))
        heard[n] = True
    unheard = sum(1 for row in TABLE if row[2] is None)
    check(after["unheard"] - before["unheard"] == unheard and after["injected"] - before["injected"] == len(expected),
          "the board counts %d received and %d unheard" % (len(expected), unheard))
    rssis = [float(re.search(r"rssi: ([-\d.]+)", l).group(1)) for l in lines]
    check(all(abs(r + 90) <= 1 for r in rssis), "every chain reports the RSSI of the air (%s)" % rssis)

    # ---- 1000 uplinks ----
    sub = Subscriber(prefixes=["0a"], timeout=60000, probe=uplink_probe)
    probes += sub.probes
    lost0 = board.state("inject")["lost"]
    # Chains 0..2 of the multi-SF demodulators listen at 868.1, 868.3 and 868.5 MHz.
    per_chain = [COUNT // 3 + (1 if c < COUNT % 3 else 0) for c in range(3)]
    sent = [0, 0, 0]
    first_done = last_start = None
    while sent != per_chain:
        group_start = time.time()
        for c in range(3):
            n = min(GROUP, per_chain[c] - sent[c])
            if n:
                board.ctl("inject", "freq=%d" % (868100000 + 200000 * c), "sf=%d" % (7 + c), "rssi=-87",
                          "snr=%s" % ("5.25" if c else "-2.5"), "size=%d" % (10 + c), "count=%d" % n)
                sent[c] += n
        first_done = first_done or time.time()
        last_start = group_start
        if not wait_until(lambda: board.state("inject")["waiting"] == 0, 30):
            check(False, "the daemon empties the FIFO (%d sent)" % sum(sent))
    lines = tests_lines(sub.wait_for(lambda lines: len(tests_lines(lines)) >= COUNT, 30))
    state = board.state("inject")
    lost = state["lost"] - lost0
    check(lost == 0, "no packet lost in the FIFO (%d)" % lost)
    check(len(lines) == COUNT, "%d uplink containers published (got %d)" % (COUNT, len(lines)))
    ids = [int(re.search(r"message_id: (\d+)", l).group(1)) for l in lines]
    check(all((b - a) % (1 << 32) == 1 for a, b in zip(ids, ids[1:])), "consecutive message ids")
    freqs = [int(re.search(r"frequency: (\d+)", l).group(1)) for l in lines]
    check(sorted(set(freqs)) == [868100000, 868300000, 868500000], "frequencies of the three IF chains")
    for c in range(3):
        on = [l for l, f in zip(lines, freqs) if f == 868100000 + 200000 * c]
        check(len(on) == per_chain[c] and all("radio_id: %d " % (c | 1 << 8) in l for l in on),
              "%d uplinks of IF chain %d" % (per_chain[c], c))
    sfs = {re.search(r"spreading_factor: (\w+)", l).group(1) for l in lines}
    check(sfs == {"SF_7", "SF_8", "SF_9"}, "spreading factors as received")
    check(all("crc: CRC_OK" in l for l in lines), "CRC status")
    check(all(re.search(r"rssi: -87 ", l) for l in lines), "RSSI of the reception")
    snrs = {re.search(r"snr \{ snr: ([-\d.]+)", l).group(1) for l in lines}
    check(snrs == {"-2.5", "5.25"}, "SNR of the reception (%s)" % snrs)
    counters = [int(re.search(r"counter: (\d+)", l).group(1)) for l in lines]
    check(all(c > 0 for c in counters), "concentrator counter of each reception")
    check(all("time {" in l for l in lines), "each uplink carries its time")
    # The counter of a reception is the board's counter at the time: the first and the last group
    # are at least as far apart as the time between them here.
    span = (max(counters) - min(counters)) / 1e6
    check(span >= last_start - first_done, "receptions dated over %.2f s (at least %.2f s)" %
          (span, last_start - first_done))
    stats = statistics()
    total = COUNT + len(expected) + probes
    check(re.search(r'"uplink_received"\s+unsigned_int: %d' % total, stats) is not None,
          "get_statistics shows %d uplinks received" % total)
    leds = board.state().get("leds", {})
    green = leds.get("led3:green:lora", {}) if isinstance(leds, dict) else {}
    shots = green.get("shots", 0) if isinstance(green, dict) else 0
    check(shots > 0, "the reception LED flashed (%d shots)" % shots)

    # The GPS receiver stays silent: SIGTERM must still end the daemon. A read that waited on the
    # receiver would hold it until the harness's SIGKILL, and the status would not be 0.
    rc, seconds = radiod.stop()
    check(rc == 0, "radiod-vnta, its GPS silent, ends by itself with status 0 (%.2f s)" % seconds)
    violations = board.state("violations")
    check(not violations or violations.get("count", 0) == 0, "the board saw nothing it would not accept")

    # Once the daemon stopped the concentrator, nothing is demodulated any more.
    before = board.state("inject")["unheard"]
    board.ctl("inject", "freq=868100000", "sf=7")
    check(board.state("inject")["unheard"] == before + 1, "a stopped concentrator hears nothing")
finally:
    board.quit()
done()
