"""radiod-brevan on the virtual base station with boards in slots 1 and 3: one start that finds
both boards, power-cycles them 100 ms apart, brings them up and publishes STARTED, supervises their
temperature, pairs their counters with the host clocks (SYNCHRONIZED) and stops on SIGTERM with
exit status 0, leaving the boards powered and the AES key out of every log line; then a bad FSK sync word and a short AES key, each refused with exit status 1.
In between, packets put on the air come out to a subscriber as uplinks: one heard by board 0 only
with its radio, one heard by both boards as one uplink of each with counters in board 0's time,
board 1's with both its antennas (its two chips listen alike on two RF chains), timed by the
boards' DSPs; board 1's counter runs 5 ppm fast and still the boards are synchronised within 10 s
of the start; with PPS the uplinks carry TAI time, once it stops UNIX time; and a scan of both
boards by RSSI histogram reads each board's noise level."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("GW_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", ".."), "testing"))
import board as driver  # noqa: E402
from board import BUILD, MultislotBoard, Subscriber  # noqa: E402
import re  # noqa: E402

RADIOD_BREVAN = os.path.join(BUILD, "radiod/core_v2/radiod-brevan")
AES_KEY = "00112233445566778899AABBCCDDEEFF"
STARTED = "api.send:  1a 04 0a 02 08 03"
SYNCHRONIZED = "api.send:  1a 04 0a 02 08 09"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        raise SystemExit(1)
    print("ok: " + what, flush=True)


def board_object(rx_freq, two_antennas=False, **extra):
    chip = lambda centre, chans, chain=0: dict(
        {"chip_center_freq": centre, "chip_rf_chain": chain},
        **{"chan_multiSF_%d" % k: {"chan_rx_freq": f, "spread_factor": "7-12"} for k, f in enumerate(chans)})
    b = {
        "board_rx_freq": rx_freq, "board_rx_bw": 4000000, "loramac_public": True, "nb_dsp": 1,
        "aes_key": AES_KEY, "fine_timestamp_decrypt_enable": True,
        "rf_chain_conf": [{"rx_enable": True, "tx_enable": True, "rssi_offset": -202.5,
                           "tx_freq_min": 863000000, "tx_freq_max": 870000000,
                           "tx_lut": [{"rf_power": 14, "fpga_dig_gain": 0, "ad9361_atten": 100,
                                       "ad9361_auxdac_vref": 1, "ad9361_auxdac_word": 500}]},
                          {"rx_enable": two_antennas, "tx_enable": False, "rssi_offset": -202.5}],
        "SX1301_conf": [chip(rx_freq - 500000, [rx_freq - 900000, rx_freq - 700000]),
                        chip(rx_freq + 300000, [rx_freq + 100000, rx_freq + 300000])],
    }
    if two_antennas:
        b["SX1301_conf"] = [chip(rx_freq + 300000, [rx_freq + 100000, rx_freq + 300000], k) for k in (0, 1)]
    b.update(extra)
    return b


def write(path, boards):
    with open(path, "w") as f:
        json.dump({"SX1301_array_conf": boards, "gateway_conf": {"temperature_code_limit": 145}}, f)
    return path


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
    good = write(os.path.join(board.dir, "brevan.json"),
                 [board_object(868500000), board_object(867500000, two_antennas=True)])
    board.fault("slot3.counter_ppm", "5")
    board.fault("slot1.noise_dbm", "-110")
    board.fault("slot3.noise_dbm", "-100")
    t0 = time.monotonic()
    radiod = driver.Radiod(board, [good], program=RADIOD_BREVAN)
    check(radiod.wait_for(STARTED, timeout=120), "radiod-brevan started on the virtual board (STARTED published)")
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
    check(radiod.wait_for("Board #1: temperature: code 77 (22 C) (code max 145)", timeout=30),
          "both boards' temperatures are supervised")
    t_started = time.monotonic()
    check(radiod.wait_for(SYNCHRONIZED, timeout=60), "both boards' counters paired with the host clocks (SYNCHRONIZED published)")
    took = time.monotonic() - t_started
    check(took <= 10, "SYNCHRONIZED %.1f s after the start, board 1 running 5 ppm fast" % took)
    text = radiod.text()
    check(all("Board #%d: Demodulators synchronized with %s" % (b, k) in text
              for b in (0, 1) for k in ("TAI", "MONOTONIC", "UTC")),
          "each board has a TAI pair at the PPS, a UTC and a monotonic pair")
    check(radiod.wait_for("Board #1: DSP synchronized", timeout=10), "the DSPs follow the PPS")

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

    board.ctl("pps", "off")
    check(radiod.wait_for("PPS is disabled", timeout=10), "radiod saw the PPS stop")
    board.ctl("inject", "freq=868600000", "sf=8", "at=now", "payload=c0de0003")
    lines = sub.wait_for(lambda ls: uplinks_of(ls, "c0de0003"), 30)
    sub.close()
    late = uplinks_of(lines, "c0de0003")
    check(late and all(f == "UNIX_TIME" and abs(int(t) - time.time()) < 60 for f, t in times(late[0])),
          "without PPS the uplink carries UNIX time (%s)" % (times(late[0]) if late else None))
    text = radiod.text()
    check("Sent 1 uplink message" in text, "the uplink thread logs what it sent")

    # Both boards scanned: each answers with its noise level (antenna gain and losses 0).
    sub = Subscriber(timeout=30000, probe=lambda n: board.ctl(
        "inject", "freq=868600000", "sf=7", "at=now", "payload=%s%04x" % (PROBE, 0x8000 + n)))
    for receiver in (0, 1):
        r = driver.radioapi("call", driver.CONTROL, "scan_start",
                            "receiver_id: %d frequencies: 867100000 frequencies: 868100000 samples: 1" % receiver)
        check("status: OK" in r.stdout, "scan_start on board %d accepted (%s)" % (receiver, r.stdout.strip()))
    scans = lambda ls: [l for l in ls if "base_frequency" in l]
    lines = scans(sub.wait_for(lambda ls: len(scans(ls)) >= 2, 30))
    sub.close()
    print("scans:", lines, flush=True)
    found = sorted(sorted(float(x) for x in re.findall(r"rssi: ([-\d.]+)", l)) for l in lines)
    check(found == [[-110.0, -110.0], [-100.0, -100.0]] or found == [[-100.0, -100.0], [-110.0, -110.0]],
          "each board's histogram gives its noise level (%s)" % found)
    check(board.slot(1)["histogram"]["runs"] >= 2 and board.slot(3)["histogram"]["runs"] >= 2,
          "both boards' histogram engines ran")
    check(board.slot(1)["dsp_time"]["alpha_updates"] >= 1, "the DSPs got their time reference")

    rc, took = radiod.stop(timeout=30)
    check(rc == 0, "SIGTERM ends radiod-brevan with exit status 0 (got %s after %.1f s)" % (rc, took))
    text = radiod.text()
    check("Powering off slots..." in text, "the boards were stopped")
    levels = board.state("power")
    check(levels["levels"]["1"] == 1 and levels["levels"]["3"] == 1,
          "the slots stay powered after the daemon ended (%s)" % levels["levels"])
    released = [w for w in board.state("sysfs_writes")
                if w["file"].endswith("/unexport") or (w["file"].endswith("/direction") and w["data"].strip() == "in")]
    check(not released, "the power lines were neither unexported nor let go (%s)" % released)
    check(AES_KEY not in text and AES_KEY.lower() not in text, "the AES key is in no log line")
    check(board.violations() == 0, "the board saw nothing it would not accept")

    # Refused files: each start costs the slot power cycle and its wait, so only two.
    SHORT_KEY = AES_KEY[:30]
    for name, extra, lines in (
            ("a bad FSK sync word", {"FSK_sync": "C194C"},
             ['Invalid format for value "FSK_sync": "C194C"', "Failed to parse boards configuration"]),
            ("a short AES key", {"aes_key": SHORT_KEY},
             ['Invalid format for value "aes_key"', "Failed to parse boards configuration"])):
        path = write(os.path.join(board.dir, "refused.json"), [board_object(868500000, **extra)])
        refused = driver.Radiod(board, [path], program=RADIOD_BREVAN, tai_offset=0,
                                log_path=os.path.join(board.dir, name.replace(" ", "-") + ".log"))
        rc = refused.proc.wait(60)
        text = refused.text()
        check(rc == 1, "%s ends the start with exit status 1 (got %s)" % (name, rc))
        check(all(line in text for line in lines), "%s: the log says why" % name)
        check(SHORT_KEY not in text and AES_KEY not in text, "%s: no key in the log" % name)
finally:
    board.quit()
