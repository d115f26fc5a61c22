/*
 * Keeps one node's part of a conference tree: who is attached, which link leads up, and where a
 * PDU goes next. A child's connect request goes to the provider's sink or is held while
 * ConnectRequest opens the link to the parent; ConnectResponse then numbers the child, and the
 * confirm from above sets m_prefix and lets held requests go on. Received PDUs enter at
 * handle_domain_pdu, and ids are routed by comparing them with m_prefix. Each map has its own
 * lock, and calls to users, connections and channels taken from a map are made after that lock is
 * released. Once m_status is closed it stays closed, which makes late callbacks return early.
 */
#include "MCS_Domain.h"

#include <cstdio>
#include <new>
#include <vector>

#include "MCS_Local_User.h"
#include "MCS_Provider.h"
#include "TDebug.h"

MCS_Domain::MCS_Domain(MCS_Provider* provider, const char* name)
    : m_prefix(MCS::TOP_MCU_ID),
      m_upward(nullptr),
      m_next_terminal(1),
      m_next_server(2),
      m_next_local(1),
      m_pending(nullptr),
      m_status(MCS_DOMAIN_NOT_CONNECTED),
      m_provider(provider)
{
    m_selector = name ? name : "";
    // The top node has no parent to wait for, so it is operational from the start. Other nodes
    // become operational in on_mcs_connect_confirm.
    if (provider && provider->GetNodeType() == MCS::NODE_TYPE_TOP)
        m_status.store(MCS_DOMAIN_OPERATIONAL);
    // Only a server whose flags have the lowest bit set can hold requests. Elsewhere, or if the
    // allocation fails, m_pending stays null and on_mcs_connect_indication hands requests straight
    // to the sink.
    if (provider && provider->GetNodeType() == MCS::NODE_TYPE_SERVER && (provider->GetFlags() & 1))
        m_pending = new (std::nothrow) MCS_Request_Pending_List;
}

MCS_Domain::~MCS_Domain()
{
    T_LOGV("MCS_Domain::~MCS_Domain()");
    Close();
    // Freed only after Close, which still walks this list.
    delete m_pending;
}

void MCS_Domain::ReleaseRef()
{
    // The check and the removal happen under the provider's lock, where
    // RefDomain hands out references: a domain that leaves the map can no
    // longer be found, so nobody gets it while it closes.
    MCS_Provider* p = m_provider.GetRef();
    if (p && p->UnmapIfLast(this)) {
        Close();
        TSafeRefBase::ReleaseRef();  // the map's
    }
    // The caller's own reference goes last, so the object stays alive while Close runs and the
    // map's reference is dropped.
    TSafeRefBase::ReleaseRef();
}

MCS_Provider_Sink* MCS_Domain::GetProviderSink() const
{
    MCS_Provider* p = m_provider.GetRef();
    return p ? p->GetProviderSink() : nullptr;
}

MCS_Connection* MCS_Domain::RefUpward()
{
    // The reference is taken under the lock. Otherwise another thread could clear m_upward and
    // destroy the connection between the read and the AddRef.
    TAutoLock guard(m_upward_lock);
    if (m_upward)
        m_upward->AddRef();
    return m_upward;
}

int MCS_Domain::SendUpward(const MCS_Domain_Pdu* pdu, int priority)
{
    // The counted reference keeps the connection alive during PumpData without holding
    // m_upward_lock across the send.
    rp<MCS_Connection> up(RefUpward());
    if (!up)
        return T120_RESULT_WRONG_STATE;
    return up->PumpData(pdu, priority);
}

int MCS_Domain::SendToUser(uint32_t user_id, const MCS_Domain_Pdu* pdu, int priority)
{
    rp<MCS_Port> port(RefSubPort(user_id));
    return port ? port->PumpData(pdu, priority) : 0;
}

// ---------------------------------------------------------------------------
// Closing and diagnostics

void MCS_Domain::Close()
{
    // The status goes first: the disconnect callbacks that the calls below may cause then return
    // at once in on_mcs_disconnect_indication. Close can run twice, from ReleaseRef and from the
    // destructor; the second run finds the link cleared and the maps and list empty.
    m_status.store(MCS_DOMAIN_CLOSED);
    MCS_Connection* up;
    {
        TAutoLock guard(m_upward_lock);
        up = m_upward;
        m_upward = nullptr;
    }
    if (up)
        up->Destroy();

    // Each map is swapped into a local under its lock and walked afterwards. A callback that
    // detaches a user therefore changes the empty member map, not the one being iterated, and
    // other threads are not blocked during the calls.
    LocalUsers locals;
    {
        TAutoLock guard(m_local_lock);
        locals.swap(m_local_users);
    }
    for (auto& e : locals) {
        e.second->Close();
        // Gives back the reference the map held; the reference AttachLocalUser gave its caller
        // stays until DetachLocalUser.
        e.second->ReleaseRef();
    }

    RemoteUsers remotes;
    {
        TAutoLock guard(m_remote_lock);
        remotes.swap(m_remote_users);
    }
    for (auto& e : remotes) {
        // Nothing is served by a closed domain.
        e.second->Disconnect(T120_REASON_DISCONNECTED);
        e.second->ReleaseRef();
    }

    Channels channels;
    {
        TAutoLock guard(m_channel_lock);
        channels.swap(m_channels);
    }
    for (auto& e : channels) {
        e.second->Close();
        e.second->ReleaseRef();
    }

    Tokens tokens;
    {
        TAutoLock guard(m_token_lock);
        tokens.swap(m_tokens);
    }
    // Tokens are not reference counted: the map is their owner, so they are deleted directly.
    for (auto& e : tokens)
        delete e.second;

    if (m_pending) {
        std::list<MCS_Request*> held;
        {
            TAutoLock guard(m_pending->lock);
            held.swap(m_pending->requests);
        }
        for (MCS_Request* r : held) {
            // A held request was never answered, so there is no attached node to disconnect, only
            // a transport to end.
            r->connection->DestroyTransport();
            delete r;
        }
    }
    T_LOGV("MCS_Domain::Closed....ref=%d.", int(GetRefCount()));
}

namespace {

template <class Map>
int CountUnder(const Map& map, TThreadMutexRecursive& lock)
{
    TAutoLock guard(lock);
    return int(map.size());
}

} // namespace

int MCS_Domain::GetLocalUserCount() { return CountUnder(m_local_users, m_local_lock); }
int MCS_Domain::GetRemoteUserCount() { return CountUnder(m_remote_users, m_remote_lock); }
int MCS_Domain::GetChannelCount() { return CountUnder(m_channels, m_channel_lock); }
int MCS_Domain::GetTokenCount() { return CountUnder(m_tokens, m_token_lock); }

void MCS_Domain::dump(char* line, size_t size)
{
    // Each count is taken under its own lock, so the numbers in one line may come from slightly
    // different moments.
    const int lu = GetLocalUserCount();
    const int ru = GetRemoteUserCount();
    const int ch = GetChannelCount();
    rp<MCS_Connection> up(RefUpward());
    // The name is cut so that the rest of the line always fits.
    char name[128];
    TDebugEscape(m_selector, -1, name, sizeof name);
    snprintf(line, size, "--Domain(%s),lu(%d),ru(%d),channel(%d),uc(%p)", name, lu, ru, ch, (void*)up.Get());
}

// ---------------------------------------------------------------------------
// Ids and users

uint32_t MCS_Domain::AllocRemoteId_Nolock(uint32_t node_type)
{
    // The caller holds m_remote_lock from this search until the id is in the map, or two nodes
    // could get the same number. Ids are handed out in rotation, so a freed one is not reused at
    // once. With the counter at 3 and numbers 3 and 4 taken, the result is built from 5 and the
    // counter becomes 6.
    const uint32_t prefix = m_prefix.load();
    uint32_t* counter;
    uint32_t low, high;
    int shift;
    uint32_t base;
    if (node_type == MCS::NODE_TYPE_TERMINAL) {
        counter = &m_next_terminal;
        low = 1;
        high = MCS::MAX_ID_TERM;
        shift = MCS::SHIFT_NODE_TERM;
        // A terminal's number is placed under this node's own prefix, while a server's number
        // below stands alone with base 0.
        base = prefix;
    } else {
        // Only the top node gives out server numbers (the tree has two
        // levels of servers).
        MCS_Provider* p = m_provider.GetRef();
        if (prefix != MCS::TOP_MCU_ID || !p || p->GetNodeType() != MCS::NODE_TYPE_TOP)
            return 0;
        counter = &m_next_server;
        low = 2;
        high = MCS::MAX_ID_MCU;
        shift = MCS::SHIFT_NODE_MCU;
        base = 0;
    }
    uint32_t n = *counter;
    // Brings a counter outside the range back to the start, so that the loop can return to its
    // starting value and end.
    if (n < low || n > high)
        n = low;
    const uint32_t start = n;
    do {
        const uint32_t id = base | (n << shift);
        // Advanced before the lookup, so on success n is already the next number to try, wrapping
        // from high to low.
        n = n >= high ? low : n + 1;
        if (m_remote_users.find(id) == m_remote_users.end()) {
            *counter = n;
            return id;
        }
    } while (n != start);
    *counter = low;
    return 0;
}

uint32_t MCS_Domain::AllocLocalId_Nolock()
{
    // Same rotation as for remote ids, under m_local_lock: with m_next_local at 1 and id prefix|1
    // in use, prefix|2 is returned and 3 is tried next time. 0 means all user numbers are taken.
    const uint32_t prefix = m_prefix.load();
    uint32_t n = m_next_local;
    if (n < 1 || n > MCS::MAX_ID_USER)
        n = 1;
    const uint32_t start = n;
    do {
        const uint32_t id = prefix | n;
        n = n >= MCS::MAX_ID_USER ? 1 : n + 1;
        if (m_local_users.find(id) == m_local_users.end()) {
            m_next_local = n;
            return id;
        }
    } while (n != start);
    m_next_local = 1;
    return 0;
}

MCS_Local_User* MCS_Domain::AttachLocalUser(MCS_User_Sink* sink)
{
    // Held from the id search to the insertion, so no other thread can take the same id in
    // between.
    TAutoLock guard(m_local_lock);
    const uint32_t id = AllocLocalId_Nolock();
    if (!id)
        return nullptr;
    MCS_Local_User* u = new (std::nothrow) MCS_Local_User(this, sink, id);
    if (!u)
        return nullptr;
    // The map keeps the reference the object was created with; the one added below is separate.
    // DetachLocalUser gives back both.
    m_local_users[id] = u;
    u->AddRef();  // the caller's
    return u;
}

int MCS_Domain::DetachLocalUser(MCS_Local_User* user)
{
    MCS_Local_User* entry = nullptr;
    {
        TAutoLock guard(m_local_lock);
        auto it = m_local_users.find(user->get_user_id());
        // The pointer is compared as well as the id, so an entry that now belongs to another user
        // is left alone. After Close the map is empty, and only the caller's reference is dropped.
        if (it != m_local_users.end() && it->second == user) {
            entry = it->second;
            m_local_users.erase(it);
        }
    }
    std::vector<uint32_t> emptied;
    // The references are released only after this, since the channels are searched by the user's
    // pointer.
    LeaveAllChannels(user, &emptied);
    LeaveUpward(emptied);
    if (entry)
        entry->ReleaseRef();
    user->ReleaseRef();
    return 0;
}

int MCS_Domain::AttachRemoteUser(MCS_Remote_User* user)
{
    TAutoLock guard(m_remote_lock);
    // A non-zero id means this connection is already attached; a second attach is refused so it
    // cannot occupy two entries.
    if (user->GetNodeId() != 0)
        return 0;
    const uint32_t id = AllocRemoteId_Nolock(user->GetNodeType());
    if (!id)
        return 0;
    user->SetNodeId(id);
    m_remote_users[id] = user;
    // The map's reference, given back by DetachRemoteUser or by whoever swaps the map out.
    user->AddRef();
    return 1;
}

int MCS_Domain::DetachRemoteUser(MCS_Connection* connection, uint32_t* node_id)
{
    MCS_Remote_User* entry = nullptr;
    {
        TAutoLock guard(m_remote_lock);
        // A connection that was never accepted has node id 0 and is not found. The result is then
        // 0, node_id is left untouched, and the channels are still searched.
        auto it = m_remote_users.find(connection->GetNodeId());
        if (it != m_remote_users.end() && it->second == connection) {
            entry = it->second;
            if (node_id)
                *node_id = it->first;
            m_remote_users.erase(it);
        }
    }
    std::vector<uint32_t> emptied;
    LeaveAllChannels(connection, &emptied);
    LeaveUpward(emptied);
    if (entry)
        entry->ReleaseRef();
    return entry ? 1 : 0;
}

namespace {

// The entry under key with a new reference, or null.
template <class Map>
typename Map::mapped_type RefEntry(Map& map, TThreadMutexRecursive& lock, uint32_t key)
{
    // Lookup and AddRef share the lock, so a concurrent detach cannot release the last reference
    // between them.
    TAutoLock guard(lock);
    auto it = map.find(key);
    if (it == map.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

} // namespace

MCS_Local_User* MCS_Domain::RefLocalUser(uint32_t user_id)
{
    return RefEntry(m_local_users, m_local_lock, user_id);
}

MCS_Remote_User* MCS_Domain::RefRemoteUser(uint32_t node_id)
{
    return RefEntry(m_remote_users, m_remote_lock, node_id);
}

MCS_Channel* MCS_Domain::RefChannel(uint32_t channel)
{
    return RefEntry(m_channels, m_channel_lock, channel);
}

MCS_Port* MCS_Domain::RefSubPort(uint32_t user_id)
{
    // Finds the next hop for a user id, which is not necessarily the user's own node. Null means
    // there is no route from here, and SendToUser turns that into 0.
    const uint32_t prefix = m_prefix.load();
    if (MCS::NodeOf(user_id) == prefix)
        return RefLocalUser(user_id);
    uint32_t key;
    if (prefix == MCS::TOP_MCU_ID) {
        // At the top, a user below another server is reached through that server, so the key keeps
        // only the server part. A user on a terminal connected directly to the top is found by its
        // node id.
        if ((user_id & MCS::MASK_NODE_MCU) != prefix)
            key = user_id & MCS::MASK_NODE_MCU;
        else
            key = MCS::NodeOf(user_id);
    } else {
        // A terminal has nothing below it, and a server serves only ids that differ from its
        // prefix in the low 20 bits. With prefix 0x200000, user 0x201001 gives 0x1001 and passes;
        // 0x301001 gives 0x101001 and has no route.
        if ((prefix & MCS::MASK_NODE_TERM) != 0 || (user_id ^ prefix) > 0xFFFFF)
            return nullptr;
        key = MCS::NodeOf(user_id);
    }
    return RefRemoteUser(key);
}

// ---------------------------------------------------------------------------
// Connect tree

int MCS_Domain::ConnectRequest(const char* called_domain, bool upward, T_INET_ADDR* address, TBuffer* user_data)
{
    if (!upward)
        return T120_RESULT_UNSUPPORTED;
    MCS_Connection* conn;
    {
        TAutoLock guard(m_upward_lock);
        // One upward link is enough: further children arriving while it is being set up get 0 here
        // and simply wait in the pending list.
        if (m_upward)
            return 0;
        // A closed domain stays closed.
        int s = m_status.load();
        // The exchange fails if the status changes after the load, so a Close on another thread is
        // not overwritten.
        if (s == MCS_DOMAIN_CLOSED || !m_status.compare_exchange_strong(s, MCS_DOMAIN_NOT_CONNECTED))
            return T120_RESULT_WRONG_STATE;
        // The old prefix no longer holds; the parent assigns the new one in its response.
        m_prefix.store(0);
        conn = new (std::nothrow) MCS_Connection(this, nullptr);
        if (!conn)
            return T120_RESULT_FAILURE;
        m_upward = conn;  // the domain's reference
        conn->AddRef();   // held for this call
    }
    MCS_Provider* p = m_provider.GetRef();
    // Called without m_upward_lock. On failure the disconnect handler clears m_upward, closes the
    // domain and gives up the domain's reference, which is why this call holds its own.
    const int r = conn->ConnectRequestX(p->GetNodeType(), m_selector, called_domain, 1, address, user_data);
    if (r != 0)
        on_mcs_disconnect_indication(conn, 0);
    conn->ReleaseRef();
    return r;
}

int MCS_Domain::on_mcs_connect_confirm(MCS_Connection* connection, MCS_Connect_Pdu_Response_X* response,
                                       int result)
{
    T_LOGV("MCS_Domain::on_mcs_connect_confirm,node id=%x,ts_result=%d,status=%d",
           response ? response->GetNodeId() : 0, result, m_status.load());
    if (m_status.load() == MCS_DOMAIN_CLOSED)
        return 1;
    MCS_Provider_Sink* sink = GetProviderSink();
    // Both the transport result and the parent's answer must be good, and there must be a response
    // to take the node id from.
    if (result == 0 && response && response->GetResult() == 0) {
        // Stored before the status turns operational, because PDUs are handled from that moment
        // and are routed by the prefix.
        m_prefix.store(response->GetNodeId());
        int s = MCS_DOMAIN_NOT_CONNECTED;
        // A failed exchange matters only if the domain was closed meanwhile. If it was already
        // operational, the confirm is still delivered.
        if (!m_status.compare_exchange_strong(s, MCS_DOMAIN_OPERATIONAL) && s == MCS_DOMAIN_CLOSED)
            return 1;
        if (sink)
            sink->on_mcs_connect_confirm(connection, m_selector, response->GetUserData(), 0);
        // After the sink's confirm, so the sink learns of the upward link before it sees the
        // children that waited for it.
        HandlePendingRequest(0);
        return 0;
    }
    int code = response ? response->GetResult() : result;
    // The sink must not see 0 for a failure. A result of 5 with a response that says 0 gives code
    // 0 here, which becomes T120_RESULT_INVALID_ARGUMENT.
    if (code == 0)
        code = T120_RESULT_INVALID_ARGUMENT;
    // Reason 0 keeps the disconnect of this connection from the sink, which hears of the failure
    // through the confirm below, with a null connection.
    on_mcs_disconnect_indication(connection, 0);
    if (sink)
        sink->on_mcs_connect_confirm(nullptr, m_selector, response ? response->GetUserData() : nullptr, code);
    HandlePendingRequest(code);
    return 0;
}

void MCS_Domain::on_mcs_connect_indication(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request,
                                           int& pending)
{
    pending = 0;
    T_LOGV("MCS_Domain(%s)::on_mcs_connect_indication,request node type=%d,status=%d",
           TDebugSafeText(m_selector).c_str(), int(request->GetNodeType()), m_status.load());
    if (m_status.load() == MCS_DOMAIN_CLOSED) {
        T_LOGE("error status.");
        // Nobody will answer: end the transport now rather than by its timers.
        connection->DestroyTransport();
        return;
    }
    MCS_Provider* p = m_provider.GetRef();
    T_INET_ADDR parent{nullptr, 0};
    // The request is held only if there is a list, a known parent, and no upward link confirmed
    // yet. On an operational server a new child goes straight to HandleRequest.
    if (m_pending && p->GetNodeType() != MCS::NODE_TYPE_TOP && p->GetParentAddress(&parent) &&
        m_status.load() == MCS_DOMAIN_NOT_CONNECTED) {
        // Queued before connecting upward, so a confirm that comes quickly already finds it in the
        // list.
        if (!AppendRequest(connection, request)) {
            connection->DestroyTransport();
            return;
        }
        // Tells the caller that the request PDU is still in use by the pending list.
        pending = 1;
        ConnectRequest(request->GetCalledDomain(), true, &parent, request->GetUserData());
        return;
    }
    HandleRequest(connection, request);
}

int MCS_Domain::AppendRequest(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request)
{
    // The list must exist; on_mcs_connect_indication checks m_pending before calling. 0 means no
    // memory, and the caller then ends the transport.
    MCS_Request* r = new (std::nothrow) MCS_Request(connection, request);
    if (!r)
        return 0;
    TAutoLock guard(m_pending->lock);
    m_pending->requests.push_back(r);
    return 1;
}

void MCS_Domain::HandleRequest(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request)
{
    connection->AddRef();  // given back by ConnectResponse
    // Set before the sink is told, so it is in place even if the sink answers from inside the
    // indication.
    connection->AwaitAnswer();
    if (MCS_Provider_Sink* sink = GetProviderSink())
        sink->on_mcs_connect_indication(connection, request->GetCalledDomain(), request->GetUserData());
}

int MCS_Domain::HandlePendingRequest(int code)
{
    if (!m_pending)
        return 0;
    // The lock is kept while the requests are handled, so a disconnect on another thread waits. On
    // this thread the recursive lock allows re-entry, and the swap means such a call finds an
    // empty list and cannot delete the request in hand.
    TAutoLock guard(m_pending->lock);
    std::list<MCS_Request*> held;
    held.swap(m_pending->requests);
    for (MCS_Request* r : held) {
        if (code == 0)
            HandleRequest(r->connection, r->request);
        else
            r->connection->Disconnect(MCS_REASON_CANNOT_TAKE);
        delete r;
    }
    return 0;
}

int MCS_Domain::ConnectResponse(MCS_Connection* connection, TBuffer* user_data, int result)
{
    // The cast is valid only after IsRemoteUser has confirmed the type.
    MCS_Remote_User* remote = connection->IsRemoteUser() ? static_cast<MCS_Remote_User*>(connection) : nullptr;
    // Attaching comes before the answer is sent because the answer carries the node id it assigns.
    // A connection that is not a remote user, is already attached, or finds no free number is
    // answered as too many users.
    if (result == 0 && (!remote || !AttachRemoteUser(remote))) {
        T_LOGE("MCS_Domain::ConnectResponse,fail to  attach connection.");
        result = MCS::RESULT_TOO_MANY_USERS;
    }
    const int r = connection->ConnectResponseX(remote ? remote->GetNodeId() : 0, &m_parameters, user_data, result);
    connection->ReleaseRef();  // HandleRequest's
    return r;
}

void MCS_Domain::on_mcs_disconnect_indication(MCS_Connection* connection, int reason)
{
    T_LOGI("MCS_Domain::on_mcs_disconnect_indication, reason=%d,status=%d", reason, m_status.load());
    if (m_status.load() == MCS_DOMAIN_CLOSED)
        return;
    MCS_Provider_Sink* sink = GetProviderSink();
    bool upward = false;
    {
        TAutoLock guard(m_upward_lock);
        // Compared and cleared under one lock, so only one caller can take the upward branch for a
        // given connection.
        if (connection == m_upward) {
            upward = true;
            m_upward = nullptr;
            // Losing the parent ends the domain for good. It also makes the children's own
            // disconnect callbacks return early, so the loops below are what report them.
            m_status.store(MCS_DOMAIN_CLOSED);
        }
    }
    if (upward) {
        T_LOGV("MCS_Domain::upward connection was disconnected.");
        connection->Destroy();  // the domain's reference; the caller holds its own
        RemoteUsers remotes;
        {
            TAutoLock guard(m_remote_lock);
            remotes.swap(m_remote_users);
        }
        // All children are disconnected before the sink hears of the first, and the references
        // taken over from the map keep them valid until then.
        for (auto& e : remotes)
            e.second->Disconnect(reason);
        for (auto& e : remotes) {
            if (sink)
                sink->on_mcs_disconnect_indication(e.second, m_selector, reason);
            e.second->ReleaseRef();
        }
    } else {
        uint32_t node = 0;
        if (DetachRemoteUser(connection, &node)) {
            // A lost child is reported as if a node-detached request had arrived from it, so the
            // same code passes it upward or cleans up the tokens.
            MCS_Domain_Pdu_DNrq dnrq;
            dnrq.SetReason(uint32_t(reason));
            dnrq.SetNodeId(node);
            handle_dnrq(connection, &dnrq);
        } else if (m_pending) {
            // A child that was not attached may still be waiting for the parent. Its entry is
            // removed, or HandlePendingRequest would later act on a dead connection.
            MCS_Request* found = nullptr;
            {
                TAutoLock guard(m_pending->lock);
                for (auto it = m_pending->requests.begin(); it != m_pending->requests.end(); ++it) {
                    if ((*it)->connection == connection) {
                        found = *it;
                        m_pending->requests.erase(it);
                        break;
                    }
                }
            }
            delete found;
        }
        T_LOGV("MCS_Domain::downward connection was disconnected.");
    }
    // Reason 0 marks an end the sink is not told of here, such as a failed ConnectRequest, whose
    // caller gets the result instead.
    if (reason != 0 && sink)
        sink->on_mcs_disconnect_indication(connection, m_selector, reason);
}

// ---------------------------------------------------------------------------
// Received PDUs

namespace {

// Types that only travel down the tree; SenderAllowed accepts them from the upward connection and
// from nobody else.
bool IsAnswerFromAbove(uint32_t type)
{
    switch (type) {
    case MCS_Domain_Pdu::CJCF:
    case MCS_Domain_Pdu::SDIN:
    case MCS_Domain_Pdu::TGCF:
    case MCS_Domain_Pdu::TICF:
    case MCS_Domain_Pdu::TVIN:
    case MCS_Domain_Pdu::TVCF:
    case MCS_Domain_Pdu::TPIN:
    case MCS_Domain_Pdu::TRCF:
    case MCS_Domain_Pdu::TTCF:
    case MCS_Domain_Pdu::DNIN:
        return true;
    default:
        return false;
    }
}

} // namespace

uint32_t MCS_Domain::SenderIdOf(const MCS_Domain_Pdu* pdu, bool& named) const
{
    // named separates a PDU that carries an initiator, even one of 0, from a type that has none.
    named = true;
    switch (pdu->GetChoice()) {
    case MCS_Domain_Pdu::CJRQ:
        return static_cast<const MCS_Domain_Pdu_CJrq*>(pdu)->GetInitiator();
    case MCS_Domain_Pdu::SDRQ:
        return static_cast<const MCS_Domain_Pdu_SDrq*>(pdu)->GetInitiator();
    case MCS_Domain_Pdu::TGRQ:
    case MCS_Domain_Pdu::TIRQ:
    case MCS_Domain_Pdu::TVRQ:
    case MCS_Domain_Pdu::TVRS:
    case MCS_Domain_Pdu::TPRQ:
    case MCS_Domain_Pdu::TRRQ:
    case MCS_Domain_Pdu::TTRQ:
        // All seven token requests are read through the TGrq type, so their initiator has to be
        // reachable through it.
        return static_cast<const MCS_Domain_Pdu_TGrq*>(pdu)->GetInitiator();
    default:
        named = false;
        return 0;
    }
}

bool MCS_Domain::SenderAllowed(MCS_Connection* connection, const MCS_Domain_Pdu* pdu)
{
    const uint32_t type = pdu->GetChoice();
    const bool from_above = !connection->IsRemoteUser();
    if (IsAnswerFromAbove(type))
        return from_above;
    bool named = false;
    const uint32_t id = SenderIdOf(pdu, named);
    // CLRQ and DNRQ are requests too but name no initiator, so they are listed here; without this
    // they would pass as types nothing acts on.
    const bool request = named || type == MCS_Domain_Pdu::CLRQ || type == MCS_Domain_Pdu::DNRQ;
    if (!request)
        return true;  // nothing acts on the other types
    if (from_above)
        return false;
    const MCS_Remote_User* remote = static_cast<const MCS_Remote_User*>(connection);
    if (remote->GetNodeId() == 0)
        return false;  // not answered yet
    if (type == MCS_Domain_Pdu::DNRQ) {
        // Only a child server reports nodes, and only nodes below it.
        const uint32_t node = static_cast<const MCS_Domain_Pdu_DNrq*>(pdu)->GetNodeId();
        // The sender must have no terminal bits, so a terminal cannot report nodes. The reported
        // id must be a terminal node: no user bits, some terminal bits, and inside the sender's
        // subtree.
        return (remote->GetNodeId() & MCS::MASK_NODE_TERM) == 0 && (node & MCS::MASK_NODE_USER) == 0 &&
               (node & MCS::MASK_NODE_TERM) != 0 && remote->InSubtree(node);
    }
    // CLRQ names nobody, so a numbered child is enough; the other requests must name a user behind
    // that child.
    return !named || remote->InSubtree(id);
}

int MCS_Domain::handle_domain_pdu(MCS_Connection* connection, const MCS_Domain_Pdu* pdu)
{
    // Before the confirm the prefix is not valid for routing, and after closing there is nobody to
    // serve, so PDUs are refused in both states.
    if (m_status.load() != MCS_DOMAIN_OPERATIONAL)
        return T120_RESULT_WRONG_STATE;
    const uint32_t type = pdu->GetChoice();
    switch (type) {
    case MCS_Domain_Pdu::CJRQ:
        return handle_cjrq(connection, static_cast<const MCS_Domain_Pdu_CJrq*>(pdu));
    case MCS_Domain_Pdu::CJCF:
        return handle_cjcf(connection, static_cast<const MCS_Domain_Pdu_CJcf*>(pdu));
    case MCS_Domain_Pdu::CLRQ:
        return handle_clrq(connection, static_cast<const MCS_Domain_Pdu_CLrq*>(pdu));
    case MCS_Domain_Pdu::SDRQ:
        // Turned into an indication in place; the PDU belongs to the caller.
        return handle_sdrq(connection, const_cast<MCS_Domain_Pdu_SDrq*>(static_cast<const MCS_Domain_Pdu_SDrq*>(pdu)));
    case MCS_Domain_Pdu::SDIN:
        return handle_sdin(connection, static_cast<const MCS_Domain_Pdu_SDin*>(pdu));
    case MCS_Domain_Pdu::TGRQ:
    case MCS_Domain_Pdu::TIRQ:
    case MCS_Domain_Pdu::TVRQ:
    case MCS_Domain_Pdu::TVRS:
    case MCS_Domain_Pdu::TPRQ:
    case MCS_Domain_Pdu::TRRQ:
    case MCS_Domain_Pdu::TTRQ:
        return handle_token_request(connection, pdu);
    case MCS_Domain_Pdu::TGCF:
    case MCS_Domain_Pdu::TICF:
    case MCS_Domain_Pdu::TVIN:
    case MCS_Domain_Pdu::TVCF:
    case MCS_Domain_Pdu::TPIN:
    case MCS_Domain_Pdu::TRCF:
    case MCS_Domain_Pdu::TTCF:
        return handle_token_answer(connection, pdu);
    case MCS_Domain_Pdu::DNRQ:
        return handle_dnrq(connection, static_cast<const MCS_Domain_Pdu_DNrq*>(pdu));
    case MCS_Domain_Pdu::DNIN:
        return handle_dnin(connection, static_cast<const MCS_Domain_Pdu_DNin*>(pdu));
    case MCS_Domain_Pdu::USRQ:
    case MCS_Domain_Pdu::USIN:
        return 0;
    default:
        // The range test relies on the order of the type values from CCRQ to CEIN. These types get
        // an error, while an unknown type is logged and counts as handled.
        if (type == MCS_Domain_Pdu::DURQ || type == MCS_Domain_Pdu::DUIN ||
            (type >= MCS_Domain_Pdu::CCRQ && type <= MCS_Domain_Pdu::CEIN))
            return T120_RESULT_UNSUPPORTED;
        T_LOGE("MCS_Domain::handle_domain_pdu, unrecognized pdu. %d", int(type));
        return 0;
    }
}

int MCS_Domain::handle_dnrq(MCS_Port* sender, const MCS_Domain_Pdu_DNrq* pdu)
{
    T_LOGV("MCS_Domain::handle_dnrq,node=%d,reason=%d", int(pdu->GetNodeId()), int(pdu->GetReason()));
    // Reached both from a child's report and from on_mcs_disconnect_indication. With an upward
    // link the report is passed on; without one this node settles the tokens itself. Either way
    // the news then goes out on channel 0 if that channel exists.
    rp<MCS_Connection> up(RefUpward());
    if (up) {
        up->PumpData(pdu, 0);
    } else {
        std::vector<MCS_Domain_Pdu*> answers;
        {
            TAutoLock guard(m_token_lock);
            // Unfinished gives are ended before the loop below, which may delete the tokens
            // concerned. A node id without terminal bits stands for a whole server.
            ReturnGivenTokens_Nolock(pdu->GetNodeId(), (pdu->GetNodeId() & MCS::MASK_NODE_TERM) == 0, answers);
            for (auto it = m_tokens.begin(); it != m_tokens.end();) {
                if (it->second->OnNodeDetached(pdu->GetNodeId()) == MCS_TOKEN_FREE) {
                    delete it->second;
                    // erase returns the next valid iterator, so the loop advances itself only when
                    // the token stays.
                    it = m_tokens.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // The answers are sent after m_token_lock is released, and they belong to this function,
        // so each is deleted even if its user has no route.
        for (MCS_Domain_Pdu* a : answers) {
            SendToUser(static_cast<MCS_Domain_Pdu_TGrq*>(a)->GetInitiator(), a, 0);
            delete a;
        }
    }
    rp<MCS_Channel> ch0(RefChannel(0));
    if (ch0) {
        MCS_Domain_Pdu_DNin dnin;
        dnin.SetReason(pdu->GetReason());
        dnin.SetNodeId(pdu->GetNodeId());
        ch0->Dispatch(&dnin, sender, 0);
    }
    return 0;
}

int MCS_Domain::handle_dnin(MCS_Port*, const MCS_Domain_Pdu_DNin* pdu)
{
    T_LOGV("MCS_Domain::handle_dnin,node=%d,reason=%d", int(pdu->GetNodeId()), int(pdu->GetReason()));
    // Passes the parent's notice down unchanged. Tokens are not touched here, as handle_dnrq
    // settles them on the node without an upward link.
    rp<MCS_Channel> ch0(RefChannel(0));
    if (ch0)
        ch0->Dispatch(pdu, nullptr, 0);
    return 0;
}
