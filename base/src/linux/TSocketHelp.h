// Socket and proxy connect helpers of the network service.
//
// All of them block the calling thread and work on sockets that are already
// non-blocking: every wait goes through poll with the caller's time limit
// (T_SOCKET_WAIT_FOREVER waits without limit). Ports are passed as int and
// used as 16-bit values. Failures are logged.
//
// The proxy helpers connect the socket to the proxy and open a TCP tunnel
// to host:port through it, all within one time limit. They never read past
// the proxy's answer: whatever the far end sends right after it stays in the
// socket for its reader. Host, user and password texts holding control
// characters are refused before anything is sent. On failure the socket
// stays open and the caller closes it.
#pragma once

#include <cstdint>

#include "TDefs.h"

struct sockaddr_in;

constexpr unsigned T_SOCKET_WAIT_FOREVER = 0xFFFFFFFFu;

// The IPv4 address of host in network byte order: 0 for a null host (every
// local address), the address itself for a dotted text, else the first one
// that name resolution gives; 0xFFFFFFFF when neither works.
T_EXPORT_C uint32_t TInetAddress(const char* host);

// Connects the socket to host:port within timeout_ms. 1 connected (the
// socket then has TCP_NODELAY), 0 failed: errno then holds the reason
// (ETIMEDOUT when the time ran out, ECONNREFUSED for a closed port).
T_EXPORT_C int TSocketConnect(int socket, const char* host, int port, unsigned timeout_ms);

// Wait until the socket is readable or writable (an error or hang-up counts
// as ready, the next read or write tells which). 1 ready, 0 timed out
// (errno ETIMEDOUT), -1 error (errno set).
T_EXPORT_C int TSockWaitRead(int socket, unsigned timeout_ms);
T_EXPORT_C int TSockWaitWrite(int socket, unsigned timeout_ms);

// Tunnel through an HTTP proxy (CONNECT, with Basic authentication when
// user is not empty; a null password counts as empty). 1 when the proxy
// answers with a 2xx status, else 0.
T_EXPORT_C int TProxyHttpConnect(int socket, const char* proxy_host, int proxy_port,
                                 const char* user, const char* password,
                                 const char* host, int port, unsigned timeout_ms);

// Tunnel through a SOCKS4 proxy. host is resolved here and sent as an IPv4
// address; user is the user id (password is not used). 1 when the proxy
// grants the request (90), else 0.
T_EXPORT_C int TProxySocks4Connect(int socket, const char* proxy_host, int proxy_port,
                                   const char* user, const char* password,
                                   const char* host, int port, unsigned timeout_ms);

// Tunnel through a SOCKS5 proxy, with user/password authentication when
// user is not empty; host is sent as a domain name (at most 255 bytes, as
// are user and password). 1 when the proxy reports success, else 0.
T_EXPORT_C int TProxySocks5Connect(int socket, const char* proxy_host, int proxy_port,
                                   const char* user, const char* password,
                                   const char* host, int port, unsigned timeout_ms);

// Socket creation for the library itself; every socket is close-on-exec so
// that no child process inherits a connection.

// A new IPv4 TCP socket, non-blocking when nonblock is not 0; -1 on failure.
int TSocketOpenTcp(int nonblock);
// Accepts a connection as a non-blocking socket with TCP_NODELAY; peer (may
// be null) receives the peer's address. -1 on failure (errno set).
int TSocketAccept(int listener, sockaddr_in* peer);
// A connected pair of local stream sockets, both non-blocking; 0, or -1.
int TSocketPair(int fds[2]);
// Turns Nagle's algorithm off: every message goes out at once. 0, or -1.
int TSocketSetNoDelay(int socket);
