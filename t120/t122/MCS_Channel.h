// A channel: a numbered group of ports that receive the data sent to it.
// It exists while at least one port of this node is a member.
#pragma once

#include <cstdint>
#include <set>

#include "MCS_Connection.h"
#include "TRef.h"
#include "TThread.h"

class MCS_Channel : public TSafeRefBase {
public:
    explicit MCS_Channel(uint32_t id) : m_id(id) {}
    ~MCS_Channel() override;

    // 1 for a non-null port (also when it already was a member), 0 for null.
    int AddPort(MCS_Port* port);
    // 1 when the port was a member and is removed.
    int RemovePort(MCS_Port* port);
    bool IsPortJoined(MCS_Port* port);
    bool IsJoinedEmpty();
    int GetJoinedCount();
    // Releases every member.
    void Close();
    void Confirm(int result, MCS_Port* port);
    // Encodes the PDU once and gives it to every member but `except`.
    // Connections get the encoded buffer under the lock (the transport only
    // queues it); local users get the PDU from a snapshot taken under the
    // lock and served after it is released, so a member that leaves or
    // detaches inside its callback never disturbs the walk.
    int Dispatch(const MCS_Domain_Pdu* pdu, MCS_Port* except, int priority);

    uint32_t GetChannelId() const { return m_id; }

private:
    std::set<MCS_Port*> m_members;
    TThreadMutexRecursive m_lock;
    uint32_t m_id;
};
