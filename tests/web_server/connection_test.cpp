// Connections and request reading, over real loopback sockets.
#include "ws_test_util.h"

using namespace wstest;

namespace {

class Connection : public ServerFixture {};

std::string Post(const std::string& url, const std::string& type, const std::string& body, size_t length)
{
    return "POST " + url + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + body;
}

const char kForm[] = "application/x-www-form-urlencoded";

TEST_F(Connection, PipelinedRequestsAreAnsweredInOrderOnOneConnection)
{
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/a") + Get("/b", "X-One: 1\r\n") + "HEAD /c HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(c.Send(Get("/d")));
    c.headOnly = {false, false, true, false};
    ASSERT_TRUE(c.ReadAnswers(4));
    auto answers = c.Answers();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].second, "/a");
    EXPECT_EQ(answers[1].second, "/b");
    // The HEAD answer has a length and no body.
    EXPECT_NE(answers[2].first.find("Content-Length: 2"), std::string::npos);
    EXPECT_EQ(answers[3].second, "/d");
    size_t bytes = 0;
    for (const auto& a : answers)
        bytes += a.first.size() + a.second.size();
    EXPECT_EQ(c.received.size(), bytes);
    ASSERT_EQ(SeenCount(), 4u);
    EXPECT_EQ(SeenAt(1).headers.size(), 2u);
    EXPECT_EQ(SeenAt(1).headers[1].first, "X-One");
    EXPECT_EQ(SeenAt(2).method, WS_RequestBuffer::METHOD_HEAD);
    EXPECT_FALSE(c.closed);
}

// A request that arrives while the previous one is still being answered is
// read as soon as that one ends, not when the idle timer fires.
TEST_F(Connection, NextRequestArrivingDuringAnAnswerIsReadAtOnce)
{
    Option(WS_OPT_TIMEOUT, 60);
    Gate gate;
    handle = [&](WS_Context* c, WS_Transport*, const Seen& s) {
        if (s.url == "/first")
            gate.Wait();
        Answer(c, s.url);
    };
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/first")));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    ASSERT_TRUE(c.Send(Get("/second")));
    // Let the bytes reach the server while the handler is busy.
    ASSERT_TRUE(WaitUntil([&] { return c.Unacknowledged() == 0; }));
    gate.Open();
    ASSERT_TRUE(c.ReadAnswers(2, 10000));
    EXPECT_EQ(c.Answers()[1].second, "/second");
}

TEST_F(Connection, HeadArrivingByteByByteIsAssembled)
{
    Start();
    Client c(port);
    for (char ch : Get("/slow", "X-A: 1\r\n"))
        ASSERT_TRUE(c.Send(std::string(1, ch)));
    ASSERT_TRUE(c.ReadAnswers(1));
    EXPECT_EQ(c.Answers()[0].second, "/slow");
}

// A pipelining client may send its next request while a long answer is
// still blocked on a full socket: the answer goes on, then the next one.
TEST_F(Connection, PipelinedRequestDuringABlockedWriteIsAnsweredAfterIt)
{
    const std::string big(4 << 20, 'b');
    handle = [&](WS_Context* c, WS_Transport*, const Seen& s) { Answer(c, s.url == "/big" ? big : s.url); };
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/big")));
    // The server fills the socket and waits for room.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(c.Send(Get("/after")));
    ASSERT_TRUE(c.ReadAnswers(2));
    auto answers = c.Answers();
    EXPECT_EQ(answers[0].second.size(), big.size());
    EXPECT_EQ(answers[1].second, "/after");
}

TEST_F(Connection, RefusedRequestsCloseWithoutAnAnswer)
{
    const std::string big(5000, 'a');
    struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"unknown method", "Hello\r\n\r\n"},
        {"head over 4096 bytes", Get("/", "X: " + big + "\r\n")},
        {"request line without version", "GET /x\r\n\r\n"},
        {"unknown version", "GET / HTTP/2.0\r\n\r\n"},
        {"blank before the colon", Get("/", "Content-Length : 5\r\n")},
        {"bare LF inside a header line", Get("/", "X: a\nContent-Length: 5\r\n")},
        {"unreadable length", Get("/", "Content-Length: 5x\r\n")},
        {"two different lengths", Get("/", "Content-Length: 5\r\nContent-Length: 6\r\n")},
        {"form body over the limit", Post("/p", kForm, "", 65537)},
        {"negative length", "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
    };
    Start();
    for (const auto& k : cases) {
        Client c(port);
        ASSERT_TRUE(c.Send(k.data)) << k.name;
        EXPECT_TRUE(c.WaitClosed()) << k.name;
        EXPECT_EQ(c.received, "") << k.name;
    }
    EXPECT_EQ(SeenCount(), 0u);
}

TEST_F(Connection, FormBodiesAreReadUpToTheLimit)
{
    Start();
    std::string body(WS_Transport::MAX_FORM_BODY, 'x');
    body[0] = 'a';
    body.back() = 'z';
    Client c(port);
    // The head and the first bytes in one piece, the rest later.
    ASSERT_TRUE(c.Send(Post("/p", kForm, body.substr(0, 1000), body.size())));
    ASSERT_TRUE(c.Send(body.substr(1000)));
    ASSERT_TRUE(c.ReadAnswers(1));
    ASSERT_EQ(SeenCount(), 1u);
    EXPECT_EQ(SeenAt(0).form, body);
    EXPECT_EQ(SeenAt(0).method, WS_RequestBuffer::METHOD_POST);

    // With a parameter the type is not the form type: the body is left for
    // the handler, and unread it is skipped when it is all there.
    ASSERT_TRUE(c.Send(Post("/q", std::string(kForm) + "; charset=utf-8", "k=v", 3) + Get("/r")));
    ASSERT_TRUE(c.ReadAnswers(3));
    EXPECT_EQ(SeenAt(1).form, "");
    EXPECT_EQ(c.Answers()[2].second, "/r");
}

// A body the handler leaves unread, and that has not arrived yet, cannot be
// told from a next request: the connection closes after the answer.
TEST_F(Connection, UnreadBodyStillComingClosesTheConnection)
{
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Post("/p", "text/plain", "GET /smuggled HTTP/1.1\r\n\r\n", 1000)));
    ASSERT_TRUE(c.ReadAnswers(1));
    EXPECT_NE(c.Answers()[0].first.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(SeenCount(), 1u);

    Client d(port);
    ASSERT_TRUE(d.Send("POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + Get("/smuggled")));
    ASSERT_TRUE(d.ReadAnswers(1));
    EXPECT_TRUE(d.WaitClosed());
    EXPECT_EQ(SeenCount(), 2u);
}

TEST_F(Connection, HandlerReadsTheBodyByMode)
{
    std::vector<std::string> parts;
    std::vector<int> results;
    handle = [&](WS_Context* c, WS_Transport* t, const Seen& s) {
        if (s.url != "/b")
            return Answer(c, s.url);
        char buf[64];
        results.push_back(t->Read(buf, 0, IWebTransport::READ_ALL));
        results.push_back(t->Write(buf, 0));
        results.push_back(t->SetTimer(IWebTransport::OWN_TIMER_ID, 10, 0));
        int n = t->Read(buf, 10, IWebTransport::READ_SOME);  // what came with the head
        parts.emplace_back(buf, n > 0 ? size_t(n) : 0);
        n = t->Read(buf, 10, IWebTransport::READ_NOWAIT);    // nothing yet
        results.push_back(n);
        n = t->Read(buf, 10, IWebTransport::READ_ALL);       // the rest, and no more
        parts.emplace_back(buf, n > 0 ? size_t(n) : 0);
        results.push_back(t->Read(buf, 10, IWebTransport::READ_ALL));
        Answer(c, s.url);
    };
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Post("/b", "application/octet-stream", "abcd", 10)));
    ASSERT_TRUE(WaitUntil([&] { return SeenCount() == 1; }));
    // The rest of the body and the next request in one piece.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(c.Send("efghij" + Get("/next")));
    ASSERT_TRUE(c.ReadAnswers(2));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "abcd");
    EXPECT_EQ(parts[1], "efghij");
    EXPECT_EQ(results, (std::vector<int>{0, 0, IWebTransport::OWN_TIMER_REFUSED, 0, 0}));
    EXPECT_EQ(c.Answers()[1].second, "/next");
}

TEST_F(Connection, SlowClientHoldsOnlyItsOwnHandler)
{
    std::atomic<int> got{0};
    handle = [&](WS_Context* c, WS_Transport* t, const Seen& s) {
        if (s.url == "/upload") {
            char buf[5];
            got = t->Read(buf, 5, IWebTransport::READ_ALL);
        }
        Answer(c, s.url);
    };
    Start();
    Client slow(port);
    ASSERT_TRUE(slow.Send(Post("/upload", "application/octet-stream", "", 5)));
    ASSERT_TRUE(WaitUntil([&] { return SeenCount() == 1; }));
    Client quick(port);
    ASSERT_TRUE(quick.Send(Get("/quick")));
    ASSERT_TRUE(quick.ReadAnswers(1));
    EXPECT_EQ(got.load(), 0);
    for (char ch : std::string("12345")) {
        ASSERT_TRUE(slow.Send(std::string(1, ch)));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(slow.ReadAnswers(1));
    EXPECT_EQ(got.load(), 5);
}

// With one handler busy, 100 requests wait in the queue and the next is
// refused; the waiting ones are all answered later.
TEST_F(Connection, QueueHoldsOneHundredRequests)
{
    Option(WS_OPT_MAX_HANDLER, 1);
    Gate gate;
    handle = [&](WS_Context* c, WS_Transport*, const Seen& s) {
        if (s.url == "/block")
            gate.Wait();
        Answer(c, s.url);
    };
    Start();
    Client blocker(port);
    ASSERT_TRUE(blocker.Send(Get("/block")));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < WS_Provider::QUEUE_SIZE; ++i) {
        queued.emplace_back(new Client(port));
        ASSERT_TRUE(queued.back()->Send(Get("/q" + std::to_string(i))));
        ASSERT_TRUE(WaitUntil([&] { return provider->GetQueuedRequests() == i + 1; })) << i;
    }
    Client refused(port);
    ASSERT_TRUE(refused.Send(Get("/refused")));
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_EQ(refused.received, "");
    gate.Open();
    ASSERT_TRUE(blocker.ReadAnswers(1));
    for (int i = 0; i < WS_Provider::QUEUE_SIZE; ++i) {
        ASSERT_TRUE(queued[size_t(i)]->ReadAnswers(1)) << i;
        EXPECT_EQ(queued[size_t(i)]->Answers()[0].second, "/q" + std::to_string(i));
    }
    EXPECT_LE(provider->GetRunningHandlers(), 1);
}

TEST_F(Connection, KeepAliveMaximumEndsTheConnection)
{
    Option(WS_OPT_MAX_KEEP_ALIVE, 2);
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/1") + Get("/2") + Get("/3") + Get("/4")));
    EXPECT_TRUE(c.WaitClosed());
    auto answers = c.Answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2].second, "/3");
    EXPECT_NE(answers[2].first.find("Connection: close"), std::string::npos);
    EXPECT_EQ(SeenCount(), 3u);
}

TEST_F(Connection, IdleAndIncompleteConnectionsTimeOut)
{
    Option(WS_OPT_TIMEOUT, 1);
    Start();
    Client idle(port);
    Client lf_only(port);
    ASSERT_TRUE(lf_only.Send("GET / HTTP/1.1\nHost: t\n\n"));
    Client kept(port);
    ASSERT_TRUE(kept.Send(Get("/k")));
    ASSERT_TRUE(kept.ReadAnswers(1));
    EXPECT_TRUE(idle.WaitClosed(10000));
    EXPECT_TRUE(lf_only.WaitClosed(10000));
    EXPECT_TRUE(kept.WaitClosed(10000));
    EXPECT_EQ(lf_only.received, "");
    EXPECT_EQ(SeenCount(), 1u);
}

TEST_F(Connection, PolicyRequestIsAnsweredOnce)
{
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(std::string("<policy-file-request/>") + '\0'));
    ASSERT_TRUE(WaitUntil([&] {
        c.ReadSome(50);
        return c.received.size() >= 111;
    }));
    ASSERT_EQ(c.received.size(), 111u);
    EXPECT_EQ(c.received.back(), '\0');
    EXPECT_EQ(c.received.find("<?xml version=\"1.0\"?><cross-domain-policy>"), 0u);
    ASSERT_TRUE(c.Send("x"));
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(Connection, HandOverGivesTheChannelToTheNextSink)
{
    StandInSink next;
    std::atomic<int> registered{-100};
    handle = [&](WS_Context*, WS_Transport* t, const Seen&) { registered = t->TakeOverChannel(&next); };
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Get("/1.ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")));
    ASSERT_TRUE(c.ReadAnswers(1));
    EXPECT_EQ(registered.load(), 0);
    // The RFC 6455 sample key and its accept value.
    const std::string head = c.Answers()[0].first;
    EXPECT_EQ(head.rfind("HTTP/1.1 101 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    ASSERT_TRUE(WaitUntil([&] { return next.Data() == "" && next.changes == 1 && next.Has(); }));
    ASSERT_TRUE(c.Send("frames"));
    ASSERT_TRUE(WaitUntil([&] { return next.Data() == "frames"; }));
    // The channel holds the sink; the connection gave its own reference back.
    EXPECT_EQ(next.refs.load(), 2);
    next.Drop();
    EXPECT_TRUE(c.WaitClosed());
    Stop();
    EXPECT_EQ(next.refs.load(), 1);
}

TEST_F(Connection, HandOverAfterTheConnectionIsGoneIsRefused)
{
    StandInSink next;
    std::atomic<int> read{-100}, registered{-100};
    handle = [&](WS_Context*, WS_Transport* t, const Seen&) {
        char buf[5];
        read = t->Read(buf, 5, IWebTransport::READ_ALL);
        registered = t->TakeOverChannel(&next);
    };
    Start();
    {
        Client c(port);
        ASSERT_TRUE(c.Send(Post("/1.ws", "application/octet-stream", "", 5)));
        ASSERT_TRUE(WaitUntil([&] { return SeenCount() == 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return registered.load() != -100; }));
    EXPECT_LT(read.load(), 0);
    EXPECT_EQ(registered.load(), IWebTransport::NO_CHANNEL);
    EXPECT_EQ(next.refs.load(), 1);
}

// Destroy returns only once every handler thread has ended, and a handler
// blocked on a slow client is woken.
TEST_F(Connection, DestroyWaitsForHandlers)
{
    std::atomic<bool> finished{false};
    std::atomic<int> read{-100};
    handle = [&](WS_Context*, WS_Transport* t, const Seen&) {
        char buf[5];
        read = t->Read(buf, 5, IWebTransport::READ_ALL);
        std::this_thread::sleep_for(50ms);
        finished = true;
    };
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send(Post("/u", "application/octet-stream", "", 5)));
    ASSERT_TRUE(WaitUntil([&] { return SeenCount() == 1; }));
    Stop();
    EXPECT_TRUE(finished.load());
    // Woken by the close: what was read so far.
    EXPECT_EQ(read.load(), 0);
}

} // namespace
