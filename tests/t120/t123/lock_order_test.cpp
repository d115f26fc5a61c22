// The transport's lock rule through real providers on loopback: the layer
// above may connect, send and destroy from inside every callback without a
// deadlock against the I/O threads. Run by hand under -fsanitize=thread as
// well; there the soak reports any lock-order inversion it passes through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "TS_Provider.h"
#include "t120/t123/websocket_harness.h"

using namespace wstest;
using ts_test::Pdu10;

namespace {

int RawConnect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& s)
{
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
}

// Answers each indication with an upward connect to `target` first, made
// while the peer's next bytes are arriving on the same I/O thread.
class UpwardStack : public EchoStack {
public:
    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer* data) override
    {
        if (Text(data) == "CR:first") {
            // The first byte of the peer's next PDU arrives now; its
            // readable event finds this transport busy with the indication.
            SendAll(peer_fd, Pdu10(TS_TPDU_DATA, "early").substr(0, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EchoConn* up = NewCaller();
            rp<TBuffer> ud(MakeBuffer("CR:upward"));
            upward_result = provider->connect_request(&target, up, ud);
        }
        EchoStack::on_ts_connect_indication(t, data);
    }
    TS_Provider_SAP* provider = nullptr;
    T_INET_ADDR target{const_cast<char*>("127.0.0.1"), 0};
    int peer_fd = -1;
    std::atomic<int> upward_result{-100};
};

TEST(TransportLockOrder, UpwardConnectFromTheIndicationWhileThePeerSends)
{
    Params params;
    params.numbers["debug_level"] = 4;
    params.numbers["ts_tpkt_version"] = 10;
    params.numbers["max_threads"] = 1;  // every channel on one I/O thread
    UpwardStack stack;
    stack.echo = false;
    TS_Provider_SAP* p = nullptr;
    ASSERT_EQ(create_ts_provider(&p, &stack, &params), 0);
    stack.provider = p;
    ASSERT_EQ(p->dispatch_events(DISPATCH_THREADS, 1), 0);
    T_INET_ADDR a{const_cast<char*>("127.0.0.1"), 0};
    ASSERT_EQ(ListenOnFreePort(p, a), 0);
    stack.target = a;

    const int fd = RawConnect(a.port);
    ASSERT_GE(fd, 0);
    stack.peer_fd = fd;
    ASSERT_TRUE(SendAll(fd, Pdu10(TS_TPDU_CONNECT_REQUEST, "CR:first")));

    // The upward connect completes (to this very listener), the early unit
    // arrives, and the listener still accepts.
    ASSERT_TRUE(WaitFor([&] { return stack.Confirms().size() == 1; }, kWait));
    EXPECT_EQ(stack.upward_result.load(), 0);
    EXPECT_EQ(stack.Confirms()[0], 0);
    ASSERT_TRUE(SendAll(fd, Pdu10(TS_TPDU_DATA, "early").substr(1)));
    ASSERT_TRUE(WaitFor([&] { return stack.DataCount() == 1; }, kWait));
    EXPECT_EQ(stack.With([&] { return stack.data[0]; }), "early");
    const int fd2 = RawConnect(a.port);
    ASSERT_GE(fd2, 0);
    ASSERT_TRUE(SendAll(fd2, Pdu10(TS_TPDU_CONNECT_REQUEST, "CR:again")));
    ASSERT_TRUE(WaitFor([&] { return stack.With([&] { return stack.indications.size(); }) == 3; }, kWait));
    close(fd);
    close(fd2);
    EXPECT_EQ(p->destroy(), 0);
}

// ---------------------------------------------------------------------------
// The soak: every callback connects, sends and destroys.

class SoakStack;

// One end of a connection, counted: the transport and the stack each hold
// a reference; the last one deletes it.
class SoakConn final : public TS_Transport_Sink {
public:
    SoakConn(SoakStack* s, TS_Transport_SAP* t) : stack(s), transport(t) {}

    void on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer* data, int result) override;
    void on_ts_disconnect_indication(int reason) override;
    void on_ts_data_indication(TBuffer* data) override;
    void on_timer(unsigned id, unsigned count) override;
    void AddRef() override { refs++; }
    void ReleaseRef() override
    {
        if (--refs == 0)
            delete this;
    }

    // Ends the transport once, whoever gets here first.
    void End()
    {
        TS_Transport_SAP* t = transport.exchange(nullptr);
        if (t)
            t->destroy();
    }

    SoakStack* stack;
    std::atomic<TS_Transport_SAP*> transport;
    std::atomic<int> refs{1};
    std::atomic<int> units{0};
};

class SoakStack : public TS_Provider_Sink {
public:
    virtual ~SoakStack()
    {
        for (SoakConn* c : conns)
            c->ReleaseRef();
    }

    // A new outgoing connection while the budget lasts.
    void Connect()
    {
        if (budget.fetch_sub(1) <= 0)
            return;
        SoakConn* c = Keep(new SoakConn(this, nullptr));
        rp<TBuffer> ud(MakeBuffer("CR:soak"));
        if (provider->connect_request(&target, c, ud) != 0)
            failed_connects++;
    }
    SoakConn* Keep(SoakConn* c)
    {
        std::lock_guard<std::mutex> g(mu);
        conns.push_back(c);
        return c;
    }

    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer*) override
    {
        indications++;
        SoakConn* c = Keep(new SoakConn(this, t));
        Connect();
        const int n = indications.load();
        if (n % 7 == 0) {
            c->End();  // refused by ending it
            return;
        }
        rp<TBuffer> cc(MakeBuffer("CC:soak"));
        t->connect_response(c, cc, n % 11 == 0 ? 1 : 0);
        t->send_data_request("hello", 5, n & 3);
        t->set_timer(TS_USER_TIMER_FIRST, 1, 0);
    }
    void on_event(int, void*) override {}

    TS_Provider_SAP* provider = nullptr;
    T_INET_ADDR target{const_cast<char*>("127.0.0.1"), 0};
    std::atomic<int> budget{0};
    std::atomic<int> indications{0}, confirms{0}, ended{0}, failed_connects{0};
    std::mutex mu;
    std::vector<SoakConn*> conns;
};

void SoakConn::on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer*, int result)
{
    stack->confirms++;
    stack->Connect();
    if (result != 0) {
        stack->ended++;
        return;
    }
    transport = t;
    t->send_data_request("confirm", 7, 0);
    rp<TBuffer> b(MakeBuffer(Pattern(3000, stack->confirms.load())));
    t->send_data_request(b, 2);
    t->set_timer(TS_USER_TIMER_FIRST + 1, 1, 2);
    if (stack->confirms.load() % 5 == 0)
        End();
}

void SoakConn::on_ts_disconnect_indication(int)
{
    stack->ended++;
    stack->Connect();
    End();
}

void SoakConn::on_ts_data_indication(TBuffer* data)
{
    const int n = ++units;
    if (TS_Transport_SAP* t = transport.load())
        t->send_data_request(data, 1);
    if (n == 3)
        stack->Connect();
    if (n >= 4)
        End();
}

void SoakConn::on_timer(unsigned id, unsigned)
{
    if (TS_Transport_SAP* t = transport.load()) {
        t->kill_timer(id);
        t->send_data_request("tick", 4, 3);
    }
    if (id == TS_USER_TIMER_FIRST + 1)
        End();
}

TEST(TransportLockOrder, SoakConnectSendAndDestroyFromEveryCallback)
{
    for (uint32_t version : {10u, 3u}) {
        SCOPED_TRACE(version);
        Params params;
        params.numbers["debug_level"] = 2;
        params.numbers["ts_tpkt_version"] = version;
        params.numbers["max_threads"] = 2;
        params.numbers["max_channels_per_thread"] = 8;
        SoakStack stack;
        TS_Provider_SAP* p = nullptr;
        ASSERT_EQ(create_ts_provider(&p, &stack, &params), 0);
        stack.provider = p;
        ASSERT_EQ(p->dispatch_events(DISPATCH_THREADS, 4), 0);
        ASSERT_EQ(ListenOnFreePort(p, stack.target), 0);

        stack.budget = 300;
        for (int i = 0; i < 8; i++)
            stack.Connect();
        // Every connect made is confirmed one way or the other.
        ASSERT_TRUE(WaitFor([&] { return stack.budget.load() <= 0 &&
                                         stack.confirms.load() + stack.failed_connects.load() >= 300; },
                            kWait))
            << "confirms " << stack.confirms.load() << " failed " << stack.failed_connects.load();
        EXPECT_GT(stack.indications.load(), 0);
        EXPECT_EQ(TS_TransportBase::GetIllegalTransitions(), 0);
        // Whatever is still open ends with the provider.
        EXPECT_EQ(p->destroy(), 0);
        for (SoakConn* c : stack.conns)
            c->End();
    }
}

} // namespace
