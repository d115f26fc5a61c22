// Fuzz entry point: the WebSocket frame reader and the WebSocket transport,
// on either side, fed arbitrary bytes in arbitrary read sizes over a
// channel that may block, fail and close.
//
// Input: byte 0 picks the read size (0: as much as asked), byte 1 the input
// bound (bits 0-1), whether the peer's connect request is accepted (bit 2),
// whether a script byte follows (bit 3, ts_fuzz_kit.h: sends from above, a
// blocked socket, a write error, every timer fired) and the side (bit 4:
// calling, which masks what it sends, reads the connect confirm and takes
// the keep-alive announcement); the rest is what the peer sends, after
// which it closes the connection.
//
// Whatever arrives, the transport may only deliver units within the bound,
// and only once connected, then end with the protocol-error or the
// disconnect reason (or what the script's faults explain), and it is
// released exactly once (ts_fuzz_kit.h). Anything else traps.
#include <cstdint>

#include "TS_WebSocket.h"
#include "ts_fuzz_kit.h"

namespace {

using namespace ts_fuzz;

const uint32_t kBounds[4] = {65536, 1000, 200000, 104857600};

void FuzzTransport(const uint8_t* d, size_t n, int chunk, uint32_t bound, bool accept, bool calling,
                   const Script& script)
{
    FuzzHost host(bound, script);
    host.settings.max_buffer_in = bound;
    host.settings.queue_size_in = 16;
    host.settings.keep_alive_interval = script.fire_timers && !calling ? 2 : 0;
    host.settings.keep_alive_timeout = 1;
    host.accept = accept;
    FakeChannel ch;
    ch.read_chunk = chunk;
    Apply(ch, script);
    Feed(ch, d, n);
    TS_WebSocket* t;
    if (calling) {
        rp<TBuffer> request(ts_test::MakeBuffer("CR"));
        t = new TS_WebSocket(&host, true, request);
        t->SetSink(&host.sink);
    } else {
        t = new TS_WebSocket(&host, false, nullptr);
    }
    t->AddRef();  // ours, to look at the state to the end
    t->OnChannelSinkChanged(&ch, NS_SINK_CHANGED_NEW_OWNER);
    host.RunAll();
    Pump(host, ch, t, script);
    Close(host, ch, t, script);
    Finish(host, ch, t);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int chunk = data[0];
    const uint32_t bound = kBounds[data[1] & 3];
    const bool accept = (data[1] & 4) != 0;
    const bool calling = (data[1] & 16) != 0;
    size_t at = 2;
    Script script;
    if ((data[1] & 8) && size > 2)
        script = Script(data[at++]);
    TS_WebSocket_Reader reader(bound);
    DriveReader(reader, data + at, size - at, chunk, bound);
    FuzzTransport(data + at, size - at, chunk, bound, accept, calling, script);
    return 0;
}
