#!/usr/bin/env python3
"""The MIB module of the gateway's subtree.

    test_mib.py lint   smilint finds nothing to say (about the test module of the measuring agent,
                       mibhost/tests, either), net-snmp parses it without a word, every object
                       resolves both ways (name -> OID -> name), the quantities carry their units,
                       and the README's snmptranslate command works as written once the module
                       lies where the install puts it;
    test_mib.py walk   the management side runs (wardend, snmpd with libmibhost), and a walk of the
                       subtree with the module loaded names every instance and shows every text as
                       text; so does the README's snmpwalk command (given the test agent's port).

smilint's base modules (SNMPv2-SMI, -TC, -CONF) come from Debian's erlang-snmp. Four of smilint's
remarks are about what the agent serves, fixed by the interface itself, and are left out: the
Opaque values (command output, files, digests, statistics slots), two names longer than 32
characters, the index columns that the agent answers (read-only instead of not-accessible) and
the alarm notifications, whose OIDs are not below a 0 arc. Runs inside testing/inns (walk: --wan
--dbus --user-dir --stubs, as the demo), so net-snmp's persistent files stay in its private
/var/lib."""
import glob
import os
import re
import shutil
import subprocess
import sys

SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MIB_DIR = os.path.join(SOURCE, "dist/mib")
MODULE = "VARNEX-LORA-GATEWAY-MIB"
MIB_FILE = os.path.join(MIB_DIR, MODULE + ".txt")
TEST_MIB_FILE = os.path.join(SOURCE, "mibhost/tests/VARNEX-LORA-GATEWAY-TEST-MIB.txt")
README = os.path.join(SOURCE, "README.md")
INSTALLED_MIBS = "/usr/share/snmp/mibs"
BASE = (glob.glob("/usr/lib/erlang/lib/snmp-*/mibs") or [None])[0]
ENTERPRISE = "1.3.6.1.4.1.58213"
ACCEPTED = ["opaque-smiv2", "namelength-32", "index-element-accessible", "notification-not-reversible"]
SKIP = 77

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)


def snmp_env():
    return dict(os.environ, MIBDIRS="%s:%s" % (BASE, MIB_DIR), MIBS="")


def objects():
    """Every OBJECT-TYPE and NOTIFICATION-TYPE of the module, by name."""
    text = open(MIB_FILE).read()
    return re.findall(r"^(\w+) (?:OBJECT-TYPE|NOTIFICATION-TYPE)$", text, re.M)


def readme_commands(tool):
    """The README's command lines that run `tool` (indented code lines)."""
    return [l.strip() for l in open(README) if l.startswith("    " + tool + " ")]


def with_installed_module(run):
    """run() while net-snmp's MIB folder holds the module, as after an install: a private copy of
    the folder mounted over it (inside inns: the machine's folder is untouched)."""
    if os.environ.get("GW_INNS") != "1":
        print("note: not inside testing/inns: the README's commands are not run")
        return
    copy = "/tmp/test_mib.mibs"
    os.makedirs(copy, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", copy], check=True)
    for name in os.listdir(INSTALLED_MIBS):
        if os.path.isfile(os.path.join(INSTALLED_MIBS, name)):
            shutil.copy(os.path.join(INSTALLED_MIBS, name), copy)
    shutil.copy(MIB_FILE, copy)
    subprocess.run(["mount", "--bind", copy, INSTALLED_MIBS], check=True)
    try:
        run()
    finally:
        subprocess.run(["umount", INSTALLED_MIBS])


def lint():
    for path, smipath in ((MIB_FILE, BASE), (TEST_MIB_FILE, BASE + ":" + MIB_DIR)):
        r = subprocess.run(["smilint", "-m", "-l", "6"] + sum((["-i", t] for t in ACCEPTED), []) + [path],
                           env=dict(os.environ, SMIPATH=smipath), capture_output=True, text=True)
        check(r.returncode == 0 and not (r.stdout + r.stderr).strip(),
              "smilint at its highest level has nothing to say about %s%s" % (
                  os.path.basename(path), ":\n" + r.stdout + r.stderr if r.stderr or r.stdout else ""))
    r = subprocess.run(["snmptranslate", "-Lo", "-m", MODULE, "-Tp", MODULE + "::varnex"], env=snmp_env(),
                       capture_output=True, text=True)
    warnings = [l for l in r.stdout.splitlines() + r.stderr.splitlines() if "arning" in l or "rror" in l]
    check(r.returncode == 0 and not warnings, "net-snmp reads the module without a warning %s" % warnings[:5])
    names = objects()
    check(len([n for n in names if not n.endswith(("Table", "Entry"))]) >= 93 + 23,
          "the module names the 93 scalars, the table columns and the 23 notifications (%d objects)" % len(names))
    r = subprocess.run(["snmptranslate", "-m", MODULE, "-On"] + ["%s::%s" % (MODULE, n) for n in names],
                       env=snmp_env(), capture_output=True, text=True)
    oids = r.stdout.split()
    check(len(oids) == len(names) and all(o.startswith("." + ENTERPRISE + ".") for o in oids),
          "every object resolves to an OID below the enterprise %s" % ENTERPRISE)
    r = subprocess.run(["snmptranslate", "-m", MODULE] + oids, env=snmp_env(), capture_output=True, text=True)
    back = [l.split("::", 1)[-1] for l in r.stdout.split()]
    check(back == names, "every OID resolves back to its name")
    check("testPerfTable" not in names, "the measuring agent's test table is not in the gateway's module")
    for name, unit in (("temperatureCurrent", "degrees Celsius"), ("cpuCurrent", "percent"), ("rssiCurrent", "dBm"),
                       ("gpsThreshold", "seconds"), ("spectrumsTableDuration", "seconds"),
                       ("lanRadioCentralFrequency", "Hz")):
        r = subprocess.run(["snmptranslate", "-m", MODULE, "-Td", "%s::%s" % (MODULE, name)], env=snmp_env(),
                           capture_output=True, text=True)
        check('UNITS\t\t"%s"' % unit in r.stdout or 'UNITS "%s"' % unit in " ".join(r.stdout.split()),
              "%s carries UNITS \"%s\"" % (name, unit))

    def readme():
        lines = readme_commands("snmptranslate")
        check(lines, "the README gives an snmptranslate command")
        for line in lines:
            r = subprocess.run(line, shell=True, capture_output=True, text=True,
                               env={k: v for k, v in os.environ.items() if not k.startswith("MIB")})
            check(r.returncode == 0 and "Cannot find module" not in r.stderr and "+--" in r.stdout,
                  "the README's command works: %s %s" % (line, r.stderr.strip()[:200]))
    with_installed_module(readme)


def walk():
    sys.path.insert(0, os.path.join(SOURCE, "testing/gateway"))
    import gateway
    missing = gateway.missing_management()
    if missing:
        print("skip: %s not built" % ", ".join(missing))
        return SKIP
    work = "/tmp/gateway"
    os.makedirs(work, exist_ok=True)
    m = gateway.Management(work, gateway.Log())
    try:
        check(m.start(), "wardend listens and the extension serves its data")
        r = subprocess.run(["snmpwalk", "-v2c", "-c", "public", "-m", MODULE, "-t", "2", "-r", "1",
                            "127.0.0.1:%d" % gateway.SNMP_PORT, ENTERPRISE], env=snmp_env(),
                           capture_output=True, text=True, timeout=120)
        check(r.returncode == 0 and not r.stderr.strip(), "snmpwalk with the module loaded %s" % r.stderr.strip()[:300])
        # A value may run over several lines: a varbind starts with a name or a numeric OID.
        starts = [l for l in r.stdout.splitlines() if re.match(r"^(\S+::\S+|\.?1\.3\.6\.\S+|iso\.\S+) = ", l)]
        named = [l for l in starts if l.startswith(MODULE + "::")]
        unnamed = [l for l in starts if not l.startswith(MODULE + "::")]
        check(len(starts) > 93, "the walk lists the scalars and the table rows (%d instances)" % len(starts))
        check(not unnamed, "every instance has its name (%d named; without a name: %s)" % (len(named), unnamed[:5]))
        # net-snmp says so when a value does not fit the object's syntax in the module.
        wrong = [l for l in starts if "Wrong Type" in l or "Wrong Length" in l or "Wrong Value" in l]
        check(not wrong, "every value fits its object's syntax %s" % wrong[:5])
        # Texts carry their zero byte; the module's display hints show them as text all the same.
        hex_texts = [l for l in starts if "Hex-STRING" in l]
        check(not hex_texts, "every text shows as text, none as Hex-STRING %s" % hex_texts[:5])

        def readme():
            lines = readme_commands("snmpwalk")
            check(lines, "the README gives an snmpwalk command")
            for line in lines:
                line = line.replace(" localhost ", " localhost:%d " % gateway.SNMP_PORT)
                r = subprocess.run(line, shell=True, capture_output=True, text=True, timeout=120,
                                   env={k: v for k, v in os.environ.items() if not k.startswith("MIB")})
                check(r.returncode == 0 and "Cannot find module" not in r.stderr and
                      MODULE + "::serialNumber.0 = STRING:" in r.stdout,
                      "the README's command works (at the test agent's port): %s %s" % (line, r.stderr.strip()[:200]))
        with_installed_module(readme)
        instances = {l.split(" ", 1)[0].split("::", 1)[1].split(".", 1)[0] for l in named}
        for name in ("serialNumber", "cpuAlarmThreshold", "spectrumsTableStatus", "statisticsSlot", "versionsDescr"):
            check(name in instances, "the walk names %s" % name)
    finally:
        m.stop()
    return 0


def main():
    for tool in ("smilint", "snmptranslate", "snmpwalk"):
        if subprocess.run(["sh", "-c", "command -v " + tool], capture_output=True).returncode != 0:
            print("skip: %s is not installed (scripts/setup)" % tool)
            return SKIP
    if BASE is None:
        print("skip: the SMIv2 base modules (erlang-snmp, scripts/setup) are not installed")
        return SKIP
    status = walk() if sys.argv[1:] == ["walk"] else lint()
    if status:
        return status
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
