#!/usr/bin/env python3
"""Each daemon copies its log lines to standard error unless standard error is the journal
stream that a service manager connected (JOURNAL_STREAM names its device and inode), and logs
under the program's own name. Runs inside testing/inns (the programs keep their default paths).

Every program is made to fail early, in a way that logs one known line:
  - radiod-vnta with a configuration file that does not exist ("Failed to initialize core");
  - skyrelay started through a path, with an unreadable configuration file;
  - wardend while another process holds its PID file's lock ("already running")."""
import fcntl
import os
import subprocess
import sys
import tempfile

BUILD = os.environ.get("GW_BUILD_DIR", "build")
RADIOD = os.path.join(BUILD, "radiod/core_v1/radiod-vnta")
SKYRELAY = os.path.join(BUILD, "skyrelay/skyrelay")
WARDEND = os.path.join(BUILD, "wardend/wardend")
WARDEND_PID = "/var/run/wardend.pid"

# program, arguments, the line it must log, its syslog identity
PROGRAMS = [
    (RADIOD, ["-f", "/nonexistent/radiod.json"], "Failed to initialize core", "radiod"),
    (SKYRELAY, ["-f", "-c", "/nonexistent/skyrelay.toml"], "Failed to parse configuration file", "skyrelay"),
    (WARDEND, ["-a", "-t1"], "already running", "wardend"),
]


def run(program, args, journal):
    """The program's standard error when JOURNAL_STREAM names that very stream (journal=True),
    another stream (journal="other"), or is unset (journal=False)."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as other:
        env = dict(os.environ)
        env.pop("JOURNAL_STREAM", None)
        if journal:
            st = os.fstat((err if journal is True else other).fileno())
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        proc = subprocess.run([program] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=err, env=env, timeout=60)
        err.seek(0)
        return proc.returncode, err.read().decode(errors="replace")


def main():
    missing = [p for p, *_ in PROGRAMS if not os.access(p, os.X_OK)]
    if missing:
        print("skip: not built: %s" % ", ".join(missing))
        return 77
    # wardend's lock is held for the whole test, as a running wardend would.
    os.makedirs(os.path.dirname(WARDEND_PID), exist_ok=True)
    holder = open(WARDEND_PID, "a+")
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    failures = []
    for program, args, line, identity in PROGRAMS:
        for journal in (False, "other", True):
            rc, err = run(program, args, journal)
            logged = [l for l in err.splitlines() if line in l]
            if rc == 0:
                failures.append("%s %s exited 0" % (identity, args))
            if journal is True:
                if err.strip():
                    failures.append("%s wrote to the journal stream besides syslog: %r" % (identity, err[:300]))
                else:
                    print("ok: %s writes nothing to standard error when it is the journal" % identity)
                continue
            if not logged:
                failures.append("%s (JOURNAL_STREAM %s): no %r on standard error: %r" % (
                    identity, journal, line, err[:300]))
            elif not all(l.startswith(identity + "[") for l in logged):
                failures.append("%s: identity is not %r: %r" % (identity, identity, logged[0]))
            else:
                print("ok: %s, JOURNAL_STREAM %s: %s" % (identity, journal or "unset", logged[0]))
    holder.close()
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
