// Pieces the socket and proxy helpers share; not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tsock {

// One time limit for a whole exchange, on the monotonic tick.
class Deadline {
public:
    explicit Deadline(unsigned timeout_ms);
    // Milliseconds left (0 once expired); T_SOCKET_WAIT_FOREVER without limit.
    unsigned Remaining() const;

private:
    uint32_t start;
    unsigned limit;
};

// poll on one descriptor for POLLIN or POLLOUT: 1 ready, 0 time-out (errno
// ETIMEDOUT), -1 error. Retries after signals with the time that is left.
int Wait(int fd, short events, unsigned timeout_ms);

// Connects within the deadline; the public TSocketConnect with its logs.
int Connect(int fd, const char* host, int port, const Deadline& deadline);

// Sends all bytes, waiting for room when the socket is full. false on an
// error, a closed peer or when the time runs out.
bool SendAll(int fd, const void* data, size_t size, const Deadline& deadline);

// Receives exactly size bytes, waiting for each piece. false on an error, a
// closed peer or when the time runs out; *got (may be null) tells how many
// bytes came.
bool RecvExact(int fd, void* data, size_t size, const Deadline& deadline, size_t* got);

// True when text holds no control character (below 0x20, or 0x7F).
bool IsCleanText(const char* text);

// The readers of the proxies' answers, on a socket that has sent its
// request: 1 when the answer grants the tunnel, else 0 (logged). Each takes
// the answer and nothing after it, so the tunnel's first bytes stay in the
// socket. HTTP: the reply header up to its empty line (at most 2048 bytes)
// with a 2xx status. SOCKS4: the 8-byte reply with status 90. SOCKS5: the
// reply to the connect command with its bound address and port, reply 0.
int ReadHttpReply(int fd, const Deadline& deadline);
int ReadSocks4Reply(int fd, const Deadline& deadline);
int ReadSocks5Reply(int fd, const Deadline& deadline);

}  // namespace tsock
