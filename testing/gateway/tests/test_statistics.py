#!/usr/bin/env python3
"""wardend's hourly station statistics carry radiod's counters: uplinks go through the gateway on
the virtual board, a new channel plan restarts radiod (its counters start again from zero), more
uplinks follow, and the slot that wardend opens at the next full hour of its clock, read back
through the extension's statistics table, holds radiod's figures since that start and skyrelay's
start seen by wardend's watch. A slot taken while radiod restarts would keep zeros: the hour comes
only once radiod answers again. Runs inside testing/inns --wan --dbus --user-dir --stubs."""
from road import *

skip_unless_built()
missing = gateway.missing_management()
if missing:
    print("skipped: %s not built" % ", ".join(missing))
    sys.exit(gateway.SKIP)

gw = start(management=True)
m = gw.management
check(m.ready, "wardend listens and the extension serves its data")


def uplinks(n, first):
    sent = []
    for i in range(first, first + n):
        dev = gw.devices[i % 6]
        dev.joined = True
        sent.append(inject_and_bound(gw, dev.next_frame(), i % 8, 7 + i % 4)["frame"])
    return sent


before = uplinks(4, 0)
check(not delivered(gw, before, 30), "uplinks reach the network server")
check(gw.reconfigure([867100000 + 200000 * i for i in range(8)]), "a new channel plan restarts radiod, ready again")
after = uplinks(5, 4)
check(not delivered(gw, after, 30), "uplinks reach the network server after the restart")

radiod_counts = gw.statistics()
received = gateway.driver.statistic_value(radiod_counts, "uplink_received")
check(received == len(after), "radiod counts the uplinks since its restart (%s)" % received)

hour = m.open_statistics_slot()
stats, why = m.filled_slot(1, timeout=120)
check(stats is not None and stats.get("stationStats"), "slot 1 is filled and reads as wardend's JSON (%s)" % why)
slot = stats["stationStats"][0]
check(hour <= slot["timestamp"] < hour + 60,
      "the slot is stamped at the first scheduler tick of the hour (%s, hour %d)" % (slot["timestamp"], hour))
check(slot["instant"] == int(time.strftime("%Y%m%d%H", time.gmtime(hour))), "its instant is that hour (%s)" % slot["instant"])
lora = slot.get("loraStats", {})
expected = {
    "nbUplinkMessage": received,
    "sizeUplink": gateway.driver.statistic_value(radiod_counts, "uplink_bytes_received"),
    "nbDownlinkMessage": gateway.driver.statistic_value(radiod_counts, "downlink_transmitted"),
    "sizeDownlink": gateway.driver.statistic_value(radiod_counts, "downlink_bytes_transmitted"),
    "ackr": 100,
    "rxper": 0,
}
for key, value in expected.items():
    check(lora.get(key) == value, "loraStats %s is radiod's figure: %s (radiod: %s)" % (key, lora.get(key), value))
forwarder = slot.get("packetForwarderStats", {})
check(forwarder.get("restart") == 1, "skyrelay's start is counted once (%s)" % forwarder.get("restart"))
check(forwarder.get("uptime", 0) > 0, "skyrelay's uptime comes from its PID file (%s)" % forwarder.get("uptime"))
finish(gw)
