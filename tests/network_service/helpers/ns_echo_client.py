#!/usr/bin/env python3
"""Outside client of the echo host (plain sockets, nothing of the library).

  ns_echo_client.py PORT exact SIZE...     one connection per size: send,
                                           half-close, read back to EOF
  ns_echo_client.py PORT many N SIZE       N connections at once, each echoes
                                           SIZE bytes
  ns_echo_client.py PORT stall             send without reading until the
                                           host holds back, print
                                           "STALLED <bytes>", wait for a line
                                           on stdin, then read it all back
  ns_echo_client.py PORT vanish N          N connections that send part of a
                                           message and go (half of them with
                                           a reset)
  ns_echo_client.py PORT flood N SECONDS   N connections sending and reading
                                           without checking, until killed or
                                           the host goes

Prints "OK ..." on success, "FAIL ..." (exit 1) otherwise.
"""
import os
import select
import socket
import struct
import sys
import threading
import time


def pattern(size, seed):
    # Cheap, position-dependent bytes: a shifted or dropped byte shows.
    block = bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(65536))
    reps, rest = divmod(size, len(block))
    return block * reps + block[:rest]


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def echo_once(port, size, seed, results, index):
    try:
        data = pattern(size, seed)
        s = connect(port)
        got = bytearray()

        def reader():
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got.extend(chunk)

        t = threading.Thread(target=reader)
        t.start()
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        t.join(120)
        s.close()
        if t.is_alive():
            results[index] = "FAIL size=%d: no end of echo" % size
        elif bytes(got) != data:
            results[index] = "FAIL size=%d: got %d bytes, different" % (size, len(got))
        else:
            results[index] = None
    except Exception as e:  # noqa: BLE001 - reported to the test
        results[index] = "FAIL size=%d: %r" % (size, e)


def run_exact(port, sizes):
    for i, size in enumerate(sizes):
        res = [None]
        echo_once(port, size, i, res, 0)
        if res[0]:
            print(res[0])
            return 1
    print("OK exact %d" % len(sizes))
    return 0


def run_many(port, n, size):
    res = [None] * n
    threads = [threading.Thread(target=echo_once, args=(port, size, i, res, i)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    bad = [r for r in res if r]
    if bad or any(t.is_alive() for t in threads):
        print(bad[0] if bad else "FAIL many: a client hung")
        return 1
    print("OK many %d" % n)
    return 0


def run_stall(port):
    s = connect(port)
    s.setblocking(False)
    limit = 64 << 20  # far beyond what TCP buffers plus the host may hold
    data = pattern(limit, 5)
    sent = 0
    idle_since = time.monotonic()
    # Send until nothing more goes for a while: the host has stopped reading.
    while time.monotonic() - idle_since < 0.5 and sent < limit:
        _, w, _ = select.select([], [s], [], 0.05)
        if not w:
            continue
        try:
            n = s.send(data[sent:sent + (1 << 16)])
        except BlockingIOError:
            continue
        if n > 0:
            sent += n
            idle_since = time.monotonic()
    if sent >= limit:
        print("FAIL stall: the host took %d bytes without holding back" % sent)
        return 1
    print("STALLED %d" % sent, flush=True)
    sys.stdin.readline()
    got = bytearray()
    s.setblocking(True)
    s.settimeout(60)
    while len(got) < sent:
        part = s.recv(1 << 20)
        if not part:
            break
        got.extend(part)
    s.close()
    if bytes(got) != data[:sent]:
        print("FAIL stall: got %d of %d bytes" % (len(got), sent))
        return 1
    print("OK stall %d" % sent)
    return 0


def run_vanish(port, n):
    for i in range(n):
        s = connect(port)
        s.sendall(pattern(100000 + i, i))
        if i % 2:
            # Reset instead of an orderly close.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    print("OK vanish %d" % n)
    return 0


def run_flood(port, n, seconds):
    socks = [connect(port) for _ in range(n)]
    for s in socks:
        s.setblocking(False)
    print("FLOODING %d" % n, flush=True)
    chunk = pattern(16384, 9)
    end = time.monotonic() + seconds
    while socks and time.monotonic() < end:
        r, w, _ = select.select(socks, socks, [], 0.1)
        for s in r:
            try:
                if not s.recv(1 << 16):
                    socks.remove(s)
            except OSError:
                if s in socks:
                    socks.remove(s)
        for s in w:
            if s not in socks:
                continue
            try:
                s.send(chunk)
            except BlockingIOError:
                pass
            except OSError:
                socks.remove(s)
    print("OK flood left=%d" % len(socks))
    return 0


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2]
    args = [int(a) for a in sys.argv[3:]]
    if mode == "exact":
        return run_exact(port, args)
    if mode == "many":
        return run_many(port, args[0], args[1])
    if mode == "stall":
        return run_stall(port)
    if mode == "vanish":
        return run_vanish(port, args[0])
    if mode == "flood":
        return run_flood(port, args[0], args[1])
    print("FAIL unknown mode " + mode)
    return 1


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main())
