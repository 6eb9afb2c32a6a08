"""radiod-brevan on faulty files and boards, each case with the lines that say what happened and
no AES key in its log: an odd-length FSK sync word, a short AES key and an LBT scan time the boards
lack are refused when the file is read, and a DSP whose PLL never locks fails the start after its
six boot attempts, each with exit status 1; a DSP that never answers its first boot handshake times
out and boots at the second attempt, the daemon starts (STARTED) and SIGTERM ends it with exit
status 0.
Every start power-cycles the slots and waits for the FPGAs as the product does, so the cases run
side by side, each in its own namespace (radiod holds one PID file) with its own board."""
import os
import subprocess
import sys
import time

SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                                          "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "testing"))
import board as driver  # noqa: E402
from brevan_files import AES_KEY, board_object, write  # noqa: E402

SHORT_KEY = AES_KEY[:30]
PARSE_FAILED = "Failed to parse boards configuration"
LBT_200 = {"enable": True, "rssi_target": -80,
           "chan_cfg": [{"freq_hz": 868100000, "scan_time_us": 200, "transmit_time_ms": 4000}]}

STARTED = "api.send:  1a 04 0a 02 08 03"

# name: (board keys, board faults, exit status, lines the log must hold, (line, times) counted exactly)
CASES = {
    "fsk-sync": ({"FSK_sync": "C194C"}, {}, 1,
                 ['Invalid format for value "FSK_sync": "C194C"', PARSE_FAILED], ()),
    "aes-key": ({"aes_key": SHORT_KEY}, {}, 1,
                ['Invalid format for value "aes_key"', PARSE_FAILED], ()),
    "scan-time": ({"lbt_conf": LBT_200}, {}, 1,
                  ["Invalid scan_time_us: 200", "Failed to parse lbt", PARSE_FAILED], ()),
    "dsp-pll": ({}, {"slot1.dsp_pll_never_locks": "on"}, 1,
                ["[BRD0] DSP0 boot retry 5", "Failed to start concentrator: FPGA DSP PLL failed to lock"],
                (("[BRD0] Booting DSP0 ", 6), ("boot retry 6", 0), (STARTED, 0))),
    "dsp-timeout": ({}, {"slot1.dsp_never_boots": "1"}, 0,
                    ["Failed to boot DSP0 - TIMEOUT (reg = 0x0)", "[BRD0] DSP0 boot retry 1", "[BRD0] DSP0 boot done",
                     STARTED, "Powering off slots..."],
                    (("[BRD0] Booting DSP0 ", 2),)),
}


def run_case(name):
    """One start on a board of its own, ended by SIGTERM once STARTED: the failures, empty when
    all is well."""
    keys, faults, status, lines, counted = CASES[name]
    board = driver.MultislotBoard(("1",), fpga_load_ms=200, dsp_step_us=500)
    try:
        for knob, value in faults.items():
            board.fault(knob, value)
        path = write(os.path.join(board.dir, "brevan.json"), [board_object(868500000, **keys)])
        radiod = driver.Radiod(board, [path], program=driver.RADIOD_BREVAN, tai_offset=0)
        rc = radiod.stop(30)[0] if radiod.wait_for(STARTED, timeout=120) else radiod.stop(1)[0]
        text = radiod.text()
    finally:
        board.quit()
    failures = ["exit status %s, not %d" % (rc, status)] if rc != status else []
    failures += ["no line %r" % l for l in lines if l not in text]
    failures += ["%r %d times, not %d" % (l, text.count(l), n) for l, n in counted if text.count(l) != n]
    if AES_KEY in text or SHORT_KEY in text or AES_KEY.lower() in text:
        failures.append("the AES key is in the log")
    if failures:
        print(text[-3000:])
    return failures


def main():
    if len(sys.argv) == 2:
        failures = run_case(sys.argv[1])
        print("\n".join("FAILED: " + f for f in failures) or "ok")
        return 1 if failures else 0
    inns = os.path.join(SOURCE, "testing", "inns")
    t0 = time.monotonic()
    runs = {name: subprocess.Popen([inns, "--", sys.executable, os.path.abspath(__file__), name],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for name in CASES}
    status = 0
    for name, proc in runs.items():
        out = proc.communicate()[0]
        took = time.monotonic() - t0
        print("---- %s (%.1f s after the start): %s" % (name, took, out.strip()), flush=True)
        status |= proc.returncode != 0
    print("all starts: %.1f s" % (time.monotonic() - t0))
    return status


if __name__ == "__main__":
    sys.exit(main())
