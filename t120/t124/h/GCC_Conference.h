// One conference as one server holds it: names and password, the node ids
// that place this server in it, its own MCS user in the domain of the same
// name, the connections below it, the connection to the parent, the
// requesters waiting for the parent's answer, and the roster. Also the
// conference user's MCS_User_Sink, through which every conference PDU
// arrives.
//
// Also the conference-wide settings: the registry, conductorship (MCS token
// 0, the conductor id being its holder's conference user id), the
// permission list, the lock and the conference data.
//
// Locks: mutex A (m_lock) guards the conference's own state; the provider's
// table lock is never taken while it is held. The sink is called without
// mutex A, except where an MCS request answers inside the call that holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GCC_Conference_Roster.h"
#include "GCC_Conference_Pdu.h"
#include "GCC_Connection_Pdu.h"
#include "GCC_Interface.h"
#include "GCC_Session.h"
#include "MCS_Interface.h"
#include "TRef.h"
#include "TThread.h"

class GCC_Provider;

enum GCC_Conference_Status : int {
    GCC_CONF_IDLE = 0,
    GCC_CONF_CREATING = 1,
    GCC_CONF_JOINING = 2,
    GCC_CONF_RUNNING = 3,
};

// A requester waiting for the parent's answer, checked on its own when the
// answer comes.
struct GCC_Request {
    GCC_Request(void* c, uint32_t k) : connection(c), choice(k) {}
    ~GCC_Request();
    GCC_Request(const GCC_Request&) = delete;
    GCC_Request& operator=(const GCC_Request&) = delete;

    void* connection;
    uint32_t choice;      // 101 create, 103 join
    std::string password; // of a join
    TBuffer* user_data = nullptr; // what its admission put in place, one reference, or null
};

class GCC_Conference : public MCS_User_Sink, public GCC_Roster_Host, public TSafeRefBase {
public:
    GCC_Conference(GCC_Provider* provider, const char* name);
    ~GCC_Conference() override;

    void Close();

    // connection null: the local application. admitted_data: the admission
    // callback's replacement user data (one reference taken when queued).
    int CreateRequest(void* connection, const GCC_Connection_Pdu_CCrq* request, T_INET_ADDR* parent,
                      TBuffer* admitted_data = nullptr);
    int JoinRequest(void* connection, const GCC_Connection_Pdu_CJrq* request, T_INET_ADDR* parent,
                    TBuffer* admitted_data = nullptr);
    // The encoded response for a requester (one reference), or null.
    TBuffer* GetResponse(uint32_t choice, TBuffer* user_data, int32_t result);
    int on_mcs_connect_confirm(void* connection, TBuffer* user_data, int result);
    int on_mcs_disconnect_indication(void* connection, int reason);
    // Answers every waiting requester: with 0 each join is checked (lock,
    // password) on its own.
    void HandlePendingRequest(int32_t result, int locked);
    int DisconnectRequest();
    int AnnouncePresenceRequest(int flags, TBuffer* node_data);
    int ReportRoster(IConferenceReporter* reporter) { return m_roster.roster_report(reporter); }
    int SendPdu(uint32_t destination, const GCC_Conference_Pdu& pdu, int priority, int flags);

    // --- registry ---
    // entry: type and key in, value out; 10001 when there is no such entry.
    int GetRegistry(GCC_Registry* entry);
    int UpdateConferenceRegistryValueNoLock(const GCC_Registry* entry);
    // Checks and completes entries in place (0 values get free ids); 1 when
    // all are available.
    int MakeSureRegistryAvailable(GCC_Registry* entries, uint32_t count, int conference_locked, int session_locked);
    void GetRegistryValues(uint32_t type, std::set<uint32_t>& values, int conference_locked, int session_locked);
    // data: one reference for the caller, or null.
    int RefData(const GCC_Session_Key* key, TBuffer** data);

    // --- settings ---
    int SetLock(int lock);
    int SetParameter(const GCC_Session_Key* key, TBuffer* data, int registry_count, const GCC_Registry* registry);
    int SendDataRequest(uint32_t channel, TBuffer* data, int priority, int flags);
    int ExpelUserRequest(uint32_t node);

    // --- conductorship ---
    int ConductorAssignRequest();
    int ConductorPleaseRequest();
    int ConductorReleaseRequest();
    int ConductorGiveRequest(uint32_t recipient);
    int ConductorInquireRequest(unsigned* conductor, int* granted);
    int ConductorPermissionAskRequest(int ask);
    int ConductorPermissionGrantRequest(const uint32_t* granted, uint32_t granted_count, const uint32_t* second,
                                        uint32_t second_count);
    int ReportConductorStatus(uint32_t node);
    int GetConductorStatus(uint32_t& conductor, GCC_Conference_Pdu_PGin& pdu);
    uint32_t GetConductor();

    // --- sessions (mutex B, m_session_lock, always after mutex A) ---
    int SessionCreateRequest(uint32_t tag, uint32_t session_type, uint32_t registry_count,
                             const GCC_Registry* entries, TBuffer* data);
    int SessionCloseRequest(const GCC_Session_Key* key);
    // The session with the key's id (one reference for the caller); with
    // create a missing one is made and put into the map, created = 1.
    GCC_Session* RefSession(const GCC_Session_Key* key, int create, int* created);
    // Each session's create indication to that node.
    void ReportSession(uint32_t node);
    // Encoded PDU bytes to one node, handled here when it is this node.
    int SendDataTo(uint32_t node, TBuffer* data);

    // A copy of what a conference report shows, read under mutex A.
    struct Snapshot {
        std::string name, password, user_name;
        rp<TBuffer> data;
    };
    void GetSnapshot(Snapshot& out);

    const char* GetConfName() const override { return m_name.c_str(); }
    uint32_t GetNodeId() const override;
    int SendToNode(uint32_t node, TBuffer* data) override;
    int GetStatus();
    uint32_t GetTopNodeId();
    int IsLocked();
    void SetLocked(int locked);
    void* GetAttachment();
    void SetAttachment(void* attachment);
    // Set when the conference failed after its set-up had been accepted (a
    // refused channel-0 join): the provider then closes and removes it.
    int GetFailure();

    // --- MCS_User_Sink ---
    int on_channel_join_confirm(MCS_User_SAP* user, int result, unsigned channel) override;
    int on_node_detach_indication(int reason, unsigned node_id) override;
    int on_send_data_indication(unsigned initiator, unsigned channel, TBuffer* data, int uniform) override;
    int on_token_grab_confirm(unsigned token, int result) override;
    int on_token_inhibit_confirm(unsigned, int) override { return 0; }
    int on_token_give_confirm(unsigned token, int result) override;
    int on_token_give_indication(unsigned token, unsigned giver) override;
    int on_token_please_indication(unsigned token, unsigned requester) override;
    int on_token_release_confirm(unsigned token, int result) override;
    int on_token_test_confirm(unsigned, MCS::TokenStatus) override { return 0; }
    void AddRef() override { TSafeRefBase::AddRef(); }
    void ReleaseRef() override { TSafeRefBase::ReleaseRef(); }

private:
    bool IsTopProvider() const;
    GCC_Provider_Sink* Sink() const;
    MCS_Provider_SAP* Mcs() const;
    // Attaches the conference user; mutex A held.
    int AttachUser_Nolock();
    void DetachUser_Nolock();
    int Forward_Nolock(const T120_Pdu& request, T_INET_ADDR* parent);
    int Queue_Nolock(void* connection, uint32_t choice, const char* password, TBuffer* admitted_data);
    // After the channel-0 join: running, or failed with the join's result.
    void OnJoined(int result);
    // A PDU to one node: handled here when that node is this one.
    int SendPduTo(uint32_t node, const GCC_Conference_Pdu& pdu);
    int Broadcast(const GCC_Conference_Pdu& pdu);
    void HandlePdu(GCC_Conference_Pdu* pdu, uint32_t initiator, uint32_t channel, int uniform);
    void handle_crrq(const GCC_Conference_Pdu_CRrq* pdu);
    void handle_sdrq(const GCC_Conference_Pdu_SDrq* pdu, uint32_t initiator, uint32_t channel, int uniform);
    void handle_eurq(const GCC_Conference_Pdu_EUrq* pdu, uint32_t initiator);
    void handle_dain(const GCC_Conference_Pdu_DAin* pdu, uint32_t initiator);
    void handle_drin(uint32_t initiator);
    void handle_parq(const GCC_Conference_Pdu_PArq* pdu, uint32_t initiator);
    void handle_pgin(const GCC_Conference_Pdu_PGin* pdu, uint32_t initiator);
    void handle_clrq(const GCC_Conference_Pdu_CLrq* pdu, uint32_t initiator);
    void handle_clin(const GCC_Conference_Pdu_CLin* pdu, uint32_t initiator);
    void handle_cpin(const GCC_Conference_Pdu_CPin* pdu, uint32_t initiator);
    void handle_scrq(const GCC_Conference_Pdu_SCrq* pdu, uint32_t initiator);
    void handle_scrs(const GCC_Conference_Pdu_SCrs* pdu);
    void handle_scin(const GCC_Conference_Pdu_SCin* pdu);
    void handle_slrq(const GCC_Conference_Pdu_SLrq* pdu, uint32_t initiator);
    void handle_slin(const GCC_Conference_Pdu_SLin* pdu);
    void handle_arrq(const GCC_Conference_Pdu_ARrq* pdu, uint32_t initiator);
    // To that node, or to everybody for 0. Takes no conference mutex.
    void ReportSessionCreateIndication(GCC_Session* session, uint32_t node);
    void CloseSessions();
    // Only the conductor: there is one and it is this node. Mutex A held.
    bool IsConductor_Nolock() const { return m_conductor != 0 && m_conductor == m_local_node_id; }

    GCC_Provider* m_provider;
    std::string m_user_name;
    const std::string m_name;
    std::string m_password;
    std::atomic<uint32_t> m_local_node_id{0}; // read by the roster without mutex A
    uint32_t m_super_node_id = 0;
    uint32_t m_top_node_id = 0;
    MCS_User_SAP* m_user = nullptr;
    int m_locked = 0;
    std::vector<GCC_Registry> m_registry;
    uint32_t m_conductor = 0;          // the conductor's user id, 0 for none
    std::vector<uint32_t> m_permitted; // the last grant's first list
    TBuffer* m_conference_data = nullptr;
    TBuffer* m_response_user_data = nullptr;
    void* m_attachment = nullptr;
    std::list<GCC_Request*> m_pending;
    std::set<void*> m_downward;
    void* m_upward = nullptr;
    bool m_in_setup = false;       // inside the call that joins channel 0
    bool m_waiting_upward = false; // an upward connect is out, not yet answered
    GCC_Conference_Roster m_roster;
    TThreadMutexRecursive m_lock;
    std::map<uint32_t, GCC_Session*> m_sessions; // by id, one reference each
    TThreadMutexRecursive m_session_lock;        // mutex B
    int m_status = GCC_CONF_IDLE;
    int m_failure = 0;
};
