#!/usr/bin/python3
"""An MCS terminal of our own over WebSocket, for the end-to-end tests.

Usage: mcs_client.py <mode> <port>

Speaks the connect PDUs (Connect-Request-X, Connect-Response-X) and the
domain PDUs to the host under test. Modes:
  session    joins channel 7, sends uniform data "hello from py" on it and
             waits for the host's answer "hello from host" (an indication);
  forged     joins as a user of another node: the host ends the connection;
  truncated  sends a join request cut short: the host ends the connection.
Prints "OK" as its last line on success; any failure raises. Every wait is
bounded.
"""
import asyncio
import struct
import sys

import websockets

WAIT = 30
URL = "ws://127.0.0.1:%d/1.ws"

CJRQ, CJCF, SDRQ, SDIN = 14, 15, 25, 26
FLAG_END, FLAG_BEGIN, FLAG_UNIFORM = 0x01, 0x02, 0x04


def text(s):
    b = s.encode() + b"\0"
    return struct.pack(">I", len(b)) + b


def connect_request(domain, node_type=4):
    return (bytes([105]) + text("py") + text(domain) + bytes([1]) +
            struct.pack("<I", 0) + struct.pack("<I", node_type))


def read_response(pdu):
    assert pdu[0] == 106, pdu[:1]
    result, _connect_id, n = struct.unpack_from("<iII", pdu, 1)
    (node_id,) = struct.unpack_from("<I", pdu, 13 + n)
    return result, node_id


def cjrq(initiator, channel):
    return struct.pack("<BII", CJRQ, initiator, channel)


def sdrq(initiator, channel, data, flags):
    return struct.pack("<BIIB", SDRQ, initiator, channel, flags) + data


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), WAIT)


async def open_session(port):
    ws = await websockets.connect(URL % port, subprotocols=["vrl"], ping_interval=None,
                                  max_size=None, open_timeout=WAIT, close_timeout=WAIT)
    await ws.send(connect_request("conf"))
    result, node_id = read_response(await recv(ws))
    assert result == 0, result
    assert node_id & 0xFFFF0, hex(node_id)
    print("NODE %x" % node_id, flush=True)
    return ws, node_id


async def expect_closed(ws):
    try:
        while True:
            await recv(ws)
    except websockets.ConnectionClosed:
        return


async def mode_session(port):
    ws, node = await open_session(port)
    user = node | 1
    await ws.send(cjrq(user, 7))
    cf = await recv(ws)
    assert cf[0] == CJCF, cf
    result, initiator, channel = struct.unpack_from("<iII", cf, 1)
    assert (result, initiator, channel) == (0, user, 7), (result, initiator, channel)
    await ws.send(sdrq(user, 7, b"hello from py", FLAG_BEGIN | FLAG_END | FLAG_UNIFORM))
    while True:
        pdu = await recv(ws)
        if pdu[0] != SDIN:
            continue
        _init, channel, flags = struct.unpack_from("<IIB", pdu, 1)
        assert channel == 7
        assert pdu[10:] == b"hello from host", pdu[10:]
        break
    await ws.close()


async def mode_forged(port):
    ws, node = await open_session(port)
    await ws.send(cjrq((node + 0x10) | 1, 7))
    await expect_closed(ws)


async def mode_truncated(port):
    ws, node = await open_session(port)
    await ws.send(bytes([CJRQ, 1, 0]))
    await expect_closed(ws)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    asyncio.run(asyncio.wait_for(globals()["mode_" + mode](port), 3 * WAIT))
    print("OK", flush=True)


if __name__ == "__main__":
    main()
