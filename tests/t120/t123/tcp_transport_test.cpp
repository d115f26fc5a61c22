// The TCP framing and transport: the bytes on the wire, the incremental
// reader, header placement in shared buffers, priorities, bounded queues,
// keep-alive, and connect payload limits, driven through a fake channel;
// then end to end over loopback through the network service library.
#include "TS_TcpTransport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "TModule.h"

#include "t120/t123/ts_fakes.h"

using namespace ts_test;

namespace {

// ---------------------------------------------------------------------------
// The writer: exact bytes of every PDU form.

struct WireCase {
    const char* name;
    int version;
    int type;
    const uint8_t* x224;  // version 3 only
    uint32_t data_size;
    bool has_data;        // false: no buffer at all
    std::string expected_head;  // header (and X.224 part) in front of the data
};

const WireCase kWire[] = {
    {"v10 data", 10, 0xF0, nullptr, 3, true, Bytes({10, 0xF0, 3, 0})},
    {"v10 keep-alive", 10, 0xF0, nullptr, 0, false, Bytes({10, 0xF0, 0, 0})},
    {"v10 connect request", 10, 0xE0, nullptr, 5, true, Bytes({10, 0xE0, 5, 0})},
    {"v10 empty confirm", 10, 0xD0, nullptr, 0, false, Bytes({10, 0xD0, 0, 0})},
    {"v10 disconnect", 10, 0x80, nullptr, 0, false, Bytes({10, 0x80, 0, 0})},
    {"v10 largest unit", 10, 0xF0, nullptr, 65531, true, Bytes({10, 0xF0, 0xFB, 0xFF})},
    {"v3 empty data", 3, 0xF0, TS_X224_DATA, 0, false, Bytes({3, 0, 3, 0}) + kX224DT},
    {"v3 data", 3, 0xF0, TS_X224_DATA, 2, true, Bytes({3, 0, 5, 0}) + kX224DT},
    {"v3 largest unit", 3, 0xF0, TS_X224_DATA, 65531, true, Bytes({3, 0, 0xFE, 0xFF}) + kX224DT},
    {"v3 connect request", 3, 0xE0, TS_X224_CONNECT_REQUEST, 4, true, Bytes({3, 0, 11, 0}) + kX224CR},
    {"v3 confirm", 3, 0xD0, TS_X224_CONNECT_CONFIRM, 0, false, Bytes({3, 0, 7, 0}) + kX224CC},
    {"v3 disconnect", 3, 0x80, TS_X224_DISCONNECT_REQUEST, 0, false, Bytes({3, 0, 7, 0}) + kX224DR},
};

TEST(TcpFraming, WriterProducesExactBytes)
{
    for (const WireCase& c : kWire) {
        SCOPED_TRACE(c.name);
        const std::string payload = Pattern(c.data_size, 7);
        rp<TBuffer> data(c.has_data ? MakeBuffer(payload) : nullptr);
        FakeChannel ch;
        TS_Pdu_Writer w;
        ASSERT_EQ(w.SetBuffer(c.type, data, c.x224), 1);
        EXPECT_TRUE(w.IsBusy());
        EXPECT_EQ(w.SetBuffer(c.type, data, c.x224), -1);  // busy
        EXPECT_EQ(w.Write(&ch), 1);
        EXPECT_FALSE(w.IsBusy());
        EXPECT_EQ(ch.TakeSent(), c.expected_head + (c.has_data ? payload : ""));
        // The caller's view of its buffer is unchanged.
        if (c.has_data) {
            EXPECT_EQ(Text(data), payload);
        }
    }
}

TEST(TcpFraming, WriterRefusesWhatTheLengthCannotHold)
{
    rp<TBuffer> big(TPduBuffer::New(65536));
    rp<TBuffer> v3max(TPduBuffer::New(65529));
    TS_Pdu_Writer w;
    EXPECT_EQ(w.SetBuffer(0xF0, big, nullptr), 0);
    EXPECT_EQ(w.SetBuffer(0xE0, v3max, TS_X224_CONNECT_REQUEST), 0);
    EXPECT_FALSE(w.IsBusy());
}

// Partial sends continue where they stopped, header first.
TEST(TcpFraming, WriterResumesPartialSends)
{
    const std::string payload = Pattern(50, 1);
    for (int version : {3, 10}) {
        SCOPED_TRACE(version);
        rp<TBuffer> data(MakeBuffer(payload));
        data->AddRef();  // shared: the header goes separately
        FakeChannel ch;
        TS_Pdu_Writer w;
        ASSERT_EQ(w.SetBuffer(0xF0, data, version == 3 ? TS_X224_DATA : nullptr), 1);
        int rounds = 0;
        int r;
        do {
            ch.send_budget = 2;  // two bytes per writable event
            r = w.Write(&ch);
            ASSERT_GE(r, 0);
            rounds++;
        } while (r == 0 && rounds < 1000);
        EXPECT_EQ(r, 1);
        const std::string head = version == 3 ? Bytes({3, 0, 53, 0}) + kX224DT : Bytes({10, 0xF0, 50, 0});
        EXPECT_EQ(ch.TakeSent(), head + payload);
        data->ReleaseRef();
    }
    FakeChannel broken;
    broken.send_error = true;
    rp<TBuffer> data(MakeBuffer(payload));
    TS_Pdu_Writer w;
    ASSERT_EQ(w.SetBuffer(0xF0, data, nullptr), 1);
    EXPECT_LT(w.Write(&broken), 0);
}

// ---------------------------------------------------------------------------
// Headers go into headroom only when the buffer is held alone.

TEST(TcpFraming, HeaderInHeadroomOnlyWhenHeldAlone)
{
    const std::string payload = Pattern(20, 3);
    const std::string wire = Pdu10(0xF0, payload);
    struct Case {
        const char* name;
        int extra_holders;  // references besides the one handed in
        bool window;        // hand in a window onto the buffer
        bool in_headroom;
    } cases[] = {
        {"held alone", 0, false, true},
        {"another holder", 1, false, false},
        {"alone through a window", 0, true, true},
        {"a second window onto the storage", 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPduBuffer* b = TPduBuffer::New(payload.data(), uint32_t(payload.size()));
        std::memset(b->Data() - 4, 0xAA, 4);  // sentinel in the headroom
        TBuffer* handed = b;
        TRefBuffer<>* win = nullptr;
        if (c.window) {
            win = TRefBuffer<>::New(b);
            b->ReleaseRef();  // the window holds the storage now
            handed = win;
        }
        for (int i = 0; i < c.extra_holders; i++)
            (c.window ? static_cast<TBuffer*>(b) : handed)->AddRef();

        FakeChannel ch;
        TS_Pdu_Writer w;
        ASSERT_EQ(w.SetBuffer(0xF0, handed, nullptr), 1);
        EXPECT_EQ(w.Write(&ch), 1);
        EXPECT_EQ(ch.TakeSent(), wire);
        EXPECT_EQ(ch.send_calls, c.in_headroom ? 1 : 2);
        const std::string head(reinterpret_cast<const char*>(b->Data() - 4), 4);
        EXPECT_EQ(head, c.in_headroom ? wire.substr(0, 4) : std::string(4, char(0xAA)));

        for (int i = 0; i < c.extra_holders; i++)
            (c.window ? static_cast<TBuffer*>(b) : handed)->ReleaseRef();
        handed->ReleaseRef();
    }
}

// One PDU fanned out to links of both versions while their writes are cut
// short: every link sends intact bytes and the buffer keeps its own.
TEST(TcpFraming, SharedPduStaysIntactOnEveryLink)
{
    const std::string payload = Pattern(300, 9);
    rp<TBuffer> pdu(MakeBuffer(payload));
    FakeChannel ch3, ch10a, ch10b;
    TS_Pdu_Writer w3, w10a, w10b;
    for (FakeChannel* c : {&ch3, &ch10a, &ch10b})
        c->send_budget = 7;
    ASSERT_EQ(w10a.SetBuffer(0xF0, pdu, nullptr), 1);
    ASSERT_EQ(w3.SetBuffer(0xF0, pdu, TS_X224_DATA), 1);
    ASSERT_EQ(w10b.SetBuffer(0xF0, pdu, nullptr), 1);
    for (int round = 0; round < 200; round++) {
        for (FakeChannel* c : {&ch3, &ch10a, &ch10b})
            c->send_budget = 7;
        w10a.Write(&ch10a);
        w3.Write(&ch3);
        w10b.Write(&ch10b);
    }
    EXPECT_EQ(ch10a.TakeSent(), Pdu10(0xF0, payload));
    EXPECT_EQ(ch10b.TakeSent(), Pdu10(0xF0, payload));
    EXPECT_EQ(ch3.TakeSent(), Pdu3(kX224DT, payload));
    EXPECT_EQ(Text(pdu), payload);
}

// ---------------------------------------------------------------------------
// The reader.

struct ReadCase {
    const char* name;
    std::string input;
    int chunk;                // bytes per ReadData (0: all at once)
    bool peer_closes;
    int result;               // of the last Read
    int type;
    int pdu_size;             // -1: no buffer
    bool blacklisted;
};

const ReadCase kReads[] = {
    {"keep-alive", Bytes({10, 0xF0, 0, 0}), 0, false, 1, 0xF0, -1, false},
    {"v10 data", Pdu10(0xF0, "hello"), 0, false, 1, 0xF0, 5, false},
    {"v10 data a byte at a time", Pdu10(0xF0, "hello"), 1, false, 1, 0xF0, 5, false},
    {"v3 empty data", Bytes({3, 0, 3, 0, 2, 0xF0, 0x80}), 0, false, 1, 0xF0, 0, false},
    {"v3 connect request", Pdu3(kX224CR, "ud"), 1, false, 1, 0xE0, 2, false},
    {"half a header", Bytes({10, 0xF0}), 0, false, 0, 0, -1, false},
    {"half a body", Bytes({10, 0xF0, 10, 0, 1, 2}), 0, false, 0, 0, -1, false},
    {"closed in the header", Bytes({10}), 0, true, -1, 0, -1, false},
    {"closed in the body", Bytes({10, 0xF0, 10, 0, 1, 2}), 0, true, -1, 0, -1, false},
    {"version 4", Bytes({4, 0xF0, 0, 0}), 0, false, -2, 0, -1, true},
    {"version 0", Bytes({0, 0, 0, 0}), 0, false, -2, 0, -1, true},
    {"v3 length 0", Bytes({3, 0, 0, 0}), 0, false, -2, 0, -1, true},
    {"v3 X.224 count 0", Bytes({3, 0, 1, 0, 0}), 0, false, -2, 0, -1, true},
    {"v3 X.224 longer than the body", Bytes({3, 0, 2, 0, 6, 0xE0}), 0, false, -2, 0, -1, true},
};

TEST(TcpFraming, ReaderResults)
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        FakeChannel ch;
        ch.Feed(c.input);
        ch.read_chunk = c.chunk;
        ch.peer_closed = c.peer_closes;
        TS_Pdu_Reader reader;
        TS_Buffer* pdu = nullptr;
        int type = 0;
        int r = 0;
        for (int i = 0; i < 100; i++) {
            r = reader.Read(&ch, pdu, type);
            // Bytes come one at a time: a short read ends the call, the
            // next readable event continues.
            if (r != 0 || (ch.Unread() == 0 && !c.peer_closes))
                break;
        }
        EXPECT_EQ(r, c.result);
        if (r == 1) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(pdu ? int(pdu->Size()) : -1, c.pdu_size);
        } else {
            EXPECT_EQ(pdu, nullptr);
        }
        EXPECT_EQ(ch.blacklisted > 0, c.blacklisted);
        if (pdu)
            pdu->ReleaseRef();
    }
}

TEST(TcpFraming, ReaderNeverReadsIntoTheNextPdu)
{
    FakeChannel ch;
    const std::string second = Pdu3(kX224DT, "second");
    ch.Feed(Pdu10(0xF0, "first") + second);
    TS_Pdu_Reader reader;
    TS_Buffer* pdu = nullptr;
    int type = 0;
    ASSERT_EQ(reader.Read(&ch, pdu, type), 1);
    EXPECT_EQ(Text(pdu), "first");
    EXPECT_EQ(ch.Unread(), second.size());
    EXPECT_EQ(reader.GetHeader()[0], 10);
    pdu->ReleaseRef();
    ASSERT_EQ(reader.Read(&ch, pdu, type), 1);
    EXPECT_EQ(Text(pdu), "second");
    EXPECT_EQ(reader.GetHeader()[0], 3);
    // The X.224 header stays in front of the data, so it can be sent on.
    EXPECT_GE(pdu->GetExtendableSize(), 4u);
    pdu->ReleaseRef();
    EXPECT_EQ(reader.Read(&ch, pdu, type), 0);
}

// ---------------------------------------------------------------------------
// The transport on a fake channel.

struct Link {
    FakeHost host;
    FakeChannel* ch = new FakeChannel;
    RecordingSink sink;
    TS_Transport* t = nullptr;

    ~Link() { delete ch; }

    // An answering transport that took a connect request of `version` and
    // accepted it.
    void Answer(int version = 10, const std::string& cr_payload = "")
    {
        t = TS_Transport::CreateAnswering(&host, ch);
        ASSERT_NE(t, nullptr);
        ch->Feed(version == 3 ? Pdu3(kX224CR, cr_payload) : Pdu10(0xE0, cr_payload));
        t->OnChannelReadable();
        host.RunAll();
        ASSERT_EQ(host.provider_sink.indications, 1);
        ASSERT_EQ(t->GetVersion(), version);
        ASSERT_EQ(t->connect_response(&sink, nullptr, 0), 0);
        ch->TakeSent();
    }
    // A calling transport that got its confirm.
    void Call(int version = 10)
    {
        host.settings.tpkt_version = uint32_t(version);
        ASSERT_EQ(TS_Transport::CreateCalling(&host, &sink, nullptr, &t), 0);
        t->OnChannelConnectConfirm(ch, 0);
        ch->Feed(version == 3 ? Pdu3(kX224CC, "") : Pdu10(0xD0, ""));
        t->OnChannelReadable();
        host.RunAll();
        ASSERT_EQ(sink.Events(), "confirm(0)");
        sink.events.clear();
        ch->TakeSent();
    }
    void End()
    {
        ch->send_budget = -1;
        ch->send_error = false;
        if (t && t->destroy() == T120_RESULT_PENDING)
            t->OnChannelWritable();  // let the output drain
        host.RunAll();
        EXPECT_EQ(host.refs.load(), 1);
        EXPECT_EQ(sink.refs.load(), 1);
    }
};

TEST(TcpTransport, VersionThreeEndToEndOnOneLink)
{
    Link l;
    l.Answer(3, "cr");
    EXPECT_EQ(l.host.provider_sink.indication_data, "cr");
    ASSERT_EQ(l.t->send_data_request("abc", 3, 0), 0);
    EXPECT_EQ(l.ch->TakeSent(), Pdu3(kX224DT, "abc"));
    l.ch->Feed(Pdu3(kX224DT, "xyz"));
    l.t->OnChannelReadable();
    l.host.RunAll();
    EXPECT_EQ(l.sink.Events(), "data(3)");
    ASSERT_EQ(l.t->disconnect_request(T120_REASON_DISCONNECTED), 0);
    EXPECT_EQ(l.ch->TakeSent(), Pdu3(kX224DR, ""));
    l.End();
}

// A header of the layer above in front of data that others hold: the wire
// carries what one buffer of both would give, in both versions, written at
// once or queued behind a busy writer and cut short by the socket, and
// neither buffer is written into (the data keeps its headroom unused).
TEST(TcpTransport, HeaderAndSharedDataGoOutAsOneUnit)
{
    for (int version : {3, 10}) {
        for (bool queued : {false, true}) {
            SCOPED_TRACE(std::to_string(version) + (queued ? " queued" : " at once"));
            Link l;
            l.Call(version);
            const std::string head = "HDR-0123456789";
            const std::string data = Pattern(1000, 4);
            rp<TBuffer> h(MakeBuffer(head));
            rp<TBuffer> d(MakeBuffer(data));
            std::string want;
            if (queued) {
                l.ch->send_budget = 3;
                ASSERT_EQ(l.t->send_data_request("first", 5, 0), 0);  // in the writer
                want = version == 3 ? Pdu3(kX224DT, "first") : Pdu10(0xF0, "first");
            }
            ASSERT_EQ(l.t->send_data_request(h, d, 0), 0);
            want += version == 3 ? Pdu3(kX224DT, head + data) : Pdu10(0xF0, head + data);
            std::string wire;
            for (int round = 0; round < 1000 && wire.size() < want.size(); round++) {
                l.ch->send_budget = 7;
                l.t->OnChannelWritable();
                wire += l.ch->TakeSent();
            }
            wire += l.ch->TakeSent();
            EXPECT_EQ(wire, want);
            EXPECT_EQ(Text(h), head);
            EXPECT_EQ(Text(d), data);
            EXPECT_EQ(static_cast<TPduBuffer*>(d.Get())->GetExtended(), 0u);
            l.End();
        }
    }
}

TEST(TcpTransport, HeaderAndDataAreBoundTogether)
{
    for (int version : {3, 10}) {
        SCOPED_TRACE(version);
        Link l;
        l.Call(version);
        rp<TBuffer> h(MakeBuffer("hh"));
        rp<TBuffer> fits(MakeBuffer(Pattern(65529, 1)));
        rp<TBuffer> over(MakeBuffer(Pattern(65530, 1)));
        rp<TBuffer> long_head(MakeBuffer(Pattern(17, 2)));
        rp<TBuffer> empty_head(MakeBuffer(""));
        EXPECT_EQ(l.t->send_data_request(h, over, 0), T120_RESULT_OUT_OF_RANGE);
        EXPECT_EQ(l.t->send_data_request(long_head, fits, 0), T120_RESULT_OUT_OF_RANGE);
        EXPECT_EQ(l.t->send_data_request(h, nullptr, 0), T120_RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(l.ch->TakeSent(), "");
        ASSERT_EQ(l.t->send_data_request(h, fits, 0), 0);
        const std::string all = "hh" + Pattern(65529, 1);
        EXPECT_EQ(l.ch->TakeSent(), version == 3 ? Pdu3(kX224DT, all) : Pdu10(0xF0, all));
        // An empty header is no header.
        ASSERT_EQ(l.t->send_data_request(empty_head, h, 0), 0);
        EXPECT_EQ(l.ch->TakeSent(), version == 3 ? Pdu3(kX224DT, "hh") : Pdu10(0xF0, "hh"));
        l.End();
    }
}

TEST(TcpTransport, DataUnitSizeLimit)
{
    for (int version : {3, 10}) {
        SCOPED_TRACE(version);
        Link l;
        l.Call(version);
        const std::string over = Pattern(65532, 2);
        const std::string max = over.substr(0, 65531);
        EXPECT_EQ(l.t->send_data_request(over.data(), 65532, 0), T120_RESULT_OUT_OF_RANGE);
        // Refused before a byte is copied: the buffer is far shorter than
        // the length claims.
        const char one = 'x';
        EXPECT_EQ(l.t->send_data_request(&one, 0xFFFFFFFFu, 0), T120_RESULT_OUT_OF_RANGE);
        EXPECT_EQ(l.t->send_data_request(&one, 65532u * 64, 0), T120_RESULT_OUT_OF_RANGE);
        ASSERT_EQ(l.t->send_data_request(max.data(), 65531, 0), 0);
        const std::string wire = l.ch->TakeSent();
        EXPECT_EQ(wire, version == 3 ? Pdu3(kX224DT, max) : Pdu10(0xF0, max));
        l.End();
    }
}

TEST(TcpTransport, ConnectPayloadMustFitTheLength)
{
    struct Case {
        int version;
        uint32_t size;
        int result;
    } cases[] = {{10, 65535, 0}, {10, 65536, T120_RESULT_OUT_OF_RANGE},
                 {3, 65528, 0}, {3, 65529, T120_RESULT_OUT_OF_RANGE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        FakeHost host;
        host.settings.tpkt_version = uint32_t(c.version);
        RecordingSink sink;
        rp<TPduBuffer> ud(TPduBuffer::New(c.size));
        TS_Transport* t = reinterpret_cast<TS_Transport*>(1);
        EXPECT_EQ(TS_Transport::CreateCalling(&host, &sink, ud, &t), c.result);
        if (c.result != 0) {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(ud->GetRefCount(), 1);
            continue;
        }
        FakeChannel ch;
        t->OnChannelConnectConfirm(&ch, 0);
        EXPECT_EQ(ch.TakeSent().size(), 4 + (c.version == 3 ? 7 : 0) + c.size);
        t->OnChannelTimer(TS_TIMER_SETUP, 0);
        host.RunAll();
        EXPECT_EQ(sink.Events(), "confirm(30002)");
        EXPECT_EQ(host.refs.load(), 1);
    }

    // The answering side's confirm payload.
    Link l;
    l.t = TS_Transport::CreateAnswering(&l.host, l.ch);
    l.ch->Feed(Pdu10(0xE0, ""));
    l.t->OnChannelReadable();
    l.host.RunAll();
    rp<TBuffer> big(TPduBuffer::New(65536));
    EXPECT_EQ(l.t->connect_response(&l.sink, big, 0), T120_RESULT_OUT_OF_RANGE);
    EXPECT_EQ(l.t->GetState(), TS_STATE_INCOMING);
    EXPECT_EQ(l.ch->TakeSent(), "");
    rp<TBuffer> ok(TPduBuffer::New(65535));
    EXPECT_EQ(l.t->connect_response(&l.sink, ok, 0), 0);
    EXPECT_EQ(l.ch->TakeSent().size(), 4u + 65535);
    l.End();
}

TEST(TcpTransport, PrioritiesWhileTheWriterIsBusy)
{
    Link l;
    l.Call();
    l.ch->send_budget = 0;
    ASSERT_EQ(l.t->send_data_request("first", 5, 3), 0);  // in the writer
    const struct {
        const char* text;
        int priority;
    } sends[] = {{"a", 3}, {"b", 3}, {"c", 0}, {"d", 7}, {"e", -1}, {"f", 2}, {"g", 1}, {"h", 0}};
    for (const auto& s : sends)
        ASSERT_EQ(l.t->send_data_request(s.text, 1, s.priority), 0);
    l.ch->send_budget = -1;
    l.t->OnChannelWritable();
    std::string expected = Pdu10(0xF0, "first");
    for (const char* t : {"c", "h", "g", "f", "a", "b", "d", "e"})
        expected += Pdu10(0xF0, t);
    EXPECT_EQ(l.ch->TakeSent(), expected);
    l.End();
}

TEST(TcpTransport, FullOutputQueueRefusesWithoutKeeping)
{
    Link l;
    l.host.settings.queue_size_out = 10;
    l.Call();
    l.ch->send_budget = 0;
    ASSERT_EQ(l.t->send_data_request("x", 1, 2), 0);  // in the writer
    rp<TPduBuffer> b(MakeBuffer("queued"));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(l.t->send_data_request(b, 2), 0);
    EXPECT_EQ(b->GetRefCount(), 11);
    EXPECT_EQ(l.t->send_data_request(b, 2), T120_RESULT_QUEUE_FULL);
    EXPECT_EQ(b->GetRefCount(), 11);
    EXPECT_EQ(l.t->send_data_request(b, 1), 0);  // another priority has room
    l.End();
    EXPECT_EQ(b->GetRefCount(), 1);
}

TEST(TcpTransport, FullInputQueueHoldsBackAndResumes)
{
    Link l;
    l.host.settings.queue_size_in = 10;
    l.Answer();
    std::string input;
    for (int i = 0; i < 12; i++)
        input += Pdu10(0xF0, "unit" + std::to_string(i));
    l.ch->Feed(input);
    l.t->OnChannelReadable();
    // Ten queued, the eleventh held back, the twelfth not read at all.
    EXPECT_EQ(l.ch->Unread(), Pdu10(0xF0, "unit11").size());
    // A retry before the layer above took anything: still full, nothing read.
    ASSERT_TRUE(l.ch->Fire(TS_TIMER_READ_RETRY, l.t));
    EXPECT_EQ(l.ch->Unread(), Pdu10(0xF0, "unit11").size());
    EXPECT_TRUE(l.ch->HasTimer(TS_TIMER_READ_RETRY));
    l.host.RunAll();
    EXPECT_EQ(l.sink.received.size(), 10u);
    // The next retry delivers the held-back unit and reads the rest.
    ASSERT_TRUE(l.ch->Fire(TS_TIMER_READ_RETRY, l.t));
    l.host.RunAll();
    ASSERT_EQ(l.sink.received.size(), 12u);
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(l.sink.received[size_t(i)], "unit" + std::to_string(i));
    EXPECT_EQ(l.ch->Unread(), 0u);
    l.End();
}

TEST(TcpTransport, KeepAliveAnswers)
{
    const std::string ka = Bytes({10, 0xF0, 0, 0});
    {
        Link calling;
        calling.Call();
        calling.ch->Feed(ka);
        calling.t->OnChannelReadable();
        EXPECT_EQ(calling.ch->TakeSent(), ka);  // the calling side answers
        calling.host.RunAll();
        EXPECT_EQ(calling.sink.Events(), "");  // nothing goes up
        calling.End();
    }
    {
        Link answering;
        answering.Answer();
        answering.ch->Feed(ka);
        answering.t->OnChannelReadable();
        EXPECT_EQ(answering.ch->TakeSent(), "");  // the answering side does not
        answering.End();
    }
}

// A keep-alive answer that cannot go out now never stops the reading.
TEST(TcpTransport, ReadingGoesOnWhileKeepAliveAnswersWait)
{
    Link l;
    l.Call();
    l.ch->send_budget = 0;
    ASSERT_EQ(l.t->send_data_request("stuck", 5, 0), 0);
    std::string input;
    for (int i = 0; i < 8; i++)
        input += Bytes({10, 0xF0, 0, 0});
    l.ch->Feed(input + Pdu10(0xF0, "after"));
    l.t->OnChannelReadable();
    l.host.RunAll();
    EXPECT_EQ(l.sink.Events(), "data(5)");
    EXPECT_EQ(l.ch->Unread(), 0u);
    l.ch->send_budget = -1;
    l.t->OnChannelWritable();
    EXPECT_EQ(l.ch->TakeSent(), Pdu10(0xF0, "stuck") + Bytes({10, 0xF0, 0, 0}));
    l.End();
}

TEST(TcpTransport, KeepAliveTimersOnTheAnsweringSide)
{
    const std::string ka = Bytes({10, 0xF0, 0, 0});
    struct Case {
        const char* name;
        bool peer_answers;
        const char* seen;
    } cases[] = {{"answered", true, ""}, {"silent peer", false, "disconnect(20003)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link l;
        l.host.settings.keep_alive_interval = 30;
        l.host.settings.keep_alive_timeout = 0;
        l.Answer();
        ASSERT_TRUE(l.ch->HasTimer(TS_TIMER_KEEPALIVE));
        EXPECT_EQ(l.ch->GetTimer(TS_TIMER_KEEPALIVE).interval, 30000u);
        EXPECT_EQ(l.ch->GetTimer(TS_TIMER_KEEPALIVE).count, NS_TIMER_ENDLESS);

        l.ch->Fire(TS_TIMER_KEEPALIVE, l.t);  // nothing arrived: probe
        EXPECT_EQ(l.ch->TakeSent(), ka);
        ASSERT_TRUE(l.ch->HasTimer(TS_TIMER_KEEPALIVE_TIMEOUT));
        EXPECT_EQ(l.ch->GetTimer(TS_TIMER_KEEPALIVE_TIMEOUT).interval, 4000u);
        if (c.peer_answers) {
            l.ch->Feed(ka);
            l.t->OnChannelReadable();
        }
        l.ch->Fire(TS_TIMER_KEEPALIVE_TIMEOUT, l.t);
        l.host.RunAll();
        EXPECT_EQ(l.sink.Events(), c.seen);
        if (c.peer_answers) {
            // Data since the last check: the next interval sends nothing.
            l.ch->Feed(Pdu10(0xF0, "d"));
            l.t->OnChannelReadable();
            l.ch->Fire(TS_TIMER_KEEPALIVE, l.t);
            EXPECT_EQ(l.ch->TakeSent(), "");
            EXPECT_EQ(l.t->GetState(), TS_STATE_CONNECTED);
        }
        l.End();
    }
}

TEST(TcpTransport, VersionThreeHasNoKeepAliveTimer)
{
    Link l;
    l.host.settings.keep_alive_interval = 30;
    l.Answer(3);
    EXPECT_FALSE(l.ch->HasTimer(TS_TIMER_KEEPALIVE));
    l.End();
}

// A peer that floods the socket cannot hold the I/O thread: a round takes
// a bounded number of PDUs and the rest continues on the retry timer.
TEST(TcpTransport, ReadingIsBoundedPerRound)
{
    Link l;
    l.Answer();
    const int kPdus = TS_Transport::READ_BUDGET * 2 + 10;
    std::string input;
    for (int i = 0; i < kPdus; i++)
        input += Bytes({10, 0xF0, 0, 0});
    l.ch->Feed(input);
    l.t->OnChannelReadable();
    EXPECT_GT(l.ch->Unread(), 0u);
    int rounds = 1;
    while (l.ch->Unread() > 0 && rounds < 10) {
        ASSERT_TRUE(l.ch->Fire(TS_TIMER_READ_RETRY, l.t));
        rounds++;
    }
    EXPECT_EQ(l.ch->Unread(), 0u);
    EXPECT_EQ(rounds, 3);
    EXPECT_EQ(l.t->GetState(), TS_STATE_CONNECTED);
    l.End();
}

TEST(TcpTransport, PeerNameThroughTheChannel)
{
    Link l;
    l.Call();
    sockaddr_in a{};
    int len = int(sizeof a);
    ASSERT_EQ(l.t->get_peer_name(&a, len), 0);
    EXPECT_EQ(len, int(sizeof a));
    EXPECT_EQ(ntohs(a.sin_port), 4321);
    l.End();
}

// ---------------------------------------------------------------------------
// End to end over loopback, through libnetsvc loaded the way the provider
// loads it (beside the program).

// A transport host over a real network provider, with one dispatch thread.
// Accepted connections become answering transports; their connect requests
// are accepted with a fresh recording sink (which ends its transport when
// the connection ends, as MCS does).
class NetHost : public NotifyHost, public NS_Provider_Sink, public TS_Provider_Sink {
public:
    ~NetHost() override { Stop(); }

    bool Start()
    {
        auto create = reinterpret_cast<NS_CreateProvider_Func>(
            lib.LoadAndGetProcAddress(NS_LIBRARY_NAME, NS_CREATE_PROVIDER_SYMBOL));
        if (!create || create(&ns, this) != 0)
            return false;
        queue.Init(1000);
        dispatcher = std::thread([this] {
            TS_NotifyItem item;
            while (queue.GetNotify(item))
                TS_Queue_Notify::Run(item, this);
        });
        return true;
    }

    // Listens on a free loopback port; returns it, 0 on failure.
    uint32_t Listen()
    {
        std::mt19937 rng(std::random_device{}());
        for (int i = 0; i < 100; i++) {
            const uint32_t port = 20000 + rng() % 40000;
            NS_Inet_Address a{"127.0.0.1", port, nullptr};
            if (ns->ListenStart(NS_AF_INET_TCP, &a, sizeof a) == 0)
                return port;
        }
        return 0;
    }

    // A calling transport to 127.0.0.1:port with `sink`.
    TS_Transport* Connect(uint32_t port, RecordingSink* sink, const std::string& user_data)
    {
        rp<TPduBuffer> ud(MakeBuffer(user_data));
        TS_Transport* t = nullptr;
        if (TS_Transport::CreateCalling(this, sink, ud, &t) != 0)
            return nullptr;
        NS_Inet_Address a{"127.0.0.1", port, nullptr};
        if (ns->ConnectRequest(NS_AF_INET_TCP, &a, sizeof a, t, settings.connect_timeout) != 0) {
            t->ReleaseRef();
            return nullptr;
        }
        return t;
    }

    void Stop()
    {
        if (ns) {
            ns->Destroy();  // open channels report their close
            ns = nullptr;
            EXPECT_TRUE(WaitFor([this] { return refs.load() == 1; })) << "transports left behind";
        }
        if (dispatcher.joinable()) {
            queue.Close();
            dispatcher.join();
        }
    }

    RecordingSink* Answering(size_t i)
    {
        std::lock_guard<std::mutex> g(mu);
        return i < answering.size() ? answering[i].get() : nullptr;
    }

    TS_Provider_Sink* GetProviderSink() override { return this; }

    // NS_Provider_Sink (listener thread)
    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
    {
        TS_Transport* t = TS_Transport::CreateAnswering(this, channel);
        if (t)
            *sink = t;
        else
            channel->Destroy();
    }

    // TS_Provider_Sink (dispatch thread)
    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer* data) override
    {
        std::lock_guard<std::mutex> g(mu);
        answering.emplace_back(new RecordingSink);
        RecordingSink* s = answering.back().get();
        s->transport = t;
        s->confirm_data = Text(data);  // the request's payload
        s->destroy_on_disconnect = true;
        rp<TPduBuffer> welcome(MakeBuffer("welcome"));
        EXPECT_EQ(t->connect_response(s, welcome, 0), 0);
    }
    void on_event(int, void*) override {}

    NS_Provider_SAP* ns = nullptr;

private:
    TModule lib;
    std::thread dispatcher;
    std::mutex mu;
    std::vector<std::unique_ptr<RecordingSink>> answering;
};

class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.settings.tpkt_version = 10;
        ASSERT_TRUE(host.Start()) << "cannot load " NS_LIBRARY_NAME " beside the test program";
        port = host.Listen();
        ASSERT_NE(port, 0u);
    }
    void TearDown() override
    {
        host.Stop();
        EXPECT_EQ(calling.refs.load(), 1);
        for (size_t i = 0; RecordingSink* s = host.Answering(i); i++)
            EXPECT_EQ(s->refs.load(), 1);
    }

    // Connects a calling transport and waits until both sides are up.
    void Establish(int version = 10)
    {
        host.settings.tpkt_version = uint32_t(version);
        calling.destroy_on_disconnect = true;
        size_t index = 0;
        while (host.Answering(index))
            index++;
        t = host.Connect(port, &calling, "hello");
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(WaitFor([&] { return calling.Events() == "confirm(0)"; })) << calling.Events();
        EXPECT_EQ(calling.confirm_data, "welcome");
        ASSERT_TRUE(WaitFor([&] { return host.Answering(index) != nullptr; }));
        answering = host.Answering(index);
        EXPECT_EQ(answering->confirm_data, "hello");
    }

    size_t Received(RecordingSink* s)
    {
        std::lock_guard<std::mutex> g(s->mu);
        return s->received.size();
    }

    NetHost host;
    uint32_t port = 0;
    RecordingSink calling;
    RecordingSink* answering = nullptr;
    TS_Transport* t = nullptr;
};

// Units of every size from 1 byte to the largest, in all four priorities,
// both ways; each priority keeps its order and every byte arrives. A 0-byte
// unit is a keep-alive on the wire: accepted, and nothing is delivered.
TEST_F(Loopback, DataOfEverySizeInEveryPriority)
{
    for (int version : {10, 3}) {
        SCOPED_TRACE(version);
        calling.events.clear();
        calling.received.clear();
        Establish(version);
        if (HasFatalFailure())
            return;
        const uint32_t sizes[] = {1, 2, 100, 4096, 65531};
        std::vector<std::string> sent;
        ASSERT_EQ(t->send_data_request("", 0, 0), 0);
        for (int seq = 0; seq < 10; seq++) {
            for (int prio = 0; prio < 4; prio++) {
                std::string unit = Pattern(sizes[seq % 5], prio * 64 + seq);
                unit[0] = char(prio * 64 + seq);
                ASSERT_EQ(t->send_data_request(unit.data(), unsigned(unit.size()), prio), 0);
                sent.push_back(unit);
            }
        }
        ASSERT_TRUE(WaitFor([&] { return Received(answering) >= sent.size(); }));
        {
            std::lock_guard<std::mutex> g(answering->mu);
            ASSERT_EQ(answering->received.size(), sent.size());
            int next_seq[4] = {0, 0, 0, 0};
            for (const std::string& r : answering->received) {
                const int prio = uint8_t(r[0]) / 64, seq = uint8_t(r[0]) % 64;
                EXPECT_EQ(seq, next_seq[prio]++) << "priority " << prio << " out of order";
                std::string expect = Pattern(sizes[seq % 5], prio * 64 + seq);
                expect[0] = r[0];
                EXPECT_TRUE(r == expect) << "unit " << prio << "/" << seq << " corrupted";
            }
        }
        // And back.
        TS_Transport_SAP* back = answering->transport;
        ASSERT_NE(back, nullptr) << answering->Events() << " / " << calling.Events();
        const std::string big = Pattern(65531, 5);
        ASSERT_EQ(back->send_data_request(big.data(), unsigned(big.size()), 1), 0);
        ASSERT_EQ(back->send_data_request("z", 1, 3), 0);
        ASSERT_TRUE(WaitFor([&] { return Received(&calling) >= 2; }));
        EXPECT_TRUE(calling.received[0] == big);
        EXPECT_EQ(calling.received[1], "z");

        // End this connection before the next version.
        calling.transport = nullptr;
        EXPECT_EQ(t->destroy(), 0);
        ASSERT_TRUE(WaitFor([&] { return answering->Events().find("disconnect(20002)") != std::string::npos; }))
            << answering->Events();
        ASSERT_TRUE(WaitFor([&] { return host.refs.load() == 1; }));
        host.Stop();
        ASSERT_TRUE(host.Start());
        port = host.Listen();
        ASSERT_NE(port, 0u);
    }
}

// A graceful disconnect with output still queued: every accepted unit
// arrives, then the disconnect with the requested reason, on both sides.
TEST_F(Loopback, GracefulDisconnectDeliversEverythingQueued)
{
    Establish();
    if (HasFatalFailure())
        return;
    const std::string unit = Pattern(65531, 1);
    size_t accepted = 0;
    for (int i = 0; i < 400; i++) {
        const int r = t->send_data_request(unit.data(), unsigned(unit.size()), i % 4);
        if (r == T120_RESULT_QUEUE_FULL)
            break;
        ASSERT_EQ(r, 0);
        accepted++;
    }
    const int r = t->disconnect_request(T120_REASON_DISCONNECTED);
    EXPECT_TRUE(r == T120_RESULT_PENDING || r == 0) << r;
    ASSERT_TRUE(WaitFor([&] { return answering->Events().find("disconnect") != std::string::npos; }));
    EXPECT_EQ(Received(answering), accepted);
    {
        std::lock_guard<std::mutex> g(answering->mu);
        for (const std::string& got : answering->received)
            ASSERT_TRUE(got == unit);
        EXPECT_EQ(answering->events.back(), "disconnect(20005)");
    }
    if (r == T120_RESULT_PENDING) {
        EXPECT_TRUE(WaitFor([&] { return calling.Events().find("disconnect(20005)") != std::string::npos; }))
            << calling.Events();
    }
}

// The calling side goes away without a word: the answering side hears of
// it as a closed socket.
TEST_F(Loopback, AbruptPeerClose)
{
    Establish();
    if (HasFatalFailure())
        return;
    calling.transport = nullptr;
    EXPECT_EQ(t->destroy(), 0);
    EXPECT_TRUE(WaitFor([&] { return answering->Events() == "disconnect(20002)"; })) << answering->Events();
    EXPECT_EQ(calling.Events(), "confirm(0)");  // destroy brings no callback
}

// A plain socket as the peer, to see the keep-alive on the wire.
class RawPeer {
public:
    ~RawPeer()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Connect(uint32_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool Send(const std::string& s) { return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Exactly n bytes, or what came before the peer closed or 60 s passed.
    std::string Recv(size_t n)
    {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                break;
            char buf[4096];
            const ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                closed = true;
                break;
            }
            out.append(buf, size_t(got));
        }
        return out;
    }
    int fd = -1;
    bool closed = false;
};

TEST_F(Loopback, KeepAliveExchangedThenASilentPeerTimesOut)
{
    // Probes every 2 s, answers expected within 1 s (the two timers never
    // fire together, so an answer is never misread as silence).
    host.settings.keep_alive_interval = 2;
    host.settings.keep_alive_timeout = 1;
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.Send(Pdu10(0xE0, "raw")));
    EXPECT_EQ(peer.Recv(11), Pdu10(0xD0, "welcome"));
    const std::string ka = Bytes({10, 0xF0, 0, 0});
    EXPECT_EQ(peer.Recv(4), ka);
    ASSERT_TRUE(peer.Send(ka));
    // Now silent: the next probe goes unanswered and the connection ends.
    EXPECT_EQ(peer.Recv(4), ka);
    EXPECT_EQ(peer.Recv(1), "");
    EXPECT_TRUE(peer.closed);
    RecordingSink* s = host.Answering(0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(WaitFor([&] { return s->Events() == "disconnect(20003)"; })) << s->Events();
}

// The calling side answers a keep-alive over the network, and hears of a
// peer that closes.
TEST_F(Loopback, CallingSideAnswersKeepAlive)
{
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);

    calling.destroy_on_disconnect = true;
    t = host.Connect(ntohs(a.sin_port), &calling, "hello");
    ASSERT_NE(t, nullptr);
    RawPeer peer;
    peer.fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(peer.Recv(9), Pdu10(0xE0, "hello"));
    ASSERT_TRUE(peer.Send(Pdu10(0xD0, "ok")));
    ASSERT_TRUE(WaitFor([&] { return calling.Events() == "confirm(0)"; })) << calling.Events();
    EXPECT_EQ(calling.confirm_data, "ok");

    const std::string ka = Bytes({10, 0xF0, 0, 0});
    ASSERT_TRUE(peer.Send(ka + Pdu10(0xF0, "data")));
    EXPECT_EQ(peer.Recv(4), ka);
    close(peer.fd);
    peer.fd = -1;
    EXPECT_TRUE(WaitFor([&] { return calling.Events() == "confirm(0);data(4);disconnect(20002)"; }))
        << calling.Events();
}

}  // namespace
