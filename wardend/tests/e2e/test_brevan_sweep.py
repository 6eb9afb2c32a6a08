"""The slot modem task of the multi-slot base station against the virtual board's slot console: it
sets the console up, stops any sweep and starts one over the modem's band, writes the sweep lines
into a spectrum record as the modem sent them, and feeds the RSSI histogram and the interferer
detector, whose results the hourly RF statistics carry. Leaving, it stops the sweep."""
import gzip
import json
import os
import re
import sys

SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "radiod", "core_v1", "tests", "e2e"))
from vnta import BUILD, check, done  # noqa: E402
from board import MultislotBoard  # noqa: E402

PROBE = os.path.join(BUILD, "wardend", "tests", "spectrum_record_probe")
RECORD = "/user/wardend/spectrum_1.txt.gz"
LOUD = 866500000   # the board puts -70 dBm there (+-100 kHz): histogram step 17, 866.4 to 866.6 MHz

with open("/var/run/boardid", "w") as f:
    f.write("platform=0\nregion=0\n")
# Two slot modems; the test records the one in slot 3 (modem index 1).
modules = [{"type": "LoRaDualModem", "position": pos, "serial_number": serial, "acm_path": "/dev/slot/%d/ttyACM" % pos,
            "sw_version": "3.2"} for pos, serial in ((1, "SM-0001"), (3, "SM-0003"))]
with open("/tmp/board_info.json", "w") as f:
    json.dump({"module": modules}, f)
os.makedirs("/user/wardend", exist_ok=True)

board = MultislotBoard(["1", "3"], fpga_load_ms=100)
try:
    check(board.ctl("spectrum", "set", LOUD, -70) == "ok", "a signal of -70 dBm at %d" % LOUD)
    probe = board.run(PROBE, "4", "trans-7", "3", "1", timeout=120)
    print(probe.stderr[-3000:])
    check(probe.returncode == 0, "the record was handed over and both tasks left (%d)" % probe.returncode)
    out = probe.stdout.splitlines()
    check("pushed 1 " + RECORD in out, "the compressed record of modem 1 (%s)" % out[:1])
    check("Start record in /user/wardend/spectrum_1.txt for 4sec (trans-7)" in probe.stderr, "the record opened")

    console = board.state("console")
    for slot in ("1", "3"):
        commands = console[slot]["commands"]
        check(commands[-2:] == ["sx1239 r 1", "sx1239 fl 1 863100000 869900000 200000 210000 600 0"],
              "slot %s: the sweep of 863.1 to 869.9 MHz was started (%s)" % (slot, commands))
        check(not console[slot]["sweeping"], "slot %s: the leaving task stopped the sweep" % slot)

    with gzip.open(RECORD, "rb") as f:
        raw = f.read()
    lines = raw.split(b"\r\n")
    check(lines[-1] == b"", "every line ends in CR LF")
    check(re.fullmatch(rb"format=1;freq_min=863100000;freq_max=869900000;freq_step=200000;nb_step=35;date_start=\d+",
                       lines[0]) is not None, "the header of the 868 MHz band (%s)" % lines[0])
    sweeps = lines[1:-1]
    check(len(sweeps) >= 5, "sweep lines recorded (%d)" % len(sweeps))
    loud = "46" * 4
    expected = ("1 84:" + "78" * 4 * 17 + loud + "78" * 4 * 17).encode()
    check(all(s == expected for s in sweeps), "every line as the modem sent it: 35 steps of 4 values, step 17 at "
          "-70 dBm (%s)" % sweeps[:1])

    rf = json.loads(next(l for l in out if l.startswith("rf "))[3:])
    check([m["serial"] for m in rf] == ["SM-0001", "SM-0003"] and all(m["nb_steps"] == 35 for m in rf),
          "RF statistics of both modems, 35 steps each")
    steps = rf[1]["steps"]
    n = steps.get("17", {}).get("6", 0)
    check(n >= 4 * len(sweeps) and n % 4 == 0 and set(steps["17"]) == {"6"},
          "step 17: four values per sweep in class 6 (-70 to -61 dBm): %d" % n)
    check(all(set(v) == {"1"} and v["1"] == n for k, v in steps.items() if k != "17") and len(steps) == 35,
          "the 34 other steps: the floor in class 1 (-120 to -111 dBm)")
    ifr = rf[1]["interferers"]
    check(len(ifr) == 1 and ifr[0][:4] == [866400000, 866600000, -70, -70],
          "one interferer, 866.4 to 866.6 MHz at -70 dBm (%s)" % ifr)
    check(board.violations() == 0, "nothing the hardware would refuse")
finally:
    board.quit()
done()
