#!/usr/bin/env python3
"""The gateway at work on its virtual board: six LoRaWAN devices join and send readings, the
network server answers join requests and confirmed uplinks in the receive window, and every hop
is shown as it happens. Run through scripts/demo (which sets up, builds and enters testing/inns).

    demo.py [--duration SECONDS] [--interval SECONDS] [--reconfigure-at SECONDS]

Stops after the duration or on Ctrl-C, and prints a summary."""
import argparse
import os
import random
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gateway  # noqa: E402


def main():
    p = argparse.ArgumentParser(description="the gateway on its virtual board")
    p.add_argument("--duration", type=float, default=60, help="seconds of traffic (default 60)")
    p.add_argument("--interval", type=float, default=0.8, help="mean seconds between uplinks")
    p.add_argument("--reconfigure-at", type=float, default=None,
                   help="seconds into the run at which a new channel plan is applied through radioapi "
                        "(default: half-way through runs of 40 s or more)")
    args = p.parse_args()
    if args.reconfigure_at is None and args.duration >= 40:
        args.reconfigure_at = args.duration / 2

    missing = gateway.missing_pieces(need_vnta=False)
    if missing:
        print("demo: cannot run the gateway yet, missing: %s" % ", ".join(missing))
        return 1

    stop = {"now": False}

    def on_signal(signum, frame):
        stop["now"] = True
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    gw = gateway.Gateway()
    status = {}
    try:
        gw.start()
        null = gw.radiod.null
        gw.show("demo", "traffic for %d s (Ctrl-C stops earlier)" % args.duration)
        t0 = time.time()
        next_up = t0
        reconfigured = False
        while not stop["now"] and time.time() - t0 < args.duration:
            now = time.time()
            if not null and now >= next_up:
                try:
                    gw.traffic_step()
                except RuntimeError as e:
                    gw.show("vboard", str(e))
                next_up = now + random.expovariate(1.0 / args.interval)
            if (not null and args.reconfigure_at is not None and not reconfigured and
                    now - t0 >= args.reconfigure_at):
                reconfigured = True
                # The eight channels of the plan move to 867.1 ... 868.5 MHz.
                ok = gw.reconfigure([867100000 + 200000 * i for i in range(8)])
                gw.show("demo", "new channel plan %s" % ("in force" if ok else "NOT applied, see radiod.log"))
            gw.show_transmissions()
            time.sleep(0.05)
        # The last downlinks (join-accepts come 5 s after their request) and acknowledgements.
        if not stop["now"] and not null:
            gw.show("demo", "waiting for the last downlinks")
            end = time.time() + 6
            while time.time() < end and not stop["now"]:
                gw.show_transmissions()
                time.sleep(0.1)
        gw.show_transmissions()
    finally:
        summary = gw.summary() if gw.ns else {}
        status = gw.stop()
    print("\n=== summary")
    for k, v in summary.items():
        print("  %-42s %s" % (k, v))
    for name, rc in status.items():
        print("  %-42s %s" % (name + " exit status", rc))
    print("  logs were in the demo's private /tmp/gateway; nothing is left running")
    return 0


if __name__ == "__main__":
    sys.exit(main())
