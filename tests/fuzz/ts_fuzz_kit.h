// What the transport fuzz entry points share: the scripted channel and
// hosts of the transport tests, a sink that traps on anything a transport
// must never report, and the runs that play the I/O thread and check that a
// transport ends and is released exactly once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../t120/t123/ts_fakes.h"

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

// Whatever the peer sends, a transport may only deliver units of 1 to
// `max_unit` bytes, then end with the protocol-error reason (or the
// disconnect reason when the peer said so), once; a connect only ends with
// its I/O-error or refused result.
class CheckingSink final : public ts_test::RecordingSink {
public:
    explicit CheckingSink(uint32_t max) : max_unit(max) {}

    void on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer* data, int result) override
    {
        TS_FUZZ_CHECK(result == 0 || result == TS_CONNECT_IO_ERROR || result == TS_CONNECT_REFUSED);
        RecordingSink::on_ts_connect_confirm(t, data, result);
    }
    void on_ts_disconnect_indication(int reason) override
    {
        TS_FUZZ_CHECK(reason == T120_REASON_PROTOCOL_ERROR || reason == T120_REASON_DISCONNECTED);
        TS_FUZZ_CHECK(++disconnects == 1);
    }
    void on_ts_data_indication(TBuffer* data) override
    {
        TS_FUZZ_CHECK(!disconnects && data->Size() > 0 && data->Size() <= max_unit);
    }
    void on_timer(unsigned, unsigned) override { TS_FUZZ_CHECK(!"no user timer was set"); }

    uint32_t max_unit;
    int disconnects = 0;
};

// Answers each connection's one connect indication with its sink (unless
// `accept` is off, leaving the transport waiting above).
class FuzzHost final : public NotifyHost, public TS_Provider_Sink {
public:
    explicit FuzzHost(uint32_t max_unit) : NotifyHost(100), sink(max_unit) {}

    TS_Provider_Sink* GetProviderSink() override { return this; }
    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer*) override
    {
        TS_FUZZ_CHECK(!transport);
        transport = t;
        if (accept)
            t->connect_response(&sink, nullptr, 0);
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
// is armed, with the notify queue run after each, until the transport ends
// or a round finds nothing more to read.
inline void Pump(FuzzHost& host, FakeChannel& ch, TS_TransportBase* t)
{
    const size_t n = ch.Unread();
    for (size_t i = 0; i <= n + 2 && t->GetState() != TS_STATE_CLOSED; i++) {
        const size_t before = ch.Unread();
        t->OnChannelReadable();
        host.RunAll();
        ch.Fire(TS_TIMER_READ_RETRY, t);
        host.RunAll();
        if (before == 0 && ch.Unread() == 0)
            break;
    }
}

// The peer has closed: the transport must have ended. Whoever owns it above
// gives it up; then it must be released exactly once, its channel destroyed
// once, and no reference left behind. Drops the caller's own reference `t`.
inline void Finish(FuzzHost& host, FakeChannel& ch, TS_TransportBase* t)
{
    TS_FUZZ_CHECK(t->GetState() == TS_STATE_CLOSED);
    if (host.sink.transport)
        host.sink.transport->destroy();
    else if (host.transport)
        host.transport->destroy();
    host.RunAll();
    TS_FUZZ_CHECK(t->GetRefCount() == 1);
    TS_FUZZ_CHECK(ch.destroyed == 1);
    TS_FUZZ_CHECK(host.sink.refs == 1);
    t->ReleaseRef();
    TS_FUZZ_CHECK(host.refs == 1);
}

} // namespace ts_fuzz
