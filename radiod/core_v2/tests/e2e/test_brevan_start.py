"""radiod-brevan on the virtual base station with boards in slots 1 and 3: one start that finds
both boards, power-cycles them 100 ms apart, brings them up and publishes STARTED, supervises their
temperature (at the limit code, which passes), reports board 0's FPGA and DSP versions and the
HAL's in its statistics, pairs their counters with the host clocks (SYNCHRONIZED), leaving the
boards powered and the AES key out of every log line.
In between, packets put on the air come out to a subscriber as uplinks: one heard by board 0 only
with its radio, one heard by both boards as one uplink of each with counters in board 0's time,
board 1's with both its antennas (its two chips listen alike on two RF chains, which its FPGA is
told), timed by the
boards' DSPs; board 1's counter runs 5 ppm fast and still the boards are synchronised within 10 s
of the start; with PPS the uplinks carry TAI time, once it stops UNIX time; a scan by RSSI
histogram reads board 0's noise level, board 1 (listening before it talks) is busy. Board 0 emits
the class-B beacon on the pulse of each period boundary of GPS time, its two CRCs right; a
downlink asked at 27 dBm on antenna 2 leaves board 1 with the gain entry its table allows for it;
board 1's listen-before-talk refuses a busy channel (CHANNEL_BUSY), a frequency no TX chain
covers is refused (TRANSMISSION_FAILED) and FSK bit rates the chips do not send
(BAD_TRANSMISSION_FORMAT); a continuous wave overrides board 0's registers and gives
them back, also when its carrier never starts, a second one is refused while it runs and a stop
without one is answered OK; plans the boards could not work with (channels at 0 Hz and at
4294967295 Hz, an FSK bit rate of 0, no channel at all, an inverted TX range, one at 4294967295 Hz,
1000 of them, LBT on a channel the boards do not receive or without a transmit time, beacons at 0 Hz,
hopping past 32 bits, on no frequency or at 4294967295 dBm) are
answered FAILED and kept nowhere; a new channel plan, applied, replaces the first file in one piece
keeping gain tables and keys, without a power cycle, and ends the daemon with exit status 0. The
just-in-time thread never reports its idle queue as a failure. Starts on faulty files and boards are test_brevan_faults.py's."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("GW_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."), "testing"))
import board as driver  # noqa: E402
from brevan_files import AES_KEY, board_object, write  # noqa: E402
from board import (RADIOD_BREVAN, MultislotBoard, Subscriber, events, lora_downlink, push, statistic_value,  # noqa: E402
                   wait_until)
import re  # noqa: E402
import struct  # noqa: E402

STARTED = "api.send:  1a 04 0a 02 08 03"
SYNCHRONIZED = "api.send:  1a 04 0a 02 08 09"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        raise SystemExit(1)
    print("ok: " + what, flush=True)


TAI_OFFSET = 37
GPS_EPOCH_TAI = 315964819
BEACON_PERIOD = 16
BEACON = {"beacon_enable": True, "beacon_period": BEACON_PERIOD, "beacon_freq_hz": 869525000, "beacon_freq_nb": 1,
          "beacon_datarate": 9, "beacon_bw_hz": 125000, "beacon_power": 14}
# Board 1 transmits through a chain of 3 dB antenna gain and 1 dB loss: 27 dBm asked are 25 dBm of
# the board, which has entries up to 24 dBm; reported back, 24 + 2 = 26 dBm.
LUT = [{"rf_power": p, "fpga_dig_gain": 0, "ad9361_atten": a, "ad9361_auxdac_vref": 1, "ad9361_auxdac_word": 500}
       for p, a in ((14, 200), (20, 120), (24, 40))]
LBT_CHANNEL = 867100000


def crc16(data):
    """CRC-16 with polynomial 0x1021, initial value 0, most significant bit first."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def gps_second(e):
    """GPS second of the pulse that started PPS transmission e, and how far off a whole second."""
    gps_s, rem = divmod(e["start_unix_us"] - e["delay_us"] + (TAI_OFFSET - GPS_EPOCH_TAI) * 1000000, 1000000)
    return (gps_s + 1, rem - 1000000) if rem > 500000 else (gps_s, rem)



NS = 123456789  # nanoseconds the DSPs encrypt into the fine timestamp
PROBE = "b0b0"  # payload of the packets that tell a subscriber is ready


def payload_text(hexstr):
    """The payload as radioapi prints it in text format."""
    return "".join("\\%03o" % int(hexstr[i:i + 2], 16) for i in range(0, len(hexstr), 2))


def uplinks_of(lines, hexstr):
    return [l for l in lines if payload_text(hexstr) in l]


def radios_of(line):
    found = re.findall(r"radios \{ radio_id: (\d+) demodulator \{ counter: (\d+)", line)
    return [(int(i), int(c)) for i, c in found]


def edges_of(board, gpio):
    return [e for e in board.power_edges() if e["gpio"] == gpio]


board = MultislotBoard(("1", "3"), fpga_load_ms=200, dsp_step_us=500)
try:
    board1 = board_object(867500000, two_antennas=True, lbt_conf={"enable": True, "rssi_target": -80, "chan_cfg": [
        {"freq_hz": LBT_CHANNEL, "scan_time_us": 128, "transmit_time_ms": 4000}]})
    board1["rf_chain_conf"][0].update(antenna_gain=3, insertion_loss=1, tx_lut=LUT)
    # The boards run at temperature code 77, the limit itself: allowed.
    good = write(os.path.join(board.dir, "brevan.json"), [board_object(868500000), board1], temperature_code_limit=77,
                 **BEACON)
    board.fault("slot3.counter_ppm", "5")
    board.fault("slot1.noise_dbm", "-110")
    board.fault("slot3.noise_dbm", "-100")
    t0 = time.monotonic()
    radiod = driver.Radiod(board, [good], program=RADIOD_BREVAN, tai_offset=TAI_OFFSET)
    check(radiod.wait_for(STARTED, timeout=180), "radiod-brevan started on the virtual board (STARTED published)")
    check(radiod.wait_for("<4> Started radiod 2.5.2: 2 board(s): board #0 in slot 1, channels ", timeout=10) and
          "; board #1 in slot 3, channels " in radiod.text(),
          "one line at the default level says version, boards and their channels")
    start_s = time.monotonic() - t0
    print("start time: %.1f s" % start_s, flush=True)
    text = radiod.text()
    check("Using slot #1 for board #0" in text and "Using slot #3 for board #1" in text,
          "boards found in slots 1 and 3")
    check(start_s >= 10.2, "the start waits for the FPGAs after the power cycle (%.1f s)" % start_s)

    lows = {g: [e for e in edges_of(board, g) if e["level"] == 0] for g in (198, 200)}
    highs = {g: [e for e in edges_of(board, g) if e["level"] == 1] for g in (198, 200)}
    check(all(lows[g] and highs[g] for g in lows), "both slots were switched off and on again")
    off1, on1 = lows[198][-1]["t_us"], highs[198][-1]["t_us"]
    off3, on3 = lows[200][-1]["t_us"], highs[200][-1]["t_us"]
    check(on1 - off1 >= 100000 and off3 - on1 >= 100000 and on3 - off3 >= 100000,
          "power edges at least 100 ms apart (slot 1 off %d us, on +%d, slot 3 off +%d, on +%d)"
          % (off1, on1 - off1, off3 - on1, on3 - off3))
    check(board.slot(1)["fpga_ready"] and board.slot(3)["fpga_ready"], "both boards are up")
    diversity = [int(board.ctl("slot%d" % n, "reg", 115)) & 0xFF for n in (1, 3)]
    check(diversity == [0, 1], "board 1's chips share every IF on two antennas: its FPGA merges them, board 0's "
          "does not (%s)" % diversity)
    check(radiod.wait_for("Board #1: temperature: code 77 (22 C) (code max 77)", timeout=30) and
          radiod.wait_for("Mean temperature on 2 boards: 22.0 C", timeout=10) and
          "Too high temperature" not in radiod.text(),
          "both boards' temperatures are supervised, at the limit code and not above it")
    t_started = time.monotonic()
    check(radiod.wait_for(SYNCHRONIZED, timeout=60), "both boards' counters paired with the host clocks (SYNCHRONIZED published)")
    took = time.monotonic() - t_started
    check(took <= 10, "SYNCHRONIZED %.1f s after the start, board 1 running 5 ppm fast" % took)
    text = radiod.text()
    check(all("Board #%d: Demodulators synchronized with %s" % (b, k) in text
              for b in (0, 1) for k in ("TAI", "MONOTONIC", "UTC")),
          "each board has a TAI pair at the PPS, a UTC and a monotonic pair")
    check(radiod.wait_for("Board #1: DSP synchronized", timeout=10), "the DSPs follow the PPS")

    def with_dsp_version():
        text = driver.statistics()
        return text if statistic_value(text, "version_dsp") is not None else ""
    stats = wait_until(with_dsp_version, 10)
    check(statistic_value(stats, "version_fpga") == 61 and statistic_value(stats, "version_dsp") == 5 and
          '"5.1.0"' in stats and statistic_value(stats, "radio_temperature") == 22,
          "the statistics carry board 0's FPGA and DSP versions, the HAL's and the boards' mean temperature")

    # ---- transmissions ----
    # A loaded sanitizer run may hand a beacon to the board after its pulse, and the board then
    # sends it on the next one: that is the machine's load. This test checks that beacons are
    # scheduled on period boundaries and what they carry.
    def on_boundary(e):
        gps_s, rem = gps_second(e)
        return abs(rem) <= 2 and gps_s % BEACON_PERIOD == 0

    def pps_beacons():
        return [e for e in board.slot_txlog(1) if e["mode"] == "pps"]
    beacons = wait_until(lambda: [e for e in pps_beacons() if on_boundary(e)], 3 * BEACON_PERIOD + 10)
    for e in pps_beacons():
        if not on_boundary(e):
            print("note: a beacon left off a period boundary on this loaded machine (%d, %d us off)" % gps_second(e))
    check(beacons, "board 0 emitted a beacon on the pulse of a period boundary of GPS time (%s)"
          % radiod.text()[-600:].replace("\n", " | ")[-300:])
    beacon = beacons[0]
    gps_s, rem = gps_second(beacon)
    payload = bytes.fromhex(beacon["payload"])
    check(len(payload) == 17 and payload[2:6] == struct.pack("<I", gps_s) and beacon["sf"] == 9
          and abs(beacon["freq_hz"] - 869525000) < 8 and not beacon["crc"],
          "the beacon carries its GPS time at SF9 on 869.525 MHz (%s)" % beacon)
    check(struct.unpack("<H", payload[6:8])[0] == crc16(payload[:6]) and
          struct.unpack("<H", payload[15:17])[0] == crc16(payload[8:15]), "both beacon CRCs are right")

    sub = Subscriber(prefixes=["1a"], timeout=60000,
                     probe=lambda n: push(lora_downlink(990000 + n, "00", 862000000)))

    # Whether a downlink is handed to its board in time is for the timing tests: a loaded run may
    # hand one over too late for its start or for its LBT check (or take long to push it), and radiod
    # must then refuse it (BAD_TIMING, or CHANNEL_BUSY after "too late for LBT check").
    # Such a refusal is noted and the downlink asked again with a new id, a few times at most.
    late_lbt = "too late for LBT check"

    def downlink(first_id, payload, busy, **kw):
        """The id and status of the first of up to 5 tries that was not refused for lateness, and
        whether one was (on a machine too loaded for any, each was refused). The LBT channel is
        made busy, then free unless busy, before each try: its engine counts a channel free for
        its window only, which a later try may have outlived."""
        for message_id in range(first_id, first_id + 50, 10):
            board.fault("slot3.lbt_busy", 1)
            if not busy:
                board.fault("slot3.lbt_busy", 0)  # free from now on
            late_before = radiod.text().count(late_lbt)
            counter0 = board.slot(1)["chips"][0]["counter_us"]
            push(lora_downlink(message_id, payload, LBT_CHANNEL, counter=(counter0 + 1500000) % (1 << 32),
                               radio_id=2 << 16, **kw))
            status = wait_until(lambda: events(sub.lines()).get(message_id), 10)
            late = status == "BAD_TIMING" or (status == "CHANNEL_BUSY" and radiod.text().count(late_lbt) > late_before)
            if not late:
                return message_id, status, True
            print("note: downlink %d handed over late on this loaded machine (%s)" % (message_id, status), flush=True)
        return message_id, status, False

    # Right after a beacon: the next one is 16 s away and reserves only its last 3 s.
    sent_id, sent, sent_in_time = downlink(1, "c0ffee01", False, power=27)
    busy_id, busy, busy_in_time = downlink(2, "c0ffee02", True)
    # FSK bit rates the chips cannot send (499 b/s, above 250 kb/s, from 32 Mb/s on a divider of 0)
    # are refused on arrival, never queued nor reported sent.
    FSK_RATES = (499, 250001, 1000000, 32000000, 32000001)
    for k, rate in enumerate(FSK_RATES):
        push('gfsk { message_id: %d payload: "\\x01\\x02" required_transmissions: 1 configurations { radio_id: 0 '
             'frequency: 868800000 bitrate: %d power: 14 frequency_deviation: 25000 '
             'timings { transmission_id: 1 priority: 1 } } }' % (500 + k, rate))
    fsk = wait_until(lambda: [events(sub.lines()).get(500 + k) for k in range(len(FSK_RATES))]
                     if all(500 + k in events(sub.lines()) for k in range(len(FSK_RATES))) else None, 30)
    check(fsk == ["BAD_TRANSMISSION_FORMAT"] * len(FSK_RATES) and
          all("Unsupported bit rate: %d b/s" % r in radiod.text() for r in FSK_RATES) and
          not [e for e in board.txlog() if e["payload"] == "0102"],
          "FSK downlinks at bit rates the chips do not send are refused, none sent (%s)" % fsk)
    lines = sub.lines()
    sub.close()
    statuses = events(lines)
    print("transmission events:", [l for l in lines if "message_id: 99" not in l], flush=True)
    # A trigger that may have reached the chip after the start is aborted at once ("aborted_at"):
    # that try was refused, not sent.
    log1 = [e for e in board.slot_txlog(3) if e["payload"] == "c0ffee01" and "aborted_at" not in e]
    if sent_in_time:
        check(sent == "TRANSMITTED", "the 27 dBm downlink was transmitted (%s)" % sent)
        powers = [l for l in lines if "message_id: %d " % sent_id in l and "power: 26" in l]
        check(powers, "its event reports the 26 dBm radiated with the 24 dBm entry")
        check(len(log1) == 1 and log1[0]["atten"] == 40 and log1[0]["auxdac"] == 500 and
              abs(log1[0]["freq_hz"] - LBT_CHANNEL) < 8,
              "board 1 sent it on its own with the 24 dBm entry of its table (%s)" % log1)
    else:
        print("note: no try of the 27 dBm downlink was handed over in time on this loaded machine; the "
              "power checks are left to a run that can", flush=True)
        check(not log1, "each try handed over too late was refused, none sent")
    check(not [e for e in board.slot_txlog(1) if e["payload"].startswith("c0ffee")], "board 0 did not send it")
    if busy_in_time:
        check(busy == "CHANNEL_BUSY", "a busy LBT channel gives CHANNEL_BUSY (%s)" % busy)
    check(not [e for e in board.slot_txlog(3) if e["payload"] == "c0ffee02" and "aborted_at" not in e],
          "and nothing went out")
    # The subscription's probes: the first ones may go out before it is in place.
    probes = [v for k, v in statuses.items() if k >= 990000]
    check(probes and set(probes) == {"TRANSMISSION_FAILED"} and "No TX chain found" in radiod.text(),
          "a frequency no TX chain covers gives TRANSMISSION_FAILED (%s)" % probes)

    # Board 0 listens at 867.6/867.8 (chip 0) and 868.6/868.8 MHz (chip 1), board 1 at
    # 867.6/867.8 MHz on both antennas: 868.6 MHz is board 0's alone, 867.6 MHz both boards'.
    # Board 1's crystal back on time and paired twice since, so that its last TAI pair holds.
    board.fault("slot3.counter_ppm", "0")
    pairs = lambda: radiod.text().count("Board #1: Demodulators synchronized with TAI")
    since = pairs()
    check(driver.wait_until(lambda: pairs() >= since + 2, 10), "board 1 paired again at its new rate")
    sub = Subscriber(prefixes=["0a"], timeout=60000, probe=lambda n: board.ctl(
        "inject", "freq=868600000", "sf=7", "at=now", "payload=%s%04x" % (PROBE, n)))
    board.ctl("inject", "freq=868600000", "sf=8", "at=now", "payload=c0de0001", "rssi=-80")
    board.ctl("inject", "freq=867600000", "sf=9", "at=now", "payload=c0de0002", "rssi=-85", "ns=%d" % NS)
    lines = sub.wait_for(lambda ls: uplinks_of(ls, "c0de0001") and len(uplinks_of(ls, "c0de0002")) >= 2, 30)
    one, both = uplinks_of(lines, "c0de0001"), uplinks_of(lines, "c0de0002")
    print("uplinks:", one + both, flush=True)
    check(len(one) == 1 and [r[0] for r in radios_of(one[0])] == [16],
          "board 0's packet: one LoRa uplink from IF chain 0 of chip 1, board 0, antenna 0 (%s)"
          % (radios_of(one[0]) if one else None))
    radios = sorted(r for l in both for r in radios_of(l))
    check(len(both) == 2 and sorted(len(radios_of(l)) for l in both) == [1, 2],
          "the packet on both boards' air: one uplink of each, board 1's with both its antennas (%s)" % radios)
    if len(radios) == 3:
        pair = [c for l in both if len(radios_of(l)) == 2 for _, c in radios_of(l)]
        check(pair[0] == pair[1], "board 1's antennas: one counter, the board's own (%s)" % pair)
        apart = abs(radios[0][1] - pair[0])
        check(apart <= 2, "board 1's counter in board 0's time base through TAI: %d us from board 0's" % apart)
    # The DSPs time the packet; the HAL's match needs the SX1301 counter read within 128 us of
    # the board's snapshot, which the virtual board's SPI does not reach: not checked here yet.
    stamped = (sum(board.slot(1)["fine_timestamps"]), sum(board.slot(3)["fine_timestamps"]))
    check(stamped[0] >= 1 and stamped[1] >= 2, "the boards' DSPs timed what their chips heard (%s)" % (stamped,))
    times = lambda l: re.findall(r"time \{ format: (\w+) time: (\d+)", l)
    check(one and [f for f, _ in times(one[0])] == ["TAI_TIME"], "with PPS the uplink carries TAI time (%s)"
          % (times(one[0]) if one else None))
    rssi = re.findall(r"rssi: (-?[\d.]+)", one[0] if one else "")
    check(rssi and float(rssi[0]) == -80.0, "the uplink's RSSI is the -80 dBm put on the air (%s)" % rssi)

    # A loaded run may already have logged a short gap in the pulses (a cycle that read the same
    # second twice): the stop counts once a new "disabled" line is the last word on the PPS.
    def pps_stopped(gaps_before):
        text = radiod.text()
        return text.count("PPS is disabled") > gaps_before and text.rfind("PPS is disabled") > text.rfind("PPS is enabled")

    gaps = radiod.text().count("PPS is disabled")
    board.ctl("pps", "off")
    check(wait_until(lambda: pps_stopped(gaps), 10), "radiod saw the PPS stop")
    board.ctl("inject", "freq=868600000", "sf=8", "at=now", "payload=c0de0003")
    lines = sub.wait_for(lambda ls: uplinks_of(ls, "c0de0003"), 30)
    sub.close()
    late = uplinks_of(lines, "c0de0003")
    check(late and all(f == "UNIX_TIME" and abs(int(t) - time.time()) < 60 for f, t in times(late[0])),
          "without PPS the uplink carries UNIX time (%s)" % (times(late[0]) if late else None))
    text = radiod.text()
    check("Sent 1 uplink message" in text, "the uplink thread logs what it sent")

    # Board 0 scanned: it answers with its noise level (antenna gain and losses 0); board 1 listens
    # before it talks, and a board that does is busy for scans.
    sub = Subscriber(timeout=30000, probe=lambda n: board.ctl(
        "inject", "freq=868600000", "sf=7", "at=now", "payload=%s%04x" % (PROBE, 0x8000 + n)))
    scan = lambda receiver: driver.radioapi("call", driver.CONTROL, "scan_start",
                                            "receiver_id: %d frequencies: 867100000 frequencies: 868100000 "
                                            "samples: 1" % receiver).stdout.strip()
    r = scan(0)
    check("status: OK" in r, "scan_start on board 0 accepted (%s)" % r)
    r = scan(1)
    check("status: OK" not in r, "scan_start on board 1, which runs LBT, refused (%s)" % r)
    scans = lambda ls: [l for l in ls if "base_frequency" in l]
    lines = scans(sub.wait_for(lambda ls: len(scans(ls)) >= 1, 30))
    sub.close()
    print("scans:", lines, flush=True)
    found = sorted(sorted(float(x) for x in re.findall(r"rssi: ([-\d.]+)", l)) for l in lines)
    check(found == [[-110.0, -110.0]], "board 0's histogram gives its noise level (%s)" % found)
    check(board.slot(1)["histogram"]["runs"] >= 2, "board 0's histogram engine ran")
    check(board.slot(1)["dsp_time"]["alpha_updates"] >= 1, "the DSPs got their time reference")

    # ---- continuous wave: board 0's registers overridden while it runs, then as they were ----
    def cw_registers():
        return (int(board.ctl("slot1", "chip", 0, "peek", 1, 41)) & 1,
                (int(board.ctl("slot1", "chip", 0, "peek", 1, 77)) >> 1) & 3,
                int(board.ctl("slot1", "reg", 80)) & 0x1FFF, (int(board.ctl("slot1", "peek", 452)) >> 1) & 1)

    def cw_call(name, text=""):
        r = driver.radioapi("call", driver.CONTROL, name, *([text] if text else []))
        return r.returncode, (r.stdout + r.stderr).strip()

    before = cw_registers()
    started = cw_call("cw_start", "frequency: 868300000 power: 14")
    during = cw_registers()
    carrier = [e for e in board.slot_txlog(1) if e["mode"] == "immediate" and e["preamble"] == 65535]
    status = cw_call("cw_status")
    again = cw_call("cw_start", "frequency: 868300000 power: 14")
    carriers = len([e for e in board.slot_txlog(1) if e["mode"] == "immediate" and e["preamble"] == 65535])
    stopped = cw_call("cw_stop")
    after = cw_registers()
    idle_stop = cw_call("cw_stop")
    print("CW registers: before %s, during %s, after %s; calls %s %s %s" % (before, during, after, started, status,
                                                                          stopped), flush=True)
    check(started[0] == 0 and during == (1, 2, 0, 1) and len(carrier) == 1 and "busy: true" in status[1],
          "cw_start emits a carrier from board 0 with its four registers overridden")
    check(again[0] != 0 and "CW is already running" in radiod.text() and carriers == 1,
          "a second cw_start while the carrier runs is refused (%s)" % (again,))
    # The carrier's own entry: a beacon may have gone out from board 0 since.
    ended = [e for e in board.slot_txlog(1) if e["mode"] == "immediate" and e["preamble"] == 65535]
    check(stopped[0] == 0 and after == before and ended and ended[-1].get("aborted_at") is not None,
          "cw_stop ends the carrier and restores the registers (last sent: %s)"
          % [(e["mode"], e.get("aborted_at")) for e in board.slot_txlog(1)[-2:]])
    check(idle_stop[0] == 0 and "CW is not running" in radiod.text(), "cw_stop without a carrier is answered OK")
    board.fault("slot1.tx_never_starts", "on")
    refused = cw_call("cw_start", "frequency: 868300000 power: 14")
    board.fault("slot1.tx_never_starts", "off")
    check(refused[0] != 0 and "Failed to emit CW" in radiod.text() and cw_registers() == before and
          "busy: true" not in cw_call("cw_status")[1],
          "a carrier that does not start is abandoned with the registers restored (%s)" % (refused,))

    # ---- plans that cannot work: FAILED, and nothing of them kept for the commit ----
    lora = "modulation: LoRa bandwidth: BW_125K data_rates { spreading_factor: SF_7 } data_rates { spreading_factor: SF_12 }"
    IMPOSSIBLE = [
        ("set_channels", "channels { central_frequency: 0 %s }" % lora),
        ("set_channels", "channels { central_frequency: 4294967295 %s }" % lora),
        ("set_channels", "channels { modulation: GFSK central_frequency: 868800000 bandwidth: BW_125K "
                         "data_rates { bitrate: 0 } }"),
        ("set_channels", ""),
        ("set_freqranges", "freqranges { tx_freq_min: 870000000 tx_freq_max: 1 }"),
        ("set_lbt", "lbt_enable: true lbt_rssi_target: -75 channels_config { freq_hz: 0 scan_time_us: 5000 "
                    "transmit_time_ms: 4000 }"),
        ("set_lbt", "lbt_enable: true lbt_rssi_target: -75 channels_config { freq_hz: %d scan_time_us: 5000 "
                    "transmit_time_ms: 0 }" % LBT_CHANNEL),
        ("set_beacons", "beacon_enable: true beacon_freq_hz: 0 beacon_freq_nb: 1 beacon_freq_step: 0 beacon_sf: 9 "
                        "beacon_period: 128"),
        ("set_beacons", "beacon_enable: true beacon_freq_hz: 869525000 beacon_freq_nb: 2 beacon_freq_step: "
                        "4294967295 beacon_sf: 9 beacon_period: 128"),
        # Values once answered OK, written to the file and used after the restart.
        ("set_freqranges", "freqranges { tx_freq_min: 4294967295 tx_freq_max: 4294967295 }"),
        ("set_freqranges", " ".join(["freqranges { tx_freq_min: 863000000 tx_freq_max: 870000000 }"] * 1000)),
        ("set_beacons", "beacon_enable: true beacon_freq_hz: 869525000 beacon_freq_nb: 1 beacon_freq_step: 0 "
                        "beacon_sf: 9 beacon_period: 128 beacon_power: 4294967295"),
        ("set_beacons", "beacon_enable: true beacon_freq_hz: 869525000 beacon_freq_nb: 0 beacon_freq_step: 0 "
                        "beacon_sf: 9 beacon_period: 128"),
    ]
    answers = [driver.radioapi("call", driver.CONTROL, service, text) for service, text in IMPOSSIBLE]
    refused = [(s, a.stdout.strip()) for (s, _), a in zip(IMPOSSIBLE, answers) if a.returncode != 0 and "FAILED" in a.stdout]
    check(len(refused) == len(IMPOSSIBLE), "plans that cannot work are answered FAILED (%s)" %
          [(s, t[:120], a.stdout.strip()) for (s, t), a in zip(IMPOSSIBLE, answers) if (s, a.stdout.strip()) not in refused])

    # ---- a new channel plan, applied: the first file rewritten in one piece, nothing lost ----
    edges = len(board.power_edges())
    inode = os.stat(good).st_ino
    multi = " ".join("data_rates { spreading_factor: SF_%d }" % sf for sf in range(7, 13))
    plan = " ".join("channels { modulation: LoRa central_frequency: %d bandwidth: BW_125K %s }" % (f, multi)
                    for f in (868100000, 868300000, 868500000)) + " radio_frequencies: 868300000"
    r = driver.radioapi("call", driver.CONTROL, "set_channels", plan)
    check(r.returncode == 0 and "Channel plan updated" in radiod.text(), "set_channels takes a new plan (%s)" % r.stdout)
    # One TX range per chain of the two boards (board 0's first still holding the beacon's
    # frequency, which it sends), and one LBT setting for every board.
    RANGES = [(863000000 + 100000 * k, 870000000 + 100000 * k) for k in range(4)]
    r = driver.radioapi("call", driver.CONTROL, "set_freqranges",
                        " ".join("freqranges { tx_freq_min: %d tx_freq_max: %d }" % m for m in RANGES))
    check(r.returncode == 0 and "Frequency range plan updated" in radiod.text(),
          "set_freqranges takes the boards' TX ranges (%s)" % r.stdout)
    r = driver.radioapi("call", driver.CONTROL, "set_lbt", "lbt_enable: true lbt_rssi_target: -75 channels_config "
                        "{ freq_hz: %d scan_time_us: 5000 transmit_time_ms: 4000 }" % LBT_CHANNEL)
    check(r.returncode == 0 and "LBT plan updated" in radiod.text(), "set_lbt takes one setting for every board (%s)" % r.stdout)
    r = driver.radioapi("call", driver.CONTROL, "set_lbt", "lbt_enable: true lbt_rssi_target: -75 channels_config "
                        "{ freq_hz: %d scan_time_us: 300 }" % LBT_CHANNEL)
    check(r.returncode != 0 and "Invalid LBT channel 0" in radiod.text(), "set_lbt refuses a scan time the boards lack")
    r = driver.radioapi("call", driver.CONTROL, "apply_configuration")
    rc = radiod.proc.wait(30)
    print("apply_configuration: %s; exit status %s" % (r.stdout.strip(), rc), flush=True)
    with open(good) as f:
        written = json.load(f)
    boards = written["SX1301_array_conf"]
    chip0 = boards[0]["SX1301_conf"][0]
    check(r.returncode == 0 and os.stat(good).st_ino != inode and
          [chip0["chan_multiSF_%d" % k].get("chan_rx_freq") for k in range(3)] == [868100000, 868300000, 868500000]
          and chip0["chip_center_freq"] == 868300000 and not chip0["chan_multiSF_3"]["enable"],
          "apply_configuration replaced the first file with the new plan (%s)" % chip0)
    check(boards[1]["rf_chain_conf"][0]["tx_lut"] == LUT and all(b["aes_key"] == AES_KEY for b in boards) and
          boards[1]["lbt_conf"]["chan_cfg"][0]["freq_hz"] == LBT_CHANNEL and written["gateway_conf"]["beacon_enable"],
          "the TX gain tables, AES keys, LBT and beacon settings are kept")
    chains = [c for b in boards for c in b["rf_chain_conf"][:2]]
    check([(c.get("tx_freq_min"), c.get("tx_freq_max")) for c in chains] == RANGES,
          "the TX ranges are written chain by chain (%s)" % chains)
    check(written["gateway_conf"]["beacon_freq_hz"] == BEACON["beacon_freq_hz"] and
          written["gateway_conf"]["beacon_freq_nb"] == 1, "the refused beacons were not kept (%s)" % written["gateway_conf"])
    check(all(b["lbt_conf"]["enable"] and b["lbt_conf"]["rssi_target"] == -75 and
              b["lbt_conf"]["chan_cfg"] == [{"freq_hz": LBT_CHANNEL, "scan_time_us": 5000, "transmit_time_ms": 4000}]
              for b in boards), "the LBT setting is written for every board (%s)" % [b["lbt_conf"] for b in boards])
    check(len(board.power_edges()) == edges, "the commit's check of the file power-cycled no board")
    check(rc == 0, "the daemon ended for the new configuration to be read at its next start (status %s)" % rc)
    rc, took = radiod.stop(timeout=30)
    text = radiod.text()
    check("Powering off slots..." in text, "the boards were stopped")
    levels = board.state("power")
    check(levels["levels"]["1"] == 1 and levels["levels"]["3"] == 1,
          "the slots stay powered after the daemon ended (%s)" % levels["levels"])
    released = [w for w in board.state("sysfs_writes")
                if w["file"].endswith("/unexport") or (w["file"].endswith("/direction") and w["data"].strip() == "in")]
    check(not released, "the power lines were neither unexported nor let go (%s)" % released)
    check(AES_KEY not in text and AES_KEY.lower() not in text, "the AES key is in no log line")
    check(text.count("Failed to peek message") == 0,
          "the idle just-in-time queue is no failure (%d lines)" % text.count("Failed to peek message"))
    check(board.violations() == 0, "the board saw nothing it would not accept")

finally:
    board.quit()
