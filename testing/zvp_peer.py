#!/usr/bin/env python3
"""zvp_peer: a stand-in for wardend's side of the zvp channel, for the libmibhost tests.

Listens on the zvp server socket (default /tmp/zvpsocketlocal, so run it inside testing/inns),
serves one client at a time as wardend does and prints one line per event on stdout:
  zvp_peer: listening PATH
  zvp_peer: client connected
  zvp_peer: received TEXT          (one per frame from the client, newline and NUL removed)
  zvp_peer: client gone
  zvp_peer: login accepted | login refused   (the client's authsocket request)
  zvp_peer: answered NAME                     (with --answer-all: each get_ request answered)
A control socket (--control PATH, unix stream) takes one command per line:
  send TEXT    writes TEXT as one frame (TEXT, newline, NUL) to the client
  raw HEX      writes the bytes as they are (framing cases)
  close        closes the client connection
  deaf         stops reading from the client without closing: the client's writes fail
               (its end sees a broken pipe) while its reading side stays open; close ends it
  quit         ends the peer
and answers each with "ok" or "error WHY".

As wardend, on each client it sends its own login request (--login NAME, "" for none; app 230,
no password) and answers the client's request with res="ok" when its login and password are
--client-login and --client-password. With --answer-all it answers every get_ request in an
envelope as wardend does: with --value NAME=TEXT when given, else an empty text; values that
wardend sends in a file (commandOutput, confLanConfigRadio, confVpnConfig, statsSlot) come in a
new file under /tmp named by the envelope's file attribute. --hold NAME=N leaves the first N
requests of NAME unanswered.

Extending it: keep the peer strict (a frame over 5000 bytes ends it with status 3) so that a
faulty client shows.
"""
import argparse
import os
import selectors
import socket
import sys
import tempfile
import xml.etree.ElementTree as ET

FRAME_MAX = 5000
FILE_VALUES = {"commandOutput", "confLanConfigRadio", "confVpnConfig", "statsSlot"}


def xml_attr(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def pairs(option):
    out = {}
    for item in option:
        name, _, value = item.partition("=")
        out[name] = value
    return out


def say(text):
    print("zvp_peer: " + text, flush=True)


def listener(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(5)
    return s


def answers(text, args, values, hold):
    """wardend's replies to one frame of the client."""
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        say("unparsable frame: %s" % e)
        return []
    if root.tag == "authsocket":
        if "res" in root.attrib:
            return []
        ok = (root.get("login") == args.client_login and root.get("passwd") == args.client_password)
        say("login accepted" if ok else "login refused")
        return ['<?xml version="1.0"?><authsocket res="ok" />'] if ok else []
    if root.tag != "zvp" or not args.answer_all:
        return []
    out = []
    for snmp in root.iter("snmp"):
        for name in snmp.attrib:
            if not name.startswith("get_"):
                continue
            value_name = name[4:]
            if hold.get(value_name, 0) > 0:
                hold[value_name] -= 1
                continue
            row = snmp.get("id")
            head = '<?xml version="1.0"?><zvp to="161"'
            value = values.get(value_name, "")
            if value_name in FILE_VALUES:
                fd, path = tempfile.mkstemp(prefix="zvp_peer_%s." % value_name, dir="/tmp")
                os.write(fd, value.encode("latin-1") or ("content of %s %s" % (value_name, row or "")).encode())
                os.close(fd)
                head += ' file="%s"' % path
                value = ""
            out.append('%s><snmp feature="%s"%s %s="%s" /></zvp>' % (
                head, snmp.get("feature", ""), ' id="%s"' % row if row else "", name, xml_attr(value)))
            say("answered " + value_name)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", default="/tmp/zvpsocketlocal")
    ap.add_argument("--control", required=True)
    ap.add_argument("--login", default="wardend")
    ap.add_argument("--client-login", default="mibhost")
    ap.add_argument("--client-password", default="kaltuvor")
    ap.add_argument("--answer-all", action="store_true")
    ap.add_argument("--value", action="append", default=[])
    ap.add_argument("--hold", action="append", default=[])
    args = ap.parse_args()
    values = pairs(args.value)
    hold = {k: int(v) for k, v in pairs(args.hold).items()}

    sel = selectors.DefaultSelector()
    server = listener(args.socket)
    control = listener(args.control)
    sel.register(server, selectors.EVENT_READ, "server")
    sel.register(control, selectors.EVENT_READ, "control")
    say("listening " + args.socket)
    client = None
    deaf = False
    pending = b""
    controls = {}

    def drop_client():
        nonlocal client, pending, deaf
        if client is not None:
            if not deaf:
                sel.unregister(client)
            deaf = False
            client.close()
            client = None
            pending = b""
            say("client gone")

    while True:
        for key, _ in sel.select():
            what = key.data
            if what == "server":
                conn, _ = server.accept()
                if client is not None:
                    conn.close()  # one client at a time, as wardend
                    continue
                client = conn
                sel.register(client, selectors.EVENT_READ, "client")
                say("client connected")
                if args.login:
                    client.sendall(('<?xml version="1.0"?><authsocket app="230" login="%s" />'
                                    % xml_attr(args.login)).encode("latin-1") + b"\n\0")
            elif what == "control":
                conn, _ = control.accept()
                controls[conn] = b""
                sel.register(conn, selectors.EVENT_READ, "command")
            elif what == "client":
                data = client.recv(65536)
                if not data:
                    drop_client()
                    continue
                pending += data
                while b"\n" in pending:
                    frame, pending = pending.split(b"\n", 1)
                    frame = frame.strip(b"\0")
                    if len(frame) + 2 > FRAME_MAX:
                        say("frame of %d bytes is over %d" % (len(frame), FRAME_MAX))
                        sys.exit(3)
                    text = frame.decode("latin-1")
                    say("received " + text)
                    for reply in answers(text, args, values, hold):
                        client.sendall(reply.encode("latin-1") + b"\n\0")
                pending = pending.lstrip(b"\0")
            elif what == "command":
                conn = key.fileobj
                data = conn.recv(65536)
                if not data:
                    sel.unregister(conn)
                    conn.close()
                    del controls[conn]
                    continue
                controls[conn] += data
                while b"\n" in controls[conn]:
                    line, controls[conn] = controls[conn].split(b"\n", 1)
                    verb, _, rest = line.decode("latin-1").partition(" ")
                    if verb == "send":
                        if client is None:
                            conn.sendall(b"error no client\n")
                        else:
                            client.sendall(rest.encode("latin-1") + b"\n\0")
                            conn.sendall(b"ok\n")
                    elif verb == "raw":
                        if client is None:
                            conn.sendall(b"error no client\n")
                        else:
                            try:
                                client.sendall(bytes.fromhex(rest))
                                conn.sendall(b"ok\n")
                            except OSError:  # the client may end before taking it all
                                drop_client()
                                conn.sendall(b"error client gone\n")
                    elif verb == "close":
                        drop_client()
                        conn.sendall(b"ok\n")
                    elif verb == "deaf":
                        if client is None or deaf:
                            conn.sendall(b"error no client\n")
                        else:
                            client.shutdown(socket.SHUT_RD)
                            sel.unregister(client)  # a shut reading side reads as the end
                            deaf = True
                            say("client deaf")
                            conn.sendall(b"ok\n")
                    elif verb == "quit":
                        conn.sendall(b"ok\n")
                        return 0
                    else:
                        conn.sendall(b"error unknown command\n")


if __name__ == "__main__":
    sys.exit(main())
