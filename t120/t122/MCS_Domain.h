// One MCS domain (one per conference): its local users, the connections
// from the nodes below (remote users), its single upward connection, its
// channels and, on the top node, its tokens; the id scheme, the connect tree
// and the routing of received domain PDUs.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "MCS_Channel.h"
#include "MCS_Connect_Pdu.h"
#include "MCS_Connection.h"
#include "MCS_Domain_Pdu.h"
#include "MCS_Interface.h"
#include "MCS_Token.h"
#include "T120_Pdu.h"
#include "TRef.h"
#include "TThread.h"

class MCS_Local_User;
class MCS_Provider;

enum MCS_DomainStatus : int {
    MCS_DOMAIN_CLOSED = 0,         // final: ending, or lost its upward connection
    MCS_DOMAIN_NOT_CONNECTED = 1,  // a node not (yet) connected upward
    MCS_DOMAIN_OPERATIONAL = 2,    // top node, or connected upward
};

class MCS_Domain : public TSafeRefBase {
public:
    MCS_Domain(MCS_Provider* provider, const char* name);
    // When only the provider's map reference would remain, the domain
    // leaves the map (under the provider's lock, so a concurrent RefDomain
    // never hands it out) and closes.
    void ReleaseRef() override;

    MCS_Provider* GetProvider() const { return m_provider.GetRef(); }
    MCS_Provider_Sink* GetProviderSink() const;
    const char* GetSelector() const { return m_selector; }
    const MCS_Domain_Parameters* GetDomainParameters() const { return &m_parameters; }
    int GetStatus() const { return m_status.load(); }
    uint32_t GetPrefix() const { return m_prefix.load(); }
    // Status 0 at once (the provider, taking the domain out of its map).
    void MarkClosed() { m_status.store(MCS_DOMAIN_CLOSED); }

    void Close();
    // One line for the provider's dump.
    void dump(char* line, size_t size);
    int GetLocalUserCount();
    int GetRemoteUserCount();
    int GetChannelCount();
    int GetTokenCount();
    // The upward connection with a new reference, or null.
    MCS_Connection* RefUpward();

    // --- ids and users ---
    uint32_t AllocRemoteId_Nolock(uint32_t node_type);
    uint32_t AllocLocalId_Nolock();
    MCS_Local_User* AttachLocalUser(MCS_User_Sink* sink);
    int DetachLocalUser(MCS_Local_User* user);
    int AttachRemoteUser(MCS_Remote_User* user);
    int DetachRemoteUser(MCS_Connection* connection, uint32_t* node_id);
    MCS_Local_User* RefLocalUser(uint32_t user_id);
    MCS_Remote_User* RefRemoteUser(uint32_t node_id);
    MCS_Port* RefSubPort(uint32_t user_id);

    // --- connect tree ---
    int ConnectRequest(const char* called_domain, bool upward, T_INET_ADDR* address, TBuffer* user_data);
    int ConnectResponse(MCS_Connection* connection, TBuffer* user_data, int result);
    int on_mcs_connect_confirm(MCS_Connection* connection, MCS_Connect_Pdu_Response_X* response, int result);
    // `taken` is set when the request reached the sink or waits in the
    // pending list (which then owns the PDU: `pending`).
    void on_mcs_connect_indication(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request, int& pending);
    void on_mcs_disconnect_indication(MCS_Connection* connection, int reason);
    int AppendRequest(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request);
    void HandleRequest(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request);
    int HandlePendingRequest(int code);

    // --- received PDUs ---
    // Whether a PDU may come from this connection: requests only from
    // below and naming a sender in the subtree behind it; confirms and
    // indications only from the upward connection.
    bool SenderAllowed(MCS_Connection* connection, const MCS_Domain_Pdu* pdu);
    int handle_domain_pdu(MCS_Connection* connection, const MCS_Domain_Pdu* pdu);
    int handle_dnrq(MCS_Port* sender, const MCS_Domain_Pdu_DNrq* pdu);
    int handle_dnin(MCS_Port* sender, const MCS_Domain_Pdu_DNin* pdu);

    // --- channels ---
    MCS_Channel* RefChannel(uint32_t channel);
    MCS_Channel* CreateChannel(uint32_t channel);
    void RemoveChannel(uint32_t channel);
    int ChannelJoinRequest(MCS_Local_User* user, uint32_t channel);
    int ChannelLeaveRequest(MCS_Local_User* user, uint32_t channel);
    int ChannelExpelRequest(MCS_Local_User*, uint32_t, uint32_t*, uint32_t) { return T120_RESULT_UNSUPPORTED; }
    int ChannelConveneRequest(MCS_Local_User*, uint32_t) { return T120_RESULT_UNSUPPORTED; }
    int ChannelAdmitRequest(MCS_Local_User*, uint32_t, uint32_t*, uint32_t) { return T120_RESULT_UNSUPPORTED; }
    int handle_cjrq(MCS_Port* sender, const MCS_Domain_Pdu_CJrq* pdu);
    int handle_cjcf(MCS_Port* sender, const MCS_Domain_Pdu_CJcf* pdu);
    int handle_clrq(MCS_Port* sender, const MCS_Domain_Pdu_CLrq* pdu);
    int handle_sdrq(MCS_Port* sender, MCS_Domain_Pdu_SDrq* pdu);
    int handle_sdin(MCS_Port* sender, const MCS_Domain_Pdu_SDin* pdu);

    // --- tokens ---
    int TokenGrabRequest(MCS_Local_User* user, uint32_t token);
    int TokenInhibitRequest(MCS_Local_User* user, uint32_t token);
    int TokenGiveRequest(MCS_Local_User* user, uint32_t token, uint32_t recipient);
    int TokenGiveResponse(MCS_Local_User* user, uint32_t token, int result);
    int TokenPleaseRequest(MCS_Local_User* user, uint32_t token);
    int TokenReleaseRequest(MCS_Local_User* user, uint32_t token);
    int TokenTestRequest(MCS_Local_User* user, uint32_t token);
    int handle_token_request(MCS_Port* sender, const MCS_Domain_Pdu* pdu);
    int handle_token_answer(MCS_Port* sender, const MCS_Domain_Pdu* pdu);
    MCS_Token* GetToken_Nolock(uint32_t token, int create);
    int RemoveToken_Nolock(uint32_t token);

protected:
    ~MCS_Domain() override;

private:
    typedef std::unordered_map<uint32_t, MCS_Local_User*> LocalUsers;
    typedef std::unordered_map<uint32_t, MCS_Remote_User*> RemoteUsers;
    typedef std::unordered_map<uint32_t, MCS_Channel*> Channels;
    typedef std::unordered_map<uint32_t, MCS_Token*> Tokens;

    struct MCS_Request_Pending_List {
        std::list<MCS_Request*> requests;
        TThreadMutexRecursive lock;
    };

    // Sends a PDU on the upward connection: the result, or
    // T120_RESULT_WRONG_STATE without one.
    int SendUpward(const MCS_Domain_Pdu* pdu, int priority);
    // Sends a PDU towards a user id: its port's result, or 0 when there is
    // no route.
    int SendToUser(uint32_t user_id, const MCS_Domain_Pdu* pdu, int priority);
    // Removes a port from every channel, releasing the channels it empties.
    // Returns the ids of those channels.
    void LeaveAllChannels(MCS_Port* port, std::vector<uint32_t>* emptied);
    // After a detach or a lost connection: channels this node no longer has
    // members of are left upward, so the node above stops sending them.
    void LeaveUpward(const std::vector<uint32_t>& emptied);
    // Ends a token give that cannot complete (recipient gone).
    void ReturnGivenTokens_Nolock(uint32_t node_id, bool server, std::vector<MCS_Domain_Pdu*>& answers);

    uint32_t SenderIdOf(const MCS_Domain_Pdu* pdu, bool& named) const;

    std::atomic<uint32_t> m_prefix;
    T120_OctetString m_selector;
    MCS_Connection* m_upward;
    MCS_Domain_Parameters m_parameters;
    LocalUsers m_local_users;
    RemoteUsers m_remote_users;
    Channels m_channels;
    Tokens m_tokens;
    uint32_t m_next_terminal;
    uint32_t m_next_server;
    uint32_t m_next_local;
    TThreadMutexRecursive m_local_lock;
    TThreadMutexRecursive m_remote_lock;
    TThreadMutexRecursive m_channel_lock;
    TThreadMutexRecursive m_token_lock;
    MCS_Request_Pending_List* m_pending;
    TThreadMutexRecursive m_upward_lock;
    std::atomic<int> m_status;
    T_Ref<MCS_Provider> m_provider;
};
