#!/usr/bin/python3
"""WebSocket client peer for the server-side transport tests.

Usage: ws_client.py <mode> <port> [args]

The server under test answers the connect request (the first binary message)
with a confirm and echoes every later data unit. Every mode prints "OK" as
its last line on success; any failure raises and exits non-zero. Every wait
is bounded.
"""
import asyncio
import socket
import struct
import sys
import os

import websockets
from websockets.legacy.client import WebSocketClientProtocol

WAIT = 30  # seconds; generous, only a broken server reaches it
URL = "ws://127.0.0.1:%d/1.ws"


class CountingProtocol(WebSocketClientProtocol):
    """Records the pings the server sends (the library answers them)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.received_pings = []

    async def pong(self, data=b""):
        self.received_pings.append(bytes(data))
        await super().pong(data)


def pattern(n, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(n)) if n < 4096 else \
        (bytes((i * 31 + seed) & 0xFF for i in range(4096)) * (n // 4096 + 1))[:n]


async def open_session(port, **kw):
    ws = await websockets.connect(URL % port, subprotocols=["vrl"], ping_interval=None,
                                  max_size=None, open_timeout=WAIT, close_timeout=WAIT,
                                  create_protocol=CountingProtocol, **kw)
    assert ws.subprotocol == "vrl", ws.subprotocol
    await ws.send(b"CR:hello")
    confirm = await asyncio.wait_for(ws.recv(), WAIT)
    assert confirm == b"CC:hello", confirm
    return ws


async def echo(ws, data):
    await ws.send(data)
    got = await asyncio.wait_for(ws.recv(), WAIT)
    if isinstance(data, list):
        data = b"".join(data)
    assert got == data, (len(got), len(data))


async def mode_messages(port):
    ws = await open_session(port)
    # An empty message delivers nothing and keeps the connection: the next
    # echo is the marker.
    await ws.send(b"")
    await echo(ws, b"marker-after-empty")
    for i, n in enumerate([1, 125, 126, 127, 65535, 65536, 1 << 20]):
        await echo(ws, pattern(n, i))
    # Fragmented messages come back as one message.
    await echo(ws, [pattern(1000, 1), pattern(70000, 2), pattern(10, 3)])
    await echo(ws, [b"a", b"b"])
    # Text is never echoed: the next thing back is the binary marker.
    await ws.send("hello text \x01\x1b[31m %s %n")
    await ws.send("x" * 600)
    await echo(ws, b"marker-after-text")
    # Every ping is answered with a pong carrying its payload.
    for payload in [b"", b"ab", b"abcd", b"0123456789", bytes(125)]:
        waiter = await ws.ping(payload)
        await asyncio.wait_for(waiter, WAIT)
    await echo(ws, b"still-open")
    await ws.close()
    # 1005: the server answered our close with a close of its own (no code).
    assert ws.close_code == 1005, ws.close_code
    print("OK")


async def mode_idle(port, seconds):
    ws = await open_session(port)
    await asyncio.sleep(float(seconds))
    await echo(ws, b"after-idle")
    pings = ws.received_pings
    print("PINGS %d FIRST %s" % (len(pings), pings[0].hex() if pings else "-"))
    await ws.close()
    print("OK")


def raw_handshake(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Before connecting, so that the window stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(WAIT)
    s.connect(("127.0.0.1", port))
    key = "dGhlIHNhbXBsZSBub25jZQ=="
    s.sendall(("GET /1.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
               "Sec-WebSocket-Protocol: vrl\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        c = s.recv(1)
        assert c, "closed during handshake"
        head += c
    assert head.startswith(b"HTTP/1.1 101"), head
    assert b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head, head
    return s


def read_until_closed(s):
    """Reads (and ignores) everything until the server closes; answers nothing."""
    s.settimeout(WAIT * 4)
    total = 0
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            return total
        if not b:
            return total
        total += len(b)


def masked_frame(opcode, payload):
    key = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    if not n:
        return head + key
    # XOR as one big number: fast enough for messages of many MiB.
    stream = (key * (n // 4 + 1))[:n]
    masked = int.from_bytes(payload, "big") ^ int.from_bytes(stream, "big")
    return head + key + masked.to_bytes(n, "big")


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        b = s.recv(min(n - len(out), 1 << 20))
        assert b, "closed after %d of %d bytes" % (len(out), n)
        out += b
    return bytes(out)


def read_frame_head(s):
    """Reads an unmasked server frame header: (FIN and opcode byte, length)."""
    b0, b1 = recv_exact(s, 2)
    assert not b1 & 0x80, "server frames are not masked"
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    return b0, n


def mode_silent(port):
    """Connects, then never answers a ping: the keep-alive must end it."""
    s = raw_handshake(port)
    s.sendall(masked_frame(2, b"CR:hello"))
    read_until_closed(s)
    print("OK")


def mode_noconnect(port):
    """Upgrades, then never sends the connect request: the setup timer ends it."""
    s = raw_handshake(port)
    read_until_closed(s)
    print("OK")


def mode_raw(port, hexbytes):
    """Connects, then sends the given bytes as they are and waits for the close."""
    s = raw_handshake(port)
    s.sendall(masked_frame(2, b"CR:hello"))
    s.sendall(bytes.fromhex(hexbytes))
    read_until_closed(s)
    print("OK")


def mode_closemidframe(port, size):
    """Sends a large message and reads only the start of its echo, so the
    server's write waits on a full socket; then sends a close. The rest of
    the echo must come whole, then the server's close, then the end."""
    size = int(size)
    s = raw_handshake(port, rcvbuf=65536)
    s.sendall(masked_frame(2, b"CR:hello"))
    assert read_frame_head(s) == (0x82, 8)
    assert recv_exact(s, 8) == b"CC:hello"
    payload = pattern(size, 9)
    s.sendall(masked_frame(2, payload))
    assert read_frame_head(s) == (0x82, size)
    first = recv_exact(s, 1024)
    s.sendall(masked_frame(8, struct.pack("!H", 1000)))
    assert first + recv_exact(s, size - 1024) == payload, "echo corrupted"
    b0, n = read_frame_head(s)
    assert b0 == 0x88, "expected the close answer, got 0x%02x" % b0
    recv_exact(s, n)
    assert s.recv(1) == b"", "data after the close"
    print("OK")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if mode == "messages":
        asyncio.run(mode_messages(port))
    elif mode == "idle":
        asyncio.run(mode_idle(port, args[0]))
    elif mode == "silent":
        mode_silent(port)
    elif mode == "noconnect":
        mode_noconnect(port)
    elif mode == "raw":
        mode_raw(port, args[0])
    elif mode == "closemidframe":
        mode_closemidframe(port, args[0])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
