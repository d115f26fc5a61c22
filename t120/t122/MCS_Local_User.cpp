/*
 * Connects one in-process user to its domain in both directions. Requests go to the domain; sent
 * data is first cut into PDUs. What comes back enters through PumpData: PDUs from local senders
 * wait in a bounded queue until an event makes a dispatch thread run PumpQueue, others are
 * delivered at once. Deliver turns each PDU into a sink call, and handle_sdin puts cut data
 * together again first. The queue has its own lock, while the reassembly lock also guards the
 * closed flag; the queue lock may be held when taking the reassembly lock, not the other way
 * round.
 */
#include "MCS_Local_User.h"

#include <cstring>
#include <new>

#include "MCS_Domain.h"
#include "MCS_Provider.h"
#include "TDebug.h"

MCS_Local_User::DataIndicationBuffer* MCS_Local_User::DataIndicationBuffer::New(uint32_t total)
{
    return NewWithPayload<DataIndicationBuffer>(total);
}

int MCS_Local_User::DataIndicationBuffer::Append(const TBuffer* piece)
{
    const uint32_t n = piece ? piece->Size() : 0;
    // Since fill never passes size, the subtraction cannot wrap, as adding n to fill might. With
    // size 100 and fill 90, a piece of 20 is refused because just 10 bytes are left.
    if (n > size - fill)
        return 0;
    // A missing piece counts as zero bytes, so its pointer must not be touched here.
    if (n)
        std::memcpy(data + fill, piece->Data(), n);
    fill += n;
    return 1;
}

// ---------------------------------------------------------------------------
// The local queue

int MCS_Local_User::LocalDataQueue::Enqueue(const MCS_Domain_Pdu* pdu)
{
    // Like the other queue methods, this takes no lock itself; QueueLocal holds it around the
    // call.
    if (IsFull())
        return 0;
    // The queue keeps an encoding of its own: data a sender still holds is
    // copied (its headroom is not written), data handed over is kept as it
    // is, so nothing the sender does later changes what waits here.
    TBuffer* b = pdu->EncodeX();
    if (!b)
        return 0;
    // The reference EncodeX returned now belongs to the queue, until Pop, DropNewest or Close
    // gives it back.
    m_items.push_back(b);
    return 1;
}

// Undoes the latest Enqueue. It hits the right entry because the caller keeps the lock from that
// Enqueue until here.
void MCS_Local_User::LocalDataQueue::DropNewest()
{
    if (m_items.empty())
        return;
    m_items.back()->ReleaseRef();
    m_items.pop_back();
    room.Signal(1);
}

// Entries that cannot be decoded are dropped and the next one is tried, so null means the queue is
// empty. The caller owns the PDU and deletes it.
MCS_Domain_Pdu* MCS_Local_User::LocalDataQueue::Pop()
{
    while (!m_items.empty()) {
        TBuffer* b = m_items.front();
        m_items.pop_front();
        // The slot is free as soon as the entry is out, even if it then proves unreadable, so a
        // waiting sender is told now.
        room.Signal(1);
        MCS_Domain_Pdu* pdu = MCS_Domain_Pdu::Read(b);
        // Gives up the queue's reference; a PDU that still uses these bytes has to hold one of its
        // own.
        b->ReleaseRef();
        if (pdu)
            return pdu;
    }
    return nullptr;
}

// Can run more than once: the list is empty afterwards, so the call from the destructor finds
// nothing left to release.
void MCS_Local_User::LocalDataQueue::Close()
{
    for (TBuffer* b : m_items)
        b->ReleaseRef();
    m_items.clear();
    room.Signal(1);
}

// ---------------------------------------------------------------------------

MCS_Local_User::MCS_Local_User(MCS_Domain* domain, MCS_User_Sink* sink, uint32_t user_id)
    : MCS_Port(TYPE_LOCAL_USER),
      m_user_id(user_id),
      m_domain(domain),
      m_sink(sink),
      m_reassembly_bytes(0),
      m_queue(nullptr),
      m_closed(false)
{
    // A queue size of 0 means no queue, and PumpData then delivers on the sender's thread. The
    // same happens if the queue cannot be allocated.
    MCS_Provider* p = domain ? domain->GetProvider() : nullptr;
    if (p && p->GetLocalQueueSize() != 0)
        m_queue = new (std::nothrow) LocalDataQueue(p->GetLocalQueueSize());
}

MCS_Local_User::~MCS_Local_User()
{
    T_LOGV("MCS_Local_User::~MCS_Local_User()");
    Close();
    delete m_queue;
}

// The first caller does the work and later ones return at the flag, so the detach request and the
// destructor can both call it.
void MCS_Local_User::Close()
{
    Reassembly unfinished;
    {
        TAutoLock guard(m_reassembly_lock);
        if (m_closed)
            return;
        m_closed = true;
        // Taking the whole map out under the lock leaves the releases below to run without it.
        unfinished.swap(m_reassembly);
        m_reassembly_bytes = 0;
    }
    for (auto& e : unfinished)
        e.second->ReleaseRef();
    // The reassembly lock is already free here and must be: QueueLocal calls IsClosed while it
    // holds the queue lock, so nesting the two the other way round could deadlock.
    if (m_queue) {
        TAutoLock guard(m_queue->lock);
        m_queue->Close();
    }
}

size_t MCS_Local_User::GetQueuedCount()
{
    if (!m_queue)
        return 0;
    TAutoLock guard(m_queue->lock);
    return m_queue->GetCount();
}

size_t MCS_Local_User::GetReassemblyCount()
{
    TAutoLock guard(m_reassembly_lock);
    return m_reassembly.size();
}

bool MCS_Local_User::IsClosed()
{
    TAutoLock guard(m_reassembly_lock);
    return m_closed;
}

void MCS_Local_User::PumpQueue()
{
    if (m_queue) {
        // The guard sits in an inner scope so that the lock is released before ReleaseRef, which
        // may destroy this user and the queue with it.
        TAutoLock guard(m_queue->lock);
        // One thread at a time delivers this user's queue, in order; an
        // event that finds another thread at it leaves the work to it.
        if (!m_queue->draining) {
            m_queue->draining = true;
            while (MCS_Domain_Pdu* pdu = m_queue->Pop()) {
                // The sink runs without the queue lock, so it may send again and other threads may
                // add entries. The draining flag stays set meanwhile, which preserves the order.
                m_queue->lock.Unlock();
                Deliver(pdu);
                delete pdu;
                m_queue->lock.Lock();
            }
            // Cleared under the same hold of the lock in which Pop found nothing, so no entry can
            // slip in between and be left without a thread to deliver it.
            m_queue->draining = false;
        }
    }
    // The reference that came with the event.
    ReleaseRef();
}

// Returns 0 when queued, and also when the user has closed, since PumpData treats a closed port as
// success too. A full queue is reported as T120_RESULT_QUEUE_FULL.
int MCS_Local_User::QueueLocal(const MCS_Domain_Pdu* pdu)
{
    MCS_Provider* p = m_domain->GetProvider();
    TAutoLock guard(m_queue->lock);
    if (m_queue->IsFull()) {
        // Wait for the dispatch threads to make room, but never on one of
        // them (it may be the one that would drain this queue) and never
        // for longer than the send retry count allows.
        const uint32_t steps = MCS_DispatchScope::Active() ? 0 : p->GetSendRetryCount();
        // With the default retry count of 100 and steps of 10 ms, a sender waits about one second
        // at most. On a dispatch thread steps is 0 and the loop is skipped. Fullness is tested
        // again each round because another sender may have taken the free slot.
        for (uint32_t i = 0; i < steps && m_queue->IsFull() && !IsClosed(); i++)
            m_queue->room.Wait(m_queue->lock, QUEUE_WAIT_STEP_MS);
        if (m_queue->IsFull()) {
            T_LOGW("MCS_Local_User::PumpData, local queue of %x full", m_user_id);
            return T120_RESULT_QUEUE_FULL;
        }
    }
    // The user may have closed during the wait, and an entry added now would miss the cleanup in
    // Close.
    if (IsClosed())
        return 0;
    if (!m_queue->Enqueue(pdu))
        return T120_RESULT_FAILURE;
    // Taken before posting, because the event carries a bare pointer and PumpQueue gives this
    // reference back at its end.
    AddRef();  // the event's
    TS_Provider_SAP* ts = p->GetTransportProvider();
    if (!ts || ts->post_event(MCS_EVENT_LOCAL_DATA, this) != 0) {
        // Nobody would ever deliver it: take it back.
        m_queue->DropNewest();
        ReleaseRef();
        return T120_RESULT_QUEUE_FULL;
    }
    T_LOGV("MCS_Local_User::PumpData, local data was put into queue...");
    return 0;
}

// ---------------------------------------------------------------------------
// MCS_User_SAP

int MCS_Local_User::user_detach_request()
{
    // Closing first means nothing more reaches the sink while the domain removes the user.
    Close();
    // The rp takes over a reference without adding one, so AddRef supplies it. It keeps the domain
    // alive through the call even if this user, and its own reference to the domain, goes away.
    rp<MCS_Domain> d(m_domain.GetRef());
    d->AddRef();
    return d->DetachLocalUser(this);
}

// Cuts the data into pieces and passes each to the domain before building the next. The first
// error stops the loop, but pieces already passed on are not recalled. Empty data sends nothing
// and returns 0.
int MCS_Local_User::send_data_request(unsigned channel, TBuffer* data, int priority, int flags)
{
    if (!data)
        return T120_RESULT_INVALID_ARGUMENT;
    const uint32_t size = data->Size();
    if (size > MAX_SEND_SIZE) {
        T_LOGE("MCS_Local_User::send_data_request, out of range. size=%u", size);
        return T120_RESULT_OUT_OF_RANGE;
    }
    MCS_Domain* d = m_domain.GetRef();
    MCS_Provider* p = d->GetProvider();
    uint32_t first, further;
    // With protocol 11 a piece may be larger than MAX_SEND_SIZE, so accepted data goes out as one
    // PDU. Otherwise 200000 bytes become pieces of 65514, 65518, 65518 and 3450.
    if (p->GetTsProtocol() == 11) {
        first = 0x63FFFFC;
        further = 0x6400000;
    } else {
        first = 65514;
        further = 65518;
    }
    // Data cut into pieces is put together by every receiver only below its
    // reassembly limit: refuse at once what none of them would take.
    if (size > further && size >= MAX_REASSEMBLY_SIZE) {
        T_LOGE("MCS_Local_User::send_data_request, out of range. size=%u", size);
        return T120_RESULT_OUT_OF_RANGE;
    }
    // Holds this user for the whole loop, since handling a piece may lead to its being detached.
    T_Ref<MCS_Local_User> self(this);
    uint32_t offset = 0;
    int result = 0;
    while (offset < size && result == 0) {
        // A PDU of its own per piece: dispatching turns it into an
        // indication in place.
        MCS_Domain_Pdu_SDrq pdu;
        pdu.SetFromLocal();
        pdu.SetInitiator(m_user_id);
        pdu.SetChannel(channel);
        // Bit 0 of flags asks for uniform sending; the sign bit, tested further down, asks that
        // the data not go upward.
        if (flags & 1)
            pdu.SetUniform();
        if (flags < 0)
            pdu.SetNoUpward();
        // Keeps the low two bits, so a priority of 5 is sent as 1.
        pdu.SetPriority(uint32_t(priority) & 3);
        if (offset == 0)
            pdu.SetBegin();
        // Each piece is given the size of the whole data, not its own; the receiver allocates its
        // buffer from the value in the first piece.
        pdu.SetPackageSize(size);
        const uint32_t left = size - offset;
        uint32_t n;
        // Tested against the larger limit even for the first piece, so data of 65515 to 65518
        // bytes still goes out as one PDU marked both begin and end.
        if (left <= further) {
            pdu.SetEnd();
            n = left;
        } else {
            n = offset == 0 ? first : further;
        }
        if (!pdu.RefData(data, offset, n))
            return T120_RESULT_FAILURE;
        offset += n;
        result = d->handle_sdrq(this, &pdu);
    }
    return result;
}

int MCS_Local_User::channel_join_request(unsigned channel)
{
    // The request may be answered, or the user detached, before the call returns; the extra
    // reference keeps this object valid until then. The token requests below do the same.
    T_Ref<MCS_Local_User> self(this);
    return m_domain->ChannelJoinRequest(this, channel);
}

int MCS_Local_User::channel_leave_request(unsigned channel)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->ChannelLeaveRequest(this, channel);
}

int MCS_Local_User::channel_expel_request(unsigned, unsigned*, unsigned)
{
    return T120_RESULT_UNSUPPORTED;
}

int MCS_Local_User::channel_convene_request(unsigned)
{
    return T120_RESULT_UNSUPPORTED;
}

int MCS_Local_User::channel_admit_request(unsigned, unsigned*, unsigned)
{
    return T120_RESULT_UNSUPPORTED;
}

int MCS_Local_User::token_grab_request(unsigned token)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenGrabRequest(this, token);
}

int MCS_Local_User::token_inhibit_request(unsigned token)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenInhibitRequest(this, token);
}

int MCS_Local_User::token_give_request(unsigned token, unsigned recipient)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenGiveRequest(this, token, recipient);
}

int MCS_Local_User::token_give_response(unsigned token, int result)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenGiveResponse(this, token, result);
}

int MCS_Local_User::token_please_request(unsigned token)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenPleaseRequest(this, token);
}

int MCS_Local_User::token_release_request(unsigned token)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenReleaseRequest(this, token);
}

int MCS_Local_User::token_test_request(unsigned token)
{
    T_Ref<MCS_Local_User> self(this);
    return m_domain->TokenTestRequest(this, token);
}

// ---------------------------------------------------------------------------
// Delivery

int MCS_Local_User::PumpData(TBuffer* buffer, int priority)
{
    // The PDU made here is deleted after delivery, so a sink that wants to keep data must hold its
    // own reference. A buffer that cannot be read is skipped.
    MCS_Domain_Pdu* pdu = MCS_Domain_Pdu::Read(buffer);
    if (pdu) {
        PumpData(pdu, priority);
        delete pdu;
    }
    return 0;
}

int MCS_Local_User::PumpData(const MCS_Domain_Pdu* pdu, int)
{
    if (IsClosed())
        return 0;
    // PumpQueue calls Deliver directly, so a PDU taken from the queue does not pass this test
    // again and cannot be queued twice.
    if (pdu->IsFromLocal() && m_queue)
        return QueueLocal(pdu);
    return Deliver(pdu);
}

int MCS_Local_User::Deliver(const MCS_Domain_Pdu* pdu)
{
    // Tested again because the user may have closed while the PDU was waiting in the queue.
    if (IsClosed())
        return 0;
    MCS_User_Sink* sink = m_sink.GetRef();
    if (!sink)
        return 0;
    // The sink may detach this user from inside its callback, so the object is held until the
    // switch is done.
    T_Ref<MCS_Local_User> self(this);
    switch (pdu->GetChoice()) {
    case MCS_Domain_Pdu::CJCF: {
        const MCS_Domain_Pdu_CJcf* p = static_cast<const MCS_Domain_Pdu_CJcf*>(pdu);
        sink->on_channel_join_confirm(this, p->GetResult(), p->GetChannel());
        break;
    }
    case MCS_Domain_Pdu::SDIN:
        return handle_sdin(static_cast<const MCS_Domain_Pdu_SDin*>(pdu));
    case MCS_Domain_Pdu::TGCF: {
        const MCS_Domain_Pdu_TGcf* p = static_cast<const MCS_Domain_Pdu_TGcf*>(pdu);
        sink->on_token_grab_confirm(p->GetToken(), p->GetResult());
        break;
    }
    // The inhibit, give and release confirms are read through the grab confirm's class, as token
    // and result are all they need.
    case MCS_Domain_Pdu::TICF: {
        const MCS_Domain_Pdu_TGcf* p = static_cast<const MCS_Domain_Pdu_TGcf*>(pdu);
        sink->on_token_inhibit_confirm(p->GetToken(), p->GetResult());
        break;
    }
    case MCS_Domain_Pdu::TVIN: {
        const MCS_Domain_Pdu_TVin* p = static_cast<const MCS_Domain_Pdu_TVin*>(pdu);
        sink->on_token_give_indication(p->GetToken(), p->GetInitiator());
        break;
    }
    case MCS_Domain_Pdu::TVCF: {
        const MCS_Domain_Pdu_TGcf* p = static_cast<const MCS_Domain_Pdu_TGcf*>(pdu);
        sink->on_token_give_confirm(p->GetToken(), p->GetResult());
        break;
    }
    case MCS_Domain_Pdu::TPIN: {
        const MCS_Domain_Pdu_TPin* p = static_cast<const MCS_Domain_Pdu_TPin*>(pdu);
        sink->on_token_please_indication(p->GetToken(), p->GetInitiator());
        break;
    }
    case MCS_Domain_Pdu::TRCF: {
        const MCS_Domain_Pdu_TGcf* p = static_cast<const MCS_Domain_Pdu_TGcf*>(pdu);
        sink->on_token_release_confirm(p->GetToken(), p->GetResult());
        break;
    }
    case MCS_Domain_Pdu::TTCF: {
        const MCS_Domain_Pdu_TTcf* p = static_cast<const MCS_Domain_Pdu_TTcf*>(pdu);
        const int s = p->GetStatus();
        // A status outside 0 to 7 is not cast to the enum; a 9 from the wire, for example, is
        // reported as TOKEN_NOT_IN_USE.
        sink->on_token_test_confirm(p->GetToken(),
                                    s >= 0 && s <= 7 ? MCS::TokenStatus(s) : MCS::TOKEN_NOT_IN_USE);
        break;
    }
    case MCS_Domain_Pdu::DNIN: {
        const MCS_Domain_Pdu_DNin* p = static_cast<const MCS_Domain_Pdu_DNin*>(pdu);
        sink->on_node_detach_indication(int(p->GetReason()), p->GetNodeId());
        break;
    }
    default:
        break;
    }
    return 0;
}

// Passes complete data straight to the sink and collects cut data in a buffer per key. A first
// piece opens the buffer, later ones append, and the last one delivers it if the announced total
// has been reached.
int MCS_Local_User::handle_sdin(const MCS_Domain_Pdu_SDin* pdu)
{
    MCS_User_Sink* sink = m_sink.GetRef();
    TBuffer* piece = pdu->GetData();
    const uint32_t initiator = pdu->GetInitiator();
    const int uniform = pdu->IsUniform() ? 1 : 0;
    // Data in a single piece needs neither a lock nor a copy; the sink gets the PDU's own window.
    if (pdu->IsBegin() && pdu->IsEnd()) {
        sink->on_send_data_indication(initiator, pdu->GetChannel(), piece, uniform);
        return 0;
    }
    // Pieces of one data are matched by sender, channel and priority, so
    // that interleaved senders never mix.
    const Key key{initiator, pdu->GetChannel(), pdu->GetPriority()};
    // Filled in under the lock and acted on after it, so that neither the sink nor a buffer's
    // release runs with the lock held.
    DataIndicationBuffer* done = nullptr;
    DataIndicationBuffer* dropped = nullptr;
    int result = 0;
    {
        TAutoLock guard(m_reassembly_lock);
        if (m_closed)
            return 0;
        auto it = m_reassembly.find(key);
        if (pdu->IsBegin()) {
            if (initiator == 0 || pdu->GetPackageSize() >= MAX_REASSEMBLY_SIZE)
                return 0;
            // A new first piece replaces unfinished data with the same key. Its bytes are
            // subtracted before the limits are tested, so a sender that restarts is not charged
            // twice.
            if (it != m_reassembly.end()) {
                dropped = it->second;
                m_reassembly_bytes -= dropped->Size();
                m_reassembly.erase(it);
            }
            const uint32_t total = pdu->GetPackageSize();
            // Totals are charged as announced, not as received, because the whole buffer is
            // allocated at once. Four reassemblies of 10485759 bytes leave room for 4 more bytes
            // under the limit of 41943040. The sum is 64-bit and does not wrap.
            if (m_reassembly.size() >= MAX_REASSEMBLIES || m_reassembly_bytes + total > MAX_REASSEMBLY_BYTES) {
                T_LOGW("MCS_Local_User::handle_sdin, too much unfinished data, piece of %x dropped", initiator);
                result = T120_RESULT_OUT_OF_RANGE;
            } else if (DataIndicationBuffer* b = DataIndicationBuffer::New(total)) {
                if (b->Append(piece)) {
                    m_reassembly[key] = b;
                    m_reassembly_bytes += total;
                } else {
                    b->ReleaseRef();
                    result = T120_RESULT_OUT_OF_RANGE;
                }
            }
        } else if (it == m_reassembly.end()) {
            // Reached when the first piece was refused or the reassembly was given up earlier; the
            // remaining pieces of that data all end here.
            result = T120_RESULT_NOT_FOUND;
        } else if (!it->second->Append(piece)) {
            // One piece too many spoils the whole data, so the entry is removed and its bytes are
            // given back to the budget.
            dropped = it->second;
            m_reassembly_bytes -= dropped->Size();
            m_reassembly.erase(it);
            result = T120_RESULT_OUT_OF_RANGE;
        } else if (pdu->IsEnd()) {
            DataIndicationBuffer* b = it->second;
            m_reassembly_bytes -= b->Size();
            m_reassembly.erase(it);
            // Delivered only whole: a last piece before the total is bad data.
            if (b->IsComplete()) {
                done = b;
            } else {
                dropped = b;
                result = T120_RESULT_OUT_OF_RANGE;
            }
        }
    }
    if (dropped)
        dropped->ReleaseRef();
    if (done) {
        // The sink is called without the lock, so it may send, or close this user, from inside the
        // callback.
        sink->on_send_data_indication(initiator, pdu->GetChannel(), done, uniform);
        done->ReleaseRef();
    }
    return result;
}
