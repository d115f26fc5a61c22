/*
 * Keeps a table of conferences by name and turns application calls and MCS connection events into
 * calls on the right conference. A remote create or join arrives in on_mcs_connect_indication, is
 * parsed, put to the application's sink for admission, and answered through MCS unless the
 * conference reports it as pending. Local creates and joins take the shorter way through
 * StartLocal. m_lock guards the table and the closing flag; the table owns one reference to each
 * conference, and methods take another of their own so that they can work on it after the lock is
 * released.
 */
#include "GCC_Provider.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "MCS_Domain.h"
#include "MCS_Provider.h"
#include "T120_Result.h"
#include "TPoolAlloc.h"
#include "TDebug.h"

namespace {

// Case-insensitive substring test of the conference report.
bool ContainsNoCase(const char* text, const char* part)
{
    const size_t n = strlen(part);
    for (const char* p = text; *p; p++)
        if (strncasecmp(p, part, n) == 0)
            return true;
    // Reached with an empty part only when the text is empty too, because a zero-length compare
    // already matches at the first character. An empty part therefore matches any text.
    return n == 0;
}

// The request's four texts from the application's data; 0 when one cannot
// be stored.
template <class Data>
int SetTexts(GCC_Conference_Texts& texts, const Data* data)
{
    return texts.SetConferenceName(data->conference_name) &&
           texts.SetConferencePassword(data->conference_password) && texts.SetUserName(data->user_name) &&
           texts.SetAdmissionNote(data->admission_note);
}

bool HasName(const GCC_Conference_Texts& texts)
{
    const T120_OctetString& name = texts.GetConferenceName();
    // IsText has to come first: it makes reading the first character valid. A name that is present
    // but empty counts as no name.
    return name.IsText() && static_cast<const char*>(name)[0] != 0;
}

} // namespace

int create_gcc_provider(GCC_Provider_SAP** out, GCC_Provider_Sink* sink, T_Provider_Parameter* parameters)
{
    // On this return *out is left untouched; on later failures it is null, because the pointer is
    // handed over only after Initialize has succeeded.
    if (!out || !sink)
        return T120_RESULT_INVALID_ARGUMENT;
    *out = nullptr;
    InitMemory();
    GCC_Provider* p = new (std::nothrow) GCC_Provider(sink);
    if (!p)
        return -1;
    const int r = p->Initialize(parameters);
    if (r != 0) {
        // A half-started provider is ended through destroy rather than delete, so that its MCS
        // provider and its reference are given up in the usual way.
        p->destroy();
        return r;
    }
    *out = p;
    return 0;
}

GCC_Provider::GCC_Provider(GCC_Provider_Sink* sink) : m_sink(sink) {}

GCC_Provider::~GCC_Provider()
{
    Conferences left;
    {
        // The swap keeps the lock short: the references are released after it, since the last one
        // closes a conference, which takes that conference's lock.
        TAutoLock guard(m_lock);
        left.swap(m_conferences);
    }
    T120_MapReleaseImpl<Conferences, Conferences::iterator>(left);
}

int GCC_Provider::Initialize(T_Provider_Parameter* parameters, MCS_Provider_SAP* mcs)
{
    // A provider passed in is used as it is; otherwise one is created that reports its events to
    // this object.
    if (!mcs) {
        const int r = create_mcs_provider(&mcs, this, parameters);
        if (r != 0)
            return r;
    }
    m_mcs.store(mcs);
    // The node type is settled in three steps, the later overriding the earlier: top node by
    // default, server when both parent_host and parent_port are given, then an explicit node_type.
    // With all three parameters node_type wins, yet the parent address stays stored and
    // ParentAddress still returns it.
    m_node_type = MCS::NODE_TYPE_TOP;
    if (parameters) {
        const char* host = nullptr;
        uint32_t port = 0;
        if (parameters->GetParameterString("parent_host", &host) == 0 && host &&
            parameters->GetParameterUlong("parent_port", &port) == 0) {
            m_parent_host = host;
            m_parent_port = port;
            m_node_type = MCS::NODE_TYPE_SERVER;
        }
        uint32_t type = 0;
        if (parameters->GetParameterUlong("node_type", &type) == 0)
            m_node_type = type;
    }
    return 0;
}

int GCC_Provider::destroy()
{
    // Conferences end while MCS can still carry their detaches and answers.
    Conferences left;
    {
        // The flag is set under the same lock that empties the table. CreateConference tests it
        // under that lock, so no conference can slip in after the swap and be left behind.
        TAutoLock guard(m_lock);
        m_closing = true;
        left.swap(m_conferences);
    }
    T120_MapReleaseImpl<Conferences, Conferences::iterator>(left);
    // The exchange gives the pointer to one caller at most, so the MCS provider is destroyed once.
    if (MCS_Provider_SAP* mcs = m_mcs.exchange(nullptr))
        mcs->destroy();
    // This may be the last reference, so no member may be touched after it.
    ReleaseRef();
    return 0;
}

// ---------------------------------------------------------------- table

GCC_Conference* GCC_Provider::CreateConference(const char* name)
{
    // Null stands for an empty name, a closing provider, a name already in use or a lack of
    // memory; the caller can't tell which. On success the caller owns a reference and must release
    // it.
    if (!name || !name[0])
        return nullptr;
    TAutoLock guard(m_lock);
    // Test and insertion share one lock, so two threads creating the same name can't both succeed.
    if (m_closing || m_conferences.count(name))
        return nullptr;
    GCC_Conference* c = new (std::nothrow) GCC_Conference(this, name);
    if (!c)
        return nullptr;
    // The key is the conference's own copy of the name, not the caller's text, which may be gone
    // after the call. The entry therefore has to leave the table before the conference does.
    m_conferences[c->GetConfName()] = c;
    // The reference from new stays with the table; this second one is for the caller.
    c->AddRef();
    return c;
}

GCC_Conference* GCC_Provider::RefConference(const char* name)
{
    if (!name)
        return nullptr;
    // The reference is taken before the lock is given up. Otherwise another thread could remove
    // and release the conference between the lookup and AddRef.
    TAutoLock guard(m_lock);
    auto it = m_conferences.find(name);
    if (it == m_conferences.end())
        return nullptr;
    it->second->AddRef();
    return it->second;
}

int GCC_Provider::RemoveConference(GCC_Conference* conference)
{
    {
        TAutoLock guard(m_lock);
        auto it = m_conferences.find(conference->GetConfName());
        // The name alone isn't enough: after a removal it may belong to a newer conference.
        // Comparing the pointers protects that one, and makes a second removal return 0 without
        // releasing the table's reference twice.
        if (it == m_conferences.end() || it->second != conference)
            return 0;
        m_conferences.erase(it);
    }
    // The table's reference goes outside the lock: the last one closes the
    // conference, which takes the conference's own lock.
    conference->ReleaseRef();
    return 1;
}

void GCC_Provider::CloseAndRemove(GCC_Conference* conference)
{
    // RemoveConference may release the last other reference, so this one keeps the object alive
    // for Close. Removing first means that lookups by name no longer find a conference that is
    // being closed.
    T_Ref<GCC_Conference> hold(conference);
    RemoveConference(conference);
    conference->Close();
}

int GCC_Provider::GetConferenceCount()
{
    TAutoLock guard(m_lock);
    return int(m_conferences.size());
}

int GCC_Provider::EnsureDomain(const char* name)
{
    // MCS offers no "open domain" operation yet; the provider it created is
    // the MCS_Provider class, whose registry makes one.
    MCS_Provider_SAP* mcs = GetMcs();
    if (!mcs)
        return T120_RESULT_WRONG_STATE;
    MCS_Provider* provider = dynamic_cast<MCS_Provider*>(mcs);
    if (!provider)
        return 0; // another MCS: its attach opens the domain
    rp<MCS_Domain> d(provider->RefDomain(name, 1));
    // The reference to the domain lasts just for this check; -1 tells that the registry gave none.
    return d ? 0 : -1;
}

T_INET_ADDR* GCC_Provider::ParentAddress(T_INET_ADDR& out)
{
    // Null means that no parent is configured. Otherwise the host points into m_parent_host, so
    // the address is usable only as long as this provider lives and must not be freed by the
    // caller.
    if (m_parent_host.empty())
        return nullptr;
    out.host = const_cast<char*>(m_parent_host.c_str());
    out.port = int32_t(m_parent_port);
    return &out;
}

// ---------------------------------------------------------------- set-ups

int GCC_Provider::Admit(int create, void* connection, const GCC_Conference_Texts& texts, TBuffer* conference_data,
                        TBuffer* user_data, TBuffer*& replaced)
{
    // Asks the application and returns its verdict, 0 for admitted. If the sink puts another
    // buffer in place of user_data, the caller receives it here and has to release it.
    replaced = nullptr;
    MCS_Provider_SAP* mcs = GetMcs();
    uint8_t address[128] = {};
    // On entry this is the room offered for the address: 16 of the 128 bytes for a create, all 128
    // for a join. A failed lookup sets it to 0, so the sink sees an empty address.
    int length = create ? 16 : int(sizeof address);
    int flag = 0;
    if (mcs) {
        if (mcs->get_peer_name(connection, address, length) != 0)
            length = 0;
        mcs->get_peer_name(connection, nullptr, flag);
    }
    // A field that is no valid text is shown to the sink as "", so it always gets a terminated
    // string.
    auto text = [](const T120_OctetString& s) { return s.IsText() ? static_cast<const char*>(s) : ""; };
    TBuffer* data = user_data;
    int result = 0;
    m_sink->on_conference_create_join_request(create, text(texts.GetConferenceName()), text(texts.GetUserName()),
                                              text(texts.GetAdmissionNote()), address, length, flag,
                                              conference_data, data, result);
    if (data != user_data)
        replaced = data;
    return result;
}

int GCC_Provider::handle_ccrq(void* connection, const GCC_Connection_Pdu_CCrq* request, TBuffer*& response)
{
    TBuffer* replaced = nullptr;
    const int admission = Admit(1, connection, *request, request->GetConferenceData(), request->GetUserData(),
                                replaced);
    // Takes over the replaced buffer, so each return below releases it.
    rp<TBuffer> own(replaced);
    if (admission != 0) {
        T_LOGI("GCC_Provider::handle_ccrq, error: %u", unsigned(admission));
        return admission;
    }
    // The conference is created after admission, so a refused request never occupies the name.
    rp<GCC_Conference> conf(CreateConference(request->GetConferenceName()));
    if (!conf)
        return T120_RESULT_EXISTS;
    T_INET_ADDR parent;
    const int r = conf->CreateRequest(connection, request, ParentAddress(parent), replaced);
    // While the request is pending, response stays null and the conference stays in the table; the
    // caller must then send no answer.
    if (r == T120_RESULT_PENDING)
        return r;
    // The answer is built before a failed conference is closed, because it comes from that
    // conference.
    response = conf->GetResponse(GCC_Connection_Pdu::CCRQ, replaced, r);
    if (r != 0)
        CloseAndRemove(conf);
    return r;
}

int GCC_Provider::handle_cjrq(void* connection, const GCC_Connection_Pdu_CJrq* request, TBuffer*& response)
{
    const char* name = request->GetConferenceName();
    rp<GCC_Conference> conf(RefConference(name));
    // A top node has no parent to ask, so an unknown name ends here, before the application is
    // consulted. Other nodes go on and may create the conference to pass the join upward.
    if (!conf && IsTopNode()) {
        T_LOGI("GCC_Provider::handle_cjrq, %s not found", TDebugSafeText(name).c_str());
        return T120_RESULT_NOT_FOUND;
    }
    TBuffer* replaced = nullptr;
    const int admission = Admit(0, connection, *request, nullptr, request->GetUserData(), replaced);
    rp<TBuffer> own(replaced);
    if (admission != 0)
        return admission;
    bool created = false;
    // Another thread may add the same name after the first lookup. CreateConference then returns
    // null and the second lookup finds that thread's conference; created stays false, so this call
    // won't remove it later.
    if (!conf) {
        conf = CreateConference(name);
        if (!conf)
            conf = RefConference(name);
        else
            created = true;
        if (!conf)
            return -1;
    }
    T_INET_ADDR parent;
    const int r = conf->JoinRequest(connection, request, ParentAddress(parent), replaced);
    if (r == T120_RESULT_PENDING)
        return r;
    response = conf->GetResponse(GCC_Connection_Pdu::CJRQ, replaced, r);
    // A join that could not even go upward leaves nothing behind.
    if (r != 0 && created && conf->GetStatus() == GCC_CONF_IDLE)
        CloseAndRemove(conf);
    return r;
}

int GCC_Provider::on_mcs_connect_indication(void* connection, const char* domain, TBuffer* user_data)
{
    MCS_Provider_SAP* mcs = GetMcs();
    if (!mcs)
        return 0;
    // The parsed request is freed when this method returns, whichever branch is taken.
    std::unique_ptr<GCC_Connection_Pdu> pdu(GCC_Connection_Pdu::Read(user_data));
    if (!pdu) {
        T_LOGI("GCC_Provider::Invalid request parameter");
        mcs->connect_response(connection, domain, nullptr, T120_RESULT_INVALID_ARGUMENT);
        return 0;
    }
    TBuffer* response = nullptr;
    int result;
    const uint32_t type = pdu->GetChoice();
    if (type == GCC_Connection_Pdu::CCRQ || type == GCC_Connection_Pdu::CJRQ) {
        // Each cast goes through the concrete class first, so the compiler can adjust the pointer
        // to the GCC_Conference_Texts part of an object with several bases.
        const GCC_Conference_Texts* texts =
            type == GCC_Connection_Pdu::CCRQ
                ? static_cast<const GCC_Conference_Texts*>(static_cast<GCC_Connection_Pdu_CCrq*>(pdu.get()))
                : static_cast<const GCC_Conference_Texts*>(static_cast<GCC_Connection_Pdu_CJrq*>(pdu.get()));
        // The caller's MCS connection lies in the domain it named: the
        // conference must be that domain's.
        if (!HasName(*texts) || !domain || strcmp(domain, texts->GetConferenceName()) != 0)
            result = T120_RESULT_INVALID_ARGUMENT;
        else if (type == GCC_Connection_Pdu::CCRQ)
            result = handle_ccrq(connection, static_cast<GCC_Connection_Pdu_CCrq*>(pdu.get()), response);
        else
            result = handle_cjrq(connection, static_cast<GCC_Connection_Pdu_CJrq*>(pdu.get()), response);
    } else if (type == GCC_Connection_Pdu::CQRQ) {
        // A query is answered with success and no response data.
        result = 0;
    } else {
        result = T120_RESULT_INVALID_ARGUMENT;
    }
    // A pending request is left unanswered here. For the rest, a failed connect_response is
    // treated as a lost connection, so that the conference doesn't keep a member it can't reach.
    if (result != T120_RESULT_PENDING) {
        if (mcs->connect_response(connection, domain, response, result) != 0)
            on_mcs_disconnect_indication(connection, domain, T120_REASON_CHANNEL_CLOSED);
    }
    // The handlers pass on their reference to the response, which is given up after MCS has been
    // called.
    if (response)
        response->ReleaseRef();
    return 0;
}

int GCC_Provider::on_mcs_connect_confirm(void* connection, const char* domain, TBuffer* user_data, int result)
{
    T_LOGV("GCC_Provider::on_mcs_connect_confirm,result=%d", result);
    // The domain name serves as the conference name, the same match that on_mcs_connect_indication
    // demands of incoming requests.
    rp<GCC_Conference> conf(RefConference(domain));
    if (!conf) {
        T_LOGE("GCC_Provider::on_mcs_connect_confirm, conference not found. name=%s", TDebugSafeText(domain).c_str());
        return 0;
    }
    const int r = conf->on_mcs_connect_confirm(connection, user_data, result);
    if (r != 0) {
        // The requesters that waited get the parent's own verdict.
        conf->HandlePendingRequest(r, 0);
        // Runs after the waiting requesters were answered, since closing first would take away the
        // conference that holds them.
        CloseAndRemove(conf);
        // The name is still valid after the removal because conf holds a reference until the
        // method ends.
        m_sink->on_conference_create_join_confirm(conf->GetConfName(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, r);
    }
    return 0;
}

int GCC_Provider::on_mcs_disconnect_indication(void* connection, const char* domain, int reason)
{
    rp<GCC_Conference> conf(RefConference(domain));
    // Just the one result that asks for closing removes the conference; with others it goes on
    // without that connection. An unknown domain is ignored.
    if (conf && conf->on_mcs_disconnect_indication(connection, reason) == GCC_RESULT_CLOSE_CONFERENCE)
        CloseAndRemove(conf);
    return 0;
}

// ---------------------------------------------------------------- application

int GCC_Provider::conference_create_request(const Conference_Create_Data* data)
{
    if (!data || !data->conference_name || !data->conference_name[0])
        return T120_RESULT_INVALID_ARGUMENT;
    // The request lives on the stack, so it exists only until StartLocal returns.
    GCC_Connection_Pdu_CCrq request;
    if (!SetTexts(request, data))
        return -1;
    request.SetFlags(data->flags);
    // Both count and pointer are needed; a count without a list is treated as no registry.
    if (data->registry_count && data->registry)
        request.RefRegistry(data->registry, data->registry_count);
    if (data->conference_data && !request.RefConferenceData(data->conference_data))
        return -1;
    if (data->user_data && !request.Ref(data->user_data))
        return -1;
    return StartLocal(data->conference_name, data->address, &request, &GCC_Conference::CreateRequest);
}

// A create or join of the local application: a new conference that is
// removed again when the request fails at once.
template <class Request>
int GCC_Provider::StartLocal(const char* name, T_INET_ADDR address, const Request* request,
                             int (GCC_Conference::*start)(void*, const Request*, T_INET_ADDR*, TBuffer*))
{
    // The name must be new on this node even for a join: a second local join to the same name ends
    // with T120_RESULT_EXISTS.
    rp<GCC_Conference> conf(CreateConference(name));
    if (!conf)
        return T120_RESULT_EXISTS;
    // The null connection marks a request from this node rather than from a remote one. An address
    // without a host is passed as null, and the pointer is valid only during the call, as it
    // refers to the parameter.
    const int r = (conf.Get()->*start)(nullptr, request, address.host ? &address : nullptr, nullptr);
    if (r != 0)
        CloseAndRemove(conf);
    return r;
}

int GCC_Provider::conference_join_request(const Conference_Join_Data* data)
{
    if (!data || !data->conference_name || !data->conference_name[0])
        return T120_RESULT_INVALID_ARGUMENT;
    GCC_Connection_Pdu_CJrq request;
    if (!SetTexts(request, data))
        return -1;
    if (data->user_data && !request.Ref(data->user_data))
        return -1;
    return StartLocal(data->conference_name, data->address, &request, &GCC_Conference::JoinRequest);
}

int GCC_Provider::conference_disconnect_request(const char* name)
{
    // A null name needs no check of its own: RefConference returns null for it, which becomes
    // T120_RESULT_NOT_FOUND.
    rp<GCC_Conference> conf(RefConference(name));
    return conf ? conf->DisconnectRequest() : int(T120_RESULT_NOT_FOUND);
}

int GCC_Provider::conference_announce_presence_request(const char* name, int roster_flags, TBuffer* node_data)
{
    rp<GCC_Conference> conf(RefConference(name));
    return conf ? conf->AnnouncePresenceRequest(roster_flags, node_data) : int(T120_RESULT_NOT_FOUND);
}

int GCC_Provider::dispatch_events(Dispatch_Method method, unsigned long count)
{
    MCS_Provider_SAP* mcs = GetMcs();
    return mcs ? mcs->dispatch_events(method, count) : int(T120_RESULT_WRONG_STATE);
}

int GCC_Provider::listen_request(T_INET_ADDR* address, bool stop)
{
    MCS_Provider_SAP* mcs = GetMcs();
    return mcs ? mcs->listen_request(address, stop) : int(T120_RESULT_WRONG_STATE);
}

int GCC_Provider::handle_web_connection(void* web_transport, int flag)
{
    MCS_Provider_SAP* mcs = GetMcs();
    return mcs ? mcs->handle_web_connection(web_transport, flag) : int(T120_RESULT_WRONG_STATE);
}

int GCC_Provider::dump(void (*print)(const char* line, void* context), void* context)
{
    MCS_Provider_SAP* mcs = GetMcs();
    if (!mcs)
        return T120_RESULT_WRONG_STATE;
    if (!print)
        return T120_RESULT_INVALID_ARGUMENT;
    {
        // print runs with the table locked, so a slow callback holds up other users of the table.
        // Names longer than 255 characters are cut to fit the line.
        TAutoLock guard(m_lock);
        char line[256];
        snprintf(line, sizeof line, "=============conference count(%u)===========", unsigned(m_conferences.size()));
        print(line, context);
        for (auto& e : m_conferences) {
            // The name is data, never a format.
            snprintf(line, sizeof line, "%s", e.first);
            print(line, context);
        }
    }
    // Called after the lock is released, so the table is free while MCS prints its part.
    return mcs->dump(print, context);
}

int GCC_Provider::conference_report(const char* name, IConferenceReporter* reporter, int flags)
{
    if (!reporter)
        return T120_RESULT_INVALID_ARGUMENT;
    // The reporter runs on a snapshot, outside every lock: it may read the
    // conferences while others end them.
    std::vector<rp<GCC_Conference>> found;
    {
        TAutoLock guard(m_lock);
        // Bit 1 of flags asks for the one conference stored under this name; without it the name
        // is a filter. For "bo" and flags 0, both "Board" and "Lobo" are reported, while flags 1
        // looks up "bo" itself. A null name lists everything, whatever the flags.
        if (name && (flags & 1)) {
            auto it = m_conferences.find(name);
            if (it == m_conferences.end())
                return T120_RESULT_NOT_FOUND;
            // The vector's rp takes over this reference, which keeps the conference alive after
            // the lock is gone.
            it->second->AddRef();
            found.emplace_back(it->second);
        } else {
            for (auto& e : m_conferences) {
                if (!name || !name[0] || ContainsNoCase(e.first, name)) {
                    e.second->AddRef();
                    found.emplace_back(e.second);
                }
            }
        }
    }
    int index = 0;
    for (auto& c : found) {
        GCC_Conference::Snapshot s;
        c->GetSnapshot(s);
        // A nonzero answer from the reporter ends the listing. The index counts reported
        // conferences from 0 and is no position in the table.
        if (reporter->on_conference_report(index++, s.name.c_str(), s.password.c_str(), s.user_name.c_str(), s.data) &&
            !(name && (flags & 1)))
            break;
    }
    return 0;
}

int GCC_Provider::conference_roster_report(const char* name, IConferenceReporter* reporter)
{
    rp<GCC_Conference> conf(RefConference(name));
    if (!conf)
        return T120_RESULT_NOT_FOUND;
    conf->ReportRoster(reporter);
    return 0;
}

int GCC_Provider::conference_set_attachment(const char* name, const void* attachment)
{
    rp<GCC_Conference> conf(RefConference(name));
    if (!conf)
        return T120_RESULT_NOT_FOUND;
    conf->SetAttachment(const_cast<void*>(attachment));
    return 0;
}

int GCC_Provider::conference_get_attachment(const char* name, void** attachment)
{
    rp<GCC_Conference> conf(RefConference(name));
    if (!conf)
        return T120_RESULT_NOT_FOUND;
    // A null pointer is accepted; the result then just tells whether the conference exists.
    if (attachment)
        *attachment = conf->GetAttachment();
    return 0;
}

// ---------------------------------------------------------------- registry, conductorship, settings

#define GCC_WITH_CONFERENCE(name, call)                                                                           \
    do {                                                                                                          \
        rp<GCC_Conference> conf(RefConference(name));                                                             \
        return conf ? conf->call : int(T120_RESULT_NOT_FOUND);                                                     \
    } while (0)

int GCC_Provider::conference_get_registry(const char* name, GCC_Registry* entry)
{
    if (!entry)
        return T120_RESULT_INVALID_ARGUMENT;
    // The macro returns from this method, with the conference's result or T120_RESULT_NOT_FOUND,
    // so code placed after it would not run. Its reference lasts through the call, which is made
    // without m_lock.
    GCC_WITH_CONFERENCE(name, GetRegistry(entry));
}

int GCC_Provider::conference_get_data(const char* name, GCC_Session_Key* key, TBuffer** data)
{
    // Clearing *data before the lookup gives the caller a null pointer when the name is unknown.
    if (!data)
        return T120_RESULT_INVALID_ARGUMENT;
    *data = nullptr;
    GCC_WITH_CONFERENCE(name, RefData(key, data));
}

int GCC_Provider::conference_set_lock_request(const char* name, int lock)
{
    GCC_WITH_CONFERENCE(name, SetLock(lock));
}

int GCC_Provider::conference_set_parameter_request(const char* name, const GCC_Session_Key* key, TBuffer* data,
                                                   int registry_count, const GCC_Registry* registry)
{
    GCC_WITH_CONFERENCE(name, SetParameter(key, data, registry_count, registry));
}

int GCC_Provider::send_data_request(const char* name, unsigned channel, TBuffer* data, int priority, int flags)
{
    GCC_WITH_CONFERENCE(name, SendDataRequest(channel, data, priority, flags));
}

int GCC_Provider::send_data_request(const char* name, unsigned channel, const unsigned char* bytes,
                                    unsigned length, int priority, int flags)
{
    // Null bytes are allowed with length 0, which sends an empty message.
    if (!bytes && length)
        return T120_RESULT_INVALID_ARGUMENT;
    // Room in front for the type byte and the MCS header, so nothing is copied again.
    rp<TBuffer> data(TBufferImpl<T120_BufferAlloc, 15u>::New(bytes, length));
    if (!data)
        return -1;
    // The buffer argument selects the other overload, and this method's own reference is released
    // when it returns.
    return send_data_request(name, channel, data, priority, flags);
}

int GCC_Provider::expel_user_request(const char* name, unsigned node)
{
    GCC_WITH_CONFERENCE(name, ExpelUserRequest(node));
}

int GCC_Provider::session_create_request(const char* name, uint32_t tag, uint32_t session_type,
                                         int registry_count, const GCC_Registry* registry, TBuffer* data)
{
    // Negative counts must be stopped before the cast below: -1 would become 4294967295 entries.
    if (registry_count < 0 || (registry_count > 0 && !registry))
        return T120_RESULT_INVALID_ARGUMENT;
    GCC_WITH_CONFERENCE(name, SessionCreateRequest(tag, session_type, uint32_t(registry_count), registry, data));
}

int GCC_Provider::session_close_request(const char* name, const GCC_Session_Key* key)
{
    if (!key)
        return T120_RESULT_INVALID_ARGUMENT;
    GCC_WITH_CONFERENCE(name, SessionCloseRequest(key));
}

int GCC_Provider::conductor_assign_request(const char* name)
{
    GCC_WITH_CONFERENCE(name, ConductorAssignRequest());
}

int GCC_Provider::conductor_please_request(const char* name)
{
    GCC_WITH_CONFERENCE(name, ConductorPleaseRequest());
}

int GCC_Provider::conductor_release_request(const char* name)
{
    GCC_WITH_CONFERENCE(name, ConductorReleaseRequest());
}

int GCC_Provider::conductor_give_request(const char* name, unsigned recipient)
{
    GCC_WITH_CONFERENCE(name, ConductorGiveRequest(recipient));
}

int GCC_Provider::conductor_inquire_request(const char* name, unsigned* conductor, int* granted)
{
    // For an unknown conference neither output is written, so the caller has to look at the result
    // before reading them.
    GCC_WITH_CONFERENCE(name, ConductorInquireRequest(conductor, granted));
}

int GCC_Provider::conductor_permission_ask_request(const char* name, int ask)
{
    GCC_WITH_CONFERENCE(name, ConductorPermissionAskRequest(ask));
}

int GCC_Provider::conductor_permission_grant_request(const char* name, const unsigned* granted,
                                                     unsigned granted_count, const unsigned* second,
                                                     unsigned second_count)
{
    // Both lists have the same types, so swapping the two pairs would still compile; keep each
    // count behind its own list.
    GCC_WITH_CONFERENCE(name, ConductorPermissionGrantRequest(granted, granted_count, second, second_count));
}

#undef GCC_WITH_CONFERENCE
