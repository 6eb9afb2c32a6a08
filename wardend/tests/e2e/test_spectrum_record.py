"""A spectrum record of a single-module gateway against radiod-vnta on the virtual board: the modem
manager stops any previous scan, starts one on the 200 kHz grid of the 868 MHz band, writes each
scan result as a line, and hands the compressed record over once its duration has passed."""
import gzip
import os
import re
import subprocess
import sys

SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "radiod", "core_v1", "tests", "e2e"))
from vnta import BUILD, Board, Radiod, check, config, done  # noqa: E402

PROBE = os.path.join(BUILD, "wardend", "tests", "spectrum_record_probe")
RECORD = "/user/wardend/spectrum_0.txt.gz"
GRID = [863000000 + 200000 * i for i in range(35)]
LOUD = 868200000  # one grid point the board fills at -70 dBm; the others read the floor (-120)

with open("/var/run/boardid", "w") as f:
    f.write("platform=3\nregion=0\n")
with open("/tmp/board_info.json", "w") as f:
    f.write('{"cpu": {"serial_number": "0x00A1B2C3D4", "hw_version": "2.1", "sw_version": "5.0",'
            ' "radio": {"LORABOARD_TYPE": "LORABOARD_868"}}}')
os.makedirs("/user/wardend", exist_ok=True)

board = Board()
try:
    board.ctl("spectrum", "set", LOUD, -70)
    radiod = Radiod(board, config(os.path.join(board.dir, "radiod.json"), sniffer={"rssi_offset": 0}))
    check(radiod.wait_for("api.send:  1a 04 0a 02 08 03"), "radiod-vnta started")
    mark = len(radiod.text())
    probe = subprocess.run([PROBE, "3", "trans-42"], capture_output=True, text=True, timeout=120)
    print(probe.stderr)
    check(probe.returncode == 0, "the record was handed to the upload")
    pushed = [l for l in probe.stdout.splitlines() if l.startswith("pushed ")]
    check(pushed == ["pushed 0 " + RECORD], "the compressed record of modem 0 (%s)" % pushed)
    check("Start record in /user/wardend/spectrum_0.txt for 3sec (trans-42)" in probe.stderr, "the record opened")
    # Order of the calls as radiod saw them: the stop of a scan that was not running, then the start.
    log = radiod.text()[mark:]
    stop = log.find("sniffer 0 is not running, nothing to do")
    check(stop >= 0, "scan_stop reached radiod first, with no scan running")
    calls = [l for l in probe.stderr.splitlines() if "The RPC request succeeded" in l]
    check(len(calls) >= 2, "scan_stop and scan_start answered OK (%d)" % len(calls))
    check(not os.path.exists("/user/wardend/spectrum_0.txt"), "the uncompressed record is gone")

    with gzip.open(RECORD, "rb") as f:
        raw = f.read()
    lines = raw.split(b"\r\n")
    check(lines[-1] == b"", "every line ends in CR LF")
    header = lines[0].decode()
    print(header)
    check(re.fullmatch(r"format=1;freq_min=863100000;freq_max=869900000;freq_step=200000;nb_step=35;date_start=\d+",
                       header) is not None, "the header of the 868 MHz band")
    sweeps = [l.decode() for l in lines[1:-1]]
    print("%d sweep lines, first: %s" % (len(sweeps), sweeps[0] if sweeps else None))
    check(len(sweeps) >= 1, "at least one sweep recorded")
    shapes = [re.fullmatch(r"0:(\d+):([0-9A-F]{70})", s) for s in sweeps]
    check(all(shapes), "every sweep line is receiver 0, its duration and 35 points")
    points = [[m.group(2)[i:i + 2] for i in range(0, 70, 2)] for m in shapes]
    check(all(p[GRID.index(LOUD)] == "46" for p in points), "-70 dBm at %d reads 46" % LOUD)
    check(all(p[i] == "78" for p in points for i in range(35) if GRID[i] != LOUD), "the floor -120 dBm reads 78")
    rc, _ = radiod.stop()
    check(rc == 0, "radiod-vnta stops cleanly after the record")
finally:
    board.quit()
done()
