// Token operations on the top node as scripts: (who, operation) -> what
// each user hears, including gives whose recipient is lost or unreachable
// and holders whose node goes.
#include <gtest/gtest.h>

#include "MCS_Connection.h"
#include "MCS_Domain.h"
#include "MCS_Provider.h"
#include "t120/t122/mcs_fakes.h"

using namespace mcs_test;

namespace {

// Drives the token calls of a top-node provider and compares the exact lines heard by two local
// users, a and b, who share the domain "conf". Requests from other nodes are simulated by encoding
// PDUs and feeding them to the sink of a fake transport, and a lost node by a disconnect
// indication on that sink. Answers to local users collect in their UserSinks as text such as "grab
// 5 0", which Take() hands over and empties, so each check sees just what came since the last one.
// Every test starts from a fresh provider and domain.
constexpr uint32_t TOP = MCS::TOP_MCU_ID;

enum Op { GRAB, INHIBIT, GIVE, RESPOND, PLEASE, RELEASE, TEST };

class TokenFixture : public ::testing::Test {
protected:
    // Attach order fixes the user ids the tests rely on: a gets TOP | 1 and b gets TOP | 2.
    void SetUp() override
    {
        ASSERT_EQ(0, create_mcs_provider(&sap, &sink, nullptr));
        sink.sap = sap;
        provider = static_cast<MCS_Provider*>(sap);
        domain = provider->RefDomain("conf", 1);
        ASSERT_EQ(0, sap->user_attach_request("conf", &a, &as));
        ASSERT_EQ(0, sap->user_attach_request("conf", &b, &bs));
    }
    void TearDown() override
    {
        a->user_detach_request();
        b->user_detach_request();
        // The fixture's own domain reference goes before the provider is destroyed, and the fake
        // transports are deleted only afterwards, so they outlive the provider that was given
        // them.
        domain = nullptr;
        sap->destroy();
        for (FakeTransport* t : transports)
            delete t;
    }

    FakeTransport* Accept(uint32_t node_type)
    {
        FakeTransport* t = new FakeTransport;
        transports.push_back(t);
        AcceptOn(provider, t, "conf", node_type);
        return t;
    }

    // arg is the recipient's user id for GIVE and the result code for RESPOND, where 0 accepts;
    // the other operations ignore it.
    static int Run(MCS_User_SAP* u, Op op, uint32_t token, uint32_t arg)
    {
        switch (op) {
        case GRAB:
            return u->token_grab_request(token);
        case INHIBIT:
            return u->token_inhibit_request(token);
        case GIVE:
            return u->token_give_request(token, arg);
        case RESPOND:
            return u->token_give_response(token, int(arg));
        case PLEASE:
            return u->token_please_request(token);
        case RELEASE:
            return u->token_release_request(token);
        case TEST:
            return u->token_test_request(token);
        }
        return -1;
    }

    ProviderSink sink;
    MCS_Provider_SAP* sap = nullptr;
    MCS_Provider* provider = nullptr;
    rp<MCS_Domain> domain;
    UserSink as, bs;
    MCS_User_SAP* a = nullptr;
    MCS_User_SAP* b = nullptr;
    std::vector<FakeTransport*> transports;
};

TEST_F(TokenFixture, ScriptOfTwoUsersOnTheTop)
{
    // One request and the complete output expected from it; an empty list asserts that this user
    // hears nothing.
    struct Step {
        char who;
        Op op;
        uint32_t token;
        uint32_t arg;
        std::vector<std::string> a_hears, b_hears;
    };
    // These must equal the ids assigned in SetUp, since the expected lines spell them in hex: TOP
    // | 1 appears as 100001.
    const uint32_t A = TOP | 1, B = TOP | 2;
    // Steps build on the state left by earlier ones, so inserting or reordering one changes later
    // answers. Test results read 0 free, 1 grabbed by the asker, 2 grabbed by another, 3 inhibited
    // by the asker, 5 being given to the asker, 6 being given away by the asker. Token 7 shows the
    // inhibit rule: A's grab fails with 9 while B also inhibits it, then succeeds once A is the
    // sole inhibitor. For a release, 10 means the token is in use but not the caller's to release,
    // and 9 that nobody has it.
    const std::vector<Step> script = {
        {'A', GRAB, 5, 0, {"grab 5 0"}, {}},
        {'B', GRAB, 5, 0, {}, {"grab 5 9"}},
        {'A', GRAB, 5, 0, {"grab 5 9"}, {}},
        {'A', TEST, 5, 0, {"test 5 1"}, {}},
        {'B', TEST, 5, 0, {}, {"test 5 2"}},
        {'A', INHIBIT, 7, 0, {"inhibit 7 0"}, {}},
        {'B', INHIBIT, 7, 0, {}, {"inhibit 7 0"}},
        {'A', GRAB, 7, 0, {"grab 7 9"}, {}},
        {'B', TEST, 7, 0, {}, {"test 7 3"}},
        {'B', RELEASE, 7, 0, {}, {"release 7 0"}},
        {'A', GRAB, 7, 0, {"grab 7 0"}, {}},
        {'A', TEST, 7, 0, {"test 7 1"}, {}},
        {'B', INHIBIT, 7, 0, {}, {"inhibit 7 9"}},  // a grab is never shared
        {'A', GIVE, 9, B, {"givecf 9 10"}, {}},     // not held
        {'A', GIVE, 5, B, {}, {"givein 5 100001"}},
        {'A', TEST, 5, 0, {"test 5 6"}, {}},
        {'B', TEST, 5, 0, {}, {"test 5 5"}},
        {'A', RELEASE, 5, 0, {"release 5 10"}, {}},  // being given
        {'B', RESPOND, 5, 0, {"givecf 5 0"}, {}},
        {'B', TEST, 5, 0, {}, {"test 5 1"}},
        {'B', GIVE, 5, A, {"givein 5 100002"}, {}},
        {'A', RESPOND, 5, 13, {}, {"givecf 5 13"}},  // refused: B keeps it
        {'B', TEST, 5, 0, {}, {"test 5 1"}},
        {'A', RESPOND, 5, 0, {}, {}},  // no give under way
        {'A', PLEASE, 5, 0, {}, {"please 5 100001"}},
        {'A', INHIBIT, 8, 0, {"inhibit 8 0"}, {}},
        {'B', PLEASE, 8, 0, {}, {}},  // inhibitors are not asked
        {'A', RELEASE, 5, 0, {"release 5 10"}, {}},
        {'A', RELEASE, 99, 0, {"release 99 9"}, {}},
        {'B', RELEASE, 5, 0, {}, {"release 5 0"}},
        {'A', TEST, 5, 0, {"test 5 0"}, {}},
        {'A', RELEASE, 8, 0, {"release 8 0"}, {}},
        {'A', RELEASE, 7, 0, {"release 7 0"}, {}},
    };
    int n = 0;
    for (const Step& s : script) {
        // Counts from 0, so "step 0" is A's first grab.
        SCOPED_TRACE("step " + std::to_string(n++));
        // Every answer reaches the sink inside the request call.
        EXPECT_EQ(0, Run(s.who == 'A' ? a : b, s.op, s.token, s.arg));
        // Both sinks are drained after each step, so a stray message fails at the step that caused
        // it.
        EXPECT_EQ(s.a_hears, as.Take());
        EXPECT_EQ(s.b_hears, bs.Take());
    }
    // Free tokens leave no record; failed requests made none.
    EXPECT_EQ(0, domain->GetTokenCount());
}

TEST_F(TokenFixture, AGiveThatCannotCompleteReturnsTheTokenToTheGiver)
{
    FakeTransport* c = Accept(MCS::NODE_TYPE_TERMINAL);
    // Nothing here attaches a user C: the node part of the id is enough for the top to route the
    // give to c's connection.
    const uint32_t C = c->ResponseNodeId() | 1;
    a->token_grab_request(11);
    as.Take();
    // A recipient nobody can reach: refused at once, A keeps the token.
    a->token_give_request(11, TOP | 0x51);
    // The answer comes with no response from anyone, and the test below returning 1 rather than 6
    // shows that no give was left pending.
    EXPECT_EQ(std::vector<std::string>{"givecf 11 9"}, as.Take());
    a->token_test_request(11);
    EXPECT_EQ(std::vector<std::string>{"test 11 1"}, as.Take());

    // A recipient lost while the give is under way.
    a->token_give_request(11, C);
    EXPECT_EQ(std::vector<int>{MCS_Domain_Pdu::TVIN}, c->SentTypes());
    c->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
    EXPECT_EQ(std::vector<std::string>{"givecf 11 9"}, as.Take());
    a->token_release_request(11);
    // Result 0 proves A is the plain holder again; with the give still pending this would be 10,
    // as in the script.
    EXPECT_EQ(std::vector<std::string>{"release 11 0"}, as.Take());
    b->token_grab_request(11);
    EXPECT_EQ(std::vector<std::string>{"grab 11 0"}, bs.Take());

    // A giver lost while giving: the token is free again.
    FakeTransport* d = Accept(MCS::NODE_TYPE_TERMINAL);
    const uint32_t D = d->ResponseNodeId() | 1;
    // D lives on the far side of the fake transport, so its grab and give are encoded by hand and
    // delivered as received data.
    MCS_Domain_Pdu_TGrq grab;
    grab.SetInitiator(D);
    grab.SetToken(12);
    rp<TBuffer> g(grab.EncodeX());
    d->sink->on_ts_data_indication(g);
    MCS_Domain_Pdu_TVrq give;
    give.SetInitiator(D);
    give.SetToken(12);
    give.SetRecipient(TOP | 1);
    rp<TBuffer> v(give.EncodeX());
    d->sink->on_ts_data_indication(v);
    EXPECT_EQ(std::vector<std::string>{"givein 12 " + UserSink::Hex(D)}, as.Take());
    d->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
    a->token_grab_request(12);
    // Nothing drained the sink since the disconnect, so this exact match also shows that D's loss
    // itself sent A no message.
    EXPECT_EQ(std::vector<std::string>{"grab 12 0"}, as.Take());
}

TEST_F(TokenFixture, AHoldersServerLostFreesItsOwnUsersTokens)
{
    FakeTransport* s = Accept(MCS::NODE_TYPE_SERVER);
    const uint32_t server = s->ResponseNodeId();
    // All three ids carry the server's node prefix, but 0x21 has a terminal part too: it is user 1
    // on terminal 2 below the server. Losing the server must therefore free tokens of its whole
    // subtree, grabbed and inhibited alike.
    const struct {
        uint32_t user;
        uint32_t token;
        bool inhibit;
    } held[] = {{server | 1, 20, false}, {server | 0x21, 21, false}, {server | 2, 22, true}};
    for (const auto& h : held) {
        MCS_Domain_Pdu_TGrq grab;
        MCS_Domain_Pdu_TIrq inhibit;
        // The reference binds to one of the two objects without copying, so EncodeX runs on the
        // real request type.
        MCS_Domain_Pdu_TGrq& rq = h.inhibit ? static_cast<MCS_Domain_Pdu_TGrq&>(inhibit) : grab;
        rq.SetInitiator(h.user);
        rq.SetToken(h.token);
        rp<TBuffer> buf(rq.EncodeX());
        s->sink->on_ts_data_indication(buf);
    }
    EXPECT_EQ(3, domain->GetTokenCount());
    a->token_test_request(20);
    a->token_test_request(22);
    // 2 is grabbed by another user and 4 is inhibited by another user.
    EXPECT_EQ((std::vector<std::string>{"test 20 2", "test 22 4"}), as.Take());
    s->sink->on_ts_disconnect_indication(T120_REASON_PROTOCOL_ERROR);
    EXPECT_EQ(0, domain->GetTokenCount());
    for (uint32_t t : {20u, 21u, 22u})
        a->token_grab_request(t);
    // A leftover inhibitor on 22 would make its grab fail with 9, just as a leftover holder would
    // on 20 or 21.
    EXPECT_EQ((std::vector<std::string>{"grab 20 0", "grab 21 0", "grab 22 0"}), as.Take());
    for (uint32_t t : {20u, 21u, 22u})
        a->token_release_request(t);
}

TEST_F(TokenFixture, RequestsFromBelowAreAnsweredOnTheirConnection)
{
    FakeTransport* c = Accept(MCS::NODE_TYPE_TERMINAL);
    const uint32_t C = c->ResponseNodeId() | 3;
    // A holds token 30 throughout; none of C's requests can take it away, so the please at the end
    // of the table still finds a holder.
    a->token_grab_request(30);
    as.Take();
    const struct {
        MCS_Domain_Pdu_TGrq* pdu;
        // PDU type expected back on C's connection, or -1 when the requester gets no reply. Only
        // the type is compared, not the result inside.
        int answer;
    } cases[] = {
        {new MCS_Domain_Pdu_TGrq, MCS_Domain_Pdu::TGCF},
        {new MCS_Domain_Pdu_TIrq, MCS_Domain_Pdu::TICF},
        {new MCS_Domain_Pdu_TTrq, MCS_Domain_Pdu::TTCF},
        {new MCS_Domain_Pdu_TRrq, MCS_Domain_Pdu::TRCF},
        {new MCS_Domain_Pdu_TPrq, -1},  // goes to the holder, A
    };
    for (const auto& k : cases) {
        // Takes ownership of the table's raw pointer, so each PDU is freed at the end of its pass.
        std::unique_ptr<MCS_Domain_Pdu_TGrq> pdu(k.pdu);
        pdu->SetInitiator(C);
        pdu->SetToken(30);
        rp<TBuffer> buf(pdu->EncodeX());
        // Forgets the previous answer, so SentTypes() holds only what this request caused.
        c->ClearSent();
        c->sink->on_ts_data_indication(buf);
        if (k.answer < 0)
            EXPECT_TRUE(c->SentTypes().empty());
        else
            EXPECT_EQ(std::vector<int>{k.answer}, c->SentTypes());
    }
    // A single line after all five requests also shows that the first four told the holder
    // nothing.
    EXPECT_EQ(std::vector<std::string>{"please 30 " + UserSink::Hex(C)}, as.Take());
    a->token_release_request(30);
}

} // namespace
