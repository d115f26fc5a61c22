// Name resolution, connect with a time limit, waits and socket creation.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "TSocketHelp.h"
#include "base/linux/helpers/SockTestKit.h"

using namespace socktest;

namespace {

// Gives the address in network byte order, the form held in s_addr, so it can be compared directly
// with resolver results and socket addresses. Ip(127, 0, 0, 1) builds 0x7F000001, which htonl
// stores as the bytes 7F 00 00 01.
uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return htonl(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                 static_cast<uint32_t>(c) << 8 | d);
}

// FD_CLOEXEC has to be asked for with F_GETFD and O_NONBLOCK with F_GETFL. A failed fcntl returns
// -1, which has every bit set, so without the sign test a bad descriptor would seem to carry the
// flag. Failure reads as false, so check the descriptor before expecting a flag to be absent.
bool HasFlag(int fd, int cmd, int flag)
{
    int v = fcntl(fd, cmd);
    return v >= 0 && (v & flag) != 0;
}

int NoDelay(int fd)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0)
        return -1;
    return v;
}

// Owns one descriptor and closes it at scope end, also when a failed ASSERT returns early. A
// negative number means nothing is owned. Copying is ruled out because two owners would close the
// same number twice.
struct Fd {
    int fd;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    operator int() const { return fd; }
};

// Raises the descriptor limit so that numbers above 1024 can be used; false
// when the hard limit does not allow it.
bool AllowDescriptor(int fd)
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return false;
    // The limit is one more than the highest usable number, so descriptor 1600 needs a limit of at
    // least 1601.
    if (r.rlim_cur > static_cast<rlim_t>(fd))
        return true;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max <= static_cast<rlim_t>(fd))
        return false;
    // Moves just the soft limit, which needs no privilege up to the hard one. The new limit stays
    // in force for later tests in this process.
    r.rlim_cur = static_cast<rlim_t>(fd) + 1;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace

TEST(TInetAddress, NullDottedNamesAndFailures)
{
    struct Case {
        const char* host;
        uint32_t expect;
    } cases[] = {
        {nullptr, 0},
        {"127.0.0.1", Ip(127, 0, 0, 1)},
        {"10.20.30.40", Ip(10, 20, 30, 40)},
        {"0.0.0.0", 0},
        {"localhost", Ip(127, 0, 0, 1)},
        {"no-such-host.invalid", 0xFFFFFFFFu},
        {"", 0xFFFFFFFFu},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TInetAddress(c.host), c.expect) << (c.host ? c.host : "(null)");
}

TEST(TSocketConnect, ConnectsToAListeningPortWithNoDelay)
{
    struct Case {
        const char* host;
        unsigned timeout;
    } cases[] = {
        {"127.0.0.1", 5000},
        {"localhost", T_SOCKET_WAIT_FOREVER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        uint16_t port = 0;
        Fd listener(ListenLoopback(4, &port));
        Fd fd(TSocketOpenTcp(1));
        ASSERT_GE(fd, 0);
        // The kernel completes the handshake from the listener's backlog, so this succeeds before
        // the same thread gets to accept.
        ASSERT_EQ(TSocketConnect(fd, c.host, port, c.timeout), 1);
        EXPECT_EQ(NoDelay(fd), 1);
        ASSERT_TRUE(WaitFd(listener, POLLIN));
        Fd server(accept(listener, nullptr, nullptr));
        ASSERT_GE(server, 0);
        ASSERT_TRUE(SendAllBlocking(fd, "ping"));
        EXPECT_EQ(ReadSome(server, 4), "ping");
    }
}

TEST(TSocketConnect, RefusedUnresolvableAndTimedOutAreFailures)
{
    {
        SCOPED_TRACE("closed port");
        Fd fd(TSocketOpenTcp(1));
        // Cleared so that an ECONNREFUSED left by an earlier call cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(TSocketConnect(fd, "127.0.0.1", UnusedPort(), 5000), 0);
        EXPECT_EQ(errno, ECONNREFUSED);
        // The socket stays open for the caller to close.
        EXPECT_TRUE(HasFlag(fd, F_GETFD, FD_CLOEXEC));
    }
    {
        SCOPED_TRACE("unresolvable host");
        Fd fd(TSocketOpenTcp(1));
        EXPECT_EQ(TSocketConnect(fd, "no-such-host.invalid", 80, 5000), 0);
    }
    {
        SCOPED_TRACE("nobody answers");
        // A listener whose backlog is full drops further handshakes, so a
        // connect to it stays in progress until its time runs out.
        uint16_t port = 0;
        Fd listener(ListenLoopback(0, &port));
        std::vector<std::unique_ptr<Fd>> clients;
        bool timed_out = false;
        // How many connections fit a backlog of 0 is up to the kernel, and early attempts may
        // succeed. Nothing accepts them, so they fill the queue until one attempt runs into its
        // 100 ms limit.
        for (int i = 0; i < 16 && !timed_out; ++i) {
            clients.push_back(std::make_unique<Fd>(TSocketOpenTcp(1)));
            errno = 0;
            if (TSocketConnect(*clients.back(), "127.0.0.1", port, 100) == 0) {
                EXPECT_EQ(errno, ETIMEDOUT);
                timed_out = true;
            }
        }
        EXPECT_TRUE(timed_out);
    }
}

// The waits have three results: 1 when ready, 0 when the time runs out, with errno set to
// ETIMEDOUT, and -1 when the descriptor cannot be waited on.
TEST(TSockWait, ReadyTimedOutAndError)
{
    int pair[2];
    ASSERT_EQ(TSocketPair(pair), 0);
    Fd a(pair[0]), b(pair[1]);

    errno = 0;
    EXPECT_EQ(TSockWaitRead(a, 20), 0);
    EXPECT_EQ(errno, ETIMEDOUT);
    // A limit of 0 asks for the present state without waiting, and a fresh socket has room to
    // send.
    EXPECT_EQ(TSockWaitWrite(a, 0), 1);

    ASSERT_TRUE(SendAllBlocking(b, "x"));
    EXPECT_EQ(TSockWaitRead(a, T_SOCKET_WAIT_FOREVER), 1);

    // A full send buffer is not writable until the peer reads.
    std::string block(4096, 'z');
    // Ends only because the pair is non-blocking: with nobody reading, a blocking send would hang
    // here once the buffer is full.
    while (send(a, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
    }
    // Reads the errno of the last send, so no other call may come between.
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(TSockWaitWrite(a, 20), 0);
    char sink[65536];
    while (recv(b, sink, sizeof sink, 0) > 0) {
    }
    EXPECT_EQ(TSockWaitWrite(a, 5000), 1);

    // A closed peer counts as readable: the read then reports the end.
    while (recv(a, sink, sizeof sink, 0) > 0) {
    }
    // The loop above has also taken the "x" sent earlier. Left in place, it would make the final
    // recv return 1 instead of 0.
    close(b.fd);
    // Stops the destructor from closing this number again, since it may by then belong to another
    // descriptor.
    b.fd = -1;
    EXPECT_EQ(TSockWaitRead(a, 5000), 1);
    EXPECT_EQ(recv(a, sink, sizeof sink, 0), 0);

    // Yields a number that was just valid and is now closed, which must be reported as an error
    // and not as a timeout.
    int gone = dup(a);
    close(gone);
    EXPECT_EQ(TSockWaitRead(gone, 10), -1);
    EXPECT_EQ(TSockWaitWrite(gone, 10), -1);
    // No descriptor at all (a failed socket call) is an error, not a wait
    // (without a limit that wait would never end).
    errno = 0;
    EXPECT_EQ(TSockWaitRead(-1, 10), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(TSockWaitWrite(-1, 10), -1);
}

TEST(TSockWait, DescriptorsAbove1024)
{
    // An fd_set for select has room for descriptors 0 to 1023 only, so a wait built on it could
    // not handle this number.
    const int high = 1500;
    if (!AllowDescriptor(high + 100))
        GTEST_SKIP() << "the descriptor limit cannot be raised above " << high;
    uint16_t port = 0;
    Fd listener(ListenLoopback(4, &port));
    Fd low(TSocketOpenTcp(1));
    ASSERT_GE(low, 0);
    // dup2 forces the exact number. Both numbers refer to one socket, so connecting through the
    // high one uses the non-blocking mode set on the low one, and each Fd closes its own number.
    Fd fd(dup2(low, high));
    ASSERT_EQ(fd, high);
    ASSERT_EQ(TSocketConnect(fd, "127.0.0.1", port, 5000), 1);
    ASSERT_TRUE(WaitFd(listener, POLLIN));
    Fd server(accept(listener, nullptr, nullptr));
    EXPECT_EQ(TSockWaitRead(fd, 20), 0);
    ASSERT_TRUE(SendAllBlocking(server, "hi"));
    EXPECT_EQ(TSockWaitRead(fd, 5000), 1);
    EXPECT_EQ(TSockWaitWrite(fd, 5000), 1);
}

TEST(TSocketCreate, EverySocketIsCloseOnExec)
{
    {
        SCOPED_TRACE("TSocketOpenTcp");
        Fd nonblocking(TSocketOpenTcp(1)), blocking(TSocketOpenTcp(0));
        ASSERT_GE(nonblocking, 0);
        ASSERT_GE(blocking, 0);
        EXPECT_TRUE(HasFlag(nonblocking, F_GETFD, FD_CLOEXEC));
        EXPECT_TRUE(HasFlag(nonblocking, F_GETFL, O_NONBLOCK));
        EXPECT_TRUE(HasFlag(blocking, F_GETFD, FD_CLOEXEC));
        EXPECT_FALSE(HasFlag(blocking, F_GETFL, O_NONBLOCK));
    }
    {
        SCOPED_TRACE("TSocketAccept");
        uint16_t port = 0;
        Fd listener(ListenLoopback(4, &port));
        Fd client(TSocketOpenTcp(1));
        ASSERT_EQ(TSocketConnect(client, "127.0.0.1", port, 5000), 1);
        // Lets the second accept below fail at once instead of hanging. On Linux an accepted
        // socket does not inherit this flag, so O_NONBLOCK on it must come from TSocketAccept.
        ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
        ASSERT_TRUE(WaitFd(listener, POLLIN));
        sockaddr_in peer{};
        Fd accepted(TSocketAccept(listener, &peer));
        ASSERT_GE(accepted, 0);
        EXPECT_TRUE(HasFlag(accepted, F_GETFD, FD_CLOEXEC));
        EXPECT_TRUE(HasFlag(accepted, F_GETFL, O_NONBLOCK));
        EXPECT_EQ(NoDelay(accepted), 1);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(peer.sin_addr.s_addr, Ip(127, 0, 0, 1));
        // The client's own port is what the listener sees as the peer's port. Both are in network
        // byte order, so no conversion is needed.
        EXPECT_EQ(peer.sin_port, local.sin_port);
        // Nothing waiting: a non-blocking accept fails at once.
        EXPECT_EQ(TSocketAccept(listener, nullptr), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    {
        SCOPED_TRACE("TSocketPair");
        int pair[2];
        ASSERT_EQ(TSocketPair(pair), 0);
        Fd a(pair[0]), b(pair[1]);
        for (int fd : pair) {
            EXPECT_TRUE(HasFlag(fd, F_GETFD, FD_CLOEXEC));
            EXPECT_TRUE(HasFlag(fd, F_GETFL, O_NONBLOCK));
        }
        ASSERT_TRUE(SendAllBlocking(a, "wake"));
        EXPECT_EQ(ReadSome(b, 4), "wake");
    }
    {
        SCOPED_TRACE("TSocketSetNoDelay on a pipe");
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        Fd r(p[0]), w(p[1]);
        // A pipe is not a socket, so setting a TCP option on it must be reported as -1.
        EXPECT_EQ(TSocketSetNoDelay(r), -1);
    }
}
