// The transport base: one transport connection, seen by the MCS layer as
// TS_Transport_SAP and by the network service as the NS_Channel_Sink of one
// channel. It owns the state machine, the input queue and the four output
// queues, the transport timers, and the notify bits through which everything
// that must reach the layer above goes from the I/O thread to a dispatch
// thread. It runs the read rounds and the keep-alive checks. The framings
// derive from it (TS_Transport in TS_TcpTransport.h, the WebSocket transport)
// and supply their reader and writer and what each received PDU means.
//
// Threads: the channel's I/O thread (socket callbacks and channel timers) and
// the callers of the service interface both take the transport's recursive
// lock. The I/O thread never calls the layer above: it sets notify bits and
// the transport is queued on the notify queue; Notify() on a dispatch thread
// makes the calls.
//
// Lock rule: no call that can reach the layer above (a sink or provider-sink
// callback, a sink's ReleaseRef) is made while the transport's lock is held.
// The I/O thread holds its own lock while it calls in here, so anything the
// layer above does from inside a callback (connect, send, destroy, placing
// a channel on an I/O thread) must never find this lock taken by the
// waiting thread. With the lock held, the transport calls only channel
// operations that take no I/O-thread lock (send, read, timers, Disconnect,
// Destroy, GetPeerName) and the notify queue.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "NS_Interface.h"
#include "TBuffer.h"
#include "TQueue.h"
#include "TRef.h"
#include "TS_BufferQueue.h"
#include "TS_Interface.h"
#include "TS_TcpFraming.h"
#include "TThread.h"

class TS_TransportBase;

// The transport provider's settings (each a 32-bit value; defaults here,
// ranges checked by the provider when it reads them).
struct TS_Settings {
    uint32_t queue_size_in = 50000;         // input queue length, buffers
    uint32_t queue_size_out = 5000;         // output queue length per priority
    uint32_t max_buffer_in = 104857600;     // input queue byte limit
    uint32_t max_buffer_out = 2097152;      // output queue byte limit per priority
    uint32_t queue_size_notify = 20000;     // notify queue length
    uint32_t connect_timeout = 10000;       // ms
    uint32_t tpkt_version = 11;             // framing of outgoing connections: 3, 10, 11
    uint32_t keep_alive_interval = 0;       // s, 0 = none
    uint32_t keep_alive_timeout = 0;        // s
    uint32_t stack_size_notify = 32768;     // dispatch thread stack, bytes
};

// What a transport needs from its provider. The transport provider
// implements it; tests may supply their own.
class TS_TransportHost : public virtual IRefable {
public:
    virtual TS_Settings& GetSettings() = 0;
    // The layer above that receives connect indications (uncounted).
    virtual TS_Provider_Sink* GetProviderSink() = 0;
    // Adds a reference to the transport and queues it (event 0) for a
    // dispatch thread, which runs its Notify() and drops the reference: 1.
    // Once the host runs no dispatch loop any more (the provider has been
    // destroyed and its queue drained) it takes nothing and returns 0; the
    // transport then runs its notifications itself (see RunRefused). A
    // queue that is open never drops the post (TS_Queue_Notify::PostTransport
    // does not).
    virtual int PostNotify(TS_TransportBase* transport, int event) = 0;

protected:
    ~TS_TransportHost() = default;
};

enum TS_State {
    TS_STATE_CLOSED = 0,
    TS_STATE_DISCONNECT_PENDING = 1,  // graceful disconnect waits for the output (timer 11)
    TS_STATE_DESTROY_PENDING = 2,     // graceful destroy waits for the output (timer 12)
    TS_STATE_CONNECTING = 3,          // calling side: network connect, then the confirm
    TS_STATE_INCOMING = 4,            // answering side: the request, then connect_response
    TS_STATE_CONNECTED = 5,
};

// Who holds the transport's creator's reference.
enum TS_Owner {
    TS_OWNER_SELF = 0,           // the transport: nobody above has been given it yet
    TS_OWNER_ABOVE = 1,          // the layer above (indication delivered, or connect confirmed)
    TS_OWNER_GIVEN_UP = 2,       // given back with destroy; dropped once the transport ends
    TS_OWNER_RELEASING = 3,      // ended by itself: dropped on a dispatch thread
    TS_OWNER_RELEASING_GIVEN_UP = 4,  // ended after destroy: dropped on a dispatch thread
};

// What moves a transport along its lifecycle. The one table of transitions,
// (event, states and owners it may come in, state and owner it leads to),
// is kTransitions in the .cpp; every change of state or owner goes through
// it (TS_TransportBase::Step).
enum TS_Event {
    TS_EV_DELIVERED,           // the indication or a successful confirm reached the layer above
    TS_EV_CONFIRMED,           // calling side: the peer's connect confirm was taken
    TS_EV_CONNECT_FAILED,      // calling side: the connect ended without a connection
    TS_EV_ACCEPTED,            // answering side: connect_response accepted the request
    TS_EV_CLOSE_AFTER_OUTPUT,  // close once a PDU has been written (graceful limit)
    TS_EV_DESTROY,             // destroy: the layer above gives its reference up
    TS_EV_DESTROY_PENDING,     // destroy with output still to write (graceful limit)
    TS_EV_CLOSED,              // the connection ended; the transport lives on
    TS_EV_END,                 // the transport ends: channel gone, reference to drop
};

enum TS_NotifyBit : uint16_t {
    TS_NOTIFY_CONNECT_CONFIRM = 1,
    TS_NOTIFY_CONNECT_INDICATION = 2,
    TS_NOTIFY_DATA = 4,
    TS_NOTIFY_TIMER = 8,
    TS_NOTIFY_DISCONNECT = 16,
    TS_NOTIFY_DESTROY = 32,
};

// Channel timer ids of the transport, in its own range (NS_Interface.h);
// user timers start at TS_USER_TIMER_FIRST.
enum TS_TimerId : uint32_t {
    TS_TIMER_SETUP = NS_TIMER_TRANSPORT_FIRST,  // connect_timeout ms
    TS_TIMER_DISCONNECT,                        // graceful disconnect limit
    TS_TIMER_DESTROY,                           // graceful destroy limit
    TS_TIMER_READ_RETRY,                        // input queue full, or read budget used
    TS_TIMER_KEEPALIVE,                         // keep-alive interval
    TS_TIMER_KEEPALIVE_TIMEOUT,                 // keep-alive time-out
    TS_TIMER_LAST_USED = TS_TIMER_KEEPALIVE_TIMEOUT,
};
static_assert(TS_TIMER_LAST_USED <= NS_TIMER_TRANSPORT_LAST, "transport timer ids leave their range");
static_assert(TS_USER_TIMER_FIRST == NS_TIMER_UPPER_FIRST, "user timers are the upper layers' range");

constexpr uint32_t TS_GRACEFUL_LIMIT_MS = 5000;
constexpr uint32_t TS_READ_RETRY_MS = 20;
constexpr uint32_t TS_MAX_TIMER_INTERVAL = 86400000;
constexpr uint32_t TS_DEFAULT_KEEPALIVE_TIMEOUT = 4;  // s, when the setting is below 1

// What the base asks a framing to put into its writer. Framings may add
// kinds of their own from TS_PDU_FRAMING_FIRST up.
enum TS_PduKind {
    TS_PDU_DATA = TS_TPDU_DATA,
    TS_PDU_CONNECT_REQUEST = TS_TPDU_CONNECT_REQUEST,
    TS_PDU_CONNECT_CONFIRM = TS_TPDU_CONNECT_CONFIRM,
    TS_PDU_DISCONNECT = TS_TPDU_DISCONNECT_REQUEST,
    TS_PDU_KEEPALIVE = 0x100,
    TS_PDU_FRAMING_FIRST = 0x200,
};

// Counted like TSafeRefBase (atomic, 1 at creation, deleted at 0); the count
// is kept here so that the last release deletes through this class.
class TS_TransportBase : public TS_Transport_SAP, public NS_Channel_Sink {
    friend class TS_Queue_Notify;

public:
    // --- TS_Transport_SAP ---
    int destroy() override;
    int disconnect_request(int reason) override;
    int connect_response(TS_Transport_Sink* sink, TBuffer* user_data, int reject) override;
    int set_timer(unsigned id, unsigned interval_ms, unsigned count) override;
    int kill_timer(unsigned id) override;
    int get_peer_name(void* address, int& length) override;
    int send_data_request(const char* data, unsigned int length, int priority) override;
    int send_data_request(TBuffer* buffer, int priority) override;
    int send_data_request(TBuffer* header, TBuffer* data, int priority) override;

    // --- counting (also the NS_Channel_Sink pair) ---
    void AddRef() override;
    void ReleaseRef() override;
    int32_t GetRefCount() const { return refs.load(std::memory_order_relaxed); }

    // --- NS_Channel_Sink (I/O thread) ---
    void OnChannelConnectConfirm(NS_Channel_SAP* channel, int error) override;
    // A read round: up to READ_BUDGET PDUs through the framing's reader and
    // HandlePdu.
    void OnChannelReadable() override;
    void OnChannelWritable() override;
    void OnChannelTimer(uint32_t id, uint32_t count) override;
    void OnChannelClosed(int reason) override;

    // Dispatch thread: delivers what the notify bits say (see the .cpp).
    void Notify();

    // Callbacks in flight: destroy() and kill_timer() called on a thread
    // that is not itself inside a callback of a transport wait until a
    // callback of this transport that another thread is running (for
    // kill_timer: delivering that timer) has returned. So once they return,
    // the sink hears nothing more (destroy) or nothing more of that timer
    // (kill_timer). Called from inside a callback (of any transport) they do
    // not wait, so that two dispatch threads ending each other's transports
    // cannot deadlock; a callback of this transport running on another
    // thread at that moment may still be finishing (it holds its own
    // reference on the sink). Do not call them, from outside a callback,
    // while holding a lock that the sink's callbacks take.

    // The sink (counted): the calling side's at creation, the answering
    // side's through connect_response.
    void SetSink(TS_Transport_Sink* sink);
    void SetFlag(int flag);

    int GetState();
    int GetOwner();
    // Events that came in a state or with an owner the table has no row for
    // (all transports of the process; each is logged). Tests expect none.
    static int GetIllegalTransitions();
    int GetVersion() const { return version; }
    // A connect request has been taken (answering side).
    bool ConnectIndicated() const { return connect_indicated; }
    TS_TransportHost* GetHost() const { return host.GetRef(); }

    // PDUs taken in one readable round before the rest waits for a retry, so
    // that one peer cannot hold its I/O thread.
    enum { READ_BUDGET = 1024 };

protected:
    TS_TransportBase(TS_TransportHost* host, int version);
    virtual ~TS_TransportBase();
    TS_TransportBase(const TS_TransportBase&) = delete;
    TS_TransportBase& operator=(const TS_TransportBase&) = delete;

    // --- what a framing supplies ---
    // Puts a PDU of `kind` carrying `data` (may be NULL) into the writer,
    // which is idle: 1, or 0 when it does not fit the framing.
    virtual int FramePdu(int kind, TBuffer* data) = 0;
    // The largest data unit send_data_request takes.
    virtual uint32_t MaxDataSize() const = 0;
    // The largest payload of a connect request or confirm.
    virtual uint32_t MaxConnectPayload() const = 0;
    // Acts on a PDU the reader returned, taking over the reference to `pdu`
    // (NULL for an empty one); `type` is the reader's. 1 reads on; 0 ends
    // the round (the connection has ended or reading must pause).
    virtual int HandlePdu(TS_Buffer* pdu, int type) = 0;
    // Whether an idle keep-alive check may send its probe now.
    virtual bool MayProbe() const { return state == TS_STATE_CONNECTED; }

    // Runs, after the caller's lock is released, the notifications that the
    // host refused (it dispatches no more): for the layer above's own calls
    // (`from_above`) all of them, on the caller's thread; for the channel's
    // callbacks only the transport's end, which reaches nobody above. Every
    // entry point starts with an AfterCall, declared before its lock guard;
    // it also keeps the transport alive to the end of the call, whoever
    // drops the other references meanwhile (a dispatch thread, the call).
    void RunRefused(bool from_above);
    struct AfterCall {
        AfterCall(TS_TransportBase* transport, bool above) : t(transport), from_above(above) { t->AddRef(); }
        ~AfterCall()
        {
            t->RunRefused(from_above);
            t->ReleaseRef();
        }
        AfterCall(const AfterCall&) = delete;
        AfterCall& operator=(const AfterCall&) = delete;
        TS_TransportBase* t;
        bool from_above;
    };
    // The bodies of OnChannelConnectConfirm and OnChannelReadable, for a
    // framing's own channel callbacks (which take the lock themselves).
    void ChannelConnected(NS_Channel_SAP* channel, int error);
    void ReadRound();

    // --- helpers for the framings (call with the lock held) ---
    // Adds a notify bit; queues the transport when it is not queued yet.
    void PostNotify(uint16_t bit);
    // Ends the connect: 0 connected, else a TS_CONNECT_* result.
    void ConnectConfirm(int result);
    // Ends the connection; the sink hears `reason` (unless a reason is stored).
    void CloseInternal(int reason);
    // Ends the connection with `reason` once the PDU of `kind` that waits or
    // is being written has gone out (what the writer holds is finished
    // first), within the graceful limit (timer 11); at once when none waits,
    // when there is no channel, or while connecting. Meanwhile the transport
    // is in the disconnect-pending state: nothing more is read or accepted.
    void CloseAfterWritten(int kind, int reason);
    // CloseInternal with the protocol-error reason, logged; returns 0 so
    // that HandlePdu can end its round with it.
    int ProtocolError(const char* what);
    // Ends the transport: the sink is let go, the channel destroyed, and the
    // creator's reference dropped on a dispatch thread.
    void DestroyInternal();
    // Sizes the input and output queues from the settings: 1, or 0 when the
    // storage cannot be had.
    int InitQueue();
    // Moves state and owner as the transition table says for `event`.
    void Step(TS_Event event);
    // The answering side received the connect request; takes over the
    // reference to its payload (may be NULL). 1, or 0 when that is a protocol
    // error (a second request, or the wrong state).
    int AcceptConnectRequest(TBuffer* payload);
    // The calling side received the connect confirm; takes over the payload
    // reference. 1 connected, 0 a protocol error or the connect failed.
    int AcceptConnectConfirm(TBuffer* payload);
    // Sends a control PDU (connect request or confirm, disconnect, keep-alive
    // or a framing's own kind) ahead of queued data: written at once when the
    // writer is idle, else sent right after the PDU being written. Waiting
    // payloads count against the top priority's output byte bound. 0, or
    // T120_RESULT_BUSY when too many are waiting, T120_RESULT_QUEUE_FULL past
    // the byte bound (a framing's own kinds), T120_RESULT_OUT_OF_RANGE
    // when it does not fit the framing, T120_RESULT_IO_ERROR on a write error
    // (the caller decides how to end the connection).
    int SendControl(int kind, TBuffer* data);
    // SendControl, ending the connection (T120_REASON_WRITE_FAILED) on a
    // write error; returns SendControl's result.
    int SendControlOrClose(int kind, TBuffer* data);
    // Whether a control PDU of `kind` waits to be written.
    bool ControlPending(int kind) const;
    // Gives the waiting control PDU of `kind` the payload `data` instead of
    // its own: 1, or 0 when none of that kind waits.
    int ReplaceControl(int kind, TBuffer* data);
    // Continues the output. 1 all written, 0 waiting for the socket, <0 a
    // write error.
    int PumpOutput();
    bool OutputPending() const;
    // Hands a received data unit to the layer above, taking over the
    // caller's reference: queued for a dispatch thread, or held back while
    // the input queue is full (the read round then pauses and retries).
    void DeliverInput(TBuffer* unit);
    // Arms the keep-alive check (timer 14) when this transport has an
    // interval.
    void StartKeepAlive();
    // Milliseconds of a timer of `seconds`, within the timer range.
    static uint32_t TimerMs(uint32_t seconds);
    // Replaces the user data (counted; NULL drops it).
    void SetUserData(TBuffer* data);

    TThreadMutexRecursive lock;
    T_Ref<TS_TransportHost> host;
    int state;                   // TS_State; changed only through Step (the
                                 // framings' constructors set the first one)
    int owner;                   // TS_Owner; changed only through Step
    int flag;
    NS_Channel_SAP* channel;     // holds the channel's creator's reference
    TS_Transport_Sink* sink;     // counted
    TBuffer* user_data;          // counted
    uint16_t notify;             // TS_NotifyBit
    uint16_t result;             // disconnect reason to report (0 none yet)
    uint16_t connect_result;     // connect result to report; kept apart so that a
                                 // close right after the confirm cannot change it
    TBuffer* held_input;         // a unit the full input queue refused
    uint8_t version;             // 3, 10 (TCP) or 11 (WebSocket)
    uint8_t keep_alive_status;
    // This transport's keep-alive pair (seconds), taken from the settings.
    uint32_t keep_alive_interval;
    uint32_t keep_alive_timeout;
    T120_BufferQueue input;
    T120_BufferQueue output[TS_PRIORITY_COUNT];
    TS_Pdu_Reader* reader;       // the framing's
    TS_Pdu_Writer* writer;       // the framing's

private:
    struct ActiveTimer {
        unsigned id;
        unsigned count;
    };
    struct Control {
        int kind;
        TBuffer* data;
    };
    enum { MAX_CONTROL = 4, MAX_TIMER_EVENTS = 10 };

    // Around a call upward from Notify (lock held once on entry and exit,
    // released during the call). `timer` is the user timer delivered, 0 for
    // other calls.
    void BeginCall(unsigned timer);
    void EndCall();
    // Waits, with the lock held once, while another thread runs a callback
    // of this transport (of user timer `timer` when non-zero); not from
    // inside a callback.
    void WaitForCall(unsigned timer);

    int SendDataInternal(TBuffer* buffer, int priority);
    // Drops a user timer and its firings waiting for delivery.
    void ForgetTimer(unsigned id);
    // Ends the setup wait and keeps the connect payload (its reference taken
    // over) as the user data; sizes the queues: 1, or 0 without memory.
    int TakeConnectPayload(TBuffer* payload);
    // Whether a read round may go on.
    bool Reading() const { return state > TS_STATE_DESTROY_PENDING && channel; }
    // DestroyInternal ran: the creator's reference is on its way out.
    bool Ended() const { return owner >= TS_OWNER_RELEASING; }
    // Re-offers the held-back unit: 1 queued (or none held), 0 still full.
    int RetryHeldInput();
    // Arms the read retry (timer 13).
    void ScheduleReadRetry(uint32_t ms = TS_READ_RETRY_MS);
    // Timers 14 and 15: probe an idle peer, end a silent one.
    void OnKeepAliveTimer(uint32_t id);
    // Starts the next PDU in the idle writer: 1 started, 0 nothing to send,
    // <0 a framing refusal that ends the connection.
    int StartNext();
    // Called when the PDU of `kind` has been written completely.
    void OnPduWritten(int kind);
    void OnWriteError();
    // Drops the PDU being written and everything waiting to be.
    void DropOutput();
    // Destroys the channel (its timers go with it).
    void DestroyChannel();
    int ConnectResultFor(int reason) const;

    std::atomic<int32_t> refs;
    TQueue<ActiveTimer, T120_BufferAlloc> timer_events;
    Control control[MAX_CONTROL];
    int control_count;
    int writing_kind;            // kind of the PDU in the writer, -1 when idle
    TS_Transport_Sink* sink_to_release;  // let go on a dispatch thread
    TS_TransportBase* notify_next;       // the notify queue's overflow link
    bool queued;                 // in the notify queue or being notified
    bool refused;                // the host refused the post: RunRefused runs it
    bool calling;                // Notify is inside a call upward
    unsigned call_timer;         // the user timer that call delivers, 0 none
    pthread_t call_thread;       // the thread making it
    TConditionVariable call_done;
    // User timers set and not killed, so that a firing that raced kill_timer
    // is not delivered.
    std::vector<unsigned> user_timers;
    bool disconnect_wanted;      // a disconnect PDU waits behind the output
    bool connect_indicated;      // a connect request has been taken
    int close_after_kind;        // CloseAfterWritten: this PDU (-1 none)
    int close_after_reason;      // and the reason
};
