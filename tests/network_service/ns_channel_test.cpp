// Channels on I/O threads over loopback: connect (plain and through a
// proxy), connect failures, the read and send contract, back-pressure,
// timers, sink hand-over, destroy from callbacks, disconnect, and the end of
// the provider.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "NS_Channel.h"
#include "NS_Provider.h"
#include "ns_test_util.h"

using namespace nstest;

namespace {

// Holds the I/O thread inside a callback until the test opens it, so that
// several events can be lined up for one round.
class Gate {
public:
    void Enter()
    {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, kWait, [&] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
};

class ChannelTest : public ProviderFixture {
protected:
    RecSink* NewSink()
    {
        sinks.push_back(std::make_unique<RecSink>());
        return sinks.back().get();
    }

    struct Pair {
        RecSink* sink;
        NS_Channel_SAP* channel;
        int peer;
    };

    // An outgoing channel connected to a socket of the test.
    Pair ConnectPair(RecSink* sink = nullptr)
    {
        if (!sink)
            sink = NewSink();
        int port = 0;
        int ls = Listen(16, &port);
        EXPECT_GE(ls, 0);
        NS_Inet_Address a = Loopback(port);
        EXPECT_EQ(provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, sink, 5000), NS_RESULT_SUCCESS);
        int peer = AcceptWithin(ls);
        close(ls);
        EXPECT_GE(peer, 0);
        peers.push_back(peer);
        EXPECT_TRUE(sink->WaitCount(Ev::Confirm, 1));
        return {sink, sink->channel.load(), peer};
    }

    // Fills the channel's socket until the kernel takes no more; the bytes
    // taken.
    static size_t FillSendBuffer(NS_Channel_SAP* ch)
    {
        std::string chunk(1 << 20, 'f');
        size_t total = 0;
        for (;;) {
            int n = ch->SendData(chunk.data(), static_cast<int>(chunk.size()));
            EXPECT_GE(n, 0);
            if (n <= 0)
                return total;
            total += static_cast<size_t>(n);
            if (n < static_cast<int>(chunk.size()))
                return total;
        }
    }

    NS_Provider* Impl() { return static_cast<NS_Provider*>(provider); }

    std::vector<std::unique_ptr<RecSink>> sinks;
};

// ---------------------------------------------------------------------------
// Connect

TEST_F(ChannelTest, ConnectedChannelCarriesDataBothWays)
{
    Pair p = ConnectPair();
    std::vector<Event> ev = p.sink->Events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].kind, Ev::Confirm);
    EXPECT_EQ(ev[0].a, 0);
    ASSERT_NE(p.channel, nullptr);

    ASSERT_TRUE(SendAll(p.peer, "hello from the peer"));
    ASSERT_TRUE(p.sink->WaitData(19));
    EXPECT_EQ(p.sink->Data(), "hello from the peer");

    const std::string reply = Pattern(100000);
    ASSERT_EQ(p.channel->SendData(reply.data(), static_cast<int>(reply.size())), static_cast<int>(reply.size()));
    EXPECT_EQ(RecvN(p.peer, reply.size()), reply);

    sockaddr_in peerName{};
    int len = sizeof peerName;
    ASSERT_EQ(p.channel->GetPeerName(&peerName, &len), NS_RESULT_SUCCESS);
    EXPECT_EQ(len, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(peerName.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    sockaddr_in mine{};
    socklen_t mlen = sizeof mine;
    getsockname(p.peer, reinterpret_cast<sockaddr*>(&mine), &mlen);
    EXPECT_EQ(peerName.sin_port, mine.sin_port);

    // Sockets of the library are not inherited by child processes.
    NS_Channel_Socket* impl = static_cast<NS_Channel_Socket*>(static_cast<NS_Channel*>(p.channel));
    EXPECT_TRUE(fcntl(impl->GetSocket(), F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t nlen = sizeof nodelay;
    getsockopt(impl->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &nlen);
    EXPECT_NE(nodelay, 0);

    p.sink->DestroyChannel();
    EXPECT_TRUE(SeesClose(p.peer));
    EXPECT_TRUE(WaitUntil([&] { return p.sink->Refs() == 1; })) << "the channel released its sink";
}

// A listener whose accept queue is full: further connects get no answer.
struct FullListener {
    int ls = -1;
    int port = 0;
    std::vector<int> clients;

    FullListener()
    {
        ls = Listen(0, &port);
        for (int i = 0; i < 16; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            clients.push_back(s);
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0)
                return;  // this one hangs: the queue is full
        }
    }
    ~FullListener()
    {
        for (int s : clients)
            close(s);
        close(ls);
    }
};

TEST_F(ChannelTest, FailedConnectsReachTheSinkAsFailures)
{
    struct Case {
        const char* name;
        int expectedError;
    } cases[] = {
        {"refused: nothing listens on the port", NS_CONNECT_ERROR_FAILED},
        {"timed out: the listener's queue is full", NS_CONNECT_ERROR_TIMEOUT},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<FullListener> full;
        int port;
        if (k.expectedError == NS_CONNECT_ERROR_TIMEOUT) {
            full = std::make_unique<FullListener>();
            port = full->port;
        } else {
            port = FreePort();
        }
        RecSink* sink = NewSink();
        NS_Inet_Address a = Loopback(port);
        ASSERT_EQ(provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, sink, 300), NS_RESULT_SUCCESS);
        ASSERT_TRUE(sink->WaitCount(Ev::Confirm, 1));
        std::vector<Event> ev = sink->Events();
        ASSERT_EQ(ev.size(), 1u) << "nothing but the failed confirm";
        EXPECT_EQ(ev[0].a, k.expectedError);
        EXPECT_EQ(ev[0].channel, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return sink->Refs() == 1; })) << "the channel is gone";
    }
}

TEST_F(ChannelTest, RefusedConnectRequestsLeaveTheSinkAlone)
{
    int port = 0;
    int ls = Listen(4, &port);
    NS_Inet_Address good = Loopback(port);
    NS_Inet_Address unresolvable{"no-such-host.invalid", static_cast<uint32_t>(port), nullptr};
    NS_Proxy_Info badProxy{77, "127.0.0.1", static_cast<uint32_t>(port), nullptr, nullptr};
    NS_Inet_Address viaBadProxy{"127.0.0.1", static_cast<uint32_t>(port), &badProxy};
    struct Case {
        const char* name;
        int family;
        const void* address;
        int size;
        bool withSink;
        uint32_t timeout;
        int expected;
    } cases[] = {
        {"family 1", 1, &good, sizeof good, true, 1000, NS_RESULT_UNSUPPORTED},
        {"record size", 0, &good, sizeof good - 1, true, 1000, NS_RESULT_BAD_ARGUMENT},
        {"null record", 0, nullptr, sizeof good, true, 1000, NS_RESULT_BAD_ARGUMENT},
        {"null sink", 0, &good, sizeof good, false, 1000, NS_RESULT_BAD_ARGUMENT},
        {"time-out over a day cannot be armed", 0, &good, sizeof good, true, NS_TIMER_MAX_INTERVAL + 1,
         NS_RESULT_OUT_OF_RANGE},
        {"host does not resolve", 0, &unresolvable, sizeof unresolvable, true, 1000, NS_RESULT_FAILURE},
        {"unknown proxy kind", 0, &viaBadProxy, sizeof viaBadProxy, true, 1000, NS_RESULT_FAILURE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecSink* sink = NewSink();
        EXPECT_EQ(provider->ConnectRequest(static_cast<NS_Address_Family>(k.family), k.address, k.size,
                                           k.withSink ? sink : nullptr, k.timeout),
                  k.expected);
        EXPECT_TRUE(WaitUntil([&] { return sink->Refs() == 1; }));
        EXPECT_TRUE(sink->Events().empty());
    }
    // The unarmable time-out was found before the connect could complete;
    // its socket is gone (the fixture checks descriptors).
    close(ls);
}

// A tunnel through an HTTP proxy that sends the far end's first bytes right
// behind its answer: the channel is connected before it reaches the I/O
// thread, data is already waiting, and still the sink hears the confirm
// first and then receives every byte.
TEST_F(ChannelTest, ProxyTunnelConfirmsBeforeAnyReadAndKeepsTrailingBytes)
{
    int proxyPort = 0;
    int ls = Listen(4, &proxyPort);
    std::string request;
    std::thread proxy([&] {
        int c = AcceptWithin(ls);
        if (c < 0)
            return;
        char ch;
        while (request.find("\r\n\r\n") == std::string::npos && recv(c, &ch, 1, 0) == 1)
            request += ch;
        SendAll(c, "HTTP/1.0 200 Connection established\r\n\r\nGREETING");
        peers.push_back(c);
    });
    RecSink* sink = NewSink();
    NS_Proxy_Info info{NS_PROXY_HTTP, "127.0.0.1", static_cast<uint32_t>(proxyPort), nullptr, nullptr};
    NS_Inet_Address target{"far.example", 4321, &info};
    int result = provider->ConnectRequest(NS_AF_INET_TCP, &target, sizeof target, sink, 5000);
    proxy.join();
    close(ls);
    ASSERT_EQ(result, NS_RESULT_SUCCESS);
    EXPECT_EQ(request.rfind("CONNECT far.example:4321 HTTP/1.0\r\n", 0), 0u) << request;
    ASSERT_TRUE(sink->WaitData(8));
    EXPECT_EQ(sink->Data(), "GREETING");
    std::vector<Event> ev = sink->Events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, Ev::Confirm);
    EXPECT_EQ(ev[0].a, 0);
    EXPECT_EQ(ev[1].kind, Ev::Readable);
    sink->DestroyChannel();
}

// ---------------------------------------------------------------------------
// Reading and sending

TEST_F(ChannelTest, ReadDataReportsNothingThenDataThenPeerClose)
{
    RecSink* sink = NewSink();
    sink->autoRead = false;
    Pair p = ConnectPair(sink);
    char buf[64];
    EXPECT_EQ(p.channel->ReadData(buf, sizeof buf), 0) << "nothing waiting";
    EXPECT_EQ(p.channel->ReadData(buf, 0), 0);
    EXPECT_EQ(p.channel->ReadData(nullptr, 10), -1);

    ASSERT_TRUE(SendAll(p.peer, "abc"));
    ASSERT_TRUE(sink->WaitCount(Ev::Readable, 1)) << "one readable event follows";
    EXPECT_EQ(p.channel->ReadData(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    // Exactly as much as asked leaves the reader to ask again, without a new
    // event.
    ASSERT_TRUE(SendAll(p.peer, "0123456789"));
    ASSERT_TRUE(sink->WaitCount(Ev::Readable, 2));
    EXPECT_EQ(p.channel->ReadData(buf, 10), 10);
    EXPECT_EQ(p.channel->ReadData(buf, sizeof buf), 0);

    shutdown(p.peer, SHUT_WR);
    ASSERT_TRUE(sink->WaitCount(Ev::Readable, 3)) << "the peer's close is an event too";
    EXPECT_EQ(p.channel->ReadData(buf, sizeof buf), -1);
    sink->DestroyChannel();
}

// The peer does not read: sends come back short, each short send is
// followed by one writable event once the peer drains, and every byte
// arrives in order.
TEST_F(ChannelTest, ShortSendsUnderBackPressureResumeOnWritable)
{
    RecSink* sink = NewSink();
    Pair p = ConnectPair(sink);
    const std::string payload = Pattern(24u << 20, 7);
    std::mutex m;
    size_t off = 0;
    int shortSends = 0;
    auto pump = [&] {
        std::lock_guard<std::mutex> g(m);
        while (off < payload.size()) {
            int want = static_cast<int>(std::min<size_t>(payload.size() - off, 1 << 20));
            int n = p.channel->SendData(payload.data() + off, want);
            ASSERT_GE(n, 0);
            off += static_cast<size_t>(n);
            if (n < want) {
                ++shortSends;
                return;
            }
        }
    };
    sink->hook = [&](RecSink&, const Event& e) {
        if (e.kind == Ev::Writable)
            pump();
    };
    pump();
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_LT(off, payload.size()) << "the socket should have refused part of 24 MiB";
    }
    std::string got = RecvN(p.peer, payload.size(), std::chrono::seconds(60));
    ASSERT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    std::lock_guard<std::mutex> g(m);
    EXPECT_GE(shortSends, 1);
    EXPECT_EQ(sink->Count(Ev::Writable), shortSends) << "one writable per short send";
}

TEST_F(ChannelTest, DisconnectClosesAtOnceAndKeepsTheObject)
{
    RecSink* sink = NewSink();
    sink->autoRead = false;
    Pair p = ConnectPair(sink);
    ASSERT_TRUE(SendAll(p.peer, "unread"));
    ASSERT_TRUE(sink->WaitCount(Ev::Readable, 1));
    EXPECT_EQ(p.channel->Disconnect(), NS_RESULT_SUCCESS);
    char buf[16];
    EXPECT_EQ(p.channel->ReadData(buf, sizeof buf), -1);
    EXPECT_EQ(p.channel->SendData("x", 1), -1);
    sockaddr_in sa{};
    int len = sizeof sa;
    EXPECT_EQ(p.channel->GetPeerName(&sa, &len), NS_RESULT_WRONG_STATE);
    EXPECT_TRUE(SeesClose(p.peer));
    // The channel still takes timers; a marker shows the thread went on
    // without any socket event for it.
    ASSERT_EQ(p.channel->SetTimer(150, 20, 0), NS_RESULT_SUCCESS);
    ASSERT_TRUE(sink->WaitCount(Ev::Timer, 1));
    EXPECT_EQ(sink->Count(Ev::Readable), 1);
    EXPECT_EQ(sink->Count(Ev::Writable), 0);
    sink->DestroyChannel();
}

// The I/O thread is waiting on the socket for data, or for data and room
// to write, when another thread disconnects: the shut-down socket wakes it,
// and still the sink hears nothing more.
TEST_F(ChannelTest, DisconnectWhileTheThreadWaitsOnTheSocketBringsNoCallback)
{
    const struct Case {
        const char* name;
        bool waitWrite;
    } cases[] = {
        {"waiting to read", false},
        {"waiting to read and to write", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecSink* sink = NewSink();
        sink->autoRead = false;
        Pair p = ConnectPair(sink);
        char buf[16];
        ASSERT_EQ(p.channel->ReadData(buf, sizeof buf), 0);  // nothing there: wait for more
        if (k.waitWrite) {
            ASSERT_GT(FillSendBuffer(p.channel), 0u);
        }
        // A marker timer shows the thread has been round once since: it is
        // now waiting on the socket.
        ASSERT_EQ(p.channel->SetTimer(160, 0, 0), NS_RESULT_SUCCESS);
        ASSERT_TRUE(sink->WaitCount(Ev::Timer, 1));
        const size_t before = sink->Events().size();

        EXPECT_EQ(p.channel->Disconnect(), NS_RESULT_SUCCESS);
        EXPECT_TRUE(SeesClose(p.peer));
        ASSERT_EQ(p.channel->SetTimer(161, 20, 0), NS_RESULT_SUCCESS);
        ASSERT_TRUE(sink->WaitCount(Ev::Timer, 2));
        std::vector<Event> ev = sink->Events();
        EXPECT_EQ(ev.size(), before + 1) << "only the marker after Disconnect";
        EXPECT_EQ(ev.back().kind, Ev::Timer);
        sink->DestroyChannel();
    }
}

// ---------------------------------------------------------------------------
// Destroy inside a callback

TEST_F(ChannelTest, ChannelDestroyedInItsCallbackHearsNothingMore)
{
    const Ev triggers[] = {Ev::Timer, Ev::Readable, Ev::Writable};
    for (Ev trigger : triggers) {
        SCOPED_TRACE(static_cast<int>(trigger));
        RecSink* sink = NewSink();
        sink->autoRead = false;
        Pair p = ConnectPair(sink);
        Pair blocker = ConnectPair();
        auto gate = std::make_shared<Gate>();
        blocker.sink->hook = [gate](RecSink&, const Event& e) {
            if (e.kind == Ev::Timer)
                gate->Enter();
        };
        sink->hook = [trigger](RecSink& s, const Event& e) {
            if (e.kind == trigger)
                s.DestroyChannel();
        };
        size_t queued = FillSendBuffer(p.channel);
        ASSERT_GT(queued, 0u);
        // Hold the I/O thread while the channel's timer becomes due and its
        // socket becomes readable and writable, so all three meet in one
        // round.
        ASSERT_EQ(blocker.channel->SetTimer(150, 0, 0), NS_RESULT_SUCCESS);
        ASSERT_TRUE(gate->WaitEntered());
        ASSERT_EQ(p.channel->SetTimer(151, 0, NS_TIMER_ENDLESS), NS_RESULT_SUCCESS);
        ASSERT_TRUE(SendAll(p.peer, "data"));
        ASSERT_EQ(RecvN(p.peer, queued).size(), queued);
        gate->Open();

        ASSERT_TRUE(WaitUntil([&] { return sink->destroyed.load(); }));
        EXPECT_TRUE(SeesClose(p.peer));
        EXPECT_FALSE(sink->AnyAfterDestroy());
        EXPECT_TRUE(WaitUntil([&] { return sink->Refs() == 1; }));
        blocker.sink->DestroyChannel();
    }
}

// Another thread destroys the channel while the peer keeps sending: the
// connection ends at once for the peer, the I/O thread drops the channel
// and closes the descriptor itself, and nothing is called afterwards.
TEST_F(ChannelTest, DestroyFromAnotherThreadWhileDataFlows)
{
    RecSink* sink = NewSink();
    Pair p = ConnectPair(sink);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string chunk(16384, 'q');
        while (!stop) {
            if (send(p.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
                break;
        }
    });
    ASSERT_TRUE(sink->WaitData(1 << 20));
    sink->DestroyChannel();
    EXPECT_TRUE(WaitUntil([&] { return Impl()->GetThreadManager().GetChannelCount() == 0; }));
    const size_t events = sink->Events().size();
    stop = true;
    flood.join();
    EXPECT_TRUE(SeesClose(p.peer));
    EXPECT_EQ(sink->Events().size(), events);
    EXPECT_TRUE(WaitUntil([&] { return sink->Refs() == 1; }));
}

// ---------------------------------------------------------------------------
// Timers

TEST_F(ChannelTest, TimersFireWithDescendingCounts)
{
    Pair p = ConnectPair();
    Pair other = ConnectPair();
    EXPECT_EQ(p.channel->SetTimer(101, NS_TIMER_MAX_INTERVAL + 1, 0), NS_RESULT_OUT_OF_RANGE);
    ASSERT_EQ(p.channel->SetTimer(101, 5, 2), NS_RESULT_SUCCESS);
    EXPECT_EQ(p.channel->SetTimer(101, 5, 2), NS_RESULT_EXISTS);
    EXPECT_EQ(other.channel->SetTimer(101, 5, 0), NS_RESULT_SUCCESS) << "the same id on another channel";
    EXPECT_EQ(p.channel->KillTimer(555), NS_RESULT_NOT_FOUND);

    ASSERT_TRUE(p.sink->WaitCount(Ev::Timer, 3));
    ASSERT_TRUE(other.sink->WaitCount(Ev::Timer, 1));
    // A marker timer set after the last firing shows that no fourth came.
    ASSERT_EQ(p.channel->SetTimer(102, 30, 0), NS_RESULT_SUCCESS);
    ASSERT_TRUE(p.sink->WaitCount(Ev::Timer, 4));
    std::vector<uint32_t> counts;
    for (const Event& e : p.sink->Events())
        if (e.kind == Ev::Timer && e.a == 101)
            counts.push_back(e.b);
    EXPECT_EQ(counts, (std::vector<uint32_t>{2, 1, 0}));
    EXPECT_EQ(p.channel->KillTimer(101), NS_RESULT_NOT_FOUND) << "a finished timer is gone";
    p.sink->DestroyChannel();
    other.sink->DestroyChannel();
}

TEST_F(ChannelTest, EndlessTimerRunsUntilKilled)
{
    RecSink* sink = NewSink();
    Pair p = ConnectPair(sink);
    std::atomic<int> fired{0};
    sink->hook = [&](RecSink& s, const Event& e) {
        if (e.kind != Ev::Timer || e.a != 120)
            return;
        EXPECT_EQ(e.b, NS_TIMER_ENDLESS);
        if (++fired == 5) {
            EXPECT_EQ(s.channel.load()->KillTimer(120), NS_RESULT_SUCCESS);
            EXPECT_EQ(s.channel.load()->SetTimer(121, 30, 0), NS_RESULT_SUCCESS);
        }
    };
    ASSERT_EQ(p.channel->SetTimer(120, 1, NS_TIMER_ENDLESS), NS_RESULT_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return sink->Count(Ev::Timer) == 6; }));
    EXPECT_EQ(fired.load(), 5);
    std::vector<Event> ev = sink->Events();
    EXPECT_EQ(ev.back().a, 121);
    sink->DestroyChannel();
}

// ---------------------------------------------------------------------------
// Sink hand-over

TEST_F(ChannelTest, SinkHandOverReachesOldThenNewSinkAndKeepsArrivingData)
{
    RecSink* oldSink = NewSink();
    oldSink->autoRead = false;
    Pair p = ConnectPair(oldSink);
    RecSink* newSink = NewSink();
    EXPECT_EQ(p.channel->ChangeSinkRequest(nullptr), NS_RESULT_BAD_ARGUMENT);

    // The old sink is told data came and leaves it unread.
    ASSERT_TRUE(SendAll(p.peer, "first;"));
    ASSERT_TRUE(oldSink->WaitCount(Ev::Readable, 1));

    std::thread::id testThread = std::this_thread::get_id();
    std::vector<std::thread::id> changeThreads;
    std::mutex m;
    auto noteThread = [&](RecSink&, const Event& e) {
        if (e.kind == Ev::SinkChanged) {
            std::lock_guard<std::mutex> g(m);
            changeThreads.push_back(std::this_thread::get_id());
        }
    };
    oldSink->hook = noteThread;
    newSink->hook = noteThread;
    ASSERT_EQ(p.channel->ChangeSinkRequest(newSink), NS_RESULT_SUCCESS);
    ASSERT_TRUE(SendAll(p.peer, "second"));

    ASSERT_TRUE(newSink->WaitData(12));
    EXPECT_EQ(newSink->Data(), "first;second");
    std::vector<Event> oldEv = oldSink->Events();
    ASSERT_EQ(oldEv.back().kind, Ev::SinkChanged);
    EXPECT_EQ(oldEv.back().a, NS_SINK_CHANGED_HANDED_ON);
    EXPECT_EQ(oldEv.back().channel, p.channel);
    std::vector<Event> newEv = newSink->Events();
    ASSERT_EQ(newEv[0].kind, Ev::SinkChanged);
    EXPECT_EQ(newEv[0].a, NS_SINK_CHANGED_NEW_OWNER);
    EXPECT_EQ(newEv[0].channel, p.channel);
    EXPECT_EQ(oldSink->Count(Ev::Readable), 1);
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_EQ(changeThreads.size(), 2u);
        EXPECT_EQ(changeThreads[0], changeThreads[1]) << "both on the channel's I/O thread";
        EXPECT_NE(changeThreads[0], testThread);
    }
    EXPECT_TRUE(WaitUntil([&] { return oldSink->Refs() == 1; })) << "the old sink was released";
    EXPECT_TRUE(WaitUntil([&] { return newSink->Refs() == 2; })) << "the channel holds the new sink";

    // Everything now goes to the new sink.
    ASSERT_EQ(p.channel->SendData("back", 4), 4);
    EXPECT_EQ(RecvN(p.peer, 4), "back");
    newSink->DestroyChannel();
    EXPECT_TRUE(WaitUntil([&] { return newSink->Refs() == 1; }));
}

TEST_F(ChannelTest, SecondHandOverWhilePendingIsRefused)
{
    Pair p = ConnectPair();
    RecSink* first = NewSink();
    RecSink* second = NewSink();
    std::atomic<int> r1{-100}, r2{-100};
    // Both requests inside one callback: the first cannot take effect before
    // the callback returns.
    p.sink->hook = [&](RecSink& s, const Event& e) {
        if (e.kind == Ev::Timer) {
            r1 = s.channel.load()->ChangeSinkRequest(first);
            r2 = s.channel.load()->ChangeSinkRequest(second);
        }
    };
    ASSERT_EQ(p.channel->SetTimer(130, 0, 0), NS_RESULT_SUCCESS);
    ASSERT_TRUE(first->WaitCount(Ev::SinkChanged, 1));
    EXPECT_EQ(r1.load(), NS_RESULT_SUCCESS);
    EXPECT_EQ(r2.load(), NS_RESULT_EXISTS);
    EXPECT_EQ(second->Refs(), 1);
    EXPECT_TRUE(second->Events().empty());
    first->DestroyChannel();
}

TEST_F(ChannelTest, ChannelDestroyedBeforeTheHandOverTellsThePendingSink)
{
    Pair p = ConnectPair();
    RecSink* next = NewSink();
    p.sink->hook = [&](RecSink& s, const Event& e) {
        if (e.kind == Ev::Timer) {
            EXPECT_EQ(s.channel.load()->ChangeSinkRequest(next), NS_RESULT_SUCCESS);
            s.DestroyChannel();
        }
    };
    ASSERT_EQ(p.channel->SetTimer(131, 0, 0), NS_RESULT_SUCCESS);
    ASSERT_TRUE(next->WaitCount(Ev::Closed, 1));
    std::vector<Event> ev = next->Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].a, NS_CLOSE_REASON_ENDED);
    EXPECT_TRUE(WaitUntil([&] { return next->Refs() == 1 && p.sink->Refs() == 1; }));
    EXPECT_EQ(p.sink->Count(Ev::SinkChanged), 0);
}

// ---------------------------------------------------------------------------
// The provider's end

TEST_F(ChannelTest, HandOverPendingWhenTheProviderEndsReleasesBothSinksAndTheChannel)
{
    Pair p = ConnectPair();
    RecSink* next = NewSink();
    Gate gate;
    p.sink->hook = [&](RecSink& s, const Event& e) {
        if (e.kind == Ev::Timer) {
            // Handed on: the old sink forgets the channel at once, as a web
            // connection does, and keeps the thread until it is stopping.
            EXPECT_EQ(s.channel.load()->ChangeSinkRequest(next), NS_RESULT_SUCCESS);
            s.channel.store(nullptr);
            gate.Enter();
        }
    };
    ThreadIO* thread = static_cast<NS_Channel*>(p.channel)->GetThreadOwner();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(p.channel->SetTimer(132, 0, 0), NS_RESULT_SUCCESS);
    ASSERT_TRUE(gate.WaitEntered());
    std::thread destroyer([&] { DestroyProvider(); });
    EXPECT_TRUE(WaitUntil([&] { return thread->IsStopping(); }));
    gate.Open();
    destroyer.join();

    // The change never took effect: the pending sink only hears the end, and
    // the channel is gone with both its references.
    std::vector<Event> ev = next->Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, Ev::Closed);
    EXPECT_EQ(ev[0].a, NS_CLOSE_REASON_ENDED);
    EXPECT_EQ(p.sink->Count(Ev::SinkChanged), 0);
    EXPECT_EQ(p.sink->Count(Ev::Closed), 1);
    EXPECT_EQ(next->Refs(), 1);
    EXPECT_EQ(p.sink->Refs(), 1);
    EXPECT_TRUE(SeesClose(p.peer));
}

TEST_F(ChannelTest, DestroyingTheProviderEndsEveryChannel)
{
    Pair open1 = ConnectPair();
    Pair open2 = ConnectPair();
    open2.sink->destroyOnClosed = false;  // a user that destroys its channel later
    FullListener full;
    RecSink* connecting = NewSink();
    NS_Inet_Address a = Loopback(full.port);
    ASSERT_EQ(provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, connecting, 60000), NS_RESULT_SUCCESS);
    // Keep data flowing towards one channel while the provider goes. At
    // most 32 KiB are on the way, less than the sink reads at once, so its
    // reads come back short and it returns to its thread between them.
    std::atomic<bool> stopFlow{false};
    std::thread flow([&] {
        std::string chunk(4096, 'z');
        size_t sent = 0;
        while (!stopFlow) {
            if (sent >= 32768 && !open1.sink->WaitData(sent - 32768, 100ms))
                continue;
            ssize_t n = send(open1.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(open1.sink->WaitData(4096));

    DestroyProvider();
    const int after1 = static_cast<int>(open1.sink->Events().size());
    const int after2 = static_cast<int>(open2.sink->Events().size());
    const int afterC = static_cast<int>(connecting->Events().size());
    stopFlow = true;
    flow.join();

    EXPECT_EQ(open1.sink->Events().back().kind, Ev::Closed);
    EXPECT_EQ(open1.sink->Events().back().a, NS_CLOSE_REASON_ENDED);
    EXPECT_EQ(open2.sink->Count(Ev::Closed), 1);
    std::vector<Event> c = connecting->Events();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].kind, Ev::Confirm);
    EXPECT_EQ(c[0].channel, nullptr);
    EXPECT_NE(c[0].a, 0);
    EXPECT_TRUE(SeesClose(open1.peer));
    EXPECT_TRUE(SeesClose(open2.peer));

    // The channel a user still holds works as a dead object; no thread calls
    // anybody any more.
    char buf[8];
    EXPECT_EQ(open2.channel->ReadData(buf, sizeof buf), -1);
    EXPECT_EQ(open2.channel->SetTimer(140, 0, 0), NS_RESULT_WRONG_STATE);
    open2.sink->DestroyChannel();
    EXPECT_EQ(static_cast<int>(open1.sink->Events().size()), after1);
    EXPECT_EQ(static_cast<int>(open2.sink->Events().size()), after2);
    EXPECT_EQ(static_cast<int>(connecting->Events().size()), afterC);
    for (auto& s : sinks)
        EXPECT_EQ(s->Refs(), 1);
}

} // namespace
