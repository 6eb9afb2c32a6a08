#!/usr/bin/env python3
"""Faults on the road. The network server is away for 30 s: the uplinks of that time wait in
skyrelay's backlog and all reach it once it is back. skyrelay is killed with SIGKILL and started
again: every uplink stored in its database reaches the network server. Uplinks that radiod
publishes while no skyrelay subscribes are lost by PUB/SUB itself; they are counted and reported."""
from road import *

OUTAGE_S = 30

skip_unless_built()
gw = start()

def traffic(n, first_chain=0):
    out = []
    for i in range(n):
        dev = gw.devices[i % 6]
        dev.joined = True
        out.append(inject_and_bound(gw, dev.next_frame(), (first_chain + i) % 3, 7 + i % 6))
        time.sleep(0.1)
    return out

warm = traffic(5)
check(not delivered(gw, [s["frame"] for s in warm], 20), "uplinks flow before the faults")

# 1. The network server is down for 30 s.
gw.ns.stop()
t0 = time.time()
during = []
while time.time() - t0 < OUTAGE_S:
    during += traffic(2, len(during))
    time.sleep(1.5)
check(not set(s["frame"] for s in during) & set(gw.ns.frames()), "nothing reached the absent network server")
stored = gw.skyrelay.stored()
print("uplinks waiting in the backlog after %d s without network server: %d" % (OUTAGE_S, stored))
check(stored >= len(during) * 9 // 10, "the backlog holds the uplinks of the outage (%d of %d)" % (stored, len(during)))
gw.ns.start()
missing = delivered(gw, [s["frame"] for s in during], 60)
check(not missing, "all %d uplinks of the outage delivered once it was back (%d missing)" % (len(during), len(missing)))
wait_until(lambda: gw.skyrelay.stored() == 0, 20)
check(gw.skyrelay.stored() == 0, "the backlog emptied")

# 2. skyrelay killed while uplinks are stored (the network server stops acknowledging).
gw.ns.ctl("ack push off")
held = traffic(8)
wait_until(lambda: gw.skyrelay.stored() >= len(held), 15)
stored = gw.skyrelay.stored()
check(stored >= len(held), "the unacknowledged uplinks are stored (%d)" % stored)
gw.skyrelay.kill()
unheard = traffic(4)   # published while nobody subscribes
gw.ns.ctl("ack push on")
since = len(gw.ns.uplinks)   # the network server saw the held ones already, unacknowledged
gw.skyrelay.start()
wait_until(lambda: set(s["frame"] for s in held) <= set(gw.ns.frames()[since:]), 60, 0.2)
missing = set(s["frame"] for s in held) - set(gw.ns.frames()[since:])
check(not missing, "every uplink stored before SIGKILL reached the network server from the restarted skyrelay "
      "(%d missing)" % len(missing))
lost = [s for s in unheard if s["frame"] not in set(gw.ns.frames())]
print("uplinks published while no skyrelay subscribed: %d, lost by PUB/SUB: %d" % (len(unheard), len(lost)))
after = traffic(4)
check(not delivered(gw, [s["frame"] for s in after], 60), "uplinks flow through the restarted skyrelay")
check(not gw.ns.faults, "no GWMP protocol fault %s" % gw.ns.faults[:3])
finish(gw)
