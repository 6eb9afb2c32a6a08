"""radiod-brevan on faulty files and boards, each case with the lines that say what happened and
no AES key in its log: an odd-length FSK sync word (on a base station with all five slots
occupied), a short AES key and an LBT scan time the boards lack are refused when the file is read, and a DSP whose PLL never locks fails the start after its
six boot attempts, each with exit status 1; a DSP that never answers its first boot handshake times
out and boots at the second attempt, the daemon starts (STARTED), finds the board above its
temperature limit, stops and cools down, and SIGTERM ends it with exit status 0; a GPS device that
cannot be opened ends the start with exit status 1. Slot discovery: a slot that shows its console but not its SPI link is skipped, and with
no board left the daemon does not start; of five occupied slots the first four become boards 0 to 3
and slot 5 is neither looked at nor power-cycled.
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
COOLING = "Starting maximum temperature cooldown"
# The power cycle of slots 1 to 4, board by board (opening a line as an output may already move it).
FIVE_SLOTS_POWER = [(gpio, level) for gpio in (198, 199, 200, 201) for level in (0, 1)]


def power_sequence(edges):
    return [(e["gpio"], e["level"]) for e in edges]




def stopped_before_cooling(board, text):
    """The board is stopped before the cool-down begins and stays so through it: what is wrong."""
    if "Powering off slots..." not in text or text.index("Powering off slots...") > text.index(COOLING):
        return "the slots were not powered off before the cool-down"
    running = [d for d in board.slot(1)["dsps"] if d["present"] and d["phase"] != "stopped"]
    return "DSPs still run during the cool-down: %s" % running if running else None


# Each case: the board's slots, its board keys and faults, the exit status, the lines the log must
# hold, lines counted exactly, what the board must have seen (its power edges) and what must hold
# once the line the case waits for is there (during).
CASES = {
    "aes-key": dict(keys={"aes_key": SHORT_KEY}, status=1, lines=['Invalid format for value "aes_key"', PARSE_FAILED]),
    "scan-time": dict(keys={"lbt_conf": LBT_200}, status=1,
                      lines=["Invalid scan_time_us: 200", "Failed to parse lbt", PARSE_FAILED]),
    "dsp-pll": dict(faults={"slot1.dsp_pll_never_locks": "on"}, status=1,
                    lines=["[BRD0] DSP0 boot retry 5", "Failed to start concentrator: FPGA DSP PLL failed to lock"],
                    counted={"[BRD0] Booting DSP0 ": 6, "boot retry 6": 0, STARTED: 0}),
    # A board too hot: once the first checks are over the daemon stops the board and cools down,
    # which a SIGTERM cuts short.
    "dsp-timeout-hot": dict(faults={"slot1.dsp_never_boots": "1", "slot1.temperature": "146"}, status=0,
                            stop_at=COOLING, during=stopped_before_cooling,
                            lines=["Failed to boot DSP0 - TIMEOUT (reg = 0x0)", "[BRD0] DSP0 boot retry 1",
                                   "[BRD0] DSP0 boot done", STARTED,
                                   "Board #0: Too high temperature: code 146 (83 C) > code 145",
                                   "Maximum temperature reached", "Powering off slots..."],
                            counted={"[BRD0] Booting DSP0 ": 2, "Failed to peek message": 0,
                                     "Powering off slots...": 1}),
    "gps-missing": dict(args=("-g", "/dev/ttyGPS"), status=1,
                        lines=["Failed to open GPS device: /dev/ttyGPS: No such file or directory",
                               "Failed to initialize GPS"]),
    # A slot whose console shows but not its SPI link is skipped, and then there is no board.
    "no-spi-link": dict(slots=("1:spi=0",), status=1,
                        lines=["Cannot access spidev: /dev/slot/1/spidev0", "Skipping slot #1", "No slot detected",
                               "Failed to initialize slots"],
                        counted={"Failed to discover slot": 0, "Waiting for fpga...": 0},
                        power=lambda edges: edges == []),
    # Four boards at most: slot 5 is never looked at (its power line never moves). The file read
    # after the power cycle is refused.
    "five-slots-fsk-sync": dict(slots=("1", "2", "3", "4", "5"), keys={"FSK_sync": "C194C"}, status=1,
                                lines=["Using slot #%d for board #%d" % (s, s - 1) for s in (1, 2, 3, 4)] +
                                ['Invalid format for value "FSK_sync": "C194C"', PARSE_FAILED],
                                counted={"slot #5": 0, "/dev/slot/5/": 0},
                                power=lambda edges: 193 not in [e["gpio"] for e in edges] and
                                power_sequence(edges)[-len(FIVE_SLOTS_POWER):] == FIVE_SLOTS_POWER),
}


def run_case(name):
    """One start on a board of its own, ended by SIGTERM once STARTED (or the case's own line):
    the failures, empty when all is well."""
    case = CASES[name]
    board = driver.MultislotBoard(case.get("slots", ("1",)), fpga_load_ms=200, dsp_step_us=500)
    try:
        for knob, value in case.get("faults", {}).items():
            board.fault(knob, value)
        path = write(os.path.join(board.dir, "brevan.json"), [board_object(868500000, **case.get("keys", {}))])
        radiod = driver.Radiod(board, [path], args=case.get("args", ()), program=driver.RADIOD_BREVAN, tai_offset=0)
        up = radiod.wait_for(case.get("stop_at", STARTED), timeout=120)
        during = case["during"](board, radiod.text()) if up and "during" in case else None
        rc = radiod.stop(30 if up else 1)[0]
        text = radiod.text()
        edges = board.power_edges()
    finally:
        board.quit()
    failures = ["exit status %s, not %d" % (rc, case["status"])] if rc != case["status"] else []
    failures += [during] if during else []
    failures += ["no line %r" % l for l in case["lines"] if l not in text]
    failures += ["%r %d times, not %d" % (l, text.count(l), n) for l, n in case.get("counted", {}).items()
                 if text.count(l) != n]
    if "power" in case and not case["power"](edges):
        failures.append("power edges %s" % power_sequence(edges))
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
        print("---- %s (done by %.1f s): %s" % (name, took, out.strip()), flush=True)
        status |= proc.returncode != 0
    print("all starts: %.1f s" % (time.monotonic() - t0))
    return status


if __name__ == "__main__":
    sys.exit(main())
