/*
 * Keeps the domain's tokens and answers the requests made on them. A local user's call is packed
 * into a request PDU and enters the same handler as a request from any other port. A node with an
 * upward connection passes the request on, and a node without one decides it against its token
 * table. The handler changes the record and fills the answer under the token lock, then sends the
 * answer after the lock is released. Answers coming back are routed to the user they concern, and
 * two routines repair tokens whose users were on a lost node.
 */
#include "MCS_Token.h"

#include <new>
#include <vector>

#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "TDebug.h"

// An unset user of 0 never matches, because both branches also require nonzero user bits. Callers
// can therefore pass an owner or recipient field without checking it first.
bool MCS_Token::NodeHasUser(uint32_t node_id, uint32_t user_id)
{
    // A node id with terminal bits set is a terminal and covers only its own users: 0x00200010
    // matches user 0x00200011 but not 0x00200021. Server 0x00200000 matches both, since only the
    // server part of the user id is compared.
    if (node_id & MCS::MASK_NODE_TERM)
        return MCS::NodeOf(user_id) == node_id && (user_id & MCS::MASK_NODE_USER) != 0;
    // A lost server takes its own users with it, as well as its terminals'.
    return (user_id & MCS::MASK_NODE_MCU) == node_id && (user_id & ~MCS::MASK_NODE_MCU) != 0;
}

// Handles grabbed and inhibited tokens only. A token in the giving state is left as it is, because
// it needs an answer to the giver as well; ReturnGivenTokens_Nolock settles those. The returned
// state tells the caller whether the record has become free.
uint32_t MCS_Token::OnNodeDetached(uint32_t node_id)
{
    if (state == MCS_TOKEN_GRABBED) {
        if (NodeHasUser(node_id, owner)) {
            owner = 0;
            state = MCS_TOKEN_FREE;
        }
    } else if (state == MCS_TOKEN_INHIBITED) {
        // erase returns the iterator after the removed entry, so the loop must not advance a
        // second time in that case.
        for (auto it = inhibitors.begin(); it != inhibitors.end();)
            it = NodeHasUser(node_id, *it) ? inhibitors.erase(it) : std::next(it);
        // The token stays inhibited as long as one inhibitor on another node remains.
        if (inhibitors.empty())
            state = MCS_TOKEN_FREE;
    }
    return state;
}

// ---------------------------------------------------------------------------
// Requests of local users

namespace {

// Builds a token request flagged from local with the user as initiator and
// hands it to the handler with the user's port as sender.
template <class Pdu>
int LocalTokenRequest(MCS_Domain* domain, MCS_Local_User* user, uint32_t token, Pdu& pdu)
{
    // The initiator is taken from the user object, not from the caller, so a local user can only
    // make requests in its own name. The user is also passed as the sender port, which is where
    // grab and inhibit confirms are pumped.
    pdu.SetFromLocal();
    pdu.SetInitiator(user->get_user_id());
    pdu.SetToken(token);
    return domain->handle_token_request(user, &pdu);
}

} // namespace

int MCS_Domain::TokenGrabRequest(MCS_Local_User* user, uint32_t token)
{
    MCS_Domain_Pdu_TGrq pdu;
    return LocalTokenRequest(this, user, token, pdu);
}

int MCS_Domain::TokenInhibitRequest(MCS_Local_User* user, uint32_t token)
{
    MCS_Domain_Pdu_TIrq pdu;
    return LocalTokenRequest(this, user, token, pdu);
}

int MCS_Domain::TokenGiveRequest(MCS_Local_User* user, uint32_t token, uint32_t recipient)
{
    MCS_Domain_Pdu_TVrq pdu;
    pdu.SetRecipient(recipient);
    return LocalTokenRequest(this, user, token, pdu);
}

// The initiator of this request is the recipient answering an offer, not the giver. A result of 0
// accepts the token; any other value leaves it with the giver.
int MCS_Domain::TokenGiveResponse(MCS_Local_User* user, uint32_t token, int result)
{
    MCS_Domain_Pdu_TVrs pdu;
    pdu.SetResult(result);
    return LocalTokenRequest(this, user, token, pdu);
}

int MCS_Domain::TokenPleaseRequest(MCS_Local_User* user, uint32_t token)
{
    MCS_Domain_Pdu_TPrq pdu;
    return LocalTokenRequest(this, user, token, pdu);
}

int MCS_Domain::TokenReleaseRequest(MCS_Local_User* user, uint32_t token)
{
    MCS_Domain_Pdu_TRrq pdu;
    return LocalTokenRequest(this, user, token, pdu);
}

int MCS_Domain::TokenTestRequest(MCS_Local_User* user, uint32_t token)
{
    MCS_Domain_Pdu_TTrq pdu;
    return LocalTokenRequest(this, user, token, pdu);
}

// ---------------------------------------------------------------------------
// The table (tokens lock held)

MCS_Token* MCS_Domain::GetToken_Nolock(uint32_t token, int create)
{
    // The lookup comes before the limit check, so a full table still serves the tokens it already
    // holds. The pointer belongs to the table and is good only while the token lock is held,
    // because RemoveToken_Nolock deletes the record.
    auto it = m_tokens.find(token);
    if (it != m_tokens.end())
        return it->second;
    // With 65536 records present, a request for a new id gets null here. With create set, null
    // means a full table or a failed allocation; without it, it also means the token is simply not
    // in use.
    if (!create || m_tokens.size() >= MCS_Token::MAX_TOKENS)
        return nullptr;
    MCS_Token* t = new (std::nothrow) MCS_Token(token);
    if (t)
        m_tokens[token] = t;
    return t;
}

int MCS_Domain::RemoveToken_Nolock(uint32_t token)
{
    auto it = m_tokens.find(token);
    if (it == m_tokens.end())
        return 0;
    delete it->second;
    m_tokens.erase(it);
    return 1;
}

// Confirms are only collected in answers, since the token lock is held here; sending them is left
// to the caller. Records are changed but not erased, because erasing one would break the range
// loop over the map.
void MCS_Domain::ReturnGivenTokens_Nolock(uint32_t node_id, bool, std::vector<MCS_Domain_Pdu*>& answers)
{
    // A give whose recipient lived on the lost node cannot complete: the
    // token goes back to its giver, who hears the refusal; a giver lost
    // with that node leaves the token free.
    for (auto& e : m_tokens) {
        MCS_Token* t = e.second;
        if (t->state != MCS_TOKEN_GIVING)
            continue;
        const bool giver_gone = MCS_Token::NodeHasUser(node_id, t->owner);
        const bool recipient_gone = MCS_Token::NodeHasUser(node_id, t->recipient);
        // The giver is tested first, so when both users were on the lost node the token becomes
        // free and no confirm is made for a giver that is gone.
        if (giver_gone) {
            t->owner = 0;
            t->recipient = 0;
            t->state = MCS_TOKEN_FREE;
        } else if (recipient_gone) {
            // If this allocation fails, the giver misses the message but the token still returns
            // to it below.
            MCS_Domain_Pdu_TVcf* cf = new (std::nothrow) MCS_Domain_Pdu_TVcf;
            if (cf) {
                cf->SetInitiator(t->owner);
                cf->SetToken(t->token_id);
                cf->SetResult(MCS::RESULT_TOKEN_NOT_AVAILABLE);
                answers.push_back(cf);
            }
            // The owner was never changed while the give was pending, so going back to grabbed is
            // enough to restore the giver's hold.
            t->recipient = 0;
            t->state = MCS_TOKEN_GRABBED;
        }
    }
}

// ---------------------------------------------------------------------------
// Handlers

int MCS_Domain::handle_token_request(MCS_Port* sender, const MCS_Domain_Pdu* pdu)
{
    {
        // With a parent present nothing is decided here: the request goes up unchanged and the
        // local table is not touched. The scope drops the connection reference before the table
        // work begins.
        rp<MCS_Connection> up(RefUpward());
        if (up)
            return up->PumpData(pdu, 0);
    }
    // Initiator and token are read through the TGrq type whatever the request is, so the other
    // request types must keep these two fields where TGrq has them.
    const MCS_Domain_Pdu_TGrq* rq = static_cast<const MCS_Domain_Pdu_TGrq*>(pdu);
    const uint32_t initiator = rq->GetInitiator();
    const uint32_t token = rq->GetToken();
    const uint32_t type = pdu->GetChoice();

    // The answer is built under the lock and sent after it.
    MCS_Domain_Pdu_TGcf grab_cf;
    MCS_Domain_Pdu_TIcf inhibit_cf;
    MCS_Domain_Pdu_TVcf give_cf;
    MCS_Domain_Pdu_TVin give_in;
    MCS_Domain_Pdu_TPin please_in;
    MCS_Domain_Pdu_TRcf release_cf;
    MCS_Domain_Pdu_TTcf test_cf;
    const MCS_Domain_Pdu* answer = nullptr;
    MCS_Port* to_sender = nullptr;  // answered on the sender port
    uint32_t route = 0;             // else routed to this user

    {
        TAutoLock guard(m_token_lock);
        switch (type) {
        case MCS_Domain_Pdu::TGRQ: {
            // The lookup may create the record, so null means a full table or no memory, and both
            // are answered as too many tokens.
            MCS_Token* t = GetToken_Nolock(token, 1);
            int result = MCS::RESULT_TOO_MANY_TOKENS;
            if (t) {
                // A sole inhibitor may turn its inhibition into a grab. With inhibitors {A}, A may
                // grab and B is refused; with {A, B}, both are refused. A second grab by the
                // present owner is refused too, because owner is no longer 0.
                const bool only_self = t->inhibitors.empty() ||
                                       (t->inhibitors.size() == 1 && *t->inhibitors.begin() == initiator);
                if (t->owner == 0 && t->state != MCS_TOKEN_GIVING && only_self) {
                    t->owner = initiator;
                    t->state = MCS_TOKEN_GRABBED;
                    result = 0;
                } else {
                    result = MCS::RESULT_TOKEN_NOT_AVAILABLE;
                }
                // A record the request created and left free does not stay.
                if (t->state == MCS_TOKEN_FREE)
                    RemoveToken_Nolock(token);
            }
            // Filled from the request's values and not from t, which may have been deleted just
            // above.
            grab_cf.SetInitiator(initiator);
            grab_cf.SetToken(token);
            grab_cf.SetResult(result);
            answer = &grab_cf;
            to_sender = sender;
            break;
        }
        case MCS_Domain_Pdu::TIRQ: {
            MCS_Token* t = GetToken_Nolock(token, 1);
            int result = MCS::RESULT_TOO_MANY_TOKENS;
            if (t) {
                if (t->state == MCS_TOKEN_FREE || t->state == MCS_TOKEN_INHIBITED) {
                    // The inhibitors form a set, so a user that inhibits twice is stored once and
                    // is confirmed with 0 both times. One release then undoes it.
                    t->inhibitors.insert(initiator);
                    t->state = MCS_TOKEN_INHIBITED;
                    result = 0;
                } else {
                    result = MCS::RESULT_TOKEN_NOT_AVAILABLE;
                }
            }
            inhibit_cf.SetInitiator(initiator);
            inhibit_cf.SetToken(token);
            inhibit_cf.SetResult(result);
            answer = &inhibit_cf;
            to_sender = sender;
            break;
        }
        case MCS_Domain_Pdu::TVRQ: {
            const uint32_t recipient = static_cast<const MCS_Domain_Pdu_TVrq*>(pdu)->GetRecipient();
            MCS_Token* t = GetToken_Nolock(token, 0);
            int result = MCS::RESULT_TOKEN_NOT_POSSESSED;
            // Only the holder of a grabbed token can offer it, and only one offer can be open: a
            // second give finds the state already giving and is refused.
            if (t && t->owner == initiator && t->state == MCS_TOKEN_GRABBED) {
                t->recipient = recipient;
                t->state = MCS_TOKEN_GIVING;
                result = 0;
            }
            if (result != 0) {
                give_cf.SetInitiator(initiator);
                give_cf.SetToken(token);
                give_cf.SetResult(result);
                answer = &give_cf;
                to_sender = sender;
            } else {
                // On success the giver hears nothing yet. Its confirm follows when the recipient
                // responds, when the recipient's node is lost, or below when the recipient has no
                // port.
                give_in.SetInitiator(initiator);
                give_in.SetToken(token);
                give_in.SetRecipient(recipient);
                answer = &give_in;
                route = recipient;
            }
            break;
        }
        case MCS_Domain_Pdu::TVRS: {
            const int result = static_cast<const MCS_Domain_Pdu_TVrs*>(pdu)->GetResult();
            MCS_Token* t = GetToken_Nolock(token, 0);
            // A response counts only from the user the token was offered to, and only while the
            // offer is open. Anything else, such as a late response, leaves answer null and is
            // dropped.
            if (t && t->state == MCS_TOKEN_GIVING && t->recipient == initiator) {
                // Saved before owner is overwritten, because the confirm has to reach the old
                // holder even when the token has moved on.
                const uint32_t giver = t->owner;
                if (result == 0)
                    t->owner = initiator;
                t->state = MCS_TOKEN_GRABBED;
                t->recipient = 0;
                give_cf.SetInitiator(giver);
                give_cf.SetToken(token);
                give_cf.SetResult(result);
                answer = &give_cf;
                route = giver;
            }
            break;
        }
        case MCS_Domain_Pdu::TPRQ: {
            MCS_Token* t = GetToken_Nolock(token, 0);
            if (!t) {
                // A plea has no confirm, so the requester is not told that the token is unknown or
                // has no owner. An inhibited token has no owner to ask and is passed over
                // silently.
                T_LOGE("Token(%d) not found!", int(token));
            } else if (t->owner != 0) {
                please_in.SetInitiator(initiator);
                please_in.SetToken(token);
                please_in.SetOwner(t->owner);
                answer = &please_in;
                route = t->owner;
            }
            break;
        }
        case MCS_Domain_Pdu::TRRQ: {
            MCS_Token* t = GetToken_Nolock(token, 0);
            int result = MCS::RESULT_TOKEN_NOT_AVAILABLE;
            if (t) {
                result = MCS::RESULT_TOKEN_NOT_POSSESSED;
                // A token being given away matches neither branch, so its giver cannot release it
                // until the offer is settled and gets the not-possessed result.
                if (t->state == MCS_TOKEN_GRABBED && t->owner == initiator) {
                    t->owner = 0;
                    t->state = MCS_TOKEN_FREE;
                    result = 0;
                } else if (t->state == MCS_TOKEN_INHIBITED && t->inhibitors.erase(initiator)) {
                    if (t->inhibitors.empty())
                        t->state = MCS_TOKEN_FREE;
                    result = 0;
                }
                if (t->state == MCS_TOKEN_FREE)
                    RemoveToken_Nolock(token);
            }
            release_cf.SetInitiator(initiator);
            release_cf.SetToken(token);
            release_cf.SetResult(result);
            answer = &release_cf;
            route = initiator;
            break;
        }
        // Reads the table without changing it. A missing record and a free one both report not in
        // use.
        case MCS_Domain_Pdu::TTRQ: {
            MCS_Token* t = GetToken_Nolock(token, 0);
            int status = MCS::TOKEN_NOT_IN_USE;
            if (t) {
                switch (t->state) {
                case MCS_TOKEN_GRABBED:
                    status = t->owner == initiator ? MCS::TOKEN_SELF_GRABBED : MCS::TOKEN_OTHER_GRABBED;
                    break;
                case MCS_TOKEN_INHIBITED:
                    status = t->inhibitors.count(initiator) ? MCS::TOKEN_SELF_INHIBITED : MCS::TOKEN_OTHER_INHIBITED;
                    break;
                case MCS_TOKEN_GIVING:
                    status = t->owner == initiator       ? MCS::TOKEN_SELF_GIVING
                             : t->recipient == initiator ? MCS::TOKEN_SELF_RECIPIENT
                                                         : MCS::TOKEN_OTHER_GIVING;
                    break;
                default:
                    break;
                }
            }
            test_cf.SetInitiator(initiator);
            test_cf.SetToken(token);
            test_cf.SetStatus(status);
            answer = &test_cf;
            route = initiator;
            break;
        }
        default:
            return 0;
        }
    }
    // Reached with no answer after a plea that found no owner or a give response that matched no
    // open offer.
    if (!answer)
        return 0;
    if (to_sender)
        return to_sender->PumpData(answer, 0);
    if (type == MCS_Domain_Pdu::TVRQ) {
        // The recipient's port is looked up here instead of through SendToUser, so that a missing
        // one can be noticed and the offer undone.
        rp<MCS_Port> port(RefSubPort(route));
        if (!port) {
            // Nobody to give it to: the giver keeps it and hears so.
            {
                // The lock was released in between, so the record may have been settled or
                // deleted. It is looked up again and changed only if this giver's offer is still
                // open.
                TAutoLock guard(m_token_lock);
                MCS_Token* t = GetToken_Nolock(token, 0);
                if (t && t->state == MCS_TOKEN_GIVING && t->owner == initiator) {
                    t->state = MCS_TOKEN_GRABBED;
                    t->recipient = 0;
                }
            }
            give_cf.SetInitiator(initiator);
            give_cf.SetToken(token);
            give_cf.SetResult(MCS::RESULT_TOKEN_NOT_AVAILABLE);
            return sender->PumpData(&give_cf, 0);
        }
        return port->PumpData(answer, 0);
    }
    return SendToUser(route, answer, 0);
}

// Picks the user an answer is meant for: a give indication goes to the recipient, a plea to the
// owner, and the rest to the initiator of the request.
int MCS_Domain::handle_token_answer(MCS_Port*, const MCS_Domain_Pdu* pdu)
{
    uint32_t to;
    switch (pdu->GetChoice()) {
    case MCS_Domain_Pdu::TVIN:
        to = static_cast<const MCS_Domain_Pdu_TVin*>(pdu)->GetRecipient();
        break;
    case MCS_Domain_Pdu::TPIN:
        to = static_cast<const MCS_Domain_Pdu_TPin*>(pdu)->GetOwner();
        break;
    default:
        to = static_cast<const MCS_Domain_Pdu_TGrq*>(pdu)->GetInitiator();
        break;
    }
    return SendToUser(to, pdu, 0);
}
