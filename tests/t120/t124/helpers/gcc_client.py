#!/usr/bin/python3
"""A conference client of our own over WebSocket, for the conference tests.

Usage: gcc_client.py <port>
       gcc_client.py registry <top port> <child port> <second child port>

Speaks the wire forms directly: the MCS connect request (type 105) carrying a
conference create or join request, read back as the MCS connect response
(106) carrying the conference response. The registry mode creates a
conference with registry entries on the top and joins it through each
server, checking the entries that every answer carries. Prints one "RESULT ..." line per
request and "OK" last; any mismatch raises and exits non-zero. Every wait is
bounded.
"""
import asyncio
import struct
import sys

import websockets

WAIT = 30
URL = "ws://127.0.0.1:%d/1.ws"
TOP = 0x100000


def octets(text):
    # Big-endian length, the text with its NUL; empty for no text.
    if not text:
        return struct.pack(">I", 0)
    b = text.encode() + b"\0"
    return struct.pack(">I", len(b)) + b


def block(data):
    return struct.pack("<I", len(data)) + data


def texts(name, password, user, note):
    return octets(name) + octets(password) + octets(user) + octets(note)


def entries(items):
    return struct.pack("<I", len(items)) + b"".join(struct.pack("<III", *e) for e in items)


def ccrq(name, password, user, registry=()):
    # Registry, texts, flags, conference data, user data.
    return bytes([101]) + entries(registry) + texts(name, password, user, "py") + \
        struct.pack("<I", 0) + block(b"conf-data") + block(b"")


def cjrq(name, password, user):
    return bytes([103]) + texts(name, password, user, "py") + block(b"")


def connect_request(domain, user_data):
    return bytes([105]) + octets("py") + octets(domain) + bytes([1]) + block(user_data) + \
        struct.pack("<I", 4)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        assert self.at + n <= len(self.data), "short PDU"
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def block(self):
        return self.take(self.u32())

    def octets(self):
        n = struct.unpack(">I", self.take(4))[0]
        return self.take(n)


def read_response(message):
    r = Reader(message)
    assert r.u8() == 106
    mcs_result = r.i32()
    r.u32()  # called connect id
    user_data = r.block()
    node = r.u32()
    gcc = None
    if user_data:
        g = Reader(user_data)
        kind = g.u8()
        assert kind in (102, 104), kind
        gcc = {"type": kind, "node": g.u32(), "top": g.u32(), "result": g.i32(), "user": g.block()}
        if kind == 104:
            count = g.u32()
            assert count <= len(user_data) // 12, count
            gcc["registry"] = [struct.unpack("<III", g.take(12)) for _ in range(count)]
            gcc["data"] = g.block()
            gcc["password"] = g.octets().rstrip(b"\0").decode()
    return mcs_result, node, gcc


async def request(port, domain, pdu):
    ws = await websockets.connect(URL % port, subprotocols=["vrl"], ping_interval=None,
                                  open_timeout=WAIT, close_timeout=WAIT)
    await ws.send(connect_request(domain, pdu))
    answer = await asyncio.wait_for(ws.recv(), WAIT)
    return ws, read_response(answer)


async def main(port):
    keep = []
    # The creator: the new conference's top is the server's own user, and the
    # caller is the first terminal below it.
    ws, (result, node, gcc) = await request(port, "Room", ccrq("Room", "pw", "alice"))
    print("RESULT create", result, flush=True)
    assert result == 0 and gcc["result"] == 0, (result, gcc)
    assert node == TOP | 0x10, hex(node)
    assert gcc["node"] == TOP | 1 and gcc["top"] == TOP | 1, gcc
    keep.append(ws)

    ws, (result, node, gcc) = await request(port, "Room", cjrq("Room", "pw", "bob"))
    print("RESULT join", result, flush=True)
    assert result == 0 and gcc["password"] == "pw" and gcc["data"] == b"conf-data", gcc
    keep.append(ws)

    ws, (result, node, gcc) = await request(port, "Room", cjrq("Room", "wrong", "carol"))
    print("RESULT bad-password", result, flush=True)
    assert result == 100 and gcc["result"] == 100 and gcc["password"] == "", gcc
    await ws.close()

    ws, (result, node, gcc) = await request(port, "Nothing", cjrq("Nothing", "", "dave"))
    print("RESULT missing", result, flush=True)
    assert result == 10001, result
    await ws.close()

    for ws in keep:
        await ws.close()
    print("OK", flush=True)


async def registry(top, child, second):
    # Two channels and a token to assign, a channel given, the conference kind.
    asked = [(1, 1, 0), (1, 2, 0), (2, 1, 0), (1, 3, 20000), (3, 1, 7)]
    want = [(1, 1, 16384), (1, 2, 16385), (2, 1, 16384), (1, 3, 20000), (3, 1, 7)]
    keep = []
    ws, (result, node, gcc) = await request(top, "Reg", ccrq("Reg", "", "alice", asked))
    print("RESULT create", result, flush=True)
    assert result == 0 and gcc["result"] == 0, (result, gcc)
    keep.append(ws)
    # Taken ids refuse a create as a whole.
    ws, (result, node, gcc) = await request(top, "Bad", ccrq("Bad", "", "eve", [(1, 1, 20000), (1, 2, 20000)]))
    print("RESULT taken", result, flush=True)
    assert result == 10005 and gcc["result"] == 10005, (result, gcc)
    await ws.close()
    for port, user in ((top, "bob"), (child, "carol"), (second, "dave")):
        ws, (result, node, gcc) = await request(port, "Reg", cjrq("Reg", "", user))
        print("RESULT join", port, result, flush=True)
        assert result == 0 and gcc["result"] == 0, (result, gcc)
        assert gcc["registry"] == want, gcc["registry"]
        keep.append(ws)
    print("JOINED", flush=True)
    # Held until the test has read every server's registry.
    sys.stdin.readline()
    for ws in keep:
        await ws.close()
    print("OK", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "registry":
        asyncio.run(asyncio.wait_for(registry(*map(int, sys.argv[2:5])), 8 * WAIT))
    else:
        asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 4 * WAIT))
