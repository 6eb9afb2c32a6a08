#!/usr/bin/env python3
"""The GWMP test network server: acknowledgements on command, PULL_RESP from a file, the log of
every datagram and the protocol checks. Runs inside testing/inns (fixed loopback ports)."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NETSERVER = os.path.join(HERE, "..", "netserver")
EUI = bytes.fromhex("0102030405060708")
fails = 0


def check(name, cond):
    global fails
    print(("ok: " if cond else "FAIL: ") + name)
    fails += 0 if cond else 1


def ctl(*words):
    return subprocess.run([NETSERVER, "ctl", "--wait", "5"] + list(words),
                          capture_output=True, text=True).stdout.strip()


def gateway_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    return s


def recv(s):
    try:
        return s.recvfrom(65535)
    except socket.timeout:
        return None, None


def header(token, ident, eui=EUI, version=2):
    return bytes([version, token >> 8, token & 0xFF, ident]) + eui


tmp = tempfile.mkdtemp()
log = os.path.join(tmp, "gwmp.jsonl")
server = subprocess.Popen([NETSERVER, "serve", "--log", log, "--eui", EUI.hex()])
try:
    check("control answers", ctl("ping") == "pong")
    up, down = gateway_socket(), gateway_socket()

    up.sendto(header(0x1234, 0) + b'{"rxpk":[{"data":"AA==","size":1}]}', ("127.0.0.1", 1700))
    data, _ = recv(up)
    check("PUSH_DATA acknowledged with its token", data == bytes([2, 0x12, 0x34, 1]))

    down.sendto(header(0x00AB, 2), ("127.0.0.1", 1701))
    data, _ = recv(down)
    check("PULL_DATA acknowledged with its token", data == bytes([2, 0x00, 0xAB, 4]))

    check("ack push off", ctl("ack", "push", "off") == "ok")
    up.sendto(header(7, 0) + b'{"stat":{"rxfw":0}}', ("127.0.0.1", 1700))
    check("silent for PUSH_DATA", recv(up)[0] is None)
    ctl("silent", "on")
    down.sendto(header(8, 2), ("127.0.0.1", 1701))
    check("silent for PULL_DATA", recv(down)[0] is None)
    ctl("silent", "off")

    resp = os.path.join(tmp, "txpk.json")
    with open(resp, "w") as f:
        f.write('{"txpk":{"imme":true,"data":"AQI=","size":2}}\n')
    check("pull_resp with token", ctl("pull_resp", resp, "0x0102") == "ok 258")
    data, addr = recv(down)
    check("PULL_RESP to the last PULL_DATA address",
          data == bytes([2, 1, 2, 3]) + b'{"txpk":{"imme":true,"data":"AQI=","size":2}}'
          and addr == ("127.0.0.1", 1701))
    ctl("pull_resp", resp, "5", "foreign")
    data, addr = recv(down)
    check("foreign PULL_RESP from another port", data is not None and addr[1] not in (1700, 1701))

    down.sendto(header(9, 5) + b'{"txpk_ack":{"error":"NONE"}}', ("127.0.0.1", 1701))
    # Protocol faults, one per datagram.
    up.sendto(header(10, 0, version=1) + b'{"rxpk":[]}', ("127.0.0.1", 1700))
    up.sendto(header(11, 0, eui=bytes(8)) + b'{"stat":{}}', ("127.0.0.1", 1700))
    up.sendto(header(12, 0) + b'{"rxpk":[{"size":1,"data":""}]}', ("127.0.0.1", 1700))
    up.sendto(header(13, 0) + b'{"rxpk": [}', ("127.0.0.1", 1700))
    up.sendto(header(14, 0) + b'{"rxpk": []}', ("127.0.0.1", 1700))
    up.sendto(b'\x02\x00', ("127.0.0.1", 1700))
    down.sendto(header(15, 0) + b'{"stat":{}}', ("127.0.0.1", 1701))
    time.sleep(0.3)
    stats = json.loads(ctl("stats"))
    check("counts per type", stats["counts"].get("PUSH_DATA") == 8 and stats["counts"].get("PULL_DATA") == 2
          and stats["counts"].get("TX_ACK") == 1)
    check("source ports seen", stats["ports"]["up"] == [up.getsockname()[1]]
          and stats["ports"]["down"] == [down.getsockname()[1]])

    entries = [json.loads(line) for line in open(log)]
    inbound = {e["token"]: e for e in entries if e["dir"] == "in" and e["token"] is not None}
    check("good datagrams carry no error",
          all(not inbound[t]["errors"] for t in (0x1234, 0xAB, 7, 8, 9)))
    check("parsed body recorded", inbound[0x1234]["body"] == {"rxpk": [{"data": "AA==", "size": 1}]}
          and inbound[9]["body"] == {"txpk_ack": {"error": "NONE"}})
    check("source port recorded", inbound[0x1234]["src_port"] == up.getsockname()[1])
    expected = {10: "version 1", 11: "EUI 0000000000000000", 12: "key order", 13: "malformed JSON",
                14: "not compact", 15: "PUSH_DATA on the downlink port"}
    for token, text in expected.items():
        check("fault found: " + text, any(text in e for e in inbound[token]["errors"]))
    check("empty rxpk array reported", any("empty rxpk" in e for e in inbound[10]["errors"]))
    check("short datagram reported", any(e["dir"] == "in" and e["type"] is None and e["errors"]
                                         for e in entries))
    outbound = [(e["type"], e["token"]) for e in entries if e["dir"] == "out"]
    check("sent datagrams recorded", ("PUSH_ACK", 0x1234) in outbound and ("PULL_ACK", 0xAB) in outbound
          and ("PUSH_ACK", 7) not in outbound and [t for t in outbound if t[0] == "PULL_RESP"]
          == [("PULL_RESP", 258), ("PULL_RESP", 5)])
    check("quit", ctl("quit") == "ok")
    server.wait(timeout=5)
    check("server ended", server.returncode == 0)
finally:
    if server.poll() is None:
        server.terminate()
        server.wait()
print("%d failed" % fails)
sys.exit(1 if fails else 0)
