"""The multi-slot board through the Python driver (testing/board.py): the scenario reaches the
board, the self-test passes, a program's power edges are logged in order, and knobs show; all the
while the board, whose slot consoles no program holds open, uses little CPU."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.environ.get("GW_SOURCE_DIR", "."), "testing"))
import board  # noqa: E402


def vboard_cpu_seconds(state_dir):
    """CPU time used so far by the vboard daemon kept in state_dir (this namespace has only ours)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmdline = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if os.path.basename(cmdline[0]) == b"vboard" and state_dir.encode() in cmdline:
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    raise AssertionError("no vboard for " + state_dir)


def main():
    b = board.MultislotBoard(["2", "4:type=2,chips=4,dsps=3,ppm=20"], fpga_load_ms=100, state_dir="/tmp/vb-ms")
    try:
        assert b.wait_ready(2) and b.wait_ready(4), "boards ready"
        cpu0, wall0 = vboard_cpu_seconds("/tmp/vb-ms"), time.monotonic()
        s4 = b.slot(4)
        assert (s4["type"], len(s4["chips"]), s4["counter_ppm"]) == (2, 4, 20.0), s4
        assert [d["present"] for d in s4["dsps"]] == [True, True, True]
        assert "slot1" not in b.state() and not os.path.exists("/dev/slot/1"), "slot 1 is empty"
        ok, report = b.selftest()
        assert ok, report
        print("checked: the self-test passes on slots 2 and 4")

        before = len(b.power_edges())
        b.set_power(2, 0)
        assert not b.slot(2)["powered"]
        b.set_power(2, 1)
        edges = b.power_edges()[before:]
        assert [(e["gpio"], e["level"]) for e in edges] == [(199, 0), (199, 1)], edges
        assert edges[0]["t_us"] <= edges[1]["t_us"]
        assert b.wait_ready(2)
        print("checked: a program's power edges reach the board, in order and timed")

        b.fault("slot2.fpga_version", 60)
        assert b.slot(2)["fpga"]["version"] == 60
        b.fault("slot2.fpga_version", 61)
        assert b.violations() == 0, b.ctl("violations")
        print("checked: knobs show in the state; no violations")

        # A console nobody holds open hangs up on every poll: the board must not spin on it. A
        # spinning thread takes about all of the window; the requests above (self-test, power
        # cycle, state) take a third of it in the sanitizer build.
        used, wall = vboard_cpu_seconds("/tmp/vb-ms") - cpu0, time.monotonic() - wall0
        assert used < 0.6 * wall, "vboard used %.2f s of CPU in %.2f s with its consoles closed" % (used, wall)
        print("checked: the board used %.2f s of CPU in %.2f s, its consoles closed" % (used, wall))
    finally:
        b.quit()


if __name__ == "__main__":
    main()
