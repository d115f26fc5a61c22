// The answering-side WebSocket transport against a real client: python3's
// websockets library (and a raw socket client for what that library will
// not do), through the transport provider's web hand-over.
#include <gtest/gtest.h>

#include <algorithm>

#include "t120/t123/websocket_harness.h"

using namespace wstest;

namespace {

class WsServer : public ::testing::Test {
protected:
    // A skip here stops the test body too (one inside Start would only
    // leave Start, and the body would go on without a server).
    void SetUp() override
    {
        if (!HavePythonWebsockets())
            GTEST_SKIP() << "needs /usr/bin/python3 with python3-websockets (Debian package python3-websockets)";
    }

    void Start(uint32_t keep_alive = 0, uint32_t connect_timeout = 0)
    {
        if (keep_alive)
            params.numbers["ts_keep_alive_interval_timeout"] = keep_alive;
        if (connect_timeout)
            params.numbers["connect_timeout"] = connect_timeout;
        params.numbers["debug_level"] = 4;  // quiet
        ASSERT_EQ(create_ts_provider(&ts, &stack, &params), 0);
        ASSERT_EQ(ts->dispatch_events(DISPATCH_THREADS, 2), 0);
        ASSERT_NE(lib.create, nullptr);
        web.reset(new WebSide(lib, ts));
        ASSERT_NE(web->port, 0);
    }

    void TearDown() override
    {
        if (web)
            web->Stop();
        if (ts)
            ts->destroy();
        ts = nullptr;
    }

    std::string Client(const std::vector<std::string>& args, int& status)
    {
        std::vector<std::string> all{HelperPath("ws_client.py")};
        all.insert(all.end(), args.begin(), args.end());
        PythonPeer peer(all);
        status = peer.Finish(std::chrono::seconds(120));
        return peer.output;
    }

    NetLib lib;
    Params params;
    EchoStack stack;
    TS_Provider_SAP* ts = nullptr;
    std::unique_ptr<WebSide> web;
};

bool EndsWithOk(const std::string& out)
{
    return out.size() >= 3 && out.compare(out.size() - 3, 3, "OK\n") == 0;
}

TEST_F(WsServer, RealClientExchangesEveryLengthFragmentsPingsAndClose)
{
    Start();
    int status = -1;
    const std::string out = Client({"messages", std::to_string(web->port)}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(EndsWithOk(out)) << out;

    // The connect request came up once, with the flag and address of the
    // web connection.
    ASSERT_TRUE(WaitFor([&] { return stack.Disconnects().size() == 1; }));
    stack.With([&] {
        EXPECT_EQ(stack.indications, std::vector<std::string>{"CR:hello"});
        EXPECT_EQ(stack.flags, std::vector<int>{7});
        EXPECT_TRUE(stack.peer_ok);
        // The empty message and the text delivered nothing; every other
        // message came up whole, fragmented ones as one unit.
        std::vector<size_t> sizes;
        for (const std::string& d : stack.data)
            sizes.push_back(d.size());
        const std::vector<size_t> want{18, 1, 125, 126, 127, 65535, 65536, 1u << 20, 71010, 2, 17, 10};
        EXPECT_EQ(sizes, want);
        EXPECT_EQ(stack.disconnects, std::vector<int>{T120_REASON_DISCONNECTED});
        return 0;
    });
}

// The client's close arrives while the echo of a large message waits on a
// full socket: the client gets the whole echo, then the close answer.
TEST_F(WsServer, CloseDuringABlockedWriteGetsTheRestOfTheFrameThenTheAnswer)
{
    Start();
    int status = -1;
    const std::string out = Client({"closemidframe", std::to_string(web->port), std::to_string(32 << 20)}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(EndsWithOk(out)) << out;
    ASSERT_TRUE(WaitFor([&] { return stack.Disconnects().size() == 1; }));
    EXPECT_EQ(stack.Disconnects(), std::vector<int>{T120_REASON_DISCONNECTED});
}

TEST_F(WsServer, IdleConnectionIsKeptAliveByPings)
{
    Start(1 | 1 << 16);  // interval 1 s, time-out 1 s
    int status = -1;
    const std::string out = Client({"idle", std::to_string(web->port), "5"}, status);
    ASSERT_EQ(status, 0) << out;
    // The first ping announces the pair; later ones are empty, and each
    // got its pong (else the transport would have closed).
    const size_t at = out.find("PINGS ");
    ASSERT_NE(at, std::string::npos) << out;
    const int pings = std::atoi(out.c_str() + at + 6);
    EXPECT_GE(pings, 2) << out;
    EXPECT_NE(out.find("FIRST 01000100"), std::string::npos) << out;
    ASSERT_TRUE(WaitFor([&] { return stack.Disconnects().size() == 1; }));
    EXPECT_EQ(stack.Disconnects(), std::vector<int>{T120_REASON_DISCONNECTED});
}

TEST_F(WsServer, PeerThatNeverAnswersPingsIsTimedOut)
{
    Start(1 | 1 << 16);
    int status = -1;
    const std::string out = Client({"silent", std::to_string(web->port)}, status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_TRUE(WaitFor([&] { return stack.Disconnects().size() == 1; }));
    EXPECT_EQ(stack.Disconnects(), std::vector<int>{T120_REASON_TIMEOUT});
}

TEST_F(WsServer, PeerThatNeverSendsItsConnectRequestIsTimedOut)
{
    Start(0, 300);
    int status = -1;
    const std::string out = Client({"noconnect", std::to_string(web->port)}, status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(EndsWithOk(out)) << out;
    EXPECT_TRUE(stack.With([&] { return stack.indications.empty(); }));
}

TEST_F(WsServer, BadLengthsFromARealSocketEndTheConnection)
{
    Start();
    const char* cases[] = {
        "827f0000000100000000",           // 64-bit length, high word set
        "82ff800000000000000411223344",   // 64-bit length, top bit set, masked
        "82ff00000000ffffffff11223344",   // 4 GiB, beyond the input bound
    };
    size_t n = 0;
    for (const char* hex : cases) {
        SCOPED_TRACE(hex);
        int status = -1;
        const std::string out = Client({"raw", std::to_string(web->port), hex}, status);
        ASSERT_EQ(status, 0) << out;
        ++n;
        ASSERT_TRUE(WaitFor([&] { return stack.Disconnects().size() == n; }));
        EXPECT_EQ(stack.Disconnects().back(), T120_REASON_PROTOCOL_ERROR);
    }
}

} // namespace
