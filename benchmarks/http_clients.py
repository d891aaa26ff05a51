#!/usr/bin/env python3
"""Client crowds for http_benchmark.sh, run until killed.

  http_clients.py idle PORT COUNT      COUNT connections that send nothing
  http_clients.py slowhead PORT COUNT  COUNT connections that each send one byte of a request
                                       head per second, starting a new connection when the
                                       server closes one
  http_clients.py flood PORT COUNT     COUNT connections that each pipeline 4 MiB of keep-alive
                                       status requests as fast as the server takes them and
                                       read none of the answers
"""
import socket
import sys
import time

HEAD = b"GET /api/status HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: y\r\n" * 1000 + b"\r\n"
PIPELINED = b"GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
FLOOD_BYTES = 4 * 1024 * 1024


def flood(clients):
    data = PIPELINED * (FLOOD_BYTES // len(PIPELINED))
    for client in clients:
        client[0].setblocking(False)
    while True:
        moved = False
        for client in clients:
            if client[1] >= len(data):
                continue
            try:
                sent = client[0].send(data[client[1]:client[1] + 65536])
                client[1] += sent
                moved = moved or sent > 0
            except (BlockingIOError, OSError):
                pass
        if not moved:
            time.sleep(0.01)


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    clients = [[connect(port), 0] for _ in range(count)]
    print("ready", flush=True)
    if mode == "flood":
        flood(clients)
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
