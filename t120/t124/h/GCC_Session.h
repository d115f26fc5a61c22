// One application session of a conference as this node knows it: its key,
// who asked for it, its data and its registry entries. The conference's
// session map holds one reference, every lookup one more.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "GCC_Record.h"
#include "TRef.h"
#include "TThread.h"

class TBuffer;
class GCC_Conference;
class GCC_Conference_Pdu_ARin;
class GCC_Conference_Pdu_ARrq;
class GCC_APE_Record_Pkt;

class GCC_Session : public TSafeRefBase {
public:
    explicit GCC_Session(const GCC_Session_Key* key);
    ~GCC_Session() override;
    GCC_Session(const GCC_Session&) = delete;
    GCC_Session& operator=(const GCC_Session&) = delete;

    void Close();

    // A private copy of a non-empty buffer; null or empty leaves none.
    void SetSessionData(const TBuffer* data);
    // No new reference; null for none.
    TBuffer* GetSessionData();
    const GCC_Session_Key& GetSessionKey() const { return m_key; }
    void SetInitiatorId(uint32_t id);
    uint32_t GetInitiatorId();

    void AddRegistries(const GCC_Registry* entries, uint32_t count);
    // A copy of the entries.
    std::vector<GCC_Registry> GetRegistries();
    // Adds the value of every entry of the same kind (low byte of the type).
    int GetRegistryValues(uint32_t type, std::vector<uint32_t>& values);

    // --- application roster (mutex 2, m_roster_lock) ---
    // The top node's side of an enrollment: the requester's record (its node
    // id already the sender's) joins the roster and the deltas and the
    // snapshot go out through the conference.
    void handle_arrq(const GCC_Conference_Pdu_ARrq* pdu, uint32_t node_id, GCC_Conference* conference);
    // local: the top node's own change, not reported to local entities.
    void handle_arin(const GCC_Conference_Pdu_ARin* pdu, int local);
    // Drops the records of a lost node's users.
    void on_node_detach_indication(int reason, uint32_t node_id);
    // The node type of that user's record, 0 when there is none.
    uint32_t GetNodeType(uint32_t user_id);
    uint32_t GetRosterCount();

private:
    const GCC_Session_Key m_key;
    uint32_t m_initiator = 0;
    TBuffer* m_data = nullptr;
    std::vector<GCC_Registry> m_registry;
    TThreadMutexRecursive m_lock; // data, registry, initiator
    std::map<uint32_t, GCC_APE_Record_Pkt*> m_roster; // by user id, owned
    TThreadMutexRecursive m_roster_lock;
};
