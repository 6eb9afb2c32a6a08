#!/usr/bin/env python3
"""bench_snmpd: libmibhost inside Debian's snmpd, against testing/zvp_peer.py in wardend's place.

  testing/inns --wan -- python3 mibhost/bench/bench_snmpd.py [build/mibhost/libmibhost.so.1
      [build/mibhost/tests/libmibhost_testperf.so]]

Prints:
  - a bulk walk (GETBULK requests as snmpbulkwalk sends them, from here over UDP so that no
    process start is measured) of our subtree (1.3.6.1.4.1.58213) and of the agent's own mib-2
    in the same run: varbinds, median wall time of ROUNDS walks, microseconds per varbind, and
    the ratio of the two;
  - the same for the 1000-row test table (58213.2000), which the second module registers (it is
    left out of the walk of our subtree above);
  - GET latency of one of our scalars (p50, p99 over GETS requests) while the peer pushes new values as fast as it can.
Figures only: nothing is asserted.
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = 7
GETS = 5000
PORT = 11161
OURS = "1.3.6.1.4.1.58213"
MIB2 = "1.3.6.1.2.1"
TESTPERF = "1.3.6.1.4.1.58213.2000"
PUSHED = "1.3.6.1.4.1.58213.1.2.1.1.0"  # cpuCurrent, which wardend pushes

here = os.path.dirname(os.path.abspath(__file__))
testing = os.path.join(here, "..", "..", "testing")
module = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build", "mibhost", "libmibhost.so.1")
testperf = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(module), "tests", "libmibhost_testperf.so")


def wait_line(path, text, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    sys.exit(f"bench_snmpd: no '{text}' in {path} within {seconds} s")


# ---- A GET over UDP, BER by hand (one varbind, v2c) -----------------------------------------
def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    ln = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(ln)]) + ln + body


def ber_int(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def ber_oid(text):
    parts = [int(p) for p in text.split(".")]
    out = bytearray([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(reversed(chunk))
    return tlv(0x06, bytes(out))


def request(tag, request_id, oid_tlv, a=0, b=0):
    varbind = tlv(0x30, oid_tlv + b"\x05\x00")
    pdu = tlv(tag, ber_int(request_id) + ber_int(a) + ber_int(b) + tlv(0x30, varbind))
    return tlv(0x30, ber_int(1) + tlv(0x04, b"public") + pdu)


def get_request(request_id, oid):
    return request(0xA0, request_id, ber_oid(oid))


def parse(data, pos):
    """(tag, start of content, end of content) of the TLV at pos."""
    tag, n = data[pos], data[pos + 1]
    pos += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[pos:pos + k], "big")
        pos += k
    return tag, pos, pos + n


def children(data, start, end):
    while start < end:
        tag, s, e = parse(data, start)
        yield tag, s, e
        start = e


def bulk_walk(sock, oid, repetitions=50, exclude=None):
    """Varbinds of the subtree (up to the subtree exclude, when given), by GETBULK as snmpbulkwalk
    does it."""
    prefix = ber_oid(oid)[2:]
    excluded = ber_oid(exclude)[2:] if exclude else None
    current, count, request_id = ber_oid(oid), 0, 0
    while True:
        request_id += 1
        sock.send(request(0xA5, request_id, current, 0, repetitions))
        data = sock.recv(65535)
        _, s, e = parse(data, 0)
        pdu = list(children(data, s, e))[2]
        fields = list(children(data, pdu[1], pdu[2]))
        for _, vs, ve in children(data, fields[3][1], fields[3][2]):
            (_, os_, oe), (vtag, _, _) = list(children(data, vs, ve))
            name = data[os_:oe]
            if vtag == 0x82 or not name.startswith(prefix) or (excluded and name.startswith(excluded)):
                return count
            count += 1
            current = data[os_ - 2:oe] if oe - os_ < 0x80 else tlv(0x06, name)


def walk(sock, oid, exclude=None):
    times, n = [], 0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        n = bulk_walk(sock, oid, exclude=exclude)
        times.append(time.perf_counter() - start)
    t = statistics.median(times)
    return n, t, t / max(n, 1) * 1e6


def pusher(control, stop, count):
    s = socket.socket(socket.AF_UNIX)
    s.connect(control)
    f = s.makefile("rw")
    value = 0
    while not stop.is_set():
        value = (value + 1) % 100
        f.write(f'send <?xml version="1.0"?><zvp to="161"><snmp feature="system" get_cpu="{value}" /></zvp>\n')
        f.flush()
        f.readline()
        count[0] += 1
    s.close()


def main():
    work = tempfile.mkdtemp()
    control = os.path.join(work, "peer.ctl")
    procs = []
    try:
        peer_log = open(os.path.join(work, "peer.log"), "w")
        procs.append(subprocess.Popen([os.path.join(testing, "zvp_peer.py"), "--control", control, "--answer-all"],
                                      stdout=peer_log, stderr=subprocess.STDOUT))
        wait_line(peer_log.name, "zvp_peer: listening", 30)
        agent_log = open(os.path.join(work, "agent.log"), "w")
        extra = ["dlmod mibhost_testperf " + os.path.abspath(testperf)] if os.path.exists(testperf) else []
        procs.append(subprocess.Popen([os.path.join(testing, "snmpd_agent"), os.path.join(work, "agent"), str(PORT), module]
                                      + extra, stdout=agent_log, stderr=subprocess.STDOUT))
        wait_line(agent_log.name, "init module done", 150)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(5)
        sock.connect(("127.0.0.1", PORT))
        ours = walk(sock, OURS, exclude=TESTPERF)
        mib2 = walk(sock, MIB2)
        walks = [("ours " + OURS, ours), ("mib-2 " + MIB2, mib2)]
        if extra:
            walks.append(("the test table " + TESTPERF, walk(sock, TESTPERF)))
        else:
            print(f"no {testperf}: the test table is not measured")
        for name, (n, t, per) in walks:
            print(f"bulk walk (GETBULK, 50 repetitions) of {name}: {n} varbinds, {t * 1e3:.2f} ms, {per:.1f} us/varbind")
        print(f"ratio ours/mib-2 per varbind: {ours[2] / mib2[2]:.2f}")

        stop, pushed = threading.Event(), [0]
        thread = threading.Thread(target=pusher, args=(control, stop, pushed))
        thread.start()
        lat = []
        start = time.perf_counter()
        for i in range(GETS):
            t0 = time.perf_counter()
            sock.send(get_request(i + 1, PUSHED))
            sock.recv(2048)
            lat.append(time.perf_counter() - t0)
        elapsed = time.perf_counter() - start
        stop.set()
        thread.join()
        lat.sort()
        p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1e6
        print(f"GET cpuCurrent while wardend pushes ({pushed[0] / elapsed:.0f} values/s): "
              f"p50 {p(0.50):.0f} us, p99 {p(0.99):.0f} us, max {lat[-1] * 1e6:.0f} us over {GETS}")
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()


if __name__ == "__main__":
    main()
