#include "TS_Transport.h"

#include <algorithm>
#include <cstring>

#include "TDebug.h"
#include "TPlatform.h"
#include "TS_Notify.h"

namespace {

// Callbacks of transports this thread is inside right now.
thread_local int tls_in_callback = 0;

std::atomic<int> g_illegal_transitions{0};

constexpr unsigned Bit(int v) { return 1u << v; }
constexpr unsigned kAnyState = Bit(TS_STATE_CLOSED) | Bit(TS_STATE_DISCONNECT_PENDING) |
                               Bit(TS_STATE_DESTROY_PENDING) | Bit(TS_STATE_CONNECTING) |
                               Bit(TS_STATE_INCOMING) | Bit(TS_STATE_CONNECTED);
constexpr unsigned kOpen = kAnyState & ~Bit(TS_STATE_CLOSED);
constexpr unsigned kAnyOwner = Bit(TS_OWNER_SELF) | Bit(TS_OWNER_ABOVE) | Bit(TS_OWNER_GIVEN_UP) |
                               Bit(TS_OWNER_RELEASING) | Bit(TS_OWNER_RELEASING_GIVEN_UP);
constexpr unsigned kHeld = Bit(TS_OWNER_SELF) | Bit(TS_OWNER_ABOVE);  // nobody has given it up
constexpr int kKeep = -1;

struct Transition {
    TS_Event event;
    unsigned states;  // the states it may come in (bits)
    unsigned owners;  // the owners it may come with (bits)
    int next_state;   // kKeep: unchanged
    int next_owner;   // kKeep: unchanged
};

// The transport's lifecycle, in one table. Rows of one event are tried in
// order; the first whose states and owners match applies.
const Transition kTransitions[] = {
    // The layer above has been handed the transport (a confirm is delivered
    // even when the connection closed right after it).
    {TS_EV_DELIVERED, kAnyState, Bit(TS_OWNER_SELF), kKeep, TS_OWNER_ABOVE},
    // Connecting (calling side).
    {TS_EV_CONFIRMED, Bit(TS_STATE_CONNECTING), kHeld, TS_STATE_CONNECTED, kKeep},
    {TS_EV_CONNECT_FAILED, kAnyState, kAnyOwner, TS_STATE_CLOSED, kKeep},
    // Answering side: connect_response accepted.
    {TS_EV_ACCEPTED, Bit(TS_STATE_INCOMING), Bit(TS_OWNER_ABOVE), TS_STATE_CONNECTED, kKeep},
    // Graceful ends: reading stops while the last PDUs go out.
    {TS_EV_CLOSE_AFTER_OUTPUT,
     Bit(TS_STATE_INCOMING) | Bit(TS_STATE_CONNECTED) | Bit(TS_STATE_DISCONNECT_PENDING), kAnyOwner,
     TS_STATE_DISCONNECT_PENDING, kKeep},
    {TS_EV_DESTROY_PENDING, kOpen, Bit(TS_OWNER_GIVEN_UP), TS_STATE_DESTROY_PENDING, kKeep},
    // destroy: the layer above gives its reference back (once).
    {TS_EV_DESTROY, kAnyState, kHeld, kKeep, TS_OWNER_GIVEN_UP},
    {TS_EV_DESTROY, kAnyState, Bit(TS_OWNER_RELEASING), kKeep, kKeep},
    // The connection ends; the transport waits for its owner.
    {TS_EV_CLOSED, kAnyState, kAnyOwner, TS_STATE_CLOSED, kKeep},
    // The transport ends.
    {TS_EV_END, kAnyState, Bit(TS_OWNER_SELF), TS_STATE_CLOSED, TS_OWNER_RELEASING},
    {TS_EV_END, kAnyState, Bit(TS_OWNER_GIVEN_UP), TS_STATE_CLOSED, TS_OWNER_RELEASING_GIVEN_UP},
};

const char* EventName(TS_Event e)
{
    static const char* const kNames[] = {"delivered", "confirmed", "connect failed", "accepted",
                                         "close after output", "destroy", "destroy pending", "closed",
                                         "end"};
    return unsigned(e) < sizeof kNames / sizeof kNames[0] ? kNames[e] : "?";
}

} // namespace

void TS_TransportBase::Step(TS_Event event)
{
    const Transition* row = nullptr;
    const Transition* first = nullptr;
    for (const Transition& t : kTransitions) {
        if (t.event != event)
            continue;
        if (!first)
            first = &t;
        if ((t.states & Bit(state)) && (t.owners & Bit(owner))) {
            row = &t;
            break;
        }
    }
    if (!row) {
        // Not in the table: logged and counted, and taken as the event's
        // first row says, so that the transport still ends.
        g_illegal_transitions++;
        T_LOGE("TS_Transport: event '%s' in state %d with owner %d has no transition", EventName(event), state,
               owner);
        row = first;
        if (!row)
            return;
    }
    if (row->next_state != kKeep)
        state = row->next_state;
    if (row->next_owner != kKeep)
        owner = row->next_owner;
}

int TS_TransportBase::GetIllegalTransitions()
{
    return g_illegal_transitions.load();
}

int TS_TransportBase::GetOwner()
{
    TRecursiveAutoLock guard(lock);
    return owner;
}

TS_TransportBase::TS_TransportBase(TS_TransportHost* h, int ver)
    : host(h),
      state(TS_STATE_CONNECTING),
      owner(TS_OWNER_SELF),
      flag(0),
      channel(nullptr),
      sink(nullptr),
      user_data(nullptr),
      notify(0),
      result(0),
      connect_result(0),
      held_input(nullptr),
      version(uint8_t(ver)),
      keep_alive_status(0),
      keep_alive_interval(0),
      keep_alive_timeout(0),
      reader(nullptr),
      writer(nullptr),
      refs(1),
      control_count(0),
      writing_kind(-1),
      sink_to_release(nullptr),
      notify_next(nullptr),
      queued(false),
      refused(false),
      calling(false),
      call_timer(0),
      call_thread(),
      disconnect_wanted(false),
      connect_indicated(false),
      close_after_kind(-1),
      close_after_reason(T120_REASON_GRACEFUL)
{
    if (h) {
        const TS_Settings& s = h->GetSettings();
        keep_alive_interval = s.keep_alive_interval;
        keep_alive_timeout = s.keep_alive_timeout;
    }
    // Fired user timers waiting for delivery; sized here so that a timer set
    // before the queues are sized is not lost.
    timer_events.Init(MAX_TIMER_EVENTS);
    for (Control& c : control)
        c = Control{0, nullptr};
}

TS_TransportBase::~TS_TransportBase()
{
    for (int i = 0; i < control_count; i++)
        if (control[i].data)
            control[i].data->ReleaseRef();
    control_count = 0;
    if (held_input)
        held_input->ReleaseRef();
    if (user_data)
        user_data->ReleaseRef();
    if (sink)
        sink->ReleaseRef();
    if (sink_to_release)
        sink_to_release->ReleaseRef();
    if (channel)
        channel->Destroy();
}

void TS_TransportBase::AddRef()
{
    refs.fetch_add(1, std::memory_order_relaxed);
}

void TS_TransportBase::ReleaseRef()
{
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

// ---------------------------------------------------------------------------
// Small helpers

int TS_TransportBase::GetState()
{
    TRecursiveAutoLock guard(lock);
    return state;
}

void TS_TransportBase::SetFlag(int f)
{
    TRecursiveAutoLock guard(lock);
    flag = f;
}

void TS_TransportBase::SetSink(TS_Transport_Sink* s)
{
    TS_Transport_Sink* old;
    {
        TRecursiveAutoLock guard(lock);
        if (s == sink)
            return;
        if (s)
            s->AddRef();
        old = sink;
        sink = s;
    }
    if (old)
        old->ReleaseRef();
}

void TS_TransportBase::SetUserData(TBuffer* data)
{
    if (data == user_data)
        return;
    if (data)
        data->AddRef();
    TBuffer* old = user_data;
    user_data = data;
    if (old)
        old->ReleaseRef();
}

bool TS_TransportBase::OutputPending() const
{
    if ((writer && writer->IsBusy()) || control_count > 0 || disconnect_wanted)
        return true;
    for (const T120_BufferQueue& q : output)
        if (!q.IsEmpty())
            return true;
    return false;
}

int TS_TransportBase::InitQueue()
{
    const TS_Settings& s = host->GetSettings();
    int ok = input.Init(int(s.queue_size_in), s.max_buffer_in);
    for (T120_BufferQueue& q : output)
        ok = ok && q.Init(int(s.queue_size_out), s.max_buffer_out);
    return ok ? 1 : 0;
}

void TS_TransportBase::DeliverInput(TBuffer* unit)
{
    // A read round stops while a unit is held back, so there is at most one.
    if (!input.EnqueueNoRef(unit)) {
        T_LOGW("TS_Transport: input queue full, size=%u,max=%u,queue len=%d,unit=%u", input.GetTotalSize(),
               input.GetMaxSize(), input.QueueSize(), unit->Size());
        held_input = unit;
        return;
    }
    PostNotify(TS_NOTIFY_DATA);
}

int TS_TransportBase::RetryHeldInput()
{
    if (!held_input)
        return 1;
    if (!input.EnqueueNoRef(held_input))
        return 0;
    held_input = nullptr;
    PostNotify(TS_NOTIFY_DATA);
    return 1;
}

void TS_TransportBase::ScheduleReadRetry(uint32_t ms)
{
    // An already armed retry (result 2) is just as good.
    if (channel)
        channel->SetTimer(TS_TIMER_READ_RETRY, ms, 0);
}

int TS_TransportBase::ConnectResultFor(int reason) const
{
    switch (reason) {
    case T120_REASON_DISCONNECTED:
        return TS_CONNECT_REFUSED;
    case T120_REASON_CHANNEL_CLOSED:
    case T120_REASON_TIMEOUT:
        return TS_CONNECT_FAILED;
    default:
        return TS_CONNECT_IO_ERROR;
    }
}

// ---------------------------------------------------------------------------
// Notification

void TS_TransportBase::PostNotify(uint16_t bit)
{
    TRecursiveAutoLock guard(lock);
    notify |= bit;
    if (!queued) {
        queued = true;
        if (!host->PostNotify(this, TS_EVENT_TRANSPORT))
            refused = true;
    }
}

void TS_TransportBase::RunRefused(bool from_above)
{
    {
        TRecursiveAutoLock guard(lock);
        if (!refused || (!from_above && !(notify & TS_NOTIFY_DESTROY)))
            return;
        refused = false;
    }
    // The caller's AfterCall holds a reference for the run, as a queue
    // entry would.
    Notify();
}

void TS_TransportBase::BeginCall(unsigned timer)
{
    calling = true;
    call_timer = timer;
    call_thread = pthread_self();
    lock.Unlock();
    tls_in_callback++;
}

void TS_TransportBase::EndCall()
{
    tls_in_callback--;
    lock.Lock();
    calling = false;
    call_timer = 0;
    call_done.Signal(1);
}

void TS_TransportBase::WaitForCall(unsigned timer)
{
    if (tls_in_callback > 0)
        return;
    while (calling && !pthread_equal(call_thread, pthread_self()) && (timer == 0 || call_timer == timer))
        call_done.Wait(lock);
}

// Runs on a dispatch thread. While `queued` is set no second entry for this
// transport exists, so Notify never runs twice at once and data units reach
// the sink in order. Each bit is cleared before its call, so a bit set again
// during the call is seen by the next pass.
void TS_TransportBase::Notify()
{
    TRecursiveAutoLock guard(lock);
    for (;;) {
        if (notify & TS_NOTIFY_DESTROY)
            break;
        if (!notify) {
            queued = false;
            return;
        }

        if (notify & TS_NOTIFY_CONNECT_INDICATION) {
            notify &= ~TS_NOTIFY_CONNECT_INDICATION;
            // A transport that ended before its indication was delivered
            // never reaches the layer above; it releases itself.
            TS_Provider_Sink* ps = host->GetProviderSink();
            if (!Ended() && state != TS_STATE_CLOSED && ps) {
                Step(TS_EV_DELIVERED);
                TBuffer* data = user_data;
                if (data)
                    data->AddRef();
                // Like every call upward, made without the lock: the layer
                // above may answer with a connect of its own, which places a
                // channel on an I/O thread that may be waiting for this lock.
                BeginCall(0);
                ps->on_ts_connect_indication(this, data);
                if (data)
                    data->ReleaseRef();
                EndCall();
            } else if (!Ended() && owner != TS_OWNER_ABOVE) {
                DestroyInternal();
            }
        }

        if (notify & TS_NOTIFY_CONNECT_CONFIRM) {
            notify &= ~TS_NOTIFY_CONNECT_CONFIRM;
            TS_Transport_Sink* s = sink;
            const int res = connect_result;
            if (s && !Ended()) {
                s->AddRef();
                TBuffer* data = user_data;
                if (data)
                    data->AddRef();
                if (res == 0)
                    Step(TS_EV_DELIVERED);
                BeginCall(0);
                if (res == 0)
                    s->on_ts_connect_confirm(this, data, 0);
                else
                    s->on_ts_connect_confirm(nullptr, nullptr, res);
                if (data)
                    data->ReleaseRef();
                s->ReleaseRef();
                EndCall();
            }
            // A failed connect ends the transport; so does one that nobody
            // above can own.
            if ((res != 0 || !s) && !Ended())
                DestroyInternal();
        }

        if (notify & TS_NOTIFY_DATA) {
            notify &= ~TS_NOTIFY_DATA;
            TBuffer* b;
            while (sink && !Ended() && input.Pop(b)) {
                TS_Transport_Sink* s = sink;
                s->AddRef();
                BeginCall(0);
                s->on_ts_data_indication(b);
                b->ReleaseRef();
                s->ReleaseRef();
                EndCall();
            }
        }

        if (notify & TS_NOTIFY_TIMER) {
            notify &= ~TS_NOTIFY_TIMER;
            ActiveTimer t;
            while (sink && !Ended() && timer_events.Pop(t)) {
                TS_Transport_Sink* s = sink;
                s->AddRef();
                BeginCall(t.id);
                s->on_timer(t.id, t.count);
                s->ReleaseRef();
                EndCall();
            }
        }

        if (notify & TS_NOTIFY_DISCONNECT) {
            notify &= ~TS_NOTIFY_DISCONNECT;
            TS_Transport_Sink* s = sink;
            if (s && !Ended()) {
                const int reason = result;
                s->AddRef();
                BeginCall(0);
                s->on_ts_disconnect_indication(reason);
                s->ReleaseRef();
                EndCall();
            }
        }
    }

    // Bit 32: the transport's own end. The dispatch loop still holds the
    // reference of the queue entry, so the object outlives this call.
    notify &= ~TS_NOTIFY_DESTROY;
    T_LOGI("TS_TransportBase is about to be deleted.");
    TS_Transport_Sink* s = sink_to_release;
    sink_to_release = nullptr;
    lock.Unlock();
    if (s)
        s->ReleaseRef();
    lock.Lock();
    ReleaseRef();  // the creator's reference
}

// ---------------------------------------------------------------------------
// State changes

void TS_TransportBase::ConnectConfirm(int res)
{
    T_LOGI("TS_TransportBase::ConnectConfirm,result=%d,this=%p", res, (void*)this);
    connect_result = uint16_t(res);
    if (res != 0) {
        Step(TS_EV_CONNECT_FAILED);
        DropOutput();
        DestroyChannel();
        SetUserData(nullptr);
    } else {
        Step(TS_EV_CONFIRMED);
    }
    PostNotify(TS_NOTIFY_CONNECT_CONFIRM);
}

void TS_TransportBase::CloseInternal(int reason)
{
    if (state == TS_STATE_CLOSED)
        return;
    if (state == TS_STATE_CONNECTING) {
        // The calling side has not been given the transport yet: it learns
        // of the failure as a connect result.
        ConnectConfirm(ConnectResultFor(reason));
        return;
    }
    if (sink || owner == TS_OWNER_ABOVE) {
        if (channel)
            channel->Disconnect();
        T_LOGI("TS_TransportBase::CloseInternal, reason old=%d,new=%d", int(result), reason);
        if (result == 0)
            result = uint16_t(reason);
        Step(TS_EV_CLOSED);
        DropOutput();
        // Without a sink (the answering side before connect_response) the
        // reason is kept until connect_response brings one.
        if (sink)
            PostNotify(TS_NOTIFY_DISCONNECT);
        return;
    }
    DestroyInternal();
}

void TS_TransportBase::CloseAfterWritten(int kind, int reason)
{
    const bool waiting = writing_kind == kind || ControlPending(kind) ||
                         (kind == TS_PDU_DISCONNECT && disconnect_wanted);
    if (!waiting || !channel || state == TS_STATE_CONNECTING || state == TS_STATE_CLOSED) {
        CloseInternal(reason);
        return;
    }
    // Stored now, so that a write error meanwhile cannot change what the
    // sink hears.
    if (result == 0)
        result = uint16_t(reason);
    Step(TS_EV_CLOSE_AFTER_OUTPUT);
    close_after_kind = kind;
    close_after_reason = reason;
    channel->SetTimer(TS_TIMER_DISCONNECT, TS_GRACEFUL_LIMIT_MS, 0);
}

int TS_TransportBase::ProtocolError(const char* what)
{
    T_LOGE("TS_Transport: %s, state=%d", what, state);
    CloseInternal(T120_REASON_PROTOCOL_ERROR);
    return 0;
}

void TS_TransportBase::DestroyInternal()
{
    if (Ended())
        return;
    Step(TS_EV_END);
    T_LOGI("TS_TransportBase::DestroyInternal()");
    // The sink may belong to the layer above; it is let go on a dispatch
    // thread, never on an I/O thread.
    if (sink) {
        if (sink_to_release)
            sink_to_release->ReleaseRef();
        sink_to_release = sink;
        sink = nullptr;
    }
    DropOutput();
    DestroyChannel();
    PostNotify(TS_NOTIFY_DESTROY);
}

void TS_TransportBase::DestroyChannel()
{
    if (NS_Channel_SAP* c = channel) {
        channel = nullptr;
        c->Destroy();
    }
}

void TS_TransportBase::DropOutput()
{
    if (writer)
        writer->Reset();
    for (int i = 0; i < control_count; i++)
        if (control[i].data)
            control[i].data->ReleaseRef();
    control_count = 0;
    for (T120_BufferQueue& q : output)
        q.MakeNull();
    writing_kind = -1;
    disconnect_wanted = false;
    close_after_kind = -1;
}

int TS_TransportBase::TakeConnectPayload(TBuffer* payload)
{
    if (channel)
        channel->KillTimer(TS_TIMER_SETUP);
    SetUserData(nullptr);
    user_data = payload;
    return InitQueue();
}

int TS_TransportBase::AcceptConnectRequest(TBuffer* payload)
{
    if (connect_indicated || state != TS_STATE_INCOMING) {
        if (payload)
            payload->ReleaseRef();
        return 0;
    }
    if (!TakeConnectPayload(payload))
        return 0;
    connect_indicated = true;
    PostNotify(TS_NOTIFY_CONNECT_INDICATION);
    return 1;
}

int TS_TransportBase::AcceptConnectConfirm(TBuffer* payload)
{
    if (state != TS_STATE_CONNECTING) {
        if (payload)
            payload->ReleaseRef();
        return 0;
    }
    if (!TakeConnectPayload(payload)) {
        ConnectConfirm(TS_CONNECT_IO_ERROR);
        return 0;
    }
    ConnectConfirm(0);
    return 1;
}

// ---------------------------------------------------------------------------
// Output

bool TS_TransportBase::ControlPending(int kind) const
{
    for (int i = 0; i < control_count; i++)
        if (control[i].kind == kind)
            return true;
    return false;
}

int TS_TransportBase::ReplaceControl(int kind, TBuffer* data)
{
    for (int i = 0; i < control_count; i++) {
        if (control[i].kind != kind)
            continue;
        if (data)
            data->AddRef();
        if (control[i].data)
            control[i].data->ReleaseRef();
        control[i].data = data;
        return 1;
    }
    return 0;
}

int TS_TransportBase::SendControl(int kind, TBuffer* data)
{
    if (!writer)
        return T120_RESULT_WRONG_STATE;
    if (writer->IsBusy() || control_count > 0) {
        if (control_count >= MAX_CONTROL)
            return T120_RESULT_BUSY;
        uint64_t waiting = output[TS_PRIORITY_TOP].GetTotalSize();
        for (int i = 0; i < control_count; i++)
            waiting += control[i].data ? control[i].data->Size() : 0;
        if (kind >= TS_PDU_FRAMING_FIRST && data && waiting + data->Size() > output[TS_PRIORITY_TOP].GetMaxSize())
            return T120_RESULT_QUEUE_FULL;
        if (data)
            data->AddRef();
        control[control_count++] = Control{kind, data};
        return 0;
    }
    if (!FramePdu(kind, data))
        return T120_RESULT_OUT_OF_RANGE;
    writing_kind = kind;
    if (!channel)
        return 0;  // goes out once there is a channel
    return PumpOutput() < 0 ? T120_RESULT_IO_ERROR : 0;
}

int TS_TransportBase::SendControlOrClose(int kind, TBuffer* data)
{
    const int r = SendControl(kind, data);
    if (r == T120_RESULT_IO_ERROR)
        CloseInternal(T120_REASON_WRITE_FAILED);
    return r;
}

int TS_TransportBase::StartNext()
{
    if (control_count > 0) {
        Control c = control[0];
        control_count--;
        std::memmove(&control[0], &control[1], sizeof(Control) * control_count);
        const int ok = FramePdu(c.kind, c.data);
        if (c.data)
            c.data->ReleaseRef();
        if (!ok)
            return -1;
        writing_kind = c.kind;
        return 1;
    }
    for (T120_BufferQueue& q : output) {
        TBuffer* b;
        if (q.Pop(b)) {
            // The queue's reference is the one handed to the writer, which
            // takes its own before this one goes.
            const int ok = FramePdu(TS_PDU_DATA, b);
            b->ReleaseRef();
            if (!ok)
                return -1;
            writing_kind = TS_PDU_DATA;
            return 1;
        }
    }
    if (disconnect_wanted) {
        disconnect_wanted = false;
        if (!FramePdu(TS_PDU_DISCONNECT, nullptr))
            return -1;
        writing_kind = TS_PDU_DISCONNECT;
        return 1;
    }
    return 0;
}

int TS_TransportBase::PumpOutput()
{
    if (!writer || !channel)
        return 1;
    for (;;) {
        if (writer->IsBusy()) {
            const int r = writer->Write(channel);
            if (r < 0)
                return r;
            if (r == 0)
                return 0;
            const int kind = writing_kind;
            writing_kind = -1;
            OnPduWritten(kind);
            if (state == TS_STATE_CLOSED)
                return 1;
        }
        const int next = StartNext();
        if (next < 0)
            return -1;
        if (next == 0)
            return 1;
    }
}

void TS_TransportBase::OnPduWritten(int kind)
{
    if (close_after_kind >= 0 && kind == close_after_kind) {
        close_after_kind = -1;
        if (channel)
            channel->KillTimer(TS_TIMER_DISCONNECT);
        CloseInternal(close_after_reason);
    }
}

void TS_TransportBase::OnWriteError()
{
    if (state == TS_STATE_CONNECTING)
        ConnectConfirm(TS_CONNECT_IO_ERROR);
    else
        CloseInternal(T120_REASON_PROTOCOL_ERROR);
}

void TS_TransportBase::OnChannelWritable()
{
    AfterCall after{this, false};
    TRecursiveAutoLock guard(lock);
    if (state == TS_STATE_CLOSED)
        return;
    const int r = PumpOutput();
    if (r < 0) {
        OnWriteError();
        return;
    }
    if (r == 0 || state == TS_STATE_CLOSED)
        return;
    // Everything is written.
    if (state == TS_STATE_DESTROY_PENDING) {
        if (channel) {
            channel->KillTimer(TS_TIMER_DISCONNECT);
            channel->KillTimer(TS_TIMER_DESTROY);
        }
        DestroyInternal();
    }
}

// ---------------------------------------------------------------------------
// Service interface

int TS_TransportBase::destroy()
{
    AfterCall after{this, true};
    TS_Transport_Sink* old;
    int ret;
    {
        TRecursiveAutoLock guard(lock);
        if (owner == TS_OWNER_GIVEN_UP || owner == TS_OWNER_RELEASING_GIVEN_UP)
            return T120_RESULT_WRONG_STATE;
        Step(TS_EV_DESTROY);
        // No callback follows: the sink is let go now, on the caller's thread,
        // once a callback another thread is making has returned.
        old = sink;
        sink = nullptr;
        WaitForCall(0);
        if (channel && state != TS_STATE_CLOSED && OutputPending()) {
            T_LOGI("TS_Transport::destroy,  pending");
            // A close scheduled by CloseAfterWritten still comes first.
            Step(TS_EV_DESTROY_PENDING);
            channel->SetTimer(TS_TIMER_DESTROY, TS_GRACEFUL_LIMIT_MS, 0);
            ret = T120_RESULT_PENDING;
        } else {
            DestroyInternal();
            ret = 0;
        }
    }
    if (old)
        old->ReleaseRef();
    return ret;
}

int TS_TransportBase::disconnect_request(int reason)
{
    AfterCall after{this, true};
    TRecursiveAutoLock guard(lock);
    if (state < TS_STATE_CONNECTING || !channel || disconnect_wanted)
        return T120_RESULT_WRONG_STATE;
    result = uint16_t(reason);
    if (!OutputPending()) {
        const int r = SendControl(TS_PDU_DISCONNECT, nullptr);
        if (r != 0) {
            T_LOGW("Fail to send disconnect request");
            CloseInternal(T120_REASON_PROTOCOL_ERROR);
        }
        return r;
    }
    if (reason == T120_REASON_TIMEOUT) {
        // Goes out as soon as what was already accepted has been written, so
        // nothing is cut short or lost; later data is refused.
        disconnect_wanted = true;
        return 0;
    }
    T_LOGI("TS_Transport::disconnect_request pending...");
    disconnect_wanted = true;
    CloseAfterWritten(TS_PDU_DISCONNECT, T120_REASON_GRACEFUL);
    return T120_RESULT_PENDING;
}

int TS_TransportBase::connect_response(TS_Transport_Sink* s, TBuffer* data, int reject)
{
    AfterCall after{this, true};
    TRecursiveAutoLock guard(lock);
    if (state == TS_STATE_CLOSED && owner == TS_OWNER_ABOVE && !sink && s) {
        // The connection ended after its indication: the sink hears the
        // reason now, and the caller still ends the transport with destroy.
        T_LOGW("TS_TransportBase::response status=%d", state);
        SetSink(s);
        PostNotify(TS_NOTIFY_DISCONNECT);
        return T120_RESULT_WRONG_STATE;
    }
    if (state != TS_STATE_INCOMING || !connect_indicated) {
        T_LOGE("TS_TransportBase::response status=%d", state);
        return T120_RESULT_WRONG_STATE;
    }
    if (!s)
        return T120_RESULT_INVALID_ARGUMENT;
    if (data && data->Size() > MaxConnectPayload())
        return T120_RESULT_OUT_OF_RANGE;
    SetSink(s);
    const int r = SendControl(TS_PDU_CONNECT_CONFIRM, data);
    if (r != 0) {
        CloseInternal(T120_REASON_PROTOCOL_ERROR);
        return r;
    }
    if (reject == 0) {
        Step(TS_EV_ACCEPTED);
        return 0;
    }
    // Refused: the connection ends once the confirm is out.
    CloseAfterWritten(TS_PDU_CONNECT_CONFIRM, T120_REASON_CHANNEL_CLOSED);
    return 0;
}

int TS_TransportBase::set_timer(unsigned id, unsigned interval_ms, unsigned count)
{
    if (id < TS_USER_TIMER_FIRST || interval_ms > TS_MAX_TIMER_INTERVAL)
        return T120_RESULT_OUT_OF_RANGE;
    TRecursiveAutoLock guard(lock);
    if (state == TS_STATE_CLOSED || !channel)
        return T120_RESULT_WRONG_STATE;
    const int r = channel->SetTimer(id, interval_ms, count);
    if (r == 0 && std::find(user_timers.begin(), user_timers.end(), id) == user_timers.end())
        user_timers.push_back(id);
    return r;
}

void TS_TransportBase::ForgetTimer(unsigned id)
{
    user_timers.erase(std::remove(user_timers.begin(), user_timers.end(), id), user_timers.end());
    // Firings already queued for delivery go too.
    const int n = timer_events.GetCount();
    for (int i = 0; i < n; i++) {
        ActiveTimer t;
        if (!timer_events.Pop(t))
            break;
        if (t.id != id)
            timer_events.Enqueue(t);
    }
}

int TS_TransportBase::kill_timer(unsigned id)
{
    AfterCall after{this, true};  // it may wait with the lock released
    TRecursiveAutoLock guard(lock);
    ForgetTimer(id);
    // A firing another thread is delivering right now ends first.
    WaitForCall(id);
    if (!channel)
        return T120_RESULT_WRONG_STATE;
    return channel->KillTimer(id);
}

int TS_TransportBase::get_peer_name(void* address, int& length)
{
    TRecursiveAutoLock guard(lock);
    if (!address) {
        length = flag;
        return 0;
    }
    if (!channel)
        return T120_RESULT_WRONG_STATE;
    return channel->GetPeerName(address, &length);
}

int TS_TransportBase::send_data_request(const char* data, unsigned int length, int priority)
{
    if (!data && length)
        return T120_RESULT_INVALID_ARGUMENT;
    AfterCall after{this, true};
    TRecursiveAutoLock guard(lock);
    // Refused before anything is copied: the caller's length is not trusted
    // to be what its buffer holds, nor to be small.
    if (state != TS_STATE_CONNECTED || disconnect_wanted)
        return T120_RESULT_WRONG_STATE;
    if (length > MaxDataSize())
        return T120_RESULT_OUT_OF_RANGE;
    rp<TPduBuffer> copy(TPduBuffer::New(data, length));
    if (!copy)
        return T120_RESULT_FAILURE;
    return SendDataInternal(copy, priority);
}

int TS_TransportBase::send_data_request(TBuffer* buffer, int priority)
{
    if (!buffer)
        return T120_RESULT_INVALID_ARGUMENT;
    AfterCall after{this, true};
    TRecursiveAutoLock guard(lock);
    return SendDataInternal(buffer, priority);
}

int TS_TransportBase::send_data_request(TBuffer* header, TBuffer* data, int priority)
{
    if (!data)
        return T120_RESULT_INVALID_ARGUMENT;
    if (!header || header->Size() == 0)
        return send_data_request(data, priority);
    if (header->Size() > TS_Gather_Buffer::MAX_HEAD)
        return T120_RESULT_OUT_OF_RANGE;
    AfterCall after{this, true};
    TRecursiveAutoLock guard(lock);
    // Header and data are queued together as one unit.
    rp<TS_Gather_Buffer> unit(TS_Gather_Buffer::New(header, data));
    if (!unit)
        return T120_RESULT_FAILURE;
    return SendDataInternal(unit, priority);
}

int TS_TransportBase::SendDataInternal(TBuffer* buffer, int priority)
{
    if (state != TS_STATE_CONNECTED || disconnect_wanted)
        return T120_RESULT_WRONG_STATE;
    if (TS_Pdu_Writer::UnitSize(buffer) > MaxDataSize())
        return T120_RESULT_OUT_OF_RANGE;
    if (priority < TS_PRIORITY_TOP || priority > TS_PRIORITY_LOWEST)
        priority = TS_PRIORITY_LOWEST;
    if (OutputPending()) {
        T120_BufferQueue& q = output[priority];
        if (!q.Enqueue(buffer)) {
            T_LOGE("send_data_request, buffer full! data size=%u,queue total size=%u,max size=%u,"
                   "queue len=%d,queue rear=%d,queue front=%d,priority=%d,ts=%p",
                   buffer->Size(), q.GetTotalSize(), q.GetMaxSize(), q.QueueSize(), q.QueueRear(),
                   q.QueueFront(), priority, (void*)this);
            return T120_RESULT_QUEUE_FULL;
        }
        T_LOGV("TS_Transport::send_data_request, put in queue");
        return 0;
    }
    if (!FramePdu(TS_PDU_DATA, buffer))
        return T120_RESULT_OUT_OF_RANGE;
    writing_kind = TS_PDU_DATA;
    if (PumpOutput() < 0) {
        T_LOGE("send_data_request, io error!");
        CloseInternal(T120_REASON_WRITE_FAILED);
        return T120_RESULT_IO_ERROR;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Channel events

void TS_TransportBase::OnChannelConnectConfirm(NS_Channel_SAP* ch, int error)
{
    AfterCall after{this, false};
    ChannelConnected(ch, error);
}

void TS_TransportBase::ChannelConnected(NS_Channel_SAP* ch, int error)
{
    TRecursiveAutoLock guard(lock);
    if (state != TS_STATE_CONNECTING || Ended()) {
        if (ch)
            ch->Destroy();
        return;
    }
    if (error == 0 && ch) {
        channel = ch;
        const int r = SendControl(TS_PDU_CONNECT_REQUEST, user_data);
        if (r == 0) {
            if (state == TS_STATE_CONNECTING)
                channel->SetTimer(TS_TIMER_SETUP, host->GetSettings().connect_timeout, 0);
        } else {
            ConnectConfirm(TS_CONNECT_IO_ERROR);
        }
    } else {
        if (ch)
            ch->Destroy();
        ConnectConfirm(TS_CONNECT_FAILED);
    }
    // The writer keeps its own reference until the request is written.
    SetUserData(nullptr);
}

void TS_TransportBase::OnChannelReadable()
{
    AfterCall after{this, false};
    ReadRound();
}

void TS_TransportBase::ReadRound()
{
    TRecursiveAutoLock guard(lock);
    if (!Reading() || !reader)
        return;
    if (!RetryHeldInput()) {
        T_LOGW("in buffer is still full");
        ScheduleReadRetry();
        return;
    }
    int r = TS_Pdu_Reader::READ_MORE;
    int go_on = 1;
    // Any byte is a sign of life, so that a peer sending one large PDU over a
    // slow link is not taken for a silent one.
    uint32_t bytes_seen = reader->BytesIn();
    for (int taken = 0; go_on && !held_input && Reading(); taken++) {
        if (taken == READ_BUDGET) {
            // Bytes may still wait (in the socket or in the reader): no
            // readable event would come for them.
            ScheduleReadRetry(0);
            return;
        }
        TS_Buffer* pdu = nullptr;
        int type = 0;
        r = reader->Read(channel, pdu, type);
        if (reader->BytesIn() != bytes_seen) {
            bytes_seen = reader->BytesIn();
            keep_alive_status |= 1;
        }
        if (r != TS_Pdu_Reader::READ_DONE)
            break;
        go_on = HandlePdu(pdu, type);
    }
    if (!Reading())
        return;
    if (r < 0) {
        // The peer closed, bad data (the reader has said which), or no memory.
        CloseInternal(T120_REASON_PROTOCOL_ERROR);
        return;
    }
    if (held_input) {
        T_LOGW("incoming buffer is full...ts=%p", (void*)this);
        ScheduleReadRetry();
    }
}

void TS_TransportBase::StartKeepAlive()
{
    if (channel && keep_alive_interval > 0) {
        channel->SetTimer(TS_TIMER_KEEPALIVE, TimerMs(keep_alive_interval), NS_TIMER_ENDLESS);
        keep_alive_status = 4;
    }
}

uint32_t TS_TransportBase::TimerMs(uint32_t seconds)
{
    const uint64_t ms = uint64_t(seconds) * 1000;
    return ms > TS_MAX_TIMER_INTERVAL ? TS_MAX_TIMER_INTERVAL : uint32_t(ms);
}

// A check finds keep_alive_status at 4 when nothing arrived since the last
// one: every PDU received changes it, and each check sets it back.
void TS_TransportBase::OnKeepAliveTimer(uint32_t id)
{
    if (id == TS_TIMER_KEEPALIVE) {
        if (keep_alive_status != 4) {
            keep_alive_status = 4;
            return;
        }
        if (!channel || !MayProbe())
            return;
        // Nothing arrived since the last check: ask, and expect an answer
        // within the time-out.
        if (!ControlPending(TS_PDU_KEEPALIVE) &&
            SendControlOrClose(TS_PDU_KEEPALIVE, nullptr) == T120_RESULT_IO_ERROR)
            return;
        const uint32_t t = keep_alive_timeout < 1 ? TS_DEFAULT_KEEPALIVE_TIMEOUT : keep_alive_timeout;
        channel->SetTimer(TS_TIMER_KEEPALIVE_TIMEOUT, TimerMs(t), 0);
        return;
    }
    if (keep_alive_status == 4)
        CloseInternal(T120_REASON_TIMEOUT);
    else
        keep_alive_status = 4;
}

void TS_TransportBase::OnChannelTimer(uint32_t id, uint32_t count)
{
    T_LOGI("On timer, id=%u,repeat=%u,tick=%u", id, count, CurrentTick());
    AfterCall after{this, false};
    TRecursiveAutoLock guard(lock);
    switch (id) {
    case TS_TIMER_SETUP:
        if (state == TS_STATE_CONNECTING)
            ConnectConfirm(TS_CONNECT_FAILED);
        else if (state != TS_STATE_CONNECTED)
            CloseInternal(T120_REASON_TIMEOUT);
        return;
    case TS_TIMER_DISCONNECT:
        CloseInternal(close_after_reason);
        return;
    case TS_TIMER_DESTROY:
        DestroyInternal();
        return;
    case TS_TIMER_READ_RETRY:
        if (state != TS_STATE_CLOSED)
            ReadRound();
        return;
    case TS_TIMER_KEEPALIVE:
    case TS_TIMER_KEEPALIVE_TIMEOUT:
        OnKeepAliveTimer(id);
        return;
    default:
        break;
    }
    if (id < TS_USER_TIMER_FIRST || state == TS_STATE_CLOSED)
        return;
    // Killed while this firing was on its way.
    if (std::find(user_timers.begin(), user_timers.end(), id) == user_timers.end())
        return;
    if (count == 0)  // the last firing
        user_timers.erase(std::remove(user_timers.begin(), user_timers.end(), id), user_timers.end());
    if (!timer_events.Enqueue(ActiveTimer{id, count})) {
        T_LOGW("TS_TransportBase::OnChannelTimer, timer events full, id=%u dropped", id);
        return;
    }
    PostNotify(TS_NOTIFY_TIMER);
}

void TS_TransportBase::OnChannelClosed(int reason)
{
    T_LOGI("NS Channel closed.reason=%d", reason);
    AfterCall after{this, false};
    TRecursiveAutoLock guard(lock);
    CloseInternal(T120_REASON_CHANNEL_CLOSED);
}
