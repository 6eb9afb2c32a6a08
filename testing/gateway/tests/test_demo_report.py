#!/usr/bin/env python3
"""What the demo prints and draws at its end, from fixed inputs: the programs' ends in words (an end
the demo's own stop causes reads "stopped", anything else a failure), and the spectrum plot (room
below the receiver's floor, the mean drawn over the highest value so that it stays visible where
both are equal)."""
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import demo  # noqa: E402

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAILED: ") + what, flush=True)
    if not condition:
        failures.append(what)


ENDS = [
    ("skyrelay", 0, "stopped (status 0)"),
    ("radiod", 0, "stopped (status 0)"),
    ("wardend", 254, "stopped (status 254)"),
    ("snmpd", 1, "stopped (status 1)"),
    ("settingsbus", -signal.SIGTERM, "stopped (by SIGTERM)"),
    ("receiver", 0, "stopped (status 0)"),
    ("skyrelay", 1, "FAILED: exit status 1"),
    ("skyrelay", 254, "FAILED: exit status 254"),
    ("radiod", -signal.SIGSEGV, "ended by signal 11 (SIGSEGV)"),
    ("http", None, "not started"),
]
for name, rc, words in ENDS:
    check(demo.ended(name, rc) == words, "%s ending with %s reads %r (%r)" % (name, rc, words, demo.ended(name, rc)))

# Sweeps as the record holds them: a -120 dBm floor (0x78) everywhere, a -85 dBm carrier (0x55) at
# one point in every other sweep.
sweeps = []
for k in range(10):
    values = ["78"] * 35
    if k % 2 == 0:
        values[18] = "55"
    sweeps.append("1:%d:%s" % (k * 100, "".join(values)))
folder = tempfile.mkdtemp(prefix="demo-report.")
try:
    png = demo.plot_spectrum(sweeps, folder)
    if shutil.which("gnuplot"):
        check(png is not None and os.path.getsize(png) > 0, "the sweeps are drawn (%s)" % png)
        script = open(os.path.join(folder, "spectrum.gp")).read()
        yrange = [l for l in script.splitlines() if l.startswith("set yrange")]
        low, high = (int(v) for v in yrange[0].split("[")[1].split("]")[0].split(":")) if yrange else (None, None)
        check(low is not None and low < -120 and high > -85,
              "the y axis leaves room below the -120 dBm floor and above the carrier (%s)" % yrange)
        plot = [l for l in script.splitlines() if l.startswith("plot")][0]
        check(plot.index("'highest'") < plot.index("'mean'"), "the mean is drawn after (over) the highest value")
    else:
        print("note: no gnuplot (scripts/setup installs gnuplot-nox): the plot is not drawn")
    rows = [l.split() for l in open(os.path.join(folder, "spectrum.dat")) if not l.startswith("#")]
    check(rows[18][1:] == ["-102.5", "-85"] and rows[0][1:] == ["-120.0", "-120"],
          "each point's mean and highest value (%s, %s)" % (rows[0], rows[18]))
finally:
    shutil.rmtree(folder)
sys.exit(1 if failures else 0)
