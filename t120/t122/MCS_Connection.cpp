/*
 * Runs one MCS connection over a transport: the connect exchange, sending with retry, and passing
 * received PDUs to the domain. A connection goes from connecting to connected when the connect
 * confirm or its own response succeeds, and PDUs are accepted for sending only in that state. When
 * the transport is full, a PDU waits in a backlog that the transport's timer empties in order. The
 * state, transport pointer and backlog share m_lock, and the transport is destroyed and the domain
 * called after that lock is released.
 */
#include "MCS_Connection.h"

#include <new>

#include "MCS_Domain.h"
#include "MCS_Provider.h"
#include "TDebug.h"

MCS_Connection::MCS_Connection(MCS_Domain* domain, TS_Transport_SAP* transport)
    : MCS_Connection(domain, transport, false)
{
}

// A connection given a transport starts as connecting and waits for ConnectResponseX; one without
// starts idle until ConnectRequestX. The provider is null when there is no domain, so later uses
// check it.
MCS_Connection::MCS_Connection(MCS_Domain* domain, TS_Transport_SAP* transport, bool remote)
    : MCS_Port(TYPE_CONNECTION),
      m_domain(domain),
      m_provider(domain ? domain->GetProvider() : nullptr),
      m_transport(transport),
      m_state(transport ? MCS_CONN_CONNECTING : MCS_CONN_IDLE),
      m_remote(remote),
      m_awaiting_answer(false),
      m_tries(0)
{
}

MCS_Connection::~MCS_Connection()
{
    T_LOGI("MCS_Connection::~MCS_Connection()");
    DropBacklog_Nolock();
}

int MCS_Connection::GetState()
{
    TAutoLock guard(m_lock);
    return m_state;
}

uint32_t MCS_Connection::GetBacklogCount()
{
    TAutoLock guard(m_lock);
    return uint32_t(m_backlog.size());
}

// The pointer is taken out under the lock, so of two callers only one gets the transport to
// destroy. destroy() runs unlocked because it can call back into this object.
void MCS_Connection::DestroyTransport()
{
    TS_Transport_SAP* t;
    {
        TAutoLock guard(m_lock);
        t = m_transport;
        m_transport = nullptr;
        DropBacklog_Nolock();
    }
    // The transport gives back its reference on this sink inside; the
    // caller holds its own.
    if (t)
        t->destroy();
}

// No lock: the indication runs under the transport's own lock.
void MCS_Connection::AwaitAnswer()
{
    m_awaiting_answer.store(true);
}

// Test and clear are one atomic step, so two threads answering at once cannot both get true.
bool MCS_Connection::TakeAnswer()
{
    return m_awaiting_answer.exchange(false);
}

// The state turns idle first, so a connect confirm that arrives late does not attach its
// transport. ReleaseRef comes last because it may delete this object.
void MCS_Connection::Destroy()
{
    {
        TAutoLock guard(m_lock);
        m_state = MCS_CONN_IDLE;
    }
    DestroyTransport();
    ReleaseRef();
}

// Asks the transport to end but leaves it attached; on_ts_disconnect_indication takes it away
// later. A repeated call, or one on an idle connection, returns T120_RESULT_WRONG_STATE.
int MCS_Connection::Disconnect(int reason)
{
    TAutoLock guard(m_lock);
    if (m_state == MCS_CONN_IDLE || m_state == MCS_CONN_DISCONNECTING)
        return T120_RESULT_WRONG_STATE;
    m_state = MCS_CONN_DISCONNECTING;
    DropBacklog_Nolock();
    if (!m_transport)
        return T120_RESULT_WRONG_STATE;
    return m_transport->disconnect_request(reason);
}

int MCS_Connection::GetPeerName(void* address, int& length)
{
    TAutoLock guard(m_lock);
    if (!m_transport)
        return T120_RESULT_WRONG_STATE;
    return m_transport->get_peer_name(address, length);
}

// ---------------------------------------------------------------------------
// Sending

int MCS_Connection::PumpData(TBuffer* buffer, int priority)
{
    return PumpParts(nullptr, buffer, priority);
}

// The caller keeps its references on both parts. A full transport queue is returned as it is, with
// no retry.
int MCS_Connection::PumpParts(TBuffer* head, TBuffer* body, int priority)
{
    if (!body)
        return T120_RESULT_INVALID_ARGUMENT;
    TAutoLock guard(m_lock);
    if (m_state != MCS_CONN_CONNECTED || !m_transport)
        return T120_RESULT_WRONG_STATE;
    return Send_Nolock(head, body, priority);
}

int MCS_Connection::Send_Nolock(TBuffer* head, TBuffer* body, int priority)
{
    return head ? m_transport->send_data_request(head, body, priority)
                : m_transport->send_data_request(body, priority);
}

// Returns 0 when the PDU was sent or put in the backlog, so 0 does not mean the transport has it
// yet. PDUs at TS_PRIORITY_LOWEST or beyond never wait: they are refused while the queue is full
// or others are waiting.
int MCS_Connection::PumpData(const MCS_Domain_Pdu* pdu, int priority)
{
    if (!pdu)
        return T120_RESULT_INVALID_ARGUMENT;
    TAutoLock guard(m_lock);
    if (m_state != MCS_CONN_CONNECTED || !m_transport)
        return T120_RESULT_WRONG_STATE;
    TBuffer* head;
    TBuffer* buffer;
    if (!pdu->EncodeParts(head, buffer))
        return T120_RESULT_FAILURE;
    // Gives back the references from EncodeParts on the paths where the PDU is finished with. Once
    // it is in the backlog, the Waiting entry owns them.
    auto drop = [&] {
        if (head)
            head->ReleaseRef();
        buffer->ReleaseRef();
    };
    // Behind PDUs that already wait, so that they keep their order.
    if (m_backlog.empty()) {
        const int r = Send_Nolock(head, buffer, priority);
        // Anything but a full queue is final, errors included, and goes back to the caller.
        if (r != T120_RESULT_QUEUE_FULL || priority >= TS_PRIORITY_LOWEST) {
            drop();
            return r;
        }
    } else if (priority >= TS_PRIORITY_LOWEST) {
        drop();
        return T120_RESULT_QUEUE_FULL;
    }
    // With 256 PDUs waiting, the next one is refused, which bounds the memory a stalled peer can
    // tie up.
    if (m_backlog.size() >= MAX_RETRY_BACKLOG) {
        T_LOGE("MCS_Connection::PumpData, retry backlog full (%u)", unsigned(m_backlog.size()));
        drop();
        return T120_RESULT_QUEUE_FULL;
    }
    // The retry runs from the transport's timer on a dispatch thread: no
    // thread sleeps and no lock is held while the peer is stalled.
    m_backlog.push_back(Waiting{head, buffer, priority});
    if (m_backlog.size() == 1) {
        // Only the first entry starts the timer; later ones are sent by the same retry run. The
        // count starts at 1 for the send that was just refused.
        m_tries = 1;
        const int t = m_transport->set_timer(RETRY_TIMER_ID, RETRY_INTERVAL_MS, 0);
        // Results 0 and 2 are both taken as a running timer. Otherwise nothing would ever retry
        // the entry, so it is dropped and reported as a full queue.
        if (t != 0 && t != 2) {
            DropBacklog_Nolock();
            return T120_RESULT_QUEUE_FULL;
        }
    }
    return 0;
}

void MCS_Connection::DropBacklog_Nolock()
{
    for (Waiting& w : m_backlog) {
        if (w.head)
            w.head->ReleaseRef();
        w.buffer->ReleaseRef();
    }
    m_backlog.clear();
    m_tries = 0;
}

// Sends from the front until the transport is full again, the backlog is empty or the connection
// is no longer usable. While the front entry is refused, the timer is set anew for one more try.
void MCS_Connection::RetryBacklog_Nolock()
{
    while (!m_backlog.empty() && m_transport && m_state == MCS_CONN_CONNECTED) {
        Waiting& w = m_backlog.front();
        const int r = Send_Nolock(w.head, w.buffer, w.priority);
        if (r == T120_RESULT_QUEUE_FULL) {
            const uint32_t limit = m_provider ? m_provider->GetSendRetryCount() : 100;
            // With a limit of 100, the first entry's refusal in PumpData counts as 1, so the 99th
            // refused timer run reaches 100 and ends the connection, after roughly ten seconds at
            // 100 ms each.
            if (++m_tries >= limit) {
                T_LOGE("Send data timeout after try %d times", int(m_tries));
                DropBacklog_Nolock();
                m_transport->disconnect_request(T120_REASON_TIMEOUT);
                return;
            }
            m_transport->set_timer(RETRY_TIMER_ID, RETRY_INTERVAL_MS, 0);
            return;
        }
        // Sent, or refused for good (the connection is ending): the next
        // one gets its own count.
        if (w.head)
            w.head->ReleaseRef();
        // w refers to the front element itself, so its buffers are released before pop_front
        // destroys it.
        w.buffer->ReleaseRef();
        m_backlog.pop_front();
        m_tries = 1;
    }
    // Entries left over here mean that the transport is gone or the state has changed, so they can
    // no longer be sent.
    if (m_backlog.empty())
        m_tries = 0;
    else
        DropBacklog_Nolock();
}

// ---------------------------------------------------------------------------
// Connect exchange

int MCS_Connection::ConnectRequestX(uint32_t node_type, const char* calling, const char* called, int upward,
                                    T_INET_ADDR* address, TBuffer* user_data)
{
    MCS_Connect_Pdu_Request_X* pdu = new (std::nothrow) MCS_Connect_Pdu_Request_X;
    if (!pdu || !pdu->SetCallingDomain(calling) || !pdu->SetCalledDomain(called) ||
        (user_data && !pdu->Ref(user_data))) {
        T_LOGI("MCS_Connection::Connect. Out of memory while allocating MCS_Connect_Pdu_Request_X");
        // pdu may be null here, which delete accepts.
        delete pdu;
        return T120_RESULT_FAILURE;
    }
    pdu->SetUpward(upward ? 1 : 0);
    pdu->SetNodeType(node_type);
    TBuffer* buffer = pdu->EncodeX();
    delete pdu;
    if (!buffer) {
        T_LOGI("MCS_Connection::ConnectRequest. Out of memory while allocating user data");
        return T120_RESULT_FAILURE;
    }
    TS_Provider_SAP* ts = m_provider ? m_provider->GetTransportProvider() : nullptr;
    {
        TAutoLock guard(m_lock);
        // Set before connect_request, because the confirm may come on another thread before that
        // call returns and is accepted only while connecting.
        m_state = MCS_CONN_CONNECTING;
    }
    const int r = ts ? ts->connect_request(address, this, buffer) : T120_RESULT_WRONG_STATE;
    buffer->ReleaseRef();
    return r;
}

// Answers an accepted connection; the domain parameters passed in are not used. A non-zero result
// is sent as a refusal and leaves the state unchanged.
int MCS_Connection::ConnectResponseX(uint32_t node_id, const MCS_Domain_Parameters*, TBuffer* user_data,
                                     int result)
{
    MCS_Connect_Pdu_Response_X pdu;
    pdu.SetResult(result);
    pdu.SetCalledConnectId(0);
    pdu.SetNodeId(node_id);
    if (user_data && !pdu.Ref(user_data))
        return T120_RESULT_FAILURE;
    TBuffer* buffer = pdu.EncodeX();
    if (!buffer)
        return T120_RESULT_FAILURE;
    int r;
    {
        TAutoLock guard(m_lock);
        if (!m_transport) {
            r = T120_RESULT_WRONG_STATE;
        } else {
            // Sent under the lock, so another thread's PumpData waits until the state is settled.
            // Only a state that is still connecting moves to connected.
            r = m_transport->connect_response(this, buffer, result);
            if (r == 0 && result == 0 && m_state == MCS_CONN_CONNECTING)
                m_state = MCS_CONN_CONNECTED;
        }
    }
    buffer->ReleaseRef();
    if (r != 0)
        T_LOGE("MCS_Connection:: Fail to send response...ret=%d", r);
    return r;
}

// ---------------------------------------------------------------------------
// Transport callbacks

void MCS_Connection::on_ts_connect_confirm(TS_Transport_SAP* transport, TBuffer* user_data, int result)
{
    T_LOGI("MCS_Connection::on_ts_connect_confirm,result=%d,user_data size=%d", result,
           user_data ? int(user_data->Size()) : 0);
    // The domain may end this connection inside the call (a failed connect).
    T_Ref<MCS_Connection> self(this);
    MCS_DispatchScope scope;
    MCS_Connect_Pdu* pdu = user_data ? MCS_Connect_Pdu::Read(user_data) : nullptr;
    MCS_Connect_Pdu_Response_X* response = nullptr;
    // Any other PDU type, or data that cannot be read, leaves response null, and the domain is
    // called with that null.
    if (pdu && pdu->GetChoice() == MCS_Connect_Pdu::RESPONSE_X)
        response = static_cast<MCS_Connect_Pdu_Response_X*>(pdu);
    bool orphan = false;
    {
        TAutoLock guard(m_lock);
        if (transport) {
            // The transport is also taken when result reports a failure, so that a later
            // DestroyTransport can end it; the state then stays connecting.
            if (m_state == MCS_CONN_CONNECTING && !m_transport) {
                m_transport = transport;
                if (result == 0)
                    m_state = MCS_CONN_CONNECTED;
            } else {
                orphan = true;  // destroyed meanwhile: nobody owns it
            }
        }
    }
    if (orphan) {
        transport->destroy();
    } else if (MCS_Domain* d = m_domain.GetRef()) {
        T_Ref<MCS_Domain> hold(d);
        d->on_mcs_connect_confirm(this, response, result);
    }
    // response points into this object, so the domain may use it only during the call.
    delete pdu;
}

// The transport is detached and destroyed before the domain hears of it, so sends from inside the
// domain's handler are refused. The extra reference keeps this object alive if the domain lets go
// of it.
void MCS_Connection::on_ts_disconnect_indication(int reason)
{
    T_Ref<MCS_Connection> self(this);
    MCS_DispatchScope scope;
    TS_Transport_SAP* t;
    {
        TAutoLock guard(m_lock);
        T_LOGI("MCS_Connection::on_ts_disconnect_indication,result=%d,ts=%p", reason, (void*)m_transport);
        m_state = MCS_CONN_DISCONNECTING;
        t = m_transport;
        m_transport = nullptr;
        DropBacklog_Nolock();
    }
    if (t)
        t->destroy();
    if (MCS_Domain* d = m_domain.GetRef()) {
        T_Ref<MCS_Domain> hold(d);
        d->on_mcs_disconnect_indication(this, reason);
    }
}

// Decodes the data, checks that the PDU's sender may come from this connection, then lets the
// domain handle it. Unreadable data or a sender that is not allowed ends the connection instead of
// being skipped.
void MCS_Connection::on_ts_data_indication(TBuffer* data)
{
    MCS_Domain* d = m_domain.GetRef();
    if (!d) {
        Disconnect(T120_REASON_DISCONNECTED);
        return;
    }
    T_Ref<MCS_Connection> self(this);
    MCS_DispatchScope scope;
    MCS_Domain_Pdu* pdu = data ? MCS_Domain_Pdu::Read(data) : nullptr;
    if (!pdu) {
        T_LOGE("MCS_Connection::on_ts_data_indication, bad data");
        if (data && data->Size() > 0)
            T_LOGE("Size=%u, %02X ...", data->Size(), unsigned(data->Data()[0]));
        Disconnect(T120_REASON_DISCONNECTED);
        return;
    }
    if (!d->SenderAllowed(this, pdu)) {
        T_LOGE("MCS_Connection::on_ts_data_indication, pdu %u names a sender outside this connection",
               pdu->GetChoice());
        delete pdu;
        Disconnect(T120_REASON_DISCONNECTED);
        return;
    }
    T_Ref<MCS_Domain> hold(d);
    d->handle_domain_pdu(this, pdu);
    // The PDU lives only for the duration of the handler; whatever must outlast it needs its own
    // reference on the data.
    delete pdu;
}

void MCS_Connection::on_timer(unsigned id, unsigned)
{
    T_LOGV("MCS_Connection::on_timer,id=%d", int(id));
    if (id != RETRY_TIMER_ID)
        return;
    MCS_DispatchScope scope;
    TAutoLock guard(m_lock);
    RetryBacklog_Nolock();
}

// ---------------------------------------------------------------------------

MCS_Remote_User::MCS_Remote_User(MCS_Domain* domain, TS_Transport_SAP* transport, uint32_t node_type)
    : MCS_Connection(domain, transport, true), m_node_id(0), m_node_type(node_type)
{
}

// False for all ids until a node id is set. For a terminal, the id must have the same node part
// and a non-zero user part. For a server, its MCU part must match and some lower bit be set, so
// the server's own id is not in its subtree.
bool MCS_Remote_User::InSubtree(uint32_t id) const
{
    if (m_node_id == 0)
        return false;
    if (m_node_id & MCS::MASK_NODE_TERM)
        return MCS::NodeOf(id) == m_node_id && (id & MCS::MASK_NODE_USER) != 0;
    return (id & MCS::MASK_NODE_MCU) == m_node_id && (id & ~MCS::MASK_NODE_MCU) != 0;
}

// Takes a reference on the connection and ownership of the request, so both last until this record
// is deleted. A null connection is allowed.
MCS_Request::MCS_Request(MCS_Connection* c, MCS_Connect_Pdu_Request_X* r) : connection(c), request(r)
{
    if (connection)
        connection->AddRef();
}

MCS_Request::~MCS_Request()
{
    if (connection)
        connection->ReleaseRef();
    delete request;
}
