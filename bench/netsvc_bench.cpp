// Echo over loopback through the network service, beside iperf3 and a
// minimal blocking-socket echo, in one run.
//
// - Throughput/<size>/<conns>: clients stream messages of <size> bytes over
//   <conns> connections to the library's echo and read the echo back;
//   bytes_per_second counts the payload once (what came back). iperf3 runs
//   with the same write size and stream count (-l, -P) for the ratio.
// - RoundTrip/<server>: one connection, a 64-byte message at a time, sent
//   and read back; p50/p99 of the round trip in microseconds, for the
//   library's echo and for a thread-per-connection blocking echo.
// A summary with the ratios and the goals follows the table.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NS_Interface.h"

extern char** environ;

namespace {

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
    static constexpr size_t kCap = 4u << 20;
    static constexpr size_t kRead = 1u << 20;

    // Bytes in [head, tail) of buf are waiting to go back.
    void Pump()
    {
        while (channel) {
            if (head == tail)
                head = tail = 0;
            size_t room = kCap - tail;
            if (room == 0)
                return;  // held back until the peer takes its echo
            int want = static_cast<int>(std::min(room, kRead));
            int n = channel->ReadData(buf.data() + tail, want);
            if (n < 0) {
                End();
                return;
            }
            tail += static_cast<size_t>(n);
            if (n > 0 && !Flush())
                return;
            if (n < want)
                return;
        }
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
};

class EchoProviderSink : public NS_Provider_Sink {
public:
    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
    {
        *sink = new EchoConn(channel);
    }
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

class NetsvcEcho {
public:
    // perThread: most channels per I/O thread; 0 keeps the default (600).
    explicit NetsvcEcho(int32_t perThread) : channelsPerThread(perThread) {}
    int Port()
    {
        std::call_once(once, [&] {
            if (NS_CreateProvider(&provider, &sink) != NS_RESULT_SUCCESS)
                return;
            if (channelsPerThread > 0)
                provider->SetOption(NS_OPT_MAX_CHANNELS_PER_THREAD, &channelsPerThread, sizeof channelsPerThread);
            for (int i = 0; i < 20 && port == 0; ++i) {
                int p = FreePort();
                NS_Inet_Address a{"127.0.0.1", static_cast<uint32_t>(p), nullptr};
                if (provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a) == NS_RESULT_SUCCESS)
                    port = p;
            }
        });
        return port;
    }
    void Stop()
    {
        if (provider)
            provider->Destroy();
        provider = nullptr;
    }

private:
    std::once_flag once;
    int32_t channelsPerThread;
    EchoProviderSink sink;
    NS_Provider_SAP* provider = nullptr;
    int port = 0;
};

// ---------------------------------------------------------------------------
// The minimal echo: blocking sockets, one thread per connection

class MinimalEcho {
public:
    int Port()
    {
        std::call_once(once, [&] {
            ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof sa;
            bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            listen(ls, 128);
            getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
            port = ntohs(sa.sin_port);
            acceptor = std::thread([this] { Accept(); });
        });
        return port;
    }
    void Stop()
    {
        if (ls < 0)
            return;
        shutdown(ls, SHUT_RDWR);
        acceptor.join();
        close(ls);
        ls = -1;
        std::lock_guard<std::mutex> g(m);
        for (int c : conns)
            shutdown(c, SHUT_RDWR);
        for (std::thread& t : workers)
            t.join();
        for (int c : conns)
            close(c);
    }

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

    std::once_flag once;
    int ls = -1;
    int port = 0;
    std::thread acceptor;
    std::mutex m;
    std::vector<int> conns;
    std::vector<std::thread> workers;
};

NetsvcEcho g_netsvc(0);
NetsvcEcho g_netsvcSpread(8);
MinimalEcho g_minimal;

// ---------------------------------------------------------------------------
// Clients

int ConnectTo(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(s);
    return -1;
}

void SendBlocking(int s, const char* data, size_t msg, size_t total)
{
    for (size_t sent = 0; sent < total;) {
        size_t n = std::min(msg, total - sent);
        for (size_t off = 0; off < n;) {
            ssize_t w = send(s, data + off, n - off, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            off += static_cast<size_t>(w);
        }
        sent += n;
    }
}

void RecvBlocking(int s, size_t total)
{
    std::vector<char> buf(1u << 20);
    for (size_t got = 0; got < total;) {
        ssize_t n = recv(s, buf.data(), std::min(buf.size(), total - got), 0);
        if (n <= 0)
            return;
        got += static_cast<size_t>(n);
    }
}

// Several connections in one thread, both directions, non-blocking.
void PollWorker(const std::vector<int>& socks, const char* data, size_t msg, size_t total)
{
    struct State {
        size_t sent = 0, partial = 0, got = 0;
    };
    std::vector<State> st(socks.size());
    std::vector<char> buf(1u << 20);
    std::vector<pollfd> fds(socks.size());
    for (;;) {
        size_t active = 0;
        for (size_t i = 0; i < socks.size(); ++i) {
            short ev = 0;
            if (st[i].sent < total)
                ev |= POLLOUT;
            if (st[i].got < total)
                ev |= POLLIN;
            fds[i] = pollfd{socks[i], ev, 0};
            active += ev != 0;
        }
        if (!active)
            return;
        if (poll(fds.data(), fds.size(), 10000) <= 0)
            return;
        for (size_t i = 0; i < socks.size(); ++i) {
            State& s = st[i];
            if (fds[i].revents & POLLIN) {
                ssize_t n = recv(socks[i], buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0)
                    s.got += static_cast<size_t>(n);
                else if (n == 0)
                    s.got = total;
            }
            if (fds[i].revents & POLLOUT) {
                // A message at a time, each in one send call where it fits.
                while (s.sent < total) {
                    size_t n = std::min(msg, total - s.sent) - s.partial;
                    ssize_t w = send(socks[i], data + s.partial, n, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w <= 0)
                        break;
                    s.partial += static_cast<size_t>(w);
                    if (s.partial == std::min(msg, total - s.sent)) {
                        s.sent += s.partial;
                        s.partial = 0;
                    }
                }
            }
        }
    }
}

// Streams `total` bytes per connection in messages of `msg` bytes and reads
// the echo back; the seconds it took.
double StreamEcho(const std::vector<int>& socks, size_t msg, size_t total)
{
    static std::vector<char> data(1u << 20, 'e');
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    if (socks.size() <= 4) {
        for (int s : socks) {
            threads.emplace_back(SendBlocking, s, data.data(), msg, total);
            threads.emplace_back(RecvBlocking, s, total);
        }
    } else {
        const size_t workers = 8;
        std::vector<std::vector<int>> groups(workers);
        for (size_t i = 0; i < socks.size(); ++i)
            groups[i % workers].push_back(socks[i]);
        for (auto& g : groups)
            threads.emplace_back(PollWorker, g, data.data(), msg, total);
    }
    for (std::thread& t : threads)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// Results for the summary

enum Server { kNetsvc = 0, kMinimal = 1, kNetsvcSpread = 2 };
const char* const kServerNames[] = {"library echo", "minimal echo", "library, 8/thread"};

struct Latency {
    double p50us = 0, p99us = 0;
};
using Key = std::pair<long, long>;         // message size, connections
std::map<Key, double> g_tput[3];          // payload bytes per second, by server
std::map<Key, double> g_iperf;            // iperf3's bytes per second
std::map<long, Latency> g_latency;        // by server
bool g_haveIperf3 = false;

double Iperf3(size_t len, int streams);

size_t VolumePerRun(size_t msg)
{
    if (msg <= 64)
        return 16u << 20;
    if (msg <= 4096)
        return 256u << 20;
    return 1024u << 20;
}

int ServerPort(long server)
{
    switch (server) {
    case kMinimal:
        return g_minimal.Port();
    case kNetsvcSpread:
        return g_netsvcSpread.Port();
    default:
        return g_netsvc.Port();
    }
}

void Throughput(benchmark::State& state)
{
    const size_t msg = static_cast<size_t>(state.range(0));
    const size_t conns = static_cast<size_t>(state.range(1));
    const long server = state.range(2);
    const Key key{static_cast<long>(msg), static_cast<long>(conns)};
    // iperf3 runs right before the first echo of the same shape, so that
    // both see the machine in the same state.
    if (g_haveIperf3 && !g_iperf.count(key))
        g_iperf[key] = Iperf3(msg, static_cast<int>(conns));
    int port = ServerPort(server);
    if (port <= 0) {
        state.SkipWithError("the echo did not start");
        return;
    }
    std::vector<int> socks;
    for (size_t i = 0; i < conns; ++i)
        socks.push_back(ConnectTo(port));
    const size_t volume = VolumePerRun(msg);
    const size_t perConn = std::max(msg, volume / conns);
    double seconds = 0;
    for (auto _ : state) {
        double sec = StreamEcho(socks, msg, perConn);
        seconds += sec;
        state.SetIterationTime(sec);
    }
    const double bytes = static_cast<double>(perConn) * conns * static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    g_tput[server][key] = bytes / seconds;
    if (g_iperf[key] > 0)
        state.counters["vs_iperf3"] = bytes / seconds / g_iperf[key];
    for (int sock : socks)
        close(sock);
}

void RoundTrip(benchmark::State& state)
{
    int s = ConnectTo(ServerPort(state.range(0)));
    if (s < 0) {
        state.SkipWithError("no echo to connect to");
        return;
    }
    char msg[64];
    std::memset(msg, 'r', sizeof msg);
    auto once = [&] {
        if (send(s, msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg))
            return false;
        char back[64];
        for (size_t got = 0; got < sizeof back;) {
            ssize_t n = recv(s, back + got, sizeof back - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    for (int i = 0; i < 2000; ++i)
        once();
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!once()) {
            state.SkipWithError("echo failed");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(s);
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    Latency l;
    l.p50us = samples[samples.size() / 2];
    l.p99us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    g_latency[state.range(0)] = l;
    state.counters["p50_us"] = l.p50us;
    state.counters["p99_us"] = l.p99us;
}

// ---------------------------------------------------------------------------
// iperf3 on the same machine

bool Run(const std::vector<std::string>& args, pid_t* pid, int* outFd)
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
    }
    return rc == 0;
}

// iperf3's received bytes per second, 0 when it cannot run.
double Iperf3(size_t len, int streams)
{
    int port = FreePort();
    pid_t server;
    if (!Run({"iperf3", "-s", "-p", std::to_string(port)}, &server, nullptr))
        return 0;
    // Wait until it listens (a connection that sends nothing is only logged
    // by the server).
    int probe = ConnectTo(port);
    if (probe >= 0)
        close(probe);
    pid_t client;
    int out = -1;
    double result = 0;
    if (Run({"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "3", "-O", "1", "-P",
             std::to_string(streams), "-l", std::to_string(len), "-J"},
            &client, &out)) {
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
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return result;
}


void PrintSummary()
{
    std::printf("\nEcho throughput: payload MB/s each way (the echo receives and sends every byte)\n");
    std::printf("%9s %6s %12s %12s %8s %12s %12s\n", "message", "conns", "iperf3", "library", "/iperf3",
                "minimal", "lib 8/thr");
    for (auto& [key, lib] : g_tput[kNetsvc]) {
        double ip = g_iperf.count(key) ? g_iperf[key] : 0;
        double mi = g_tput[kMinimal].count(key) ? g_tput[kMinimal][key] : 0;
        double sp = g_tput[kNetsvcSpread].count(key) ? g_tput[kNetsvcSpread][key] : 0;
        char ratio[16] = "-", spread[16] = "-";
        if (ip > 0)
            std::snprintf(ratio, sizeof ratio, "%.2f", lib / ip);
        if (sp > 0)
            std::snprintf(spread, sizeof spread, "%.1f", sp / 1e6);
        std::printf("%9ld %6ld %12.1f %12.1f %8s %12.1f %12s\n", key.first, key.second, ip / 1e6, lib / 1e6, ratio,
                    mi / 1e6, spread);
    }
    if (g_latency.count(kNetsvc) && g_latency.count(kMinimal)) {
        const Latency& a = g_latency[kNetsvc];
        const Latency& b = g_latency[kMinimal];
        std::printf("\nRound trip of 64 bytes, one connection (microseconds)\n");
        std::printf("%18s %10s %10s\n", "", "p50", "p99");
        std::printf("%18s %10.1f %10.1f\n", kServerNames[kNetsvc], a.p50us, a.p99us);
        std::printf("%18s %10.1f %10.1f\n", kServerNames[kMinimal], b.p50us, b.p99us);
        std::printf("%18s %10.2f %10.2f\n", "ratio", a.p50us / b.p50us, a.p99us / b.p99us);
    }
    std::printf("\nGoals\n");
    for (long conns : {1L, 64L}) {
        Key key{1048576L, conns};
        if (g_tput[kNetsvc].count(key) && g_iperf[key] > 0) {
            double r = g_tput[kNetsvc][key] / g_iperf[key];
            std::printf("  1 MiB, %ld conn: %.0f%% of iperf3 (goal >= 50%%): %s\n", conns, r * 100,
                        r >= 0.5 ? "met" : "NOT met");
        }
    }
    if (g_latency.count(kNetsvc) && g_latency.count(kMinimal)) {
        double r = g_latency[kNetsvc].p99us / g_latency[kMinimal].p99us;
        std::printf("  p99 round trip: %.2fx the minimal echo (goal <= 2x): %s\n", r, r <= 2.0 ? "met" : "NOT met");
    }
    if (!g_haveIperf3)
        std::printf("  iperf3 is not installed: no throughput ratios (apt-get install iperf3)\n");
}

} // namespace

void RegisterThroughput(benchmark::internal::Benchmark* b)
{
    for (long size : {64L, 4096L, 1048576L})
        for (long conns : {1L, 64L}) {
            b->Args({size, conns, kNetsvc});
            b->Args({size, conns, kMinimal});
            if (conns > 1)
                b->Args({size, conns, kNetsvcSpread});
        }
}

BENCHMARK(Throughput)
    ->Apply(RegisterThroughput)
    ->ArgNames({"size", "conns", "server"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(RoundTrip)->Arg(kNetsvc)->Arg(kMinimal)->ArgNames({"server"})->Iterations(50000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_haveIperf3 = std::system("iperf3 --version > /dev/null 2>&1") == 0;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_netsvc.Stop();
    g_netsvcSpread.Stop();
    g_minimal.Stop();
    PrintSummary();
    return 0;
}
