// The transport service's public interfaces: what the MCS layer calls
// (TS_Provider_SAP, TS_Transport_SAP) and what it implements to hear back
// (TS_Provider_Sink, TS_Transport_Sink), plus the address and parameter
// records that the protocol layers share.
//
// Threads: every sink callback runs on a dispatch thread (a thread inside
// dispatch_events), never on a network I/O thread, and never with a lock of
// the transport held: from inside any callback the callee may connect, send,
// answer, set timers and destroy transports (the provider's destroy
// excepted). Results are the codes of T120_Result.h; 0 is success.
#pragma once

#include <cstdint>

#include "T120_Result.h"

class TBuffer;
class TS_Transport_SAP;
class TS_Transport_Sink;

// A host text and a port: the address that connect and listen requests of
// the transport, MCS and conference control layers take.
struct T_INET_ADDR {
    char* host;   // dotted IPv4 address or host name
    int32_t port; // host byte order
};

// The settings lookup every protocol provider reads while it is created.
// Implemented by the application; providers keep no pointer to it.
class T_Provider_Parameter {
public:
    // 0 with *value pointing to text owned by the implementation, or
    // T120_RESULT_NOT_FOUND.
    virtual int GetParameterString(const char* key, const char** value) const = 0;
    // 0 with the number, or T120_RESULT_NOT_FOUND.
    virtual int GetParameterUlong(const char* key, uint32_t* value) const = 0;

protected:
    ~T_Provider_Parameter() = default;
};

// How dispatch_events runs the notify queue.
enum Dispatch_Method : int {
    // The caller's thread runs the dispatch loop until the notify queue is
    // closed, then waits until every other dispatch loop has left.
    DISPATCH_IN_CALLER = 0,
    // Start `count` (1..100000) dispatch threads and return.
    DISPATCH_THREADS = 2,
};

// Events of 100 and above are the upper layers' own (post_event).
enum { TS_EVENT_USER_FIRST = 100 };

// Implemented by the MCS provider.
class TS_Provider_Sink {
public:
    // A peer sent a connect request. `user_data` is its payload (the
    // transport keeps its reference; AddRef what you keep). The creator's
    // reference of `transport` now belongs to the callee, which answers with
    // connect_response or ends the transport with destroy.
    virtual void on_ts_connect_indication(TS_Transport_SAP* transport, TBuffer* user_data) = 0;
    // An event posted with post_event, data as given.
    virtual void on_event(int event, void* data) = 0;

protected:
    ~TS_Provider_Sink() = default;
};

class TS_Provider_SAP {
public:
    // Stops the network provider, closes the notify queue, runs what is
    // left on the calling thread and drops the creator's reference. Never
    // from a dispatch thread.
    virtual int destroy() = 0;
    virtual int listen_request(T_INET_ADDR* address, bool stop) = 0;
    // `web_transport` is the web server's IWebTransport of a connection that
    // asked for a WebSocket upgrade; `flag` comes back from get_peer_name.
    virtual int handle_web_connection(void* web_transport, int flag) = 0;
    // The outcome reaches `sink` later as on_ts_connect_confirm. The
    // transport AddRefs `user_data` and sends it with the connect request.
    virtual int connect_request(const T_INET_ADDR* address, TS_Transport_Sink* sink,
                                TBuffer* user_data) = 0;
    virtual int dispatch_events(Dispatch_Method method, uint32_t count) = 0;
    // event >= 100; 0, T120_RESULT_OUT_OF_RANGE, or -1 when the queue is full.
    virtual int post_event(int event, void* data) = 0;

protected:
    ~TS_Provider_SAP() = default;
};

// Implemented by the MCS connection. Counted: a transport holds a reference
// on its sink from SetSink/connect_response until it is replaced or the
// transport ends.
class TS_Transport_Sink {
public:
    // Result 0: `transport` is connected, its creator's reference now
    // belongs to the sink, `user_data` is the peer's confirm payload.
    // Otherwise a TS_CONNECT_* result with a null transport; the transport
    // has ended itself.
    virtual void on_ts_connect_confirm(TS_Transport_SAP* transport, TBuffer* user_data, int result) = 0;
    // The connection ended; the sink ends the transport with destroy.
    virtual void on_ts_disconnect_indication(int reason) = 0;
    // One received data unit; the transport releases its own reference after
    // the call.
    virtual void on_ts_data_indication(TBuffer* data) = 0;
    // A user timer (id >= 101) fired; `count` firings are still due.
    virtual void on_timer(unsigned id, unsigned count) = 0;
    virtual void AddRef() = 0;
    virtual void ReleaseRef() = 0;

protected:
    ~TS_Transport_Sink() = default;
};

// Output priorities: 0 is sent first; anything outside 0..3 counts as 3.
enum { TS_PRIORITY_TOP = 0, TS_PRIORITY_LOWEST = 3, TS_PRIORITY_COUNT = 4 };

// First timer id the layers above may use with set_timer.
enum { TS_USER_TIMER_FIRST = 101 };

class TS_Transport_SAP {
public:
    // Ends the transport, after the pending output when there is some
    // (T120_RESULT_PENDING). The sink hears nothing more once it returns:
    // called outside any transport callback, it waits for a callback of
    // this transport that another dispatch thread is making (so do not call
    // it then while holding a lock that the sink's callbacks take); called
    // from inside a callback it does not wait, and such a callback may
    // still be finishing on another thread.
    virtual int destroy() = 0;
    // Sends a disconnect; with output pending it waits for it
    // (T120_RESULT_PENDING). The reason is reported to the sink.
    virtual int disconnect_request(int reason) = 0;
    // Answers a connect indication; a non-zero `reject` refuses it.
    virtual int connect_response(TS_Transport_Sink* sink, TBuffer* user_data, int reject) = 0;
    virtual int set_timer(unsigned id, unsigned interval_ms, unsigned count) = 0;
    // No firing of `id` is delivered after it returns; it waits for one
    // being delivered on another thread as destroy does.
    virtual int kill_timer(unsigned id) = 0;
    // A null `address` stores the connection flag in `length`; otherwise the
    // peer's socket address (`length` in: buffer size, out: address size).
    virtual int get_peer_name(void* address, int& length) = 0;
    virtual int send_data_request(const char* data, unsigned int length, int priority) = 0;
    // The transport AddRefs what it keeps; the caller keeps its reference.
    virtual int send_data_request(TBuffer* buffer, int priority) = 0;
    // One data unit made of `header` (1 to 16 bytes) followed by `data`, for
    // data that others also hold: neither buffer is written into nor copied
    // (a header that cannot go into shared headroom goes in front instead),
    // and the peer receives the same bytes as from one buffer holding both.
    // The transport AddRefs what it keeps; the caller keeps its references.
    virtual int send_data_request(TBuffer* header, TBuffer* data, int priority) = 0;

protected:
    ~TS_Transport_SAP() = default;
};

// Creates the transport provider (loads the network service library).
// `parameters` may be null (every setting keeps its default).
int create_ts_provider(TS_Provider_SAP** out, TS_Provider_Sink* sink, T_Provider_Parameter* parameters);
