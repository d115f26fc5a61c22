/*
 * Keeps the member ports of a channel and carries out the domain's join, leave and send operations
 * on channels. Requests from local users are turned into PDUs and take the same handlers as PDUs
 * from connections. A send looks up the channel, takes a reference and calls Dispatch after the
 * domain's channel lock is released. The join and leave paths take m_channel_lock first and the
 * channel's own m_lock inside it, so code holding a channel's lock must not go for the domain's
 * channel lock.
 */
#include "MCS_Channel.h"

#include <new>
#include <vector>

#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "TDebug.h"

MCS_Channel::~MCS_Channel()
{
    T_LOGV("MCS_Channel::~MCS_Channel()");
    Close();
}

// The set holds one reference per member. Joining twice inserts nothing the second time and adds
// no reference, so a single RemovePort undoes both joins.
int MCS_Channel::AddPort(MCS_Port* port)
{
    if (!port)
        return 0;
    TAutoLock guard(m_lock);
    if (m_members.insert(port).second)
        port->AddRef();
    return 1;
}

int MCS_Channel::RemovePort(MCS_Port* port)
{
    if (!port)
        return 0;
    {
        TAutoLock guard(m_lock);
        if (m_members.erase(port) == 0)
            return 0;
    }
    // Released after the lock is gone, because this may be the last reference and the port's
    // destructor would then run under m_lock.
    port->ReleaseRef();
    return 1;
}

bool MCS_Channel::IsPortJoined(MCS_Port* port)
{
    TAutoLock guard(m_lock);
    return m_members.count(port) != 0;
}

bool MCS_Channel::IsJoinedEmpty()
{
    TAutoLock guard(m_lock);
    return m_members.empty();
}

int MCS_Channel::GetJoinedCount()
{
    TAutoLock guard(m_lock);
    return int(m_members.size());
}

// The set is swapped out under the lock and walked outside it, so releasing a port cannot disturb
// the iteration. A second call finds an empty set and does nothing, which lets the destructor call
// this after an explicit Close.
void MCS_Channel::Close()
{
    std::set<MCS_Port*> members;
    {
        TAutoLock guard(m_lock);
        members.swap(m_members);
    }
    for (MCS_Port* p : members) {
        p->Close();
        p->ReleaseRef();
    }
}

void MCS_Channel::Confirm(int result, MCS_Port*)
{
    T_LOGV("MCS_Channel::Confirm, result=%d", result);
}

// Returns 0, T120_RESULT_FAILURE when encoding fails before anyone is served, or
// T120_RESULT_QUEUE_FULL when at least one local member reported it. Other results of local
// members are dropped. The caller must hold a reference on the channel, since a callback may
// remove it from the domain.
int MCS_Channel::Dispatch(const MCS_Domain_Pdu* pdu, MCS_Port* except, int priority)
{
    // One encoding for every link: the received bytes as they arrived, or
    // the sender's data behind a header of its own; never a copy.
    TBuffer* head;
    TBuffer* encoded;
    if (!pdu->EncodeParts(head, encoded)) {
        T_LOGE("MCS_Channel::Dispatch, out of memory.");
        return T120_RESULT_FAILURE;
    }
    // Up to kFixed local users are remembered without allocating.
    enum { kFixed = 8 };
    MCS_Port* fixed[kFixed];
    std::vector<MCS_Port*> more;
    int count = 0;
    {
        TAutoLock guard(m_lock);
        for (MCS_Port* p : m_members) {
            if (p == except)
                continue;
            if (p->GetType() == MCS_Port::TYPE_CONNECTION) {
                // The transport only queues the buffers by reference.
                static_cast<MCS_Connection*>(p)->PumpParts(head, encoded, priority);
                continue;
            }
            // This reference keeps the port alive between leaving the lock and its delivery;
            // deliver gives it back. With ten local members, eight go into fixed and two into
            // more.
            p->AddRef();
            if (count < kFixed)
                fixed[count++] = p;
            else
                more.push_back(p);
        }
    }
    if (head)
        head->ReleaseRef();
    // EncodeParts handed over one reference on each part, and head may be null. Transports that
    // queued the parts rely on their own references from here on.
    encoded->ReleaseRef();
    // A connection that misses the PDU is not reported; a local member
    // whose queue stays full is, so that the sender learns of it.
    int result = 0;
    auto deliver = [&](MCS_Port* p) {
        // A later success does not clear a full queue seen earlier, and the remaining members are
        // still served.
        if (p->PumpData(pdu, priority) == T120_RESULT_QUEUE_FULL)
            result = T120_RESULT_QUEUE_FULL;
        p->ReleaseRef();
    };
    for (int i = 0; i < count; i++)
        deliver(fixed[i]);
    for (MCS_Port* p : more)
        deliver(p);
    return result;
}

// ---------------------------------------------------------------------------
// The domain's channel operations

MCS_Channel* MCS_Domain::CreateChannel(uint32_t channel)
{
    MCS_Channel* ch = new (std::nothrow) MCS_Channel(channel);
    if (!ch)
        return nullptr;
    TAutoLock guard(m_channel_lock);
    m_channels[channel] = ch;
    // The table keeps a reference of its own; this one is for the pointer returned to the caller,
    // who has to release it.
    ch->AddRef();
    return ch;
}

void MCS_Domain::RemoveChannel(uint32_t channel)
{
    MCS_Channel* ch = nullptr;
    {
        TAutoLock guard(m_channel_lock);
        auto it = m_channels.find(channel);
        if (it == m_channels.end())
            return;
        ch = it->second;
        m_channels.erase(it);
    }
    // The channel is already out of the table, so no new look-up can find it while its members are
    // let go outside the lock.
    ch->Close();
    ch->ReleaseRef();
}

// Takes the port out of each channel it belongs to and collects the ids of channels this left
// empty. A channel the port had not joined is passed over, because RemovePort returns 0 for it.
// The ids can then go to LeaveUpward, which sends without the channel lock.
void MCS_Domain::LeaveAllChannels(MCS_Port* port, std::vector<uint32_t>* emptied)
{
    std::vector<MCS_Channel*> gone;
    {
        TAutoLock guard(m_channel_lock);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            MCS_Channel* ch = it->second;
            if (ch->RemovePort(port) && ch->IsJoinedEmpty()) {
                if (emptied)
                    emptied->push_back(it->first);
                gone.push_back(ch);
                // erase returns the next iterator; incrementing the erased one would be undefined.
                // The table's reference moves to gone and is released after the lock.
                it = m_channels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (MCS_Channel* ch : gone)
        ch->ReleaseRef();
}

void MCS_Domain::LeaveUpward(const std::vector<uint32_t>& emptied)
{
    if (emptied.empty())
        return;
    // Without an upward connection there is nobody to tell, and the channels are already gone
    // here.
    rp<MCS_Connection> up(RefUpward());
    if (!up)
        return;
    for (uint32_t id : emptied) {
        MCS_Domain_Pdu_CLrq clrq;
        clrq.SetReason(3);
        clrq.SetChannel(id);
        up->PumpData(&clrq, 0);
    }
}

// Builds the PDU a remote joiner would have sent, so that a local user shares handle_cjrq and
// receives its confirm through PumpData.
int MCS_Domain::ChannelJoinRequest(MCS_Local_User* user, uint32_t channel)
{
    MCS_Domain_Pdu_CJrq pdu;
    pdu.SetFromLocal();
    pdu.SetInitiator(user->get_user_id());
    pdu.SetChannel(channel);
    return handle_cjrq(user, &pdu);
}

int MCS_Domain::ChannelLeaveRequest(MCS_Local_User* user, uint32_t channel)
{
    MCS_Domain_Pdu_CLrq pdu;
    pdu.SetFromLocal();
    pdu.SetReason(3);
    pdu.SetChannel(channel);
    return handle_clrq(user, &pdu);
}

// Joins the sender first and settles the answer afterwards. A new channel's request goes upward if
// there is a connection, and the confirm comes back later through handle_cjcf. An existing
// channel, or a domain without an upward connection, is confirmed here at once.
int MCS_Domain::handle_cjrq(MCS_Port* sender, const MCS_Domain_Pdu_CJrq* pdu)
{
    const uint32_t id = pdu->GetChannel();
    T_LOGV("MCS_Domain::handle_cjrq,channel=%d,user=%x", int(id), pdu->GetInitiator());
    bool created = false;
    rp<MCS_Channel> ch;
    {
        // Look-up, creation and the join under one hold: a concurrent last
        // leave cannot remove the channel between them.
        TAutoLock guard(m_channel_lock);
        auto it = m_channels.find(id);
        if (it != m_channels.end()) {
            ch = it->second;
            ch->AddRef();
        } else {
            MCS_Channel* c = new (std::nothrow) MCS_Channel(id);
            if (c) {
                m_channels[id] = c;
                c->AddRef();
                ch = c;
                created = true;
            }
        }
        if (ch)
            ch->AddPort(sender);
    }
    if (!ch) {
        T_LOGE("MCS_Domain:: out of memory while creating channel.");
        return T120_RESULT_FAILURE;
    }
    if (created) {
        rp<MCS_Connection> up(RefUpward());
        if (up)
            return up->PumpData(pdu, 0);
    }
    MCS_Domain_Pdu_CJcf cf;
    cf.SetResult(0);
    cf.SetInitiator(pdu->GetInitiator());
    cf.SetChannel(id);
    return sender->PumpData(&cf, 0);
}

// A positive confirm goes on to the user named as initiator. A confirm for a channel no longer in
// the table is ignored.
int MCS_Domain::handle_cjcf(MCS_Port* sender, const MCS_Domain_Pdu_CJcf* pdu)
{
    T_LOGV("MCS_Domain::handle_cjcf,channel=%d,user=%x,result=%d", int(pdu->GetChannel()), pdu->GetInitiator(),
           int(pdu->GetResult()));
    rp<MCS_Channel> ch(RefChannel(pdu->GetChannel()));
    if (!ch)
        return 0;
    ch->Confirm(pdu->GetResult(), sender);
    if (pdu->GetResult() != 0) {
        // Refused above: the joiner and every member here learn that the
        // channel is not theirs, then it goes.
        ch->Dispatch(pdu, nullptr, 0);
        // Must follow Dispatch, since removal empties the member set and nobody would be left to
        // receive the refusal.
        RemoveChannel(pdu->GetChannel());
        return 0;
    }
    return SendToUser(pdu->GetInitiator(), pdu, 0);
}

int MCS_Domain::handle_clrq(MCS_Port* sender, const MCS_Domain_Pdu_CLrq* pdu)
{
    const uint32_t id = pdu->GetChannel();
    T_LOGV("MCS_Domain::handle_clrq,channel=%d,reason=%d", int(id), int(pdu->GetReason()));
    MCS_Channel* gone = nullptr;
    {
        TAutoLock guard(m_channel_lock);
        auto it = m_channels.find(id);
        if (it == m_channels.end())
            return 0;
        MCS_Channel* ch = it->second;
        ch->RemovePort(sender);
        // Only the leave that empties the channel goes upward. With two members, the first leave
        // ends here and the second removes the channel and is forwarded.
        if (!ch->IsJoinedEmpty())
            return 0;
        gone = ch;
        m_channels.erase(it);
    }
    gone->Close();
    gone->ReleaseRef();
    rp<MCS_Connection> up(RefUpward());
    return up ? up->PumpData(pdu, 0) : 0;
}

// Ids above MAX_CHANNEL_ID address a single port, found below this node or else tried upward;
// other ids address a channel. Towards a port, a full queue is the only failure passed back.
int MCS_Domain::handle_sdrq(MCS_Port* sender, MCS_Domain_Pdu_SDrq* pdu)
{
    const uint32_t id = pdu->GetChannel();
    const int priority = int(pdu->GetPriority());
    if (id > MCS::MAX_CHANNEL_ID) {
        rp<MCS_Port> port(RefSubPort(id));
        if (port) {
            const int r = port->PumpData(pdu->sdin(), priority);
            return r == T120_RESULT_QUEUE_FULL ? r : 0;
        }
        rp<MCS_Connection> up(RefUpward());
        return up ? up->PumpData(pdu, priority) : 0;
    }
    bool forwarded = false;
    {
        rp<MCS_Connection> up(RefUpward());
        if (up && pdu->IsUpward()) {
            up->PumpData(pdu, priority);
            forwarded = true;
        }
    }
    rp<MCS_Channel> ch(RefChannel(id));
    if (!ch) {
        T_LOGW("MCS_Domain::handle_sdrq, channel %d was not found.", int(id));
        return 0;
    }
    MCS_Port* except = sender;
    if (pdu->IsUniform() && sender->GetType() != MCS_Port::TYPE_CONNECTION)
        except = nullptr;  // a local sender receives its own uniform data
    // The request has gone upward, so local members get a separate indication with the same
    // initiator, channel, flag, size and data. Without forwarding, the request's own sdin()
    // serves.
    if (forwarded) {
        MCS_Domain_Pdu_SDin in;
        in.SetInitiator(pdu->GetInitiator());
        in.SetChannel(id);
        in.SetFlag(pdu->GetFlag());
        in.SetPackageSize(pdu->GetPackageSize());
        if (pdu->GetData() && !in.RefData(*pdu->GetData()))
            return T120_RESULT_FAILURE;
        return ch->Dispatch(&in, except, priority);
    }
    return ch->Dispatch(pdu->sdin(), except, priority);
}

// Data from above or from another port is spread to the members except its sender. An unknown port
// or channel is dropped with result 0.
int MCS_Domain::handle_sdin(MCS_Port* sender, const MCS_Domain_Pdu_SDin* pdu)
{
    const uint32_t id = pdu->GetChannel();
    const int priority = int(pdu->GetPriority());
    if (id > MCS::MAX_CHANNEL_ID) {
        rp<MCS_Port> port(RefSubPort(id));
        return port ? port->PumpData(pdu, priority) : 0;
    }
    rp<MCS_Channel> ch(RefChannel(id));
    return ch ? ch->Dispatch(pdu, sender, priority) : 0;
}
