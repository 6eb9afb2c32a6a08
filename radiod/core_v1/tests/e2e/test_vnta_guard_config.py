"""radiod-vnta refuses a configuration it could not start with, wherever it comes from: a file
whose radio 0 frequency would divide by zero at the start, or whose LBT channel lies beyond the
reach of the FPGA design's 8-bit offset register, ends the start with a log line (exit status 1);
remote configuration calls that the back-end's own checks refuse (a radio outside its band, an FSK
bit rate the chip does not demodulate or of 0, channels at 0 or 4294967295 Hz that the plan would put
on a radio left without a centre, an LBT channel no design can sense, an inverted TX range or one
outside the radio's band, more ranges than radios, a LoRa channel without a data rate, a beacon power
the signed byte cannot hold, beacons on no frequency) are answered FAILED,
keep nothing and commit nothing; a commit whose files, read as the restart will read them, would
not start is refused and the first file stays as it was. A valid change still commits, and the
daemon starts again with it, saying at the default level in one line what runs."""
import json
import os

from vnta import *

EU868 = [868100000, 868300000, 868500000]


def call(service, text=None):
    r = api("call", CONTROL, service, *([text] if text else []))
    return (r.stdout + r.stderr).strip()


def lora_channels(freqs):
    return " ".join("channels { modulation: LoRa central_frequency: %d bandwidth: BW_125K "
                    "data_rates { spreading_factor: SF_7 } data_rates { spreading_factor: SF_12 } }" % f
                    for f in freqs)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def refused_start(board, what, log, expected, **sx1301):
    path = config(os.path.join(board.dir, log + ".json"), **sx1301)
    radiod = Radiod(board, path, log=log + ".log")
    try:
        rc = radiod.proc.wait(30)
    except Exception:
        rc = None
    radiod.stop()
    check(rc == 1, "%s: the start is refused with exit status 1 (got %s)" % (what, rc))
    check(expected in radiod.text(), "%s: the log says why (%s)" % (what, expected))


board = Board()
try:
    # ---- files radiod cannot start with ----
    refused_start(board, "radio 0 disabled at 5 Hz", "radio5", "RF_CHAIN 0 FREQUENCY 5 HZ IS OUTSIDE THE BAND",
                  radio_0={"enable": False, "freq": 5, "rssi_offset": -166.0, "tx_enable": True})
    refused_start(board, "LBT channel at 890 MHz on the 863 MHz design", "lbt890",
                  "LBT channel frequency is out of range (890000000)",
                  lbt_cfg={"enable": True, "rssi_target": -80,
                           "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 128},
                                        {"freq_hz": 890000000, "scan_time_us": 128}]})

    # ---- remote calls that would stop radiod for good ----
    # A second file gives an LBT channel list without enabling LBT: harmless while LBT is off.
    first = config(os.path.join(board.dir, "radiod.json"))
    second = os.path.join(board.dir, "lbt-channels.json")
    with open(second, "w") as f:
        json.dump({"SX1301_conf": {"lbt_cfg": {"chan_cfg": [{"freq_hz": 890000000, "scan_time_us": 128}]}}}, f)
    original = read(first)
    radiod = Radiod(board, second, first)
    check(radiod.wait_for("Demodulator synchronized with MONOTONIC"), "radiod-vnta started with two files")

    calls = [
        ("set_channels", "radio 0 at 5 Hz", lora_channels(EU868) + " radio_frequencies: 5 radio_frequencies: 868500000"),
        ("set_channels", "an FSK bit rate of 4294967295",
         lora_channels(EU868) + " channels { modulation: GFSK central_frequency: 868800000 bandwidth: BW_125K "
         "data_rates { bitrate: 4294967295 } }"),
        ("set_channels", "a LoRa channel at 0 Hz", lora_channels(EU868[:2] + [0])),
        ("set_channels", "LoRa channels at 0 and 4294967295 Hz", lora_channels([0, 4294967295])),
        ("set_channels", "an FSK bit rate of 0",
         lora_channels(EU868) + " channels { modulation: GFSK central_frequency: 868800000 bandwidth: BW_125K "
         "data_rates { bitrate: 0 } }"),
        ("set_lbt", "an LBT channel at 0 Hz",
         "lbt_enable: true lbt_rssi_target: -80 channels_config { freq_hz: 0 scan_time_us: 128 }"),
        ("set_lbt", "an LBT channel at 890 MHz on the 863 MHz design",
         "lbt_enable: true lbt_rssi_target: -80 channels_config { freq_hz: 868100000 scan_time_us: 128 } "
         "channels_config { freq_hz: 890000000 scan_time_us: 128 }"),
        # Values that once were answered OK, written to the file and used after the restart.
        ("set_freqranges", "an inverted TX range", "freqranges { tx_freq_min: 870000000 tx_freq_max: 863000000 }"),
        ("set_freqranges", "a TX range at 4294967295 Hz",
         "freqranges { tx_freq_min: 4294967295 tx_freq_max: 4294967295 }"),
        ("set_freqranges", "1000 TX ranges",
         " ".join(["freqranges { tx_freq_min: 863000000 tx_freq_max: 870000000 }"] * 1000)),
        ("set_channels", "a LoRa channel without a data rate (once written as spread_factor -1)",
         lora_channels(EU868) + " channels { modulation: LoRa central_frequency: 868300000 bandwidth: BW_250K }"),
        ("set_beacons", "a beacon power of 4294967295 dBm (once written as -1)",
         "beacon_enable: true beacon_freq_hz: 869525000 beacon_freq_nb: 1 beacon_freq_step: 0 beacon_sf: 9 "
         "beacon_period: 128 beacon_power: 4294967295"),
        ("set_beacons", "beacons on no frequency (once switched off at the next start)",
         "beacon_enable: true beacon_freq_hz: 869525000 beacon_freq_nb: 0 beacon_freq_step: 0 beacon_sf: 9 "
         "beacon_period: 128"),
    ]
    for service, what, text in calls:
        out = call(service, text)
        check("status: FAILED" in out, "%s with %s is answered FAILED (%s)" % (service, what, out))
    out = call("apply_configuration")
    check("status: OK" in out, "apply_configuration: nothing to apply (%s)" % out)
    # The control thread answers in order: once get_version is answered, a stop the commit
    # decided on would have begun.
    check("status: OK" in call("get_version"), "radiod-vnta still answers")
    check(radiod.proc.poll() is None, "radiod-vnta runs on: nothing was committed")
    check(read(first) == original, "the first configuration file is unchanged")
    check("No change in configuration, nothing to do" in radiod.text(), "the refused edits left the clone as it was")

    # ---- a commit that the files read in order would not start with ----
    # The clone enables LBT on 868.1 MHz, which it may; but the restart reads the second file after
    # the first, and its channel at 890 MHz then replaces 868.1 MHz.
    out = call("set_lbt", "lbt_enable: true lbt_rssi_target: -80 channels_config { freq_hz: 868100000 scan_time_us: 128 }")
    check("status: OK" in out, "set_lbt on 868.1 MHz is taken (%s)" % out)
    out = call("apply_configuration")
    check("status: FAILED" in out, "apply_configuration is refused (%s)" % out)
    check("The radio would not start with the new configuration" in radiod.text(), "the commit says why")
    check("status: OK" in call("get_version"), "radiod-vnta still answers")
    check(radiod.proc.poll() is None and read(first) == original, "nothing committed, radiod-vnta runs on")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")

    # ---- a valid change still commits, and radiod starts with it ----
    radiod = Radiod(board, first, log="radiod2.log")
    check(radiod.wait_for("Demodulator synchronized with MONOTONIC"), "radiod-vnta started with one file")
    out = call("set_channels", lora_channels([867100000, 867300000, 867500000]))
    check("status: OK" in out, "set_channels with a valid plan is taken (%s)" % out)
    out = call("apply_configuration")
    check("status: OK" in out, "apply_configuration commits it (%s)" % out)
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stopped to take the change")
    sx = json.loads(read(first))["SX1301_conf"]
    planned = sorted(sx["radio_%d" % sx[k]["radio"]]["freq"] + sx[k]["if"]
                     for k in ("chan_multiSF_%d" % i for i in range(8)) if sx[k]["enable"])
    check(planned == [867100000, 867300000, 867500000], "the first file holds the new plan (%s)" % planned)
    # At the default level (no -v): one line says what runs.
    radiod = Radiod(board, first, log="radiod3.log", verbosity=0)
    check(radiod.wait_for("Started radiod"), "radiod-vnta starts again with the committed file")
    started = [l for l in radiod.text().splitlines() if "Started radiod" in l]
    check(len(started) == 1 and "<4> Started radiod 2.5.2: SX1301 board " in started[0] and
          "channels 867.1 867.3 867.5 " in started[0] and started[0].endswith(" MHz"),
          "at the default level the start says version, board and channels in one line (%s)" % started)
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly")
    check_board_clean(board)
finally:
    board.quit()
done()
