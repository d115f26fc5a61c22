// Fuzz entry point: the WebSocket frame reader and the answering-side
// WebSocket transport fed arbitrary bytes in arbitrary read sizes.
//
// Input: byte 0 picks the read size (0: as much as asked), byte 1 the input
// bound (bits 0-1) and whether the peer's connect request is accepted
// (bit 2); the rest is what the peer sends, after which it closes the
// connection.
//
// Whatever arrives, the transport may only deliver units within the bound,
// then end with the protocol-error or the disconnect reason, and it is
// released exactly once (ts_fuzz_kit.h). Anything else traps.
#include <cstdint>

#include "TS_WebSocket.h"
#include "ts_fuzz_kit.h"

namespace {

using namespace ts_fuzz;

const uint32_t kBounds[4] = {65536, 1000, 200000, 104857600};

void FuzzTransport(const uint8_t* d, size_t n, int chunk, uint32_t bound, bool accept)
{
    FuzzHost host(bound);
    host.settings.max_buffer_in = bound;
    host.settings.queue_size_in = 16;
    host.accept = accept;
    FakeChannel ch;
    ch.read_chunk = chunk;
    Feed(ch, d, n);
    TS_WebSocket* t = new TS_WebSocket(&host, false, nullptr);
    t->AddRef();  // ours, to look at the state to the end
    t->OnChannelSinkChanged(&ch, NS_SINK_CHANGED_NEW_OWNER);
    host.RunAll();
    Pump(host, ch, t);
    // Then the peer closes.
    ch.peer_closed = true;
    Pump(host, ch, t);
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
    TS_WebSocket_Reader reader(bound);
    DriveReader(reader, data + 2, size - 2, chunk, bound);
    FuzzTransport(data + 2, size - 2, chunk, bound, accept);
    return 0;
}
