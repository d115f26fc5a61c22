/*
 * Keeps one session's data, initiator, registry entries and roster of enrolled users, and turns an
 * enrollment into roster changes and the messages that report them. An enrollment is packed as a
 * roster change, applied through the same handler that takes received changes, and then sent to
 * the nodes that should hear of it; the enrolling node may also get a snapshot of the others.
 * m_lock guards the data, initiator and registry, m_roster_lock the roster, and the two are never
 * held together here. Messages are encoded under the roster lock where they borrow its records,
 * but sent after it is released.
 */
#include "GCC_Session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "GCC_Conference.h"
#include "GCC_Conference_Pdu.h"
#include "TBuffer.h"
#include "TDebug.h"

namespace {

// Enroll flags.
enum : int32_t {
    // Flags combine. UPDATE and REMOVE pick the kind of change, UPDATE winning if both are set;
    // with neither, the entity is added.
    ENROLL_HIDDEN = 1,
    ENROLL_NO_SNAPSHOT = 2,
    ENROLL_UPDATE = 4,
    ENROLL_REMOVE = 8,
    ENROLL_QUERY = 16,
    ENROLL_WANTS_ALL = 32,
};

// Record type bits the top node adds.
enum : uint32_t {
    // These share node_type with the sender's own type value, so they are masked out before being
    // set.
    TYPE_HIDDEN = 16,
    TYPE_NO_DELTAS = 32,
    TYPE_WANTS_ALL = 64,
};

// The caller owns the copy, or gets null when memory is short. The record's data buffer is shared
// by reference.
GCC_APE_Record_Pkt* CopyRecord(const GCC_APE_Record& r)
{
    GCC_APE_Record_Pkt* copy = new (std::nothrow) GCC_APE_Record_Pkt;
    if (copy)
        copy->SetRecord(&r);
    return copy;
}

} // namespace

GCC_Session::GCC_Session(const GCC_Session_Key* key) : m_key(*key) {}

GCC_Session::~GCC_Session()
{
    Close();
}

void GCC_Session::Close()
{
    {
        TAutoLock guard(m_lock);
        if (m_data)
            m_data->ReleaseRef();
        // Nulled so that the destructor's Close after an explicit one does not release the data
        // twice.
        m_data = nullptr;
    }
    TAutoLock guard(m_roster_lock);
    for (auto& r : m_roster)
        delete r.second;
    m_roster.clear();
}

void GCC_Session::SetSessionData(const TBuffer* data)
{
    TAutoLock guard(m_lock);
    if (m_data)
        m_data->ReleaseRef();
    m_data = nullptr;
    // A private copy, so the session never keeps a received PDU alive.
    if (data && data->Size() != 0) {
        TPduBuffer* copy = TPduBuffer::New(data->Size());
        if (copy)
            memcpy(copy->Data(), data->Data(), data->Size());
        // Null when memory ran out, so the session then has no data; empty input is also kept as
        // null.
        m_data = copy;
    }
}

// Adds no reference: the pointer is good only until the session's data is replaced or the session
// closes.
TBuffer* GCC_Session::GetSessionData()
{
    TAutoLock guard(m_lock);
    return m_data;
}

void GCC_Session::SetInitiatorId(uint32_t id)
{
    TAutoLock guard(m_lock);
    m_initiator = id;
}

uint32_t GCC_Session::GetInitiatorId()
{
    TAutoLock guard(m_lock);
    return m_initiator;
}

// Appends without looking for duplicates.
void GCC_Session::AddRegistries(const GCC_Registry* entries, uint32_t count)
{
    if (!entries || count == 0)
        return;
    TAutoLock guard(m_lock);
    m_registry.insert(m_registry.end(), entries, entries + count);
}

std::vector<GCC_Registry> GCC_Session::GetRegistries()
{
    TAutoLock guard(m_lock);
    return m_registry;
}

// Compares only the low byte of the type, so 0x101 and 0x201 both match 1. Values are appended to
// what the vector already holds, and the result counts just the new ones.
int GCC_Session::GetRegistryValues(uint32_t type, std::vector<uint32_t>& values)
{
    TAutoLock guard(m_lock);
    int n = 0;
    for (const GCC_Registry& r : m_registry)
        if ((r.type & 0xFF) == (type & 0xFF)) {
            values.push_back(r.value);
            n++;
        }
    return n;
}

void GCC_Session::handle_arrq(const GCC_Conference_Pdu_ARrq* pdu, uint32_t node_id, GCC_Conference* conference)
{
    const int32_t flags = pdu->GetEnrollFlags();
    GCC_APE_Record record = pdu->GetRecord();
    // The node id the caller passes replaces whatever the record claims.
    record.node_id = node_id;
    T_LOGV("ME---node id=%u,node type=%d,user id=%u,enroll_flag=%d", record.node_id, int(record.node_type),
           record.user_id, int(flags));
    // The roster bits are the top node's to set, never the sender's.
    record.node_type &= ~(TYPE_HIDDEN | TYPE_NO_DELTAS | TYPE_WANTS_ALL);
    if (flags & ENROLL_HIDDEN)
        record.node_type |= TYPE_HIDDEN;
    // NO_SNAPSHOT wins over WANTS_ALL: with both set, the user is marked as wanting no changes.
    if (flags & ENROLL_NO_SNAPSHOT)
        record.node_type |= TYPE_NO_DELTAS;
    else if (flags & ENROLL_WANTS_ALL)
        record.node_type |= TYPE_WANTS_ALL;
    const bool wants_all = (record.node_type & TYPE_WANTS_ALL) != 0;
    const bool hidden = (flags & ENROLL_HIDDEN) != 0;

    rp<TBuffer> delta_bytes;
    // A query changes nothing in the roster; it only asks for a snapshot.
    const bool delta = (flags & ENROLL_QUERY) == 0;
    if (delta) {
        GCC_Conference_Pdu_ARin in;
        in.SetSessionKey(m_key);
        in.SetEnrollFlags(flags);
        GCC_APE_Record_List& list =
            (flags & ENROLL_UPDATE) ? in.Updated() : (flags & ENROLL_REMOVE) ? in.Removed() : in.Added();
        GCC_APE_Record_Pkt* copy = CopyRecord(record);
        // Short memory ends the request before the roster is touched or anything is sent. The copy
        // is not in the list yet, so it is deleted here.
        if (!copy || !list.SetCount(1, 0)) {
            delete copy;
            return;
        }
        list.AppendRecord(copy);
        // Applied before the receivers are chosen below, so a newly added user's node can be among
        // them and a removed user no longer counts.
        handle_arin(&in, 1);
        delta_bytes = in.EncodeX();
    }
    // Flags 0 give a change and a snapshot, 16 (query) only a snapshot, 4 (update) only a change,
    // and 18 neither, which returns below.
    const bool snapshot = (flags & (ENROLL_NO_SNAPSHOT | ENROLL_REMOVE | ENROLL_UPDATE)) == 0;
    if (!delta && !snapshot)
        return;

    std::vector<uint32_t> nodes; // each node once, in roster order
    rp<TBuffer> snapshot_bytes;
    uint32_t total = 0;
    {
        TAutoLock guard(m_roster_lock);
        std::vector<GCC_APE_Record_Pkt*> shown;
        for (auto& r : m_roster) {
            const GCC_APE_Record_Pkt* rec = r.second;
            T_LOGV("---node id=%u,node type=%u,userid=%u", rec->node_id, rec->node_type, rec->user_id);
            // The asking user is left out of its own snapshot, and hidden users show only to one
            // that wants all.
            if (snapshot && rec->user_id != record.user_id && (wants_all || !(rec->node_type & TYPE_HIDDEN)))
                shown.push_back(r.second);
            // A user that wants all hears of each change, even a hidden one; others hear of
            // visible changes unless they declined them. The search keeps a node with several
            // users from getting the same message twice.
            if (delta &&
                ((rec->node_type & TYPE_WANTS_ALL) || (!(rec->node_type & TYPE_NO_DELTAS) && !hidden)) &&
                std::find(nodes.begin(), nodes.end(), rec->node_id) == nodes.end())
                nodes.push_back(rec->node_id);
        }
        total = uint32_t(shown.size());
        if (snapshot && total) {
            GCC_Conference_Pdu_ARin in;
            in.SetSessionKey(m_key);
            in.SetEnrollFlags(flags);
            in.SetTargetUserId(record.user_id);
            // A query's answer goes as updates, which replace records the receiver already has;
            // added entries would leave those as they are.
            GCC_APE_Record_List& list = (flags & ENROLL_QUERY) ? in.Updated() : in.Added();
            // Borrowed: the records stay the roster's while mutex 2 is held.
            if (list.SetCount(total, 1)) {
                for (GCC_APE_Record_Pkt* rec : shown)
                    list.AppendRecord(rec);
                // Encoded while the roster lock is held, because the list only points at roster
                // records that another thread could delete afterwards.
                snapshot_bytes = in.EncodeX();
            }
        }
    }
    T_LOGV("Total %d record(s) in arin", int(total));
    // Sent outside mutex 2: sending takes the conference's mutex A.
    if (delta_bytes)
        for (uint32_t node : nodes)
            conference->SendDataTo(node, delta_bytes.Get());
    // Goes to the asking node alone, after the change itself. With no one to show there is no
    // snapshot message.
    if (snapshot_bytes)
        conference->SendDataTo(record.node_id, snapshot_bytes.Get());
}

// Applies the lists in the order added, removed, updated. A user both added and removed ends up
// absent, while one both removed and updated ends up with the updated record.
void GCC_Session::handle_arin(const GCC_Conference_Pdu_ARin* pdu, int local)
{
    (void)local; // local entities hear of received changes once they exist here
    T_LOGV("GCC_Session::handle_arin, ");
    TAutoLock guard(m_roster_lock);
    const GCC_APE_Record_List& added = pdu->Added();
    for (uint32_t i = 0; i < added.GetCount(); i++) {
        const GCC_APE_Record_Pkt* r = added.GetRecordList()[i];
        if (m_roster.count(r->user_id))
            continue; // a user already there keeps its record
        if (GCC_APE_Record_Pkt* copy = CopyRecord(*r))
            m_roster[r->user_id] = copy;
    }
    const GCC_APE_Record_List& removed = pdu->Removed();
    for (uint32_t i = 0; i < removed.GetCount(); i++) {
        auto it = m_roster.find(removed.GetRecordList()[i]->user_id);
        if (it != m_roster.end()) {
            delete it->second;
            m_roster.erase(it);
        }
    }
    const GCC_APE_Record_List& updated = pdu->Updated();
    for (uint32_t i = 0; i < updated.GetCount(); i++) {
        const GCC_APE_Record_Pkt* r = updated.GetRecordList()[i];
        GCC_APE_Record_Pkt* copy = CopyRecord(*r);
        // The copy is made before the old record is deleted, so short memory leaves the old one in
        // place.
        if (!copy)
            continue;
        // An unknown user gets a new null slot here, so an update also adds; deleting null does
        // nothing.
        GCC_APE_Record_Pkt*& slot = m_roster[r->user_id];
        delete slot;
        slot = copy;
    }
}

// Drops the users whose ids fall in the range under the detached node. Terminal 0x100020 covers
// 0x100021 to 0x10002F; server 0x100000 has the middle bits zero and covers 0x100010 to 0x1FFFFF.
void GCC_Session::on_node_detach_indication(int reason, uint32_t node_id)
{
    (void)reason;
    uint32_t first, last;
    if (node_id & 0xFFFF0) {
        T_LOGV("GCC_Session::on_node_detach_indication, the node id is term id.");
        first = node_id | 1;
        last = node_id | 15;
    } else {
        T_LOGV("GCC_Session::on_node_detach_indication, the node id is mcu id.");
        // The server's own local users (| 1 to | 15) stay.
        first = node_id | 16;
        last = node_id | 0xFFFFF;
    }
    TAutoLock guard(m_roster_lock);
    // The map is sorted by user id, so the range is one contiguous run, and erase hands back the
    // next entry to test.
    auto it = m_roster.lower_bound(first);
    while (it != m_roster.end() && it->first <= last) {
        delete it->second;
        it = m_roster.erase(it);
    }
}

// Gives 0 for an unknown user. Otherwise the value includes the roster bits, so callers after the
// plain type must mask them.
uint32_t GCC_Session::GetNodeType(uint32_t user_id)
{
    TAutoLock guard(m_roster_lock);
    auto it = m_roster.find(user_id);
    return it == m_roster.end() ? 0 : it->second->node_type;
}

uint32_t GCC_Session::GetRosterCount()
{
    TAutoLock guard(m_roster_lock);
    return uint32_t(m_roster.size());
}
