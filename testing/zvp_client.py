#!/usr/bin/env python3
"""zvp_client: a stand-in for the SNMP extension's side of the zvp channel, for wardend's tests.

Standard library only. As a module: ZvpClient(path).handshake(login, password), send(text) or
send_raw(bytes) (any split, any number of frames), snmp(feature, attributes) inside the
extension's envelope, and receive(timeout) / expect(predicate, timeout) for wardend's frames
(text without the newline and the NUL). closed(timeout) tells whether wardend dropped the
connection. As a program it does the handshake and prints each frame wardend sends:
  zvp_client.py --login L --password P [--socket PATH] ['<snmp feature="system" get_cpu=""/>' ...]
Frames are split as wardend splits them: at the newline, which must be followed by the NUL.
"""
import argparse
import socket
import sys
import time
from xml.sax.saxutils import quoteattr

FRAME_MAX = 5000
APP_MIBHOST = 161


class Dropped(Exception):
    pass


class ZvpClient:
    def __init__(self, path="/tmp/zvpsocketlocal", timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.pending = b""

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, text):
        data = text.encode("iso-8859-1") + b"\n\0"
        assert len(data) <= FRAME_MAX, "frame too long"
        self.send_raw(data)

    def snmp(self, feature, *pairs):
        """One snmp element in the extension's envelope; pairs are (name, value) in order."""
        attributes = "".join(" %s=%s" % (n, quoteattr(v)) for n, v in pairs)
        self.send('<?xml version="1.0"?><zvp to="230" mode="connected">'
                  '<snmp feature=%s%s /></zvp>' % (quoteattr(feature), attributes))

    def receive(self, timeout=30.0):
        """The next frame's text; Dropped when wardend closes, TimeoutError when none comes."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending or self.pending.index(b"\n") + 1 >= len(self.pending):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from wardend")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(FRAME_MAX)
            except socket.timeout:
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise Dropped("wardend closed the connection")
            self.pending += chunk
        end = self.pending.index(b"\n")
        if self.pending[end + 1:end + 2] != b"\0":
            raise ValueError("newline not followed by NUL")
        text, self.pending = self.pending[:end], self.pending[end + 2:]
        return text.decode("iso-8859-1")

    def expect(self, predicate, timeout=30.0):
        """Skips frames until one satisfies predicate (a text or a function); returns it."""
        test = predicate if callable(predicate) else (lambda t: predicate in t)
        deadline = time.monotonic() + timeout
        while True:
            text = self.receive(max(0.0, deadline - time.monotonic()))
            if test(text):
                return text

    def closed(self, timeout=15.0):
        """True when wardend closes the connection within timeout (frames are skipped)."""
        try:
            while True:
                self.receive(timeout)
        except Dropped:
            return True
        except TimeoutError:
            return False

    def handshake(self, login, password, timeout=30.0):
        """Our request, wardend's request and answer, our answer."""
        self.send('<?xml version="1.0"?><authsocket app="%d" login=%s passwd=%s />'
                  % (APP_MIBHOST, quoteattr(login), quoteattr(password)))
        request = self.expect('<authsocket app="230"', timeout)
        self.expect('<authsocket res="ok" />', timeout)
        self.send('<?xml version="1.0"?><authsocket res="ok" />')
        return request


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", default="/tmp/zvpsocketlocal")
    ap.add_argument("--login", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--wait", type=float, default=2.0, help="seconds to print frames after the last send")
    ap.add_argument("frames", nargs="*", help="payload elements, sent in the extension's envelope")
    args = ap.parse_args()
    client = ZvpClient(args.socket)
    client.handshake(args.login, args.password)
    for payload in args.frames:
        client.send('<?xml version="1.0"?><zvp to="230" mode="connected">%s</zvp>' % payload)
    try:
        while True:
            print(client.receive(args.wait), flush=True)
    except (TimeoutError, Dropped):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
