/*
 * Owns the transport and the registry of domains by name, and routes service calls and transport
 * callbacks to the right domain, connection or user. The registry map holds one reference per
 * domain, and lookups hand out another that the caller must release. m_lock covers the map;
 * closing domains and releasing them happens after it is dropped. Callbacks that lead into other
 * code run inside a dispatch scope, a per-thread depth that tells senders they must not block.
 * Initialize has to succeed before the provider is used, and destroy ends its life.
 */
#include "MCS_Provider.h"

#include <cstdio>
#include <new>
#include <vector>

#include "MCS_Connect_Pdu.h"
#include "MCS_Connection.h"
#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "TDebug.h"
#include "TPoolAlloc.h"

namespace {

// How deep the calling thread is in the transport's callbacks into MCS.
thread_local int tls_dispatch_depth = 0;

} // namespace

// A counter rather than a flag, so that when scopes nest on one thread, leaving the inner one does
// not end the outer.
MCS_DispatchScope::MCS_DispatchScope()
{
    tls_dispatch_depth++;
}

MCS_DispatchScope::~MCS_DispatchScope()
{
    tls_dispatch_depth--;
}

// Answers for the calling thread alone. QueueLocal uses it to fail at once on a full queue instead
// of waiting on a thread that may be needed to empty it.
bool MCS_DispatchScope::Active()
{
    return tls_dispatch_depth > 0;
}

int create_mcs_provider(MCS_Provider_SAP** out, MCS_Provider_Sink* sink, T_Provider_Parameter* parameters)
{
    if (!out || !sink)
        return T120_RESULT_INVALID_ARGUMENT;
    // Runs before the first allocation made here.
    InitMemory();
    MCS_Provider* p = new (std::nothrow) MCS_Provider(sink);
    if (!p) {
        *out = nullptr;
        return T120_RESULT_FAILURE;
    }
    *out = p;
    const int r = p->Initialize(parameters);
    if (r != 0) {
        *out = nullptr;
        // If Initialize fails, destroy gives back the creation reference, so the caller gets a
        // null pointer and has nothing to clean up.
        p->destroy();
    }
    return r;
}

MCS_Provider::MCS_Provider(MCS_Provider_Sink* sink)
    : T_WeakRef<MCS_Provider_Sink>(sink),
      m_node_type(MCS::NODE_TYPE_TOP),
      m_parent_port(0),
      m_send_retry(100),
      m_local_queue_size(10),
      m_flags(0),
      m_ts_protocol(11),
      m_transport(nullptr)
{
}

MCS_Provider::~MCS_Provider()
{
    T_LOGV("MCS_Provider::~MCS_Provider()");
    // Does nothing more if destroy already ran, because the map was emptied then.
    Close();
}

// Creates the transport first and gives up if that fails. Optional parameters then replace the
// defaults one by one; a value out of range leaves the default in place, except for the node type.
int MCS_Provider::Initialize(T_Provider_Parameter* parameters)
{
    const int r = create_ts_provider(&m_transport, this, parameters);
    if (r != 0) {
        m_transport = nullptr;
        return r;
    }
    m_node_type = MCS::NODE_TYPE_TOP;
    m_send_retry = 100;
    m_local_queue_size = 10;
    m_flags = 0;
    m_ts_protocol = 11;
    if (parameters) {
        const char* host = nullptr;
        uint32_t port = 0;
        // Both host and port must be present; a host alone leaves the provider as the top node.
        if (parameters->GetParameterString("parent_host", &host) == 0 && host &&
            parameters->GetParameterUlong("parent_port", &port) == 0) {
            m_parent_host = host;
            m_parent_port = port;
            m_node_type = MCS::NODE_TYPE_SERVER;
        }
        uint32_t v = 0;
        if (parameters->GetParameterUlong("node_type", &v) == 0) {
            // An explicit node type overrides the one derived from the parent address. 18 becomes
            // 2 and is kept, while 3 is none of 1, 2 or 4 and becomes a terminal.
            v %= 16;
            m_node_type = (v == 1 || v == 2 || v == 4) ? v : MCS::NODE_TYPE_TERMINAL;
        }
        // Used as a number of waiting steps by QueueLocal, so the range also bounds how long a
        // local sender can block.
        if (parameters->GetParameterUlong("mcs_send_timeout", &v) == 0 && v >= 1 && v <= 1000)
            m_send_retry = v;
        if (parameters->GetParameterUlong("ts_tpkt_version", &v) == 0)
            m_ts_protocol = v;
        // 0 is valid and turns local queues off; 1 to 3 are refused, so a setting of 2 leaves the
        // default of 10.
        if (parameters->GetParameterUlong("mcs_local_queue_size", &v) == 0 && (v == 0 || (v >= 4 && v <= 1000)))
            m_local_queue_size = v;
        if (parameters->GetParameterUlong("mcs_flags", &v) == 0)
            m_flags = v;
    }
    T_LOGV("TS protocol version = %u", m_ts_protocol);
    return 0;
}

// Returns whether a parent is configured; a null address just asks the question. The host pointer
// handed out refers to this provider's own string and must not outlive it.
bool MCS_Provider::GetParentAddress(T_INET_ADDR* address)
{
    const char* host = m_parent_host;
    if (!host || !*host)
        return false;
    if (address) {
        address->host = m_parent_host;
        address->port = int32_t(m_parent_port);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Service calls

int MCS_Provider::destroy()
{
    // The member is cleared before the transport is destroyed, so a service call arriving
    // meanwhile gets T120_RESULT_WRONG_STATE instead of a dying transport.
    TS_Provider_SAP* ts = m_transport;
    m_transport = nullptr;
    if (ts)
        ts->destroy();
    Close();
    // May delete this object, so no member may be touched after it.
    ReleaseRef();
    return 0;
}

int MCS_Provider::connect_request(const char* domain, const char* called_domain, bool upward,
                                  T_INET_ADDR* address, TBuffer* user_data)
{
    // Lives on the stack for the whole call, because address may be pointed at it below.
    T_INET_ADDR parent{nullptr, 0};
    if (!address) {
        if (!GetParentAddress(&parent))
            return T120_RESULT_INVALID_ARGUMENT;
        address = &parent;
    }
    if (!domain)
        return T120_RESULT_INVALID_ARGUMENT;
    // Connecting creates the domain if needed, while attaching a user requires one that already
    // exists. The rp takes over the reference RefDomain returns.
    rp<MCS_Domain> d(RefDomain(domain, 1));
    if (!d)
        return T120_RESULT_FAILURE;
    return d->ConnectRequest(called_domain ? called_domain : domain, upward, address, user_data);
}

int MCS_Provider::disconnect_request(void* connection, int reason)
{
    if (!connection)
        return T120_RESULT_INVALID_ARGUMENT;
    // The cast from void* checks nothing: the handle must have been made from an MCS_Connection
    // pointer, not from a pointer to another base or derived class.
    return static_cast<MCS_Connection*>(connection)->Disconnect(reason);
}

int MCS_Provider::user_attach_request(const char* domain, MCS_User_SAP** user, MCS_User_Sink* sink)
{
    if (!domain || !user || !sink)
        return T120_RESULT_INVALID_ARGUMENT;
    *user = nullptr;
    rp<MCS_Domain> d(RefDomain(domain, 0));
    if (!d) {
        T_LOGE("domain %s not found", TDebugSafeText(domain).c_str());
        return T120_RESULT_NOT_FOUND;
    }
    MCS_Local_User* u = d->AttachLocalUser(sink);
    if (!u)
        return T120_RESULT_OUT_OF_RANGE;
    *user = u;
    return 0;
}

int MCS_Provider::dispatch_events(Dispatch_Method method, unsigned long count)
{
    if (!m_transport)
        return T120_RESULT_WRONG_STATE;
    // Where unsigned long has 64 bits, the cast below would silently cut off a larger count.
    if (count > UINT32_MAX)
        return T120_RESULT_OUT_OF_RANGE;
    return m_transport->dispatch_events(method, uint32_t(count));
}

int MCS_Provider::get_peer_name(void* connection, void* address, int& length)
{
    if (!connection)
        return T120_RESULT_INVALID_ARGUMENT;
    return static_cast<MCS_Connection*>(connection)->GetPeerName(address, length);
}

int MCS_Provider::connect_response(void* connection, const char*, TBuffer* user_data, int result)
{
    if (!connection)
        return T120_RESULT_INVALID_ARGUMENT;
    MCS_Connection* c = static_cast<MCS_Connection*>(connection);
    // The answer may end the connection; it stays valid for this call.
    T_Ref<MCS_Connection> hold(c);
    MCS_Domain* d = c->GetDomain();
    if (!d) {
        c->Disconnect(T120_REASON_CHANNEL_CLOSED);
        return T120_RESULT_NOT_FOUND;
    }
    // One answer per indication: a second (or one for a connection that
    // was never indicated) would give back a reference it does not own.
    if (!c->TakeAnswer())
        return T120_RESULT_WRONG_STATE;
    // If the domain cannot complete the answer, the connection is detached, so it does not linger
    // half open.
    const int r = d->ConnectResponse(c, user_data, result);
    if (r != 0)
        d->DetachRemoteUser(c, nullptr);
    return r;
}

int MCS_Provider::listen_request(T_INET_ADDR* address, bool stop)
{
    if (!m_transport)
        return T120_RESULT_WRONG_STATE;
    return m_transport->listen_request(address, stop);
}

int MCS_Provider::dump(void (*line)(const char* text, void* context), void* context)
{
    if (!line)
        return T120_RESULT_INVALID_ARGUMENT;
    // The domains are referenced under the lock and described outside it:
    // a domain's counts take its own locks.
    std::vector<MCS_Domain*> domains;
    {
        TAutoLock guard(m_lock);
        domains.reserve(m_domains.size());
        for (auto& e : m_domains) {
            // The extra reference keeps each domain alive once the lock is gone, even if it is
            // removed from the map meanwhile; the loop below gives it back.
            e.second->AddRef();
            domains.push_back(e.second);
        }
    }
    char text[256];
    snprintf(text, sizeof text, "===============Total Domains(%d)===========", int(domains.size()));
    line(text, context);
    for (MCS_Domain* d : domains) {
        d->dump(text, sizeof text);
        line(text, context);
        d->ReleaseRef();
    }
    return 0;
}

int MCS_Provider::handle_web_connection(void* web_transport, int flag)
{
    if (!m_transport)
        return T120_RESULT_WRONG_STATE;
    return m_transport->handle_web_connection(web_transport, flag);
}

// ---------------------------------------------------------------------------
// Domain registry

MCS_Domain* MCS_Provider::RefDomain(const char* name, int create)
{
    // Finds a domain by name, or makes one if create is nonzero. The result carries a reference
    // the caller must release; null means not found or no memory.
    if (!name)
        return nullptr;
    MCS_Domain* found = nullptr;
    MCS_Domain* stale = nullptr;
    {
        TAutoLock guard(m_lock);
        auto it = m_domains.find(name);
        if (it != m_domains.end()) {
            if (it->second->GetStatus() != MCS_DOMAIN_CLOSED) {
                found = it->second;
                found->AddRef();
            } else {
                // Closed for good: its name goes to a new domain.
                stale = it->second;
                m_domains.erase(it);
            }
        }
        if (!found && create) {
            // Lookup and creation share one hold of the lock, so two threads asking for the same
            // new name end up with the same domain. A new domain leaves here with a count of 2:
            // one for the map and one for the caller.
            found = new (std::nothrow) MCS_Domain(this, name);
            if (found) {
                m_domains.emplace(name, found);  // the creation reference
                found->AddRef();
            }
        }
    }
    // Done outside the lock, since this may be the last reference and so run the domain's
    // destructor.
    if (stale)
        stale->ReleaseRef();
    return found;
}

int MCS_Provider::RemoveDomain(MCS_Domain* domain)
{
    {
        TAutoLock guard(m_lock);
        auto it = m_domains.find(domain->GetSelector());
        // The pointer is compared as well as the name, because the name may already belong to a
        // newer domain. Whoever erases the entry is the one to close the domain and release the
        // map's reference, so that happens once.
        if (it == m_domains.end() || it->second != domain)
            return 0;
        m_domains.erase(it);
    }
    domain->Close();
    domain->ReleaseRef();
    return 1;
}

// Removes a domain that nobody but the map and the caller still holds. The map's reference is not
// released here, so on true it is left to the caller.
bool MCS_Provider::UnmapIfLast(MCS_Domain* domain)
{
    TAutoLock guard(m_lock);
    // One reference is the map's and one the caller's. With the lock held, RefDomain cannot hand
    // out another between this test and the erase.
    if (domain->GetRefCount() != 2)
        return false;
    auto it = m_domains.find(domain->GetSelector());
    if (it == m_domains.end() || it->second != domain)
        return false;
    m_domains.erase(it);
    // Still under the lock, so the domain is marked closed by the time the name can be given to a
    // new one.
    domain->MarkClosed();
    return true;
}

int MCS_Provider::GetDomainCount()
{
    TAutoLock guard(m_lock);
    return int(m_domains.size());
}

void MCS_Provider::Close()
{
    Domains all;
    {
        TAutoLock guard(m_lock);
        // Swapping empties the map in one step, so the domains can be closed without the lock and
        // a second call finds nothing to do.
        all.swap(m_domains);
    }
    for (auto& e : all) {
        e.second->Close();
        e.second->ReleaseRef();
    }
}

// ---------------------------------------------------------------------------
// Transport callbacks

void MCS_Provider::on_ts_connect_indication(TS_Transport_SAP* transport, TBuffer* user_data)
{
    T_LOGV("MCS_Provider::on_ts_connect_indication,user data size=%d", user_data ? int(user_data->Size()) : 0);
    MCS_DispatchScope scope;
    if (!transport)
        return;
    if (!user_data) {
        T_LOGE("user data is null.");
        transport->destroy();
        return;
    }
    MCS_Connect_Pdu* pdu = MCS_Connect_Pdu::Read(user_data);
    MCS_Connect_Pdu_Request_X* request = nullptr;
    if (pdu && pdu->GetChoice() == MCS_Connect_Pdu::REQUEST_X) {
        request = static_cast<MCS_Connect_Pdu_Request_X*>(pdu);
        // The domain name comes from the peer, so it must be proper text and not empty before it
        // serves as a map key. Otherwise request is reset while pdu still points to the object,
        // and the branch below deletes it.
        const T120_OctetString& called = request->GetCalledDomain();
        if (!called.IsText() || called.Data()[0] == 0)
            request = nullptr;
    }
    if (!request) {
        T_LOGE("MCS_Provider::on_ts_connect_indication,can't read connect request pdu.");
        delete pdu;
        transport->destroy();
        return;
    }
    // A peer may name a domain that does not exist yet; it is then created.
    rp<MCS_Domain> domain(RefDomain(request->GetCalledDomain(), 1));
    if (!domain) {
        T_LOGE("MCS_Provider::initial connect indication,fail to create domain.");
        transport->destroy();
        delete request;
        return;
    }
    MCS_Remote_User* user = new (std::nothrow) MCS_Remote_User(domain, transport, request->GetNodeType());
    if (!user) {
        T_LOGE("MCS_Provider::on_ts_connect_indication. Fail to alloc MCS_Connection.");
        transport->disconnect_request(MCS_REASON_CANNOT_TAKE);
        transport->destroy();
        delete request;
        return;
    }
    int pending = 0;
    domain->on_mcs_connect_indication(user, request, pending);
    // Gives back the creation reference; from here on the connection lives by the references
    // others have taken on it.
    user->ReleaseRef();
    // A nonzero pending means the request is still needed for a later answer, so it must not be
    // deleted here.
    if (!pending)
        delete request;
}

void MCS_Provider::on_event(int type, void* data)
{
    T_LOGV("MCS_Provider::on_event,type=%d", type);
    MCS_DispatchScope scope;
    // The pointer is valid because QueueLocal took a reference before posting the event; PumpQueue
    // gives it back, so each event must be handled once.
    if (type == MCS_EVENT_LOCAL_DATA && data)
        static_cast<MCS_Local_User*>(data)->PumpQueue();
}

void MCS_Provider::on_timer(unsigned id, unsigned repeat)
{
    T_LOGV("MCS_Provider::on_timer,id=%d,repeat = %u", int(id), repeat);
}
