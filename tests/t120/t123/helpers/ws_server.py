#!/usr/bin/python3
"""WebSocket server peers for the client connector tests.

Usage: ws_server.py <mode>

Listens on an ephemeral port of 127.0.0.1, prints "PORT <n>" and serves
until its standard input closes. Modes:
  echo      a real WebSocket server with sub-protocol "vrl" that echoes every
            binary message (the connect request comes back as the confirm);
            it checks the key and refuses unmasked client frames, and it
            refuses requests without Host or for another path
  status400 answers every request with 400
  noproto   a real WebSocket server that names no sub-protocol
  badaccept answers 101 and "vrl" but with a wrong accept key
  silent    accepts and never answers
  closing   completes the handshake, then closes at once
Events the test checks are printed as lines ("REQ <path> host=<0|1>",
"MSG <size>", "CLOSED <code>").
"""
import asyncio
import sys

import websockets


def log(*parts):
    print(*parts, flush=True)


async def check_request(path, headers):
    log("REQ %s host=%d" % (path, 1 if headers.get("Host") else 0))
    if path != "/1.ws" or not headers.get("Host"):
        return (400, [], b"bad request\n")
    return None


async def echo_handler(ws, path=None):
    try:
        async for msg in ws:
            log("MSG %d" % len(msg))
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass  # a client that gives up on the handshake answer just goes
    finally:
        log("CLOSED %s" % ws.close_code)


async def raw_server(answer):
    async def handle(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            if answer is not None:
                writer.write(answer)
                await writer.drain()
            await reader.read()  # until the client goes
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()
    return await asyncio.start_server(handle, "127.0.0.1", 0)


async def wait_stdin_closed():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.buffer.read)


async def main(mode):
    common = dict(ping_interval=None, max_size=None, process_request=check_request)
    if mode == "echo":
        server = await websockets.serve(echo_handler, "127.0.0.1", 0,
                                        subprotocols=["vrl"], **common)
    elif mode == "noproto":
        server = await websockets.serve(echo_handler, "127.0.0.1", 0, **common)
    elif mode == "closing":
        async def close_at_once(ws, path=None):
            await ws.close()
        server = await websockets.serve(close_at_once, "127.0.0.1", 0,
                                        subprotocols=["vrl"], **common)
    elif mode == "status400":
        server = await raw_server(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
    elif mode == "badaccept":
        server = await raw_server(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  b"Connection: Upgrade\r\n"
                                  b"Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
                                  b"Sec-WebSocket-Protocol: vrl\r\n\r\n")
    elif mode == "silent":
        server = await raw_server(None)
    else:
        raise SystemExit("unknown mode " + mode)
    port = server.sockets[0].getsockname()[1]
    log("PORT %d" % port)
    await wait_stdin_closed()
    server.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
