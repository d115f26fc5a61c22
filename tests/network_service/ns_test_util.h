// Helpers for the network service tests: recording sinks, loopback sockets
// on the test's side, and waits on conditions (never on sleeps).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NS_Interface.h"

namespace nstest {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(20);

// Waits until pred() holds, polling; false after the limit.
template <class P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = kWait)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class Ev { Confirm, SinkChanged, Readable, Writable, Timer, Closed };

struct Event {
    Ev kind;
    int a = 0;           // error, action, reason, timer id
    uint32_t b = 0;      // timer count
    NS_Channel_SAP* channel = nullptr;
    bool afterDestroy = false;  // the sink had destroyed its channel before
};

// A channel sink that records every call. Its reference count is checked by
// the tests; the object itself belongs to the test.
class RecSink : public NS_Channel_Sink {
public:
    using HookFn = std::function<void(RecSink&, const Event&)>;
    // A hook that the test may set while the I/O thread runs callbacks.
    class Hook {
    public:
        Hook& operator=(HookFn f)
        {
            std::lock_guard<std::mutex> g(m);
            fn = std::move(f);
            return *this;
        }
        HookFn Get()
        {
            std::lock_guard<std::mutex> g(m);
            return fn;
        }

    private:
        std::mutex m;
        HookFn fn;
    };

    virtual ~RecSink() = default;
    // Called on the I/O thread inside each callback, after recording.
    Hook hook;
    std::atomic<bool> autoRead{true};  // read everything on OnChannelReadable
    std::atomic<bool> destroyOnPeerClose{false};
    std::atomic<bool> destroyOnClosed{true};  // as a transport does when its channel ends
    std::atomic<bool> echo{false};            // send back what was read (with autoRead)

    void AddRef() override { refs.fetch_add(1); }
    void ReleaseRef() override { refs.fetch_sub(1); }
    int Refs() const { return refs.load(); }

    void OnChannelConnectConfirm(NS_Channel_SAP* ch, int error) override
    {
        if (ch)
            channel.store(ch);
        Record({Ev::Confirm, error, 0, ch});
    }
    void OnChannelSinkChanged(NS_Channel_SAP* ch, int action) override
    {
        if (action == NS_SINK_CHANGED_NEW_OWNER)
            channel.store(ch);
        Record({Ev::SinkChanged, action, 0, ch});
    }
    void OnChannelReadable() override
    {
        Record({Ev::Readable});
        if (autoRead)
            ReadAll();
    }
    void OnChannelWritable() override
    {
        Record({Ev::Writable});
        if (echo)
            Flush();
    }
    void OnChannelTimer(uint32_t id, uint32_t count) override { Record({Ev::Timer, static_cast<int>(id), count}); }
    void OnChannelClosed(int reason) override
    {
        Record({Ev::Closed, reason});
        if (destroyOnClosed)
            DestroyChannel();
    }

    // Reads until the channel has no more for now; notes a peer close.
    void ReadAll()
    {
        NS_Channel_SAP* ch = channel.load();
        if (!ch)
            return;
        char buf[65536];
        for (;;) {
            int n = ch->ReadData(buf, sizeof buf);
            if (n > 0) {
                {
                    std::lock_guard<std::mutex> g(m);
                    data.append(buf, static_cast<size_t>(n));
                    cv.notify_all();
                }
                if (echo) {
                    outbox.append(buf, static_cast<size_t>(n));
                    Flush();
                }
                if (n < static_cast<int>(sizeof buf))
                    return;
                continue;
            }
            if (n < 0) {
                peerClosed = true;
                if (destroyOnPeerClose)
                    DestroyChannel();
            }
            return;
        }
    }

    // Sends what the echo still owes; the rest waits for writable.
    void Flush()
    {
        NS_Channel_SAP* ch = channel.load();
        while (ch && !outbox.empty()) {
            int n = ch->SendData(outbox.data(), static_cast<int>(outbox.size()));
            if (n <= 0)
                return;
            outbox.erase(0, static_cast<size_t>(n));
        }
    }

    // Destroys the channel this sink holds (once).
    void DestroyChannel()
    {
        NS_Channel_SAP* ch = channel.exchange(nullptr);
        if (ch) {
            destroyed = true;
            ch->Destroy();
        }
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    int Count(Ev kind)
    {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& e : events)
            n += e.kind == kind;
        return n;
    }
    bool WaitCount(Ev kind, int n, std::chrono::milliseconds limit = kWait)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] {
            int c = 0;
            for (auto& e : events)
                c += e.kind == kind;
            return c >= n;
        });
    }
    std::string Data()
    {
        std::lock_guard<std::mutex> g(m);
        return data;
    }
    bool WaitData(size_t n, std::chrono::milliseconds limit = kWait)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, limit, [&] { return data.size() >= n; });
    }
    bool AnyAfterDestroy()
    {
        std::lock_guard<std::mutex> g(m);
        for (auto& e : events)
            if (e.afterDestroy)
                return true;
        return false;
    }

    std::atomic<NS_Channel_SAP*> channel{nullptr};
    std::atomic<bool> peerClosed{false};
    std::atomic<bool> destroyed{false};

private:
    void Record(Event e)
    {
        e.afterDestroy = destroyed.load();
        {
            std::lock_guard<std::mutex> g(m);
            events.push_back(e);
            cv.notify_all();
        }
        if (HookFn h = hook.Get())
            h(*this, e);
    }

    std::atomic<int> refs{1};
    std::string outbox;  // I/O thread only
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
    std::string data;
};

// A provider sink that hands each accepted channel to a new RecSink (or to
// none when refuse is set).
class RecProviderSink : public NS_Provider_Sink {
public:
    std::atomic<bool> refuse{false};
    std::atomic<bool> destroyRefused{true};  // a refusing sink destroys the channel, as the upper layers do
    std::function<void(NS_Channel_SAP*)> refuseBy;  // a refusing sink's own way to destroy, when set
    std::function<void(RecSink&)> setup;

    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
    {
        indications.fetch_add(1);
        if (refuse) {
            if (refuseBy)
                refuseBy(channel);
            else if (destroyRefused)
                channel->Destroy();
            return;
        }
        auto* s = new RecSink();
        s->channel.store(channel);
        if (setup)
            setup(*s);
        {
            std::lock_guard<std::mutex> g(m);
            sinks.push_back(s);
        }
        *sink = s;
    }
    ~RecProviderSink()
    {
        for (auto* s : sinks)
            delete s;
    }
    RecSink* Sink(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        return i < sinks.size() ? sinks[i] : nullptr;
    }
    size_t SinkCount()
    {
        std::lock_guard<std::mutex> g(m);
        return sinks.size();
    }

    std::atomic<int> indications{0};

private:
    std::mutex m;
    std::vector<RecSink*> sinks;
};

// --- test-side sockets -------------------------------------------------------

inline int Listen(int backlog, int* port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return s;
}

// A loopback port that nothing listens on right now.
inline int FreePort()
{
    int port = 0;
    int s = Listen(1, &port);
    close(s);
    return port;
}

inline int Connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline int AcceptWithin(int ls, std::chrono::milliseconds limit = kWait)
{
    pollfd p{ls, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return -1;
    return accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

inline bool SendAll(int s, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly n bytes (or until the peer closes or the limit passes).
inline std::string RecvN(int s, size_t n, std::chrono::milliseconds limit = kWait)
{
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        ssize_t got = recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// True when the peer closed the connection within the limit (EOF or reset).
inline bool SeesClose(int s, std::chrono::milliseconds limit = kWait)
{
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        ssize_t got = recv(s, buf, sizeof buf, 0);
        if (got <= 0)
            return true;
    }
}

inline std::string Pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Open descriptors of this process.
inline int OpenFdCount()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

inline NS_Inet_Address Loopback(int port)
{
    return NS_Inet_Address{"127.0.0.1", static_cast<uint32_t>(port), nullptr};
}

// Starts a listener of the provider on a free loopback port; the port, or
// -1. Another process may take the probed port first, so a few are tried.
inline int ListenOnFreePort(NS_Provider_SAP* provider)
{
    for (int i = 0; i < 20; ++i) {
        int port = FreePort();
        NS_Inet_Address a = Loopback(port);
        if (provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a) == NS_RESULT_SUCCESS)
            return port;
    }
    return -1;
}

inline bool RaiseFdLimit(rlim_t want)
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur >= want)
        return true;
    rl.rlim_cur = std::min<rlim_t>(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur >= want;
}

// A provider made for each test, destroyed after it; the peer sockets the
// test opened are closed and every descriptor must be back to where it was.
class ProviderFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        baselineFds = OpenFdCount();
        ASSERT_EQ(NS_CreateProvider(&provider, &providerSink), NS_RESULT_SUCCESS);
        ASSERT_NE(provider, nullptr);
    }
    void TearDown() override
    {
        DestroyProvider();
        for (int fd : peers)
            close(fd);
        peers.clear();
        EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == baselineFds; }))
            << "descriptors left open: " << OpenFdCount() - baselineFds;
    }
    void DestroyProvider()
    {
        if (provider) {
            provider->Destroy();
            provider = nullptr;
        }
    }

    RecProviderSink providerSink;
    NS_Provider_SAP* provider = nullptr;
    std::vector<int> peers;
    int baselineFds = 0;
};

} // namespace nstest
