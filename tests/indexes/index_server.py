#!/usr/bin/env python3
"""Serves the files of a folder over HTTP on 127.0.0.1 for the index download tests.

Usage: index_server.py ROOT. Prints the port on the first line of standard output once it
listens, and exits when its standard input ends (the test that started it has gone). The first path segment says how a file is sent:
  /plain/<path>     with Content-Length
  /nolength/<path>  without Content-Length; the body ends when the connection closes
  /cut/<path>       with Content-Length, but the connection closes after half the body
  /stall/<path>     with Content-Length, half the body, then nothing until the client leaves
  /loop/<path>      a redirect to itself, for ever
  /tofile/<path>    a redirect to a file: URL
"""
import http.server
import os
import sys
import threading

MODES = {"plain", "nolength", "cut", "stall", "loop", "tofile"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        parts = self.path.split("/", 2)
        if len(parts) != 3 or parts[1] not in MODES:
            return self.send_error(404)
        mode, rest = parts[1], parts[2]
        if mode == "loop":
            return self.redirect(self.path)
        if mode == "tofile":
            return self.redirect("file:///etc/hostname")
        path = os.path.realpath(os.path.join(ROOT, rest))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return self.send_error(404)
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as body:
            if mode in ("plain", "nolength"):
                self.wfile.flush()
                self.connection.sendfile(body)
                return
            self.wfile.write(body.read(size // 2))
            self.wfile.flush()
            if mode == "stall":
                try:
                    self.connection.recv(1)
                except OSError:
                    pass
            self.close_connection = True


def exit_with_parent():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


ROOT = os.path.realpath(sys.argv[1])
threading.Thread(target=exit_with_parent, daemon=True).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
