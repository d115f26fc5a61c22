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

void Release(TBuffer*& b)
{
    if (b)
        b->ReleaseRef();
    b = nullptr;
}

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
    if (!b || b->Size() == 0)
        return nullptr;
    TPduBuffer* c = TPduBuffer::New(b->Size());
    if (c)
        memcpy(c->Data(), b->Data(), b->Size());
    return c;
}

const char* Text(const T120_OctetString& s)
{
    return s.IsText() ? static_cast<const char*>(s) : "";
}

} // namespace

GCC_Request::~GCC_Request()
{
    Release(user_data);
}

GCC_Conference::GCC_Conference(GCC_Provider* provider, const char* name) : m_provider(provider), m_name(name) {}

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

void GCC_Conference::GetSnapshot(Snapshot& out)
{
    TAutoLock guard(m_lock);
    out.name = m_name;
    out.password = m_password;
    out.user_name = m_user_name;
    if (m_conference_data)
        m_conference_data->AddRef();
    out.data = m_conference_data;
}

// ---------------------------------------------------------------- set-up

int GCC_Conference::AttachUser_Nolock()
{
    MCS_Provider_SAP* mcs = Mcs();
    if (!mcs)
        return T120_RESULT_WRONG_STATE;
    if (m_user)
        return 0;
    MCS_User_SAP* user = nullptr;
    const int r = mcs->user_attach_request(m_name.c_str(), &user, this);
    if (r != 0)
        return r;
    m_user = user;
    m_local_node_id = user->get_user_id();
    return 0;
}

void GCC_Conference::DetachUser_Nolock()
{
    MCS_User_SAP* user = m_user;
    m_user = nullptr;
    if (user)
        user->user_detach_request();
}

int GCC_Conference::Forward_Nolock(const T120_Pdu& request, T_INET_ADDR* parent)
{
    MCS_Provider_SAP* mcs = Mcs();
    if (!mcs)
        return T120_RESULT_WRONG_STATE;
    // A received request goes up as the bytes that arrived.
    rp<TBuffer> data(request.EncodeX());
    if (!data)
        return -1;
    T_INET_ADDR* address = (parent && parent->host && parent->host[0]) ? parent : nullptr;
    const int r = mcs->connect_request(m_name.c_str(), m_name.c_str(), true, address, data);
    if (r == 0)
        m_waiting_upward = true;
    return r;
}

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

int GCC_Conference::CreateRequest(void* connection, const GCC_Connection_Pdu_CCrq* request, T_INET_ADDR* parent,
                                  TBuffer* admitted_data)
{
    TAutoLock guard(m_lock);
    T_LOGV("GCC_Conference::CreateRequest, conf name=%s,conf status=%d", TDebugSafeText(m_name.c_str()).c_str(),
           m_status);
    if (m_status != GCC_CONF_IDLE)
        return T120_RESULT_WRONG_STATE;
    m_status = GCC_CONF_CREATING;
    m_failure = 0;
    if (request->GetRegistryCount()) {
        // Reserving the entries comes with the registry; keep them meanwhile.
        if (!m_registry.SetRegistry(request->GetRegistryList(), request->GetRegistryCount())) {
            m_status = GCC_CONF_IDLE;
            return -1;
        }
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
        m_super_node_id = m_top_node_id = m_local_node_id;
        m_in_setup = true;
        result = m_user->channel_join_request(0);
        m_in_setup = false;
        if (result == 0 && m_failure)
            result = m_failure;
        if (result != 0) {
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
    if (connection)
        m_downward.insert(connection);
    return 0;
}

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
        if (m_locked)
            return GCC_RESULT_LOCKED;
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
    return Queue_Nolock(connection, GCC_Connection_Pdu::CJRQ, password, admitted_data);
}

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
    if (m_registry.GetRegistryCount())
        pdu.RefRegistry(m_registry.GetRegistryList(), m_registry.GetRegistryCount());
    if (m_conference_data)
        pdu.RefConferenceData(m_conference_data);
    // Only an admitted requester learns the password.
    if (result == 0 && !m_password.empty() && !pdu.SetConferencePassword(m_password.c_str()))
        return nullptr;
    return pdu.EncodeX();
}

void GCC_Conference::HandlePendingRequest(int32_t result, int locked)
{
    if (!locked)
        m_lock.Lock();
    std::list<GCC_Request*> pending;
    pending.swap(m_pending);
    MCS_Provider_SAP* mcs = pending.empty() ? nullptr : Mcs();
    for (GCC_Request* r : pending) {
        int32_t verdict = result;
        if (verdict == 0 && r->choice == GCC_Connection_Pdu::CJRQ) {
            if (m_locked)
                verdict = GCC_RESULT_LOCKED;
            else if (!m_password.empty() && m_password != r->password)
                verdict = GCC_RESULT_BAD_PASSWORD;
        }
        TBuffer* data = verdict == 0 ? (r->user_data ? r->user_data : m_response_user_data) : nullptr;
        rp<TBuffer> response(GetResponse(r->choice, data, verdict));
        if (mcs && mcs->connect_response(r->connection, m_name.c_str(), response, verdict) == 0 && verdict == 0)
            m_downward.insert(r->connection);
        delete r;
    }
    if (!locked)
        m_lock.Unlock();
}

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
        const GCC_Connection_Pdu_CCrs* rs = static_cast<const GCC_Connection_Pdu_CCrs*>(pdu);
        m_super_node_id = rs->GetNodeId();
        m_top_node_id = rs->GetTopNodeId();
        if (rs->GetResult() != 0)
            return rs->GetResult();
        if (choice == GCC_Connection_Pdu::CJRS) {
            const GCC_Connection_Pdu_CJrs* js = static_cast<const GCC_Connection_Pdu_CJrs*>(pdu);
            m_password = Text(js->GetConferencePassword());
            if (js->GetRegistryCount() && !m_registry.SetRegistry(js->GetRegistryList(), js->GetRegistryCount()))
                return -1;
            if (!m_conference_data)
                m_conference_data = Copy(js->GetConferenceData());
        }
        const int r = AttachUser_Nolock();
        if (r != 0)
            return r;
        Release(m_response_user_data);
        m_response_user_data = rs->CloneUserData();
        m_in_setup = true;
        user = m_user;
    }
    // The join's confirm comes from the top node, usually later.
    const int r = user->channel_join_request(0);
    TAutoLock guard(m_lock);
    m_in_setup = false;
    return r != 0 ? r : m_failure;
}

int GCC_Conference::on_channel_join_confirm(MCS_User_SAP*, int result, unsigned channel)
{
    bool remove = false;
    {
        TAutoLock guard(m_lock);
        T_LOGV("GCC_Conference::on_channel_join_confirm,result=%d,channel=%d,status=%d", result, int(channel),
               m_status);
        if (channel != 0 || (m_status != GCC_CONF_CREATING && m_status != GCC_CONF_JOINING))
            return 0;
        const int create = m_status == GCC_CONF_CREATING ? 1 : 0;
        if (result == 0) {
            m_status = GCC_CONF_RUNNING;
            HandlePendingRequest(0, 1);
            if (GCC_Provider_Sink* sink = Sink())
                sink->on_conference_create_join_confirm(m_name.c_str(), create, m_local_node_id, m_super_node_id,
                                                        m_top_node_id, int(m_registry.GetRegistryCount()),
                                                        const_cast<GCC_Registry*>(m_registry.GetRegistryList()),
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
        T_Ref<GCC_Conference> self(this);
        m_provider->CloseAndRemove(this);
    }
    return 0;
}

int GCC_Conference::on_mcs_disconnect_indication(void* connection, int reason)
{
    TAutoLock guard(m_lock);
    T_LOGV("GCC_Conference::on_mcs_disconnect_indication,reason=%d", reason);
    int ret = 0;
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
        m_status = GCC_CONF_IDLE;
        Release(m_conference_data);
        Release(m_response_user_data);
        m_registry.FreeRegistry();
        HandlePendingRequest(GCC_RESULT_CLOSE_CONFERENCE, 1);
        DetachUser_Nolock();
    }
    m_roster.Close();
}

// ---------------------------------------------------------------- PDUs

int GCC_Conference::SendPdu(uint32_t destination, const GCC_Conference_Pdu& pdu, int priority, int flags)
{
    TAutoLock guard(m_lock);
    if (!m_user || m_status != GCC_CONF_RUNNING)
        return T120_RESULT_WRONG_STATE;
    rp<TBuffer> data(pdu.EncodeX());
    if (!data)
        return -1;
    return m_user->send_data_request(destination, data, priority, flags);
}

int GCC_Conference::SendToNode(uint32_t node, TBuffer* data)
{
    TAutoLock guard(m_lock);
    if (!m_user)
        return T120_RESULT_WRONG_STATE;
    return m_user->send_data_request(node, data, 0, 0);
}

int GCC_Conference::AnnouncePresenceRequest(int flags, TBuffer* node_data)
{
    GCC_Conference_Pdu_CRrq request;
    uint32_t top;
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING || !m_user)
            return T120_RESULT_WRONG_STATE;
        GCC_Node_Record record{m_local_node_id, m_provider->GetNodeType(), const_cast<char*>(m_user_name.c_str()),
                               node_data};
        if (!request.SetRecord(&record))
            return -1;
        request.SetRosterFlags(uint8_t(flags));
        top = m_top_node_id;
        if (top != m_local_node_id)
            return SendPdu(top, request, 0, 0);
    }
    return m_roster.handle_crrq(&request, this, Sink());
}

int GCC_Conference::on_node_detach_indication(int reason, unsigned node_id)
{
    return m_roster.on_node_detach_indication(reason, node_id, this, Sink());
}

int GCC_Conference::on_send_data_indication(unsigned initiator, unsigned, TBuffer* data, int)
{
    std::unique_ptr<GCC_Conference_Pdu> pdu(GCC_Conference_Pdu::Read(data));
    if (!pdu) {
        T_LOGE("GCC_Conference::on_send_data_indication, bad data.");
        return 0;
    }
    uint32_t local, top;
    {
        TAutoLock guard(m_lock);
        if (m_status != GCC_CONF_RUNNING)
            return 0;
        local = m_local_node_id;
        top = m_top_node_id;
    }
    switch (pdu->GetChoice()) {
    case GCC_Conference_Pdu::CRRQ: {
        auto* rq = static_cast<GCC_Conference_Pdu_CRrq*>(pdu.get());
        // Only the top decides, and a node announces only itself.
        if (local != top || rq->GetRecord().node_id != initiator) {
            T_LOGE("GCC_Conference: roster request refused, sender=%X", initiator);
            return 0;
        }
        m_roster.handle_crrq(rq, this, Sink());
        return 0;
    }
    case GCC_Conference_Pdu::CRIN:
        // Roster indications come from the top node only.
        if (initiator != top || local == top) {
            T_LOGE("GCC_Conference: roster indication refused, sender=%X", initiator);
            return 0;
        }
        m_roster.handle_crin(static_cast<GCC_Conference_Pdu_CRin*>(pdu.get()), this, Sink());
        return 0;
    default:
        T_LOGE("GCC_Conference::on_send_data_indicationu, unrecognized pdu. %d", int(pdu->GetChoice()));
        return 0;
    }
}
