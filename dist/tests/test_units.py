#!/usr/bin/env python3
"""The systemd units as installed, and the daemons started the way the units start them.

    test_units.py check            the units and the snmpd drop-in of a staging install (DESTDIR):
                                   `systemd-analyze verify` says nothing; `systemd-analyze security
                                   --offline=true --root=STAGE` rates skyrelay below 5.0 (OK) and
                                   every other unit below 7.0; the sysusers.d and tmpfiles.d files
                                   make the users and modes the units count on in the staging root.
    test_units.py start [multislot] the gateway on its virtual board with its management side, each
                                   daemon started by dist/tests/unit_sandbox.py as its unit would
                                   (user, groups, capabilities, file-system view) and traced: the
                                   uplinks reach the network server, the SNMP agent serves wardend's
                                   data after it gave up root and rewrites its configuration as its
                                   user, each process has the unit's credentials, and no daemon made a
                                   system call or opened a socket family its unit forbids.

No systemd runs here as PID 1 (no systemd-run, no systemd-nspawn): the units' own restrictions
(seccomp, device list, namespaces) are what `verify` and `security` read, and what the trace is
checked against. `start` runs inside testing/inns --wan --dbus --user-dir --stubs."""
import glob
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GW_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("GW_BUILD_DIR") or os.path.join(SOURCE, "build")
SANDBOX = os.path.join(HERE, "unit_sandbox.py")
DEBIAN_SNMPD = "/lib/systemd/system/snmpd.service"
SKIP = 77
# The exposure `systemd-analyze security` may give each unit, at most (below, not equal).
LIMIT = {"skyrelay.service": 5.0}
DEFAULT_LIMIT = 7.0
DAEMONS = ("fabricboot", "radiod-vnta", "radiod-brevan", "skyrelay", "wardend")

failures = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def skip(why):
    print("skip: " + why)
    sys.exit(SKIP)


def layout():
    path = os.path.join(BUILD, "dist/install-dirs.sh")
    if not os.path.exists(path):
        skip("the build has no install layout")
    return dict(l.split("=", 1) for l in open(path).read().split() if "=" in l)


def stage_install(stage):
    """The build installed under stage, its users made there as the sysusers.d file says."""
    r = subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=stage), capture_output=True,
                       text=True)
    if r.returncode != 0:
        print(r.stdout + r.stderr)
        sys.exit(1)
    dirs = layout()
    # The machine's accounts first, so that the new ones get ids the machine does not use.
    os.makedirs(os.path.join(stage, "etc"), exist_ok=True)
    for name in ("passwd", "group"):
        shutil.copyfile("/etc/" + name, os.path.join(stage, "etc", name))
    r = subprocess.run(["systemd-sysusers", "--root=" + stage], capture_output=True, text=True)
    check(r.returncode == 0, "systemd-sysusers makes the users of %s/lora-gateway.conf %s" % (
        dirs["sysusers"], (r.stdout + r.stderr).strip().replace("\n", "; ")))
    return dirs


def account(stage, kind, name):
    for line in open(os.path.join(stage, "etc", kind)):
        fields = line.rstrip("\n").split(":")
        if fields[0] == name:
            return fields
    return None


def units_of(stage, dirs):
    """Each installed unit (name -> path) and snmpd's drop-in, beside Debian's snmpd unit."""
    folder = stage + dirs["units"]
    units = {os.path.basename(p): p for p in glob.glob(os.path.join(folder, "*.service"))}
    shutil.copyfile(DEBIAN_SNMPD, os.path.join(folder, "snmpd.service"))
    units["snmpd.service"] = os.path.join(folder, "snmpd.service")
    return units


def exposure(stage, unit):
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--root=" + stage, "--no-pager", unit],
                       capture_output=True, text=True)
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout + r.stderr)
    return (float(m.group(1)) if m else None), r.stdout + r.stderr


def check_units():
    for tool in ("systemd-analyze", "systemd-sysusers", "systemd-tmpfiles"):
        if not shutil.which(tool):
            skip("no %s (scripts/setup installs systemd)" % tool)
    if not os.path.exists(DEBIAN_SNMPD):
        skip("snmpd is not installed (scripts/setup)")
    stage = tempfile.mkdtemp(prefix="units.")
    try:
        dirs = stage_install(stage)
        units = units_of(stage, dirs)
        dropin = stage + dirs["units"] + "/snmpd.service.d/mibhost.conf"
        check(all(u + ".service" in units for u in DAEMONS) and os.path.exists(dropin),
              "the five units and the snmpd drop-in are installed")

        # verify: the units as installed, their programs the staging tree's (the machine has none).
        work = os.path.join(stage, "verify")
        os.makedirs(os.path.join(work, "snmpd.service.d"))
        for name, path in units.items():
            text = open(path).read()
            if name != "snmpd.service":   # Debian's, whose snmpd is the machine's
                text = text.replace("ExecStart=%s/" % dirs["sbin"], "ExecStart=%s%s/" % (stage, dirs["sbin"]))
            open(os.path.join(work, name), "w").write(text)
        shutil.copyfile(dropin, os.path.join(work, "snmpd.service.d/mibhost.conf"))
        for name in sorted(units):
            # verify exits 0 on a warning (an unknown key is ignored): any line it prints is a fault.
            r = subprocess.run(["systemd-analyze", "verify", os.path.join(work, name)], capture_output=True,
                               text=True)
            said = (r.stdout + r.stderr).strip()
            check(r.returncode == 0 and not said, "systemd-analyze verify %s%s" % (name, (":\n" + said) if said else ""))

        # security: the staging root holds the units and the drop-in where systemd looks for them.
        for name in sorted(units):
            limit = LIMIT.get(name, DEFAULT_LIMIT)
            level, text = exposure(stage, name)
            if not check(level is not None and level < limit,
                         "systemd-analyze security --offline=true: %s %s, below %.1f" % (name, level, limit)):
                print("\n".join(l for l in text.splitlines() if "✗" in l or "Overall" in l))

        # The users the units run as, and what tmpfiles.d makes and gives them.
        sky = account(stage, "passwd", "skyrelay")
        lora = account(stage, "group", "lora")
        check(sky is not None and int(sky[2]) < 1000 and sky[6] in ("/usr/sbin/nologin", "/sbin/nologin"),
              "skyrelay is a system user without a login shell (%s)" % (sky and ":".join(sky)))
        check(lora is not None and "skyrelay" in lora[3].split(","), "skyrelay is in the group lora (%s)" % (
            lora and ":".join(lora)))
        os.makedirs(stage + "/etc/snmp", exist_ok=True)
        open(stage + "/etc/snmp/snmpd.conf", "w").close()
        # Debian-snmp is the machine's (snmpd's package makes it).
        r = subprocess.run(["systemd-tmpfiles", "--root=" + stage, "--create"], capture_output=True, text=True)
        check(r.returncode == 0, "systemd-tmpfiles --create applies the installed tmpfiles.d files %s" % (
            (r.stdout + r.stderr).strip().replace("\n", "; ")))
        users = {int(f[2]): f[0] for f in (l.split(":") for l in open(stage + "/etc/passwd"))}
        groups = {int(f[2]): f[0] for f in (l.split(":") for l in open(stage + "/etc/group"))}
        expected = [("/run/lora", 0o2770, "root", "lora"), ("/etc/snmp", 0o1775, "root", "Debian-snmp"),
                    ("/etc/snmp/snmpd.conf", 0o600, "Debian-snmp", "Debian-snmp"), ("/user/wardend", 0o755, "root", "root")]
        for path, mode, user, group in expected:
            try:
                st = os.lstat(stage + path)
            except OSError as e:
                check(False, "%s made: %s" % (path, e))
                continue
            owner, gname = users.get(st.st_uid, st.st_uid), groups.get(st.st_gid, st.st_gid)
            check((st.st_mode & 0o7777, owner, gname) == (mode, user, group),
                  "%s %04o %s:%s (%04o %s:%s)" % (path, mode, user, group, st.st_mode & 0o7777, owner, gname))
    finally:
        shutil.rmtree(stage, ignore_errors=True)


# ---- the daemons started as their units start them -----------------------------------------------

def proc_status(pid):
    fields = {}
    try:
        for line in open("/proc/%d/status" % pid):
            k, v = line.split(":", 1)
            fields[k] = v.split()
    except OSError:
        return None
    return fields


def find_process(name):
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if open("/proc/%s/comm" % entry).read().strip() == name[:15]:
                    return int(entry)
            except OSError:
                pass
    return None


def start(kind):
    sys.path.insert(0, os.path.join(SOURCE, "testing/gateway"))
    import gateway
    import board
    missing = gateway.missing_pieces(kind=kind) + gateway.missing_management()
    if missing:
        skip("%s not built" % ", ".join(missing))
    for tool in ("setpriv", "strace", "systemd-sysusers", "systemd-analyze"):
        if not shutil.which(tool):
            skip("no %s (scripts/setup)" % tool)
    if not os.path.exists(DEBIAN_SNMPD):
        skip("snmpd is not installed (scripts/setup)")
    stage = tempfile.mkdtemp(prefix="units.", dir="/var/lib")
    dirs = stage_install(stage)
    units = units_of(stage, dirs)
    dropin = stage + dirs["units"] + "/snmpd.service.d/mibhost.conf"
    traces = "/tmp/units-traces"
    os.makedirs(traces, exist_ok=True)
    work = "/tmp/gateway"
    os.makedirs(work, exist_ok=True)
    radiod = "radiod-brevan" if kind == gateway.MULTISLOT else "radiod-vnta"
    unit_of = {radiod: [radiod + ".service"], "skyrelay": ["skyrelay.service"], "wardend": ["wardend.service"],
               "snmpd": ["snmpd.service"]}
    if kind != gateway.MULTISLOT:
        unit_of["fabricboot"] = ["fabricboot.service"]
    started = {}

    def launcher(name, argv):
        if name not in unit_of:
            return argv
        files = [units[u] for u in unit_of[name]] + ([dropin] if name == "snmpd" else [])
        n = started[name] = started.get(name, 0) + 1
        trace = os.path.join(traces, "%s.%d" % (name, n))
        # The harness's folders (the test's configuration copies and logs, the virtual board's device
        # tree) stay as they are, a private /tmp too; the snmpd wrapper script's work is not the
        # agent's: the trace counts from snmpd's own start. The radio configuration the units name
        # in /etc/lora is the test's copy in the kept folder.
        keep = [work] + glob.glob("/tmp/umockdev.*")
        return [sys.executable, SANDBOX, "--root", stage] + sum((["--keep", k] for k in keep), []) + [
                "--absent", dirs["etc"] + "/lora", "--trace", trace,
                "--trace-from", "snmpd" if name == "snmpd" else argv[0]] + files + ["--"] + argv
    board.launcher = launcher

    # What tmpfiles.d makes at boot: the radio API's folder, the group lora's.
    lora_gid = int(account(stage, "group", "lora")[2])
    os.chown("/var/run/lora", 0, lora_gid)
    os.chmod("/var/run/lora", 0o2770)
    os.environ["SNMPD_AGENT_USER"] = "Debian-snmp"

    gw = gateway.Gateway(quiet=True, kind=kind, management=True)
    try:
        # Traced, on a loaded machine, radiod's start may take longer than the gateway's own wait.
        ready = gw.start() or gw.radiod.wait_ready(240)
        check(ready, "%s started under its unit's sandbox and is ready" % radiod)
        if kind != gateway.MULTISLOT:
            check(os.path.exists(gateway.CALIBRATION), "fabricboot wrote the calibration under its unit's sandbox")
        frames = []
        for _ in range(12):
            dev = gw.devices[len(frames) % len(gw.devices)]
            dev.joined = True
            frames.append(dev.next_frame())
            gw.inject(frames[-1], sf=dev.sf)
            time.sleep(0.2)
        gateway.wait_until(lambda: set(frames) <= set(gw.ns.frames()), 60, 0.5)
        got = len(set(frames) & set(gw.ns.frames()))
        check(got == len(frames), "skyrelay (user skyrelay) forwarded every uplink to the network server (%d of %d)" %
              (got, len(frames)))
        m = gw.management
        check(m.ready, "the SNMP agent, running as Debian-snmp, reads the statistics slots wardend hands it in /tmp")
        check(len([l for l in m.walk() if l.startswith("." + gateway.ENTERPRISE)]) > 93,
              "a walk of the gateway's subtree answers")

        # Each daemon's credentials, as its unit gives them.
        expected = {
            radiod: {"Uid": "0", "Gid": str(lora_gid), "NoNewPrivs": "1"},
            "skyrelay": {"Uid": account(stage, "passwd", "skyrelay")[2], "NoNewPrivs": "1", "CapBnd": "0000000000000000"},
            "wardend": {"Uid": "0", "Gid": str(pwd.getpwnam("Debian-snmp").pw_gid), "NoNewPrivs": "1"},
            "snmpd": {"Uid": str(pwd.getpwnam("Debian-snmp").pw_uid), "NoNewPrivs": "1"},
        }
        for name, want in expected.items():
            pid = find_process(name)
            status = proc_status(pid) if pid else None
            got = {k: (status or {}).get(k, ["?"])[0] for k in want}
            check(got == want, "%s runs with its unit's credentials %s (%s)" % (name, want, got))
        sky = proc_status(find_process("skyrelay") or 0) or {}
        check(str(lora_gid) in sky.get("Groups", []), "skyrelay is in the group lora (%s)" % sky.get("Groups"))

        # The management station's port changed and applied: the extension, as Debian-snmp, rewrites
        # the agent's configuration file (0600 Debian-snmp in a 1775 root:Debian-snmp folder, as the
        # install makes /etc/snmp) and its .last copy, then ends the agent (status 0).
        conf = os.path.join(work, "snmpd", "snmpd.conf")
        before = open(conf).read()
        m.snmp("snmpset", "1.3.6.1.4.1.58213.10.3.0", "i", "1162")
        m.snmp("snmpset", "1.3.6.1.4.1.58213.10.6.0", "i", "1")
        gateway.wait_until(lambda: m.procs["snmpd"].poll() is not None, 60, 0.5)
        after = open(conf).read()
        st = os.stat(conf)
        check(m.procs["snmpd"].poll() == 0, "the agent ended with status 0 after applying (%s)" % m.procs["snmpd"].poll())
        check(":1162 " in after and after != before and os.path.exists(conf + ".last") and
              open(conf + ".last").read() == before,
              "the extension, running as Debian-snmp, rewrote the agent's configuration and kept the old one as .last")
        check(st.st_uid == pwd.getpwnam("Debian-snmp").pw_uid and st.st_mode & 0o7777 == 0o600,
              "the rewritten file keeps its owner and mode (%d %04o)" % (st.st_uid, st.st_mode & 0o7777))
    finally:
        status = gw.stop()
        if failures:
            for name in ("radiod.log", "skyrelay.log", "fabricboot.log", "wardend.log", "snmpd.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("---- last lines of %s" % name)
                    print("\n".join(open(path, errors="replace").read().splitlines()[-25:]))
        shutil.rmtree(stage, ignore_errors=True)
    check(status.get("skyrelay") == 0 and status.get("radiod") == 0,
          "skyrelay and radiod stop on SIGTERM with status 0 (%s)" % status)
    for path in sorted(glob.glob(os.path.join(traces, "*.check"))):
        findings = open(path).read().split("\n")
        name = os.path.basename(path)[:-len(".check")]
        check(findings[0] == "ok", "%s: every system call and socket family within its unit's filters%s" % (
            name, "" if findings[0] == "ok" else ":\n  " + "\n  ".join(f for f in findings if f)))
    check(set(n.split(".")[0] for n in os.listdir(traces)) >= set(unit_of), "every daemon was traced (%s)" %
          sorted(os.listdir(traces)))


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "check"
    if mode == "check":
        check_units()
    else:
        start(sys.argv[2] if len(sys.argv) > 2 else "small-cell")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
