/*
 * Runs one node's side of a T.120 conference, from set-up through control traffic to closing. A
 * create or join either attaches a user here, on the top node, or is forwarded upward; both paths
 * end in the confirm for channel 0, which sets the conference running, answers the queued requests
 * and tells the provider's sink. After that, requests are encoded and sent to the top node, the
 * conductor or everybody, and received PDUs pass through HandlePdu, which checks the sender's role
 * or leaves that to the handler. m_lock guards the conference state and m_session_lock the session
 * map; where both are held, m_lock is taken first. Both must be re-entrant, because helpers lock
 * them again under callers that hold them.
 */
#include "GCC_Conference.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "GCC_Conference_Pdu.h"
#include "GCC_Provider.h"
#include "T120_Result.h"
#include "TDebug.h"

namespace {

// Takes the slot by reference so that it can be nulled. A later Release of the same member, such
// as the one in Close after a confirm has already dropped the response data, then does nothing.
void Release(TBuffer*& b)
{
    if (b)
        b->ReleaseRef();
    b = nullptr;
}

// The new buffer gains its reference before the old one loses its own. If slot already holds b as
// the last reference, the reverse order would free the buffer that is about to be stored. A null b
// just empties the slot.
void Hold(TBuffer*& slot, TBuffer* b)
{
    if (b)
        b->AddRef();
    Release(slot);
    slot = b;
}

// A stand-alone copy (one reference), so a conference never keeps a whole
// received PDU alive; null for no data.
TBuffer* Copy(const TBuffer* b)
{
    // An empty buffer counts as no data, so storing one as conference data leaves null. A failed
    // allocation gives null as well, and callers cannot tell the two apart.
    if (!b || b->Size() == 0)
        return nullptr;
    TPduBuffer* c = TPduBuffer::New(b->Size());
    if (c)
        memcpy(c->Data(), b->Data(), b->Size());
    return c;
}

// A string that is not text reads as "", so the results can be compared and assigned to
// std::string without a null check. A non-text join password therefore fails against a conference
// that has a password.
const char* Text(const T120_OctetString& s)
{
    return s.IsText() ? static_cast<const char*>(s) : "";
}

} // namespace

// Gives back the reference that Queue_Nolock took through Hold, so deleting a request is enough to
// clean it up on both the answered and the disconnected path.
GCC_Request::~GCC_Request()
{
    Release(user_data);
}

GCC_Conference::GCC_Conference(GCC_Provider* provider, const char* name) : m_provider(provider), m_name(name) {}

// Close runs here too, so a conference dropped without an explicit close still refuses its queued
// requests and detaches its user. After an earlier Close the queue, the user and the session map
// are already empty.
GCC_Conference::~GCC_Conference()
{
    T_LOGV("GCC_Conference::~GCC_Conference()");
    Close();
}

bool GCC_Conference::IsTopProvider() const
{
    return m_provider->IsTopNode();
}

GCC_Provider_Sink* GCC_Conference::Sink() const
{
    return m_provider->GetSink();
}

MCS_Provider_SAP* GCC_Conference::Mcs() const
{
    return m_provider->GetMcs();
}

uint32_t GCC_Conference::GetNodeId() const
{
    return m_local_node_id;
}

int GCC_Conference::GetStatus()
{
    TAutoLock guard(m_lock);
    return m_status;
}

uint32_t GCC_Conference::GetTopNodeId()
{
    TAutoLock guard(m_lock);
    return m_top_node_id;
}

int GCC_Conference::IsLocked()
{
    TAutoLock guard(m_lock);
    return m_locked;
}

// Changes the local flag alone and sends nothing. SetLock is the call that asks the top node and
// so reaches the other nodes.
void GCC_Conference::SetLocked(int locked)
{
    TAutoLock guard(m_lock);
    m_locked = locked ? 1 : 0;
}

void* GCC_Conference::GetAttachment()
{
    TAutoLock guard(m_lock);
    return m_attachment;
}

void GCC_Conference::SetAttachment(void* attachment)
{
    TAutoLock guard(m_lock);
    m_attachment = attachment;
}

int GCC_Conference::GetFailure()
{
    TAutoLock guard(m_lock);
    return m_failure;
}

// Copies the fields under one lock so that name, password and data belong to the same moment.
void GCC_Conference::GetSnapshot(Snapshot& out)
{
    TAutoLock guard(m_lock);
    out.name = m_name;
    out.password = m_password;
    out.user_name = m_user_name;
    // The reference added here travels with out.data, and whoever holds the snapshot must release
    // it. Without it, a Close on another thread could free the buffer while the snapshot is still
    // in use.
    if (m_conference_data)
        m_conference_data->AddRef();
    out.data = m_conference_data;
}

// ---------------------------------------------------------------- set-up

int GCC_Conference::AttachUser_Nolock()
{
    // The caller must hold m_lock, as for the other _Nolock methods.
    MCS_Provider_SAP* mcs = Mcs();
    if (!mcs)
        return T120_RESULT_WRONG_STATE;
    // Being attached already counts as success, so set-up code can call this without checking, and
    // a second user is not created over the first.
    if (m_user)
        return 0;
    MCS_User_SAP* user = nullptr;
    const int r = mcs->user_attach_request(m_name.c_str(), &user, this);
    if (r != 0)
        return r;
    m_user = user;
    // The user's id doubles as this conference's node id. It is what later role checks compare
    // with the initiator of a PDU and with the top node's id.
    m_local_node_id = user->get_user_id();
    return 0;
}

void GCC_Conference::DetachUser_Nolock()
{
    // The member is cleared before the detach call, so code that is re-entered from that call
    // finds no user and does not send through one that is going away.
    MCS_User_SAP* user = m_user;
    m_user = nullptr;
    if (user)
        user->user_detach_request();
}

// Sends a create or join request to the parent. Zero means that the connect was started; the
// parent's verdict arrives later in on_mcs_connect_confirm.
int GCC_Conference::Forward_Nolock(const T120_Pdu& request, T_INET_ADDR* parent)
{
    MCS_Provider_SAP* mcs = Mcs();
    if (!mcs)
        return T120_RESULT_WRONG_STATE;
    // A received request goes up as the bytes that arrived.
    rp<TBuffer> data(request.EncodeX());
    if (!data)
        return -1;
    // A missing or empty host name becomes a null address, so the provider below sees one single
    // form of "no parent address given".
    T_INET_ADDR* address = (parent && parent->host && parent->host[0]) ? parent : nullptr;
    const int r = mcs->connect_request(m_name.c_str(), m_name.c_str(), true, address, data);
    if (r == 0)
        m_waiting_upward = true;
    return r;
}

// Keeps a request from below until this node's own set-up is decided. Success is reported as
// T120_RESULT_PENDING, which tells the caller that no answer has gone out yet;
// HandlePendingRequest sends it. The queued entry holds its own reference to the admitted data and
// its own copy of the password, since the caller's PDU will be gone by then.
int GCC_Conference::Queue_Nolock(void* connection, uint32_t choice, const char* password, TBuffer* admitted_data)
{
    GCC_Request* r = new (std::nothrow) GCC_Request(connection, choice);
    if (!r)
        return -1;
    r->password = password ? password : "";
    Hold(r->user_data, admitted_data);
    m_pending.push_back(r);
    return T120_RESULT_PENDING;
}

// Starts a conference that must be idle. On the top node the user is attached and channel 0 joined
// within this call. Elsewhere the request goes to the parent and the status stays at creating
// until the answer comes. A local caller then gets zero, a remote one T120_RESULT_PENDING. The
// early failures put the status back to idle so that a create can be tried again.
int GCC_Conference::CreateRequest(void* connection, const GCC_Connection_Pdu_CCrq* request, T_INET_ADDR* parent,
                                  TBuffer* admitted_data)
{
    TAutoLock guard(m_lock);
    T_LOGV("GCC_Conference::CreateRequest, conf name=%s,conf status=%d", TDebugSafeText(m_name.c_str()).c_str(),
           m_status);
    if (m_status != GCC_CONF_IDLE)
        return T120_RESULT_WRONG_STATE;
    m_status = GCC_CONF_CREATING;
    // Cleared here because the top path reads m_failure after the join; a value left by an earlier
    // attempt would be taken for a failure of this one.
    m_failure = 0;
    m_registry.clear();
    if (request->GetRegistryCount()) {
        const GCC_Registry* list = request->GetRegistryList();
        if (!list) {
            m_status = GCC_CONF_IDLE;
            return -1;
        }
        // Checked against the ids in use, which are not the request's own.
        std::vector<GCC_Registry> entries(list, list + request->GetRegistryCount());
        // Entries with value 0 get a free id written into this copy, so the request itself stays
        // as received. m_registry was emptied above, so clashes can come just from sessions or
        // from earlier entries in the same list. The first flag is 1 because m_lock is already
        // held.
        if (!MakeSureRegistryAvailable(entries.data(), uint32_t(entries.size()), 1, 0)) {
            m_status = GCC_CONF_IDLE;
            return T120_RESULT_OUT_OF_RANGE;
        }
        m_registry.swap(entries);
    }
    Release(m_conference_data);
    m_conference_data = Copy(request->GetConferenceData());
    m_password = Text(request->GetConferencePassword());
    m_user_name = Text(request->GetUserName());

    int result;
    // The top flag is honoured only from the local application.
    if ((request->IsFlagTop() && !connection) || IsTopProvider()) {
        result = m_provider->EnsureDomain(m_name.c_str());
        if (result == 0)
            result = AttachUser_Nolock();
        if (result != 0) {
            m_status = GCC_CONF_IDLE;
            return result;
        }
        // The top node is its own superior and its own top. The equality of local and top ids is
        // what HandlePdu later uses to decide whether this node may rule on requests.
        m_super_node_id = m_top_node_id = m_local_node_id;
        // The confirm may come back inside the join call. While this flag is set,
        // on_channel_join_confirm merely records a failure in m_failure and returns, instead of
        // removing the conference that this method is still working on. If the call returns 0 but
        // the confirm carried 5, m_failure is 5 and 5 becomes the result.
        m_in_setup = true;
        result = m_user->channel_join_request(0);
        m_in_setup = false;
        if (result == 0 && m_failure)
            result = m_failure;
        if (result != 0) {
            // Undoes the attach above; otherwise the next attempt would find m_user set and reuse
            // the user whose join failed.
            DetachUser_Nolock();
            m_status = GCC_CONF_IDLE;
            return result;
        }
    } else {
        result = Forward_Nolock(*request, parent);
        if (result != 0) {
            m_status = GCC_CONF_IDLE;
            return result;
        }
        if (connection)
            return Queue_Nolock(connection, GCC_Connection_Pdu::CCRQ, nullptr, admitted_data);
        return 0;
    }
    // A connection listed here keeps the conference open: on_mcs_disconnect_indication asks for a
    // close when the last one goes. A local create has no connection and adds nothing.
    if (connection)
        m_downward.insert(connection);
    return 0;
}

// What happens depends on the status. During set-up a remote join is queued; in a running
// conference it is decided at once; when idle it starts this node's own join through the parent,
// which the top node refuses because it has no parent to ask.
int GCC_Conference::JoinRequest(void* connection, const GCC_Connection_Pdu_CJrq* request, T_INET_ADDR* parent,
                                TBuffer* admitted_data)
{
    TAutoLock guard(m_lock);
    T_LOGV("GCC_Conference::JoinRequest, conf name=%s,conf status=%d", TDebugSafeText(m_name.c_str()).c_str(),
           m_status);
    const char* password = Text(request->GetConferencePassword());
    switch (m_status) {
    case GCC_CONF_CREATING:
    case GCC_CONF_JOINING:
        // Checked on its own when the parent has answered.
        if (!connection)
            return T120_RESULT_PENDING;
        return Queue_Nolock(connection, GCC_Connection_Pdu::CJRQ, password, admitted_data);
    case GCC_CONF_RUNNING:
        // The lock is tested before the password, so a locked conference answers "locked" even to
        // a wrong password. HandlePendingRequest keeps the same order for queued joins.
        if (m_locked)
            return GCC_RESULT_LOCKED;
        // An empty conference password admits any requester, whatever password was sent.
        if (!m_password.empty() && m_password != password)
            return GCC_RESULT_BAD_PASSWORD;
        if (connection)
            m_downward.insert(connection);
        return 0;
    default:
        break;
    }
    if (IsTopProvider())
        return T120_RESULT_WRONG_STATE;
    // Set before forwarding, so further joins that arrive while the parent is being asked are
    // queued and do not start a second upward connect.
    m_status = GCC_CONF_JOINING;
    m_failure = 0;
    m_user_name = Text(request->GetUserName());
    const int r = Forward_Nolock(*request, parent);
    if (r != 0) {
        m_status = GCC_CONF_IDLE;
        return r;
    }
    if (!connection)
        return 0;
    // The request that caused the upward join waits in the queue like the later ones, and its
    // password is compared once the parent has supplied the conference's own.
    return Queue_Nolock(connection, GCC_Connection_Pdu::CJRQ, password, admitted_data);
}

// Encodes the answer to a create or join request. The caller owns the returned reference and gets
// null for another choice or when part of the answer cannot be set. The join answer passes through
// the same head lambda because its PDU extends the create answer.
TBuffer* GCC_Conference::GetResponse(uint32_t choice, TBuffer* user_data, int32_t result)
{
    TAutoLock guard(m_lock);
    // Both answers start with the answering node, the top and the result.
    auto head = [&](GCC_Connection_Pdu_CCrs& pdu) {
        pdu.SetNodeId(m_local_node_id);
        pdu.SetTopNodeId(m_top_node_id);
        pdu.SetResult(result);
        return !user_data || pdu.Ref(user_data);
    };
    if (choice == GCC_Connection_Pdu::CCRQ) {
        GCC_Connection_Pdu_CCrs pdu;
        return head(pdu) ? pdu.EncodeX() : nullptr;
    }
    if (choice != GCC_Connection_Pdu::CJRQ)
        return nullptr;
    GCC_Connection_Pdu_CJrs pdu;
    if (!head(pdu))
        return nullptr;
    if (!m_registry.empty())
        pdu.RefRegistry(m_registry.data(), uint32_t(m_registry.size()));
    if (m_conference_data)
        pdu.RefConferenceData(m_conference_data);
    // Only an admitted requester learns the password.
    if (result == 0 && !m_password.empty() && !pdu.SetConferencePassword(m_password.c_str()))
        return nullptr;
    // Encoding is done while m_lock is still held, so the registry and the conference data handed
    // to the PDU above cannot change or be released before they are in the buffer.
    return pdu.EncodeX();
}

// Answers the queued requests with the outcome of set-up. A non-zero locked means that the caller
// already holds m_lock; otherwise the method takes and frees it itself. Without a provider below,
// the requests are deleted unanswered.
void GCC_Conference::HandlePendingRequest(int32_t result, int locked)
{
    if (!locked)
        m_lock.Lock();
    std::list<GCC_Request*> pending;
    // The queue is emptied into a local list before the first answer is sent. A call below that
    // leads back into code changing m_pending then cannot disturb the loop, and no entry is
    // answered twice.
    pending.swap(m_pending);
    MCS_Provider_SAP* mcs = pending.empty() ? nullptr : Mcs();
    for (GCC_Request* r : pending) {
        int32_t verdict = result;
        // A successful set-up does not admit the queued joins as a block. With a conference
        // password "x", a request that brought "y" gets GCC_RESULT_BAD_PASSWORD while its
        // neighbour with "x" gets 0. Creates skip these checks, and a failed set-up gives the same
        // result to both kinds.
        if (verdict == 0 && r->choice == GCC_Connection_Pdu::CJRQ) {
            if (m_locked)
                verdict = GCC_RESULT_LOCKED;
            else if (!m_password.empty() && m_password != r->password)
                verdict = GCC_RESULT_BAD_PASSWORD;
        }
        // An admitted requester receives the data stored with its request, or else what the parent
        // sent with its answer. A refusal carries none.
        TBuffer* data = verdict == 0 ? (r->user_data ? r->user_data : m_response_user_data) : nullptr;
        rp<TBuffer> response(GetResponse(r->choice, data, verdict));
        // The connection counts as downward when it was admitted and the answer could be sent. A
        // refused caller must stay out of the set, or its disconnect could end the conference.
        if (mcs && mcs->connect_response(r->connection, m_name.c_str(), response, verdict) == 0 && verdict == 0)
            m_downward.insert(r->connection);
        delete r;
    }
    if (!locked)
        m_lock.Unlock();
}

// Takes in the parent's answer, attaches the local user and joins channel 0. The status stays at
// creating or joining here; on_channel_join_confirm moves it to running. A non-zero return tells
// the caller that set-up failed.
int GCC_Conference::on_mcs_connect_confirm(void* connection, TBuffer* user_data, int result)
{
    T_LOGV("GCC_Conference::on_mcs_connect_confirm,result=%d", result);
    uint32_t choice;
    MCS_User_SAP* user;
    {
        TAutoLock guard(m_lock);
        m_waiting_upward = false;
        m_upward = connection;
        if (result != 0)
            return result;
        GCC_Connection_Pdu* pdu = GCC_Connection_Pdu::Read(user_data);
        if (!pdu)
            return T120_RESULT_INVALID_ARGUMENT;
        std::unique_ptr<GCC_Connection_Pdu> hold(pdu);
        choice = pdu->GetChoice();
        if (choice != GCC_Connection_Pdu::CCRS && choice != GCC_Connection_Pdu::CJRS)
            return T120_RESULT_INVALID_ARGUMENT;
        // A join answer starts with the same fields as a create answer, so node ids and result can
        // be read through the create type for both. The join's extra fields are read further down,
        // after the choice has been checked.
        const GCC_Connection_Pdu_CCrs* rs = static_cast<const GCC_Connection_Pdu_CCrs*>(pdu);
        m_super_node_id = rs->GetNodeId();
        m_top_node_id = rs->GetTopNodeId();
        if (rs->GetResult() != 0)
            return rs->GetResult();
        if (choice == GCC_Connection_Pdu::CJRS) {
            const GCC_Connection_Pdu_CJrs* js = static_cast<const GCC_Connection_Pdu_CJrs*>(pdu);
            // A joining node learns the password from its parent and from then on checks joins
            // from below itself. After a create, the password from the original request stays in
            // place.
            m_password = Text(js->GetConferencePassword());
            if (js->GetRegistryCount()) {
                const GCC_Registry* list = js->GetRegistryList();
                if (!list)
                    return -1;
                m_registry.assign(list, list + js->GetRegistryCount());
            }
            // Data already held is kept; the parent's copy fills in just when there is none.
            if (!m_conference_data)
                m_conference_data = Copy(js->GetConferenceData());
        }
        const int r = AttachUser_Nolock();
        if (r != 0)
            return r;
        Release(m_response_user_data);
        // Held until the channel 0 confirm, where it goes to queued requesters without data of
        // their own and to the sink, and is then released.
        m_response_user_data = rs->CloneUserData();
        m_in_setup = true;
        // Copied out because the join is called after m_lock is freed.
        user = m_user;
    }
    // The join's confirm comes from the top node, usually later.
    int r = user->channel_join_request(0);
    {
        TAutoLock guard(m_lock);
        m_in_setup = false;
        // Picks up a failure that the confirm recorded during the join call, while m_in_setup was
        // set.
        if (r == 0)
            r = m_failure;
    }
    // A terminal whose create was accepted asks to conduct it.
    if (r == 0 && choice == GCC_Connection_Pdu::CCRS && (GetNodeId() & MCS::MASK_NODE_TERM) != 0)
        ConductorAssignRequest();
    return r;
}

// The one place where the conference becomes running. Success answers the queue and informs the
// sink; failure either goes back to the set-up call in progress or, when the confirm arrives
// later, refuses the queue and removes the conference.
int GCC_Conference::on_channel_join_confirm(MCS_User_SAP*, int result, unsigned channel)
{
    bool remove = false;
    {
        TAutoLock guard(m_lock);
        T_LOGV("GCC_Conference::on_channel_join_confirm,result=%d,channel=%d,status=%d", result, int(channel),
               m_status);
        // Confirms for other channels, and any that arrive outside set-up, are ignored. A repeated
        // confirm for channel 0 therefore does not notify the sink twice, because the status is no
        // longer creating or joining.
        if (channel != 0 || (m_status != GCC_CONF_CREATING && m_status != GCC_CONF_JOINING))
            return 0;
        const int create = m_status == GCC_CONF_CREATING ? 1 : 0;
        if (result == 0) {
            // Set before the queue is answered, so a join that comes in from within those calls is
            // decided on the running path and is not added to a queue that has already been taken.
            m_status = GCC_CONF_RUNNING;
            HandlePendingRequest(0, 1);
            if (GCC_Provider_Sink* sink = Sink())
                sink->on_conference_create_join_confirm(m_name.c_str(), create, m_local_node_id, m_super_node_id,
                                                        m_top_node_id, int(m_registry.size()),
                                                        m_registry.empty() ? nullptr : m_registry.data(),
                                                        m_conference_data, m_response_user_data, 0);
            Release(m_response_user_data);
            return 0;
        }
        // A conference whose user cannot join channel 0 is not running.
        m_failure = result;
        m_status = GCC_CONF_IDLE;
        if (m_in_setup)
            return 0; // the set-up call returns the failure
        HandlePendingRequest(result, 1);
        if (GCC_Provider_Sink* sink = Sink())
            sink->on_conference_create_join_confirm(m_name.c_str(), create, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                                    result);
        remove = true;
    }
    if (remove) {
        // The removal waits until m_lock has been freed, and this reference keeps the object alive
        // while the provider lets go of it. The object may be destroyed when the block ends, so
        // nothing after it may touch a member.
        T_Ref<GCC_Conference> self(this);
        m_provider->CloseAndRemove(this);
    }
    return 0;
}

// Sorts out which kind of connection was lost. Losing the parent ends the conference here; losing
// a child ends it when no admitted or waiting child remains. The method does not close anything
// itself: GCC_RESULT_CLOSE_CONFERENCE asks the caller to do so.
int GCC_Conference::on_mcs_disconnect_indication(void* connection, int reason)
{
    TAutoLock guard(m_lock);
    T_LOGV("GCC_Conference::on_mcs_disconnect_indication,reason=%d", reason);
    int ret = 0;
    // The null test matters because m_upward is null on a node without a parent, and a null
    // connection would otherwise match it.
    if (connection && connection == m_upward) {
        T_LOGI("upward connection was disconnected.");
        m_upward = nullptr;
        if (GCC_Provider_Sink* sink = Sink())
            sink->on_conference_disconnected_indication(m_name.c_str(), reason);
        return GCC_RESULT_CLOSE_CONFERENCE;
    }
    bool known = m_downward.erase(connection) != 0;
    if (!known) {
        for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
            if ((*it)->connection == connection) {
                // The requester is gone, so its entry is dropped without an answer. Deleting it
                // also releases the user data it held.
                delete *it;
                m_pending.erase(it);
                known = true;
                break;
            }
        }
    }
    // A connection this conference never took (a refused caller, or our
    // own upward connect failing before its answer) changes nothing.
    if (known && m_downward.empty() && m_pending.empty()) {
        T_LOGI("downward and pending connections is empty.");
        if (GCC_Provider_Sink* sink = Sink())
            sink->on_conference_terminate_indication(m_name.c_str(), 0, GCC_REASON_TERMINATED);
        ret = GCC_RESULT_CLOSE_CONFERENCE;
    }
    T_LOGV("GCC_Conference::on_mcs_disconnect_indication,end,ret=%d", ret);
    return ret;
}

// Asks for the parent connection to be dropped; a node without one gets a wrong-state result.
// m_upward stays set here and is cleared when the disconnect indication arrives.
int GCC_Conference::DisconnectRequest()
{
    void* upward;
    {
        TAutoLock guard(m_lock);
        upward = m_upward;
    }
    MCS_Provider_SAP* mcs = Mcs();
    if (!upward || !mcs)
        return T120_RESULT_WRONG_STATE;
    return mcs->disconnect_request(upward, T120_REASON_DISCONNECTED);
}

void GCC_Conference::Close()
{
    T_LOGV("GCC_Conference::Close...(ref=%d)", int(GetRefCount()));
    {
        TAutoLock guard(m_lock);
        // Idle comes first, so anything re-entered from the steps below is refused by the status
        // checks in the send methods and in on_send_data_indication.
        m_status = GCC_CONF_IDLE;
        Release(m_conference_data);
        Release(m_response_user_data);
        m_registry.clear();
        m_conductor = 0;
        m_permitted.clear();
        // Must precede the detach and the removal of sessions, as waiting callers still need an
        // answer. These refusals carry no user data, registry or conference data, which is why
        // those could be released above.
        HandlePendingRequest(GCC_RESULT_CLOSE_CONFERENCE, 1);
        DetachUser_Nolock();
    }
    // Runs after m_lock is freed; CloseSessions takes m_session_lock itself and closes the
    // sessions outside it.
    CloseSessions();
    m_roster.Close();
}

// ---------------------------------------------------------------- PDUs

int GCC_Conference::SendPdu(uint32_t destination, const GCC_Conference_Pdu& pdu, int priority, int flags)
{
    // Held through the send so that the user cannot be detached halfway. Callers such as
    // AnnouncePresenceRequest and SendPduTo already hold this lock when they get here.
    TAutoLock guard(m_lock);
    if (!m_user || m_status != GCC_CONF_RUNNING)
        return T120_RESULT_WRONG_STATE;
    rp<TBuffer> data(pdu.EncodeX());
    if (!data)
        return -1;
    return m_user->send_data_request(destination, data, priority, flags);
}

// Sends bytes that are already encoded. It asks for an attached user but not for a running
// conference, and unlike SendDataTo it does not handle data for this very node locally.
int GCC_Conference::SendToNode(uint32_t node, TBuffer* data)
{
    TAutoLock guard(m_lock);
    if (!m_user)
        return T120_RESULT_WRONG_STATE;
    return m_user->send_data_request(node, data, 0, 0);
}

// Tells the top node about this node. The top node has nobody to send to and processes its own
// request directly, after freeing m_lock, because handle_crrq calls into the roster and the sink.
int GCC_Conference::AnnouncePresenceRequest(int flags, TBuffer* node_data)
{
    GCC_Conference_Pdu_CRrq request;
    uint32_t top;
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING || !m_user)
            return T120_RESULT_WRONG_STATE;
        // The record points straight at the text of m_user_name, so it is built and handed to the
        // request under the lock that protects that string. The cast is there because the record's
        // field is not const.
        GCC_Node_Record record{m_local_node_id, m_provider->GetNodeType(), const_cast<char*>(m_user_name.c_str()),
                               node_data};
        if (!request.SetRecord(&record))
            return -1;
        request.SetRosterFlags(uint8_t(flags));
        top = m_top_node_id;
        if (top != m_local_node_id)
            return SendPdu(top, request, 0, 0);
    }
    handle_crrq(&request);
    return 0;
}

namespace {

// Whether a user id lies in what a lost node takes with it: a terminal its
// own users, a server its own users and its whole subtree.
bool LostWithNode(uint32_t node, uint32_t user)
{
    // Zero stands for "no user", for instance when there is no conductor. Without this test a mask
    // comparison could match it by accident.
    if (user == 0)
        return false;
    if (node & MCS::MASK_NODE_TERM)
        return MCS::NodeOf(user) == MCS::NodeOf(node);
    // Comparing the server bits alone makes a user on a terminal below the lost server match as
    // well.
    return (user & MCS::MASK_NODE_MCU) == (node & MCS::MASK_NODE_MCU);
}

} // namespace

int GCC_Conference::on_node_detach_indication(int reason, unsigned node_id)
{
    // Keeps the object alive through the roster, session and sink calls, in case one of them drops
    // the last outside reference.
    T_Ref<GCC_Conference> self(this);
    m_roster.on_node_detach_indication(reason, node_id, this, Sink());
    {
        // The calls in this loop run with the session lock held, so nothing they reach may go on
        // to take m_lock; that would reverse the order used elsewhere.
        TAutoLock guard(m_session_lock);
        for (auto& s : m_sessions)
            s.second->on_node_detach_indication(reason, node_id);
    }
    // Remembered so that the sink is told after the lock is freed. It stays 0 when the conductor
    // was not on the lost part, and then no indication is given.
    uint32_t previous = 0;
    {
        TAutoLock guard(m_lock);
        if (LostWithNode(node_id, m_conductor)) {
            previous = m_conductor;
            m_conductor = 0;
        }
    }
    if (previous)
        if (GCC_Provider_Sink* sink = Sink())
            sink->on_conductor_release_indication(m_name.c_str(), previous);
    return 0;
}

// Decodes received data and passes it to HandlePdu. Data that cannot be decoded, or that arrives
// while the conference is not running, is dropped and 0 returned. The status lock is freed before
// dispatch, since the handlers take locks and call the sink themselves.
int GCC_Conference::on_send_data_indication(unsigned initiator, unsigned channel, TBuffer* data, int uniform)
{
    std::unique_ptr<GCC_Conference_Pdu> pdu(GCC_Conference_Pdu::Read(data));
    if (!pdu) {
        T_LOGE("GCC_Conference::on_send_data_indication, bad data.");
        return 0;
    }
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING)
            return 0;
    }
    T_Ref<GCC_Conference> self(this);
    HandlePdu(pdu.get(), initiator, channel, uniform);
    return 0;
}

namespace {

// A roster indication that only removes records of the sender's own node.
bool OwnRemovalsOnly(const GCC_Conference_Pdu* pdu, uint32_t sender)
{
    if (pdu->GetChoice() != GCC_Conference_Pdu::ARIN)
        return false;
    auto* in = static_cast<const GCC_Conference_Pdu_ARin*>(pdu);
    const GCC_APE_Record_List& removed = in->Removed();
    // One added or updated record, or an empty removal list, is enough to say no. If node 5 sends
    // removals for nodes 5 and 7, the loop below also says no at the second record.
    if (in->Added().GetCount() || in->Updated().GetCount() || removed.GetCount() == 0)
        return false;
    for (uint32_t i = 0; i < removed.GetCount(); i++)
        if (removed.GetRecordList()[i]->node_id != sender)
            return false;
    return true;
}

} // namespace

// Central dispatch for received PDUs and for those a node sends to itself. Role checks rest on
// initiator, the sender reported by the layer below, and not on ids written inside the PDU. Some
// checks are made here and the rest in the handlers, so a new case has to settle who may send it.
void GCC_Conference::HandlePdu(GCC_Conference_Pdu* pdu, uint32_t initiator, uint32_t channel, int uniform)
{
    uint32_t local, top;
    {
        // Both ids are copied at once so that the checks for one PDU work with a matching pair.
        TAutoLock guard(m_lock);
        local = m_local_node_id;
        top = m_top_node_id;
    }
    switch (pdu->GetChoice()) {
    case GCC_Conference_Pdu::CRRQ: {
        auto* rq = static_cast<GCC_Conference_Pdu_CRrq*>(pdu);
        // Only the top decides, and a node announces only itself.
        if (local != top || rq->GetRecord().node_id != initiator) {
            T_LOGE("GCC_Conference: roster request refused, sender=%X", initiator);
            return;
        }
        handle_crrq(rq);
        return;
    }
    case GCC_Conference_Pdu::CRIN:
        // Roster indications come from the top node only.
        if (initiator != top || local == top) {
            T_LOGE("GCC_Conference: roster indication refused, sender=%X", initiator);
            return;
        }
        m_roster.handle_crin(static_cast<GCC_Conference_Pdu_CRin*>(pdu), this, Sink());
        return;
    case GCC_Conference_Pdu::SDRQ:
        handle_sdrq(static_cast<GCC_Conference_Pdu_SDrq*>(pdu), initiator, channel, uniform);
        return;
    case GCC_Conference_Pdu::EURQ:
        handle_eurq(static_cast<GCC_Conference_Pdu_EUrq*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::DAIN:
        handle_dain(static_cast<GCC_Conference_Pdu_DAin*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::DRIN:
        handle_drin(initiator);
        return;
    case GCC_Conference_Pdu::PARQ:
        handle_parq(static_cast<GCC_Conference_Pdu_PArq*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::PGIN:
        handle_pgin(static_cast<GCC_Conference_Pdu_PGin*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::CLRQ:
        // Lock requests are the top node's to decide.
        if (local != top)
            return;
        handle_clrq(static_cast<GCC_Conference_Pdu_CLrq*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::CLIN:
        handle_clin(static_cast<GCC_Conference_Pdu_CLin*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::SCRQ:
        // Sessions are numbered by the top node alone.
        if (local == top)
            handle_scrq(static_cast<GCC_Conference_Pdu_SCrq*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::SCRS:
    case GCC_Conference_Pdu::SCIN:
    case GCC_Conference_Pdu::SLIN:
        if (initiator != top) {
            T_LOGE("GCC_Conference: session pdu %d refused, sender=%X", int(pdu->GetChoice()), initiator);
            return;
        }
        if (pdu->GetChoice() == GCC_Conference_Pdu::SCRS)
            handle_scrs(static_cast<GCC_Conference_Pdu_SCrs*>(pdu));
        else if (pdu->GetChoice() == GCC_Conference_Pdu::SCIN)
            handle_scin(static_cast<GCC_Conference_Pdu_SCin*>(pdu));
        else
            handle_slin(static_cast<GCC_Conference_Pdu_SLin*>(pdu));
        return;
    case GCC_Conference_Pdu::SLRQ:
        if (local == top)
            handle_slrq(static_cast<GCC_Conference_Pdu_SLrq*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::ARRQ:
        // Enrollments are the top node's to order.
        if (local == top)
            handle_arrq(static_cast<GCC_Conference_Pdu_ARrq*>(pdu), initiator);
        return;
    case GCC_Conference_Pdu::ARRS:
    case GCC_Conference_Pdu::ARIN: {
        if (initiator != top && !OwnRemovalsOnly(pdu, initiator)) {
            T_LOGE("GCC_Conference: application roster pdu refused, sender=%X", initiator);
            return;
        }
        const GCC_Session_Key key = pdu->GetChoice() == GCC_Conference_Pdu::ARIN
                                        ? static_cast<GCC_Conference_Pdu_ARin*>(pdu)->GetSessionKey()
                                        : static_cast<GCC_Conference_Pdu_ARrs*>(pdu)->GetSessionKey();
        // Looked up without creating: an indication for a session this node does not know is
        // ignored.
        rp<GCC_Session> session(RefSession(&key, 0, nullptr));
        // An enroll answer is for a local entity; none is kept here yet.
        if (session && pdu->GetChoice() == GCC_Conference_Pdu::ARIN)
            session->handle_arin(static_cast<GCC_Conference_Pdu_ARin*>(pdu), 0);
        return;
    }
    case GCC_Conference_Pdu::SLRS:
        T_LOGV("GCC_Conference::handle_slrs");
        return;
    case GCC_Conference_Pdu::CPRQ:
        return;
    case GCC_Conference_Pdu::CPIN:
        handle_cpin(static_cast<GCC_Conference_Pdu_CPin*>(pdu), initiator);
        return;
    default:
        T_LOGE("GCC_Conference::on_send_data_indicationu, unrecognized pdu. %d", int(pdu->GetChoice()));
        return;
    }
}

// Sends to one node, or handles the PDU here if that node is this one. The remote path stays under
// m_lock; the local path leaves it first, because a handler may call the sink.
int GCC_Conference::SendPduTo(uint32_t node, const GCC_Conference_Pdu& pdu)
{
    {
        TAutoLock guard(m_lock);
        if (!m_user || m_status != GCC_CONF_RUNNING)
            return T120_RESULT_WRONG_STATE;
        if (node != m_local_node_id)
            return SendPdu(node, pdu, 0, 0);
    }
    // The local path encodes as well, so that the handler gets a PDU read back from bytes, just as
    // it would from the network.
    rp<TBuffer> data(pdu.EncodeX());
    if (!data)
        return -1;
    return SendDataTo(node, data.Get());
}

int GCC_Conference::SendDataTo(uint32_t node, TBuffer* data)
{
    {
        TAutoLock guard(m_lock);
        if (!m_user || m_status != GCC_CONF_RUNNING)
            return T120_RESULT_WRONG_STATE;
        if (node != m_local_node_id)
            return m_user->send_data_request(node, data, 0, 0);
    }
    // To this very node: handled here as if it had come back.
    std::unique_ptr<GCC_Conference_Pdu> copy(GCC_Conference_Pdu::Read(data));
    if (!copy)
        return -1;
    // This node's own id goes in as the initiator, so the role checks still apply. When the top
    // node calls SetLock, handle_clrq sees the top as sender and accepts if it is also the
    // conductor.
    HandlePdu(copy.get(), node, node, 0);
    return 0;
}

int GCC_Conference::Broadcast(const GCC_Conference_Pdu& pdu)
{
    const GCC_Pdu_Destination everybody = GCC_Pdu_Destination::Everybody();
    return SendPdu(everybody.channel, pdu, everybody.priority, everybody.flags);
}

void GCC_Conference::handle_crrq(const GCC_Conference_Pdu_CRrq* pdu)
{
    // The roster is brought up to date before the newcomer hears about the conductor and the
    // sessions. The same path serves the top node's own announcement, which the node test below
    // keeps from reporting to itself.
    m_roster.handle_crrq(pdu, this, Sink());
    const uint32_t node = pdu->GetRecord().node_id;
    // A newcomer (not an update, withdrawal or query) learns the conductor.
    if ((pdu->GetRosterFlags() & (GCC_ROSTER_UPDATE | GCC_ROSTER_WITHDRAW | GCC_ROSTER_QUERY)) == 0 &&
        node != GetNodeId()) {
        ReportConductorStatus(node);
        ReportSession(node);
    }
}

// Passes application data to the sink without a role check. The buffer belongs to the PDU, which
// is destroyed after dispatch, so a sink that wants to keep it needs its own reference.
void GCC_Conference::handle_sdrq(const GCC_Conference_Pdu_SDrq* pdu, uint32_t initiator, uint32_t channel,
                                 int uniform)
{
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_send_data_indication(m_name.c_str(), initiator, channel, pdu->GetUserData(), uniform);
}

// Obeys an expulsion when it names this node, comes from the current conductor and there is a
// parent connection to drop. The top node has no such connection and so cannot be expelled this
// way.
void GCC_Conference::handle_eurq(const GCC_Conference_Pdu_EUrq* pdu, uint32_t initiator)
{
    void* upward;
    {
        TAutoLock guard(m_lock);
        // The requester is who sent it, whatever the PDU names.
        if (pdu->GetTarget() != m_local_node_id || m_conductor == 0 || initiator != m_conductor || !m_upward)
            return;
        upward = m_upward;
    }
    if (MCS_Provider_SAP* mcs = Mcs())
        mcs->disconnect_request(upward, GCC_REASON_EXPELLED);
}

void GCC_Conference::handle_dain(const GCC_Conference_Pdu_DAin* pdu, uint32_t initiator)
{
    uint32_t previous, conductor = pdu->GetConductor();
    {
        TAutoLock guard(m_lock);
        // A node announces only itself; the top node tells newcomers.
        if (conductor != initiator && initiator != m_top_node_id) {
            T_LOGE("GCC_Conference: conductor assign refused, sender=%X", initiator);
            return;
        }
        previous = m_conductor;
        m_conductor = conductor;
    }
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conductor_assign_indication(m_name.c_str(), previous, conductor);
}

// Accepts a release from the conductor or the top node. With no conductor set it is refused, so a
// repeated release does not reach the sink twice.
void GCC_Conference::handle_drin(uint32_t initiator)
{
    uint32_t previous;
    {
        TAutoLock guard(m_lock);
        if (m_conductor == 0 || (initiator != m_conductor && initiator != m_top_node_id)) {
            T_LOGE("GCC_Conference: conductor release refused, sender=%X", initiator);
            return;
        }
        previous = m_conductor;
        m_conductor = 0;
    }
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conductor_release_indication(m_name.c_str(), previous);
}

void GCC_Conference::handle_parq(const GCC_Conference_Pdu_PArq* pdu, uint32_t initiator)
{
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conductor_permission_ask_indication(m_name.c_str(), initiator, pdu->GetAsk() ? 1 : 0);
}

// The granted list replaces the former one as a whole, so an empty list withdraws every
// permission. The waiting list is passed to the sink but not stored.
void GCC_Conference::handle_pgin(const GCC_Conference_Pdu_PGin* pdu, uint32_t initiator)
{
    {
        TAutoLock guard(m_lock);
        if ((m_conductor == 0 || initiator != m_conductor) && initiator != m_top_node_id) {
            T_LOGE("GCC_Conference: permission grant refused, sender=%X", initiator);
            return;
        }
        const uint32_t* list = pdu->Granted().GetList();
        m_permitted.assign(list, list + pdu->Granted().GetCount());
    }
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conductor_permission_grant_indication(m_name.c_str(), pdu->Granted().GetList(),
                                                       pdu->Granted().GetCount(), pdu->Waiting().GetList(),
                                                       pdu->Waiting().GetCount());
}

// Reached on the top node alone. The flag is set here at once so that the top's own admission
// checks follow it, and the indication then carries it to the others, who store it in handle_clin.
void GCC_Conference::handle_clrq(const GCC_Conference_Pdu_CLrq* pdu, uint32_t initiator)
{
    GCC_Conference_Pdu_CLin indication;
    {
        TAutoLock guard(m_lock);
        if (m_conductor == 0 || initiator != m_conductor)
            return;
        m_locked = pdu->GetLock() ? 1 : 0;
        indication.SetRequester(initiator);
        indication.SetLock(uint32_t(m_locked));
    }
    Broadcast(indication);
}

void GCC_Conference::handle_clin(const GCC_Conference_Pdu_CLin* pdu, uint32_t initiator)
{
    int lock;
    {
        TAutoLock guard(m_lock);
        if (initiator != m_top_node_id) {
            T_LOGE("GCC_Conference: lock indication refused, sender=%X", initiator);
            return;
        }
        m_locked = lock = pdu->GetLock() ? 1 : 0;
    }
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conference_set_lock_indication(m_name.c_str(), pdu->GetRequester(), lock);
}

void GCC_Conference::handle_cpin(const GCC_Conference_Pdu_CPin* pdu, uint32_t initiator)
{
    const int32_t flags = pdu->GetParameterFlags();
    // The flags say which parts count; a part that is present but not flagged is treated as
    // absent.
    TBuffer* data = (flags & GCC_Conference_Pdu_CPin::PARAM_USER_DATA) ? pdu->GetUserData() : nullptr;
    const uint32_t count = (flags & GCC_Conference_Pdu_CPin::PARAM_REGISTRY) ? pdu->GetRegistryCount() : 0;
    const GCC_Registry* entries = count ? pdu->GetRegistryList() : nullptr;
    if (count && !entries)
        return;
    {
        TAutoLock guard(m_lock);
        if (m_conductor == 0 || initiator != m_conductor)
            return;
        // A keyed indication belongs to a session; none is held here yet.
        if (flags & GCC_Conference_Pdu_CPin::PARAM_SESSION)
            return;
        // Flagged but empty data clears the conference data, because Copy returns null for it.
        // Without the flag the old data stays.
        if (flags & GCC_Conference_Pdu_CPin::PARAM_USER_DATA) {
            Release(m_conference_data);
            m_conference_data = Copy(data);
        }
        // Only existing parameter entries change; none is added.
        for (uint32_t i = 0; i < count; i++)
            if (entries[i].type == GCC::REGISTRY_PARAMETER)
                UpdateConferenceRegistryValueNoLock(&entries[i]);
    }
    // The sink gets the list as received, including entries that matched nothing in m_registry.
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conference_set_parameter_indication(m_name.c_str(), initiator, nullptr, data, int(count), entries);
}

// ---------------------------------------------------------------- registry

int GCC_Conference::GetRegistry(GCC_Registry* entry)
{
    // The roster count is worked out on request and is not looked up in m_registry. Other entries
    // must match in both type and key; when none does, entry->value is left untouched.
    if (entry->type == GCC::REGISTRY_ROSTER_COUNT) {
        entry->value = m_roster.roster_count();
        return 0;
    }
    TAutoLock guard(m_lock);
    for (const GCC_Registry& r : m_registry) {
        if (r.type == entry->type && r.key == entry->key) {
            entry->value = r.value;
            return 0;
        }
    }
    return T120_RESULT_NOT_FOUND;
}

// The caller must hold m_lock. Changes the first entry with the same type and key, and reports
// "not found" instead of adding one.
int GCC_Conference::UpdateConferenceRegistryValueNoLock(const GCC_Registry* entry)
{
    for (GCC_Registry& r : m_registry) {
        if (r.type == entry->type && r.key == entry->key) {
            r.value = entry->value;
            return 0;
        }
    }
    return T120_RESULT_NOT_FOUND;
}

// Adds the values in use for one kind of entry to the set, without clearing it first. Types 0x0102
// and 0x0202 share the low byte 0x02 and so count as one kind. The session lock is taken even when
// handle_scrq already holds it.
void GCC_Conference::GetRegistryValues(uint32_t type, std::set<uint32_t>& values, int conference_locked,
                                       int session_locked)
{
    (void)session_locked; // the sessions' entries join in with the sessions
    if (!conference_locked)
        m_lock.Lock();
    // Entries of one kind are compared by kind, the low byte of the type.
    for (const GCC_Registry& r : m_registry)
        if ((r.type & 0xFF) == (type & 0xFF))
            values.insert(r.value);
    {
        // Every session's entries count too; mutex B comes after mutex A.
        TAutoLock sessions(m_session_lock);
        std::vector<uint32_t> taken;
        for (auto& s : m_sessions)
            s.second->GetRegistryValues(type, taken);
        values.insert(taken.begin(), taken.end());
    }
    if (!conference_locked)
        m_lock.Unlock();
}

// Checks the channel and token entries of a list and gives those with value 0 a free id in place.
// It returns 1 if each of them has a usable value and 0 at the first that has not, in which case
// earlier entries may already have been filled in. Entries of other kinds are passed over.
int GCC_Conference::MakeSureRegistryAvailable(GCC_Registry* entries, uint32_t count, int conference_locked,
                                              int session_locked)
{
    std::set<uint32_t> channels, tokens;
    // The ids in use are collected when the first entry of a kind turns up, and at most once per
    // kind. Channels and tokens have separate sets, so the same number may serve in both.
    bool channels_filled = false, tokens_filled = false;
    // Values only join a set, so the lowest free one never goes down.
    uint32_t channel_next = GCC::ASSIGNED_CHANNEL_ID_BEGIN, token_next = GCC::ASSIGNED_TOKEN_ID_BEGIN;
    for (uint32_t i = 0; i < count; i++) {
        GCC_Registry& e = entries[i];
        const uint32_t kind = e.type & 0xFF;
        std::set<uint32_t>* used;
        bool* filled;
        uint32_t begin, end, *next;
        if (kind == GCC::REGISTRY_CHANNEL) {
            used = &channels;
            filled = &channels_filled;
            next = &channel_next;
            begin = GCC::ASSIGNED_CHANNEL_ID_BEGIN;
            end = GCC::ASSIGNED_CHANNEL_ID_END;
        } else if (kind == GCC::REGISTRY_TOKEN) {
            used = &tokens;
            filled = &tokens_filled;
            next = &token_next;
            begin = GCC::ASSIGNED_TOKEN_ID_BEGIN;
            end = GCC::ASSIGNED_TOKEN_ID_END;
        } else {
            continue;
        }
        if (!*filled) {
            GetRegistryValues(e.type, *used, conference_locked, session_locked);
            *filled = true;
        }
        if (e.value != 0) {
            // An explicit value may equal end, although the automatic search below stops short of
            // it.
            if (e.value < begin || e.value > end || used->count(e.value))
                return 0;
        } else {
            // The top of the range is never handed out.
            uint32_t v = *next;
            // With begin and begin + 1 in use, the walk stops at begin + 2. That value joins the
            // set below, so the next entry with value 0 resumes there and gets begin + 3.
            while (v < end && used->count(v))
                v++;
            *next = v;
            if (v >= end)
                return 0;
            e.value = v;
        }
        // Makes later entries in the same list clash with this one; a list that names one channel
        // twice fails at the second.
        used->insert(e.value);
    }
    return 1;
}

int GCC_Conference::RefData(const GCC_Session_Key* key, TBuffer** data)
{
    *data = nullptr;
    if (key)
        return T120_RESULT_NOT_FOUND; // no session holds data yet
    // Success may still come with a null buffer, when the conference has no data. Otherwise the
    // caller receives its own reference and must release it.
    TAutoLock guard(m_lock);
    if (m_conference_data)
        m_conference_data->AddRef();
    *data = m_conference_data;
    return 0;
}

// ---------------------------------------------------------------- settings

int GCC_Conference::SetLock(int lock)
{
    // Asks the top node for a change and leaves m_locked alone. The top accepts it from the
    // conductor; a zero return says no more than that the request was sent or handled.
    GCC_Conference_Pdu_CLrq request;
    uint32_t top;
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING || !m_user)
            return T120_RESULT_WRONG_STATE;
        request.SetRequester(m_local_node_id);
        request.SetLock(lock ? 1 : 0);
        top = m_top_node_id;
    }
    return SendPduTo(top, request);
}

// Announces new parameters to everybody. There is no conductor check here; the receivers make it
// in handle_cpin. Null data leaves its flag clear and so changes nothing, whereas an empty buffer
// sets the flag and clears the conference data at the receivers.
int GCC_Conference::SetParameter(const GCC_Session_Key* key, TBuffer* data, int registry_count,
                                 const GCC_Registry* registry)
{
    GCC_Conference_Pdu_CPin indication;
    int32_t flags = 0;
    if (key) {
        flags |= GCC_Conference_Pdu_CPin::PARAM_SESSION;
        indication.SetSessionKey(*key);
    }
    if (data) {
        flags |= GCC_Conference_Pdu_CPin::PARAM_USER_DATA;
        if (!indication.Ref(data))
            return -1;
    }
    if (registry && registry_count > 0) {
        flags |= GCC_Conference_Pdu_CPin::PARAM_REGISTRY;
        indication.RefRegistry(registry, uint32_t(registry_count));
    }
    indication.SetParameterFlags(flags);
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING || !m_user)
            return T120_RESULT_WRONG_STATE;
        indication.SetSender(m_local_node_id);
    }
    return Broadcast(indication);
}

// Wraps application data in a PDU and sends it. Encoding happens before the lock is taken, which
// is then needed just to keep m_user in place during the send. An attached user is enough; the
// status is not checked.
int GCC_Conference::SendDataRequest(uint32_t channel, TBuffer* data, int priority, int flags)
{
    if (!data)
        return T120_RESULT_INVALID_ARGUMENT;
    GCC_Conference_Pdu_SDrq pdu;
    if (!pdu.Ref(data))
        return -1;
    rp<TBuffer> wire(pdu.EncodeX());
    if (!wire)
        return -1;
    TAutoLock guard(m_lock);
    if (!m_user)
        return T120_RESULT_WRONG_STATE;
    return m_user->send_data_request(channel, wire, priority, flags);
}

// Goes straight to the node concerned and not through the top. That node checks again, in
// handle_eurq, that the sender is the conductor.
int GCC_Conference::ExpelUserRequest(uint32_t node)
{
    GCC_Conference_Pdu_EUrq request;
    {
        TAutoLock guard(m_lock);
        if (!IsConductor_Nolock())
            return T120_RESULT_NOT_CONDUCTOR;
        request.SetTarget(node);
        request.SetRequester(m_local_node_id);
    }
    return SendPduTo(node, request);
}

// ---------------------------------------------------------------- conductorship

// The token requests run under mutex A so the user cannot go meanwhile; on
// the top node their confirms come back inside the call.
int GCC_Conference::ConductorAssignRequest()
{
    // Token 0 stands for the conductorship. The return value covers just the request; the outcome
    // comes in on_token_grab_confirm, which records and announces the new conductor.
    TAutoLock guard(m_lock);
    return m_user ? m_user->token_grab_request(0) : int(T120_RESULT_WRONG_STATE);
}

int GCC_Conference::ConductorPleaseRequest()
{
    TAutoLock guard(m_lock);
    return m_user ? m_user->token_please_request(0) : int(T120_RESULT_WRONG_STATE);
}

int GCC_Conference::ConductorReleaseRequest()
{
    TAutoLock guard(m_lock);
    return m_user ? m_user->token_release_request(0) : int(T120_RESULT_WRONG_STATE);
}

int GCC_Conference::ConductorGiveRequest(uint32_t recipient)
{
    TAutoLock guard(m_lock);
    return m_user ? m_user->token_give_request(0, recipient) : int(T120_RESULT_WRONG_STATE);
}

// Answers from the state last recorded here, without asking another node. Either pointer may be
// null. The granted flag is 1 when this node's id is in m_permitted.
int GCC_Conference::ConductorInquireRequest(unsigned* conductor, int* granted)
{
    TAutoLock guard(m_lock);
    if (conductor)
        *conductor = m_conductor;
    if (granted) {
        const uint32_t local = m_local_node_id;
        *granted = 0;
        for (uint32_t id : m_permitted)
            if (id == local)
                *granted = 1;
    }
    return 0;
}

int GCC_Conference::ConductorPermissionAskRequest(int ask)
{
    GCC_Conference_Pdu_PArq request;
    uint32_t conductor;
    {
        TAutoLock guard(m_lock);
        // The request goes directly to the conductor, so without one there is nowhere to send it.
        if (m_conductor == 0)
            return T120_RESULT_WRONG_STATE;
        conductor = m_conductor;
        request.SetRequester(m_local_node_id);
        request.SetAsk(ask ? 1 : 0);
    }
    return SendPduTo(conductor, request);
}

// Builds both lists first and then sends them if this node is the conductor. m_permitted is not
// changed here; handle_pgin does that when the indication is received.
int GCC_Conference::ConductorPermissionGrantRequest(const uint32_t* granted, uint32_t granted_count,
                                                    const uint32_t* second, uint32_t second_count)
{
    GCC_Conference_Pdu_PGin indication;
    if ((granted && !indication.Granted().AddItems(granted, granted_count)) ||
        (second && !indication.Waiting().AddItems(second, second_count)))
        return -1;
    {
        TAutoLock guard(m_lock);
        if (!IsConductor_Nolock())
            return T120_RESULT_NOT_CONDUCTOR;
    }
    return Broadcast(indication);
}

// Brings one node up to date on the conductor and the permissions. The state is copied under the
// lock and sent after it. A missing conductor or an empty list is skipped, and a failed first send
// holds back the second.
int GCC_Conference::ReportConductorStatus(uint32_t node)
{
    GCC_Conference_Pdu_DAin assign;
    GCC_Conference_Pdu_PGin grant;
    uint32_t conductor;
    {
        TAutoLock guard(m_lock);
        conductor = m_conductor;
        assign.SetConductor(conductor);
        if (!grant.Granted().AddItems(m_permitted.data(), uint32_t(m_permitted.size())))
            return -1;
    }
    int r = 0;
    if (conductor) {
        r = SendPduTo(node, assign);
        if (r != 0)
            return r;
    }
    if (grant.Granted().GetCount())
        r = SendPduTo(node, grant);
    return r;
}

// Both values are read under one lock, so the conductor and the granted list belong together.
int GCC_Conference::GetConductorStatus(uint32_t& conductor, GCC_Conference_Pdu_PGin& pdu)
{
    TAutoLock guard(m_lock);
    conductor = m_conductor;
    return pdu.Granted().AddItems(m_permitted.data(), uint32_t(m_permitted.size())) ? 0 : -1;
}

uint32_t GCC_Conference::GetConductor()
{
    TAutoLock guard(m_lock);
    return m_conductor;
}

// ---------------------------------------------------------------- token 0

int GCC_Conference::on_token_grab_confirm(unsigned token, int result)
{
    // Other tokens have nothing to do with the conductorship.
    if (token != 0)
        return 0;
    T_Ref<GCC_Conference> self(this);
    bool running;
    GCC_Conference_Pdu_DAin assign;
    {
        TAutoLock guard(m_lock);
        // A failed grab leaves the recorded conductor as it was.
        if (result == 0)
            m_conductor = m_local_node_id;
        running = m_status == GCC_CONF_RUNNING;
        assign.SetConductor(m_local_node_id);
    }
    if (running)
        if (GCC_Provider_Sink* sink = Sink())
            sink->on_conductor_assign_confirm(m_name.c_str(), result);
    // The PDU names this node as conductor and is sent by it, which is the match that handle_dain
    // demands of a sender other than the top.
    if (result == 0)
        Broadcast(assign);
    return 0;
}

int GCC_Conference::on_token_give_confirm(unsigned token, int result)
{
    if (token == 0)
        T_LOGV("GCC_Conference::Conductor give confirm. result=%d", result);
    return 0;
}

int GCC_Conference::on_token_give_indication(unsigned token, unsigned)
{
    if (token != 0)
        return 0;
    T_LOGV("GCC_Conference::Conductor give indication.");
    T_Ref<GCC_Conference> self(this);
    // Zero means accept. With no sink to decide, the token is therefore taken and the new
    // conductor announced.
    int result = 0;
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conductor_give_indication(m_name.c_str(), GetConductor(), result);
    GCC_Conference_Pdu_DAin assign;
    {
        TAutoLock guard(m_lock);
        if (m_user)
            m_user->token_give_response(0, result);
        assign.SetConductor(m_local_node_id);
    }
    if (result == 0)
        Broadcast(assign);
    return 0;
}

int GCC_Conference::on_token_please_indication(unsigned token, unsigned requester)
{
    if (token != 0)
        return 0;
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_conductor_please_indication(m_name.c_str(), requester);
    return 0;
}

int GCC_Conference::on_token_release_confirm(unsigned token, int result)
{
    // A failed release announces nothing, so the conductor stays on record at the other nodes.
    // After a success they clear it in handle_drin.
    if (token != 0 || result != 0)
        return 0;
    T_Ref<GCC_Conference> self(this);
    GCC_Conference_Pdu_DRin release;
    Broadcast(release);
    return 0;
}

// ---------------------------------------------------------------- sessions

int GCC_Conference::SessionCreateRequest(uint32_t tag, uint32_t session_type, uint32_t registry_count,
                                         const GCC_Registry* entries, TBuffer* data)
{
    // A count without a list is refused before anything is built, so the entries are not read
    // through a null pointer.
    if (registry_count && !entries)
        return T120_RESULT_INVALID_ARGUMENT;
    uint32_t top;
    GCC_Conference_Pdu_SCrq rq;
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING)
            return T120_RESULT_WRONG_STATE;
        top = m_top_node_id;
        rq.SetInitiator(m_local_node_id);
    }
    // The top node puts the same tag in its answer, and handle_scrs passes it to the sink, so the
    // application can match a confirm with its request.
    rq.SetTag(tag);
    rq.SetSessionType(session_type);
    if (data && !rq.Ref(data))
        return -1;
    if (registry_count && !rq.RefRegistry(entries, registry_count))
        return -1;
    return SendPduTo(top, rq);
}

// Asks the top node to close a session. The session leaves the map later, in handle_slin, if the
// top agrees that this node may close it.
int GCC_Conference::SessionCloseRequest(const GCC_Session_Key* key)
{
    if (!key)
        return T120_RESULT_INVALID_ARGUMENT;
    uint32_t top;
    GCC_Conference_Pdu_SLrq rq;
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING)
            return T120_RESULT_WRONG_STATE;
        top = m_top_node_id;
        rq.SetRequester(m_local_node_id);
    }
    rq.SetSessionKey(*key);
    rq.SetReason(T120_REASON_DISCONNECTED);
    return SendPduTo(top, rq);
}

// Finds a session, or makes one if create is set. The caller gets a reference of its own besides
// the map's and must release it. The created flag tells handle_scin whether it has a new, empty
// session to fill in.
GCC_Session* GCC_Conference::RefSession(const GCC_Session_Key* key, int create, int* created)
{
    if (created)
        *created = 0;
    TAutoLock guard(m_session_lock);
    // Sessions are found by id alone.
    auto it = m_sessions.find(key->id);
    if (it != m_sessions.end()) {
        it->second->AddRef();
        return it->second;
    }
    if (!create)
        return nullptr;
    GCC_Session* session = new (std::nothrow) GCC_Session(key);
    if (!session)
        return nullptr;
    // The map keeps the reference that a new object starts with; the AddRef below is the caller's.
    m_sessions[key->id] = session;
    session->AddRef();
    if (created)
        *created = 1;
    return session;
}

void GCC_Conference::ReportSession(uint32_t node)
{
    // References taken under mutex B, sent after it: sending takes mutex A.
    std::vector<rp<GCC_Session>> sessions;
    {
        TAutoLock guard(m_session_lock);
        sessions.reserve(m_sessions.size());
        for (auto& s : m_sessions) {
            s.second->AddRef();
            sessions.emplace_back(s.second);
        }
    }
    for (auto& s : sessions)
        ReportSessionCreateIndication(s.Get(), node);
}

// Describes a session to one node or, when node is 0, to everybody. If the data or the registry
// cannot be attached, nothing is sent.
void GCC_Conference::ReportSessionCreateIndication(GCC_Session* session, uint32_t node)
{
    GCC_Conference_Pdu_SCin in;
    const std::vector<GCC_Registry> entries = session->GetRegistries();
    in.SetInitiator(session->GetInitiatorId());
    in.SetSessionKey(session->GetSessionKey());
    in.SetReserved(1);
    // The session lends this pointer, while rp releases what it holds without having added a
    // reference. The AddRef below balances that; without it the session's data would lose a
    // reference at each report.
    rp<TBuffer> data(session->GetSessionData());
    if (data)
        data->AddRef();
    if (data && !in.Ref(data.Get()))
        return;
    if (!entries.empty() && !in.RefRegistry(entries.data(), uint32_t(entries.size())))
        return;
    if (node == 0)
        Broadcast(in);
    else
        SendPduTo(node, in);
}

// The map is swapped out under the lock and the sessions closed after it, so Close runs without
// m_session_lock and others already see an empty map. A session that someone else still references
// survives the release here.
void GCC_Conference::CloseSessions()
{
    std::map<uint32_t, GCC_Session*> sessions;
    {
        TAutoLock guard(m_session_lock);
        sessions.swap(m_sessions);
    }
    for (auto& s : sessions) {
        s.second->Close();
        s.second->ReleaseRef();
    }
}

// Creates a session on the top node. Both locks are held from the choice of the id until the
// session is in the map, so two requests cannot get the same session id, channel or token. The
// answers are sent after the locks are freed, since sending may lead to local handling and to the
// sink.
void GCC_Conference::handle_scrq(const GCC_Conference_Pdu_SCrq* pdu, uint32_t initiator)
{
    const uint32_t count = pdu->GetRegistryCount();
    T_LOGV("GCC_Conference::handle_scrq, registry count=%d", int(count));
    std::vector<GCC_Registry> entries(count);
    if (count)
        pdu->CopyRegistry(entries.data(), count);
    // The session belongs to whoever sent the request, whatever it names.
    GCC_Session_Key key{pdu->GetSessionType(), GCC::ASSIGNED_SESSION_ID_END};
    // This result stands if no id is free or the session cannot be allocated. The key then still
    // carries the end id set above, which is not given to a session.
    int result = GCC_RESULT_NO_SESSION_ID;
    rp<GCC_Session> session;
    {
        TAutoLock a(m_lock);
        TAutoLock b(m_session_lock);
        // The lowest free id; ids packed from the start need no walk.
        uint32_t id = GCC::ASSIGNED_SESSION_ID_BEGIN;
        // With begin, begin + 1 and begin + 2 in use, last - first + 1 is 3 and equals the size,
        // so the next id is begin + 3. If begin + 1 is missing, 3 differs from the size 2, and the
        // walk below stops at begin + 1.
        if (!m_sessions.empty() && m_sessions.begin()->first == id &&
            m_sessions.rbegin()->first - id + 1 == m_sessions.size())
            id = m_sessions.rbegin()->first + 1;
        else
            for (auto it = m_sessions.lower_bound(id); it != m_sessions.end() && it->first == id; ++it)
                id++;
        if (id < GCC::ASSIGNED_SESSION_ID_END) {
            key.id = id;
            session = new (std::nothrow) GCC_Session(&key);
        }
        if (session) {
            session->SetInitiatorId(initiator);
            session->SetSessionData(pdu->GetUserData());
            // Done before the session enters the map, so its entries are not compared with
            // themselves. Both flags are 1 because both locks are held. Values left at 0 are
            // filled in here, and the answer below carries them back to the requester.
            if (MakeSureRegistryAvailable(entries.data(), count, 1, 1)) {
                session->AddRegistries(entries.data(), count);
                // The map needs its own reference, because rp gives up the first one when the
                // method ends.
                session->AddRef();
                m_sessions[id] = session.Get();
                result = 0;
            } else {
                result = GCC_RESULT_REGISTRY_UNAVAILABLE;
            }
        }
    }
    GCC_Conference_Pdu_SCrs rs;
    rs.SetTag(pdu->GetTag());
    rs.SetSessionKey(key);
    rs.SetResult(result);
    if (session && count)
        rs.RefRegistry(entries.data(), count);
    // The requester gets its answer before the session is announced to everybody, and a failed
    // request is not announced.
    SendPduTo(initiator, rs);
    if (result == 0)
        ReportSessionCreateIndication(session.Get(), 0);
}

// Hands the answer to the sink and stores nothing. The session itself is entered by handle_scin
// when the announcement arrives.
void GCC_Conference::handle_scrs(const GCC_Conference_Pdu_SCrs* pdu)
{
    const GCC_Session_Key key = pdu->GetSessionKey();
    if (GCC_Provider_Sink* sink = Sink())
    {
        const GCC_Registry* entries = pdu->GetRegistryList();
        sink->on_session_create_confirm(m_name.c_str(), pdu->GetTag(), &key, entries,
                                        entries ? int(pdu->GetRegistryCount()) : 0, pdu->GetResult());
    }
}

void GCC_Conference::handle_scin(const GCC_Conference_Pdu_SCin* pdu)
{
    const GCC_Session_Key key = pdu->GetSessionKey();
    int created = 0;
    rp<GCC_Session> session(RefSession(&key, 1, &created));
    if (!session)
        return;
    const GCC_Registry* entries = pdu->GetRegistryList();
    const uint32_t count = entries ? pdu->GetRegistryCount() : 0;
    // A session already known keeps its registry, initiator and data. That is so on the top node,
    // where handle_scrq has stored it before the announcement. The sink is told in either case.
    if (created) {
        session->AddRegistries(entries, count);
        session->SetInitiatorId(pdu->GetInitiator());
        session->SetSessionData(pdu->GetUserData());
    }
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_session_create_indication(m_name.c_str(), &key, entries, int(count), pdu->GetInitiator(),
                                           session->GetSessionData());
}

// Decides on a close request and, if it is allowed, announces it. The map is left alone here;
// handle_slin removes the session on receiving the indication.
void GCC_Conference::handle_slrq(const GCC_Conference_Pdu_SLrq* pdu, uint32_t initiator)
{
    T_LOGI("GCC_Conference::handle_slrq");
    const GCC_Session_Key key = pdu->GetSessionKey();
    rp<GCC_Session> session(RefSession(&key, 0, nullptr));
    if (!session)
        return;
    uint32_t conductor, top;
    {
        TAutoLock guard(m_lock);
        conductor = m_conductor;
        top = m_top_node_id;
    }
    // Only the session's creator, the conductor or the top may close it.
    if (initiator != session->GetInitiatorId() && (conductor == 0 || initiator != conductor) && initiator != top) {
        T_LOGE("GCC_Conference::handle_slrq, close of session %u refused, sender=%X", key.id, initiator);
        return;
    }
    GCC_Conference_Pdu_SLin in;
    // The key comes from the stored session and not from the request, since the lookup goes by id
    // and the type in the request may differ.
    in.SetSessionKey(session->GetSessionKey());
    in.SetReason(int32_t(pdu->GetReason()));
    in.SetRequester(initiator);
    Broadcast(in);
}

// Taking the entry out of the map moves the map's reference to the local pointer, and the final
// ReleaseRef gives it back after the sink has been told. The sink hears of the close even if the
// session was not known here.
void GCC_Conference::handle_slin(const GCC_Conference_Pdu_SLin* pdu)
{
    T_LOGI("GCC_Conference::handle_slin");
    const GCC_Session_Key key = pdu->GetSessionKey();
    GCC_Session* session = nullptr;
    {
        TAutoLock guard(m_session_lock);
        auto it = m_sessions.find(key.id);
        if (it != m_sessions.end()) {
            session = it->second;
            m_sessions.erase(it);
        }
    }
    if (session)
        session->Close();
    if (GCC_Provider_Sink* sink = Sink())
        sink->on_session_close_indication(m_name.c_str(), &key, pdu->GetReason());
    if (session)
        session->ReleaseRef();
}

void GCC_Conference::handle_arrq(const GCC_Conference_Pdu_ARrq* pdu, uint32_t initiator)
{
    const GCC_Session_Key key = pdu->GetSessionKey();
    T_LOGV("GCC_Conference::handle_arrq, session id=%d,type=%d", int(key.id), int(key.type));
    rp<GCC_Session> session(RefSession(&key, 0, nullptr));
    // The record is the sender's own, whatever node it names.
    GCC_Conference_Pdu_ARrs rs;
    rs.SetSessionKey(key);
    rs.SetNodeId(initiator);
    rs.SetUserId(pdu->GetRecord().user_id);
    // The sender gets an answer in both cases, and it goes out before the session handles the
    // record. Without a session the answer says "not found" and the record is dropped.
    rs.SetResult(session ? 0 : int32_t(T120_RESULT_NOT_FOUND));
    SendPduTo(initiator, rs);
    if (!session) {
        T_LOGW("session was not found.");
        return;
    }
    session->handle_arrq(pdu, initiator, this);
}
