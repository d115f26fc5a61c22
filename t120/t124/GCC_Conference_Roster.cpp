/*
 * Keeps one record per node in a map ordered by node id, which owns the records and is guarded by
 * m_lock. An indication changes the map and is passed on to the sink. A request that is not a
 * query becomes a one-record indication that takes the same path and is then sent to other nodes;
 * the requester may get a snapshot. A detach removes one node or a whole range of ids. handle_crrq
 * calls handle_crin with m_lock held, so the lock must let one thread take it twice.
 */
#include "GCC_Conference_Roster.h"

#include <new>
#include <vector>

#include "MCS_Interface.h"
#include "TDebug.h"
#include "TRef.h"

namespace {

bool IsTerminal(uint32_t node_id)
{
    return (node_id & MCS::MASK_NODE_TERM) != 0;
}

// The list's records as the plain records the sink is given.
std::vector<const GCC_Node_Record*> Plain(const GCC_Node_Record_List& list)
{
    std::vector<const GCC_Node_Record*> out;
    out.reserve(list.GetCount());
    for (uint32_t i = 0; i < list.GetCount(); i++)
        out.push_back(list.GetRecordList()[i]);
    return out;
}

} // namespace

void GCC_Conference_Roster::Close()
{
    TAutoLock guard(m_lock);
    T120_MapDeleteImpl<Records, Records::iterator>(m_records);
}

uint32_t GCC_Conference_Roster::roster_count()
{
    TAutoLock guard(m_lock);
    return uint32_t(m_records.size());
}

// Numbers the records from 0 in node id order and holds the lock during the callbacks. A non-zero
// answer from the reporter ends the walk early, yet the result is still 0.
int GCC_Conference_Roster::roster_report(IConferenceReporter* reporter)
{
    if (!reporter)
        return T120_RESULT_INVALID_ARGUMENT;
    TAutoLock guard(m_lock);
    int index = 0;
    for (auto& e : m_records)
        if (reporter->on_conference_roster_report(index++, e.second) != 0)
            break;
    return 0;
}

// The caller must hold m_lock. The new packet is made before the old one is deleted, so a failed
// allocation returns 0 and keeps the earlier record.
int GCC_Conference_Roster::Store(const GCC_Node_Record* record)
{
    GCC_Node_Record_Pkt* copy = new (std::nothrow) GCC_Node_Record_Pkt;
    if (!copy)
        return 0;
    copy->SetRecord(record);
    auto it = m_records.find(record->node_id);
    if (it != m_records.end()) {
        delete it->second;
        it->second = copy;
    } else {
        m_records[record->node_id] = copy;
    }
    return 1;
}

void GCC_Conference_Roster::Report(GCC_Roster_Host* host, GCC_Provider_Sink* sink, const GCC_Node_Record_List& added,
                                   const GCC_Node_Record_List& removed, const GCC_Node_Record_List& updated)
{
    if (!sink)
        return;
    // The arrays last only for this call and point at the lists' own records, so the sink must not
    // keep the pointers.
    std::vector<const GCC_Node_Record*> a = Plain(added), r = Plain(removed), u = Plain(updated);
    sink->on_conference_roster_report_indication(host->GetConfName(), a.data(), int(a.size()), r.data(),
                                                 int(r.size()), u.data(), int(u.size()));
}

// The lists are applied as added, removed, updated, so the last one naming a node decides: an id
// both removed and updated ends up present. Removing an unknown id does nothing, but the sink is
// still given the full lists.
int GCC_Conference_Roster::handle_crin(const GCC_Conference_Pdu_CRin* indication, GCC_Roster_Host* host,
                                       GCC_Provider_Sink* sink)
{
    TAutoLock guard(m_lock);
    const GCC_Node_Record_List& added = indication->Added();
    const GCC_Node_Record_List& removed = indication->Removed();
    const GCC_Node_Record_List& updated = indication->Updated();
    for (uint32_t i = 0; i < added.GetCount(); i++)
        Store(added.GetRecordList()[i]);
    for (uint32_t i = 0; i < removed.GetCount(); i++) {
        auto it = m_records.find(removed.GetRecordList()[i]->node_id);
        if (it != m_records.end()) {
            delete it->second;
            m_records.erase(it);
        }
    }
    for (uint32_t i = 0; i < updated.GetCount(); i++)
        Store(updated.GetRecordList()[i]);
    Report(host, sink, added, removed, updated);
    return 0;
}

int GCC_Conference_Roster::handle_crrq(const GCC_Conference_Pdu_CRrq* request, GCC_Roster_Host* host,
                                       GCC_Provider_Sink* sink)
{
    const uint8_t flags = request->GetRosterFlags();
    const uint32_t requester = request->GetRecord().node_id;
    const uint32_t local = host->GetNodeId();

    GCC_Node_Record_Pkt* record = new (std::nothrow) GCC_Node_Record_Pkt;
    if (!record)
        return -1;
    record->SetRecord(&request->GetRecord());
    if (flags & GCC_ROSTER_HIDDEN)
        record->node_type |= GCC_NODE_HIDDEN;
    // GCC_ROSTER_NO_DELTAS takes precedence: with both flags set, the see-hidden bit is not added
    // here.
    if (flags & GCC_ROSTER_NO_DELTAS)
        record->node_type |= GCC_NODE_NO_DELTAS;
    else if (flags & GCC_ROSTER_SEE_HIDDEN)
        record->node_type |= GCC_NODE_SEES_HIDDEN;

    GCC_Conference_Pdu_CRin delta;
    GCC_Node_Record_List& list = (flags & GCC_ROSTER_UPDATE)     ? delta.Updated()
                                 : (flags & GCC_ROSTER_WITHDRAW) ? delta.Removed()
                                                                 : delta.Added();
    // A second argument of 0 makes the list own its records, while 1, used for the snapshot, makes
    // it borrow them. The record is deleted here only because the list has not taken it.
    if (!list.SetCount(1, 0) || !list.AppendRecord(record)) {
        delete record;
        return -1;
    }
    rp<TBuffer> delta_data;
    const bool send_delta = !(flags & GCC_ROSTER_QUERY);
    // No snapshot goes to a requester that is leaving, wants no deltas or is this node itself.
    const bool want_snapshot = !(flags & (GCC_ROSTER_NO_DELTAS | GCC_ROSTER_WITHDRAW)) && requester != local;
    const bool sees_hidden = (flags & GCC_ROSTER_SEE_HIDDEN) && !(flags & GCC_ROSTER_NO_DELTAS);

    rp<TBuffer> snap_data;
    {
        // The change and the snapshot share one hold of the lock, so the snapshot is taken after
        // this change with no other thread's change in between.
        TAutoLock guard(m_lock);
        if (send_delta) {
            handle_crin(&delta, host, sink);
            delta_data = delta.EncodeX();
            if (!delta_data)
                return -1;
        }
        if (!send_delta && !want_snapshot)
            return 0;
        std::vector<GCC_Node_Record_Pkt*> snapshot;
        for (auto& e : m_records) {
            const GCC_Node_Record_Pkt* r = e.second;
            if (want_snapshot && (!(r->node_type & GCC_NODE_HIDDEN) || sees_hidden))
                snapshot.push_back(e.second);
            if (!send_delta || r->node_id == local || r->node_id == requester)
                continue;
            // For a hidden requester, a node without GCC_NODE_SEES_HIDDEN gets nothing. A node
            // marked GCC_NODE_NO_DELTAS is sent the delta only if it also has
            // GCC_NODE_SEES_HIDDEN.
            bool to_node;
            if (r->node_type & GCC_NODE_NO_DELTAS)
                to_node = (r->node_type & GCC_NODE_SEES_HIDDEN) != 0;
            else
                to_node = !((flags & GCC_ROSTER_HIDDEN) && !(r->node_type & GCC_NODE_SEES_HIDDEN));
            if (to_node)
                host->SendToNode(r->node_id, delta_data);
        }
        if (snapshot.empty())
            return 0;
        // The snapshot borrows the stored records: encoded under the lock.
        GCC_Conference_Pdu_CRin snap;
        GCC_Node_Record_List& snap_list = (flags & GCC_ROSTER_QUERY) ? snap.Updated() : snap.Added();
        if (!snap_list.SetCount(uint32_t(snapshot.size()), 1))
            return -1;
        for (GCC_Node_Record_Pkt* r : snapshot)
            snap_list.AppendRecord(r);
        snap_data = snap.EncodeX();
    }
    if (!snap_data)
        return -1;
    return host->SendToNode(requester, snap_data);
}

// The sink hears of the disconnect before the lock is taken, even if no record exists; the roster
// report follows only when records were removed.
int GCC_Conference_Roster::on_node_detach_indication(int, uint32_t node_id, GCC_Roster_Host* host,
                                                     GCC_Provider_Sink* sink)
{
    T_LOGV("GCC_Conference_Roster::on_node_detach_indication, mcs_node_id=%X", node_id);
    const uint32_t node = MCS::NodeOf(node_id);
    uint32_t first, last;
    if (IsTerminal(node)) {
        T_LOGV("The node id is term id.");
        if (sink)
            sink->on_conference_node_disconnect_indication(host->GetConfName(), node | 1, 0, 0);
        first = last = node | 1;
    } else {
        T_LOGV("The node id is mcu id.");
        if (sink)
            sink->on_conference_node_disconnect_indication(host->GetConfName(), node | 1, node | 16, node | 0xFFFFF);
        // The server's own conference user goes with its subtree.
        first = node | 1;
        // Both ends are inclusive: a node of 0x300000 on this branch gives 0x300001 to 0x3FFFFF.
        last = node | 0xFFFFF;
    }
    TAutoLock guard(m_lock);
    GCC_Node_Record_List gone, none;
    auto begin = m_records.lower_bound(first);
    auto end = m_records.upper_bound(last);
    // SetCount needs the final number before the first append; if it fails, the map is still
    // untouched.
    uint32_t n = 0;
    for (auto it = begin; it != end; ++it)
        n++;
    if (n == 0) {
        if (first == last)
            T_LOGI("No node record was found!");
        return 0;
    }
    if (!gone.SetCount(n, 0))
        return -1;
    for (auto it = begin; it != end; ++it)
        gone.AppendRecord(it->second); // the list now owns them
    // Erasing drops only the pointers. The records live on in gone, which must outlast the Report
    // call below.
    m_records.erase(begin, end);
    none.SetCount(0, 1);
    Report(host, sink, none, gone, none);
    return 0;
}
