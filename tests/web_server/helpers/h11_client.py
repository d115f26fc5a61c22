"""A strict HTTP/1.1 client (h11) against the web server.

Usage: h11_client.py PORT

On one connection: GET, HEAD, GET again (keep-alive reuse), each answer
checked by h11's framing rules; then an HTTP/1.0 request, whose answer must
end the connection. Exit status 0 when every check holds.
"""
import socket
import sys

import h11


def exchange(sock, conn, method, target, headers):
    data = conn.send(h11.Request(method=method, target=target, headers=headers))
    sock.sendall(data + conn.send(h11.EndOfMessage()))
    response = None
    body = b""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            data = sock.recv(65536)
            conn.receive_data(data)
            continue
        if isinstance(event, h11.Response):
            response = event
        elif isinstance(event, h11.Data):
            body += event.data
        elif isinstance(event, h11.EndOfMessage):
            return response, body
        elif isinstance(event, h11.ConnectionClosed):
            raise SystemExit("connection closed before the answer ended")


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    conn = h11.Connection(h11.CLIENT)
    host = [("Host", "127.0.0.1")]
    r, body = exchange(sock, conn, "GET", "/missing.html", host)
    assert r.status_code == 404, r
    assert len(body) > 0
    conn.start_next_cycle()
    r, body = exchange(sock, conn, "HEAD", "/missing.html", host)
    assert r.status_code == 404, r
    assert body == b"", body
    conn.start_next_cycle()
    r, body = exchange(sock, conn, "GET", "/again.html", host)
    assert r.status_code == 404
    conn.start_next_cycle()
    sock.close()

    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(b"GET /old.html HTTP/1.0\r\n\r\n")
    conn = h11.Connection(h11.CLIENT)
    conn.send(h11.Request(method="GET", target="/old.html", headers=[("Host", "x")]))
    conn.send(h11.EndOfMessage())
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            conn.receive_data(sock.recv(65536))
            continue
        if isinstance(event, h11.Response):
            assert event.status_code == 404
        if isinstance(event, h11.EndOfMessage):
            break
    assert conn.their_state is h11.MUST_CLOSE, conn.their_state
    assert sock.recv(1) == b"", "the server kept an HTTP/1.0 connection"
    print("h11 checks passed")


if __name__ == "__main__":
    main()
