// Name resolution, connect with a time limit, waits and socket creation.
#include "TSocketHelp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "TDebug.h"
#include "TPlatform.h"
#include "TSocketInternal.h"

namespace tsock {

// Turns blocking calls with a time limit into loops of poll and retried system calls. A caller
// starts one Deadline and passes it down, so the steps of an exchange draw on the same allowance
// rather than each getting a fresh one. Connect, SendAll and RecvExact ask it for the time left
// before each wait, and those waits end in Wait, the one place that calls poll. Failures travel in
// errno, which is why code that logs saves the value first and puts it back afterwards.
Deadline::Deadline(unsigned timeout_ms) : start(CurrentTick()), limit(timeout_ms) {}

unsigned Deadline::Remaining() const
{
    // Tested before any arithmetic, since the forever value would otherwise count down like an
    // ordinary limit of about 49 days.
    if (limit == T_SOCKET_WAIT_FOREVER)
        return T_SOCKET_WAIT_FOREVER;
    // Unsigned subtraction stays right when the tick wraps: start 0xFFFFFFF0 and now 0x10 give 32
    // ms elapsed, so a limit of 100 leaves 68.
    uint32_t elapsed = CurrentTick() - start;
    return elapsed >= limit ? 0 : limit - elapsed;
}

int Wait(int fd, short events, unsigned timeout_ms)
{
    // poll skips a negative descriptor: it would look like a time-out, or
    // never return without a limit.
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    Deadline deadline(timeout_ms);
    for (;;) {
        unsigned left = deadline.Remaining();
        // poll takes a signed int. A limit of 3000000000 ms is cut to 2147483647 for the first
        // poll, and the loop waits for the rest. With 0 left, poll still checks readiness once
        // without blocking.
        int ms = left == T_SOCKET_WAIT_FOREVER ? -1 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0) {
            // A limit above INT_MAX ms takes more than one poll.
            if (deadline.Remaining() > 0)
                continue;
            errno = ETIMEDOUT;
            return 0;
        }
        // poll reports a descriptor that is not open as an event, not as a failure, so without
        // this test it would pass for ready.
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        return 1;
    }
}

int Connect(int fd, const char* host, int port, const Deadline& deadline)
{
    // The deadline is already running here, so time spent on the lookup comes off what is left for
    // the connection.
    uint32_t address = TInetAddress(host);
    if (address == 0xFFFFFFFFu) {
        T_LOGI("%s can't be resolved.", TDebugSafeText(host).c_str());
        errno = EHOSTUNREACH;
        return 0;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The cast keeps the low 16 bits: 65616 becomes 80. The log line below applies the same cast,
    // so it shows the port really used.
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
    T_LOGI("Socket connecting to %s:%d ...", dotted, static_cast<uint16_t>(port));

    int error = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        error = errno;
        // A socket that is already connected counts as success and still gets TCP_NODELAY below.
        if (error == EISCONN) {
            error = 0;
        } else if (error == EINPROGRESS || error == EALREADY || error == EINTR) {
            // Writable means finished, not connected: SO_ERROR tells which.
            int ready = Wait(fd, POLLOUT, deadline.Remaining());
            if (ready > 0) {
                socklen_t len = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                    error = errno;
            } else {
                // Wait has set errno on both of its failing results, ETIMEDOUT when the time ran
                // out or the poll error, so one assignment covers them.
                error = errno;
            }
        }
    }
    if (error != 0) {
        T_LOGI("Connect failed, error=%d", error);
        // Set after the log call, which may change errno itself.
        errno = error;
        return 0;
    }
    TSocketSetNoDelay(fd);
    T_LOGI("Connected.");
    return 1;
}

bool SendAll(int fd, const void* data, size_t size, const Deadline& deadline)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE that would end
        // the process. send may take only part: of 10000 bytes it accepts 6000, then p moves on
        // and the next round offers 4000.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is consulted only when the socket is full; a send that finds room never
            // checks the time.
            if (Wait(fd, POLLOUT, deadline.Remaining()) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

bool RecvExact(int fd, void* data, size_t size, const Deadline& deadline, size_t* got)
{
    char* p = static_cast<char*>(data);
    size_t have = 0;
    bool ok = true;
    while (have < size) {
        // Waiting first keeps recv from blocking on a blocking socket. A size of 0 skips the loop
        // and succeeds without touching the socket.
        if (TSockWaitRead(fd, deadline.Remaining()) <= 0) {
            ok = false;
            break;
        }
        ssize_t n = recv(fd, p + have, size - have, 0);
        if (n > 0) {
            have += static_cast<size_t>(n);
            continue;
        }
        // Readiness is only a hint, so an empty read goes back to waiting with the time that
        // remains.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // recv returns 0 for an orderly close and leaves errno alone; this gives the caller a
        // reason instead of a stale value.
        if (n == 0)
            errno = ECONNRESET;
        ok = false;
        break;
    }
    if (got)
        *got = have;
    return ok;
}

bool IsCleanText(const char* text)
{
    // Read as unsigned, because bytes from 0x80 up, as in UTF-8 text, would be negative in a
    // signed char and fail the test below 0x20. text must not be null.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

}  // namespace tsock

using namespace tsock;

uint32_t TInetAddress(const char* host)
{
    if (!host)
        return 0;
    in_addr a{};
    if (inet_pton(AF_INET, host, &a) == 1)
        return a.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return 0xFFFFFFFFu;
    uint32_t address = 0xFFFFFFFFu;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(found);
    return address;
}

int TSocketConnect(int socket, const char* host, int port, unsigned timeout_ms)
{
    return Connect(socket, host, port, Deadline(timeout_ms));
}

static int WaitLogged(int fd, short events, unsigned timeout_ms)
{
    int r = Wait(fd, events, timeout_ms);
    if (r <= 0) {
        // Logging may overwrite errno, and callers rely on it to tell a time-out from an error.
        int error = errno;
        T_LOGE("socket error %u", static_cast<unsigned>(error));
        errno = error;
    }
    return r;
}

int TSockWaitRead(int socket, unsigned timeout_ms)
{
    return WaitLogged(socket, POLLIN, timeout_ms);
}

int TSockWaitWrite(int socket, unsigned timeout_ms)
{
    return WaitLogged(socket, POLLOUT, timeout_ms);
}

int TSocketOpenTcp(int nonblock)
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
}

int TSocketAccept(int listener, sockaddr_in* peer)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // On Linux the new socket does not inherit the listener's non-blocking mode, so it is
    // requested here. Setting both flags in the call leaves no moment in which a child process
    // could inherit the descriptor.
    int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return -1;
    // The result is ignored: a connection that keeps Nagle's algorithm is still usable.
    TSocketSetNoDelay(fd);
    if (peer)
        *peer = from;
    return fd;
}

int TSocketPair(int fds[2])
{
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0 ? 0 : -1;
}

int TSocketSetNoDelay(int socket)
{
    int on = 1;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : -1;
}
