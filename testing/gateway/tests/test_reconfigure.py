#!/usr/bin/env python3
"""A new channel plan through the radio API while uplinks flow: set_channels and
apply_configuration make radiod commit the plan into its configuration file and stop; started
again (as the service manager does), it listens on the new channels and uplinks keep reaching the
network server."""
from road import *

skip_unless_built()
gw = start()
old_plan = dict(gw.channels())

before = [inject_and_bound(gw, gw.devices[i % 6].next_frame(), i % 3, 7 + i % 4) for i in range(10)]
check(not delivered(gw, [s["frame"] for s in before], 20), "uplinks flow on the EU868 plan")

new = [867100000 + 200000 * i for i in range(8)]
starts = gw.radiod.starts
check(gw.reconfigure(new), "set_channels and apply_configuration accepted; radiod started again and ready")
check(gw.radiod.exits and gw.radiod.exits[-1] == 0, "radiod stopped by itself with status 0 after the commit")
check(gw.radiod.starts == starts + 1, "started once more by the supervisor")
plan = dict(gw.channels())
check(sorted(plan.values()) == new, "the committed file holds the new plan (%s)" % sorted(plan.values()))
check(plan != old_plan, "the chains moved to other frequencies")

after = []
for i in range(16):
    dev = gw.devices[i % 6]
    dev.joined = True
    after.append(inject_and_bound(gw, dev.next_frame(), i % 8, 7 + i % 4))
    time.sleep(0.05)
check(not delivered(gw, [s["frame"] for s in after], 30), "uplinks keep reaching the network server after the restart")
by_payload = {gateway.base64.b64decode(r["data"]): r for r in gw.ns.uplinks}
check(all(abs(by_payload[s["frame"]]["freq"] * 1e6 - plan[s["chain"]]) <= 1 for s in after),
      "each received on its chain's frequency of the new plan")
check(not gw.ns.faults, "no GWMP protocol fault %s" % gw.ns.faults[:3])
finish(gw)
