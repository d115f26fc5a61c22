// The transport provider: creation, settings and their ranges, events and
// the notify queue, the dispatch methods and their refusals, destroy with
// events still queued and no dispatch thread left, the web hand-over, and
// TCP connections through listen and connect requests.
#include "TS_Provider.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "t120/t123/websocket_harness.h"

using namespace wstest;

namespace {

// Threads of this process. A joined thread may stay listed for a moment
// while the kernel finishes its exit, so checks after a join wait for the
// count to settle.
int ThreadCount()
{
    // Each thread of the process is one entry in the directory, so the entries are counted and "."
    // and ".." skipped. If the directory cannot be opened the result stays 0.
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Records events with the thread they ran on; optional hook per event.
class EventSink : public TS_Provider_Sink {
public:
    virtual ~EventSink() = default;
    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer*) override { t->destroy(); }
    void on_event(int event, void* data) override
    {
        // The hook runs before the event is recorded and outside the lock. Once Count() includes
        // an event, its hook has therefore returned, and a test may read what the hook wrote or
        // replace it.
        if (hook)
            hook(event, data);
        std::lock_guard<std::mutex> g(mu);
        events.push_back({event, data});
        threads.insert(std::this_thread::get_id());
    }
    // Takes mu, which is not recursive, so a thread that already holds mu to look into events must
    // read events.size() itself.
    size_t Count()
    {
        std::lock_guard<std::mutex> g(mu);
        return events.size();
    }
    std::mutex mu;
    std::vector<std::pair<int, void*>> events;
    std::set<std::thread::id> threads;
    // Not guarded by mu: change it only before dispatching starts or after the awaited event has
    // been counted.
    std::function<void(int, void*)> hook;
};

// One provider with its parameters and sink. The destructor ends the provider in its body, before
// the members go, so events that are still queued at that point reach a living sink.
struct ProviderFx {
    Params params;
    EventSink sink;
    TS_Provider_SAP* sap = nullptr;

    ProviderFx() { params.numbers["debug_level"] = 4; }
    ~ProviderFx()
    {
        if (sap)
            sap->destroy();
    }
    // Parameters are read from params at this call, so a test fills them in first. On failure sap
    // is reset to null, which keeps the destructor from destroying a pointer that creation did not
    // deliver.
    int Create()
    {
        const int r = create_ts_provider(&sap, &sink, &params);
        if (r != 0)
            sap = nullptr;
        return r;
    }
    TS_Provider* P() { return dynamic_cast<TS_Provider*>(sap); }
    // A failed assertion leaves just this helper, not the test. sap then stays set and the
    // fixture's destructor tries once more.
    void Destroy()
    {
        ASSERT_EQ(sap->destroy(), 0);
        sap = nullptr;
    }
};

TEST(TransportProvider, CreateRefusesMissingOutputOrSink)
{
    EventSink sink;
    TS_Provider_SAP* out = reinterpret_cast<TS_Provider_SAP*>(0x1);
    EXPECT_EQ(create_ts_provider(nullptr, &sink, nullptr), T120_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(create_ts_provider(&out, nullptr, nullptr), T120_RESULT_INVALID_ARGUMENT);

    // Without a parameter interface every setting keeps its default.
    ASSERT_EQ(create_ts_provider(&out, &sink, nullptr), 0);
    TS_Provider* p = dynamic_cast<TS_Provider*>(out);
    ASSERT_NE(p, nullptr);
    // A default-constructed settings object supplies the expected timeout, so that check follows
    // the default if it changes, while the version is pinned to 11.
    const TS_Settings def;
    EXPECT_EQ(p->GetSettings().connect_timeout, def.connect_timeout);
    EXPECT_EQ(p->GetSettings().tpkt_version, 11u);
    EXPECT_NE(p->GetNetworkProvider(), nullptr);
    EXPECT_EQ(out->destroy(), 0);
}

// A value outside its range is replaced by the default, not moved to the nearest bound: a
// connect_timeout of 600001 gives 10000, not 600000. The keep-alive number packs two settings, so
// 10 * 65536 + 30 = 655390 yields 30 from the low 16 bits as the interval and 10 from the high 16
// bits as the timeout.
TEST(TransportProvider, SettingsAreTakenOnlyInsideTheirRanges)
{
    struct Case {
        const char* key;
        uint32_t value;
        // A pointer to member lets one loop check whichever field the key should have changed,
        // including a field that an unrelated key must leave alone.
        uint32_t TS_Settings::*field;
        uint32_t want;
    } cases[] = {
        {"connect_timeout", 0, &TS_Settings::connect_timeout, 10000},
        {"connect_timeout", 1, &TS_Settings::connect_timeout, 1},
        {"connect_timeout", 600000, &TS_Settings::connect_timeout, 600000},
        {"connect_timeout", 600001, &TS_Settings::connect_timeout, 10000},
        {"ts_tpkt_version", 4, &TS_Settings::tpkt_version, 11},
        {"ts_tpkt_version", 0, &TS_Settings::tpkt_version, 11},
        {"ts_tpkt_version", 3, &TS_Settings::tpkt_version, 3},
        {"ts_tpkt_version", 10, &TS_Settings::tpkt_version, 10},
        {"ts_queue_size_in", 9, &TS_Settings::queue_size_in, 50000},
        {"ts_queue_size_in", 10, &TS_Settings::queue_size_in, 10},
        {"ts_queue_size_in", 100000, &TS_Settings::queue_size_in, 100000},
        {"ts_queue_size_in", 100001, &TS_Settings::queue_size_in, 50000},
        {"ts_queue_size_out", 9, &TS_Settings::queue_size_out, 5000},
        {"ts_queue_size_out", 100000, &TS_Settings::queue_size_out, 100000},
        {"ts_max_buffer_in", 65535, &TS_Settings::max_buffer_in, 104857600},
        {"ts_max_buffer_in", 65536, &TS_Settings::max_buffer_in, 65536},
        {"ts_max_buffer_in", 104857601, &TS_Settings::max_buffer_in, 104857600},
        {"ts_max_buffer_out", 65535, &TS_Settings::max_buffer_out, 2097152},
        {"ts_max_buffer_out", 104857600, &TS_Settings::max_buffer_out, 104857600},
        {"ts_queue_size_notify", 9, &TS_Settings::queue_size_notify, 20000},
        {"ts_queue_size_notify", 10, &TS_Settings::queue_size_notify, 10},
        {"ts_stack_size_notify", 10239, &TS_Settings::stack_size_notify, 32768},
        {"ts_stack_size_notify", 10240, &TS_Settings::stack_size_notify, 10240},
        {"ts_stack_size_notify", 2097153, &TS_Settings::stack_size_notify, 32768},
        {"ts_keep_alive_interval_timeout", 10 * 65536 + 30, &TS_Settings::keep_alive_interval, 30},
        {"ts_keep_alive_interval_timeout", 10 * 65536 + 30, &TS_Settings::keep_alive_timeout, 10},
        {"ts_keep_alive_interval_timeout", 0xFFFFFFFF, &TS_Settings::keep_alive_timeout, 65535},
        {"unknown_key", 5, &TS_Settings::connect_timeout, 10000},
        // The network options pass through; the library checks them.
        {"max_threads", 0xFFFFFFFF, &TS_Settings::queue_size_in, 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.value));
        // A new provider for each case, as settings are handed over at creation and a key from an
        // earlier case must not remain in params.
        ProviderFx fx;
        fx.params.numbers[c.key] = c.value;
        ASSERT_EQ(fx.Create(), 0);
        EXPECT_EQ(fx.P()->GetSettings().*c.field, c.want);
    }
}

TEST(TransportProvider, PostEventTakesOnlyUpperLayerEventsAndDeliversThemOnADispatchThread)
{
    ProviderFx fx;
    ASSERT_EQ(fx.Create(), 0);
    int x = 0;
    EXPECT_EQ(fx.sap->post_event(0, &x), T120_RESULT_OUT_OF_RANGE);
    EXPECT_EQ(fx.sap->post_event(99, &x), T120_RESULT_OUT_OF_RANGE);
    EXPECT_EQ(fx.sap->post_event(-5, &x), T120_RESULT_OUT_OF_RANGE);
    // Both events are posted before a dispatch thread exists, so they wait in the queue. With a
    // single thread started afterwards they must arrive in posting order, which the indexed checks
    // below rely on.
    EXPECT_EQ(fx.sap->post_event(100, &x), 0);
    EXPECT_EQ(fx.sap->post_event(101, nullptr), 0);
    ASSERT_EQ(fx.sap->dispatch_events(DISPATCH_THREADS, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return fx.sink.Count() == 2; }));
    std::lock_guard<std::mutex> g(fx.sink.mu);
    EXPECT_EQ(fx.sink.events[0], std::make_pair(100, static_cast<void*>(&x)));
    EXPECT_EQ(fx.sink.events[1], std::make_pair(101, static_cast<void*>(nullptr)));
    EXPECT_EQ(fx.sink.threads.count(std::this_thread::get_id()), 0u);
}

TEST(TransportProvider, DispatchMethodsAndCounts)
{
    // Dispatching in the caller is left out of this table because that call blocks until the
    // provider is destroyed, and this loop destroys it from the same thread.
    struct Case {
        int method;
        uint32_t count;
        int result;
    } cases[] = {
        {DISPATCH_THREADS, 0, T120_RESULT_OUT_OF_RANGE},
        {DISPATCH_THREADS, 100001, T120_RESULT_OUT_OF_RANGE},
        {1, 1, T120_RESULT_UNSUPPORTED},
        {3, 1, T120_RESULT_UNSUPPORTED},
        {-1, 1, T120_RESULT_UNSUPPORTED},
        {DISPATCH_THREADS, 1, 0},
        {DISPATCH_THREADS, 4, 0},
    };
    // ThreadSanitizer starts a helper thread of its own with the process's
    // first thread: let that happen before counting.
    std::thread([] {}).join();
    const int before = ThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.method) + "/" + std::to_string(c.count));
        // Threads of the previous case may still be listed, and would spoil the exact counts
        // below.
        ASSERT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount();
        ProviderFx fx;
        ASSERT_EQ(fx.Create(), 0);
        EXPECT_EQ(fx.sap->dispatch_events(Dispatch_Method(c.method), c.count), c.result);
        if (c.result != 0) {
            // The provider is still alive here, so this also shows that creating it started no
            // thread that remains.
            EXPECT_EQ(ThreadCount(), before);
            continue;
        }
        // Checked without waiting: the threads must exist by the time the call returns, for
        // example before + 4 for a count of 4.
        EXPECT_EQ(ThreadCount(), before + int(c.count));
        for (int i = 0; i < 200; i++)
            ASSERT_EQ(fx.sap->post_event(100 + i, nullptr), 0);
        ASSERT_TRUE(WaitFor([&] { return fx.sink.Count() == 200; }));
        {
            // The enclosing block releases the lock before Count() takes it again further down.
            std::lock_guard<std::mutex> g(fx.sink.mu);
            // Just an upper bound, since one quick thread may take all 200 events before the
            // others get a turn.
            EXPECT_LE(fx.sink.threads.size(), size_t(c.count));
            EXPECT_EQ(fx.sink.threads.count(std::this_thread::get_id()), 0u);
        }
        fx.Destroy();
        // No dispatch (or network) thread is left behind.
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; })) << ThreadCount();
        EXPECT_EQ(fx.sink.Count(), 200u);
    }
}

TEST(TransportProvider, DispatchInCallerReturnsOnceDestroyed)
{
    ProviderFx fx;
    ASSERT_EQ(fx.Create(), 0);
    // A start value that differs from success, so a result of 0 after the join must have come from
    // the call.
    std::atomic<int> result{-100};
    // This call blocks, so it gets a thread of its own. A count of 0 is accepted here, although it
    // is refused for DISPATCH_THREADS.
    std::thread caller([&] { result = fx.sap->dispatch_events(DISPATCH_IN_CALLER, 0); });
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(fx.sap->post_event(100, nullptr), 0);
    // The loop must be running before the provider is destroyed. Otherwise the thread could still
    // be about to read fx.sap, which Destroy() sets to null.
    ASSERT_TRUE(WaitFor([&] { return fx.P()->GetDispatchCount() == 1; }));
    // A second loop in threads of its own is waited for as well.
    ASSERT_EQ(fx.sap->dispatch_events(DISPATCH_THREADS, 2), 0);
    fx.Destroy();
    // Joined after the destroy, because the loop returns once the provider is destroyed; the other
    // order would wait forever.
    caller.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(fx.sink.Count(), 50u);
}

TEST(TransportProvider, DestroyRunsWhatIsStillQueuedAndTheQueueIsBounded)
{
    ProviderFx fx;
    // With no dispatch thread started nothing drains the queue, so ten posts fill it and the
    // eleventh is refused.
    fx.params.numbers["ts_queue_size_notify"] = 10;
    ASSERT_EQ(fx.Create(), 0);
    static int slots[10];
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(fx.sap->post_event(100 + i, &slots[i]), 0);
    EXPECT_EQ(fx.sap->post_event(200, nullptr), T120_RESULT_FAILURE);
    EXPECT_EQ(fx.sink.Count(), 0u);
    fx.Destroy();
    // Locked after the destroy, not before: destroy delivers the ten events on this very thread,
    // and on_event() takes the same mutex.
    std::lock_guard<std::mutex> g(fx.sink.mu);
    ASSERT_EQ(fx.sink.events.size(), 10u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(fx.sink.events[size_t(i)], std::make_pair(100 + i, static_cast<void*>(&slots[i])));
    EXPECT_EQ(fx.sink.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(TransportProvider, DestroyFromADispatchThreadIsRefused)
{
    ProviderFx fx;
    ASSERT_EQ(fx.Create(), 0);
    std::atomic<int> inner{-100};
    // Destroying waits for the dispatch loops to end, which a loop's own thread cannot do for
    // itself. The call has to be refused and leave the provider intact, so that the destroy at the
    // end of the test succeeds.
    fx.sink.hook = [&](int, void*) { inner = fx.sap->destroy(); };
    ASSERT_EQ(fx.sap->dispatch_events(DISPATCH_THREADS, 1), 0);
    ASSERT_EQ(fx.sap->post_event(100, nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return fx.sink.Count() == 1; }));
    EXPECT_EQ(inner.load(), T120_RESULT_WRONG_STATE);
    // The hook refers to inner, a local that goes out of scope before the fixture does.
    fx.sink.hook = nullptr;
    fx.Destroy();
}

// A web connection as the hand-over sees it.
class FakeWeb final : public IWebTransport {
public:
    // Reference counting does nothing because the tests keep these objects on the stack.
    void AddRef() override {}
    void ReleaseRef() override {}
    int TakeOverChannel(NS_Channel_Sink* s) override
    {
        calls++;
        if (answer != 0)
            return answer;
        // Accepting keeps a reference on the sink, which the test gives back with ReleaseRef(). A
        // refusal returns earlier and leaves the sink untouched.
        s->AddRef();
        sink = s;
        return 0;
    }
    int Write(const void*, int) override { return -1; }
    int Read(void*, int, int) override { return -1; }
    int GetPeerName(void*, int*) override { return 0; }
    int SetListener(ITransportListener*) override { return 0; }
    int SetTimer(unsigned, unsigned, unsigned) override { return -1; }
    int KillTimer(unsigned) override { return -1; }

    int answer = 0;
    int calls = 0;
    NS_Channel_Sink* sink = nullptr;
};

TEST(TransportProvider, WebHandOverRefusedOrAbandonedLeavesNoTransport)
{
    ProviderFx fx;
    ASSERT_EQ(fx.Create(), 0);
    ASSERT_EQ(fx.sap->dispatch_events(DISPATCH_THREADS, 1), 0);
    // Every transport holds a reference on its provider.
    const int base = fx.P()->GetRefCount();
    EXPECT_EQ(fx.sap->handle_web_connection(nullptr, 0), T120_RESULT_INVALID_ARGUMENT);

    FakeWeb refused;
    refused.answer = IWebTransport::NO_CHANNEL;
    EXPECT_EQ(fx.sap->handle_web_connection(&refused, 3), IWebTransport::NO_CHANNEL);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(fx.P()->GetRefCount(), base);

    // Accepted, then the connection goes before it hands the channel over.
    FakeWeb web;
    EXPECT_EQ(fx.sap->handle_web_connection(&web, 3), 0);
    ASSERT_NE(web.sink, nullptr);
    EXPECT_EQ(fx.P()->GetRefCount(), base + 1);
    web.sink->OnChannelClosed(NS_CLOSE_REASON_ENDED);
    web.sink->ReleaseRef();
    // Polled rather than checked at once, as the transport may let go of the provider a little
    // later on another thread.
    EXPECT_TRUE(WaitFor([&] { return fx.P()->GetRefCount() == base; }));
}

TEST(TransportProvider, ListenRequestsPassTheNetworkResults)
{
    ProviderFx fx;
    ASSERT_EQ(fx.Create(), 0);
    T_INET_ADDR a{const_cast<char*>("127.0.0.1"), 0};
    int r = -1;
    // FreePort() does not reserve the port, so a failed listen is retried with another one, up to
    // 20 times. Starting r at -1 makes the first round run.
    for (int attempt = 0; attempt < 20 && r != 0; attempt++) {
        a.port = FreePort();  // another test may take it meanwhile
        r = fx.sap->listen_request(&a, false);
    }
    ASSERT_EQ(r, 0);
    EXPECT_EQ(fx.sap->listen_request(&a, false), NS_RESULT_EXISTS);
    // The flag true ends the listening that the same address started with false, so repeating it
    // finds nothing to end.
    EXPECT_EQ(fx.sap->listen_request(&a, true), 0);
    EXPECT_EQ(fx.sap->listen_request(&a, true), NS_RESULT_NOT_FOUND);
    EXPECT_EQ(fx.sap->listen_request(nullptr, false), T120_RESULT_INVALID_ARGUMENT);
    EchoStack stack;
    EchoConn* c = stack.NewCaller();
    EXPECT_EQ(fx.sap->connect_request(&a, nullptr, nullptr), T120_RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(fx.sap->connect_request(nullptr, c, nullptr), T120_RESULT_INVALID_ARGUMENT);
}

TEST(TransportProvider, TcpConnectionsThroughListenAndConnect)
{
    // Both header versions run the same exchange, with both providers created from the same
    // parameters.
    for (uint32_t version : {3u, 10u}) {
        SCOPED_TRACE(version);
        Params params;
        params.numbers["debug_level"] = 4;
        params.numbers["ts_tpkt_version"] = version;
        EchoStack server_stack, client_stack;
        TS_Provider_SAP *server = nullptr, *client = nullptr;
        ASSERT_EQ(create_ts_provider(&server, &server_stack, &params), 0);
        ASSERT_EQ(create_ts_provider(&client, &client_stack, &params), 0);
        ASSERT_EQ(server->dispatch_events(DISPATCH_THREADS, 1), 0);
        ASSERT_EQ(client->dispatch_events(DISPATCH_THREADS, 1), 0);
        T_INET_ADDR a{const_cast<char*>("127.0.0.1"), 0};
        int r = -1;
        for (int attempt = 0; attempt < 20 && r != 0; attempt++) {
            a.port = FreePort();
            r = server->listen_request(&a, false);
        }
        ASSERT_EQ(r, 0);
        EchoConn* c = client_stack.NewCaller();
        rp<TBuffer> ud(MakeBuffer("CR:tcp"));
        ASSERT_EQ(client->connect_request(&a, c, ud), 0);
        ASSERT_TRUE(WaitFor([&] { return client_stack.Confirms().size() == 1; }));
        EXPECT_EQ(client_stack.Confirms()[0], 0);
        EXPECT_EQ(client_stack.With([&] { return client_stack.confirm_data[0]; }), "CC:tcp");
        EXPECT_EQ(server_stack.With([&] { return server_stack.indications; }), std::vector<std::string>{"CR:tcp"});

        // The server's stack sends data back. With echo off on this side the returned "ping" stops
        // here instead of going round again, so exactly one unit is counted.
        client_stack.echo = false;
        TS_Transport_SAP* t = client_stack.With([&] { return c->transport; });
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->send_data_request("ping", 4, 0), 0);
        ASSERT_TRUE(WaitFor([&] { return client_stack.DataCount() == 1; }));
        EXPECT_EQ(client_stack.With([&] { return client_stack.data[0]; }), "ping");

        // Both providers are destroyed before the stacks that serve as their sinks leave scope.
        EXPECT_EQ(client->destroy(), 0);
        EXPECT_EQ(server->destroy(), 0);
    }
}

} // namespace
