// What the transport fuzz entry points share: the scripted channel and
// hosts of the transport tests, a sink that traps on anything a transport
// must never report, a script of channel faults (blocked and partial
// writes, write errors, timers fired, the channel closed under the
// transport), and the runs that play the I/O thread and check that a
// transport ends and is released exactly once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../t120/t123/ts_fakes.h"
#include "TRef.h"

// A broken promise names itself before the process stops.
#define TS_FUZZ_CHECK(cond)                                                        \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s: %s (line %d)\n", __FILE__, #cond, __LINE__); \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace ts_fuzz {

using ts_test::FakeChannel;
using ts_test::NotifyHost;

// What the channel does besides handing over the peer's bytes, from one
// script byte:
//   bit 0  the layer above sends (on the connect, echoing every unit) and
//          sets a user timer
//   bit 1  the socket blocks: it takes `budget` bytes per round
//   bit 2  a write fails from the second round on
//   bit 3  every timer set is fired after each round
//   bits 4-7 the budget, in 16-byte steps (0: the socket takes nothing)
struct Script {
    explicit Script(uint8_t b = 0)
        : echo(b & 1), blocked(b & 2), write_error(b & 4), fire_timers(b & 8), budget(long(b >> 4) * 16)
    {
    }
    bool Faults() const { return blocked || write_error || fire_timers; }

    bool echo, blocked, write_error, fire_timers;
    long budget;
};

// Whatever the peer sends, a transport may only deliver units of 1 to
// `max_unit` bytes, and only once connected; then end once, with the
// protocol-error reason (or the disconnect reason when the peer said so,
// or the reasons of the faults the script injected); a connect only ends
// with its I/O-error or refused result (or failed, when the connector may
// fail it or the script fires the setup timer). A user timer only fires
// when one was set.
class CheckingSink final : public ts_test::RecordingSink {
public:
    explicit CheckingSink(uint32_t max) : max_unit(max) {}

    void on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer* data, int result) override
    {
        TS_FUZZ_CHECK(!confirmed);
        confirmed = true;
        TS_FUZZ_CHECK(result == 0 || result == TS_CONNECT_IO_ERROR || result == TS_CONNECT_REFUSED ||
                      ((may_fail || faults) && result == TS_CONNECT_FAILED));
        TS_FUZZ_CHECK((result == 0) == (t != nullptr));
        RecordingSink::on_ts_connect_confirm(t, data, result);
        if (result == 0) {
            Connected(t);
            Act(t);
        }
    }
    void on_ts_disconnect_indication(int reason) override
    {
        TS_FUZZ_CHECK(connected);
        TS_FUZZ_CHECK(reason == T120_REASON_PROTOCOL_ERROR || reason == T120_REASON_DISCONNECTED ||
                      (faults && (reason == T120_REASON_WRITE_FAILED || reason == T120_REASON_TIMEOUT ||
                                  reason == T120_REASON_CHANNEL_CLOSED || reason == T120_REASON_GRACEFUL)));
        TS_FUZZ_CHECK(++disconnects == 1);
    }
    void on_ts_data_indication(TBuffer* data) override
    {
        TS_FUZZ_CHECK(connected && !disconnects && data->Size() > 0 && data->Size() <= max_unit);
        if (echo && transport)
            transport->send_data_request(data, units++ & 3);
    }
    void on_timer(unsigned id, unsigned) override { TS_FUZZ_CHECK(timer_set && id == TS_USER_TIMER_FIRST); }

    // The sink has the transport (the confirm, or the answer to an
    // indication, which may still fail and then reports its end here).
    void Connected(TS_Transport_SAP* t)
    {
        connected = true;
        transport = t;
    }
    // What the layer above does once connected, as the script says.
    void Act(TS_Transport_SAP* t)
    {
        if (!echo)
            return;
        t->send_data_request("hello", 5, 0);
        // And a header in front of data someone else holds.
        rp<TPduBuffer> head(TPduBuffer::New("hd", 2));
        rp<TPduBuffer> data(TPduBuffer::New("shared", 6));
        if (head && data)
            t->send_data_request(head, data, 1);
        timer_set = t->set_timer(TS_USER_TIMER_FIRST, 1000, 1) == 0 || timer_set;
    }

    uint32_t max_unit;
    int disconnects = 0;
    int units = 0;
    bool echo = false;
    bool faults = false;
    bool may_fail = false;
    bool confirmed = false;
    bool connected = false;
    bool timer_set = false;
};

// Answers each connection's one connect indication with its sink (unless
// `accept` is off, leaving the transport waiting above).
class FuzzHost final : public NotifyHost, public TS_Provider_Sink {
public:
    explicit FuzzHost(uint32_t max_unit, const Script& s = Script()) : NotifyHost(100), sink(max_unit)
    {
        sink.echo = s.echo;
        sink.faults = s.Faults();
    }

    TS_Provider_Sink* GetProviderSink() override { return this; }
    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer*) override
    {
        TS_FUZZ_CHECK(!transport);
        transport = t;
        if (!accept)
            return;
        sink.Connected(t);
        if (t->connect_response(&sink, nullptr, 0) == 0)
            sink.Act(t);
    }
    void on_event(int, void*) override {}

    CheckingSink sink;
    TS_Transport_SAP* transport = nullptr;  // the answering side's, once indicated
    bool accept = true;
};

inline void Feed(FakeChannel& ch, const uint8_t* d, size_t n)
{
    ch.Feed(std::string(reinterpret_cast<const char*>(d), n));
}

// Sets the channel up as the script says, before the transport gets it.
inline void Apply(FakeChannel& ch, const Script& s)
{
    if (s.blocked)
        ch.send_budget = s.budget;
}

// Reads PDUs until the reader reports the peer's close or bad data; the
// peer closes after its bytes. Every call takes bytes or ends, so the loop
// ends well within its bound, and no PDU is larger than `max_pdu`.
inline void DriveReader(TS_Pdu_Reader& reader, const uint8_t* d, size_t n, int chunk, uint32_t max_pdu)
{
    FakeChannel ch;
    ch.read_chunk = chunk;
    ch.peer_closed = true;
    Feed(ch, d, n);
    bool ended = false;
    for (size_t i = 0; i < n + 16 && !ended; i++) {
        TS_Buffer* pdu = nullptr;
        int type = 0;
        const int r = reader.Read(&ch, pdu, type);
        if (pdu) {
            TS_FUZZ_CHECK(r == TS_Pdu_Reader::READ_DONE && pdu->Size() <= max_pdu);
            pdu->ReleaseRef();
        }
        ended = r < 0;
    }
    TS_FUZZ_CHECK(ended);
}

// Plays the I/O thread: readable events and the read-retry timer when it
// is armed, with the notify queue run after each; then what the script
// adds (the socket drains by its budget, a write error, every timer),
// until the transport ends or a round finds nothing more to read.
inline void Pump(FuzzHost& host, FakeChannel& ch, TS_TransportBase* t, const Script& s = Script(), int round0 = 0)
{
    const size_t n = ch.Unread();
    for (size_t i = 0; i <= n + 2 && t->GetState() != TS_STATE_CLOSED; i++) {
        const size_t before = ch.Unread();
        t->OnChannelReadable();
        host.RunAll();
        ch.Fire(TS_TIMER_READ_RETRY, t);
        host.RunAll();
        if (s.write_error && i + size_t(round0) >= 1)
            ch.send_error = true;
        if (s.blocked) {
            ch.send_budget += s.budget;
            t->OnChannelWritable();
            host.RunAll();
        }
        if (s.fire_timers) {
            ch.FireAll(t);
            host.RunAll();
        }
        if (before == 0 && ch.Unread() == 0)
            break;
    }
}

// The end of a run: the socket drains, then the peer closes, and the
// transport must end. A script with a blocked socket and a write error
// ends instead with the channel going under the transport (the I/O thread
// stopping).
inline void Close(FuzzHost& host, FakeChannel& ch, TS_TransportBase* t, const Script& s)
{
    ch.send_budget = -1;
    t->OnChannelWritable();
    host.RunAll();
    if (s.blocked && s.write_error) {
        t->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        host.RunAll();
        return;
    }
    ch.peer_closed = true;
    Pump(host, ch, t, s, 1);
}

// The peer has closed: the transport must have ended. Whoever owns it above
// gives it up; then it must be released exactly once, its channel destroyed
// once, and no reference left behind. Drops the caller's own reference `t`.
inline void Finish(FuzzHost& host, FakeChannel& ch, TS_TransportBase* t)
{
    TS_FUZZ_CHECK(t->GetState() == TS_STATE_CLOSED);
    TS_FUZZ_CHECK(TS_TransportBase::GetIllegalTransitions() == 0);
    if (host.sink.transport)
        host.sink.transport->destroy();
    else if (host.transport)
        host.transport->destroy();
    host.RunAll();
    TS_FUZZ_CHECK(t->GetRefCount() == 1);
    TS_FUZZ_CHECK(t->GetOwner() >= TS_OWNER_RELEASING);
    TS_FUZZ_CHECK(ch.destroyed == 1);
    TS_FUZZ_CHECK(host.sink.refs == 1);
    t->ReleaseRef();
    TS_FUZZ_CHECK(host.refs == 1);
}

} // namespace ts_fuzz
