// Ports (anything that can join a channel or receive a PDU), the MCS
// connection over one transport (the domain's upward connection or one from
// a node below), the remote user (a connection from below with its node id),
// and the record of a connect request held until the domain is connected
// upward.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "MCS_Connect_Pdu.h"
#include "MCS_Domain_Pdu.h"
#include "MCS_Interface.h"
#include "TRef.h"
#include "TThread.h"

class MCS_Domain;
class MCS_Provider;

class MCS_Port : public TSafeRefBase {
public:
    enum : uint32_t { TYPE_LOCAL_USER = 0, TYPE_CONNECTION = 1 };

    explicit MCS_Port(uint32_t type) : m_type(type) {}
    ~MCS_Port() override = default;

    // An encoded PDU: sent once (no retry).
    virtual int PumpData(TBuffer* buffer, int priority) = 0;
    virtual int PumpData(const MCS_Domain_Pdu* pdu, int priority) = 0;

    uint32_t GetType() const { return m_type; }
    void Close() {}

private:
    uint32_t m_type;
};

enum MCS_ConnectionState : int {
    MCS_CONN_IDLE = 0,
    MCS_CONN_DISCONNECTING = 1,
    MCS_CONN_CONNECTING = 2,
    MCS_CONN_CONNECTED = 3,
};

class MCS_Connection : public TS_Transport_Sink, public MCS_Port {
public:
    // Retries of a send the transport refused as full run from this timer.
    enum : unsigned { RETRY_TIMER_ID = 101, RETRY_INTERVAL_MS = 100 };
    // PDUs that may wait for a retry; past this a send fails at once.
    enum : uint32_t { MAX_RETRY_BACKLOG = 256 };

    // With a transport: an accepted connection (connecting until answered).
    MCS_Connection(MCS_Domain* domain, TS_Transport_SAP* transport);

    // Ends the transport and gives up the holder's reference.
    void Destroy();
    int Disconnect(int reason);

    int PumpData(TBuffer* buffer, int priority) override;
    // Retried from a timer while the transport's queue is full.
    int PumpData(const MCS_Domain_Pdu* pdu, int priority) override;
    // An encoded PDU in the parts EncodeParts gave (head may be NULL): sent
    // once, neither part written into or copied.
    int PumpParts(TBuffer* head, TBuffer* body, int priority);

    int ConnectRequestX(uint32_t node_type, const char* calling, const char* called, int upward,
                        T_INET_ADDR* address, TBuffer* user_data);
    int ConnectResponseX(uint32_t node_id, const MCS_Domain_Parameters* parameters, TBuffer* user_data,
                         int result);
    int GetPeerName(void* address, int& length);
    // Takes the transport away and destroys it; the references stay.
    void DestroyTransport();
    // The connect indication reached the layer above, which owes one answer.
    void AwaitAnswer();
    // True once, for the one answer that was awaited.
    bool TakeAnswer();

    // --- TS_Transport_Sink (dispatch threads) ---
    void on_ts_connect_confirm(TS_Transport_SAP* transport, TBuffer* user_data, int result) override;
    void on_ts_disconnect_indication(int reason) override;
    void on_ts_data_indication(TBuffer* data) override;
    void on_timer(unsigned id, unsigned count) override;
    void AddRef() override { MCS_Port::AddRef(); }
    void ReleaseRef() override { MCS_Port::ReleaseRef(); }

    int GetState();
    MCS_Domain* GetDomain() const { return m_domain.GetRef(); }
    // Remote users override: the upward connection has neither.
    virtual uint32_t GetNodeId() const { return 0; }
    virtual uint32_t GetNodeType() const { return 0; }
    bool IsRemoteUser() const { return m_remote; }
    // Tests.
    uint32_t GetBacklogCount();

protected:
    MCS_Connection(MCS_Domain* domain, TS_Transport_SAP* transport, bool remote);
    ~MCS_Connection() override;

private:
    struct Waiting {
        TBuffer* head;  // NULL when buffer is the whole PDU
        TBuffer* buffer;
        int priority;
    };
    // Under m_lock: hands the parts to the transport.
    int Send_Nolock(TBuffer* head, TBuffer* body, int priority);
    // Under m_lock: the retry timer's work; drops the backlog on failure.
    void RetryBacklog_Nolock();
    void DropBacklog_Nolock();

    T_Ref<MCS_Domain> m_domain;
    MCS_Provider* m_provider;
    // Guards the transport pointer, the state and the backlog; never held
    // while the domain is called.
    TThreadMutexRecursive m_lock;
    TS_Transport_SAP* m_transport;
    int m_state;
    bool m_remote;
    std::atomic<bool> m_awaiting_answer;
    std::deque<Waiting> m_backlog;
    uint32_t m_tries;
};

class MCS_Remote_User : public MCS_Connection {
public:
    MCS_Remote_User(MCS_Domain* domain, TS_Transport_SAP* transport, uint32_t node_type);

    void SetNodeId(uint32_t id) { m_node_id = id; }
    uint32_t GetNodeId() const override { return m_node_id; }
    uint32_t GetNodeType() const override { return m_node_type; }

    // Whether a user or node id lies in the subtree behind this connection:
    // a terminal's own users, or a child server's users and terminals.
    bool InSubtree(uint32_t id) const;

private:
    uint32_t m_node_id;
    uint32_t m_node_type;
};

// A connect request held until the domain is connected upward.
class MCS_Request {
public:
    MCS_Request(MCS_Connection* connection, MCS_Connect_Pdu_Request_X* request);
    ~MCS_Request();
    MCS_Request(const MCS_Request&) = delete;
    MCS_Request& operator=(const MCS_Request&) = delete;

    MCS_Connection* connection;
    MCS_Connect_Pdu_Request_X* request;
};
