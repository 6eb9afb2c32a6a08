"""Class-B beacons: with PPS and a TAI offset radiod-vnta emits a beacon at every period boundary
of GPS time, on the pulse, carrying that time in its payload. A beacon handed over while a long
downlink is still on air (the board's TX status reads "emitting") is handed over again once the
downlink ended, and still leaves on its pulse; nothing is emitted twice or cut short."""
import os
import struct
import time

from vnta import *

GPS_EPOCH_TAI = 315964819
TAI_OFFSET = 37
PERIOD = 8
WRAP = 1 << 32
# The downlink ends this long before the beacon's pulse: the beacon, due 30 ms ahead of its pulse,
# finds it on air, and may be handed over until 3 ms ahead (the daemon's own reads and writes
# through the emulated SPI link take milliseconds of that).
END_BEFORE_PULSE_US = 15000
ATTEMPTS = 5


def gps_second(e):
    """GPS second of the pulse that started PPS transmission e."""
    start_us = e["start_unix_us"] - e["delay_us"]
    gps_s, rem = divmod(start_us + (TAI_OFFSET - GPS_EPOCH_TAI) * 1000000, 1000000)
    if rem > 500000:
        gps_s, rem = gps_s + 1, rem - 1000000
    return gps_s, rem


def check_beacon(e):
    gps_s, rem = gps_second(e)
    check(abs(rem) <= 2, "beacon on a whole second (%d us off)" % rem)
    check(gps_s % PERIOD == 0, "beacon at a period boundary of GPS time (%d; handed over %d us ahead of the pulse)" %
          (gps_s, e["lead_us"]))
    check(struct.pack("<I", gps_s).hex() in e["payload"], "payload carries the GPS time %d" % gps_s)
    check(abs(e["freq_hz"] - 869525000) < 62 and e["sf"] == 9 and not e["crc"], "beacon radio settings")


def downlink(message_id, payload, counter):
    """A long downlink with a CRC, which the daemon's time-on-air estimate always counts: its
    reservation in the queue then matches the time the board has it on air."""
    text = lora_downlink(message_id, payload, 868100000, counter=counter, sf=2, transmission_id=message_id)
    return text.replace("required_transmissions: 1 ", "required_transmissions: 1 crc_enabled: true ", 1)


def pps_entries(board):
    return [e for e in board.txlog() if e["mode"] == "pps"]


def wait_next_beacon(radiod, board, seen):
    """Waits for a beacon after the first `seen` PPS transmissions and for the daemon to queue the
    next one; returns the beacon's log entry."""
    deadline = time.time() + 3 * PERIOD
    while time.time() < deadline:
        beacons = pps_entries(board)
        if len(beacons) > seen:
            text = radiod.text()
            if text.rfind("The next beacon has been scheduled") > text.rfind("Sent beacon"):
                return beacons[-1]
        time.sleep(0.05)
    return None


board = Board()
try:
    conf = config(os.path.join(board.dir, "radiod.json"),
                  gateway_conf=beacons_every(PERIOD))
    radiod = Radiod(board, conf, tai_offset=TAI_OFFSET)
    check(radiod.wait_for("Demodulator synchronized with TAI", timeout=30), "the counter is paired with TAI")
    # Three periods: three beacons, emitted or reported dropped.
    wait_until(lambda: len(pps_entries(board)) + radiod.text().count("Beacon dropped") >= 3, 3 * PERIOD + 30, 0.2)
    beacons = pps_entries(board)
    print("beacons:", [(e["start_unix_us"], e["payload"]) for e in beacons])
    dropped = radiod.text().count("Beacon dropped")
    # A beacon handed over too late on a loaded machine is dropped, never sent a second late.
    check(len(beacons) + dropped >= 3 and len(beacons) >= 1,
          "beacons emitted (%d, %d dropped)" % (len(beacons), dropped))
    for e in beacons:
        check_beacon(e)
    check(all((b["seq"] - a["seq"]) >= 1 for a, b in zip(beacons, beacons[1:])), "beacons in order")

    # ---- a beacon meets a downlink still on air ----
    sub = Subscriber(prefixes=["1a"], timeout=(ATTEMPTS + 2) * PERIOD * 1000, probe=refusal_probe())
    payload = "5a" * 40
    # The downlink's time on air, as the board emits it: one of them, right after a beacon.
    last = wait_next_beacon(radiod, board, len(pps_entries(board)))
    check(last is not None, "a beacon, and the next one queued")
    now = board.state("sx1301")["counter_us"]
    push(downlink(900, payload, (now + 600000) % WRAP))
    probe = wait_until(lambda: [e for e in board.txlog() if e["payload"] == payload], 10)
    check(len(probe) == 1, "the downlink emitted on its own")
    airtime = probe[0]["airtime_us"]
    print("downlink time on air: %d us" % airtime)
    check(airtime > 200000, "a long downlink (%d ms)" % (airtime // 1000))

    retried = 0
    for attempt in range(ATTEMPTS):
        last = wait_next_beacon(radiod, board, len(pps_entries(board)))
        check(last is not None, "attempt %d: a beacon, and the next one queued" % attempt)
        pulse = (last["start"] - last["delay_us"] + PERIOD * 1000000) % WRAP
        start = (pulse - END_BEFORE_PULSE_US - airtime) % WRAP
        reads = board.state("sx1301")["tx_status_reads"]["emitting"]
        dropped = radiod.text().count("Beacon dropped")
        push(downlink(910 + attempt, payload, start))
        # Until the beacon's pulse has passed.
        while (board.state("sx1301")["counter_us"] - pulse) % WRAP > WRAP // 2:
            time.sleep(0.2)
        time.sleep(0.5)
        log = board.txlog()
        down = [e for e in log if e["requested"] == start and e["payload"] == payload]
        check(len(down) <= 1, "attempt %d: the downlink emitted at most once" % attempt)
        if len(down) != 1 or down[0]["late"]:
            # A loaded machine hands a downlink over too late now and then: try the next period.
            print("attempt %d: the downlink was not emitted on time:" % attempt, down,
                  [l for l in radiod.text().splitlines() if "REJECTED" in l or "Packet dropped" in l][-3:])
            continue
        check(down[0]["start"] == start and "aborted_at" not in down[0],
              "attempt %d: the downlink emitted whole, at its counter" % attempt)
        d = down[0]
        check((pulse - d["end"]) % WRAP == END_BEFORE_PULSE_US,
              "attempt %d: on air until %d us before the pulse" % (attempt, END_BEFORE_PULSE_US))
        asked = board.state("sx1301")["tx_status_reads"]["emitting"] - reads
        beacon = [e for e in log if e["mode"] == "pps" and
                  abs((e["start"] - e["delay_us"] - pulse + WRAP // 2) % WRAP - WRAP // 2) <= 100]
        now_dropped = radiod.text().count("Beacon dropped") - dropped
        print("attempt %d: the daemon read 'emitting' %d times; beacon %s; %d dropped" %
              (attempt, asked, "emitted" if beacon else "not emitted", now_dropped))
        if beacon:
            b = beacon[0]
            check(len(beacon) == 1 and "aborted_at" not in b, "attempt %d: the beacon emitted once" % attempt)
            print("attempt %d: the beacon was handed over %d us before its pulse" % (attempt, b["lead_us"]))
            check_beacon(b)
            check((b["trigger"] - d["end"]) % WRAP < WRAP // 2,
                  "attempt %d: the beacon was handed over after the downlink ended" % attempt)
            if asked > 0:
                retried += 1
        else:
            # A machine too slow to hand it over again before its pulse: dropped, and said so.
            check(now_dropped >= 1, "attempt %d: a beacon that was not emitted is reported dropped" % attempt)
        if retried:
            break
    check(retried >= 1, "a beacon met a downlink on air, was handed over again and left on its pulse")

    log = board.txlog()
    check(all("aborted_at" not in e for e in log), "no transmission was cut short or replaced")
    check(all((b["start"] - a["end"]) % WRAP < WRAP // 2 for a, b in zip(log, log[1:])),
          "no two transmissions on air at once")
    pps = [e["payload"] for e in log if e["mode"] == "pps"]
    check(len(set(pps)) == len(pps), "no beacon emitted twice")
    downlinks = len([e for e in log if e["payload"] == payload])
    events = sub.wait_for(lambda lines: len([l for l in lines if "status: TRANSMITTED" in l]) >= downlinks, 10)
    transmitted = [l for l in events if "status: TRANSMITTED" in l]
    check(len(transmitted) == downlinks,
          "one TRANSMITTED event per downlink emitted (%d)" % len(transmitted))
    rc, seconds = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
    check_board_clean(board)
finally:
    board.quit()
done()
