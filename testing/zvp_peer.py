#!/usr/bin/env python3
"""zvp_peer: a stand-in for wardend's side of the zvp channel, for the libmibhost tests.

Listens on the zvp server socket (default /tmp/zvpsocketlocal, so run it inside testing/inns),
serves one client at a time as wardend does and prints one line per event on stdout:
  zvp_peer: listening PATH
  zvp_peer: client connected
  zvp_peer: received TEXT          (one per frame from the client, newline and NUL removed)
  zvp_peer: client gone
A control socket (--control PATH, unix stream) takes one command per line:
  send TEXT    writes TEXT as one frame (TEXT, newline, NUL) to the client
  close        closes the client connection
  quit         ends the peer
and answers each with "ok" or "error WHY".

Extending it: wardend's own login request and answers to get_ requests belong here, as further
control commands or as an answer table; keep the peer strict (a frame over 5000 bytes ends it
with status 3) so that a faulty client shows.
"""
import argparse
import os
import selectors
import socket
import sys

FRAME_MAX = 5000


def say(text):
    print("zvp_peer: " + text, flush=True)


def listener(path):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(5)
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", default="/tmp/zvpsocketlocal")
    ap.add_argument("--control", required=True)
    args = ap.parse_args()

    sel = selectors.DefaultSelector()
    server = listener(args.socket)
    control = listener(args.control)
    sel.register(server, selectors.EVENT_READ, "server")
    sel.register(control, selectors.EVENT_READ, "control")
    say("listening " + args.socket)
    client = None
    pending = b""
    controls = {}

    def drop_client():
        nonlocal client, pending
        if client is not None:
            sel.unregister(client)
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
                    say("received " + frame.decode("latin-1"))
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
                    elif verb == "close":
                        drop_client()
                        conn.sendall(b"ok\n")
                    elif verb == "quit":
                        conn.sendall(b"ok\n")
                        return 0
                    else:
                        conn.sendall(b"error unknown command\n")


if __name__ == "__main__":
    sys.exit(main())
