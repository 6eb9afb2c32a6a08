"""Shared part of the gateway's road tests: the checks, the skip when a piece of the gateway is
not built yet, and the gateway itself (from ../gateway.py) run quietly, its logs kept for the
failure report."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import gateway  # noqa: E402,F401
from gateway import wait_until  # noqa: E402,F401

checked = []
_gw = None


def skip_unless_built(kind=gateway.SMALL_CELL):
    missing = gateway.missing_pieces(kind=kind)
    if missing:
        print("skipped: %s not built" % ", ".join(missing))
        sys.exit(gateway.SKIP)


def dump_logs():
    if not _gw:
        return
    for name in ("radiod.log", "skyrelay.log", "vboard.log", "netserver.out", "wardend.log", "snmpd.log"):
        path = os.path.join(_gw.dir, name)
        if os.path.exists(path):
            text = open(path, errors="replace").read()
            print("---- last lines of %s" % name)
            print("\n".join(text.splitlines()[-40:]))


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        dump_logs()
        if _gw:
            _gw.stop()
        raise SystemExit(1)
    checked.append(what)
    print("ok: " + what, flush=True)


def start(answer=False, kind=gateway.SMALL_CELL, management=False):
    """The gateway started; with `management`, wardend (on its movable clock) and snmpd with the
    extension beside it, for which the test runs under inns --wan --dbus --user-dir --stubs."""
    global _gw
    _gw = gateway.Gateway(quiet=True, answer=answer, kind=kind, management=management, movable_clock=management)
    ready = _gw.start()
    if kind == gateway.MULTISLOT:
        check(ready, "radiod-brevan started both boards of the multi-slot station and paired their counters")
        return _gw
    check(ready, "radiod-vnta started on the virtual board with the EU868 plan and the board calibration")
    check(os.path.exists(gateway.CALIBRATION), "fabricboot wrote the calibration file from the board EEPROM")
    return _gw


def inject_and_bound(gw, frame, chain, sf):
    """One uplink on the air; the bounds of the concentrator counter around it."""
    before = gw.board.counter()
    freq = gw.inject(frame, chain=chain, sf=sf, rssi=-90, snr=6.5)
    after = gw.board.counter()
    return {"frame": frame, "chain": chain, "sf": sf, "freq": freq, "before": before, "after": after}


def delivered(gw, frames, timeout):
    """Waits until every frame has reached the network server; the frames still missing."""
    want = set(frames)
    wait_until(lambda: want <= set(gw.ns.frames()), timeout, 0.2)
    return want - set(gw.ns.frames())


def finish(gw):
    status = gw.stop()
    check(status.get("skyrelay") == 0, "skyrelay stopped cleanly (%s)" % status.get("skyrelay"))
    check(status.get("radiod") == 0, "radiod stopped cleanly (%s)" % status.get("radiod"))
    print("%d checks passed" % len(checked))
