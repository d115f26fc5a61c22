// The end of a transport against the threads around it: destroy and
// kill_timer against callbacks running on another dispatch thread, timer
// firings that raced kill_timer, and transports that outlive their provider.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "TS_Provider.h"
#include "TS_TcpTransport.h"
#include "t120/t123/websocket_harness.h"

using namespace ts_test;

namespace {

// A sink whose data and timer callbacks stop until the test lets them go,
// and note whether destroy or kill_timer had returned meanwhile.
class GateSink : public RecordingSink {
public:
    virtual ~GateSink() = default;

    void on_ts_data_indication(TBuffer* data) override
    {
        Hold();
        RecordingSink::on_ts_data_indication(data);
    }
    void on_timer(unsigned id, unsigned count) override
    {
        Hold();
        RecordingSink::on_timer(id, count);
    }

    // In the callback: tell the test, then give the other thread a fair
    // chance to return from its call; it must not while this runs.
    void Hold()
    {
        entered = true;
        WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(300));
        if (returned)
            returned_during_call = true;
    }

    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> returned_during_call{false};
};

struct Connected {
    FakeHost host;
    FakeChannel* ch = new FakeChannel;
    GateSink sink;
    TS_Transport* t = nullptr;

    Connected()
    {
        host.settings.tpkt_version = 10;
        t = TS_Transport::CreateAnswering(&host, ch);
        ch->Feed(Pdu10(0xE0, "join"));
        t->OnChannelReadable();
        host.RunAll();
        t->connect_response(&sink, nullptr, 0);
        ch->TakeSent();
        t->AddRef();  // the test's own
    }
    ~Connected()
    {
        host.RunAll();
        t->ReleaseRef();
        delete ch;
    }
};

TEST(TransportLifecycle, NoCallbackAfterDestroyReturnsEvenFromAnotherDispatchThread)
{
    Connected c;
    c.ch->Feed(Pdu10(0xF0, "one") + Pdu10(0xF0, "two"));
    c.t->OnChannelReadable();
    std::thread dispatcher([&] { c.host.RunAll(); });
    ASSERT_TRUE(WaitFor([&] { return c.sink.entered.load(); }));
    EXPECT_EQ(c.t->destroy(), 0);
    c.sink.returned = true;
    dispatcher.join();
    EXPECT_FALSE(c.sink.returned_during_call);
    // The unit in flight finished; the second one never came.
    EXPECT_EQ(c.sink.Events(), "data(3)");
    EXPECT_EQ(c.sink.refs, 1);
}

TEST(TransportLifecycle, NoFiringOfAKilledTimerAfterKillTimerReturns)
{
    const unsigned id = TS_USER_TIMER_FIRST;
    // Delivered on another thread while kill_timer runs.
    {
        Connected c;
        ASSERT_EQ(c.t->set_timer(id, 10, 3), 0);
        ASSERT_TRUE(c.ch->Fire(id, c.t));
        std::thread dispatcher([&] { c.host.RunAll(); });
        ASSERT_TRUE(WaitFor([&] { return c.sink.entered.load(); }));
        EXPECT_EQ(c.t->kill_timer(id), 0);
        c.sink.returned = true;
        dispatcher.join();
        EXPECT_FALSE(c.sink.returned_during_call);
        c.t->destroy();
    }
    // Firings queued, and one that the I/O thread had already taken when
    // the timer was killed: none is delivered; a timer set again is.
    {
        Connected c;
        c.sink.returned = true;  // nothing to hold here
        ASSERT_EQ(c.t->set_timer(id, 10, 3), 0);
        ASSERT_TRUE(c.ch->Fire(id, c.t));
        ASSERT_TRUE(c.ch->Fire(id, c.t));
        EXPECT_EQ(c.t->kill_timer(id), 0);
        c.t->OnChannelTimer(id, 1);
        c.host.RunAll();
        EXPECT_EQ(c.sink.Events(), "");
        ASSERT_EQ(c.t->set_timer(id, 10, 0), 0);
        ASSERT_TRUE(c.ch->Fire(id, c.t));
        c.host.RunAll();
        EXPECT_EQ(c.sink.Events(), "timer(101,0)");
        c.t->destroy();
    }
}

// The host runs no dispatch loop any more: what the transport posts is run
// on the caller's thread at the end of its call, so the transport ends.
TEST(TransportLifecycle, AfterTheHostStopsDispatchingTheTransportStillEnds)
{
    Connected c;
    c.sink.returned = true;
    c.host.closed = true;
    c.ch->Feed(Pdu10(0xF0, "late"));
    c.t->OnChannelReadable();  // an I/O callback: nothing above is called here
    EXPECT_EQ(c.sink.Events(), "");
    // The layer above's next call delivers what waited, on its thread.
    EXPECT_EQ(c.t->disconnect_request(T120_REASON_GRACEFUL), 0);
    EXPECT_EQ(c.sink.Events(), "data(4)");
    c.t->OnChannelClosed(NS_CLOSE_REASON_ENDED);
    EXPECT_EQ(c.t->destroy(), 0);
    EXPECT_EQ(c.t->GetRefCount(), 1);  // only the test's is left
    EXPECT_EQ(c.sink.refs, 1);
    EXPECT_EQ(c.ch->destroyed, 1);
}

// Real providers on loopback, destroyed before the transports they made.
TEST(TransportLifecycle, TransportsDestroyedAfterTheirProviderAreFreedWithIt)
{
    using namespace wstest;
    Params params;
    params.numbers["debug_level"] = 4;
    params.numbers["ts_tpkt_version"] = 10;
    EchoStack server_stack, client_stack;
    TS_Provider_SAP *server = nullptr, *client = nullptr;
    ASSERT_EQ(create_ts_provider(&server, &server_stack, &params), 0);
    ASSERT_EQ(create_ts_provider(&client, &client_stack, &params), 0);
    ASSERT_EQ(server->dispatch_events(DISPATCH_THREADS, 1), 0);
    ASSERT_EQ(client->dispatch_events(DISPATCH_THREADS, 1), 0);
    T_INET_ADDR a{const_cast<char*>("127.0.0.1"), 0};
    ASSERT_EQ(ListenOnFreePort(server, a), 0);
    EchoConn* caller = client_stack.NewCaller();
    ASSERT_EQ(client->connect_request(&a, caller, nullptr), 0);
    ASSERT_TRUE(WaitFor([&] { return client_stack.Confirms().size() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return server_stack.With([&] { return server_stack.conns.size(); }) == 1; }));

    TS_TransportBase* answering =
        dynamic_cast<TS_TransportBase*>(server_stack.With([&] { return server_stack.conns[0]->transport; }));
    TS_TransportBase* calling = dynamic_cast<TS_TransportBase*>(client_stack.With([&] { return caller->transport; }));
    ASSERT_NE(answering, nullptr);
    ASSERT_NE(calling, nullptr);
    TS_Provider* sp = dynamic_cast<TS_Provider*>(server);
    TS_Provider* cp = dynamic_cast<TS_Provider*>(client);
    // The test's own references, to look at the counts to the end.
    sp->AddRef();
    cp->AddRef();
    answering->AddRef();
    calling->AddRef();

    // The layer above keeps its transports through the providers' end (the
    // echo stack would end them on the disconnect indication) and ends them
    // afterwards.
    server_stack.With([&] { return server_stack.conns[0]->transport = nullptr; });
    client_stack.With([&] { return caller->transport = nullptr; });
    ASSERT_EQ(server->destroy(), 0);
    ASSERT_EQ(client->destroy(), 0);
    EXPECT_EQ(answering->destroy(), 0);
    EXPECT_EQ(calling->destroy(), 0);
    EXPECT_EQ(answering->GetRefCount(), 1);
    EXPECT_EQ(calling->GetRefCount(), 1);
    answering->ReleaseRef();
    calling->ReleaseRef();
    // Nothing holds the providers but the test.
    EXPECT_EQ(sp->GetRefCount(), 1);
    EXPECT_EQ(cp->GetRefCount(), 1);
    sp->ReleaseRef();
    cp->ReleaseRef();
}

} // namespace
