// The transport's state machine as a table: (state, event) -> (next state,
// what the layer above sees, whether the transport ended itself), driven
// through a fake channel, plus the graceful disconnect and destroy paths.
#include "TS_Transport.h"

#include <gtest/gtest.h>

#include "TS_TcpTransport.h"
#include "t120/t123/ts_fakes.h"

using namespace ts_test;

namespace {

// Runs a transport against a fake host, channel and sink, so that no socket or thread takes part.
// The fixture brings the transport to one of these starting points, a test applies an event, and
// the host then runs the callbacks that the transport posted. After that the state, the recorded
// events and the reference count are compared with what is expected, and the fixture ends the
// transport and checks that references and channel were given back. The order of the values
// matters: setup compares them with <= and >= to tell the two sides apart and to decide how many
// steps to take.
enum Start {
    CALLING_IDLE,        // connect requested, no channel yet
    CALLING_CONNECTING,  // channel up, connect request sent
    CALLING_CONNECTED,
    ANSWERING_WAITING,   // accepted, no connect request yet
    ANSWERING_INDICATED, // connect request taken, the layer above owns it
    ANSWERING_CONNECTED,
};

// Owns the channel object throughout: the transport's destroying of it is merely counted in the
// fake, so the count can still be read after the transport has gone, and the memory is freed here.
struct Fx {
    FakeHost host;
    FakeChannel* ch = new FakeChannel;
    RecordingSink sink;
    TS_Transport* t = nullptr;
    // The provider sink's count at the end of Begin. That counter is not reset, so Seen needs a
    // baseline: with 1 before and 1 after, no new indication is reported.
    int indications_before = 0;
    // Whether the transport was handed the channel. Finish expects the channel to be destroyed
    // only then, because a transport that failed before getting one has nothing to destroy.
    bool channel_given = false;

    ~Fx() { delete ch; }

    // Walks through the earlier states to reach the later ones, checking each on the way. A failed
    // ASSERT returns from this function only, so a caller that must not go on has to test for the
    // fatal failure itself.
    void Begin(Start s)
    {
        host.settings.tpkt_version = 10;
        if (s <= CALLING_CONNECTED) {
            rp<TBuffer> ud(MakeBuffer("hello"));
            ASSERT_EQ(TS_Transport::CreateCalling(&host, &sink, ud, &t), 0);
            if (s >= CALLING_CONNECTING) {
                t->OnChannelConnectConfirm(ch, 0);
                channel_given = true;
                ASSERT_EQ(ch->TakeSent(), Pdu10(0xE0, "hello"));
                ASSERT_TRUE(ch->HasTimer(TS_TIMER_SETUP));
            }
            if (s == CALLING_CONNECTED) {
                ch->Feed(Pdu10(0xD0, "welcome"));
                t->OnChannelReadable();
                // The confirm is posted to the host, not delivered inside the read, so the sink is
                // looked at after the queue has run.
                host.RunAll();
                ASSERT_EQ(sink.Events(), "confirm(0)");
                ASSERT_EQ(sink.confirm_data, "welcome");
                ASSERT_EQ(sink.transport, static_cast<TS_Transport_SAP*>(t));
            }
        } else {
            t = TS_Transport::CreateAnswering(&host, ch);
            channel_given = true;
            ASSERT_NE(t, nullptr);
            ASSERT_TRUE(ch->HasTimer(TS_TIMER_SETUP));
            if (s >= ANSWERING_INDICATED) {
                ch->Feed(Pdu10(0xE0, "join"));
                t->OnChannelReadable();
                host.RunAll();
                ASSERT_EQ(host.provider_sink.indications, 1);
                ASSERT_EQ(host.provider_sink.indication_data, "join");
                // The setup timer guards only the wait for the request. Once the layer above has
                // been asked, it may take its time to respond.
                ASSERT_FALSE(ch->HasTimer(TS_TIMER_SETUP));
            }
            if (s == ANSWERING_CONNECTED) {
                ASSERT_EQ(t->connect_response(&sink, nullptr, 0), 0);
                ASSERT_EQ(ch->TakeSent(), Pdu10(0xD0, ""));
            }
        }
        // Throws away the output and events of the setup, so that later comparisons show what the
        // tested event caused and nothing else.
        ch->TakeSent();
        sink.events.clear();
        indications_before = host.provider_sink.indications;
        // Without this reference a transport that ends itself during the event would be gone
        // before its state and count could be read.
        t->AddRef();  // the test's own, so the state can be read afterwards
    }

    // Puts a new provider indication first and the sink's events after it, joined by ";". The
    // indication's place is fixed, so the string says nothing about its order relative to the
    // sink's events.
    std::string Seen()
    {
        std::string s = host.provider_sink.indications > indications_before ? "indication" : "";
        const std::string e = sink.Events();
        if (!e.empty())
            s += (s.empty() ? "" : ";") + e;
        return s;
    }

    // The transport released its creator's reference by itself.
    bool Ended() const { return t->GetRefCount() == 1; }

    // Calls destroy only when the creator's reference is still held, since a transport that ended
    // itself has already given it up. The test's own reference must go before the host and sink
    // counts are checked, because the transport may hold both for as long as it lives.
    void Finish()
    {
        if (!Ended())
            t->destroy();
        host.RunAll();
        EXPECT_EQ(t->GetRefCount(), 1);
        t->ReleaseRef();
        EXPECT_EQ(host.refs.load(), 1) << "a transport still holds its host";
        EXPECT_EQ(sink.refs.load(), 1) << "a sink reference was not given back";
        if (channel_given) {
            EXPECT_EQ(ch->destroyed, 1) << "the channel must be destroyed exactly once";
        }
    }
};

void Readable(Fx& f) { f.t->OnChannelReadable(); }
// Feed only places bytes in the channel; the transport takes them in the readable callback. Two
// units passed in one string are therefore met in the same read.
void FeedAndRead(Fx& f, const std::string& bytes)
{
    f.ch->Feed(bytes);
    f.t->OnChannelReadable();
}

struct Row {
    const char* name;
    Start start;
    // A plain function pointer, so the lambdas in the table cannot capture anything and reach all
    // they need through the fixture.
    void (*event)(Fx&);
    // Compared with GetState after the host has run: in these rows 0 follows every kind of end, 4
    // an indicated request and 5 a connection that is up.
    int state;
    const char* seen;
    // True where the transport failed before the layer above came to own it. After a successful
    // confirm or an indication it is false, even if the connection is lost, and the owner still
    // has to call destroy.
    bool ended;
};

// The same event has different outcomes by state. A 0x80 unit from the peer gives confirm(30003)
// while connecting, disconnect(20005) once connected, and nothing at all on an answering side that
// has had no request.
const Row kRows[] = {
    // Calling side while connecting: every failure is a connect result and
    // the transport ends itself.
    {"network connect fails", CALLING_IDLE, [](Fx& f) { f.t->OnChannelConnectConfirm(nullptr, 1); },
     0, "confirm(30002)", true},
    {"channel closed before connect", CALLING_IDLE, [](Fx& f) { f.t->OnChannelClosed(3); }, 0,
     "confirm(30002)", true},
    {"setup timer", CALLING_CONNECTING, [](Fx& f) { f.ch->Fire(TS_TIMER_SETUP, f.t); }, 0,
     "confirm(30002)", true},
    {"connect confirm", CALLING_CONNECTING, [](Fx& f) { FeedAndRead(f, Pdu10(0xD0, "")); }, 5,
     "confirm(0)", false},
    {"peer disconnect", CALLING_CONNECTING, [](Fx& f) { FeedAndRead(f, Pdu10(0x80, "")); }, 0,
     "confirm(30003)", true},
    {"peer closes", CALLING_CONNECTING,
     [](Fx& f) {
         f.ch->peer_closed = true;
         Readable(f);
     },
     0, "confirm(30001)", true},
    {"bad header", CALLING_CONNECTING, [](Fx& f) { FeedAndRead(f, Bytes({4, 0xD0, 0, 0})); }, 0,
     "confirm(30001)", true},
    {"data before confirm", CALLING_CONNECTING, [](Fx& f) { FeedAndRead(f, Pdu10(0xF0, "x")); }, 0,
     "confirm(30001)", true},
    {"confirm and close in one read", CALLING_CONNECTING,
     [](Fx& f) {
         // Set before the feed, so one read finds both the confirm and the close. The confirm must
         // still be reported first, and as a success, followed by the disconnect.
         f.ch->peer_closed = true;
         FeedAndRead(f, Pdu10(0xD0, ""));
     },
     0, "confirm(0);disconnect(20002)", false},
    {"channel closed while connecting", CALLING_CONNECTING, [](Fx& f) { f.t->OnChannelClosed(3); },
     0, "confirm(30002)", true},
    {"request write fails", CALLING_IDLE,
     [](Fx& f) {
         f.ch->send_error = true;
         // Begin gave no channel in this state, but the event does. Setting the flag makes Finish
         // check that the channel is destroyed even though the first write on it failed.
         f.channel_given = true;
         f.t->OnChannelConnectConfirm(f.ch, 0);
     },
     0, "confirm(30001)", true},

    // Answering side before the request: the layer above never hears of it.
    {"connect request", ANSWERING_WAITING, [](Fx& f) { FeedAndRead(f, Pdu10(0xE0, "")); }, 4,
     "indication", false},
    {"setup timer without request", ANSWERING_WAITING,
     [](Fx& f) { f.ch->Fire(TS_TIMER_SETUP, f.t); }, 0, "", true},
    {"data before request", ANSWERING_WAITING, [](Fx& f) { FeedAndRead(f, Pdu10(0xF0, "x")); }, 0,
     "", true},
    {"confirm on the answering side", ANSWERING_WAITING,
     [](Fx& f) { FeedAndRead(f, Pdu10(0xD0, "")); }, 0, "", true},
    {"disconnect before request", ANSWERING_WAITING,
     [](Fx& f) { FeedAndRead(f, Pdu10(0x80, "")); }, 0, "", true},
    {"peer closes before request", ANSWERING_WAITING,
     [](Fx& f) {
         f.ch->peer_closed = true;
         Readable(f);
     },
     0, "", true},
    {"request and close in one read", ANSWERING_WAITING,
     [](Fx& f) {
         // Unlike a confirm followed by a close, the request is not passed up: nobody owns the
         // transport yet, so it ends by itself and the indication must not appear.
         f.ch->peer_closed = true;
         FeedAndRead(f, Pdu10(0xE0, "x"));
     },
     0, "", true},

    // Answering side after the indication: the layer above owns it now.
    {"accept", ANSWERING_INDICATED,
     [](Fx& f) {
         EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 0), 0);
         EXPECT_EQ(f.ch->TakeSent(), Pdu10(0xD0, ""));
     },
     5, "", false},
    {"reject", ANSWERING_INDICATED,
     [](Fx& f) {
         EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 1), 0);
         // The bytes are the same as for an accept; what differs is that the connection is ended
         // after them and the given sink gets a disconnect.
         EXPECT_EQ(f.ch->TakeSent(), Pdu10(0xD0, ""));
     },
     0, "disconnect(20004)", false},
    {"reject while the confirm is cut short", ANSWERING_INDICATED,
     [](Fx& f) {
         // Lets only part of the confirm out. The call still returns 0, and the rest waits for
         // OnChannelWritable.
         f.ch->send_budget = 2;
         EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 1), 0);
         // The rest of the confirm goes out before the connection ends.
         EXPECT_EQ(f.t->GetState(), TS_STATE_DISCONNECT_PENDING);
         EXPECT_FALSE(f.ch->disconnected);
         f.host.RunAll();
         EXPECT_EQ(f.sink.Events(), "");
         f.ch->send_budget = -1;
         f.t->OnChannelWritable();
         EXPECT_EQ(f.ch->TakeSent(), Pdu10(0xD0, ""));
         EXPECT_TRUE(f.ch->disconnected);
         EXPECT_FALSE(f.ch->HasTimer(TS_TIMER_DISCONNECT));
     },
     0, "disconnect(20004)", false},
    {"closed before a deferred response", ANSWERING_INDICATED,
     [](Fx& f) {
         f.t->OnChannelClosed(3);
         f.host.RunAll();
         // The response is refused, yet its sink is the one that hears of the disconnect: until
         // this call the transport had no sink to tell.
         EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 0), T120_RESULT_WRONG_STATE);
     },
     0, "disconnect(20004)", false},
    {"peer gone before a deferred response", ANSWERING_INDICATED,
     [](Fx& f) {
         f.ch->peer_closed = true;
         Readable(f);
         f.host.RunAll();
         EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 0), T120_RESULT_WRONG_STATE);
     },
     0, "disconnect(20002)", false},
    {"second connect request", ANSWERING_INDICATED,
     [](Fx& f) {
         FeedAndRead(f, Pdu10(0xE0, ""));
         f.host.RunAll();
         // The count stays at the 1 from Begin: a repeated request is a protocol error that ends
         // the connection, not a second indication.
         EXPECT_EQ(f.host.provider_sink.indications, 1);
         EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 0), T120_RESULT_WRONG_STATE);
     },
     0, "disconnect(20002)", false},

    // Connected.
    {"data", CALLING_CONNECTED, [](Fx& f) { FeedAndRead(f, Pdu10(0xF0, "abc")); }, 5, "data(3)",
     false},
    {"data then disconnect in one read", CALLING_CONNECTED,
     [](Fx& f) { FeedAndRead(f, Pdu10(0xF0, "abc") + Pdu10(0x80, "")); }, 0,
     "data(3);disconnect(20005)", false},
    {"peer disconnect", CALLING_CONNECTED, [](Fx& f) { FeedAndRead(f, Pdu10(0x80, "")); }, 0,
     "disconnect(20005)", false},
    {"peer closes", CALLING_CONNECTED,
     [](Fx& f) {
         f.ch->peer_closed = true;
         Readable(f);
     },
     0, "disconnect(20002)", false},
    {"channel closed", ANSWERING_CONNECTED, [](Fx& f) { f.t->OnChannelClosed(3); }, 0,
     "disconnect(20004)", false},
    {"unknown type", CALLING_CONNECTED, [](Fx& f) { FeedAndRead(f, Pdu10(0x70, "x")); }, 0,
     "disconnect(20002)", false},
    {"confirm again", CALLING_CONNECTED, [](Fx& f) { FeedAndRead(f, Pdu10(0xD0, "")); }, 0,
     "disconnect(20002)", false},
    {"request again", ANSWERING_CONNECTED, [](Fx& f) { FeedAndRead(f, Pdu10(0xE0, "")); }, 0,
     "disconnect(20002)", false},
    {"stray setup timer", CALLING_CONNECTED, [](Fx& f) { f.t->OnChannelTimer(TS_TIMER_SETUP, 0); },
     5, "", false},
    {"write error on send", CALLING_CONNECTED,
     [](Fx& f) {
         f.ch->send_error = true;
         // The failure is told twice, by the result of the call and by a posted disconnect event,
         // so the caller must expect both.
         EXPECT_EQ(f.t->send_data_request("x", 1, 0), T120_RESULT_IO_ERROR);
     },
     0, "disconnect(2)", false},
    {"user timer", ANSWERING_CONNECTED,
     [](Fx& f) {
         EXPECT_EQ(f.t->set_timer(101, 1000, 0), 0);
         f.ch->Fire(101, f.t);
     },
     5, "timer(101,0)", false},
    {"disconnect request with nothing pending", CALLING_CONNECTED,
     [](Fx& f) {
         EXPECT_EQ(f.t->disconnect_request(T120_REASON_DISCONNECTED), 0);
         // The request goes out at once, but the state remains 5 and no event follows: with
         // nothing pending, writing the disconnect does not by itself end the connection here.
         EXPECT_EQ(f.ch->TakeSent(), Pdu10(0x80, ""));
     },
     5, "", false},
    {"disconnect request that cannot be written", CALLING_CONNECTED,
     [](Fx& f) {
         f.ch->send_error = true;
         // The sink gets the requested reason, not the 2 that a failed data send reports.
         EXPECT_EQ(f.t->disconnect_request(T120_REASON_DISCONNECTED), T120_RESULT_IO_ERROR);
     },
     0, "disconnect(20005)", false},
};

TEST(TransportState, Table)
{
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        Fx f;
        f.Begin(r.start);
        // Begin's ASSERTs do not stop this function, and after one of them the transport may be
        // null or in another state than the row assumes.
        if (::testing::Test::HasFatalFailure())
            return;
        r.event(f);
        f.host.RunAll();
        EXPECT_EQ(f.t->GetState(), r.state);
        EXPECT_EQ(f.Seen(), r.seen);
        EXPECT_EQ(f.Ended(), r.ended);
        f.Finish();
        // Every step was one the lifecycle table has.
        EXPECT_EQ(TS_TransportBase::GetIllegalTransitions(), 0);
    }
}

// Service calls refused by state or arguments.
TEST(TransportState, RefusedCalls)
{
    {
        Fx f;
        f.Begin(CALLING_CONNECTING);
        EXPECT_EQ(f.t->send_data_request("x", 1, 0), T120_RESULT_WRONG_STATE);
        EXPECT_EQ(f.t->connect_response(&f.sink, nullptr, 0), T120_RESULT_WRONG_STATE);
        // This call has a bad id and the next a bad interval; id 101 with an interval of 1000 is
        // accepted in other tests.
        EXPECT_EQ(f.t->set_timer(100, 10, 0), T120_RESULT_OUT_OF_RANGE);
        EXPECT_EQ(f.t->set_timer(101, 86400001, 0), T120_RESULT_OUT_OF_RANGE);
        f.Finish();
    }
    {
        Fx f;
        f.Begin(ANSWERING_INDICATED);
        EXPECT_EQ(f.t->send_data_request("x", 1, 0), T120_RESULT_WRONG_STATE);
        EXPECT_EQ(f.t->connect_response(nullptr, nullptr, 0), T120_RESULT_INVALID_ARGUMENT);
        f.t->SetFlag(7);
        int len = 0;
        EXPECT_EQ(f.t->get_peer_name(nullptr, len), 0);
        EXPECT_EQ(len, 7);
        f.Finish();
    }
    {
        Fx f;
        f.Begin(CALLING_CONNECTED);
        // The layer above still owns the transport after the connection is lost, so late calls
        // must be answered with an error, not acted on.
        f.t->OnChannelClosed(3);
        f.host.RunAll();
        EXPECT_EQ(f.t->send_data_request("x", 1, 0), T120_RESULT_WRONG_STATE);
        EXPECT_EQ(f.t->set_timer(101, 10, 0), T120_RESULT_WRONG_STATE);
        EXPECT_EQ(f.t->disconnect_request(T120_REASON_DISCONNECTED), T120_RESULT_WRONG_STATE);
        f.Finish();
    }
}

// Output is held up by a socket that takes nothing; these paths must lose
// nothing and send their disconnect exactly when the output has gone.
struct PendingCase {
    const char* name;
    void (*request)(Fx&);
    // Checked after the host has run but while the output is still stuck, together with the sink
    // having seen nothing.
    int state_while_pending;
    // What the peer receives once the socket drains: the queued data, then
    // (maybe) a disconnect.
    bool disconnect_sent;
    const char* seen;
    bool ended;
};

const PendingCase kPending[] = {
    {"graceful disconnect",
     [](Fx& f) { EXPECT_EQ(f.t->disconnect_request(T120_REASON_DISCONNECTED), T120_RESULT_PENDING); },
     TS_STATE_DISCONNECT_PENDING, true, "disconnect(20005)", false},
    {"urgent disconnect waits behind accepted output",
     [](Fx& f) {
         // With this reason the call returns 0 and the state stays connected, unlike the graceful
         // case. Sending is closed all the same: "late" is refused and must not turn up in the
         // output.
         EXPECT_EQ(f.t->disconnect_request(T120_REASON_TIMEOUT), 0);
         EXPECT_EQ(f.t->send_data_request("late", 4, 0), T120_RESULT_WRONG_STATE);
     },
     TS_STATE_CONNECTED, true, "", false},
    {"graceful destroy",
     [](Fx& f) {
         f.sink.transport = nullptr;
         // Destroy lets the queued data out but adds no disconnect unit and makes no further
         // callback; the transport gives up its creator's reference once the output has gone.
         EXPECT_EQ(f.t->destroy(), T120_RESULT_PENDING);
         EXPECT_EQ(f.sink.refs.load(), 1);  // let go at once
     },
     TS_STATE_DESTROY_PENDING, false, "", true},
};

TEST(TransportState, PendingOutputDrainsBeforeTheEnd)
{
    for (const PendingCase& c : kPending) {
        SCOPED_TRACE(c.name);
        Fx f;
        f.Begin(CALLING_CONNECTED);
        f.ch->send_budget = 3;  // the first unit goes out only in part
        std::string expected;
        for (int i = 0; i < 4; i++) {
            const std::string unit = Pattern(100, i);
            expected += Pdu10(0xF0, unit);
            // The last argument runs from 0 to 3, while the expected bytes are in the order of the
            // calls. Each unit has its own pattern, so a lost or swapped unit would show.
            ASSERT_EQ(f.t->send_data_request(unit.data(), unit.size(), i % 4), 0);
        }
        c.request(f);
        f.host.RunAll();
        EXPECT_EQ(f.t->GetState(), c.state_while_pending);
        EXPECT_EQ(f.sink.Events(), "");

        f.ch->send_budget = -1;
        f.t->OnChannelWritable();
        f.host.RunAll();
        if (c.disconnect_sent)
            expected += Pdu10(0x80, "");
        // Compares the whole stream, including the 3 bytes that went out before the block. A cut
        // unit must be resumed where it stopped, neither restarted nor dropped.
        EXPECT_EQ(f.ch->TakeSent(), expected);
        EXPECT_EQ(f.Seen(), c.seen);
        EXPECT_EQ(f.Ended(), c.ended);
        // The time limit must be cancelled once the output has drained, or it could still fire on
        // a transport that has finished.
        EXPECT_FALSE(f.ch->HasTimer(TS_TIMER_DISCONNECT));
        f.Finish();
    }
}

// The limits of the graceful paths: the timer ends the transport without
// waiting for a socket that never drains.
TEST(TransportState, GracefulLimits)
{
    {
        Fx f;
        f.Begin(CALLING_CONNECTED);
        // Nothing can leave, so the timer is the only way out of the pending state.
        f.ch->send_budget = 0;
        ASSERT_EQ(f.t->send_data_request("abc", 3, 0), 0);
        ASSERT_EQ(f.t->disconnect_request(T120_REASON_DISCONNECTED), T120_RESULT_PENDING);
        EXPECT_EQ(f.ch->GetTimer(TS_TIMER_DISCONNECT).interval, 5000u);
        f.ch->Fire(TS_TIMER_DISCONNECT, f.t);
        f.host.RunAll();
        EXPECT_EQ(f.t->GetState(), 0);
        EXPECT_EQ(f.sink.Events(), "disconnect(20005)");  // the requested reason wins
        EXPECT_TRUE(f.ch->disconnected);
        f.Finish();
    }
    {
        Fx f;
        f.Begin(ANSWERING_CONNECTED);
        f.ch->send_budget = 0;
        ASSERT_EQ(f.t->send_data_request("abc", 3, 0), 0);
        ASSERT_EQ(f.t->destroy(), T120_RESULT_PENDING);
        EXPECT_EQ(f.ch->GetTimer(TS_TIMER_DESTROY).interval, 5000u);
        f.ch->Fire(TS_TIMER_DESTROY, f.t);
        f.host.RunAll();
        EXPECT_TRUE(f.Ended());
        // The sink was let go by destroy, so running into the limit is not reported to it.
        EXPECT_EQ(f.sink.Events(), "");
        f.Finish();
    }
}

// A fired user timer with a count reaches the sink once per firing.
TEST(TransportState, UserTimerCountsDown)
{
    Fx f;
    f.Begin(CALLING_CONNECTED);
    ASSERT_EQ(f.t->set_timer(101, 1000, 2), 0);
    EXPECT_EQ(f.t->set_timer(101, 1000, 2), 2);  // the channel's "exists"
    // Fire returns false once the timer has run out, which ends the loop. A count of 2 gives three
    // firings, numbered 2, 1 and 0; a count of 0 gives one.
    while (f.ch->Fire(101, f.t))
        f.host.RunAll();
    EXPECT_EQ(f.sink.Events(), "timer(101,2);timer(101,1);timer(101,0)");
    // The last firing already removed the timer, so there is nothing left to kill and the result
    // is 1 instead of 0.
    EXPECT_EQ(f.t->kill_timer(101), 1);
    f.Finish();
}

}  // namespace
