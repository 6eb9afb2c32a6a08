#!/usr/bin/env python3
"""A program started as a systemd unit starts its daemon, where no systemd runs (this machine has
none as PID 1, and no systemd-nspawn): the unit's user and sandbox approximated by a mount
namespace of the program's own and setpriv.

    unit_sandbox.py [--root DIR] [--keep DIR]... [--absent DIR]... [--trace FILE [--trace-from NAME]]
                    UNIT [DROP-IN]... -- COMMAND [ARG]...

Reads the [Service] section of UNIT and its DROP-INs, and runs COMMAND (in place of the unit's
ExecStart, whose program and options the caller gives with the test's paths) with:
  - User=, Group=, SupplementaryGroups= (names looked up in DIR/etc/passwd and DIR/etc/group with
    --root, where `systemd-sysusers --root=DIR` made the units' users; else in the machine's);
  - CapabilityBoundingSet=, AmbientCapabilities=, NoNewPrivileges=, UMask=;
  - StateDirectory=, RuntimeDirectory= made (with their modes) and given to the unit's user;
  - ProtectSystem= (strict: every mount read-only but /dev, /proc and /sys; full: /usr, /boot, /efi
    and /etc), ReadWritePaths= (and the state and runtime folders) writable again, ProtectHome=
    (yes: empty and inaccessible; read-only), PrivateTmp=, PrivateDevices= (a /dev of the pseudo
    devices), ProtectKernelTunables= (/proc/sys and /sys read-only), ProtectProc= and ProcSubset=
    (a /proc mounted with hidepid= and subset=), PrivateNetwork= (a network namespace with its
    loopback up).
Each --keep DIR stays as it is (writable): what the test's own harness needs to see, such as the
virtual board's files, which the real system does not have. Each --absent DIR is a folder of the
installed system that this machine lacks (a ReadWritePaths= entry such as /etc/lora, where the test
gives the program its files elsewhere): left out instead of refused, as systemd would refuse it.

With --trace FILE the program runs under strace, and once it has ended FILE.check lists every
system call it made outside the unit's SystemCallFilter= and every socket family outside its
RestrictAddressFamilies= ("ok" when there is none), counted from the start of the program (or of
the program NAME that COMMAND starts in the end, --trace-from). The sanitizers' leak check (which traces the
process itself) and core-dump limit are switched off for such a run.

Not reproduced: the seccomp filter itself (hence --trace), the device access list, the namespace,
realtime, personality and write-execute restrictions; they are systemd's own, checked by
`systemd-analyze verify` and rated by `systemd-analyze security`.

Runs as root, inside testing/inns (its mounts never reach the machine). Without --trace it execs
the program: the caller's process is the program, signals and exit status included."""
import ctypes
import grp
import os
import pwd
import re
import signal
import subprocess
import sys

CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x1, 0x2, 0x4, 0x8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 0x20, 0x1000, 0x4000, 1 << 18
API_FILE_SYSTEMS = ("/dev", "/proc", "/sys")
PSEUDO_DEVICES = ("null", "zero", "full", "random", "urandom", "tty")

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]


def fail(text):
    sys.stderr.write("unit_sandbox: %s\n" % text)
    sys.exit(2)


def mount(source, target, fstype, flags, data=None):
    if libc.mount(source.encode() if source else None, target.encode(), fstype.encode() if fstype else None,
                  flags, data.encode() if data else None) != 0:
        e = ctypes.get_errno()
        fail("mount %s on %s: %s" % (source or fstype, target, os.strerror(e)))


def read_service(paths):
    """Each [Service] key's values in order; an empty assignment clears what came before."""
    keys = {}
    for path in paths:
        section = None
        for raw in open(path):
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            if section != "Service" or "=" not in line:
                continue
            key, value = (s.strip() for s in line.split("=", 1))
            if value == "":
                keys[key] = []
            else:
                keys.setdefault(key, []).append(value)
    return keys


def last(keys, name, default=None):
    return keys[name][-1] if keys.get(name) else default


def words(keys, name):
    return [w for v in keys.get(name, []) for w in v.split()]


def boolean(keys, name):
    return (last(keys, name, "no") or "no").lower() in ("yes", "true", "1", "on")


def lookup(root, kind, name):
    """uid (kind "passwd") or gid ("group") of a name: in root's files when given, else the machine's."""
    if name.isdigit():
        return int(name)
    if root:
        for line in open(os.path.join(root, "etc", kind)):
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return int(fields[2])
    try:
        return pwd.getpwnam(name).pw_uid if kind == "passwd" else grp.getgrnam(name).gr_gid
    except KeyError:
        fail("no %s %s" % ("user" if kind == "passwd" else "group", name))


def primary_gid(root, user):
    if root:
        for line in open(os.path.join(root, "etc", "passwd")):
            fields = line.split(":")
            if fields[0] == user:
                return int(fields[3])
    return pwd.getpwnam(user).pw_gid


def capabilities(keys, name):
    """setpriv's form of a capability list: "-all,+cap_x,..." (or "-cap_x,..." for a "~" list)."""
    values = keys.get(name)
    if values is None:
        return None
    if not values:
        return "-all"
    inverted = False
    caps = []
    for v in values:
        if v.startswith("~"):
            inverted = True
            v = v[1:]
        caps += [c.lower()[len("cap_"):] for c in v.split()]
    if inverted:
        return ",".join("-" + c for c in caps)
    return ",".join(["-all"] + ["+" + c for c in caps])


def mount_points():
    points = []
    for line in open("/proc/self/mountinfo"):
        point = line.split()[4].replace("\\040", " ")
        points.append(point)
    return points


def under(path, folders):
    return any(path == f or path.startswith(f.rstrip("/") + "/") for f in folders)


def make_read_only(folders, keep, api=False):
    """Every mount at or below one of folders read-only (/dev, /proc and /sys only when api); keep
    stays as it is."""
    for point in mount_points():
        if under(point, folders) and not under(point, keep) and (api or not under(point, API_FILE_SYSTEMS)):
            if libc.mount(None, point.encode(), None, MS_REMOUNT | MS_BIND | MS_RDONLY, None) != 0:
                # A mount the process may not change (or already gone under another): left as it is.
                pass


def writable_again(path, absent=()):
    if not os.path.exists(path) and path in absent:
        return
    if not os.path.exists(path):
        fail("ReadWritePaths: %s does not exist (systemd would not start the unit)" % path)
    mount(path, path, None, MS_BIND | MS_REC)
    mount(None, path, None, MS_REMOUNT | MS_BIND)


def sandbox(keys, root, keep, uid, gid, absent=()):
    if libc.unshare(CLONE_NEWNS) != 0:
        fail("unshare: %s" % os.strerror(ctypes.get_errno()))
    if boolean(keys, "PrivateNetwork"):
        if libc.unshare(CLONE_NEWNET) != 0:
            fail("unshare: %s" % os.strerror(ctypes.get_errno()))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    # The kept folders, set aside before anything covers them, come back as mounts of their own.
    aside = "/run/unit_sandbox.%d" % os.getpid()
    os.makedirs(aside)
    mount("tmpfs", aside, "tmpfs", 0, "mode=700")
    for n, path in enumerate(keep):
        os.makedirs(os.path.join(aside, str(n)))
        mount(path, os.path.join(aside, str(n)), None, MS_BIND | MS_REC)
    rw = [p.lstrip("-") for p in words(keys, "ReadWritePaths")]
    # State and runtime folders: made as systemd makes them, writable whatever ProtectSystem= says.
    for key, base in (("StateDirectory", "/var/lib"), ("RuntimeDirectory", "/run")):
        mode = int(last(keys, key + "Mode", "0755"), 8)
        for name in words(keys, key):
            path = os.path.join(base, name)
            os.makedirs(path, exist_ok=True)
            os.chown(path, uid, gid)
            os.chmod(path, mode)
            rw.append(path)
    if boolean(keys, "PrivateTmp"):
        for path in ("/tmp", "/var/tmp"):
            if os.path.isdir(path) and not under(path, keep):
                mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
                rw.append(path)
    if boolean(keys, "PrivateDevices"):
        saved = os.path.join(aside, "dev")
        os.makedirs(saved)
        mount("tmpfs", saved, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=755")
        for name in PSEUDO_DEVICES:
            open(os.path.join(saved, name), "w").close()
            mount("/dev/" + name, os.path.join(saved, name), None, MS_BIND)
        for name in ("pts", "shm"):
            os.makedirs(os.path.join(saved, name))
        if os.path.exists("/dev/log"):
            os.symlink(os.path.realpath("/dev/log"), os.path.join(saved, "log"))
        mount(saved, "/dev", None, MS_BIND | MS_REC)
    protect_home = (last(keys, "ProtectHome", "no") or "no").lower()
    homes = [h for h in ("/home", "/root", "/run/user") if os.path.isdir(h) and not under(h, keep)]
    if protect_home in ("yes", "true", "tmpfs"):
        for h in homes:
            mount("tmpfs", h, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | (MS_RDONLY if protect_home != "tmpfs" else 0),
                  "mode=%s" % ("0755" if protect_home == "tmpfs" else "0000"))
    elif protect_home == "read-only":
        for h in homes:
            mount(h, h, None, MS_BIND | MS_REC)
        make_read_only(homes, keep)
    if boolean(keys, "ProtectKernelTunables"):
        for path in ("/proc/sys", "/sys"):
            mount(path, path, None, MS_BIND | MS_REC)
            make_read_only([path], keep, api=True)
    procs = (last(keys, "ProtectProc", "default") or "default").lower()
    subset = (last(keys, "ProcSubset", "all") or "all").lower()
    if procs != "default" or subset != "all":
        options = ["hidepid=" + procs] if procs != "default" else []
        options += ["subset=pid"] if subset == "pid" else []
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, ",".join(options))
    for n, path in enumerate(keep):
        os.makedirs(path, exist_ok=True)
        mount(os.path.join(aside, str(n)), path, None, MS_BIND | MS_REC)
    system = (last(keys, "ProtectSystem", "no") or "no").lower()
    if system == "strict":
        make_read_only(["/"], keep + rw)
    elif system in ("yes", "true", "full"):
        folders = ["/usr", "/boot", "/efi"] + (["/etc"] if system == "full" else [])
        for f in folders:
            if os.path.isdir(f) and f not in mount_points():
                mount(f, f, None, MS_BIND | MS_REC)
        make_read_only([f for f in folders if os.path.isdir(f)], keep + rw)
    if system in ("strict", "yes", "true", "full"):
        for path in rw:
            writable_again(path, absent)


def allowed_system_calls(keys):
    """The names SystemCallFilter= lets through, or None when it has none."""
    lines = keys.get("SystemCallFilter")
    if not lines:
        return None
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())

    def expand(name, seen=()):
        if not name.startswith("@"):
            return {name}
        if name in seen:
            return set()
        return set().union(*(expand(n, seen + (name,)) for n in groups.get(name, [])))
    everything = set().union(*(expand(g) for g in groups))
    allowed = None
    for line in lines:
        deny = line.startswith("~")
        names = set().union(*(expand(n) for n in line.lstrip("~").split()))
        if allowed is None:
            allowed = (everything - names) if deny else names
        else:
            allowed = (allowed - names) if deny else (allowed | names)
    # What systemd always lets through, whatever the filter says.
    return allowed | {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn"}


def check_trace(trace, keys, program):
    """The findings of a trace against the unit's filters: list of lines."""
    allowed = allowed_system_calls(keys)
    families = set(words(keys, "RestrictAddressFamilies"))
    calls, used_families = {}, set()
    started = False
    for line in open(trace, errors="replace"):
        m = re.match(r"^(\d+)\s+([a-z_0-9]+)\((.*)", line)
        if not m:
            continue
        name, args = m.group(2), m.group(3)
        if not started:
            # What setpriv (and a wrapper script) do before the program runs are not the program's.
            started = name == "execve" and "= 0" in line and \
                re.match(r'"(?:[^"]*/)?%s"' % re.escape(os.path.basename(program)), args) is not None
            continue
        calls[name] = calls.get(name, 0) + 1
        if name in ("socket", "socketpair"):
            f = re.match(r"(AF_[A-Z0-9]+|PF_[A-Z0-9]+)", args)
            if f:
                used_families.add(f.group(1).replace("PF_", "AF_"))
    findings = []
    if not started:
        findings.append("the program never started (no execve of %s in the trace)" % program)
    if allowed is not None:
        findings += ["system call %s (%d times) outside SystemCallFilter=" % (c, n)
                     for c, n in sorted(calls.items()) if c not in allowed]
    if families:
        findings += ["socket family %s outside RestrictAddressFamilies=" % f for f in sorted(used_families - families)]
    return findings


def main():
    args = sys.argv[1:]
    root, keep, absent, trace, trace_from, units = None, [], [], None, None, []
    while args and args[0] != "--":
        a = args.pop(0)
        if a == "--root":
            root = args.pop(0)
        elif a == "--keep":
            keep.append(os.path.realpath(args.pop(0)))
        elif a == "--absent":
            absent.append(args.pop(0))
        elif a == "--trace":
            trace = os.path.realpath(args.pop(0))
        elif a == "--trace-from":
            trace_from = args.pop(0)
        else:
            units.append(a)
    if not units or not args or len(args) < 2:
        fail("usage: unit_sandbox.py [--root DIR] [--keep DIR]... [--absent DIR]... [--trace FILE [--trace-from NAME]] "
             "UNIT [DROP-IN]... -- COMMAND [ARG]...")
    command = args[1:]
    keys = read_service(units)
    user = last(keys, "User")
    uid = lookup(root, "passwd", user) if user else 0
    group = last(keys, "Group")
    gid = lookup(root, "group", group) if group else (primary_gid(root, user) if user else 0)
    groups = [lookup(root, "group", g) for g in words(keys, "SupplementaryGroups")]
    if trace:
        keep.append(os.path.dirname(trace))
    sandbox(keys, root, keep, uid, gid, absent)

    setpriv = ["setpriv", "--reuid", str(uid), "--regid", str(gid)]
    setpriv += ["--groups", ",".join(str(g) for g in groups)] if groups else ["--clear-groups"]
    bounding = capabilities(keys, "CapabilityBoundingSet")
    if bounding:
        setpriv += ["--bounding-set", bounding]
    ambient = keys.get("AmbientCapabilities")
    if ambient:
        caps = ",".join("+" + c.lower() for v in ambient for c in v.split())
        setpriv += ["--inh-caps", caps, "--ambient-caps", caps]
    if boolean(keys, "NoNewPrivileges"):
        setpriv += ["--no-new-privs"]
    os.umask(int(last(keys, "UMask", "0022"), 8))
    env = dict(os.environ)
    if not trace:
        os.execvpe(setpriv[0], setpriv + ["--"] + command, env)
    # The leak check traces the process itself, which a traced process cannot; the core-dump limit
    # is a resource setting the sanitizers' start would make.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0", "disable_coredump=0"]))
    strace = subprocess.Popen(["strace", "-f", "-qq", "-o", trace] + setpriv + ["--"] + command, env=env)

    def forward(signum, _frame):
        # To the traced program, not to strace (which would let it go on untraced).
        try:
            children = open("/proc/%d/task/%d/children" % (strace.pid, strace.pid)).read().split()
        except OSError:
            children = []
        for pid in children[:1]:
            try:
                os.kill(int(pid), signum)
            except OSError:
                pass
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
        signal.signal(s, forward)
    status = strace.wait()
    findings = check_trace(trace, keys, trace_from or command[0])
    with open(trace + ".check", "w") as f:
        f.write("\n".join(findings or ["ok"]) + "\n")
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
