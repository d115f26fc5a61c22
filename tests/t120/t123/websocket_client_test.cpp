// The calling side against real servers: python3's websockets server with
// sub-protocol "vrl" (which checks the key and refuses unmasked client
// frames), and servers that refuse, answer wrongly or never answer.
#include <gtest/gtest.h>

#include "t120/t123/websocket_harness.h"

using namespace wstest;

namespace {

class WsClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HavePythonWebsockets())
            GTEST_SKIP() << "needs /usr/bin/python3 with python3-websockets (Debian package python3-websockets)";
        params.numbers["connect_timeout"] = 1500;
        params.numbers["debug_level"] = 4;
        ASSERT_EQ(create_ts_provider(&ts, &stack, &params), 0);
        ASSERT_EQ(ts->dispatch_events(DISPATCH_THREADS, 1), 0);
    }
    void TearDown() override
    {
        if (ts)
            ts->destroy();
        ts = nullptr;
    }

    // Starts a server peer; its port, or 0.
    int Serve(const char* mode)
    {
        server.reset(new PythonPeer({HelperPath("ws_server.py"), mode}));
        const std::string line = server->WaitLine("PORT ");
        return line.empty() ? 0 : std::atoi(line.c_str() + 5);
    }

    // Connects with a connect request; the caller's sink, or null when the
    // request was refused at once (its result in `result`).
    EchoConn* Connect(int port, int& result)
    {
        EchoConn* c = stack.NewCaller();
        T_INET_ADDR a{const_cast<char*>("127.0.0.1"), port};
        rp<TBuffer> ud(MakeBuffer("CR:hello"));
        result = ts->connect_request(&a, c, ud);
        return result == 0 ? c : nullptr;
    }

    Params params;
    EchoStack stack;
    TS_Provider_SAP* ts = nullptr;
    std::unique_ptr<PythonPeer> server;
};

TEST_F(WsClient, HandshakeDataAndCloseWithARealServer)
{
    const int port = Serve("echo");
    ASSERT_NE(port, 0);
    stack.echo = false;
    int r = -1;
    EchoConn* c = Connect(port, r);
    ASSERT_EQ(r, 0);
    ASSERT_TRUE(WaitFor([&] { return stack.Confirms().size() == 1; }));
    ASSERT_EQ(stack.Confirms()[0], 0);
    // The server echoes our connect request as its confirm.
    EXPECT_EQ(stack.With([&] { return stack.confirm_data[0]; }), "CR:hello");
    EXPECT_EQ(server->WaitLine("REQ "), "REQ /1.ws host=1");

    TS_Transport_SAP* t = stack.With([&] { return c->transport; });
    ASSERT_NE(t, nullptr);
    std::vector<std::string> sent;
    int seed = 0;
    for (size_t n : {size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(1) << 20}) {
        sent.push_back(Pattern(n, seed++));
        rp<TBuffer> b(MakeBuffer(sent.back()));
        ASSERT_EQ(t->send_data_request(b, 2), 0) << n;
        // One at a time: the output queue's byte bound is not under test.
        ASSERT_TRUE(WaitFor([&] { return stack.DataCount() == sent.size(); })) << n;
    }
    stack.With([&] {
        EXPECT_EQ(stack.data, sent);
        return 0;
    });

    // Our close frame; the server answers with its own and closes.
    EXPECT_EQ(t->disconnect_request(T120_REASON_DISCONNECTED), 0);
    EXPECT_NE(server->WaitLine("CLOSED "), "");
    ASSERT_TRUE(WaitFor([&] { return stack.Disconnects().size() == 1; }));
    EXPECT_EQ(server->Finish(), 0);
    // Every message the server saw was a whole, correctly masked frame.
    EXPECT_EQ(server->output.find("CLOSED 1002"), std::string::npos) << server->output;
}

TEST_F(WsClient, ServersThatDoNotUpgradeFailTheConnect)
{
    struct Case {
        const char* mode;
        int result;
    } cases[] = {
        {"status400", TS_CONNECT_FAILED},
        {"noproto", TS_CONNECT_FAILED},
        {"badaccept", TS_CONNECT_FAILED},
        {"silent", TS_CONNECT_FAILED},
        {"closing", TS_CONNECT_REFUSED},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const int port = Serve(c.mode);
        ASSERT_NE(port, 0);
        int r = -1;
        EchoConn* conn = Connect(port, r);
        ASSERT_EQ(r, 0);
        ++n;
        ASSERT_TRUE(WaitFor([&] { return stack.Confirms().size() == n; }));
        EXPECT_EQ(stack.Confirms().back(), c.result);
        EXPECT_EQ(stack.With([&] { return conn->transport; }), nullptr);
        server->Finish();
    }
    // Nothing of these connects is left holding the sinks.
    for (EchoConn* c : stack.conns)
        EXPECT_TRUE(WaitFor([&] { return c->refs.load() == 1; }));
}

TEST_F(WsClient, NothingListeningFailsTheConnect)
{
    // A port held bound without a listener: connects to it are refused, and
    // no other test can take it meanwhile.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);
    int r = -1;
    EchoConn* c = Connect(port, r);
    if (r == 0) {
        ASSERT_TRUE(WaitFor([&] { return stack.Confirms().size() == 1; }));
        EXPECT_EQ(stack.Confirms()[0], TS_CONNECT_FAILED);
    } else {
        // Refused at once: the sink hears nothing.
        EXPECT_EQ(c, nullptr);
        EXPECT_TRUE(stack.Confirms().empty());
    }
    close(fd);
}

} // namespace
