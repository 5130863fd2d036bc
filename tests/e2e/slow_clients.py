"""Crowds a control server with clients that never finish a request, until it is killed.

Usage: python3 slow_clients.py PORT SILENT TRICKLING
SILENT clients connect and say nothing; TRICKLING clients send a request one byte every
100 ms. A client the server drops is connected again at once. Prints "ready" when all are
connected.
"""
import socket
import sys
import time

port, silent_count, trickling_count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
REQUEST = ("GET /version HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Slow: %s\r\n\r\n" % (port, "s" * 400)).encode()


def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    return s


def dropped(s):
    try:
        return s.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


silent = [connect() for _ in range(silent_count)]
trickling = [[connect(), 0] for _ in range(trickling_count)]
print("ready", flush=True)
while True:
    time.sleep(0.1)
    for i, s in enumerate(silent):
        if dropped(s):
            s.close()
            silent[i] = connect()
    for entry in trickling:
        s, at = entry
        if dropped(s) or at >= len(REQUEST):
            s.close()
            entry[0], entry[1] = connect(), 0
            continue
        try:
            s.send(REQUEST[at:at + 1])
            entry[1] = at + 1
        except OSError:
            entry[1] = len(REQUEST)
