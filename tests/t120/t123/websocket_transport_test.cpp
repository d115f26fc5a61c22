// The WebSocket transport driven through a scripted channel: both sides'
// handshakes, frames of every length form (masked and not), fragments,
// ping/pong and the keep-alive announcement, close, bad lengths, the
// carry-over reader, the setup and keep-alive timers.
#include "TS_WebSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "IWebTransport.h"
#include "t120/t123/ts_fakes.h"

using namespace ts_test;

namespace {

// A frame as a client or server would put it on the wire.
std::string Frame(int opcode, const std::string& payload, bool masked, bool fin = true,
                  const uint8_t key[4] = nullptr)
{
    // A fixed default key gives the same masked bytes in each run, so a failing test can be
    // repeated exactly.
    static const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (!key)
        key = kKey;
    std::string s;
    // The top bit marks the final fragment and the low four bits carry the opcode: a whole binary
    // message starts with 0x82, its first fragment with 0x02, and a middle continuation with 0x00.
    s.push_back(char((fin ? 0x80 : 0) | opcode));
    const uint8_t m = masked ? 0x80 : 0;
    const size_t n = payload.size();
    // The length form follows from the size, high byte first: 125 fits in byte 1, 126 becomes 126
    // then 00 7E, and 65536 becomes 127 then 00 00 00 00 00 01 00 00. Tests that need a length
    // this function would not produce spell out the header with Bytes instead.
    if (n <= 125) {
        s.push_back(char(m | n));
    } else if (n <= 0xFFFF) {
        s.push_back(char(m | 126));
        s.push_back(char(n >> 8));
        s.push_back(char(n));
    } else {
        s.push_back(char(m | 127));
        // The size is widened to 64 bits before the shift, because shifting a 32-bit size_t by 56
        // would be undefined.
        for (int i = 7; i >= 0; i--)
            s.push_back(char(uint64_t(n) >> (8 * i)));
    }
    if (!masked)
        return s + payload;
    s.append(reinterpret_cast<const char*>(key), 4);
    // XOR with the repeating key is its own inverse, which is why Frames can recover the payload
    // with the same loop.
    for (size_t i = 0; i < n; i++)
        s.push_back(char(payload[i] ^ key[i % 4]));
    return s;
}

// One frame as read back from the wire, with its payload already unmasked. length_code keeps 126
// or 127 as sent instead of the real size, so a test can tell which length form the transport
// chose.
struct Parsed {
    bool fin;
    int opcode;
    bool masked;
    int length_code;  // byte 1 without the mask bit
    std::string payload;
};

// Splits what the transport sent into frames; fails the test on a frame that
// does not parse.
std::vector<Parsed> Frames(const std::string& wire)
{
    std::vector<Parsed> out;
    size_t i = 0;
    while (i < wire.size()) {
        // ASSERT macros need a void function, so each check here is an EXPECT followed by a break.
        // The test is marked as failed and the caller still gets the frames parsed up to that
        // point.
        EXPECT_GE(wire.size() - i, 2u);
        if (wire.size() - i < 2)
            break;
        const uint8_t b0 = uint8_t(wire[i]), b1 = uint8_t(wire[i + 1]);
        Parsed p{(b0 & 0x80) != 0, b0 & 0x0F, (b1 & 0x80) != 0, b1 & 0x7F, {}};
        size_t pos = i + 2;
        uint64_t len = b1 & 0x7F;
        // The values 126 and 127 are not sizes but say that 2 or 8 length bytes follow. pos moves
        // past them so that it next points at the key or the payload.
        if (len == 126) {
            len = uint64_t(uint8_t(wire[pos])) << 8 | uint8_t(wire[pos + 1]);
            pos += 2;
        } else if (len == 127) {
            len = 0;
            for (int k = 0; k < 8; k++)
                len = len << 8 | uint8_t(wire[pos + k]);
            pos += 8;
        }
        uint8_t key[4] = {0, 0, 0, 0};
        // The key sits between the length and the payload, and its four bytes are not counted in
        // len.
        if (p.masked) {
            for (int k = 0; k < 4; k++)
                key[k] = uint8_t(wire[pos + k]);
            pos += 4;
        }
        EXPECT_LE(pos + len, wire.size());
        if (pos + len > wire.size())
            break;
        p.payload = wire.substr(pos, len);
        for (size_t k = 0; k < p.payload.size(); k++)
            p.payload[k] = char(p.payload[k] ^ key[k % 4]);
        out.push_back(p);
        // The next frame starts right after this payload. Leftover or missing bytes therefore show
        // up as a failed check in a later round instead of passing unnoticed.
        i = pos + len;
    }
    return out;
}

// Low byte first, the opposite of the frame lengths. The keep-alive announcement packs the
// interval into the low 16 bits and the time-out into the high 16, so 30 | 10 << 16 goes out as 1E
// 00 0A 00.
std::string Le32(uint32_t v)
{
    return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// One transport with the fake host, channel and sink around it. Bytes go in with ch->Feed and come
// out with ch->TakeSent. What the transport reports upward is queued on the host, so a test has to
// call host.RunAll (Read does) before it looks at the sinks.
struct WsFx {
    FakeHost host;
    FakeChannel* ch = new FakeChannel;
    RecordingSink sink;
    TS_WebSocket* t = nullptr;

    ~WsFx()
    {
        // The transport is shut down before its channel is deleted, since destroy can still act on
        // the channel.
        Finish();
        delete ch;
    }

    void Finish()
    {
        if (!t)
            return;
        // The order matters: destroy may queue work that still uses the transport, RunAll works
        // that off, and the test's own reference is dropped last so that the object outlives both.
        // Clearing t makes a second call do nothing.
        t->destroy();
        host.RunAll();
        t->ReleaseRef();
        t = nullptr;
    }

    // The answering side after the hand-over; the first ping (if any) and
    // the setup timer are left for the test to look at.
    void Answer()
    {
        // The answering side has no user data of its own to send. Its sink is handed over later,
        // with connect_response.
        t = new TS_WebSocket(&host, false, nullptr);
        t->AddRef();  // the test's own
        t->OnChannelSinkChanged(ch, NS_SINK_CHANGED_NEW_OWNER);
    }

    // The answering side, connected.
    void AnswerConnected(bool masked = true)
    {
        // An ASSERT that fails in this helper leaves the helper alone, not the test that called
        // it. The test is still reported as failed.
        Answer();
        // With keep-alive settings the hand-over has already sent a ping. It is dropped here so
        // that the count of frames below sees the connect response alone.
        ch->TakeSent();
        ch->Feed(Frame(2, "CR:join", masked));
        t->OnChannelReadable();
        host.RunAll();
        ASSERT_EQ(host.provider_sink.indications, 1);
        ASSERT_EQ(host.provider_sink.indication_data, "CR:join");
        // The connect request is what the setup timer waits for, so the timer has to be gone
        // before the layer above has answered.
        ASSERT_FALSE(ch->HasTimer(TS_TIMER_SETUP));
        rp<TBuffer> cc(MakeBuffer("CC:welcome"));
        // The response attaches the sink and sends its buffer as the first binary frame of this
        // side, unmasked because the answering side plays the server.
        ASSERT_EQ(t->connect_response(&sink, cc, 0), 0);
        auto f = Frames(ch->TakeSent());
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, 2);
        EXPECT_FALSE(f[0].masked);
        EXPECT_EQ(f[0].payload, "CC:welcome");
    }

    // The calling side after the connector's hand-over.
    void Call(const std::string& user_data = "CR:hello")
    {
        rp<TBuffer> ud(MakeBuffer(user_data));
        t = new TS_WebSocket(&host, true, ud);
        // The sink is set before the hand-over because the outcome of the connect, good or bad, is
        // reported to it as a confirm event.
        t->SetSink(&sink);
        t->AddRef();
        t->OnChannelSinkChanged(ch, NS_SINK_CHANGED_NEW_OWNER);
    }

    // The connect request leaves during the hand-over itself, masked, and the setup timer then
    // runs until the peer's first binary message arrives and becomes the confirm.
    void CallConnected()
    {
        Call();
        auto f = Frames(ch->TakeSent());
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, 2);
        EXPECT_TRUE(f[0].masked);
        EXPECT_EQ(f[0].payload, "CR:hello");
        ASSERT_TRUE(ch->HasTimer(TS_TIMER_SETUP));
        ch->Feed(Frame(2, "CC:ok", false));
        t->OnChannelReadable();
        host.RunAll();
        ASSERT_EQ(sink.Events(), "confirm(0)");
        ASSERT_EQ(sink.confirm_data, "CC:ok");
        ASSERT_FALSE(ch->HasTimer(TS_TIMER_SETUP));
        // The confirm is removed so that a test can compare Events with what happened after the
        // connection came up.
        sink.events.clear();
    }

    // The flag also settles the masking in the tests that loop over both sides: the calling side
    // sends masked frames, and its peer sends unmasked ones.
    void Connected(bool calling)
    {
        if (calling)
            CallConnected();
        else
            AnswerConnected();
    }

    void Read()
    {
        // The readable event takes the bytes in and parses them, and RunAll then carries out the
        // deliveries it queued. Tests that need the queue to stay full call OnChannelReadable
        // alone.
        t->OnChannelReadable();
        host.RunAll();
    }
};

// The sizes sit on both sides of each change of length form, 125 to 126 and 65535 to 65536. Zero
// is left out because an empty message delivers nothing and would upset the comparison.
const size_t kLengths[] = {1, 125, 126, 127, 200, 65535, 65536, 70000};

TEST(WebSocketTransport, AnsweringSideTakesEveryLengthFormMaskedOrNot)
{
    WsFx fx;
    fx.AnswerConnected();
    std::string wire;
    std::vector<std::string> expect;
    int seed = 0;
    // All sixteen frames go into one feed, so a wrong length in one would shift the parse of those
    // behind it. Each payload has its own seed, which makes swapped or repeated deliveries
    // visible.
    for (bool masked : {true, false})
        for (size_t n : kLengths) {
            expect.push_back(Pattern(n, seed++));
            wire += Frame(2, expect.back(), masked);
        }
    fx.ch->Feed(wire);
    fx.Read();
    EXPECT_EQ(fx.sink.received, expect);
    EXPECT_EQ(fx.t->GetState(), TS_STATE_CONNECTED);
}

TEST(WebSocketTransport, SentFramesUseTheSmallestLengthFormAndMaskOnlyOnTheCallingSide)
{
    for (bool calling : {false, true}) {
        SCOPED_TRACE(calling ? "calling" : "answering");
        WsFx fx;
        fx.Connected(calling);
        for (size_t n : {size_t(0), size_t(125), size_t(126), size_t(200), size_t(65535), size_t(65536)}) {
            SCOPED_TRACE(n);
            const std::string data = Pattern(n, int(n));
            // Shared (the test keeps its reference) and alone (handed over).
            rp<TBuffer> b(MakeBuffer(data));
            // The two forms of send_data_request take a shared buffer and raw bytes. Both have to
            // give the same frame, so two equal frames are expected for each size.
            ASSERT_EQ(fx.t->send_data_request(b, 0), 0);
            ASSERT_EQ(fx.t->send_data_request(data.data(), unsigned(n), 1), 0);
            EXPECT_EQ(fx.sink.received.size(), 0u);
            auto f = Frames(fx.ch->TakeSent());
            ASSERT_EQ(f.size(), 2u);
            for (const Parsed& p : f) {
                EXPECT_TRUE(p.fin);
                EXPECT_EQ(p.opcode, 2);
                EXPECT_EQ(p.masked, calling);
                // The wanted code is the size itself up to 125, then 126 up to 65535, then 127. A
                // size of 126 thus has code 126 by way of the 16-bit form, not as a plain length.
                EXPECT_EQ(p.length_code, n <= 125 ? int(n) : n <= 0xFFFF ? 126 : 127);
                EXPECT_EQ(p.payload, data);
            }
            // The caller's bytes are never touched by framing or masking.
            EXPECT_EQ(Text(b), data);
        }
    }
}

// A header in front of shared data: one frame whose payload is both, its
// length form chosen for the sum (sizes around 125 and 65535), masked on the
// calling side, and the caller's buffers untouched.
TEST(WebSocketTransport, HeaderAndSharedDataMakeOneFrame)
{
    for (bool calling : {false, true}) {
        SCOPED_TRACE(calling ? "calling" : "answering");
        WsFx fx;
        fx.Connected(calling);
        const std::string head = Pattern(10, 7);
        // With a 10-byte header the sums are 10, 125, 126, 65535 and 65536. Choosing the form from
        // the data alone would fail at 116, where the data would fit the short form but the sum of
        // 126 does not.
        for (size_t n : {size_t(0), size_t(115), size_t(116), size_t(65525), size_t(65526)}) {
            SCOPED_TRACE(n);
            const std::string data = Pattern(n, int(n));
            rp<TBuffer> h(MakeBuffer(head));
            rp<TBuffer> d(MakeBuffer(data));
            ASSERT_EQ(fx.t->send_data_request(h, d, 0), 0);
            auto f = Frames(fx.ch->TakeSent());
            ASSERT_EQ(f.size(), 1u);
            const size_t total = head.size() + n;
            EXPECT_EQ(f[0].opcode, 2);
            EXPECT_EQ(f[0].masked, calling);
            EXPECT_EQ(f[0].length_code, total <= 125 ? int(total) : total <= 0xFFFF ? 126 : 127);
            EXPECT_EQ(f[0].payload, head + data);
            // Masking in place would change these buffers, which the caller still holds and may
            // share with other connections.
            EXPECT_EQ(Text(h), head);
            EXPECT_EQ(Text(d), data);
        }
    }
}

TEST(WebSocketTransport, FragmentsBecomeOneUnitOnEitherSide)
{
    for (bool calling : {false, true}) {
        SCOPED_TRACE(calling ? "calling" : "answering");
        WsFx fx;
        fx.Connected(calling);
        const bool m = !calling;  // what the peer of each side sends
        const std::string a = Pattern(300, 1), b = Pattern(70000, 2), c = Pattern(5, 3);
        // The first message is 300 + 70000 + 5 bytes and must arrive as one unit of 70305,
        // although a ping cuts in before its last piece. The lone "x" shows that an empty last
        // fragment still completes a message that has content.
        std::string wire = Frame(2, a, m, false) + Frame(0, b, m, false) +
                           Frame(9, "", m) +  // a control frame between fragments
                           Frame(0, c, m, true) +
                           Frame(2, "", m) +  // an empty final frame delivers nothing
                           Frame(2, "x", m, false) + Frame(0, "", m, true) + Frame(2, "next", m);
        fx.ch->Feed(wire);
        fx.Read();
        ASSERT_EQ(fx.sink.received.size(), 3u);
        EXPECT_EQ(fx.sink.received[0], a + b + c);
        EXPECT_EQ(fx.sink.received[1], "x");
        EXPECT_EQ(fx.sink.received[2], "next");
        EXPECT_EQ(fx.t->GetState(), TS_STATE_CONNECTED);
    }
}

TEST(WebSocketTransport, CarryOverReaderDeliversFramesWhateverTheReadSizes)
{
    std::string wire;
    std::vector<std::string> expect;
    for (int i = 0; i < 40; i++) {
        // Every seventh payload is 130 to 165 bytes long and needs the 16-bit length form, while
        // the others are 1 to 5 bytes. Together with the alternating mask this makes headers of 2,
        // 4, 6 and 8 bytes, so small reads split them at many places.
        expect.push_back(Pattern(size_t(i % 7 == 0 ? 130 + i : i % 5 + 1), i));
        wire += Frame(2, expect.back(), i % 2 == 0);
        if (i % 9 == 0)
            wire += Frame(10, "", true);  // pongs in between
    }
    // Zero stands for the whole wire in one piece. The small sizes cut inside the length, the key
    // and the payload, and those around 16 let a read end near the edge of one short frame or take
    // in several.
    for (int chunk : {0, 1, 2, 3, 7, 15, 16, 17, 1000}) {
        SCOPED_TRACE(chunk);
        WsFx fx;
        fx.AnswerConnected();
        fx.ch->read_chunk = chunk;
        // Byte by byte as the peer sends them, one readable event per piece.
        const size_t step = chunk ? size_t(chunk) : wire.size();
        for (size_t i = 0; i < wire.size(); i += step) {
            fx.ch->Feed(wire.substr(i, step));
            fx.Read();
        }
        EXPECT_EQ(fx.sink.received, expect);
        // Nothing may stay behind in the channel: a frame left there would wait for a readable
        // event that may not come.
        EXPECT_EQ(fx.ch->Unread(), 0u);
    }
}

TEST(WebSocketTransport, PingsAnsweredWithTheirPayloadExceptTheCallingSidesAnnouncement)
{
    // A ping of four bytes or more is an announcement when the calling side gets it, and it is not
    // answered. Three bytes are too short for that and get a pong, and the answering side answers
    // "abcd" like any other ping.
    struct Case {
        bool calling;
        std::string payload;
        bool answered;
    } cases[] = {
        {false, "", true}, {false, "ab", true}, {false, "abcd", true}, {false, Pattern(125, 1), true},
        {true, "", true},  {true, "abc", true}, {true, Le32(30 | 10 << 16), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.calling ? "calling " : "answering ") + std::to_string(c.payload.size()));
        WsFx fx;
        fx.Connected(c.calling);
        // The peer's masking is the opposite of this side's, so the answering side is fed masked
        // pings and the calling side unmasked ones.
        fx.ch->Feed(Frame(9, c.payload, !c.calling));
        fx.Read();
        auto f = Frames(fx.ch->TakeSent());
        if (!c.answered) {
            EXPECT_TRUE(f.empty());
            continue;
        }
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, 10);
        EXPECT_EQ(f[0].masked, c.calling);
        EXPECT_EQ(f[0].payload, c.payload);
        EXPECT_TRUE(fx.sink.received.empty());
    }
}

TEST(WebSocketTransport, AnnouncementHoldsForThatTransportOnlyAndCannotUnderflow)
{
    // The calling side pings earlier than announced by the time-out: 60 and 20 give an interval of
    // 40. A time-out of 0 leaves the 60 whole and gives a time-out of 10. When the time-out is not
    // below the interval, as with 10 and 10 or 10 and 65535, the subtraction would reach zero or
    // wrap, and the announcement is refused.
    struct Case {
        uint32_t interval, timeout;
        uint32_t want_interval, want_timeout;  // 0, 0: refused
    } cases[] = {
        {60, 20, 40, 20}, {60, 0, 60, 10}, {30, 29, 1, 29}, {10, 10, 0, 0}, {10, 65535, 0, 0}, {0, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.timeout));
        WsFx fx;
        fx.CallConnected();
        // The values are in the first four bytes, and the "tail" behind them must not change the
        // result.
        fx.ch->Feed(Frame(9, Le32(c.interval | c.timeout << 16) + "tail", false));
        fx.Read();
        // The start values are ones no case expects, so a call that leaves them unwritten is
        // noticed.
        uint32_t iv = 99, to = 99;
        fx.t->GetKeepAlive(iv, to);
        EXPECT_EQ(iv, c.want_interval);
        EXPECT_EQ(to, c.want_timeout);
        if (c.want_interval) {
            ASSERT_TRUE(fx.ch->HasTimer(TS_TIMER_KEEPALIVE));
            // The settings are in seconds and the channel's timers in milliseconds, so 40 becomes
            // 40000.
            EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_KEEPALIVE).interval, c.want_interval * 1000);
            EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_KEEPALIVE).count, NS_TIMER_ENDLESS);
        } else {
            EXPECT_FALSE(fx.ch->HasTimer(TS_TIMER_KEEPALIVE));
        }
        // The provider's settings, and so later transports, are untouched.
        EXPECT_EQ(fx.host.settings.keep_alive_interval, 0u);
        EXPECT_EQ(fx.host.settings.keep_alive_timeout, 0u);
        // A transport made later from the same host has to start with no keep-alive. It is given
        // no channel, and releasing its first reference is enough to be rid of it.
        TS_WebSocket* later = new TS_WebSocket(&fx.host, true, nullptr);
        later->GetKeepAlive(iv, to);
        EXPECT_EQ(iv, 0u);
        later->ReleaseRef();
        if (c.want_interval) {
            // A second announcement does not override the first.
            fx.ch->Feed(Frame(9, Le32(100 | 1 << 16), false));
            fx.Read();
            fx.t->GetKeepAlive(iv, to);
            // Had the second pair been taken, 100 less 1 would give 99, which differs from each
            // interval in the table.
            EXPECT_EQ(iv, c.want_interval);
        }
    }
}

TEST(WebSocketTransport, CallingSideWithKeepAliveSettingsIgnoresTheAnnouncement)
{
    WsFx fx;
    fx.host.settings.keep_alive_interval = 25;
    fx.host.settings.keep_alive_timeout = 5;
    fx.CallConnected();
    ASSERT_TRUE(fx.ch->HasTimer(TS_TIMER_KEEPALIVE));
    // Configured values are used as they are: the interval stays 25 and is not shortened by the
    // time-out, unlike an announced one. Taking the announcement of 60 and 20 would have given 40.
    EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_KEEPALIVE).interval, 25000u);
    fx.ch->Feed(Frame(9, Le32(60 | 20 << 16), false));
    fx.Read();
    uint32_t iv, to;
    fx.t->GetKeepAlive(iv, to);
    EXPECT_EQ(iv, 25u);
    EXPECT_EQ(to, 5u);
    // The ping is still recognised as an announcement and gets no pong, even though its values are
    // not used.
    EXPECT_TRUE(Frames(fx.ch->TakeSent()).empty());
}

TEST(WebSocketTransport, AnsweringSideAnnouncesAndPingsWhenIdle)
{
    WsFx fx;
    fx.host.settings.keep_alive_interval = 30;
    fx.host.settings.keep_alive_timeout = 10;
    fx.Answer();
    // The announcement leaves at the hand-over, before any connect request has come in, so the
    // peer knows the pair from the start.
    auto f = Frames(fx.ch->TakeSent());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].opcode, 9);
    EXPECT_FALSE(f[0].masked);
    EXPECT_EQ(f[0].payload, Le32(30 | 10 << 16));
    ASSERT_TRUE(fx.ch->HasTimer(TS_TIMER_KEEPALIVE));
    EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_KEEPALIVE).interval, 30000u);
    EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_SETUP).interval, fx.host.settings.connect_timeout);

    fx.ch->TakeSent();
    fx.ch->Feed(Frame(2, "CR:join", true));
    fx.Read();
    rp<TBuffer> cc(MakeBuffer("CC"));
    ASSERT_EQ(fx.t->connect_response(&fx.sink, cc, 0), 0);
    // The connect response is taken out of the way, so that whatever is sent from here on must
    // come from the keep-alive checks.
    fx.ch->TakeSent();

    // Data since the last check: no ping, the check starts over.
    fx.ch->Feed(Frame(2, "data", true));
    fx.Read();
    // A check looks at whether anything arrived since the one before. The data frame counts as
    // that, so this firing sends nothing, and it takes a second firing without input to cause a
    // ping.
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE, fx.t));
    EXPECT_TRUE(fx.ch->TakeSent().empty());
    // Idle: ping, then the answer ends the wait.
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE, fx.t));
    f = Frames(fx.ch->TakeSent());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].opcode, 9);
    EXPECT_EQ(f[0].payload, "");
    ASSERT_TRUE(fx.ch->HasTimer(TS_TIMER_KEEPALIVE_TIMEOUT));
    // The wait for the pong has its own timer, apart from the endless one that runs the checks.
    EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_KEEPALIVE_TIMEOUT).interval, 10000u);
    fx.ch->Feed(Frame(10, "", true));
    fx.Read();
    EXPECT_FALSE(fx.ch->HasTimer(TS_TIMER_KEEPALIVE_TIMEOUT));
    // Idle again and no answer: the time-out ends the connection.
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE, fx.t));
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE_TIMEOUT, fx.t));
    fx.host.RunAll();
    // The earlier data frame is still in the list because the sink was not cleared, so the text
    // also shows that the time-out is reported after the data.
    EXPECT_EQ(fx.sink.Events(), "data(4);disconnect(" + std::to_string(T120_REASON_TIMEOUT) + ")");
}

TEST(WebSocketTransport, SilentPeerAfterTheUpgradeIsTimedOut)
{
    WsFx fx;
    fx.Answer();
    ASSERT_TRUE(fx.ch->HasTimer(TS_TIMER_SETUP));
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_SETUP, fx.t));
    fx.host.RunAll();
    // No connect request came, so the layer above was never told of this connection and must not
    // hear of its end either.
    EXPECT_EQ(fx.host.provider_sink.indications, 0);
    EXPECT_EQ(fx.t->GetState(), TS_STATE_CLOSED);
    EXPECT_EQ(fx.ch->destroyed, 1);
    // The transport gave up its own reference: only the test's is left.
    EXPECT_EQ(fx.t->GetRefCount(), 1);
}

TEST(WebSocketTransport, CloseIsAnsweredWithCloseOnBothSides)
{
    // The state decides how the end is reported. A connection that is up ends with a disconnect,
    // while a calling side still waiting for its answer gets the end as a failed confirm, so that
    // a connect request has a single outcome.
    struct Case {
        const char* what;
        bool calling;
        bool connected;
        std::string events;
    } cases[] = {
        {"answering", false, true, "disconnect(20005)"},
        {"calling, connected", true, true, "disconnect(20005)"},
        {"calling, connecting", true, false, "confirm(30003)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFx fx;
        if (!c.calling)
            fx.AnswerConnected();
        else if (c.connected)
            fx.CallConnected();
        else
            fx.Call();
        // In the connecting case the connect request is still among the sent bytes and would be
        // counted with the close answer.
        fx.ch->TakeSent();
        fx.ch->Feed(Frame(8, Bytes({0x03, 0xE8}), !c.calling));
        fx.Read();
        auto f = Frames(fx.ch->TakeSent());
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].opcode, 8);
        EXPECT_EQ(f[0].masked, c.calling);
        EXPECT_EQ(fx.sink.Events(), c.events);
        EXPECT_EQ(fx.t->GetState(), TS_STATE_CLOSED);
    }
}

TEST(WebSocketTransport, OurOwnDisconnectIsACloseFrameAndItsAnswerIsNotAnsweredAgain)
{
    WsFx fx;
    fx.AnswerConnected();
    ASSERT_EQ(fx.t->disconnect_request(T120_REASON_DISCONNECTED), 0);
    auto f = Frames(fx.ch->TakeSent());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].opcode, 8);
    EXPECT_EQ(f[0].payload, "");
    // This is the peer's answer to our close. Answering it as well would send a frame after our
    // own close, so the transport just ends.
    fx.ch->Feed(Frame(8, "", true));
    fx.Read();
    EXPECT_TRUE(fx.ch->TakeSent().empty());
    EXPECT_EQ(fx.t->GetState(), TS_STATE_CLOSED);
}

// The peer's close arrives while a large frame is cut short by a full
// socket: the frame is finished, then the close answer goes out whole, and
// only then does the connection end. Data queued behind is not sent after
// the close. A socket that never drains is ended by the graceful limit.
TEST(WebSocketTransport, CloseDuringABlockedWriteFinishesTheFrameThenAnswers)
{
    // How the blocked write is resolved: the socket takes data again, the graceful limit fires
    // first, or the owner destroys the transport while the close answer is still waiting.
    enum End { DRAIN, LIMIT, DESTROY };
    struct Case {
        const char* what;
        bool calling;
        End end;
    } cases[] = {
        {"answering, the socket drains", false, DRAIN},
        {"calling, the socket drains", true, DRAIN},
        {"the socket never drains", false, LIMIT},
        {"destroyed while the answer waits", false, DESTROY},
    };
    const std::string big = Pattern(70000, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFx fx;
        fx.Connected(c.calling);
        // The channel takes 1000 bytes and then blocks. The frame of 70000 bytes is therefore cut
        // in its payload, where a close frame written now would be read by the peer as part of
        // that payload.
        fx.ch->send_budget = 1000;
        ASSERT_EQ(fx.t->send_data_request(big.data(), unsigned(big.size()), 0), 0);
        // This frame is queued whole behind the cut one. It must not appear later: the drain below
        // yields the big frame and the close, two frames and not three.
        ASSERT_EQ(fx.t->send_data_request("queued", 6, 0), 0);
        fx.ch->Feed(Frame(8, Bytes({0x03, 0xE8}), !c.calling));
        fx.Read();

        // Waiting for the socket: nothing more is taken, nothing is cut.
        EXPECT_EQ(fx.t->GetState(), TS_STATE_DISCONNECT_PENDING);
        EXPECT_EQ(fx.sink.Events(), "");
        EXPECT_FALSE(fx.ch->disconnected);
        EXPECT_EQ(fx.t->send_data_request("late", 4, 0), T120_RESULT_WRONG_STATE);
        ASSERT_TRUE(fx.ch->HasTimer(TS_TIMER_DISCONNECT));
        EXPECT_EQ(fx.ch->GetTimer(TS_TIMER_DISCONNECT).interval, TS_GRACEFUL_LIMIT_MS);

        if (c.end == LIMIT) {
            ASSERT_TRUE(fx.ch->Fire(TS_TIMER_DISCONNECT, fx.t));
            fx.host.RunAll();
            // The limit ends the connection with the frame still incomplete. Exactly the 1000
            // bytes that went out before are on the wire, with no close answer squeezed in behind
            // them.
            EXPECT_EQ(fx.ch->TakeSent().size(), 1000u);
            EXPECT_EQ(fx.sink.Events(), "disconnect(20005)");
            EXPECT_TRUE(fx.ch->disconnected);
            EXPECT_EQ(fx.t->GetState(), TS_STATE_CLOSED);
            continue;
        }
        if (c.end == DESTROY) {
            fx.sink.transport = nullptr;
            // Pending means that the transport lives on until the answer is out. Ending at once
            // would cut the big frame short.
            EXPECT_EQ(fx.t->destroy(), T120_RESULT_PENDING);
        }
        // A budget of -1 lifts the limit, and the writable event then makes the transport go on
        // with the rest of the frame.
        fx.ch->send_budget = -1;
        fx.t->OnChannelWritable();
        fx.host.RunAll();
        auto f = Frames(fx.ch->TakeSent());
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(f[0].opcode, 2);
        // Comparing inside EXPECT_TRUE keeps a failure from printing 70000 bytes twice.
        EXPECT_TRUE(f[0].payload == big);
        EXPECT_EQ(f[1].opcode, 8);
        for (const Parsed& p : f)
            EXPECT_EQ(p.masked, c.calling);
        // The graceful limit has to be cancelled once the answer is out, or it would fire on a
        // connection that has already ended.
        EXPECT_FALSE(fx.ch->HasTimer(TS_TIMER_DISCONNECT));
        if (c.end == DESTROY) {
            // After destroy the owner wants no more calls, so the same drain that reports a
            // disconnect in the other cases is silent here.
            EXPECT_EQ(fx.sink.Events(), "");
            EXPECT_EQ(fx.t->GetRefCount(), 1);  // ended: only the test's reference is left
            EXPECT_EQ(fx.ch->destroyed, 1);
        } else {
            EXPECT_EQ(fx.sink.Events(), "disconnect(20005)");
            EXPECT_TRUE(fx.ch->disconnected);
            EXPECT_EQ(fx.t->GetState(), TS_STATE_CLOSED);
        }
    }
}

TEST(WebSocketTransport, TextIsLoggedNeverPassedUpNorSentBack)
{
    WsFx fx;
    fx.AnswerConnected();
    // Format directives, control bytes, an empty text and one of 600 characters all take the
    // logging path. The binary frame behind them shows that each text was skipped by its exact
    // length.
    fx.ch->Feed(Frame(1, "", true) + Frame(1, "hi %s %n \x01\x1b[2J", true) + Frame(1, std::string(600, 'x'), true) +
                Frame(2, "after", true));
    fx.Read();
    EXPECT_TRUE(fx.ch->TakeSent().empty());
    EXPECT_EQ(fx.sink.received, std::vector<std::string>{"after"});
}

TEST(WebSocketTransport, BadLengthsEndTheConnectionAsProtocolErrors)
{
    const std::string cr = Frame(2, "CR:join", true);
    // The channel blacklists the peer when a single header announces an impossible or too large
    // length. Fragments that add up to too much, or that come in the wrong order, end the
    // connection without that.
    struct Case {
        const char* what;
        std::string bytes;
        bool blacklisted;
    } cases[] = {
        {"64-bit length with the high word set", Bytes({0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}), true},
        {"64-bit length with the top bit set", Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}), true},
        {"frame above the input bound", Bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}), true},
        {"fragments above the input bound",
         Frame(2, Pattern(40000, 1), true, false) + Frame(0, Pattern(30000, 2), true, false), false},
        {"a lone final continuation", Frame(0, "", true, true), false},
        {"a new fragmented message inside one",
         Frame(2, "ab", true, false) + Frame(2, "cd", true, false) + Frame(0, "ef", true, true), false},
        {"a final binary frame inside a fragmented message",
         Frame(2, "ab", true, false) + Frame(2, "cd", true) + Frame(0, "ef", true, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFx fx;
        // With this bound the third case announces 65537, one byte too many, and the two fragments
        // of 40000 and 30000 each fit but together make 70000.
        fx.host.settings.max_buffer_in = 65536;
        fx.AnswerConnected();
        fx.ch->Feed(c.bytes);
        fx.Read();
        EXPECT_EQ(fx.sink.Events(), "disconnect(20002)");
        // Pieces collected before the error are thrown away, so the layer above does not see half
        // a message.
        EXPECT_TRUE(fx.sink.received.empty());
        EXPECT_EQ(fx.ch->blacklisted > 0, c.blacklisted);
        EXPECT_TRUE(fx.ch->disconnected);
    }
    // At the bound exactly, frame and message are taken.
    WsFx fx;
    fx.host.settings.max_buffer_in = 65536;
    fx.AnswerConnected();
    // The first frame holds 65536 bytes by itself, and the two fragments make 36 + 65500 = 65536,
    // so both ways of counting are tried at their limit.
    fx.ch->Feed(Frame(2, Pattern(65536, 1), true) + Frame(2, Pattern(36, 2), true, false) +
                Frame(0, Pattern(65500, 3), true, true));
    fx.Read();
    // The input queue's own byte bound holds the second unit back a while.
    fx.ch->Fire(TS_TIMER_READ_RETRY, fx.t);
    fx.host.RunAll();
    ASSERT_EQ(fx.sink.received.size(), 2u);
    EXPECT_EQ(fx.sink.received[1].size(), 65536u);
}

TEST(WebSocketTransport, UnknownOpcodesAndReservedBitsAreSkipped)
{
    WsFx fx;
    fx.AnswerConnected();
    // 0xC2 is a final binary frame with a reserved bit set, and 0x81 gives it a mask and one
    // payload byte. Like the two unknown opcodes it has to be skipped with its key and payload, or
    // the frame behind would be read from the wrong place.
    fx.ch->Feed(Frame(3, "x", true) + Frame(0x0B, "y", true) + Bytes({0xC2, 0x81, 1, 2, 3, 4, 5}) +
                Frame(2, "ok", true));
    fx.Read();
    EXPECT_EQ(fx.sink.received, std::vector<std::string>{"ok"});
    EXPECT_EQ(fx.t->GetState(), TS_STATE_CONNECTED);
}

TEST(WebSocketTransport, PeerCloseAfterFramesStillDeliversThem)
{
    WsFx fx;
    fx.AnswerConnected();
    fx.ch->Feed(Frame(2, "a", true) + Frame(2, "b", true));
    // The socket is already closed while both frames are still unread, so the transport has to
    // empty the channel before it acts on the close.
    fx.ch->peer_closed = true;
    fx.Read();
    EXPECT_EQ(fx.sink.received, (std::vector<std::string>{"a", "b"}));
    // A socket that closes without a close frame is reported with 20002, where a proper close
    // gives 20005. The order shows that the end waits behind the data.
    EXPECT_EQ(fx.sink.Events(), "data(1);data(1);disconnect(20002)");
}

TEST(WebSocketTransport, FullInputQueueHoldsBackAndRetries)
{
    WsFx fx;
    fx.host.settings.queue_size_in = 10;
    fx.AnswerConnected();
    std::string wire;
    for (int i = 0; i < 25; i++)
        wire += Frame(2, "u" + std::to_string(i), true);
    fx.ch->Feed(wire);
    fx.t->OnChannelReadable();  // nothing is delivered yet
    // The queue takes ten units and the rest stays unread. No new readable event need follow for
    // bytes that have already arrived, so the retry timer is what brings the reader back.
    EXPECT_TRUE(fx.ch->HasTimer(TS_TIMER_READ_RETRY));
    size_t rounds = 0;
    // Each round empties the queue and lets the timer read on. The limit of ten rounds turns a
    // stalled reader into a failed check instead of an endless loop.
    while (fx.sink.received.size() < 25 && rounds++ < 10) {
        fx.host.RunAll();
        fx.ch->Fire(TS_TIMER_READ_RETRY, fx.t);
    }
    fx.host.RunAll();
    ASSERT_EQ(fx.sink.received.size(), 25u);
    for (int i = 0; i < 25; i++)
        EXPECT_EQ(fx.sink.received[size_t(i)], "u" + std::to_string(i));
}

TEST(WebSocketTransport, CallingSideFailuresBeforeTheConfirm)
{
    // A binary frame before the hand-over cannot arrive; a setup time-out or
    // a peer that closes the socket ends the connect.
    struct Case {
        // All three cases end with a confirm that carries an error, as no connection existed yet
        // that could be disconnected. The time-out has its own code, while a closed socket and a
        // bad length share one.
        const char* what;
        int step;  // 0 setup timer, 1 peer closed, 2 bad frame
        std::string events;
    } cases[] = {
        {"setup timer", 0, "confirm(30002)"},
        {"peer closed", 1, "confirm(30001)"},
        {"bad length", 2, "confirm(30001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFx fx;
        fx.Call();
        if (c.step == 0) {
            ASSERT_TRUE(fx.ch->Fire(TS_TIMER_SETUP, fx.t));
        } else {
            if (c.step == 1)
                fx.ch->peer_closed = true;
            else
                fx.ch->Feed(Bytes({0x82, 0x7F, 1, 0, 0, 0, 0, 0, 0, 0}));
            fx.t->OnChannelReadable();
        }
        fx.host.RunAll();
        EXPECT_EQ(fx.sink.Events(), c.events);
        // Each failure gives up the channel exactly once, whether it began in a timer or in a
        // read.
        EXPECT_EQ(fx.ch->destroyed, 1);
    }
}

} // namespace

namespace {

const std::string kProtocolError = "disconnect(" + std::to_string(T120_REASON_PROTOCOL_ERROR) + ")";

// A peer that never reads: the socket takes nothing.
TEST(WebSocketControlFrames, LongOrFragmentedControlFramesAreProtocolErrorsBeforeAnyAllocation)
{
    // A control frame holds at most 125 payload bytes and cannot be split, so 126 is the first
    // size refused, and so is a missing final bit even with an empty payload.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"ping of 126", Frame(9, Pattern(126, 1), true)},
        {"pong of 126", Frame(10, Pattern(126, 1), true)},
        {"close of 126", Frame(8, Pattern(126, 1), true)},
        {"fragmented ping", Frame(9, "a", true, false)},
        {"fragmented close", Frame(8, "", true, false)},
        // Only the header arrives: it is refused without waiting for (or
        // allocating) the 100 MiB it announces.
        {"ping header announcing 100 MiB", Bytes({0x89, 0xFF, 0, 0, 0, 0, 0x06, 0x40, 0, 0, 1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFx fx;
        fx.AnswerConnected();
        fx.ch->Feed(c.bytes);
        fx.Read();
        EXPECT_EQ(fx.sink.Events(), kProtocolError);
        EXPECT_TRUE(fx.ch->disconnected);
        // The refused frame gets no answer: no pong for a bad ping and no close for a bad close.
        EXPECT_TRUE(Frames(fx.ch->TakeSent()).empty());
    }
    // 125 bytes is still a control frame.
    WsFx fx;
    fx.AnswerConnected();
    fx.ch->Feed(Frame(9, Pattern(125, 2), true));
    fx.Read();
    auto f = Frames(fx.ch->TakeSent());
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, Pattern(125, 2));
}

TEST(WebSocketControlFrames, APeerThatNeverReadsHoldsAtMostOnePong)
{
    WsFx fx;
    fx.AnswerConnected();
    // Ten bytes take the 4-byte header of the 5000-byte frame and 6 bytes of its payload, so the
    // write stops inside the frame and each pong has to wait.
    fx.ch->send_budget = 10;  // a blocked socket from here on
    const std::string big = Pattern(5000, 3);
    ASSERT_EQ(fx.t->send_data_request(big.data(), unsigned(big.size()), 0), 0);
    std::string pings;
    // If every pong were queued, a peer that sends pings without reading would make the queue grow
    // with each one. A newer pong replaces the waiting one instead, so of 50 pings the last,
    // "ping49", is answered.
    for (int i = 0; i < 50; i++)
        pings += Frame(9, "ping" + std::to_string(i), true);
    fx.ch->Feed(pings);
    fx.Read();
    EXPECT_EQ(fx.t->GetState(), TS_STATE_CONNECTED);
    // The socket drains: the frame being written, then only the newest pong.
    fx.ch->send_budget = -1;
    fx.t->OnChannelWritable();
    auto f = Frames(fx.ch->TakeSent());
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].opcode, 2);
    EXPECT_EQ(f[1].opcode, 10);
    EXPECT_EQ(f[1].payload, "ping49");
}

TEST(WebSocketKeepAlive, BytesOfAnUnfinishedFrameAreASignOfLife)
{
    WsFx fx;
    fx.host.settings.keep_alive_interval = 30;
    fx.host.settings.keep_alive_timeout = 10;
    fx.AnswerConnected();
    fx.ch->TakeSent();
    const std::string payload = Pattern(100000, 4);
    const std::string wire = Frame(2, payload, true);
    // A slow link: a few bytes between each pair of checks, never a whole
    // frame, and every check (with its time-out, if one is armed) runs.
    const size_t step = wire.size() / 8 + 1;
    for (size_t i = 0; i < wire.size(); i += step) {
        fx.ch->Feed(wire.substr(i, step));
        fx.Read();
        ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE, fx.t));
        // The result is not checked, because the time-out is armed only if the check before it
        // sent a ping. If it was armed, firing it would end the connection and the state check
        // below would fail.
        fx.ch->Fire(TS_TIMER_KEEPALIVE_TIMEOUT, fx.t);
        fx.host.RunAll();
        ASSERT_EQ(fx.t->GetState(), TS_STATE_CONNECTED) << i;
    }
    ASSERT_EQ(fx.sink.received.size(), 1u);
    EXPECT_TRUE(fx.sink.received[0] == payload);
    // Silence still ends it.
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE, fx.t));
    // Two checks with nothing read in between leave the time-out armed, and firing that ends the
    // connection.
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE, fx.t));
    ASSERT_TRUE(fx.ch->Fire(TS_TIMER_KEEPALIVE_TIMEOUT, fx.t));
    fx.host.RunAll();
    EXPECT_EQ(fx.sink.Events(), "data(100000);disconnect(" + std::to_string(T120_REASON_TIMEOUT) + ")");
}

TEST(WebSocketFragments, AFragmentedConnectRequestOrConfirmIsReassembledFirst)
{
    WsFx answer;
    answer.Answer();
    // The connect request comes in three pieces with a ping inside. It must raise one indication
    // with the joined text, not one for its first piece.
    answer.ch->Feed(Frame(2, "CR:", true, false) + Frame(9, "", true) + Frame(0, "jo", true, false) +
                    Frame(0, "in", true, true));
    answer.Read();
    EXPECT_EQ(answer.host.provider_sink.indications, 1);
    EXPECT_EQ(answer.host.provider_sink.indication_data, "CR:join");

    WsFx call;
    call.Call();
    call.ch->TakeSent();
    // The calling side joins fragments in the same way: its confirm waits for the final piece and
    // carries both.
    call.ch->Feed(Frame(2, "CC:", false, false) + Frame(0, "ok", false, true));
    call.Read();
    EXPECT_EQ(call.sink.Events(), "confirm(0)");
    EXPECT_EQ(call.sink.confirm_data, "CC:ok");
}

TEST(WebSocketFragments, ContinuationsOnlyEverFinishAMessageBegun)
{
    // The transport has to remember what kind of message is open. The rest of a text message is
    // legal and is dropped along with its start, a continuation with nothing open is an error, and
    // so is a new binary message before the open text has ended.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> received;
        bool error;
    } cases[] = {
        {"a continuation with no message", Frame(0, "A", true, true), {}, true},
        {"a non-final continuation with no message", Frame(0, "A", true, false), {}, true},
        {"the rest of a text message is dropped",
         Frame(1, "te", true, false) + Frame(0, "xt", true, true) + Frame(2, "bin", true), {"bin"}, false},
        {"binary inside a text message", Frame(1, "te", true, false) + Frame(2, "bin", true), {}, true},
        {"an empty fragmented message",
         Frame(2, "", true, false) + Frame(0, "", true, false) + Frame(0, "", true, true) + Frame(2, "after", true),
         {"after"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsFx fx;
        fx.AnswerConnected();
        fx.ch->Feed(c.bytes);
        fx.Read();
        EXPECT_EQ(fx.sink.received, c.received);
        // The event list may hold deliveries too, such as the one for "bin", so the error is
        // searched for instead of compared with the whole list.
        EXPECT_EQ(fx.sink.Events().find(kProtocolError) != std::string::npos, c.error) << fx.sink.Events();
    }
}

// The connect request taken, not yet answered: the peer's continuations are
// protocol errors like binary frames there, nothing reaches the layer above
// and the peer's close is still seen.
TEST(WebSocketFragments, ContinuationsBeforeTheConnectIsUpEndTheConnection)
{
    // The first variant is a continuation with nothing open, the second a fragmented message that
    // is complete but comes before the connect response.
    for (const std::string& early : {Frame(0, "A", false, true), Frame(2, "x", false, false) + Frame(0, "A", false, true)}) {
        WsFx fx;
        // The 17 copies sent below are more than this queue takes. If they were queued as data,
        // the queue would fill up while nobody collects from it, and the close behind them would
        // stay unread.
        fx.host.settings.queue_size_in = 16;
        fx.Answer();
        // An empty connect request still raises an indication, unlike an empty data message, which
        // is dropped.
        fx.ch->Feed(Frame(2, "", false));
        fx.Read();
        ASSERT_EQ(fx.host.provider_sink.indications, 1);
        std::string wire;
        for (int i = 0; i < 17; i++)
            wire += early;
        fx.ch->Feed(wire + Frame(8, "", false));
        fx.Read();
        EXPECT_EQ(fx.t->GetState(), TS_STATE_CLOSED);
        ASSERT_NE(fx.host.provider_sink.transport, nullptr);
        // The layer above answers late: it hears of the end, never of data.
        EXPECT_EQ(fx.t->connect_response(&fx.sink, nullptr, 0), T120_RESULT_WRONG_STATE);
        // The late answer fails but still attaches the sink, which is how the layer above learns
        // the reason. The exact comparison below also rules out any data event.
        fx.host.RunAll();
        EXPECT_EQ(fx.sink.Events(), kProtocolError);
    }
}

} // namespace

namespace {

// A channel the web server hands over may still carry a firing of the web
// connection's own timer: it is not one of the transport's.
TEST(WebSocketTimers, TheWebConnectionsTimerIdIsNotATransportTimer)
{
    WsFx fx;
    fx.AnswerConnected();
    const uint32_t web_timer = IWebTransport::OWN_TIMER_ID;
    // The two sets of timer ids share one channel, so they must not overlap. An id inside the
    // transport's range would be taken for one of its own timers, for instance the setup time-out.
    EXPECT_TRUE(web_timer < uint32_t(TS_TIMER_SETUP) || web_timer > uint32_t(TS_TIMER_LAST_USED));
    // The firing goes straight to the transport, as a late one from the time before the hand-over
    // would. It has to be ignored: the state stays connected and the sink hears nothing.
    fx.t->OnChannelTimer(web_timer, 0);
    fx.host.RunAll();
    EXPECT_EQ(fx.t->GetState(), TS_STATE_CONNECTED);
    EXPECT_EQ(fx.sink.Events(), "");
}

} // namespace
