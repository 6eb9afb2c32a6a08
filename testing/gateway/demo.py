#!/usr/bin/env python3
"""The gateway at work on its virtual board: six LoRaWAN devices join and send readings, the
network server answers join requests and confirmed uplinks in the receive window, and every hop
is shown as it happens. Beside it the management side: wardend, snmpd with libmibhost and a test
management station. Run through scripts/demo (which sets up, builds and enters testing/inns with
--wan --dbus --user-dir --stubs).

    demo.py [--board small-cell|multislot] [--duration SECONDS] [--interval SECONDS]
            [--reconfigure-at SECONDS] [--no-management] [--keep DIR]

With --board multislot the gateway is the multi-slot base station: radiod-brevan with two boards
(slots 1 and 3, four channels each), the network server answering from the board that heard the
uplink, each uplink's board and fine timestamp shown on the network server's side.

Stops after the duration or on Ctrl-C (exit status 130), keeps every log, the network server's
records, the management report and a plot of the spectrum sweep in a folder it names at the end
(--keep, default demo-runs/DATE-TIME under the checkout), and prints a summary: the traffic, then what the
management side reports (a walk of the gateway's SNMP subtree, the notifications received, the
station statistics, a spectrum record requested over SNMP)."""
import argparse
import collections
import glob
import gzip
import os
import random
import shutil
import signal
import subprocess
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
    p.add_argument("--board", choices=(gateway.SMALL_CELL, gateway.MULTISLOT), default=gateway.SMALL_CELL,
                   help="the virtual board: small-cell (radiod-vnta, default) or multislot (radiod-brevan, "
                        "two boards; no channel plan change unless --reconfigure-at is given)")
    p.add_argument("--no-management", action="store_true", help="the gateway alone, without wardend and snmpd")
    p.add_argument("--keep", metavar="DIR", default=None,
                   help="folder that keeps every program's log, the network server's records, the management "
                        "report and the spectrum plot (default: demo-runs/DATE-TIME under the checkout)")
    args = p.parse_args()
    keep = args.keep or os.path.join(gateway.SOURCE, "demo-runs", time.strftime("%Y%m%d-%H%M%S"))
    # radiod-brevan's restart for a new plan takes half a minute of the run: asked for only.
    if args.reconfigure_at is None and args.duration >= 40 and args.board == gateway.SMALL_CELL:
        args.reconfigure_at = args.duration / 2

    missing = gateway.missing_pieces(need_vnta=False, kind=args.board)
    if missing:
        print("demo: cannot run the gateway yet, missing: %s" % ", ".join(missing))
        return 1

    management = not args.no_management
    if management and gateway.missing_management():
        print("demo: without the management side, missing: %s" % ", ".join(gateway.missing_management()))
        management = False

    stop = {"now": False, "signal": 0}

    def on_signal(signum, frame):
        stop["now"] = True
        stop["signal"] = signum
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    # wardend's clock is moved to a full hour while radiod runs (after the traffic, or before a new
    # channel plan restarts radiod), so that its statistics slot 1 holds this run's figures.
    gw = gateway.Gateway(management=management, movable_clock=True, kind=args.board)
    status = {}
    report = []
    try:
        gw.start()
        null = gw.radiod.null
        gw.show("demo", "traffic for %d s (Ctrl-C stops earlier)" % args.duration)
        t0 = time.time()
        next_up = t0
        reconfigured = slot_opened = False
        managed = gw.management and gw.management.ready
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
                if managed:
                    # The traffic pauses meanwhile; the pause does not count in the duration.
                    slot_opened = True
                    t0 += open_statistics_slot(gw)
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
        if gw.management and gw.management.ready and not stop["now"]:
            if not null:
                # Something for the spectrum record to see: a carrier of -85 dBm at 866.6 MHz.
                gw.board.ctl("spectrum", "set", SIGNAL_HZ, -85)
            if not slot_opened:
                open_statistics_slot(gw)
            report = management_report(gw.management, args.board == gateway.MULTISLOT)
    finally:
        summary = gw.summary() if gw.ns else {}
        status = gw.stop()
    kept = keep_run(gw.dir, keep, report)
    for line in report:
        print(line)
    print("\n=== summary")
    for k, v in summary.items():
        print("  %-42s %s" % (k, v))
    for name, rc in status.items():
        print("  %-42s %s" % (name, ended(name, rc)))
    if args.board == gateway.MULTISLOT and summary and not summary.get(
            "uplinks carrying a fine timestamp"):
        print("  no uplink carried a fine timestamp: radiod-brevan pairs a DSP's timestamp with its packet\n"
              "  only when the board's counter snapshot and the chip's counter read after it lie within\n"
              "  128 us of each other, and sends none rather than a wrong one; a machine this loaded\n"
              "  stretches the virtual board's SPI round trip past that")
    print("\n=== kept in %s" % kept["dir"])
    for name in kept["files"]:
        print("  %s" % name)
    if kept.get("plot"):
        print("  the spectrum sweep as a picture: %s (its points: spectrum.dat; gnuplot spectrum.gp draws it again)" % kept["plot"])
    print("  nothing is left running")
    # Stopped by a signal: the status a shell gives a program that the signal ended (130 for Ctrl-C).
    return 128 + stop["signal"] if stop["signal"] else 0


# How each program ends when the demo stops it with SIGTERM, besides status 0: wardend with 254 (it
# saved its state), snmpd with 1 (the extension counts its own link closing as a broken link), the
# stand-ins by the signal itself.
STOP_STATUS = {"wardend": 254, "snmpd": 1}


def ended(name, rc):
    """A program's end in words: "stopped" when it ended as the demo's stop makes it end."""
    if rc is None:
        return "not started"
    if rc == 0 or rc == -signal.SIGTERM or rc == STOP_STATUS.get(name):
        how = "by SIGTERM" if rc == -signal.SIGTERM else "status %d" % rc
        return "stopped (%s)" % how
    if rc < 0:
        return "ended by signal %d (%s)" % (-rc, signal.Signals(-rc).name)
    return "FAILED: exit status %d" % rc


SIGNAL_HZ = 866600000
RADIOD_COUNTERS = {}   # radiod's own counters once wardend had read them, for the report


def open_statistics_slot(gw):
    """wardend's hourly statistics slot, opened now and filled with radiod's counters since its
    last start. A slot that opens while radiod restarts keeps the previous figures (here zeros), so
    it is opened after the traffic, or before a new channel plan restarts radiod, and the demo
    waits (without traffic, so that radiod's own counters can be shown beside the slot's) until
    wardend has read them. The seconds it waited."""
    start = time.time()
    gw.management.open_statistics_slot()
    gw.show("demo", "waiting for wardend to read radiod's counters into its statistics slot (no traffic meanwhile)")
    if not gw.management.radio_counters_taken():
        gw.show("wardend", "has not read radiod's counters, see wardend.log")
        return time.time() - start
    text = gw.statistics()
    for name in ("uplink_received", "downlink_transmitted"):
        value = gateway.driver.statistic_value(text, name)
        if value is not None:
            RADIOD_COUNTERS[name] = int(value)
    return time.time() - start


def short(line, width=118):
    return line if len(line) <= width else line[:width - 12] + " ... (%d ch)" % len(line)


def varbinds(lines):
    """snmpwalk's lines joined per varbind (long values continue on lines of their own)."""
    out = []
    for line in lines:
        if line.startswith(".") or not out:
            out.append(line)
        else:
            out[-1] += " " + line.strip()
    return out


def management_report(m, multislot=False):
    """What the management side reports at the end of the run, as lines to print."""
    out = []
    # A spectrum record of the board's modem (location 1, row 1), 6 s long.
    spectrum = m.spectrum_record(6, "demo1")
    walk = varbinds(m.walk())
    out.append("\n=== snmpwalk of the gateway's subtree %s (%d objects)" % (gateway.ENTERPRISE, len(walk)))
    out += ["  " + short(l) for l in walk]
    out.append("\n=== notifications received by the management station")
    out += notifications_summary(m.notifications()) or ["  none"]
    out.append("\n=== station statistics reported by wardend (statistics table, slot 1)")
    stats, why = m.filled_slot(1)
    if stats is None:
        out.append("  " + why)
    else:
        for s in stats.get("stationStats", [])[:1]:
            items = ["%s=%s" % (k, v) for k, v in s.items() if not isinstance(v, (list, dict))]
            out += ["  " + " ".join(items[j:j + 6]) for j in range(0, len(items), 6)]
            for k, v in s.items():
                if isinstance(v, dict):
                    out.append("  %s: %s" % (k, " ".join("%s=%s" % kv for kv in v.items())))
            if RADIOD_COUNTERS:
                out.append("  (radiod's own counters right after wardend read them: %s uplinks received, %s downlinks "
                           "transmitted since it started; the slot's figures are those since the previous slot, here "
                           "since radiod started)" % (
                               RADIOD_COUNTERS.get("uplink_received", "?"),
                               RADIOD_COUNTERS.get("downlink_transmitted", "?")))
            for modem in s.get("modemStats", []):
                counts = [sum(c) for step in modem.get("scanData", []) for c in step.values()]
                out.append("  modem %s: %d histogram steps, %d RSSI values counted, %d interferers" % (
                    modem.get("mdmSerialNo"), len(modem.get("scanData", [])), sum(counts), len(modem.get("ifrStats", []))))
            if s.get("modemStats"):
                out.append("  (the RSSI histogram and the interferers come from the sweeps of the multi-slot base "
                           "station's slot modems; wardend runs here as on a single-module gateway, whose modem "
                           "feeds spectrum records only, so they stay empty)")
            out.append("  (a slot is filled at the first scheduler tick of each hour, here the hour wardend's clock "
                       "was moved to, after the traffic or before a new channel plan restarts radiod; wardend keeps "
                       "24 of them in /user/wardend/stats.ser)")
    out.append("\n=== spectrum record requested over SNMP (row 1: 6 s, upload to the loopback HTTP server)")
    answer, row, upload = spectrum
    out += ["  " + short(l) for l in "\n".join(answer + row).splitlines()]
    if upload:
        with gzip.open(upload, "rb") as f:
            lines = [l.decode(errors="replace") for l in f.read().split(b"\r\n")]
        sweeps = lines[1:-1]
        out.append("  uploaded %s: %s, %d sweep lines" % (os.path.basename(upload), lines[0], len(sweeps)))
        if multislot:
            out.append("  (receiver:milliseconds:then -dBm in hex per 200 kHz point from 863.0 MHz, from board 0's "
                       "RSSI histogram engine, which on the virtual board does not follow the air: its noise level "
                       "only, no carrier)")
        else:
            out.append("  (receiver:milliseconds:then -dBm in hex per 200 kHz point from 863.0 MHz; 78 is the "
                       "-120 dBm floor, 55 the -85 dBm carrier at %.1f MHz)" % (SIGNAL_HZ / 1e6))
        out += ["  " + short(l) for l in sweeps]
        SWEEPS[:] = sweeps
    return out


SWEEPS = []   # the spectrum record's sweep lines, for the plot the kept folder gets
MIB_MODULE = "VARNEX-LORA-GATEWAY-MIB"
TRAP_OID = ".3.6.1.6.3.1.1.4.1.0="   # snmpTrapOID.0, after "iso" or ".1" as the station prints it


def notification_names(oids):
    """The gateway MIB's names of notification OIDs (the OID itself when the module or the tools
    are not at hand)."""
    base = (glob.glob("/usr/lib/erlang/lib/snmp-*/mibs") or [""])[0]
    env = dict(os.environ, MIBDIRS="%s:%s" % (base, os.path.join(gateway.SOURCE, "dist/mib")), MIBS="",
               SNMP_PERSISTENT_DIR="/tmp/gateway/snmp-persist")
    try:
        r = subprocess.run(["snmptranslate", "-m", MIB_MODULE + ":SNMPv2-MIB"] + list(oids), env=env, capture_output=True,
                           text=True, timeout=30)
        names = [l.split("::", 1)[-1] for l in r.stdout.split()]
    except (OSError, subprocess.TimeoutExpired):
        names = []
    return dict(zip(oids, names)) if len(names) == len(oids) else {o: o for o in oids}


def notifications_summary(lines):
    """How many of each notification the station received, and the full text of the first one of
    each (traps and INFORMs counted apart)."""
    first, counts, order = {}, collections.Counter(), []
    for line in lines:
        text = line.replace("inform_receiver: ", "")
        kind = text.split(" ", 1)[0]
        oid = text.split(TRAP_OID, 1)[1].split(" ", 2)[1] if TRAP_OID in text else "?"
        oid = "." + oid[len("iso."):] if oid.startswith("iso.") else oid
        oid = ".1" + oid if oid.startswith(".3.") else oid
        key = (oid, kind)
        if key not in first:
            first[key] = text
            order.append(key)
        counts[key] += 1
    names = notification_names(sorted({o for o, _ in order if o != "?"}))
    out = ["  %4d  %-36s %s" % (counts[k], names.get(k[0], k[0]), k[1]) for k in order]
    for k in order:
        out.append("  first %s %s:" % (names.get(k[0], k[0]), k[1]))
        out += ["      " + part for part in first[k].split(" .")]
    return out


def plot_spectrum(sweeps, folder):
    """The sweeps as a picture: power against frequency, each point's mean and highest value over
    the sweeps (gnuplot). The path of the PNG, or None."""
    points = {}
    for line in sweeps:
        fields = line.split(":")
        if len(fields) < 3:
            continue
        values = fields[2].strip()
        for i in range(0, len(values) - 1, 2):
            try:
                points.setdefault(i // 2, []).append(-int(values[i:i + 2], 16))
            except ValueError:
                break
    gnuplot = shutil.which("gnuplot")
    if not points or not gnuplot:
        return None
    data = os.path.join(folder, "spectrum.dat")
    with open(data, "w") as f:
        f.write("# MHz mean_dBm max_dBm\n")
        for i in sorted(points):
            v = points[i]
            f.write("%.1f %.1f %d\n" % (863.0 + 0.2 * i, sum(v) / len(v), max(v)))
    png = os.path.join(folder, "spectrum.png")
    # Room below the lowest point (the receiver's -120 dBm floor) and above the highest, so that
    # neither runs along the frame; the mean is drawn last, thinner and dashed, so that it stays
    # visible where it equals the highest value (everywhere but where a carrier comes and goes).
    low = min(min(v) for v in points.values())
    high = max(max(v) for v in points.values())
    margin = max(5, (high - low) // 10)
    script = "\n".join([
        "set terminal pngcairo size 1000,500",
        "set output '%s'" % png,
        "set title 'Spectrum record of the gateway (%d sweeps)'" % len(sweeps),
        "set xlabel 'frequency (MHz)'", "set ylabel 'power (dBm)'", "set grid",
        "set yrange [%d:%d]" % (low - margin, high + margin),
        "set key top right",
        "plot '%s' using 1:3 with lines lw 4 lc rgb '#f4a582' title 'highest', "
        "'' using 1:2 with lines lw 1.5 dt 2 lc rgb '#2166ac' title 'mean'" % data, ""])
    # Kept beside the picture: `gnuplot spectrum.gp` draws it again.
    with open(os.path.join(folder, "spectrum.gp"), "w") as f:
        f.write(script)
    r = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
    return png if r.returncode == 0 and os.path.exists(png) else None


def keep_run(workdir, folder, report):
    """Every log, the network server's records, the uploads and the management report copied from
    the demo's private /tmp into `folder` (outside the private namespace), with the spectrum plot.
    What was kept, by name."""
    os.makedirs(folder, exist_ok=True)
    files = []
    for root, dirs, names in os.walk(workdir):
        # vboard's state is the board's memory, not a record of the run.
        dirs[:] = [d for d in dirs if d not in ("vboard", "snmp-persist")]
        for name in names:
            source = os.path.join(root, name)
            # The offset file of wardend's clock is the demo's own machinery, not a record.
            if not os.path.isfile(source) or os.path.islink(source) or name == "wardend-clock":
                continue
            target = os.path.join(folder, os.path.relpath(source, workdir))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            files.append(os.path.relpath(target, folder))
    if report:
        with open(os.path.join(folder, "management-report.txt"), "w") as f:
            f.write("\n".join(report) + "\n")
        files.append("management-report.txt")
    kept = {"dir": folder, "files": sorted(files)}
    kept["plot"] = plot_spectrum(SWEEPS, folder) if SWEEPS else None
    return kept


if __name__ == "__main__":
    sys.exit(main())
