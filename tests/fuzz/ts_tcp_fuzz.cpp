// Fuzz entry point: the TCP PDU reader and the TCP transport fed arbitrary
// peer bytes in arbitrary read sizes, from each starting state, on both
// sides, over a channel that may block, fail and close.
//
// Input: byte 0 bits 0-1 pick the start (0 answering before the connect
// request, 1 answering and accepted, 2 calling and connected, 3 calling
// waiting for the confirm), bit 2 makes the calling side use version 3,
// bit 3 says that a script byte follows (ts_fuzz_kit.h: sends from above,
// a blocked socket, a write error, every timer fired), bits 4-7 the read
// size (0: as much as asked); the rest is what the peer sends, after which
// it closes the connection.
//
// Whatever arrives, the transport may only deliver data units, and only
// once connected, then end with the protocol-error reason (or the
// disconnect reason when the peer sent a disconnect, or what the script's
// faults explain); a connect can only end with its I/O-error or refused
// result; and the transport is released exactly once (ts_fuzz_kit.h).
// Anything else traps.
#include <cstdint>

#include "TS_TcpTransport.h"
#include "ts_fuzz_kit.h"

namespace {

using namespace ts_fuzz;

// Brings the transport to its starting state with clean bytes, read whole.
void Prime(FuzzHost& host, FakeChannel& ch, TS_Transport* t, const std::string& bytes)
{
    const int chunk = ch.read_chunk;
    ch.read_chunk = 0;
    ch.Feed(bytes);
    t->OnChannelReadable();
    host.RunAll();
    ch.read_chunk = chunk;
}

void FuzzTransport(const uint8_t* d, size_t n, int chunk, int start, bool v3, const Script& script)
{
    FuzzHost host(TS_TCP_MAX_BODY, script);
    host.settings.queue_size_in = 16;
    host.settings.tpkt_version = v3 ? 3 : 10;
    host.settings.keep_alive_interval = script.fire_timers ? 1 : 0;
    FakeChannel ch;
    ch.read_chunk = chunk;
    TS_Transport* t = nullptr;

    if (start <= 1) {
        t = TS_Transport::CreateAnswering(&host, &ch);
        TS_FUZZ_CHECK(t);
        if (start == 1)
            Prime(host, ch, t, ts_test::Pdu10(TS_TPDU_CONNECT_REQUEST, ""));
    } else {
        TS_FUZZ_CHECK(TS_Transport::CreateCalling(&host, &host.sink, nullptr, &t) == 0);
        t->OnChannelConnectConfirm(&ch, 0);
        if (start == 2)
            Prime(host, ch, t,
                  v3 ? ts_test::Pdu3(ts_test::kX224CC, "") : ts_test::Pdu10(TS_TPDU_CONNECT_CONFIRM, ""));
    }
    t->AddRef();  // ours, to look at the state to the end

    Apply(ch, script);
    Feed(ch, d, n);
    Pump(host, ch, t, script);
    Close(host, ch, t, script);
    Finish(host, ch, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int start = data[0] & 3;
    const bool v3 = (data[0] & 4) != 0;
    const int chunk = data[0] >> 4;
    size_t at = 1;
    Script script;
    if ((data[0] & 8) && size > 1)
        script = Script(data[at++]);
    TS_Pdu_Reader reader;
    DriveReader(reader, data + at, size - at, chunk, TS_TCP_MAX_BODY);
    FuzzTransport(data + at, size - at, chunk, start, v3, script);
    return 0;
}
