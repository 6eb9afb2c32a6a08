#!/usr/bin/env python3
"""The demo's management side on its own (no board): wardend with its D-Bus stand-ins, snmpd with
libmibhost synchronised with it, the test management station; the walk of the gateway's subtree,
the start-up INFORM at the station, a statistics slot wardend exported, and the orderly stop.
Runs inside testing/inns --wan --dbus --user-dir --stubs, as the demo does."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import gateway  # noqa: E402

missing = gateway.missing_management()
if missing:
    print("skipped: %s not built" % ", ".join(missing))
    sys.exit(gateway.SKIP)

work = "/tmp/gateway"
os.makedirs(work, exist_ok=True)
m = gateway.Management(work, gateway.Log())
failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)


try:
    check(m.start(), "wardend listens and the extension serves its data")
    walk = m.walk()
    ours = [l for l in walk if l.startswith("." + gateway.ENTERPRISE + ".")]
    check(len(ours) > 93, "the walk lists the scalars and the table rows of the subtree (%d lines)" % len(ours))
    check(any(".%s.50.15.2.1.2.24 = " % gateway.ENTERPRISE in l for l in walk), "the 24 statistics slots are walked")
    check(gateway.wait_until(lambda: any(" inform community=public answer=ack " in l for l in m.notifications()), 30),
          "the agent's INFORMs reach the management station through the extension's informsink")
    stats, why = m.station_statistics(1)
    check(stats is not None and isinstance(stats.get("stationStats"), list),
          "slot 1 of the station statistics reads as wardend's JSON (%s)" % (why or "ok"))
finally:
    status = m.stop()
    for name in ("wardend.log", "snmpd.log", "receiver.log"):
        if failures:
            print("---- last lines of %s" % name)
            print("\n".join(open(os.path.join(work, name), errors="replace").read().splitlines()[-30:]))
check(status.get("wardend") == 254, "wardend stops on SIGTERM with status 254 (%s)" % status.get("wardend"))
# The extension counts its own link closing at the agent's stop as a broken link: status 1.
check(status.get("snmpd") in (0, 1), "snmpd stops on SIGTERM (%s)" % status.get("snmpd"))
sys.exit(1 if failures else 0)
