#!/usr/bin/env python3
"""Client crowds for http_benchmark.sh, run until killed.

  http_clients.py idle PORT COUNT      COUNT connections that send nothing
  http_clients.py slowhead PORT COUNT  COUNT connections that each send one byte of a request
                                       head per second, starting a new connection when the
                                       server closes one
"""
import socket
import sys
import time

HEAD = b"GET /api/status HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: y\r\n" * 1000 + b"\r\n"


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    clients = [[connect(port), 0] for _ in range(count)]
    print("ready", flush=True)
    while True:
        if mode == "idle":
            time.sleep(3600)
            continue
        start = time.monotonic()
        for client in clients:
            try:
                client[0].send(HEAD[client[1] % len(HEAD):][:1])
                client[1] += 1
            except OSError:
                client[0].close()
                client[:] = [connect(port), 0]
        time.sleep(max(0.0, 1.0 - (time.monotonic() - start)))


main()
