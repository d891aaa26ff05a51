#!/usr/bin/env python3
"""Serves the files of a folder over HTTP on 127.0.0.1 for the index download tests.

Usage: index_server.py ROOT [CERT KEY]. Prints the port on the first line of standard output
once it listens and, given a certificate and its key, the port of a second, HTTPS server with
the same files on the second line. Exits when its standard input ends (the test that started it
has gone). Keeps the number of connections it has accepted in ROOT/.connections. The first path
segment says how a file is sent:
  /plain/<path>        with Content-Length
  /nolength/<path>     without Content-Length; the body ends when the connection closes
  /nolengthcut/<path>  without Content-Length, and the connection closes after half the body
  /nolengthhdu/<path>  without Content-Length, and the connection closes after the first
                       2880-byte block (a whole HDU for a FITS file whose primary HDU is empty)
  /chunked/<path>      without Content-Length, in chunks
  /cut/<path>          with Content-Length, but the connection closes after half the body
  /stall/<path>        with Content-Length, half the body, then nothing until the client leaves
  /gzip/<path>         gzip-compressed when the request accepts gzip, else as /plain
  /loop/<path>         a redirect to itself, for ever
  /tofile/<path>       a redirect to a file: URL
  /tohttps/<path>      a redirect to /plain/<path> on the HTTPS server
"""
import gzip
import http.server
import os
import ssl
import sys
import threading

MODES = {"plain", "nolength", "nolengthcut", "nolengthhdu", "chunked", "cut", "stall", "gzip", "loop", "tofile",
         "tohttps"}
HALF_BODY_MODES = {"nolengthcut", "cut", "stall"}
CLOSE_DELIMITED_MODES = {"nolength", "nolengthcut", "nolengthhdu"}
FITS_BLOCK = 2880
CHUNK_SIZE = 64 * 1024
connections = 0
connections_lock = threading.Lock()
https_port = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def setup(self):
        global connections
        super().setup()
        with connections_lock:
            connections += 1
            with open(os.path.join(ROOT, ".connections"), "w") as count:
                count.write(str(connections))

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
        if mode == "tohttps":
            return self.redirect(f"https://127.0.0.1:{https_port}/plain/{rest}")
        path = os.path.realpath(os.path.join(ROOT, rest))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return self.send_error(404)
        size = os.path.getsize(path)
        if mode == "gzip" and "gzip" in self.headers.get("Accept-Encoding", ""):
            with open(path, "rb") as body:
                compressed = gzip.compress(body.read())
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(compressed)))
            self.end_headers()
            self.wfile.write(compressed)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode in CLOSE_DELIMITED_MODES:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as body:
            if mode == "chunked":
                while chunk := body.read(CHUNK_SIZE):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.write(b"0\r\n\r\n")
                return
            if mode == "nolengthhdu":
                self.wfile.write(body.read(FITS_BLOCK))
                return
            if mode not in HALF_BODY_MODES:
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
if len(sys.argv) == 4:
    secure = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    https_port = secure.server_address[1]
    threading.Thread(target=secure.serve_forever, daemon=True).start()
    print(https_port, flush=True)
server.serve_forever()
