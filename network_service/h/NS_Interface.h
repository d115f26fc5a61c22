// Public interface of the network service library (libnetsvc.so).
//
// A provider listens on IPv4 TCP addresses, opens outgoing TCP connections
// (directly or through an HTTP, SOCKS4 or SOCKS5 proxy) and hands every
// connection to its user as a channel. Calls go down through the _SAP
// interfaces; events come up through the _Sink interfaces, on the library's
// own threads:
//  - every channel callback (connect confirm, readable, writable, timer, sink
//    change, closed) runs on the channel's I/O thread, one at a time per
//    channel, and no lock of the library that another call needs is held
//    while it runs: the I/O thread does not hold its own lock across
//    callbacks. A callback may therefore, from inside it, connect, place or
//    hand over a channel, send, set or kill timers and destroy channels (its
//    own or others, on any thread), and a thread that holds the sink's own
//    lock may do the same while the I/O thread waits for that lock in a
//    callback: no call of the library waits for an I/O thread's callbacks.
//    A sink takes its own lock inside its callbacks;
//  - the provider sink's connect indication runs on the listener thread that
//    accepted the connection, before the channel's socket is watched: no
//    event of the channel comes before it returns (a timer set inside it
//    fires after it);
//  - the one thing that does wait for the library's threads is the
//    provider's Destroy (it joins them): never call it from inside a callback
//    of that provider, nor while holding a lock that its callbacks take;
//  - name resolution and a proxy exchange of ConnectRequest run on the
//    calling thread without any lock of the library, so they hold up only the
//    caller (and whatever locks the caller holds meanwhile).
//
// Every record and interface here crosses the library boundary: callers
// include this one declaration and pass sizeof of its records where a size is
// asked for.
#pragma once

#include <cstdint>

#include "TDebug.h" // TDebugSettings
#include "TDefs.h"  // T_EXPORT_C

// ---------------------------------------------------------------------------
// Result codes of every operation of the library.
enum NS_Result : int32_t {
    NS_RESULT_SUCCESS = 0,
    NS_RESULT_FAILURE = -1,      // system: memory, socket, bind, listen, thread
                                 // start, name resolution, connect or proxy
    NS_RESULT_NOT_FOUND = 1,     // listener, timer
    NS_RESULT_EXISTS = 2,        // listener on the same address, timer id
    NS_RESULT_UNSUPPORTED = 3,   // address family, option, reading options
    NS_RESULT_BUSY = 4,          // every I/O thread full; listener in use
    NS_RESULT_OUT_OF_RANGE = 5,  // option value, timer interval
    NS_RESULT_WRONG_STATE = 6,   // channel has a socket, is dead, has none
    NS_RESULT_BAD_ARGUMENT = 7,  // null pointer, wrong record or value size
};

// ---------------------------------------------------------------------------
// Addresses.

// The only family the library serves.
enum NS_Address_Family : int32_t {
    NS_AF_INET_TCP = 0,
};

enum NS_Proxy_Kind : int32_t {
    NS_PROXY_NONE = 0,
    NS_PROXY_HTTP = 1,   // HTTP CONNECT
    NS_PROXY_SOCKS4 = 2,
    NS_PROXY_SOCKS5 = 3,
};

// A proxy to open the connection through. Texts are NUL-terminated; they are
// read only during ConnectRequest.
struct NS_Proxy_Info {
    int32_t kind;          // NS_Proxy_Kind; any other value fails the connect
    const char* host;      // the proxy's dotted address or name
    uint32_t port;         // host byte order, low 16 bits used
    const char* user;      // may be null or empty
    const char* password;  // may be null
};

// The address record of ListenStart, ListenStop and ConnectRequest, passed
// by pointer with sizeof(NS_Inet_Address); any other size is refused (7).
struct NS_Inet_Address {
    const char* host;      // dotted IPv4 address or host name; null listens
                           // on every local address
    uint32_t port;         // host byte order, low 16 bits used
    NS_Proxy_Info* proxy;  // null for a direct connection (connect only)
};

// ---------------------------------------------------------------------------
// Provider options: SetOption(name, &value, sizeof(int32_t)) with a 32-bit
// value, except NS_OPT_DEBUG_SETTINGS, which takes a TDebugSettings record
// with sizeof(TDebugSettings). Options cannot be read back.
enum NS_Option_Name : int32_t {
    NS_OPT_MAX_CHANNELS_PER_THREAD = 0,  // channels one I/O thread serves
    NS_OPT_MAX_THREADS = 1,              // I/O threads of one provider
    NS_OPT_INIT_THREADS = 2,             // stored only
    NS_OPT_STORED_3 = 3,                 // stored only
    NS_OPT_STORED_4 = 4,                 // stored only
    NS_OPT_CHANNEL_KIND = 5,             // only 0 (plain TCP)
    NS_OPT_DEBUG_SETTINGS = 6,           // the library's debug log; the
                                         // record is applied and 3 returned
    NS_OPT_STACK_SIZE_THREAD = 7,        // I/O thread stack size, bytes
};

// Defaults and accepted ranges (inclusive).
constexpr int32_t NS_DEFAULT_MAX_CHANNELS_PER_THREAD = 600;
constexpr int32_t NS_MIN_MAX_CHANNELS_PER_THREAD = 1;
constexpr int32_t NS_MAX_MAX_CHANNELS_PER_THREAD = 1023;

constexpr int32_t NS_DEFAULT_MAX_THREADS = 100;
constexpr int32_t NS_MIN_MAX_THREADS = 1;
constexpr int32_t NS_MAX_MAX_THREADS = 2000;

// The upper bound of NS_OPT_INIT_THREADS is the current NS_OPT_MAX_THREADS.
constexpr int32_t NS_DEFAULT_INIT_THREADS = 0;
constexpr int32_t NS_MIN_INIT_THREADS = 0;

constexpr int32_t NS_DEFAULT_STORED_OPTION = 1;  // options 3 and 4
constexpr int32_t NS_MIN_STORED_OPTION = 1;
constexpr int32_t NS_MAX_STORED_OPTION = 1000;

constexpr int32_t NS_CHANNEL_KIND_TCP = 0;  // the only accepted kind

constexpr int32_t NS_DEFAULT_STACK_SIZE_THREAD = 32768;
constexpr int32_t NS_MIN_STACK_SIZE_THREAD = 10240;
constexpr int32_t NS_MAX_STACK_SIZE_THREAD = 2097152;

// ---------------------------------------------------------------------------
// Channels.

// Timer ids 0 and 1 belong to the channel itself (connect time-out, sink
// change); users of a channel set other ids.
constexpr uint32_t NS_TIMER_CONNECT = 0;
constexpr uint32_t NS_TIMER_SINK_CHANGE = 1;
constexpr uint32_t NS_TIMER_FIRST_USER_ID = 2;

// One range of channel timer ids per layer, so that a channel handed from
// one layer to the next never meets the other's ids (inclusive bounds).
constexpr uint32_t NS_TIMER_CHANNEL_FIRST = 0;     // the channel's own
constexpr uint32_t NS_TIMER_CHANNEL_LAST = 1;
constexpr uint32_t NS_TIMER_WEB_FIRST = 10;        // a web server connection
constexpr uint32_t NS_TIMER_WEB_LAST = 19;         // (IWebTransport)
constexpr uint32_t NS_TIMER_TRANSPORT_FIRST = 20;  // the transport service
constexpr uint32_t NS_TIMER_TRANSPORT_LAST = 99;
constexpr uint32_t NS_TIMER_UPPER_FIRST = 101;     // the layers above it, through
                                                   // the transport's set_timer

// Longest timer interval, one day.
constexpr uint32_t NS_TIMER_MAX_INTERVAL = 86400000u;
// A timer count that fires until the timer is killed.
constexpr uint32_t NS_TIMER_ENDLESS = 0xFFFFFFFFu;

// The error of a failed OnChannelConnectConfirm(null, error).
constexpr int NS_CONNECT_ERROR_TIMEOUT = 1;  // not connected within the limit
constexpr int NS_CONNECT_ERROR_FAILED = 2;   // refused, unreachable, reset, or the
                                             // provider stopped before it completed

// The action of OnChannelSinkChanged.
constexpr int NS_SINK_CHANGED_NEW_OWNER = 0;  // to the new sink: it is yours
constexpr int NS_SINK_CHANGED_HANDED_ON = 1;  // to the old sink: forget it

// The reason of OnChannelClosed: the channel's I/O thread ended (the
// provider is being destroyed), or for a pending sink, the channel was
// destroyed before the hand-over.
constexpr int NS_CLOSE_REASON_ENDED = 3;

class NS_Channel_Sink;

// One TCP connection. Operations may be called from any thread. The
// creator's reference belongs to the sink side (the receiver of the connect
// confirm or connect indication) and passes on with a sink change; it is
// ended with Destroy, after which the pointer must not be used.
class NS_Channel_SAP {
public:
    // Removes the channel's timers, closes its socket and drops the caller's
    // reference. Called inside one of its callbacks, no further callback of
    // the channel follows. Called on another thread, a callback that the I/O
    // thread is starting at that moment may still run (the sink's own lock
    // orders the two); none starts after it. Returns 0.
    virtual int Destroy() = 0;
    // Marks the peer as misbehaving; kept for the protocol layers, does
    // nothing. Returns 0.
    virtual int PutinBlackList() = 0;
    // Closes the connection now; no callback follows, the object stays
    // until Destroy. Returns 0.
    virtual int Disconnect() = 0;
    // Non-blocking send. Returns the bytes taken: all; fewer (one
    // OnChannelWritable follows when the socket drains); 0 when the socket
    // would block (OnChannelWritable follows); negative on an error or
    // without socket.
    virtual int SendData(const char* data, int length) = 0;
    // Non-blocking receive. Returns the bytes read; when fewer than size
    // arrive (0 when nothing is waiting), one OnChannelReadable follows when
    // more comes; exactly size means read again. -1 when the peer closed,
    // on an error, or without socket.
    virtual int ReadData(char* buffer, int size) = 0;
    // Fires first after interval_ms; count 0 fires once, n fires n+1 times,
    // NS_TIMER_ENDLESS until killed. 6 dead channel, 5 interval over
    // NS_TIMER_MAX_INTERVAL, 2 id already set on this channel, -1 no memory.
    virtual int SetTimer(uint32_t id, uint32_t interval_ms, uint32_t count) = 0;
    // 0, or 1 when this channel has no timer with that id.
    virtual int KillTimer(uint32_t id) = 0;
    // The peer's IPv4 socket address; *length holds the buffer size on entry
    // and the address length on return. 6 without socket, -1 on failure,
    // 7 on a null argument.
    virtual int GetPeerName(void* address, int* length) = 0;
    // Hands the channel to another sink on its I/O thread: the old sink
    // gets OnChannelSinkChanged(channel, 1), then the new one
    // OnChannelSinkChanged(channel, 0). 7 null sink; 2 a change is already
    // pending (that one still takes effect); 6 dead channel.
    virtual int ChangeSinkRequest(NS_Channel_Sink* sink) = 0;

protected:
    ~NS_Channel_SAP() = default;
};

// The events of one channel, on its I/O thread. The channel holds one
// reference on its sink and one on its pending sink (AddRef when set,
// ReleaseRef when replaced or when the channel goes).
class NS_Channel_Sink {
public:
    // The outgoing connect completed: channel non-null and error 0 (the sink
    // now owns the creator's reference), or failed: channel null and error
    // NS_CONNECT_ERROR_TIMEOUT or NS_CONNECT_ERROR_FAILED (the channel is
    // gone).
    virtual void OnChannelConnectConfirm(NS_Channel_SAP* channel, int error)
    {
        (void)channel;
        (void)error;
    }
    // NS_SINK_CHANGED_HANDED_ON to the old sink (forget the channel, do not
    // destroy it), NS_SINK_CHANGED_NEW_OWNER to the new one (the channel and
    // its creator's reference are now yours).
    virtual void OnChannelSinkChanged(NS_Channel_SAP* channel, int action)
    {
        (void)channel;
        (void)action;
    }
    // Data arrived or the peer closed: read until ReadData returns less than
    // asked.
    virtual void OnChannelReadable() = 0;
    // The socket takes more data after a short send.
    virtual void OnChannelWritable() = 0;
    // A user timer fired; count is the number of firings still due after
    // this one (0 for the last, NS_TIMER_ENDLESS for an endless timer).
    virtual void OnChannelTimer(uint32_t id, uint32_t count) = 0;
    // NS_CLOSE_REASON_ENDED: the provider stopped the channel's I/O thread,
    // or (to a pending sink) the channel went before the hand-over.
    virtual void OnChannelClosed(int reason) = 0;
    virtual void AddRef() = 0;
    virtual void ReleaseRef() = 0;

protected:
    ~NS_Channel_Sink() = default;
};

// The provider's upward interface; the provider does not count it.
class NS_Provider_Sink {
public:
    // An accepted connection, on the listener thread. Store the sink that is
    // to serve the channel in *sink (the channel takes its own reference),
    // or leave it null to have the connection closed. The channel arrives
    // connected; its creator's reference is the callee's.
    virtual void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) = 0;

protected:
    ~NS_Provider_Sink() = default;
};

class NS_Provider_SAP {
public:
    // Stops every listener and I/O thread (channels still open get
    // OnChannelClosed(3)) and drops the creator's reference. After it
    // returns no thread of the provider runs and no sink is called. Must not
    // be called from a callback of this provider.
    virtual int Destroy() = 0;
    // Family other than 0: 3; size other than sizeof(NS_Inet_Address): 7;
    // same address and port already listened on: 2; provider destroyed: 6;
    // system failure: -1.
    virtual int ListenStart(NS_Address_Family family, const void* address, int size) = 0;
    // Family other than 0: 1; wrong size: 7; no such listener: 1.
    virtual int ListenStop(NS_Address_Family family, const void* address, int size) = 0;
    // Opens an outgoing connection. 0: the result arrives later as the
    // sink's OnChannelConnectConfirm on an I/O thread. Any other result: the
    // sink hears nothing (7 null sink or wrong size, 3 family, 4 every I/O
    // thread full, 5 timeout over NS_TIMER_MAX_INTERVAL, 6 provider
    // destroyed, -1 failure). A proxy exchange runs on the calling thread.
    virtual int ConnectRequest(NS_Address_Family family, const void* address, int size,
                               NS_Channel_Sink* sink, uint32_t timeout_ms) = 0;
    // 7 null value or wrong size, 5 value out of range, 3 unknown option or
    // a channel kind other than 0 (and always for NS_OPT_DEBUG_SETTINGS,
    // which is still applied).
    virtual int SetOption(const NS_Option_Name& name, const void* value, int size) = 0;
    // Always 3.
    virtual int GetOption(const NS_Option_Name& name, void* value, int& size) = 0;

protected:
    ~NS_Provider_SAP() = default;
};

// ---------------------------------------------------------------------------
// The library's one export. Either argument null: 7. Otherwise a new
// provider in *out and 0 (-1 when it cannot be made); the caller ends it with
// Destroy.
T_EXPORT_C int NS_CreateProvider(NS_Provider_SAP** out, NS_Provider_Sink* sink);

// For loaders (TModule): the library file and the symbol to look up.
typedef int (*NS_CreateProvider_Func)(NS_Provider_SAP** out, NS_Provider_Sink* sink);
#define NS_LIBRARY_NAME "libnetsvc.so"
#define NS_CREATE_PROVIDER_SYMBOL "NS_CreateProvider"
