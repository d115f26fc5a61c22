// Fuzz entry point: the calling side of the WebSocket transport from the
// start, the connector's reading of the upgrade answer included. The
// connector sends its upgrade request, reads the peer's answer (split
// across reads as the read size says), hands the channel to its transport
// on a valid answer, and the transport then sends its connect request and
// reads the rest as frames.
//
// Input: byte 0 bits 0-3 the read size (0: as much as asked), bit 4 fires
// the answer timer before the answer is read to its end, bit 5 says that a
// script byte follows (ts_fuzz_kit.h); the rest is what the peer sends,
// where every "$ACC" stands for the accept value of the request's key
// (random, so the fuzzer could not guess it).
//
// Whatever arrives: the sink hears one connect result (failed, I/O error,
// refused, or connected), data only once connected, one end; the connector
// and the transport are released exactly once and the channel destroyed
// once. CheckAnswer, fed the same bytes, stays within them, and passes
// every answer that was handed over.
#include <cstdint>
#include <string>

#include "TS_WebSocket.h"
#include "TS_WebSocketConnector.h"
#include "ts_fuzz_kit.h"

namespace {

using namespace ts_fuzz;

std::string WithAccept(const uint8_t* d, size_t n, const char* accept)
{
    std::string in(reinterpret_cast<const char*>(d), n);
    std::string out;
    for (size_t i = 0; i < in.size();) {
        if (in.compare(i, 4, "$ACC") == 0) {
            out += accept;
            i += 4;
        } else {
            out += in[i++];
        }
    }
    return out;
}

void FuzzConnect(const uint8_t* d, size_t n, int chunk, bool answer_timeout, const Script& script)
{
    FuzzHost host(TS_WebSocket::MAX_MESSAGE, script);
    host.settings.queue_size_in = 16;
    host.sink.may_fail = true;
    FakeChannel ch;
    ch.read_chunk = chunk;
    ch.take_sink_change = true;
    Apply(ch, script);
    rp<TBuffer> request(ts_test::MakeBuffer("CR"));
    TS_WebSocket_Connector* c = TS_WebSocket_Connector::Create(&host, "peer.example", 80, request, &host.sink);
    if (!c)
        return;  // no random key
    c->AddRef();  // ours, to check the release
    TS_WebSocket* t = c->GetTransport();
    t->AddRef();
    c->OnChannelConnectConfirm(&ch, 0);
    // A blocked socket takes the request in pieces, before the answer comes.
    const size_t whole = c->GetRequest().size();
    for (int i = 0; i < 1024 && script.blocked && script.budget > 0 && ch.sent.size() < whole; i++) {
        ch.send_budget += script.budget;
        c->OnChannelWritable();
    }
    TS_FUZZ_CHECK(ch.TakeSent().size() <= whole);

    const std::string answer = WithAccept(d, n, c->GetExpectedAccept());
    const int check = TS_WebSocket_Connector::CheckAnswer(answer.data(), answer.size(), c->GetExpectedAccept());
    TS_FUZZ_CHECK(check >= 0);
    ch.Feed(answer);
    // The connector's reads: one readable event per round while bytes come,
    // the socket draining as the script says.
    for (size_t i = 0; i <= answer.size() + 2 && !ch.pending_sink; i++) {
        if (script.blocked) {
            ch.send_budget += script.budget;
            c->OnChannelWritable();
        }
        if (answer_timeout && i == 1)
            ch.Fire(TS_WebSocket_Connector::TIMER_ANSWER, c);
        const size_t before = ch.Unread();
        c->OnChannelReadable();
        host.RunAll();
        if (before == 0)
            break;
    }
    if (!ch.pending_sink) {
        // No valid answer yet: the peer closes, or its time is up.
        ch.peer_closed = true;
        c->OnChannelReadable();
        ch.Fire(TS_WebSocket_Connector::TIMER_ANSWER, c);
        c->OnChannelClosed(NS_CLOSE_REASON_ENDED);
    } else {
        // The hand-over, as the I/O thread plays it.
        TS_FUZZ_CHECK(ch.pending_sink == t);
        TS_FUZZ_CHECK(check == TS_WebSocket_Connector::ANSWER_OK);
        ch.pending_sink = nullptr;
        c->OnChannelSinkChanged(&ch, NS_SINK_CHANGED_HANDED_ON);
        t->OnChannelSinkChanged(&ch, NS_SINK_CHANGED_NEW_OWNER);
    }
    host.RunAll();
    Pump(host, ch, t, script);
    Close(host, ch, t, script);
    TS_FUZZ_CHECK(host.sink.confirmed);
    TS_FUZZ_CHECK(c->GetRefCount() == 1);
    c->ReleaseRef();
    Finish(host, ch, t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int chunk = data[0] & 15;
    const bool answer_timeout = (data[0] & 16) != 0;
    size_t at = 1;
    Script script;
    if ((data[0] & 32) && size > 1)
        script = Script(data[at++]);
    FuzzConnect(data + at, size - at, chunk, answer_timeout, script);
    return 0;
}
