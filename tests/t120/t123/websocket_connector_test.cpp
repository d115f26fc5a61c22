// The client connector driven through a scripted channel: its upgrade
// request, the answer check, reading no further than the answer's head, the
// hand-over, and every failure ending as a failed connect.
#include "TS_WebSocketConnector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "TS_WebSocket.h"
#include "TS_WebSocketFrame.h"
#include "t120/t123/ts_fakes.h"

using namespace ts_test;

namespace {

// A channel for the connector: what it reads and sends, its timers, and the
// sink change it asks for.
class ConnChannel final : public NS_Channel_SAP {
public:
    virtual ~ConnChannel() = default;
    // Counts calls instead of ignoring repeats, so a test can check that the channel was given up
    // exactly once. Afterwards SendData and ReadData return -1 and no timer is left.
    int Destroy() override
    {
        destroyed++;
        timers.clear();
        return 0;
    }
    int PutinBlackList() override { return 0; }
    int Disconnect() override { return 0; }
    // Takes as much as the budget allows and reports that amount. With a budget of 10 and 200
    // bytes offered it keeps 10 and returns 10; the next call returns 0, which means "not now",
    // while -1 is a real error. The caller has to keep its unsent rest and go on when the channel
    // is writable.
    int SendData(const char* p, int n) override
    {
        if (send_error || destroyed)
            return -1;
        if (send_budget >= 0 && n > send_budget)
            n = int(send_budget);
        if (send_budget >= 0)
            send_budget -= n;
        sent.append(p, size_t(n));
        return n;
    }
    int ReadData(char* p, int n) override
    {
        reads++;
        if (destroyed)
            return -1;
        const size_t avail = input.size() - pos;
        // The end of the stream shows only after all input has been read: 0 means nothing yet, -1
        // means the peer is gone.
        if (!avail)
            return peer_closed ? -1 : 0;
        const size_t k = std::min(avail, size_t(n));
        std::memcpy(p, input.data() + pos, k);
        pos += k;
        return int(k);
    }
    int SetTimer(uint32_t id, uint32_t ms, uint32_t) override
    {
        // A timer already set keeps its old interval and the caller gets 2, so setting it again
        // without KillTimer does not restart it.
        if (timers.count(id))
            return 2;
        timers[id] = ms;
        return 0;
    }
    int KillTimer(uint32_t id) override { return timers.erase(id) ? 0 : 1; }
    int GetPeerName(void*, int*) override { return 6; }
    // Only notes the sink. The switch itself is played by the test, which calls
    // OnChannelSinkChanged on the old and then the new sink. A refused request leaves new_sink
    // null.
    int ChangeSinkRequest(NS_Channel_Sink* s) override
    {
        if (change_result == 0)
            new_sink = s;
        return change_result;
    }

    std::string input;
    size_t pos = 0;
    bool peer_closed = false;
    std::string sent;
    // Negative means no limit; otherwise the number of bytes still accepted, counted down by
    // SendData.
    long send_budget = -1;
    bool send_error = false;
    int reads = 0;
    int destroyed = 0;
    std::map<uint32_t, uint32_t> timers;
    int change_result = 0;
    NS_Channel_Sink* new_sink = nullptr;
};

// protocol_line must bring its own line end, because the last CR LF added here is the blank line
// that closes the head. An empty protocol_line leaves the header out altogether.
std::string Answer101(const std::string& accept, const std::string& protocol_line = "Sec-WebSocket-Protocol: vrl\r\n")
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n" + protocol_line + "\r\n";
}

// The leading CR LF makes the name match only at the start of a line, in exactly this case. The 4
// skipped besides the name are that CR LF and the ": " after it, so a 17-character name puts the
// value 21 past the match. A missing header gives an empty string.
std::string HeaderValue(const std::string& request, const std::string& name)
{
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 4;
    return request.substr(from, request.find("\r\n", from) - from);
}

// One connector with its host, channel and sink. The fixture holds its own reference, so the
// connector can still be inspected after it has finished with the connect.
struct ConnFx {
    FakeHost host;
    ConnChannel ch;
    RecordingSink sink;
    TS_WebSocket_Connector* c = nullptr;
    bool started = false;

    ConnFx()
    {
        host.settings.connect_timeout = 1234;
        rp<TBuffer> ud(MakeBuffer("CR:hello"));
        c = TS_WebSocket_Connector::Create(&host, "10.1.2.3", 8080, ud, &sink);
        EXPECT_NE(c, nullptr);
        c->AddRef();  // the test's own; the creator's goes with the connect
    }
    // The first run delivers a queued confirm, which is how the sink learns of a transport that
    // must be destroyed. The second run handles what destroy queues. Only then are the connector's
    // references dropped, while host, channel and sink still exist.
    ~ConnFx()
    {
        host.RunAll();
        if (sink.transport)
            sink.transport->destroy();
        host.RunAll();
        // A connector whose connect never started still holds its creator's
        // reference: the provider releases it when the network refuses.
        if (c && !started)
            c->ReleaseRef();
        if (c)
            c->ReleaseRef();
    }
    // The network connect's outcome.
    void Start(NS_Channel_SAP* channel, int error)
    {
        // From here the connector gives up the creator's reference itself, so the destructor must
        // release only the fixture's own.
        started = true;
        c->OnChannelConnectConfirm(channel, error);
    }
    // Needs a channel without a send budget, since the whole request has to go out within Start. A
    // failing ASSERT here leaves only this helper, not the calling test.
    void Connected()
    {
        Start(&ch, 0);
        ASSERT_EQ(ch.sent, c->GetRequest());
        ASSERT_EQ(ch.timers.count(TS_WebSocket_Connector::TIMER_ANSWER), 1u);
        // Indexing the map would add a missing timer, so its presence is checked first. 1234 is
        // the connect_timeout set in the constructor.
        EXPECT_EQ(ch.timers[TS_WebSocket_Connector::TIMER_ANSWER], 1234u);
    }
    // Each call is one readable event, so an answer can be split by calling this several times.
    void Answer(const std::string& text)
    {
        ch.input += text;
        c->OnChannelReadable();
    }
    // Results reach the sink through the host's queue, so it has to run first. Events add up over
    // calls: a second confirm would show after a semicolon.
    std::string Failed()
    {
        host.RunAll();
        return sink.Events();
    }
};

TEST(WebSocketConnector, RequestCarriesHostKeyAndSubProtocolInOrder)
{
    ConnFx fx;
    const std::string& r = fx.c->GetRequest();
    const std::string key = HeaderValue(r, "Sec-WebSocket-Key");
    // 16 bytes in base64 give 24 characters, padding included.
    EXPECT_EQ(key.size(), 24u);
    // Comparing the whole text also catches an added, missing or moved header. The key differs per
    // connector, so it is cut out of the request and put back in.
    EXPECT_EQ(r, "GET /1.ws HTTP/1.1\r\n"
                 "Host: 10.1.2.3:8080\r\n"
                 "User-Agent: vrl linux v1.0\r\n"
                 "Upgrade: websocket\r\n"
                 "Connection: Upgrade\r\n"
                 "Sec-WebSocket-Key: " +
                     key +
                     "\r\n"
                     "Sec-WebSocket-Protocol: vrl\r\n"
                     "Sec-WebSocket-Version: 13\r\n"
                     "\r\n");
    // A SHA-1 digest is 20 bytes, which base64 turns into 28 characters; one more holds the
    // terminating zero.
    char accept[29];
    ASSERT_EQ(TS_WsFrame::AcceptKey(key.c_str(), accept), 1);
    EXPECT_STREQ(fx.c->GetExpectedAccept(), accept);

    // A second connector must not repeat the key.
    ConnFx other;
    EXPECT_NE(HeaderValue(other.c->GetRequest(), "Sec-WebSocket-Key"), key);
}

TEST(WebSocketConnector, CheckAnswerWantsStatus101TheAcceptAndVrl)
{
    // CheckAnswer gets the expected accept value as an argument, so these cases need no connector
    // and no generated key.
    const std::string acc = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
    // Ends the last header line and adds the blank line after it, for heads whose last header has
    // no line end of its own.
    const std::string end = "\r\n\r\n";
    // The near misses matter most. "1010" begins with 101 but is another status. A lone CR LF is a
    // complete but empty head and fails on its status, while empty input has no end at all and is
    // a bad head. In the last row the padding alone fills REPLY_SIZE, so the head's end lies
    // beyond it.
    struct Case {
        const char* what;
        std::string head;
        int result;
    } cases[] = {
        {"valid", Answer101(acc), TS_WebSocket_Connector::ANSWER_OK},
        {"101 OK, names in any case",
         "HTTP/1.1 101 OK\r\nsec-websocket-accept:" + acc + "\r\nSEC-WEBSOCKET-PROTOCOL:  VRL " + end,
         TS_WebSocket_Connector::ANSWER_OK},
        {"bare status line", "HTTP/1.1 101\r\nSec-WebSocket-Accept: " + acc + "\r\nSec-WebSocket-Protocol: vrl" + end,
         TS_WebSocket_Connector::ANSWER_OK},
        {"bare LF line ends", "HTTP/1.1 101 OK\nSec-WebSocket-Accept: " + acc + "\nSec-WebSocket-Protocol: vrl\n\n",
         TS_WebSocket_Connector::ANSWER_OK},
        {"what follows the head is not read", Answer101(acc, "") + "Sec-WebSocket-Protocol: vrl\r\n\r\n",
         TS_WebSocket_Connector::ANSWER_NO_PROTOCOL},
        {"400", "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Accept: " + acc + "\r\nSec-WebSocket-Protocol: vrl" + end,
         TS_WebSocket_Connector::ANSWER_BAD_STATUS},
        {"1010", "HTTP/1.1 1010 x\r\nSec-WebSocket-Accept: " + acc + "\r\nSec-WebSocket-Protocol: vrl" + end,
         TS_WebSocket_Connector::ANSWER_BAD_STATUS},
        {"HTTP/1.0", "HTTP/1.0 101 OK\r\nSec-WebSocket-Accept: " + acc + "\r\nSec-WebSocket-Protocol: vrl" + end,
         TS_WebSocket_Connector::ANSWER_BAD_STATUS},
        {"no accept", "HTTP/1.1 101 OK\r\nSec-WebSocket-Protocol: vrl" + end, TS_WebSocket_Connector::ANSWER_BAD_ACCEPT},
        {"wrong accept", Answer101("AAAAAAAAAAAAAAAAAAAAAAAAAAA="), TS_WebSocket_Connector::ANSWER_BAD_ACCEPT},
        {"accept with a tail", Answer101(acc + "x"), TS_WebSocket_Connector::ANSWER_BAD_ACCEPT},
        {"no protocol", Answer101(acc, ""), TS_WebSocket_Connector::ANSWER_NO_PROTOCOL},
        {"other protocol", Answer101(acc, "Sec-WebSocket-Protocol: chat\r\n"), TS_WebSocket_Connector::ANSWER_NO_PROTOCOL},
        {"vrl only elsewhere", Answer101(acc, "X-Note: vrl\r\n"), TS_WebSocket_Connector::ANSWER_NO_PROTOCOL},
        {"empty head", "\r\n", TS_WebSocket_Connector::ANSWER_BAD_STATUS},
        {"nothing", "", TS_WebSocket_Connector::ANSWER_BAD_HEAD},
        {"no blank line", "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + acc + "\r\nSec-WebSocket-Protocol: vrl\r\n",
         TS_WebSocket_Connector::ANSWER_BAD_HEAD},
        {"longer than the reply buffer",
         "HTTP/1.1 101 OK\r\nX-Pad: " + std::string(TS_WebSocket_Connector::REPLY_SIZE, 'a') +
             "\r\nSec-WebSocket-Accept: " + acc + "\r\nSec-WebSocket-Protocol: vrl" + end,
         TS_WebSocket_Connector::ANSWER_BAD_HEAD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TS_WebSocket_Connector::CheckAnswer(c.head.data(), c.head.size(), acc.c_str()), c.result)
            << c.what;
}

TEST(WebSocketConnector, HandsOverWithoutReadingPastTheAnswer)
{
    // Lenient peers end the lines with a bare LF.
    for (const bool bare_lf : {false, true}) {
        SCOPED_TRACE(bare_lf ? "LF" : "CR LF");
        ConnFx fx;
        fx.ch.send_budget = 10;  // the request goes out in pieces
        fx.Start(&fx.ch, 0);
        EXPECT_EQ(fx.ch.sent.size(), 10u);
        // Each round lets at most 10 more bytes through. The request is 213 bytes, so after the
        // first 10 it takes 21 rounds; the limit of 100 turns a stalled connector into a failed
        // check instead of an endless loop.
        for (int i = 0; i < 100 && fx.ch.sent.size() < fx.c->GetRequest().size(); i++) {
            fx.ch.send_budget = 10;
            fx.c->OnChannelWritable();
        }
        ASSERT_EQ(fx.ch.sent, fx.c->GetRequest());
        // The transport sends on this same channel after the switch, so the limit has to go.
        fx.ch.send_budget = -1;

        // The server's first frame follows its head at once.
        const std::string ping = Bytes({0x89, 0x04, 30, 0, 10, 0});
        std::string answer = Answer101(fx.c->GetExpectedAccept());
        // Removes the CR of each pair until none is left. With CR LF ends wanted, the condition is
        // false at once and the answer stays as it is.
        for (size_t at; bare_lf && (at = answer.find("\r\n")) != std::string::npos;)
            answer.erase(at, 1);
        // Cuts inside the status line, after "HTTP/1.", so the connector must keep what it has and
        // wait.
        fx.Answer(answer.substr(0, 7));  // in two pieces
        EXPECT_EQ(fx.ch.new_sink, nullptr);
        fx.Answer(answer.substr(7) + ping);
        ASSERT_NE(fx.ch.new_sink, nullptr);
        // All 6 bytes of the ping must still be in the channel: whatever the connector read beyond
        // the head would be missing when the transport starts reading.
        EXPECT_EQ(fx.ch.input.size() - fx.ch.pos, ping.size());
        EXPECT_EQ(fx.ch.timers.count(TS_WebSocket_Connector::TIMER_ANSWER), 0u);
        // The upgrade alone is no success for the sink; its confirm waits for the server's connect
        // confirm, fed in below.
        EXPECT_EQ(fx.sink.Events(), "");

        // A readable event before the switch is left to the transport.
        fx.c->OnChannelReadable();
        EXPECT_EQ(fx.ch.input.size() - fx.ch.pos, ping.size());

        // The switch: the connector lets go, the transport sends its connect
        // request (masked) and reads the ping.
        fx.c->OnChannelSinkChanged(&fx.ch, NS_SINK_CHANGED_HANDED_ON);
        // One reference left is the fixture's, so the connector has dropped the creator's.
        EXPECT_EQ(fx.c->GetRefCount(), 1);
        // Drops the upgrade request, so that the bytes checked next are the transport's own.
        fx.ch.sent.clear();
        fx.ch.new_sink->OnChannelSinkChanged(&fx.ch, NS_SINK_CHANGED_NEW_OWNER);
        ASSERT_GE(fx.ch.sent.size(), 2u);
        // 0x82 is a final binary frame. In the second byte 0x80 is the mask bit and 8 the length
        // of "CR:hello".
        EXPECT_EQ(uint8_t(fx.ch.sent[0]), 0x82);
        EXPECT_EQ(uint8_t(fx.ch.sent[1]), 0x80 | 8);
        EXPECT_EQ(fx.ch.input.size(), fx.ch.pos);
        auto* t = static_cast<TS_WebSocket*>(fx.ch.new_sink);
        uint32_t iv, to;
        t->GetKeepAlive(iv, to);
        EXPECT_EQ(iv, 20u);
        EXPECT_EQ(to, 10u);

        // A server frame carries no mask: final binary, length 3, then the payload, which the sink
        // gets as its confirm data.
        fx.ch.input += Bytes({0x82, 0x03, 'C', 'C', '!'});
        t->OnChannelReadable();
        fx.host.RunAll();
        EXPECT_EQ(fx.sink.Events(), "confirm(0)");
        EXPECT_EQ(fx.sink.confirm_data, "CC!");
    }
}

TEST(WebSocketConnector, EveryFailureIsAFailedConnect)
{
    enum Step { CONNECT_FAILS, SEND_FAILS, ANSWER, TOO_LONG, TIMEOUT, CLOSED, PEER_GONE, HANDOVER_REFUSED };
    struct Case {
        const char* what;
        Step step;
        std::string answer;
    } cases[] = {
        {"network connect failed", CONNECT_FAILS, ""},
        {"request send failed", SEND_FAILS, ""},
        {"status 400", ANSWER, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        {"no sub-protocol", ANSWER, "-"},
        {"wrong accept", ANSWER, Answer101("AAAAAAAAAAAAAAAAAAAAAAAAAAA=")},
        {"head without end", TOO_LONG, ""},
        {"no answer in time", TIMEOUT, ""},
        {"channel closed", CLOSED, ""},
        {"peer closed the socket", PEER_GONE, ""},
        {"hand-over refused", HANDOVER_REFUSED, ""},
    };
    // Every case gets a new fixture, so counts and events start from zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnFx fx;
        switch (c.step) {
        case CONNECT_FAILS:
            fx.Start(nullptr, NS_CONNECT_ERROR_FAILED);
            break;
        case SEND_FAILS:
            // Set before Start, because the request is sent from within it.
            fx.ch.send_error = true;
            fx.Start(&fx.ch, 0);
            break;
        case ANSWER:
            fx.Connected();
            // "-" stands for a right accept without the sub-protocol line. It can't be in the
            // table, as the accept depends on the key of a connector made only here.
            fx.Answer(c.answer == "-" ? Answer101(fx.c->GetExpectedAccept(), "") : c.answer);
            break;
        case TOO_LONG:
            fx.Connected();
            // No blank line ever comes, so the connector has to give up once its buffer is full
            // instead of reading on.
            fx.Answer("HTTP/1.1 101 OK\r\n" + std::string(5000, 'a'));
            EXPECT_LE(fx.ch.pos, size_t(TS_WebSocket_Connector::REPLY_SIZE));
            break;
        case TIMEOUT:
            fx.Connected();
            // A partial answer must not stop the timer, which is then fired by hand.
            fx.Answer("HTTP/1.1 101");
            fx.c->OnChannelTimer(TS_WebSocket_Connector::TIMER_ANSWER, 0);
            break;
        case CLOSED:
            fx.Connected();
            fx.c->OnChannelClosed(NS_CLOSE_REASON_ENDED);
            break;
        case PEER_GONE:
            fx.Connected();
            fx.ch.peer_closed = true;
            fx.Answer("HTTP/1.1 101 OK\r\n");
            // The channel hands out the remaining input before it reports the end, so a connector
            // that reads once per event sees the end only now.
            fx.c->OnChannelReadable();
            break;
        case HANDOVER_REFUSED:
            fx.ch.change_result = NS_RESULT_EXISTS;
            fx.Connected();
            fx.Answer(Answer101(fx.c->GetExpectedAccept()));
            break;
        }
        // Compares all events, so this also rules out a second confirm or a disconnect indication.
        EXPECT_EQ(fx.Failed(), "confirm(30002)");
        // A connector that was given a channel must destroy it exactly once; a failed network
        // connect never brought one.
        EXPECT_EQ(fx.ch.destroyed, c.step == CONNECT_FAILS ? 0 : 1);
        EXPECT_EQ(fx.ch.new_sink, nullptr);
        // The connector gave up the creator's reference: the test's is left.
        EXPECT_EQ(fx.c->GetRefCount(), 1);
        // Later events change nothing.
        fx.c->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        fx.c->OnChannelTimer(TS_WebSocket_Connector::TIMER_ANSWER, 0);
        EXPECT_EQ(fx.Failed(), "confirm(30002)");
        EXPECT_EQ(fx.c->GetRefCount(), 1);
    }
}

TEST(WebSocketConnector, RefusedConnectRequestLeavesNothingBehind)
{
    // What the provider does when the network service refuses the connect:
    // it releases the connector, which takes its transport along; the sink
    // hears nothing and gets its reference back.
    FakeHost host;
    RecordingSink sink;
    TS_WebSocket_Connector* c = TS_WebSocket_Connector::Create(&host, "h", 1, nullptr, &sink);
    ASSERT_NE(c, nullptr);
    // One reference is the sink's initial count, the other was taken by Create.
    EXPECT_EQ(sink.refs.load(), 2);
    c->ReleaseRef();
    // Each queued item holds a reference to its transport, so the queue is emptied before the
    // sink's count is checked.
    host.RunAll();
    EXPECT_EQ(sink.Events(), "");
    EXPECT_EQ(sink.refs.load(), 1);
}

} // namespace
