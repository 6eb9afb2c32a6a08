#!/usr/bin/env python3
"""A small HTTP server for the transfer tests, on loopback.

    http_server.py --root DIR --capture DIR [--port N]

Prints "port N" on its first line once it listens (N is the chosen one for --port 0), then
serves until it is killed:
  GET  /files/NAME                 the file ROOT/NAME (404 when missing); the query is ignored
  GET  /drip/NAME?chunk=B&gap=S    the same file, B bytes (default 64) every S seconds (0.02)
  GET  /stall/NAME                 announces the whole file, sends its first byte, then nothing
                                   (libcurl's speed average forgets a larger start only slowly)
  GET  /status/CODE                an empty answer with that status (404, 500, ...)
  GET  /redirect/URL-PATH          302 to the rest of the path (e.g. /redirect/file:///etc/passwd)
  POST /upload/NAME                a multipart form: its part "file" is stored as CAPTURE/NAME,
                                   the whole body as CAPTURE/NAME.body; answers 200
Each request adds one line "METHOD PATH STATUS" to CAPTURE/requests.log.
"""
import argparse
import email.parser
import email.policy
import http.server
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, status):
        with self.server.log_lock, open(os.path.join(self.server.capture, "requests.log"), "a") as log:
            log.write(f"{self.command} {self.path} {status}\n")

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.record(status)

    def file(self, name):
        path = os.path.join(self.server.root, os.path.basename(name))
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        kind, _, rest = url.path.lstrip("/").partition("/")
        query = dict(urllib.parse.parse_qsl(url.query))
        if kind == "status":
            return self.answer(int(rest))
        if kind == "redirect":
            return self.answer(302, headers={"Location": rest})
        data = self.file(rest) if kind in ("files", "drip", "stall") else None
        if data is None:
            return self.answer(404)
        if kind == "files":
            return self.answer(200, data)
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.record(200)
        try:
            if kind == "drip":
                chunk, gap = int(query.get("chunk", 64)), float(query.get("gap", 0.02))
                for i in range(0, len(data), chunk):
                    self.wfile.write(data[i:i + chunk])
                    self.wfile.flush()
                    time.sleep(gap)
            else:
                self.wfile.write(data[:1])
                self.wfile.flush()
                # Holds the connection until the client gives up (its read then ends).
                while self.rfile.read(1):
                    pass
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        kind, _, name = url.path.lstrip("/").partition("/")
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        if kind != "upload" or not name:
            return self.answer(404)
        name = os.path.basename(name)
        with open(os.path.join(self.server.capture, name + ".body"), "wb") as f:
            f.write(body)
        head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
        for part in message.iter_parts() if message.is_multipart() else []:
            if part.get_param("name", header="content-disposition") == "file":
                with open(os.path.join(self.server.capture, name), "wb") as f:
                    f.write(part.get_payload(decode=True))
        self.answer(200, b"stored\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--capture", required=True)
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.root, server.capture, server.log_lock = a.root, a.capture, threading.Lock()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
