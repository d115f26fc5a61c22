// The entry object of the multipoint communication service: reads the MCS
// settings, owns the transport provider and the table of domains (one per
// conference name, matched ignoring case), turns incoming transport
// connections into MCS connections and runs the local deliveries (event 101).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <strings.h>

#include "MCS_Interface.h"
#include "T120_Pdu.h"
#include "TRef.h"
#include "TThread.h"
#include "TS_Interface.h"

class MCS_Domain;

// Notify-queue event of a local user whose queue has data.
enum { MCS_EVENT_LOCAL_DATA = 101 };

// Marks the calling thread as running one of the transport's callbacks
// into MCS (a dispatch thread) for the scope's life. A send that finds a
// local queue full never waits there: that thread may be the one that
// would drain it.
class MCS_DispatchScope {
public:
    MCS_DispatchScope();
    ~MCS_DispatchScope();
    MCS_DispatchScope(const MCS_DispatchScope&) = delete;
    MCS_DispatchScope& operator=(const MCS_DispatchScope&) = delete;
    static bool Active();
};

class MCS_Provider : public MCS_Provider_SAP,
                     public TS_Provider_Sink,
                     public TSafeRefBase,
                     public T_WeakRef<MCS_Provider_Sink> {
public:
    explicit MCS_Provider(MCS_Provider_Sink* sink);

    int Initialize(T_Provider_Parameter* parameters);

    // --- MCS_Provider_SAP ---
    int destroy() override;
    int connect_request(const char* domain, const char* called_domain, bool upward, T_INET_ADDR* address,
                        TBuffer* user_data) override;
    int disconnect_request(void* connection, int reason) override;
    int user_attach_request(const char* domain, MCS_User_SAP** user, MCS_User_Sink* sink) override;
    int dispatch_events(Dispatch_Method method, unsigned long count) override;
    int get_peer_name(void* connection, void* address, int& length) override;
    int connect_response(void* connection, const char* domain, TBuffer* user_data, int result) override;
    int listen_request(T_INET_ADDR* address, bool stop) override;
    int dump(void (*line)(const char* text, void* context), void* context) override;
    int handle_web_connection(void* web_transport, int flag) override;

    // --- TS_Provider_Sink (dispatch threads) ---
    void on_ts_connect_indication(TS_Transport_SAP* transport, TBuffer* user_data) override;
    void on_event(int type, void* data) override;
    void on_timer(unsigned id, unsigned repeat);

    // --- domain registry ---
    // With one reference for the caller; a closed domain is never handed
    // out and gives up its name to a new one.
    MCS_Domain* RefDomain(const char* name, int create);
    int RemoveDomain(MCS_Domain* domain);
    // Under the lock: when the caller's and the map's are the domain's only
    // references, takes it out of the map and marks it closed (the caller
    // then owns the map's reference). True when it did.
    bool UnmapIfLast(MCS_Domain* domain);
    int GetDomainCount();

    uint32_t GetNodeType() const { return m_node_type; }
    uint32_t GetFlags() const { return m_flags; }
    uint32_t GetSendRetryCount() const { return m_send_retry; }
    uint32_t GetLocalQueueSize() const { return m_local_queue_size; }
    uint32_t GetTsProtocol() const { return m_ts_protocol; }
    MCS_Provider_Sink* GetProviderSink() const { return GetRef(); }
    TS_Provider_SAP* GetTransportProvider() const { return m_transport; }
    operator TS_Provider_SAP*() const { return m_transport; }
    bool GetParentAddress(T_INET_ADDR* address);

protected:
    ~MCS_Provider() override;

private:
    struct NameLess {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };
    typedef std::map<std::string, MCS_Domain*, NameLess> Domains;

    void Close();

    uint32_t m_node_type;
    T120_OctetString m_parent_host;
    uint32_t m_parent_port;
    uint32_t m_send_retry;
    uint32_t m_local_queue_size;
    uint32_t m_flags;
    uint32_t m_ts_protocol;
    TS_Provider_SAP* m_transport;
    Domains m_domains;
    TThreadMutexRecursive m_lock;
};
