// The conference roster: one node record per node that announced itself,
// keyed by its conference user id. The top node holds the authoritative
// copy, applies each roster request and sends the others a delta and the
// requester a snapshot; every node applies the indications it is sent and
// drops the records of nodes MCS reports as gone.
#pragma once

#include <cstdint>
#include <map>

#include "GCC_Conference_Pdu.h"
#include "GCC_Interface.h"
#include "TThread.h"

class TBuffer;

// What the roster needs of its conference.
class GCC_Roster_Host {
public:
    virtual const char* GetConfName() const = 0;
    virtual uint32_t GetNodeId() const = 0;
    // MCS send data on node's user-id channel, priority 0, no flags.
    virtual int SendToNode(uint32_t node, TBuffer* data) = 0;

protected:
    ~GCC_Roster_Host() = default;
};

// Roster bits the top node adds to a record's node type.
enum : uint32_t {
    GCC_NODE_HIDDEN = 16,
    GCC_NODE_NO_DELTAS = 32,
    GCC_NODE_SEES_HIDDEN = 64,
};

class GCC_Conference_Roster {
public:
    GCC_Conference_Roster() = default;
    ~GCC_Conference_Roster() { Close(); }
    GCC_Conference_Roster(const GCC_Conference_Roster&) = delete;
    GCC_Conference_Roster& operator=(const GCC_Conference_Roster&) = delete;

    void Close();
    uint32_t roster_count();
    // Under the lock, in ascending node id order; stops at a non-zero return.
    int roster_report(IConferenceReporter* reporter);

    // Top node: a request whose record's node id the caller has checked
    // against the sender.
    int handle_crrq(const GCC_Conference_Pdu_CRrq* request, GCC_Roster_Host* host, GCC_Provider_Sink* sink);
    // Every node: applies and reports an indication (the caller has checked
    // that the top node sent it).
    int handle_crin(const GCC_Conference_Pdu_CRin* indication, GCC_Roster_Host* host, GCC_Provider_Sink* sink);
    // A node MCS reports as gone: a terminal's record, or a server's own
    // record and every record of its subtree.
    int on_node_detach_indication(int reason, uint32_t node_id, GCC_Roster_Host* host, GCC_Provider_Sink* sink);

private:
    typedef std::map<uint32_t, GCC_Node_Record_Pkt*> Records;

    static void Report(GCC_Roster_Host* host, GCC_Provider_Sink* sink, const GCC_Node_Record_List& added,
                       const GCC_Node_Record_List& removed, const GCC_Node_Record_List& updated);
    int Store(const GCC_Node_Record* record);

    Records m_records;
    TThreadMutexRecursive m_lock;
};
