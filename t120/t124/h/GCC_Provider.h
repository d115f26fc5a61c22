// The conference control provider: the table of conferences by name over
// the MCS provider it creates, the turn of MCS connection set-ups into
// conference creates and joins (with the application's admission of each
// caller), and the reports.
//
// Locks: the table lock is a leaf: it is never held while a conference is
// called, so conferences may remove themselves while holding their own.
#pragma once

#include <atomic>
#include <map>

#include "GCC_Conference.h"
#include "GCC_Interface.h"
#include "MCS_Interface.h"
#include "TArray.h"
#include "TRef.h"
#include "TThread.h"

class GCC_Provider : public GCC_Provider_SAP, public MCS_Provider_Sink, public TSafeRefBase {
public:
    explicit GCC_Provider(GCC_Provider_Sink* sink);
    ~GCC_Provider() override;

    // mcs: an MCS provider made elsewhere (taken over), else one is created.
    int Initialize(T_Provider_Parameter* parameters, MCS_Provider_SAP* mcs = nullptr);

    // --- GCC_Provider_SAP ---
    int destroy() override;
    int conference_create_request(const Conference_Create_Data* data) override;
    int conference_join_request(const Conference_Join_Data* data) override;
    int conference_disconnect_request(const char* name) override;
    int conference_announce_presence_request(const char* name, int roster_flags, TBuffer* node_data) override;
    int conference_get_registry(const char* name, GCC_Registry* entry) override;
    int conference_get_data(const char* name, GCC_Session_Key* key, TBuffer** data) override;
    int conference_set_lock_request(const char* name, int lock) override;
    int conference_set_parameter_request(const char* name, const GCC_Session_Key* key, TBuffer* data,
                                         int registry_count, const GCC_Registry* registry) override;
    int send_data_request(const char* name, unsigned channel, TBuffer* data, int priority, int flags) override;
    int send_data_request(const char* name, unsigned channel, const unsigned char* bytes, unsigned length,
                          int priority, int flags) override;
    int expel_user_request(const char* name, unsigned node) override;
    int session_create_request(const char* name, uint32_t tag, uint32_t session_type, int registry_count,
                               const GCC_Registry* registry, TBuffer* data) override;
    int session_close_request(const char* name, const GCC_Session_Key* key) override;
    int conductor_assign_request(const char* name) override;
    int conductor_please_request(const char* name) override;
    int conductor_release_request(const char* name) override;
    int conductor_give_request(const char* name, unsigned recipient) override;
    int conductor_inquire_request(const char* name, unsigned* conductor, int* granted) override;
    int conductor_permission_ask_request(const char* name, int ask) override;
    int conductor_permission_grant_request(const char* name, const unsigned* granted, unsigned granted_count,
                                           const unsigned* second, unsigned second_count) override;
    int dispatch_events(Dispatch_Method method, unsigned long count) override;
    int listen_request(T_INET_ADDR* address, bool stop) override;
    int dump(void (*print)(const char* line, void* context), void* context) override;
    int conference_report(const char* name, IConferenceReporter* reporter, int flags) override;
    int conference_roster_report(const char* name, IConferenceReporter* reporter) override;
    int handle_web_connection(void* web_transport, int flag) override;
    int conference_set_attachment(const char* name, const void* attachment) override;
    int conference_get_attachment(const char* name, void** attachment) override;

    // --- MCS_Provider_Sink (dispatch threads) ---
    int on_mcs_connect_indication(void* connection, const char* domain, TBuffer* user_data) override;
    int on_mcs_connect_confirm(void* connection, const char* domain, TBuffer* user_data, int result) override;
    int on_mcs_disconnect_indication(void* connection, const char* domain, int reason) override;

    uint32_t GetNodeType() const { return m_node_type; }
    bool IsTopNode() const { return (m_node_type & 0xf) == MCS::NODE_TYPE_TOP; }
    GCC_Provider_Sink* GetSink() const { return m_sink; }
    MCS_Provider_SAP* GetMcs() const { return m_mcs.load(); }
    // Makes sure the MCS domain of a conference exists on this node, so a
    // conference created here can attach its user before anyone connects.
    int EnsureDomain(const char* name);

    // With one reference for the caller; null when the name is taken.
    GCC_Conference* CreateConference(const char* name);
    GCC_Conference* RefConference(const char* name);
    // 1 when it was in the table.
    int RemoveConference(GCC_Conference* conference);
    // Out of the table, then closed.
    void CloseAndRemove(GCC_Conference* conference);
    int GetConferenceCount();

private:
    typedef std::map<const char*, GCC_Conference*, TBase::str_less> Conferences;

    template <class Request>
    int StartLocal(const char* name, T_INET_ADDR address, const Request* request,
                   int (GCC_Conference::*start)(void*, const Request*, T_INET_ADDR*, TBuffer*));

    int handle_ccrq(void* connection, const GCC_Connection_Pdu_CCrq* request, TBuffer*& response);
    int handle_cjrq(void* connection, const GCC_Connection_Pdu_CJrq* request, TBuffer*& response);
    // The application's verdict on a caller; replaced gets the callback's
    // own user data (one reference) when it put one in place.
    int Admit(int create, void* connection, const GCC_Conference_Texts& texts, TBuffer* conference_data,
              TBuffer* user_data, TBuffer*& replaced);
    T_INET_ADDR* ParentAddress(T_INET_ADDR& out);

    GCC_Provider_Sink* const m_sink;
    std::atomic<MCS_Provider_SAP*> m_mcs{nullptr};
    uint32_t m_node_type = MCS::NODE_TYPE_TOP;
    std::string m_parent_host;
    uint32_t m_parent_port = 0;
    Conferences m_conferences;
    bool m_closing = false; // destroy has begun: no new conference
    TThreadMutexRecursive m_lock;
};
