// Echo over loopback through the network service, beside a minimal
// thread-per-connection echo and iperf3, with every byte counted and checked.
//
// - Stream/size:<bytes>/conns:<n>: clients stream messages of <size> bytes
//   over <n> connections and read the echo back. Every byte that comes back
//   is checked against a pattern that never repeats within a connection's
//   stream (and differs between connections); a short read, an early end of
//   stream, a send error, a mismatch or a stall fails the shape and no figure
//   is given for it. Per round the servers run one after the other (library
//   on one I/O thread, library spread over the cores, minimal echo, iperf3),
//   round after round (A B C D A B C D ...); the figures are the medians and
//   the ratios are the medians of each round's ratios.
// - RoundTrip/conns:<n>: n connections, each a 64-byte message at a time,
//   sent, read back and compared; messages per second and p50/p99.
// - Accept: a burst of 1000 clients connecting at once (until the library
//   has accepted them all), and the accept latency of one more client, idle
//   and while 40 connections stream at full speed.
//
// Flags of its own (before the Google Benchmark ones):
//   --rounds=N          paired rounds per shape (default 3)
//   --no_iperf3         leave iperf3 out
//   --break_echo=MODE   break the library's echo on purpose: close (ends the
//                       connection after its first read), corrupt (changes one
//                       byte), stall (stops echoing, keeps the connection);
//                       the benchmark must refuse it
//   --self_check        runs each broken echo on a small shape and exits 0 only
//                       when every one was refused and the sound echo passed
//   --stream=SIZE:CONNS:SERVER[:MIB]  one verified stream and exit (0 ok, 1
//                       failed); SERVER is one, spread or minimal; for timing
//                       whole processes
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NS_Interface.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---------------------------------------------------------------------------
// Settings

enum class Break { None, Close, Corrupt, Stall };
Break g_break = Break::None;
int g_rounds = 3;
bool g_useIperf3 = true;
bool g_haveIperf3 = false;
unsigned g_cores = 8;
// No byte for this long is a stall.
int g_stallMs = 10000;

const char* BreakName(Break b)
{
    switch (b) {
    case Break::Close:
        return "close";
    case Break::Corrupt:
        return "corrupt";
    case Break::Stall:
        return "stall";
    default:
        return "none";
    }
}

// ---------------------------------------------------------------------------
// The pattern: byte i of a connection's stream is byte i%8 of Mix(seed + i/8),
// so no stretch of the stream repeats and no two connections agree.

inline uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void FillPattern(char* out, uint64_t offset, size_t n, uint64_t seed)
{
    size_t i = 0;
    while (i < n && ((offset + i) & 7)) {
        out[i] = static_cast<char>(Mix(seed + ((offset + i) >> 3)) >> (8 * ((offset + i) & 7)));
        ++i;
    }
    for (; i + 8 <= n; i += 8) {
        uint64_t w = Mix(seed + ((offset + i) >> 3));
        std::memcpy(out + i, &w, 8);  // little-endian: byte k is w >> 8k
    }
    for (; i < n; ++i)
        out[i] = static_cast<char>(Mix(seed + ((offset + i) >> 3)) >> (8 * ((offset + i) & 7)));
}

// The first byte of data that differs from the pattern, or -1.
long long CheckPattern(const char* data, uint64_t offset, size_t n, uint64_t seed, std::vector<char>& scratch)
{
    if (scratch.size() < n)
        scratch.resize(n);
    FillPattern(scratch.data(), offset, n, seed);
    if (std::memcmp(scratch.data(), data, n) == 0)
        return -1;
    for (size_t i = 0; i < n; ++i)
        if (scratch[i] != data[i])
            return static_cast<long long>(i);
    return 0;
}

uint64_t SeedOf(size_t conn)
{
    return Mix(0x5EED0000ull + conn) << 20;
}

// ---------------------------------------------------------------------------
// The library's echo (in this process, on the library's own threads)

class EchoConn final : public NS_Channel_Sink {
public:
    explicit EchoConn(NS_Channel_SAP* ch) : channel(ch) {}
    void AddRef() override { refs.fetch_add(1); }
    void ReleaseRef() override
    {
        if (refs.fetch_sub(1) == 1)
            delete this;
    }
    void OnChannelReadable() override { Pump(); }
    void OnChannelWritable() override
    {
        if (Flush())
            Pump();
    }
    void OnChannelTimer(uint32_t, uint32_t) override {}
    void OnChannelClosed(int) override { End(); }

private:
    static constexpr size_t kCap = 256u << 10;

    // Bytes in [head, tail) of buf are waiting to go back.
    void Pump()
    {
        while (channel) {
            if (head == tail)
                head = tail = 0;
            size_t room = kCap - tail;
            if (room == 0)
                return;  // held back until the peer takes its echo
            int want = static_cast<int>(room);
            int n = channel->ReadData(buf.data() + tail, want);
            if (n < 0) {
                End();
                return;
            }
            if (n > 0 && Broken(static_cast<size_t>(n)))
                return;
            tail += static_cast<size_t>(n);
            if (n > 0 && !Flush())
                return;
            if (n < want)
                return;
        }
    }
    // The self-check's faults. True when nothing more is to be done now.
    bool Broken(size_t n)
    {
        switch (g_break) {
        case Break::Close:
            End();
            return true;
        case Break::Corrupt:
            if (seen <= 1000 && seen + n > 1000)
                buf[tail + (1000 - seen)] ^= 0x20;
            break;
        case Break::Stall:
            if (seen >= 1024) {
                seen += n;
                return true;  // read and dropped
            }
            break;
        default:
            break;
        }
        seen += n;
        return false;
    }
    bool Flush()
    {
        while (channel && head < tail) {
            int n = channel->SendData(buf.data() + head, static_cast<int>(tail - head));
            if (n < 0) {
                End();
                return false;
            }
            if (n == 0)
                break;
            head += static_cast<size_t>(n);
        }
        return channel != nullptr;
    }
    void End()
    {
        if (NS_Channel_SAP* ch = channel) {
            channel = nullptr;
            ch->Destroy();
            ReleaseRef();
        }
    }

    std::atomic<int> refs{1};
    NS_Channel_SAP* channel;
    std::vector<char> buf = std::vector<char>(kCap);
    size_t head = 0;
    size_t tail = 0;
    size_t seen = 0;
};

class EchoProviderSink : public NS_Provider_Sink {
public:
    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
    {
        lastIndication.store(Clock::now().time_since_epoch().count());
        *sink = new EchoConn(channel);
        indications.fetch_add(1);
    }
    std::atomic<int> indications{0};
    std::atomic<long long> lastIndication{0};
};

int FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return ntohs(sa.sin_port);
}

enum Server { kOne = 0, kSpread = 1, kMinimal = 2, kServers = 3 };
const char* const kServerNames[] = {"one", "spread", "minimal"};

class Echo {
public:
    virtual ~Echo() = default;
    virtual int Port() const = 0;
};

// The library's echo. One thread: every channel on one I/O thread (the
// default placement fills a thread before it starts the next; 1023 is the
// most one thread may hold). Spread: channels per thread chosen so that the
// connections spread over the cores.
class LibEcho final : public Echo {
public:
    LibEcho(Server kind, size_t conns)
    {
        if (NS_CreateProvider(&provider, &sink) != NS_RESULT_SUCCESS)
            return;
        int32_t perThread = NS_MAX_MAX_CHANNELS_PER_THREAD;
        if (kind == kSpread)
            perThread = static_cast<int32_t>(std::max<size_t>(1, (conns + g_cores - 1) / g_cores));
        provider->SetOption(NS_OPT_MAX_CHANNELS_PER_THREAD, &perThread, sizeof perThread);
        for (int i = 0; i < 20 && port == 0; ++i) {
            int p = FreePort();
            NS_Inet_Address a{"127.0.0.1", static_cast<uint32_t>(p), nullptr};
            if (provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a) == NS_RESULT_SUCCESS)
                port = p;
        }
    }
    ~LibEcho() override
    {
        if (provider)
            provider->Destroy();
    }
    int Port() const override { return port; }
    EchoProviderSink sink;

private:
    NS_Provider_SAP* provider = nullptr;
    int port = 0;
};

// The anchor: blocking sockets, one thread per connection.
class MinimalEcho final : public Echo {
public:
    MinimalEcho()
    {
        ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, SOMAXCONN) != 0)
            return;
        getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        acceptor = std::thread([this] { Accept(); });
    }
    ~MinimalEcho() override
    {
        if (ls < 0)
            return;
        shutdown(ls, SHUT_RDWR);
        if (acceptor.joinable())
            acceptor.join();
        close(ls);
        std::lock_guard<std::mutex> g(m);
        for (int c : conns)
            shutdown(c, SHUT_RDWR);
        for (std::thread& t : workers)
            t.join();
        for (int c : conns)
            close(c);
    }
    int Port() const override { return port; }

private:
    void Accept()
    {
        for (;;) {
            int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            int on = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard<std::mutex> g(m);
            conns.push_back(c);
            workers.emplace_back([c] {
                std::vector<char> buf(256u << 10);
                for (;;) {
                    ssize_t n = recv(c, buf.data(), buf.size(), 0);
                    if (n <= 0)
                        return;
                    for (ssize_t off = 0; off < n;) {
                        ssize_t w = send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                        if (w <= 0)
                            return;
                        off += w;
                    }
                }
            });
        }
    }

    int ls = -1;
    int port = 0;
    std::thread acceptor;
    std::mutex m;
    std::vector<int> conns;
    std::vector<std::thread> workers;
};

std::unique_ptr<Echo> MakeEcho(Server kind, size_t conns)
{
    if (kind == kMinimal)
        return std::make_unique<MinimalEcho>();
    return std::make_unique<LibEcho>(kind, conns);
}

// ---------------------------------------------------------------------------
// Clients

int ConnectTo(int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
}

// The outcome of one verified stream; error is empty when every byte came
// back as sent.
struct StreamResult {
    std::string error;
    uint64_t bytes = 0;  // payload bytes that came back and matched
    double seconds = 0;
};

class Failure {
public:
    void Set(const std::string& e)
    {
        std::lock_guard<std::mutex> g(m);
        if (error.empty())
            error = e;
        failed.store(true);
    }
    bool Failed() const { return failed.load(); }
    std::string Get()
    {
        std::lock_guard<std::mutex> g(m);
        return error;
    }

private:
    std::mutex m;
    std::string error;
    std::atomic<bool> failed{false};
};

std::string Describe(size_t conn, const char* what, uint64_t at, uint64_t total)
{
    return "connection " + std::to_string(conn) + ": " + what + " at byte " + std::to_string(at) + " of " +
           std::to_string(total);
}

struct ConnState {
    int fd = -1;
    size_t index = 0;
    uint64_t sent = 0;       // bytes taken by send
    uint64_t got = 0;        // bytes received and checked
    uint64_t chunkAt = 0;    // stream offset of chunk[0]
    size_t chunkLen = 0;     // bytes of chunk generated
    std::vector<char> chunk;
};

// Several connections in one thread, both directions, non-blocking, on an
// epoll set (the client's cost per wake-up follows the ready connections, so
// that it does not hide how the servers scale). Each message of msg bytes is
// written with as few calls as the socket allows (at most chunk bytes per
// call).
void Worker(std::vector<ConnState*> conns, size_t msg, uint64_t total, size_t chunkCap, Failure& fail,
            std::atomic<uint64_t>& verified)
{
    std::vector<char> buf(1u << 20);
    std::vector<char> scratch;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        fail.Set(std::string("epoll_create1 failed: ") + std::strerror(errno));
        return;
    }
    for (ConnState* c : conns) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    }
    size_t remaining = conns.size();
    std::vector<epoll_event> events(256);
    auto lastProgress = Clock::now();
    while (remaining && !fail.Failed()) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
        if (n < 0 && errno != EINTR) {
            fail.Set(std::string("epoll_wait failed: ") + std::strerror(errno));
            break;
        }
        if (n <= 0) {
            if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress).count() >
                g_stallMs) {
                for (ConnState* c : conns)
                    if (c->got < total) {
                        fail.Set(Describe(c->index,
                                          ("time-out: nothing came back for " + std::to_string(g_stallMs) + " ms")
                                              .c_str(),
                                          c->got, total));
                        break;
                    }
            }
            continue;
        }
        lastProgress = Clock::now();
        for (int k = 0; k < n && !fail.Failed(); ++k) {
            ConnState& c = *static_cast<ConnState*>(events[static_cast<size_t>(k)].data.ptr);
            const uint32_t re = events[static_cast<size_t>(k)].events;
            if ((re & (EPOLLIN | EPOLLHUP | EPOLLERR)) && c.got < total) {
                ssize_t got = recv(c.fd, buf.data(), std::min<uint64_t>(buf.size(), total - c.got), MSG_DONTWAIT);
                if (got == 0) {
                    fail.Set(Describe(c.index, "early end of stream", c.got, total));
                    break;
                }
                if (got < 0 && errno != EAGAIN && errno != EINTR) {
                    fail.Set(Describe(c.index, (std::string("receive error ") + std::strerror(errno)).c_str(), c.got,
                                      total));
                    break;
                }
                if (got > 0) {
                    long long bad = CheckPattern(buf.data(), c.got, static_cast<size_t>(got), SeedOf(c.index), scratch);
                    if (bad >= 0) {
                        fail.Set(Describe(c.index, "wrong byte", c.got + static_cast<uint64_t>(bad), total));
                        break;
                    }
                    c.got += static_cast<uint64_t>(got);
                    verified.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
                    if (c.got == total) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                        --remaining;
                        continue;
                    }
                }
            }
            if ((re & EPOLLOUT) && c.sent < total) {
                while (c.sent < total) {
                    // The rest of the current message, from the chunk.
                    uint64_t msgEnd = std::min<uint64_t>((c.sent / msg + 1) * msg, total);
                    if (c.sent >= c.chunkAt + c.chunkLen) {
                        c.chunkAt = c.sent;
                        c.chunkLen = static_cast<size_t>(std::min<uint64_t>(chunkCap, msgEnd - c.sent));
                        FillPattern(c.chunk.data(), c.chunkAt, c.chunkLen, SeedOf(c.index));
                    }
                    size_t off = static_cast<size_t>(c.sent - c.chunkAt);
                    size_t len = static_cast<size_t>(std::min<uint64_t>(c.chunkLen - off, msgEnd - c.sent));
                    ssize_t w = send(c.fd, c.chunk.data() + off, len, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w < 0) {
                        if (errno == EAGAIN || errno == EINTR)
                            break;
                        fail.Set(Describe(c.index, (std::string("send error ") + std::strerror(errno)).c_str(),
                                          c.sent, total));
                        break;
                    }
                    c.sent += static_cast<uint64_t>(w);
                    if (static_cast<size_t>(w) < len)
                        break;
                }
                if (c.sent == total) {  // all sent: only the echo is awaited
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = &c;
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            }
        }
    }
    close(ep);
}

// Streams perConn bytes on each of conns connections in messages of msg
// bytes and checks the echo.
StreamResult Stream(int port, size_t conns, size_t msg, uint64_t perConn)
{
    StreamResult res;
    std::vector<ConnState> states(conns);
    const size_t chunkCap = std::min<size_t>(msg, conns <= 16 ? (1u << 20) : (64u << 10));
    for (size_t i = 0; i < conns; ++i) {
        states[i].fd = ConnectTo(port);
        states[i].index = i;
        if (states[i].fd < 0) {
            res.error = "connection " + std::to_string(i) + " could not connect: " + std::strerror(errno);
            for (size_t k = 0; k < i; ++k)
                close(states[k].fd);
            return res;
        }
        states[i].chunk.resize(chunkCap);
    }
    Failure fail;
    std::atomic<uint64_t> verified{0};
    const size_t workers = std::min<size_t>(conns, std::max(1u, g_cores / 2));
    std::vector<std::vector<ConnState*>> groups(workers);
    for (size_t i = 0; i < conns; ++i)
        groups[i % workers].push_back(&states[i]);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& g : groups)
        threads.emplace_back(Worker, g, msg, perConn, chunkCap, std::ref(fail), std::ref(verified));
    for (std::thread& t : threads)
        t.join();
    res.seconds = Since(t0);
    for (ConnState& c : states)
        close(c.fd);
    res.bytes = verified.load();
    if (fail.Failed()) {
        res.error = fail.Get();
    } else if (res.bytes != perConn * conns) {
        res.error = "only " + std::to_string(res.bytes) + " of " + std::to_string(perConn * conns) +
                    " bytes came back";
    }
    return res;
}

// ---------------------------------------------------------------------------
// iperf3 on the same machine

bool Spawn(const std::vector<std::string>& args, pid_t* pid, int* outFd)
{
    int pipeFd[2] = {-1, -1};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd) {
        if (pipe(pipeFd) != 0)
            return false;
        posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (outFd) {
        close(pipeFd[1]);
        *outFd = pipeFd[0];
        if (rc != 0)
            close(pipeFd[0]);
    }
    return rc == 0;
}

class Iperf3Server {
public:
    Iperf3Server()
    {
        port = FreePort();
        if (!Spawn({"iperf3", "-s", "-p", std::to_string(port)}, &pid, nullptr)) {
            port = 0;
            return;
        }
        for (int i = 0; i < 200; ++i) {  // until it listens
            int s = ConnectTo(port);
            if (s >= 0) {
                close(s);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Iperf3Server()
    {
        if (port) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // iperf3's received bytes per second, 0 when it did not run.
    double Run(size_t len, size_t streams)
    {
        if (!port || streams > 128)  // iperf3 takes at most 128 streams
            return 0;
        pid_t client;
        int out = -1;
        double result = 0;
        if (!Spawn({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "1", "-P",
                    std::to_string(streams), "-l", std::to_string(len), "-J"},
                   &client, &out))
            return 0;
        std::string json;
        char chunk[65536];
        for (ssize_t n; (n = read(out, chunk, sizeof chunk)) > 0;)
            json.append(chunk, static_cast<size_t>(n));
        close(out);
        waitpid(client, nullptr, 0);
        size_t at = json.find("\"sum_received\"");
        if (at != std::string::npos)
            at = json.find("\"bits_per_second\":", at);
        if (at != std::string::npos)
            result = std::strtod(json.c_str() + at + 18, nullptr) / 8.0;
        return result;
    }

private:
    pid_t pid = 0;
    int port = 0;
};

std::unique_ptr<Iperf3Server> g_iperf3;

// ---------------------------------------------------------------------------
// Results for the summary

using Key = std::pair<long, long>;  // message size, connections
struct ShapeResult {
    double mbps[kServers] = {0, 0, 0};  // medians, payload MB/s each way
    double iperf3 = 0;
    double oneVsMin = 0, spreadVsMin = 0, spreadVsIperf3 = 0;  // medians of paired ratios
    std::string error;
};
std::map<Key, ShapeResult> g_shapes;
struct RoundTripResult {
    double msgsPerSec[kServers] = {0, 0, 0};
    double p50[kServers] = {0, 0, 0};
    double p99[kServers] = {0, 0, 0};
    std::string error;
};
std::map<long, RoundTripResult> g_roundTrips;
struct AcceptResult {
    double burstMs = -1;
    int burstAccepted = 0;
    double idleMs = -1, loadedMs = -1;
    std::string error;
} g_accept;
std::vector<std::string> g_failures;

uint64_t PerConnVolume(size_t msg, size_t conns)
{
    // Enough per connection that the start and the end of a run do not
    // decide its figure.
    uint64_t total = msg <= 64 ? (16u << 20) : msg <= 4096 ? (256u << 20) : (512u << 20);
    uint64_t least = msg <= 64 ? (16u << 10) : msg <= 4096 ? (1u << 20) : (2u << 20);
    return std::max<uint64_t>(least, total / conns) / msg * msg;
}

void Fail(benchmark::State& state, const std::string& name, const std::string& what)
{
    g_failures.push_back(name + ": " + what);
    state.SkipWithError(what.c_str());
}

void StreamShape(benchmark::State& state)
{
    const size_t msg = static_cast<size_t>(state.range(0));
    const size_t conns = static_cast<size_t>(state.range(1));
    const uint64_t perConn = PerConnVolume(msg, conns);
    ShapeResult out;
    std::vector<double> mbps[kServers], iperf, oneVsMin, spreadVsMin, spreadVsIperf;
    for (auto _ : state) {
        for (int round = 0; round < g_rounds && out.error.empty(); ++round) {
            double r[kServers];
            for (int s = 0; s < kServers; ++s) {
                auto echo = MakeEcho(static_cast<Server>(s), conns);
                if (echo->Port() <= 0) {
                    out.error = std::string(kServerNames[s]) + ": the echo did not start";
                    break;
                }
                StreamResult res = Stream(echo->Port(), conns, msg, perConn);
                if (!res.error.empty()) {
                    out.error = std::string(kServerNames[s]) + ": " + res.error;
                    break;
                }
                r[s] = static_cast<double>(res.bytes) / res.seconds / 1e6;
                mbps[s].push_back(r[s]);
            }
            if (!out.error.empty())
                break;
            oneVsMin.push_back(r[kOne] / r[kMinimal]);
            spreadVsMin.push_back(r[kSpread] / r[kMinimal]);
            if (g_iperf3) {
                double ip = g_iperf3->Run(msg, conns) / 1e6;
                if (ip > 0) {
                    iperf.push_back(ip);
                    spreadVsIperf.push_back(r[kSpread] / ip);
                }
            }
        }
    }
    if (!out.error.empty()) {
        g_shapes[{static_cast<long>(msg), static_cast<long>(conns)}] = out;
        Fail(state, "Stream/size:" + std::to_string(msg) + "/conns:" + std::to_string(conns), out.error);
        return;
    }
    for (int s = 0; s < kServers; ++s)
        out.mbps[s] = Median(mbps[s]);
    out.iperf3 = Median(iperf);
    out.oneVsMin = Median(oneVsMin);
    out.spreadVsMin = Median(spreadVsMin);
    out.spreadVsIperf3 = Median(spreadVsIperf);
    g_shapes[{static_cast<long>(msg), static_cast<long>(conns)}] = out;
    state.counters["one_MBps"] = out.mbps[kOne];
    state.counters["spread_MBps"] = out.mbps[kSpread];
    state.counters["minimal_MBps"] = out.mbps[kMinimal];
    state.counters["one/min"] = out.oneVsMin;
    state.counters["spread/min"] = out.spreadVsMin;
    if (out.iperf3 > 0) {
        state.counters["iperf3_MBps"] = out.iperf3;
        state.counters["spread/iperf3"] = out.spreadVsIperf3;
    }
}

// Ping-pong of 64-byte messages on conns connections, each with a client
// thread of its own, for a fixed count per connection.
struct PingResult {
    std::string error;
    double msgsPerSec = 0;
    std::vector<double> samplesUs;
};

PingResult PingPong(int port, size_t conns, int count)
{
    PingResult res;
    Failure fail;
    std::vector<int> socks;
    for (size_t i = 0; i < conns; ++i) {
        int s = ConnectTo(port);
        if (s < 0) {
            res.error = "could not connect";
            for (int k : socks)
                close(k);
            return res;
        }
        socks.push_back(s);
    }
    std::vector<std::vector<double>> samples(conns);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < conns; ++i) {
        threads.emplace_back([&, i] {
            char msg[64], back[64];
            std::vector<char> scratch;
            samples[i].reserve(static_cast<size_t>(count));
            for (int k = 0; k < count && !fail.Failed(); ++k) {
                const uint64_t at = static_cast<uint64_t>(k) * sizeof msg;
                FillPattern(msg, at, sizeof msg, SeedOf(i));
                auto s0 = Clock::now();
                if (send(socks[i], msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) {
                    fail.Set(Describe(i, "send error", at, static_cast<uint64_t>(count) * sizeof msg));
                    return;
                }
                for (size_t got = 0; got < sizeof back;) {
                    pollfd p{socks[i], POLLIN, 0};
                    if (poll(&p, 1, g_stallMs) != 1) {
                        fail.Set(Describe(i, "time-out waiting for the answer", at + got,
                                          static_cast<uint64_t>(count) * sizeof msg));
                        return;
                    }
                    ssize_t n = recv(socks[i], back + got, sizeof back - got, 0);
                    if (n <= 0) {
                        fail.Set(Describe(i, n == 0 ? "early end of stream" : "receive error", at + got,
                                          static_cast<uint64_t>(count) * sizeof msg));
                        return;
                    }
                    got += static_cast<size_t>(n);
                }
                if (std::memcmp(msg, back, sizeof msg) != 0) {
                    fail.Set(Describe(i, "answer differs from what was sent", at,
                                      static_cast<uint64_t>(count) * sizeof msg));
                    return;
                }
                samples[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    double sec = Since(t0);
    for (int s : socks)
        close(s);
    if (fail.Failed()) {
        res.error = fail.Get();
        return res;
    }
    for (auto& v : samples)
        res.samplesUs.insert(res.samplesUs.end(), v.begin(), v.end());
    res.msgsPerSec = static_cast<double>(res.samplesUs.size()) / sec;
    return res;
}

double Percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * p))];
}

void RoundTrip(benchmark::State& state)
{
    const size_t conns = static_cast<size_t>(state.range(0));
    const int count = conns == 1 ? 5000 : 2000;
    RoundTripResult out;
    std::vector<double> rate[kServers], p50[kServers], p99[kServers];
    for (auto _ : state) {
        for (int round = 0; round < g_rounds && out.error.empty(); ++round) {
            for (int s = 0; s < kServers; ++s) {
                auto echo = MakeEcho(static_cast<Server>(s), conns);
                PingResult r = PingPong(echo->Port(), conns, count);
                if (!r.error.empty()) {
                    out.error = std::string(kServerNames[s]) + ": " + r.error;
                    break;
                }
                rate[s].push_back(r.msgsPerSec);
                p50[s].push_back(Percentile(r.samplesUs, 0.5));
                p99[s].push_back(Percentile(r.samplesUs, 0.99));
            }
        }
    }
    g_roundTrips[static_cast<long>(conns)] = out;
    if (!out.error.empty()) {
        Fail(state, "RoundTrip/conns:" + std::to_string(conns), out.error);
        return;
    }
    for (int s = 0; s < kServers; ++s) {
        out.msgsPerSec[s] = Median(rate[s]);
        out.p50[s] = Median(p50[s]);
        out.p99[s] = Median(p99[s]);
    }
    g_roundTrips[static_cast<long>(conns)] = out;
    state.counters["one_msgs"] = out.msgsPerSec[kOne];
    state.counters["spread_msgs"] = out.msgsPerSec[kSpread];
    state.counters["minimal_msgs"] = out.msgsPerSec[kMinimal];
    state.counters["one_p99_us"] = out.p99[kOne];
    state.counters["minimal_p99_us"] = out.p99[kMinimal];
}

// Milliseconds from a client's connect to the library's connect indication.
double AcceptLatencyMs(LibEcho& echo)
{
    const int before = echo.sink.indications.load();
    auto t0 = Clock::now();
    int s = ConnectTo(echo.Port());
    if (s < 0)
        return -1;
    auto limit = t0 + std::chrono::seconds(10);
    while (echo.sink.indications.load() == before && Clock::now() < limit)
        std::this_thread::yield();
    double ms = -1;
    if (echo.sink.indications.load() != before)
        ms = std::chrono::duration<double, std::milli>(
                 Clock::duration(echo.sink.lastIndication.load()) - t0.time_since_epoch())
                 .count();
    close(s);
    return ms;
}

void Accept(benchmark::State& state)
{
    constexpr int kBurst = 1000;
    constexpr int kStreams = 40;
    constexpr int kSamples = 20;
    for (auto _ : state) {
        // The burst, on the default placement.
        {
            LibEcho echo(kOne, kBurst);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(echo.Port()));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::vector<int> socks;
            auto t0 = Clock::now();
            for (int i = 0; i < kBurst; ++i) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (s < 0)
                    break;
                socks.push_back(s);
                (void)connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
            }
            auto limit = t0 + std::chrono::seconds(30);
            while (echo.sink.indications.load() < kBurst && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            g_accept.burstAccepted = echo.sink.indications.load();
            g_accept.burstMs = Since(t0) * 1000;
            for (int s : socks)
                close(s);
            if (g_accept.burstAccepted < kBurst)
                g_accept.error = std::to_string(g_accept.burstAccepted) + " of " + std::to_string(kBurst) +
                                 " connects accepted within 30 s";
        }
        // One more client, idle and beside streams at full speed on the
        // same I/O thread.
        LibEcho echo(kOne, kStreams + kSamples);
        std::vector<double> idle, loaded;
        for (int i = 0; i < kSamples; ++i)
            idle.push_back(AcceptLatencyMs(echo));
        StreamResult streams;
        std::thread load([&] { streams = Stream(echo.Port(), kStreams, 1u << 20, 64u << 20); });
        while (echo.sink.indications.load() < kSamples + kStreams)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int i = 0; i < kSamples; ++i)
            loaded.push_back(AcceptLatencyMs(echo));
        load.join();
        if (!streams.error.empty() && g_accept.error.empty())
            g_accept.error = "the streams beside the accepts failed: " + streams.error;
        g_accept.idleMs = Median(idle);
        g_accept.loadedMs = Median(loaded);
        if (*std::min_element(idle.begin(), idle.end()) < 0 || *std::min_element(loaded.begin(), loaded.end()) < 0)
            g_accept.error = "a client was not accepted within 10 s";
    }
    if (!g_accept.error.empty()) {
        Fail(state, "Accept", g_accept.error);
        return;
    }
    state.counters["burst1000_ms"] = g_accept.burstMs;
    state.counters["idle_ms"] = g_accept.idleMs;
    state.counters["loaded_ms"] = g_accept.loadedMs;
}

void PrintSummary()
{
    std::printf("\nEcho throughput, payload MB/s each way (medians of %d paired rounds; every byte checked)\n",
                g_rounds);
    std::printf("%8s %6s %10s %10s %10s %10s %9s %9s %9s\n", "message", "conns", "one thr", "spread", "minimal",
                "iperf3", "one/min", "sprd/min", "sprd/ipf");
    for (auto& [key, r] : g_shapes) {
        if (!r.error.empty()) {
            std::printf("%8ld %6ld   FAILED: %s\n", key.first, key.second, r.error.c_str());
            continue;
        }
        char ip[16] = "-", ipr[16] = "-";
        if (r.iperf3 > 0) {
            std::snprintf(ip, sizeof ip, "%.1f", r.iperf3);
            std::snprintf(ipr, sizeof ipr, "%.2f", r.spreadVsIperf3);
        }
        std::printf("%8ld %6ld %10.1f %10.1f %10.1f %10s %9.2f %9.2f %9s\n", key.first, key.second, r.mbps[kOne],
                    r.mbps[kSpread], r.mbps[kMinimal], ip, r.oneVsMin, r.spreadVsMin, ipr);
    }
    if (!g_roundTrips.empty()) {
        std::printf("\nRound trips of 64 bytes, each answer compared (medians)\n");
        std::printf("%6s %8s %12s %9s %9s\n", "conns", "server", "msgs/s", "p50 us", "p99 us");
        for (auto& [conns, r] : g_roundTrips) {
            if (!r.error.empty()) {
                std::printf("%6ld   FAILED: %s\n", conns, r.error.c_str());
                continue;
            }
            for (int s = 0; s < kServers; ++s)
                std::printf("%6ld %8s %12.0f %9.1f %9.1f\n", conns, kServerNames[s], r.msgsPerSec[s], r.p50[s],
                            r.p99[s]);
        }
    }
    if (g_accept.burstMs >= 0) {
        std::printf("\nAccept: %d of 1000 clients connecting at once accepted in %.1f ms; one more client %.3f ms "
                    "idle, %.3f ms beside 40 streams\n",
                    g_accept.burstAccepted, g_accept.burstMs, g_accept.idleMs, g_accept.loadedMs);
    }

    std::printf("\nGoals\n");
    bool anyShape = false, allSpread = true;
    for (auto& [key, r] : g_shapes) {
        if (!r.error.empty())
            continue;
        anyShape = true;
        if (r.spreadVsMin < 0.95) {
            allSpread = false;
            std::printf("  spread/minimal %.2f at %ld B x %ld (goal >= 0.95): NOT met\n", r.spreadVsMin, key.first,
                        key.second);
        }
    }
    if (anyShape && allSpread)
        std::printf("  spread/minimal >= 0.95 at every shape measured: met\n");
    for (long size : {64L, 4096L, 1048576L}) {
        auto a = g_shapes.find({size, 64L});
        auto b = g_shapes.find({size, 1000L});
        if (a == g_shapes.end() || b == g_shapes.end() || !a->second.error.empty() || !b->second.error.empty())
            continue;
        double ratio = b->second.mbps[kOne] / a->second.mbps[kOne];
        std::printf("  one thread, %ld B: 1000 channels at %.2fx of 64 (goal within 10%%): %s\n", size, ratio,
                    ratio >= 0.9 ? "met" : "NOT met");
    }
    if (g_accept.burstMs >= 0 && g_accept.error.empty()) {
        std::printf("  1000 connects accepted in %.0f ms (goal <= 1000 ms): %s\n", g_accept.burstMs,
                    g_accept.burstMs <= 1000 ? "met" : "NOT met");
        double r = g_accept.loadedMs / std::max(g_accept.idleMs, 1e-3);
        std::printf("  accept beside 40 streams %.2fx idle (goal <= 2x; below 1 ms both are noise): %s\n", r,
                    r <= 2 || g_accept.loadedMs < 1.0 ? "met" : "NOT met");
    }
    if (!g_haveIperf3 && g_useIperf3)
        std::printf("  iperf3 is not installed: no iperf3 column (scripts/install-deps.sh installs it)\n");
    if (!g_failures.empty()) {
        std::printf("\nFAILED: %zu benchmark(s) refused their echo; no figure is given for them\n",
                    g_failures.size());
        for (const std::string& f : g_failures)
            std::printf("  %s\n", f.c_str());
    }
}

void RaiseFdLimit()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(rl.rlim_cur, 16384), rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
}

// The broken echoes, each on a small shape; 0 when each one was refused for
// the reason it was broken and the sound echo passed.
int SelfCheck()
{
    struct Case {
        Break mode;
        std::vector<std::string> expect;  // the error names one of these
    } cases[] = {{Break::None, {}},
                 // a close with unread data resets the connection: the client
                 // sees it as an end of stream or as a failed send or receive
                 {Break::Close, {"end of stream", "send error", "receive error"}},
                 {Break::Corrupt, {"wrong byte"}},
                 {Break::Stall, {"time-out"}}};
    g_stallMs = 2000;
    int bad = 0;
    for (const Case& c : cases) {
        g_break = c.mode;
        LibEcho echo(kOne, 4);
        StreamResult r = Stream(echo.Port(), 4, 4096, 2u << 20);
        bool refused = !r.error.empty();
        bool named = false;
        for (const std::string& e : c.expect)
            named = named || r.error.find(e) != std::string::npos;
        bool ok = c.mode == Break::None ? !refused : refused && named;
        std::printf("self-check: echo %-8s -> %s%s\n", BreakName(c.mode),
                    refused ? ("refused: " + r.error).c_str() : "passed, ",
                    refused ? "" : (std::to_string(r.bytes) + " bytes checked").c_str());
        std::printf("            %s\n", ok ? "as expected" : "NOT as expected");
        bad += !ok;
    }
    g_break = Break::None;
    std::printf("self-check %s\n", bad ? "FAILED" : "passed: every broken echo was refused");
    return bad ? 1 : 0;
}

// One verified stream for timing the whole process.
int StreamOnce(const std::string& spec)
{
    size_t msg = 0, conns = 0;
    char server[16] = "";
    unsigned mib = 256;
    if (std::sscanf(spec.c_str(), "%zu:%zu:%15[a-z]:%u", &msg, &conns, server, &mib) < 3 || !msg || !conns) {
        std::fprintf(stderr, "--stream=SIZE:CONNS:SERVER[:MIB], SERVER one, spread or minimal\n");
        return 2;
    }
    Server kind = std::strcmp(server, "minimal") == 0 ? kMinimal : std::strcmp(server, "spread") == 0 ? kSpread : kOne;
    auto echo = MakeEcho(kind, conns);
    uint64_t perConn = std::max<uint64_t>(msg, (static_cast<uint64_t>(mib) << 20) / conns);
    StreamResult r = Stream(echo->Port(), conns, msg, perConn);
    if (!r.error.empty()) {
        std::printf("FAILED: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("%s: %llu bytes checked, %.1f MB/s\n", kServerNames[kind], static_cast<unsigned long long>(r.bytes),
                static_cast<double>(r.bytes) / r.seconds / 1e6);
    return 0;
}

} // namespace

BENCHMARK(StreamShape)
    ->Name("Stream")
    ->ArgsProduct({{64, 4096, 1048576}, {1, 16, 64, 256, 1000}})
    ->ArgNames({"size", "conns"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RoundTrip)->ArgName("conns")->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Accept)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    RaiseFdLimit();
    g_cores = std::max(1u, std::thread::hardware_concurrency());
    bool selfCheck = false;
    std::string stream;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0)
            g_rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--no_iperf3")
            g_useIperf3 = false;
        else if (a == "--self_check")
            selfCheck = true;
        else if (a.rfind("--stream=", 0) == 0)
            stream = a.substr(9);
        else if (a.rfind("--break_echo=", 0) == 0) {
            std::string m = a.substr(13);
            g_break = m == "close" ? Break::Close : m == "corrupt" ? Break::Corrupt : m == "stall" ? Break::Stall
                                                                                                     : Break::None;
            if (g_break == Break::None) {
                std::fprintf(stderr, "--break_echo takes close, corrupt or stall\n");
                return 2;
            }
            g_stallMs = 2000;
        } else
            rest.push_back(argv[i]);
    }
    if (selfCheck)
        return SelfCheck();
    if (!stream.empty())
        return StreamOnce(stream);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data()))
        return 1;
    g_haveIperf3 = g_useIperf3 && std::system("iperf3 --version > /dev/null 2>&1") == 0;
    if (g_haveIperf3)
        g_iperf3 = std::make_unique<Iperf3Server>();
    if (g_break != Break::None)
        std::printf("the library's echo is broken on purpose (%s): every shape must fail\n", BreakName(g_break));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_iperf3.reset();
    PrintSummary();
    return g_failures.empty() ? 0 : 1;
}
