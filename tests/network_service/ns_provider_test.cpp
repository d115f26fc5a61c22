// The network provider: factory and result codes, the option table,
// listeners and the accept hand-off, the thread limits, over a thousand
// channels at once, and Destroy while data flows.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "NS_Channel.h"
#include "NS_Provider.h"
#include "TDebug.h"
#include "ns_test_util.h"

using namespace nstest;

namespace {

class ProviderTest : public ProviderFixture {
protected:
    NS_Provider* Impl() { return static_cast<NS_Provider*>(provider); }
    int SetInt(NS_Option_Name name, int32_t v) { return provider->SetOption(name, &v, sizeof v); }
    int Client(int port)
    {
        int s = Connect(port);
        if (s >= 0)
            peers.push_back(s);
        return s;
    }
};

// ---------------------------------------------------------------------------
// Factory and options

TEST(ProviderFactory, RefusesMissingArguments)
{
    RecProviderSink sink;
    NS_Provider_SAP* out = reinterpret_cast<NS_Provider_SAP*>(0x1);
    EXPECT_EQ(NS_CreateProvider(nullptr, &sink), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(NS_CreateProvider(&out, nullptr), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(NS_CreateProvider(&out, &sink), NS_RESULT_SUCCESS);
    ASSERT_NE(out, nullptr);
    int32_t v = 0;
    int size = sizeof v;
    EXPECT_EQ(out->GetOption(NS_OPT_MAX_THREADS, &v, size), NS_RESULT_UNSUPPORTED) << "options are not read back";
    EXPECT_EQ(out->Destroy(), NS_RESULT_SUCCESS);
}

TEST_F(ProviderTest, OptionTableAcceptsItsRangesOnly)
{
    NS_Settings& s = Impl()->GetSettings();
    struct Case {
        int32_t option;
        int32_t value;
        int expected;
        std::atomic<int32_t>* field;  // checked after the call; null: nothing stored
    } cases[] = {
        {NS_OPT_MAX_CHANNELS_PER_THREAD, 0, NS_RESULT_OUT_OF_RANGE, &s.maxChannelsPerThread},
        {NS_OPT_MAX_CHANNELS_PER_THREAD, 1, NS_RESULT_SUCCESS, &s.maxChannelsPerThread},
        {NS_OPT_MAX_CHANNELS_PER_THREAD, 1023, NS_RESULT_SUCCESS, &s.maxChannelsPerThread},
        {NS_OPT_MAX_CHANNELS_PER_THREAD, 1024, NS_RESULT_OUT_OF_RANGE, &s.maxChannelsPerThread},
        {NS_OPT_MAX_CHANNELS_PER_THREAD, -1, NS_RESULT_OUT_OF_RANGE, &s.maxChannelsPerThread},
        {NS_OPT_MAX_CHANNELS_PER_THREAD, 600, NS_RESULT_SUCCESS, &s.maxChannelsPerThread},
        {NS_OPT_MAX_THREADS, 0, NS_RESULT_OUT_OF_RANGE, &s.maxThreads},
        {NS_OPT_MAX_THREADS, 1, NS_RESULT_SUCCESS, &s.maxThreads},
        {NS_OPT_MAX_THREADS, 2000, NS_RESULT_SUCCESS, &s.maxThreads},
        {NS_OPT_MAX_THREADS, 2001, NS_RESULT_OUT_OF_RANGE, &s.maxThreads},
        {NS_OPT_MAX_THREADS, 10, NS_RESULT_SUCCESS, &s.maxThreads},
        // The upper bound of the initial threads is the current maximum (10).
        {NS_OPT_INIT_THREADS, -1, NS_RESULT_OUT_OF_RANGE, &s.initThreads},
        {NS_OPT_INIT_THREADS, 0, NS_RESULT_SUCCESS, &s.initThreads},
        {NS_OPT_INIT_THREADS, 10, NS_RESULT_SUCCESS, &s.initThreads},
        {NS_OPT_INIT_THREADS, 11, NS_RESULT_OUT_OF_RANGE, &s.initThreads},
        {NS_OPT_STORED_3, 0, NS_RESULT_OUT_OF_RANGE, &s.option3},
        {NS_OPT_STORED_3, 1, NS_RESULT_SUCCESS, &s.option3},
        {NS_OPT_STORED_3, 1000, NS_RESULT_SUCCESS, &s.option3},
        {NS_OPT_STORED_3, 1001, NS_RESULT_OUT_OF_RANGE, &s.option3},
        {NS_OPT_STORED_4, 0, NS_RESULT_OUT_OF_RANGE, &s.option4},
        {NS_OPT_STORED_4, 1, NS_RESULT_SUCCESS, &s.option4},
        {NS_OPT_STORED_4, 1000, NS_RESULT_SUCCESS, &s.option4},
        {NS_OPT_STORED_4, 1001, NS_RESULT_OUT_OF_RANGE, &s.option4},
        {NS_OPT_CHANNEL_KIND, 0, NS_RESULT_SUCCESS, &s.channelKind},
        {NS_OPT_CHANNEL_KIND, 1, NS_RESULT_UNSUPPORTED, &s.channelKind},
        {NS_OPT_CHANNEL_KIND, -1, NS_RESULT_UNSUPPORTED, &s.channelKind},
        {NS_OPT_STACK_SIZE_THREAD, 10239, NS_RESULT_OUT_OF_RANGE, &s.stackSize},
        {NS_OPT_STACK_SIZE_THREAD, 10240, NS_RESULT_SUCCESS, &s.stackSize},
        {NS_OPT_STACK_SIZE_THREAD, 2097152, NS_RESULT_SUCCESS, &s.stackSize},
        {NS_OPT_STACK_SIZE_THREAD, 2097153, NS_RESULT_OUT_OF_RANGE, &s.stackSize},
        {8, 1, NS_RESULT_UNSUPPORTED, nullptr},
        {-1, 1, NS_RESULT_UNSUPPORTED, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "option " << k.option << " value " << k.value);
        int32_t before = k.field ? k.field->load() : 0;
        EXPECT_EQ(SetInt(static_cast<NS_Option_Name>(k.option), k.value), k.expected);
        if (k.field) {
            EXPECT_EQ(k.field->load(), k.expected == NS_RESULT_SUCCESS ? k.value : before);
        }
    }

    // Value sizes and pointers are checked before the value.
    int32_t v = 5;
    int16_t small = 5;
    const int32_t sized[] = {NS_OPT_MAX_CHANNELS_PER_THREAD, NS_OPT_MAX_THREADS, NS_OPT_INIT_THREADS,
                             NS_OPT_STORED_3, NS_OPT_STORED_4, NS_OPT_CHANNEL_KIND, NS_OPT_STACK_SIZE_THREAD};
    for (int32_t option : sized) {
        SCOPED_TRACE(option);
        NS_Option_Name name = static_cast<NS_Option_Name>(option);
        EXPECT_EQ(provider->SetOption(name, &small, sizeof small), NS_RESULT_BAD_ARGUMENT);
        EXPECT_EQ(provider->SetOption(name, &v, 8), NS_RESULT_BAD_ARGUMENT);
        EXPECT_EQ(provider->SetOption(name, nullptr, sizeof v), NS_RESULT_BAD_ARGUMENT);
    }
    EXPECT_EQ(provider->SetOption(static_cast<NS_Option_Name>(9), nullptr, 0), NS_RESULT_UNSUPPORTED);
}

TEST_F(ProviderTest, DebugOptionIsAppliedButReportedUnsupported)
{
    TDebugSettings saved;
    TDebugGetSettings(&saved);
    TDebugSettings quiet{4, 0, nullptr};
    EXPECT_EQ(provider->SetOption(NS_OPT_DEBUG_SETTINGS, &quiet, sizeof quiet), NS_RESULT_UNSUPPORTED);
    EXPECT_EQ(T_DEBUG_LEVEL.load(), 4);
    TDebugSettings verbose{0, 0, nullptr};
    EXPECT_EQ(provider->SetOption(NS_OPT_DEBUG_SETTINGS, &verbose, sizeof verbose - 1), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(provider->SetOption(NS_OPT_DEBUG_SETTINGS, nullptr, sizeof verbose), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(T_DEBUG_LEVEL.load(), 4) << "a refused record is not applied";
    TConfigDebug(saved.level, saved.policy, nullptr);
}

// ---------------------------------------------------------------------------
// Listeners and accepted channels

TEST_F(ProviderTest, ListenStartAndStopResults)
{
    int port = ListenOnFreePort(provider);
    ASSERT_GT(port, 0);
    NS_Inet_Address a = Loopback(port);
    NS_Inet_Address none = Loopback(FreePort());
    EXPECT_EQ(provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a), NS_RESULT_EXISTS);
    EXPECT_EQ(provider->ListenStart(static_cast<NS_Address_Family>(1), &a, sizeof a), NS_RESULT_UNSUPPORTED);
    EXPECT_EQ(provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a + 1), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(provider->ListenStart(NS_AF_INET_TCP, nullptr, sizeof a), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(provider->ListenStop(static_cast<NS_Address_Family>(1), &a, sizeof a), NS_RESULT_NOT_FOUND);
    EXPECT_EQ(provider->ListenStop(NS_AF_INET_TCP, &a, 4), NS_RESULT_BAD_ARGUMENT);
    EXPECT_EQ(provider->ListenStop(NS_AF_INET_TCP, &none, sizeof none), NS_RESULT_NOT_FOUND);

    // Stopping frees the port for a new listener at once.
    EXPECT_EQ(provider->ListenStop(NS_AF_INET_TCP, &a, sizeof a), NS_RESULT_SUCCESS);
    EXPECT_EQ(Impl()->GetThreadManager().GetListenerCount(), 0);
    EXPECT_EQ(provider->ListenStop(NS_AF_INET_TCP, &a, sizeof a), NS_RESULT_NOT_FOUND);
    EXPECT_EQ(provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a), NS_RESULT_SUCCESS);
    ASSERT_GE(Client(port), 0);
    ASSERT_TRUE(WaitUntil([&] { return providerSink.indications.load() == 1; }));

    // A null host listens on every local address.
    int anyPort = FreePort();
    NS_Inet_Address any{nullptr, static_cast<uint32_t>(anyPort), nullptr};
    ASSERT_EQ(provider->ListenStart(NS_AF_INET_TCP, &any, sizeof any), NS_RESULT_SUCCESS);
    ASSERT_GE(Client(anyPort), 0);
    EXPECT_TRUE(WaitUntil([&] { return providerSink.indications.load() == 2; }));
}

TEST_F(ProviderTest, AcceptedChannelArrivesConnectedAndEchoes)
{
    std::thread::id testThread = std::this_thread::get_id();
    std::thread::id indicationThread;
    providerSink.setup = [&](RecSink& s) {
        indicationThread = std::this_thread::get_id();
        s.echo = true;
        // Already connected inside the indication: it can send at once.
        EXPECT_EQ(s.channel.load()->SendData("hi;", 3), 3);
    };
    int port = ListenOnFreePort(provider);
    int c = Client(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(RecvN(c, 3), "hi;");
    const std::string msg = Pattern(300000, 3);
    ASSERT_TRUE(SendAll(c, msg));
    EXPECT_TRUE(RecvN(c, msg.size()) == msg);
    EXPECT_NE(indicationThread, testThread);

    RecSink* s = providerSink.Sink(0);
    ASSERT_NE(s, nullptr);
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(s->channel.load()->GetPeerName(&peer, &len), NS_RESULT_SUCCESS);
    sockaddr_in mine{};
    socklen_t mlen = sizeof mine;
    getsockname(c, reinterpret_cast<sockaddr*>(&mine), &mlen);
    EXPECT_EQ(peer.sin_port, mine.sin_port);
    NS_Channel_Socket* impl = static_cast<NS_Channel_Socket*>(static_cast<NS_Channel*>(s->channel.load()));
    int nodelay = 0;
    socklen_t nlen = sizeof nodelay;
    getsockopt(impl->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &nlen);
    EXPECT_NE(nodelay, 0);
    EXPECT_TRUE(fcntl(impl->GetSocket(), F_GETFD) & FD_CLOEXEC);

    // The peer goes; the sink reads the close and ends the channel.
    s->destroyOnPeerClose = true;
    close(c);
    peers.clear();
    EXPECT_TRUE(WaitUntil([&] { return s->Refs() == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Impl()->GetThreadManager().GetChannelCount() == 0; }));
}

TEST_F(ProviderTest, RefusedConnectionIsClosedAndLeavesNoChannel)
{
    // The refusing sink destroys the channel itself (holding a reference of
    // its own meanwhile, or not), or leaves it.
    const struct {
        bool destroys;
        bool holds;
    } cases[] = {{true, false}, {true, true}, {false, false}};
    int port = ListenOnFreePort(provider);
    ASSERT_GT(port, 0);
    int expectedIndications = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.destroys) + "/" + std::to_string(k.holds));
        providerSink.refuse = true;
        providerSink.destroyRefused = k.destroys;
        providerSink.refuseBy = nullptr;
        if (k.holds) {
            // The I/O thread drops the dead channel before the sink lets its
            // own reference go, so that release is the channel's last one
            // unless the accepting thread still holds one.
            providerSink.refuseBy = [](NS_Channel_SAP* ch) {
                NS_Channel* c = static_cast<NS_Channel*>(ch);
                c->AddRef();
                c->Destroy();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                c->ReleaseRef();
            };
        }
        int c = Client(port);
        ASSERT_GE(c, 0);
        EXPECT_TRUE(SeesClose(c));
        EXPECT_EQ(providerSink.indications.load(), ++expectedIndications);
        EXPECT_EQ(Impl()->GetThreadManager().GetChannelCount(), 0);
    }
    // The listener and its thread go on accepting.
    providerSink.refuseBy = nullptr;
    providerSink.refuse = false;
    int c = Client(port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(WaitUntil([&] { return Impl()->GetThreadManager().GetChannelCount() == 1; }));
}

TEST_F(ProviderTest, SocketAcceptedAfterDestroyIsClosedWithoutCallingTheSink)
{
    NS_Provider* held = Impl();
    held->AddRef();
    DestroyProvider();
    int port = 0;
    int ls = Listen(2, &port);
    int c = Client(port);
    int accepted = AcceptWithin(ls);
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(held->OnSocketAccept(accepted), 0) << "the caller closes it";
    close(accepted);
    EXPECT_TRUE(SeesClose(c));
    EXPECT_EQ(providerSink.indications.load(), 0);
    // A destroyed provider starts nothing new.
    NS_Inet_Address a = Loopback(port);
    RecSink sink;
    EXPECT_EQ(held->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, &sink, 1000), NS_RESULT_WRONG_STATE);
    EXPECT_EQ(held->ListenStart(NS_AF_INET_TCP, &a, sizeof a), NS_RESULT_WRONG_STATE);
    EXPECT_EQ(sink.Refs(), 1);
    close(ls);
    held->ReleaseRef();
}

// Out of descriptors, accept fails at once for as long as the connection
// waits; the listener backs off instead of spinning, and takes the
// connection once descriptors are free again.
TEST_F(ProviderTest, AcceptOutOfDescriptorsBacksOffAndRecovers)
{
    // The undefined-behaviour sanitizer checks each new kind of virtual
    // call once, through a pipe that it cannot open while no descriptor is
    // left; a listener started and stopped first has those checks made now.
    int warm = ListenOnFreePort(provider);
    ASSERT_GT(warm, 0);
    NS_Inet_Address w = Loopback(warm);
    ASSERT_EQ(provider->ListenStop(NS_AF_INET_TCP, &w, sizeof w), NS_RESULT_SUCCESS);

    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    peers.push_back(c);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(OpenFdCount() + 1);
    // Fill up to the limit so that accept has nothing left. An accept that
    // is already waiting holds a descriptor number of its own, so the
    // listener starts only now, on the one number freed for its socket.
    std::vector<int> filler;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = dup(0)) >= 0;)
        filler.push_back(fd);
    if (!filler.empty()) {
        close(filler.back());
        filler.pop_back();
    }
    int port = ListenOnFreePort(provider);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);  // a measuring window, not a wait for an event
    getrusage(RUSAGE_SELF, &after);
    auto cpuMs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    const double used = cpuMs(after) - cpuMs(before);
    const int duringWindow = providerSink.indications.load();
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_GT(port, 0);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(duringWindow, 0);
    EXPECT_LT(used, 250.0) << "the listener spun on a failing accept";
    EXPECT_TRUE(WaitUntil([&] { return providerSink.indications.load() == 1; })) << "accepted once possible";
}

// A burst of clients connecting at once is accepted in one go: the listen
// queue holds them all, so no connection attempt is dropped and retried
// (a dropped SYN costs the client a retry a second later, then two, four...).
TEST_F(ProviderTest, BurstOfAThousandConnectsIsAcceptedWithoutRetries)
{
    constexpr int kClients = 1000;
    // Far above what accepting a thousand sockets takes, far below the
    // retries of dropped attempts, which run to many seconds.
    constexpr auto kBound = std::chrono::seconds(3);
    if (!RaiseFdLimit(3 * kClients + 64))
        GTEST_SKIP() << "cannot raise the descriptor limit to " << 3 * kClients + 64;
    int port = ListenOnFreePort(provider);
    ASSERT_GT(port, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kClients; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        peers.push_back(s);
        int r = connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << "client " << i << ", errno " << errno;
    }
    bool all = WaitUntil([&] { return providerSink.indications.load() == kClients; }, kBound);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(all) << providerSink.indications.load() << " of " << kClients << " accepted within "
                     << kBound.count() << " s";
    RecordProperty("accept_ms", static_cast<int>(took.count()));
    EXPECT_EQ(Impl()->GetThreadManager().GetChannelCount(), kClients);
}

// ---------------------------------------------------------------------------
// Thread limits

TEST_F(ProviderTest, FullPoolRefusesConnectsWithBusyAndLogsIt)
{
    ASSERT_EQ(SetInt(NS_OPT_MAX_CHANNELS_PER_THREAD, 1), NS_RESULT_SUCCESS);
    ASSERT_EQ(SetInt(NS_OPT_MAX_THREADS, 2), NS_RESULT_SUCCESS);
    int port = 0;
    int ls = Listen(8, &port);
    NS_Inet_Address a = Loopback(port);
    RecSink s1, s2, s3;
    ASSERT_EQ(provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, &s1, 5000), NS_RESULT_SUCCESS);
    ASSERT_EQ(provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, &s2, 5000), NS_RESULT_SUCCESS);
    EXPECT_EQ(Impl()->GetThreadManager().GetThreadCount(), 2) << "one channel per thread";

    TDebugSettings saved;
    TDebugGetSettings(&saved);
    TConfigDebug(3, T_DEBUG_POLICY_STDOUT, nullptr);
    testing::internal::CaptureStdout();
    int third = provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, &s3, 5000);
    std::string log = testing::internal::GetCapturedStdout();
    TConfigDebug(saved.level, saved.policy, nullptr);
    EXPECT_EQ(third, NS_RESULT_BUSY);
    EXPECT_NE(log.find("Too many threads runing. max threads=2."), std::string::npos) << log;
    EXPECT_TRUE(WaitUntil([&] { return s3.Refs() == 1; }));
    EXPECT_TRUE(s3.Events().empty());

    ASSERT_TRUE(s1.WaitCount(Ev::Confirm, 1));
    ASSERT_TRUE(s2.WaitCount(Ev::Confirm, 1));
    for (int i = 0; i < 2; ++i) {
        int peer = AcceptWithin(ls);
        ASSERT_GE(peer, 0);
        peers.push_back(peer);
    }
    close(ls);
    s1.DestroyChannel();
    s2.DestroyChannel();
    EXPECT_TRUE(WaitUntil([&] { return s1.Refs() == 1 && s2.Refs() == 1; }));
    DestroyProvider();
}

TEST_F(ProviderTest, AcceptWhenEveryThreadIsFullClosesTheSocket)
{
    ASSERT_EQ(SetInt(NS_OPT_MAX_CHANNELS_PER_THREAD, 1), NS_RESULT_SUCCESS);
    ASSERT_EQ(SetInt(NS_OPT_MAX_THREADS, 1), NS_RESULT_SUCCESS);
    int port = ListenOnFreePort(provider);
    int first = Client(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return providerSink.indications.load() == 1; }));
    int second = Client(port);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(SeesClose(second));
    EXPECT_EQ(providerSink.indications.load(), 1) << "no indication for a connection that has no thread";
    EXPECT_EQ(Impl()->GetThreadManager().GetChannelCount(), 1);
}

// ---------------------------------------------------------------------------
// Callbacks run without the I/O thread's lock

// The layer above holds its own lock while it connects (from inside the
// indication of another connection), and the I/O thread waits for that lock
// in a callback of a channel on the same thread. The connect must not wait
// for the I/O thread, or neither ever goes on.
TEST_F(ProviderTest, ConnectWhileACallbackWaitsForTheCallersLockGoesThrough)
{
    std::mutex upper;  // the layer above's lock
    std::atomic<bool> waiting{false};
    providerSink.setup = [&](RecSink& s) {
        s.hook = [&](RecSink&, const Event& e) {
            if (e.kind == Ev::Readable) {
                waiting = true;
                std::lock_guard<std::mutex> g(upper);
            }
        };
    };
    int port = ListenOnFreePort(provider);
    int c = Client(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(WaitUntil([&] { return providerSink.indications.load() == 1; }));
    int targetPort = 0;
    int target = Listen(16, &targetPort);
    ASSERT_GE(target, 0);

    RecSink out;
    std::atomic<int> result{-100};
    std::thread connector;
    {
        std::unique_lock<std::mutex> held(upper);
        ASSERT_TRUE(SendAll(c, "x"));
        ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
        connector = std::thread([&] {
            NS_Inet_Address a = Loopback(targetPort);
            result = provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, &out, 20000);
        });
        bool returned = WaitUntil([&] { return result.load() != -100; });
        EXPECT_TRUE(returned) << "the connect waited for a callback of its I/O thread";
    }
    connector.join();
    EXPECT_EQ(result.load(), NS_RESULT_SUCCESS);
    EXPECT_TRUE(out.WaitCount(Ev::Confirm, 1));
    int accepted = AcceptWithin(target);
    EXPECT_GE(accepted, 0);
    out.DestroyChannel();
    EXPECT_TRUE(WaitUntil([&] { return out.Refs() == 1; }));
    if (accepted >= 0)
        close(accepted);
    close(target);
}

// What a connect does on the calling thread before it is placed (name
// resolution, a proxy exchange) holds no lock of the provider: other
// connects and Destroy go on meanwhile.
TEST_F(ProviderTest, ConnectWaitingOnItsCallingThreadHoldsUpNoOtherConnectNorDestroy)
{
    int proxyPort = 0;
    int proxy = Listen(16, &proxyPort);  // takes the connection, never answers
    ASSERT_GE(proxy, 0);
    NS_Proxy_Info info{NS_PROXY_HTTP, "127.0.0.1", static_cast<uint32_t>(proxyPort), nullptr, nullptr};
    NS_Inet_Address via{"127.0.0.1", 9, &info};
    RecSink slow;
    std::atomic<int> slowResult{-100};
    std::thread blocked([&] { slowResult = provider->ConnectRequest(NS_AF_INET_TCP, &via, sizeof via, &slow, 60000); });
    int tunnel = AcceptWithin(proxy);
    ASSERT_GE(tunnel, 0) << "the proxy exchange began";

    int targetPort = 0;
    int target = Listen(16, &targetPort);
    ASSERT_GE(target, 0);
    RecSink fast;
    NS_Inet_Address a = Loopback(targetPort);
    EXPECT_EQ(provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, &fast, 20000), NS_RESULT_SUCCESS);
    EXPECT_TRUE(fast.WaitCount(Ev::Confirm, 1)) << "a second connect went through meanwhile";
    fast.DestroyChannel();

    DestroyProvider();  // returns although a connect still waits for its proxy
    EXPECT_EQ(slowResult.load(), -100) << "the first connect is still in its proxy exchange";
    close(tunnel);  // the proxy gives up: that connect fails
    blocked.join();
    EXPECT_EQ(slowResult.load(), NS_RESULT_FAILURE);
    EXPECT_TRUE(slow.Events().empty()) << "a refused request reached its sink";
    EXPECT_TRUE(WaitUntil([&] { return slow.Refs() == 1 && fast.Refs() == 1; }));
    int accepted = AcceptWithin(target, std::chrono::milliseconds(100));
    if (accepted >= 0)
        close(accepted);
    close(target);
    close(proxy);
}

// A layer above that guards its state with one lock and, holding it,
// connects, sends, sets timers and destroys from inside every callback,
// while other threads connect under the same lock. Every connection must
// run to its end: nothing waits for an I/O thread.
class SoakLayer {
public:
    explicit SoakLayer(NS_Provider_SAP* p) : provider(p) {}

    class Conn final : public NS_Channel_Sink {
    public:
        Conn(SoakLayer& l, bool outgoing) : layer(l), calling(outgoing) { layer.live.fetch_add(1); }
        ~Conn() { layer.live.fetch_sub(1); }
        void AddRef() override { refs.fetch_add(1); }
        void ReleaseRef() override
        {
            if (refs.fetch_sub(1) == 1)
                delete this;
        }
        void OnChannelConnectConfirm(NS_Channel_SAP* ch, int error) override
        {
            std::lock_guard<std::recursive_mutex> g(layer.upper);
            if (!ch) {
                layer.finished.fetch_add(1);
                (void)error;
                return;
            }
            AddRef();  // the layer's own, given up in End
            channel = ch;
            ch->SendData("ping", 4);
            ch->SetTimer(20, 1, 2);
            layer.Connect();  // from inside the confirm
        }
        void OnChannelReadable() override
        {
            std::lock_guard<std::recursive_mutex> g(layer.upper);
            char buf[4096];
            for (;;) {
                if (!channel)
                    return;
                int n = channel->ReadData(buf, sizeof buf);
                if (n < 0) {
                    End();
                    return;
                }
                if (n == 0)
                    return;
                got += n;
                if (!calling) {
                    channel->SendData(buf, n);  // the echo
                    layer.Connect();            // from inside a readable
                } else if (got >= 12) {
                    End();  // destroyed from inside its readable
                    return;
                }
                if (n < static_cast<int>(sizeof buf))
                    return;
            }
        }
        void OnChannelWritable() override {}
        void OnChannelTimer(uint32_t, uint32_t count) override
        {
            std::lock_guard<std::recursive_mutex> g(layer.upper);
            if (channel)
                channel->SendData("ping", 4);
            if (count == 0)
                layer.Connect();  // from inside a timer
        }
        void OnChannelClosed(int) override
        {
            std::lock_guard<std::recursive_mutex> g(layer.upper);
            End();
        }
        void End()
        {
            if (NS_Channel_SAP* ch = channel) {
                channel = nullptr;
                ch->Destroy();
                if (calling)
                    layer.finished.fetch_add(1);
                ReleaseRef();  // the layer's own reference
            }
        }

    private:
        SoakLayer& layer;
        const bool calling;
        std::atomic<int> refs{1};
        NS_Channel_SAP* channel = nullptr;
        int got = 0;

        friend class SoakLayer;
    };

    class Listener : public NS_Provider_Sink {
    public:
        explicit Listener(SoakLayer& l) : layer(l) {}
        void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
        {
            std::lock_guard<std::recursive_mutex> g(layer.upper);
            Conn* c = new Conn(layer, false);
            c->channel = channel;
            *sink = c;
            layer.Connect();  // from inside the indication
        }

    private:
        SoakLayer& layer;
    };

    // One more outgoing connection while the budget lasts.
    void Connect()
    {
        std::lock_guard<std::recursive_mutex> g(upper);
        if (budget <= 0)
            return;
        --budget;
        Conn* c = new Conn(*this, true);
        NS_Inet_Address a = Loopback(port);
        if (provider->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, c, 20000) == NS_RESULT_SUCCESS)
            started.fetch_add(1);
        c->ReleaseRef();  // the channel holds its own; the layer takes one on confirm
    }

    NS_Provider_SAP* provider;
    int port = 0;
    std::recursive_mutex upper;
    int budget = 0;  // under upper
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> live{0};
};

TEST(ProviderSoak, CallbacksThatConnectSendAndDestroyUnderTheirOwnLockNeverWait)
{
    const int baselineFds = OpenFdCount();
    NS_Provider_SAP* provider = nullptr;
    SoakLayer layer(nullptr);
    SoakLayer::Listener listener(layer);
    ASSERT_EQ(NS_CreateProvider(&provider, &listener), NS_RESULT_SUCCESS);
    layer.provider = provider;
    int32_t perThread = 8;  // several I/O threads, placing on one another
    provider->SetOption(NS_OPT_MAX_CHANNELS_PER_THREAD, &perThread, sizeof perThread);
    layer.port = ListenOnFreePort(provider);
    ASSERT_GT(layer.port, 0);
    constexpr int kConnects = 400;
    layer.budget = kConnects;
    std::vector<std::thread> outside;
    for (int t = 0; t < 2; ++t)
        outside.emplace_back([&] {
            for (int i = 0; i < kConnects / 4; ++i)
                layer.Connect();
        });
    for (std::thread& t : outside)
        t.join();
    // Each connection confirms, pings, echoes and ends; the ones made from
    // inside callbacks too.
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::recursive_mutex> g(layer.upper);
        return layer.budget == 0 && layer.finished.load() == layer.started.load();
    })) << layer.finished.load() << " of " << layer.started.load() << " connections ended";
    EXPECT_EQ(layer.started.load(), kConnects);
    provider->Destroy();
    EXPECT_EQ(layer.live.load(), 0) << "every sink was released";
    EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == baselineFds; }))
        << "descriptors left open: " << OpenFdCount() - baselineFds;
}

// A callback that takes long holds up only its own thread's events: a new
// connection is still accepted and indicated, and served once the thread is
// free again.
TEST_F(ProviderTest, AcceptIsNotHeldUpByABusyCallback)
{
    std::mutex gate;
    std::atomic<bool> busy{false};
    providerSink.setup = [&](RecSink& s) {
        s.echo = true;
        s.hook = [&](RecSink&, const Event& e) {
            if (e.kind == Ev::Readable && !busy.exchange(true))
                std::lock_guard<std::mutex> g(gate);
        };
    };
    int port = ListenOnFreePort(provider);
    int first = Client(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitUntil([&] { return providerSink.indications.load() == 1; }));
    int second = -1;
    {
        std::unique_lock<std::mutex> held(gate);
        ASSERT_TRUE(SendAll(first, "a"));
        ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));
        second = Client(port);
        ASSERT_GE(second, 0);
        bool indicated = WaitUntil([&] { return providerSink.indications.load() == 2; });
        EXPECT_TRUE(indicated) << "the accept waited for a callback of the I/O thread";
    }
    EXPECT_EQ(Impl()->GetThreadManager().GetThreadCount(), 1) << "both on one thread";
    ASSERT_TRUE(SendAll(second, "b"));
    EXPECT_EQ(RecvN(second, 1), "b");
    EXPECT_EQ(RecvN(first, 1), "a");
}

// No descriptor that the library opens (listening socket, wake-up pairs,
// the I/O threads' wait sets, channels) is inherited by a child program.
TEST_F(ProviderTest, EveryDescriptorOfTheLibraryIsCloseOnExec)
{
    std::set<int> before;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d))
                before.insert(atoi(e->d_name));
        closedir(d);
    }
    providerSink.setup = [](RecSink& s) { s.echo = true; };
    int port = ListenOnFreePort(provider);
    int c = Client(port);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(SendAll(c, "z"));
    ASSERT_EQ(RecvN(c, 1), "z");
    int checked = 0;
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(d, nullptr);
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        if (fd == own || fd == c || before.count(fd))
            continue;
        ++checked;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    closedir(d);
    EXPECT_GE(checked, 4) << "listener, wake-up pair, channel";
}

// ---------------------------------------------------------------------------
// Many channels, and Destroy under load

TEST_F(ProviderTest, OverAThousandChannelsEchoAndEndCleanly)
{
    constexpr int kChannels = 1100;
    if (!RaiseFdLimit(4 * kChannels))
        GTEST_SKIP() << "cannot raise the descriptor limit to " << 4 * kChannels;
    providerSink.setup = [](RecSink& s) { s.echo = true; };
    int port = ListenOnFreePort(provider);
    ASSERT_GT(port, 0);
    for (int i = 0; i < kChannels; ++i) {
        ASSERT_GE(Client(port), 0) << "client " << i;
        // Let the listener keep up with its short backlog.
        if (i - providerSink.indications.load() > 3) {
            ASSERT_TRUE(WaitUntil([&] { return i - providerSink.indications.load() <= 1; }));
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return providerSink.indications.load() == kChannels; }));
    EXPECT_EQ(Impl()->GetThreadManager().GetChannelCount(), kChannels);
    EXPECT_EQ(Impl()->GetThreadManager().GetThreadCount(), 2) << "600 on the first thread, the rest on a second";
    std::set<int> high;
    for (int i = 0; i < kChannels; ++i) {
        std::string msg = "message " + std::to_string(i) + ";";
        ASSERT_TRUE(SendAll(peers[i], msg));
        high.insert(peers[i]);
    }
    EXPECT_GT(*high.rbegin(), 1024) << "descriptors above the old select limit are served";
    for (int i = 0; i < kChannels; ++i) {
        std::string msg = "message " + std::to_string(i) + ";";
        ASSERT_EQ(RecvN(peers[i], msg.size()), msg) << "client " << i;
    }

    // Every client keeps sending while the provider goes.
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        std::string chunk(1024, 'w');
        while (!stop) {
            for (int fd : peers)
                (void)send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    });
    DestroyProvider();
    std::vector<size_t> after;
    for (size_t i = 0; i < providerSink.SinkCount(); ++i)
        after.push_back(providerSink.Sink(i)->Events().size());
    stop = true;
    flood.join();
    for (size_t i = 0; i < providerSink.SinkCount(); ++i) {
        RecSink* s = providerSink.Sink(i);
        EXPECT_EQ(s->Count(Ev::Closed), 1) << "sink " << i;
        EXPECT_EQ(s->Events().size(), after[i]) << "no callback after Destroy returned";
        EXPECT_EQ(s->Refs(), 1);
    }
    for (int fd : peers)
        EXPECT_TRUE(SeesClose(fd));
}

// Connects requested on other threads while the provider goes: a request
// either fails at once and its sink hears nothing, or succeeds and its sink
// hears exactly one confirm; nothing is released twice.
TEST(ProviderDestroy, ConnectsRacingDestroyEndExactlyOnce)
{
    const int baselineFds = OpenFdCount();
    int port = 0;
    int ls = Listen(SOMAXCONN, &port);
    ASSERT_GE(ls, 0);
    fcntl(ls, F_SETFL, O_NONBLOCK);
    NS_Inet_Address a = Loopback(port);
    constexpr int kRounds = 30;
    constexpr int kThreads = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        RecProviderSink providerSink;
        NS_Provider_SAP* provider = nullptr;
        ASSERT_EQ(NS_CreateProvider(&provider, &providerSink), NS_RESULT_SUCCESS);
        NS_Provider* held = static_cast<NS_Provider*>(provider);
        held->AddRef();  // the threads may still call it after Destroy

        struct Attempt {
            std::unique_ptr<RecSink> sink;
            int result;
        };
        std::vector<std::vector<Attempt>> attempts(kThreads);
        std::atomic<int> succeeded{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    auto sink = std::make_unique<RecSink>();
                    int r = held->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, sink.get(), 60000);
                    attempts[t].push_back({std::move(sink), r});
                    if (r != NS_RESULT_SUCCESS)
                        return;
                    succeeded.fetch_add(1);
                }
            });
        }
        const int before = 1 + round % 10;
        WaitUntil([&] { return succeeded.load() >= before; });
        provider->Destroy();
        for (std::thread& t : threads)
            t.join();
        for (int c; (c = accept(ls, nullptr, nullptr)) >= 0;)
            close(c);

        for (auto& list : attempts) {
            for (Attempt& at : list) {
                if (at.result == NS_RESULT_SUCCESS) {
                    EXPECT_EQ(at.sink->Count(Ev::Confirm), 1);
                } else {
                    EXPECT_EQ(at.result, NS_RESULT_WRONG_STATE);
                    EXPECT_TRUE(at.sink->Events().empty()) << "a refused request reached its sink";
                }
                EXPECT_EQ(at.sink->Refs(), 1);
            }
        }
        held->ReleaseRef();
    }
    close(ls);
    EXPECT_TRUE(WaitUntil([&] { return OpenFdCount() == baselineFds; }))
        << "descriptors left open: " << OpenFdCount() - baselineFds;
}

} // namespace
