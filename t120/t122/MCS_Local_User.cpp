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
    if (n > size - fill)
        return 0;
    if (n)
        std::memcpy(data + fill, piece->Data(), n);
    fill += n;
    return 1;
}

MCS_Local_User::MCS_Local_User(MCS_Domain* domain, MCS_User_Sink* sink, uint32_t user_id)
    : MCS_Port(TYPE_LOCAL_USER), m_user_id(user_id), m_domain(domain), m_sink(sink), m_closed(false)
{
}

MCS_Local_User::~MCS_Local_User()
{
    T_LOGV("MCS_Local_User::~MCS_Local_User()");
    Close();
}

void MCS_Local_User::Close()
{
    Reassembly unfinished;
    {
        TAutoLock guard(m_reassembly_lock);
        if (m_closed)
            return;
        m_closed = true;
        unfinished.swap(m_reassembly);
    }
    for (auto& e : unfinished)
        e.second->ReleaseRef();
}

bool MCS_Local_User::IsClosed()
{
    TAutoLock guard(m_reassembly_lock);
    return m_closed;
}

void MCS_Local_User::PumpQueue()
{
    // The reference that came with the event.
    ReleaseRef();
}

// ---------------------------------------------------------------------------
// MCS_User_SAP

int MCS_Local_User::user_detach_request()
{
    Close();
    rp<MCS_Domain> d(m_domain.GetRef());
    d->AddRef();
    return d->DetachLocalUser(this);
}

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
    if (p->GetTsProtocol() == 11) {
        first = 0x63FFFFC;
        further = 0x6400000;
    } else {
        first = 65514;
        further = 65518;
    }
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
        if (flags & 1)
            pdu.SetUniform();
        if (flags < 0)
            pdu.SetNoUpward();
        pdu.SetPriority(uint32_t(priority) & 3);
        if (offset == 0)
            pdu.SetBegin();
        pdu.SetPackageSize(size);
        const uint32_t left = size - offset;
        uint32_t n;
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
    MCS_User_Sink* sink = m_sink.GetRef();
    if (!sink)
        return 0;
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

int MCS_Local_User::handle_sdin(const MCS_Domain_Pdu_SDin* pdu)
{
    MCS_User_Sink* sink = m_sink.GetRef();
    TBuffer* piece = pdu->GetData();
    const uint32_t initiator = pdu->GetInitiator();
    const int uniform = pdu->IsUniform() ? 1 : 0;
    if (pdu->IsBegin() && pdu->IsEnd()) {
        sink->on_send_data_indication(initiator, pdu->GetChannel(), piece, uniform);
        return 0;
    }
    // Pieces of one data are matched by sender, channel and priority, so
    // that interleaved senders never mix.
    const Key key{initiator, pdu->GetChannel(), pdu->GetPriority()};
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
            if (it != m_reassembly.end()) {
                dropped = it->second;
                m_reassembly.erase(it);
            }
            DataIndicationBuffer* b = DataIndicationBuffer::New(pdu->GetPackageSize());
            if (b) {
                if (b->Append(piece))
                    m_reassembly[key] = b;
                else
                    b->ReleaseRef();
            }
        } else if (it == m_reassembly.end()) {
            result = T120_RESULT_NOT_FOUND;
        } else if (!it->second->Append(piece)) {
            dropped = it->second;
            m_reassembly.erase(it);
            result = T120_RESULT_OUT_OF_RANGE;
        } else if (pdu->IsEnd()) {
            DataIndicationBuffer* b = it->second;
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
        sink->on_send_data_indication(initiator, pdu->GetChannel(), done, uniform);
        done->ReleaseRef();
    }
    return result;
}
