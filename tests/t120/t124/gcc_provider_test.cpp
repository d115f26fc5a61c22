// The provider and the conference core over a scripted MCS: create and join
// on the top node and on a server below it, admission, passwords and locks,
// requesters waiting for the parent, connection loss, reports and sender
// checks of the roster PDUs; the registry, conductorship, lock and
// parameters with their sender checks.
#include <gtest/gtest.h>

#include <functional>

#include "GCC_Provider.h"
#include "t120/t124/gcc_fakes.h"

using namespace gcc_test;

namespace {

// User ids here carry the server in the bits from 20 up, the terminal in bits 4 to 19 and the user
// in the low four. The expected strings print them in hex, so TOP_USER appears as 100001, the
// first user on the top server itself.
constexpr uint32_t TOP_USER = MCS::TOP_MCU_ID | 1;
// 2 << 20 is 0x200000, so the first user that the child's fake MCS hands out is CHILD_PREFIX | 1,
// or 0x200001.
constexpr uint32_t CHILD_PREFIX = 2u << 20;

// Makes a distinct non-null handle from a small number: Conn(1) is 0x1010 and Conn(99) is 0x1630.
// No object lives at these addresses, so they may be compared and passed around but not
// dereferenced.
void* Conn(int i)
{
    return reinterpret_cast<void*>(uintptr_t(0x1000 + 16 * i));
}

// Returns an encoded buffer whose reference belongs to the caller. Node::Indicate releases it
// after the call, so a buffer made here serves for one Indicate and must not be passed to a second
// one.
TBuffer* Ccrq(const char* name, const char* password, const char* user, uint32_t flags = 0,
              const char* note = "note")
{
    GCC_Connection_Pdu_CCrq pdu;
    pdu.SetConferenceName(name);
    pdu.SetConferencePassword(password);
    pdu.SetUserName(user);
    pdu.SetAdmissionNote(note);
    pdu.SetFlags(flags);
    return pdu.EncodeX();
}

TBuffer* Cjrq(const char* name, const char* password, const char* user)
{
    GCC_Connection_Pdu_CJrq pdu;
    pdu.SetConferenceName(name);
    pdu.SetConferencePassword(password);
    pdu.SetUserName(user);
    pdu.SetAdmissionNote("note");
    return pdu.EncodeX();
}

TBuffer* TBuffer_Query()
{
    GCC_Connection_Pdu_CQrq pdu;
    return pdu.EncodeX();
}

// One provider over a fake MCS: a top node, or a server below one.
struct Node {
    // A parent address alone makes the node a server below the top; a non-zero node_type is
    // written as an explicit setting, while zero leaves the parameter out so that the provider has
    // to work it out. Below the top the channel join is left pending, and a test that wants the
    // conference to run must call ConfirmJoin itself.
    explicit Node(bool below = false, uint32_t node_type = 0)
    {
        if (below) {
            params.strings["parent_host"] = "127.0.0.1";
            params.numbers["parent_port"] = 1503;
            mcs.user_prefix = CHILD_PREFIX;
            mcs.join_at_once = false;
        }
        if (node_type)
            params.numbers["node_type"] = node_type;
        provider = new GCC_Provider(&sink);
        EXPECT_EQ(0, provider->Initialize(&params, &mcs));
    }
    // The destructor body runs before the members are destroyed, so the provider can still reach
    // the fake MCS and the sink while it closes its conferences. Moving this into a member
    // declared before them would break that order.
    ~Node() { provider->destroy(); }

    // A set-up arriving over MCS in the domain named like the conference.
    void Indicate(void* conn, TBuffer* request, const char* domain)
    {
        // The request is lent to the provider for this call and released right after it. A
        // provider that keeps a requester waiting has to have taken what it needs from the buffer
        // by then.
        provider->on_mcs_connect_indication(conn, domain, request);
        request->ReleaseRef();
    }
    int ResultTo(void* conn)
    {
        // -999 stands for "not answered yet". Zero could not, because it is the result of success,
        // and the tests need to tell a waiting requester from an accepted one.
        const Response* r = mcs.ResponseTo(conn);
        return r ? r->result : -999;
    }
    // Decodes the user data of the answer and gives it out as the expected PDU class. Null covers
    // three cases: no answer, bytes that do not decode, and a PDU of another type. A test that
    // expects a PDU therefore asserts on the pointer first.
    template <class Pdu>
    std::unique_ptr<Pdu> AnswerTo(void* conn)
    {
        const Response* r = mcs.ResponseTo(conn);
        if (!r)
            return nullptr;
        // The type is tested while the first pointer still owns the PDU, so a mismatch is freed on
        // return. Ownership moves to the result after the dynamic_cast has succeeded, which makes
        // the static_cast valid.
        auto pdu = ReadBytes<GCC_Connection_Pdu>(r->bytes);
        if (!pdu || !dynamic_cast<Pdu*>(pdu.get()))
            return nullptr;
        return std::unique_ptr<Pdu>(static_cast<Pdu*>(pdu.release()));
    }
    // The parent's answer to this server's upward set-up.
    void ParentAnswers(const char* name, uint32_t type, int32_t result, const char* password = "")
    {
        TBuffer* b;
        // CCRS builds a create answer, and whatever other type is passed builds a join answer.
        // Both name TOP_USER as the parent's node and as the top node, the values a child must
        // later hand on to its own requesters.
        if (type == GCC_Connection_Pdu::CCRS) {
            GCC_Connection_Pdu_CCrs rs;
            rs.SetNodeId(TOP_USER);
            rs.SetTopNodeId(TOP_USER);
            rs.SetResult(result);
            b = rs.EncodeX();
        } else {
            GCC_Connection_Pdu_CJrs rs;
            rs.SetNodeId(TOP_USER);
            rs.SetTopNodeId(TOP_USER);
            rs.SetResult(result);
            // An empty password is left unset instead of being encoded as an empty one, so the
            // default argument means that the parent sent no password.
            if (password[0])
                rs.SetConferencePassword(password);
            b = rs.EncodeX();
        }
        // MCS passes a refusal as its code with a null connection.
        provider->on_mcs_connect_confirm(result ? nullptr : Conn(99), name, b, result);
        b->ReleaseRef();
    }
    bool Has(const char* name)
    {
        // RefConference hands out a reference, which rp gives back at the end of the scope. Asking
        // whether a conference exists therefore does not keep it alive for the checks that follow.
        rp<GCC_Conference> c(provider->RefConference(name));
        return c;
    }

    Params params;
    FakeMcs mcs;
    RecordingSink sink;
    // Set by the constructor and given back through destroy(), not delete. The tests call it
    // directly to play the part of MCS or of the local application.
    GCC_Provider* provider = nullptr;
};

TEST(GccProvider, CreationChecksItsArgumentsAndReadsTheNodeType)
{
    RecordingSink sink;
    GCC_Provider_SAP* out = reinterpret_cast<GCC_Provider_SAP*>(1);
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, create_gcc_provider(nullptr, &sink, nullptr));
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, create_gcc_provider(&out, nullptr, nullptr));

    Node top;
    EXPECT_TRUE(top.provider->IsTopNode());
    Node child(true);
    EXPECT_EQ(MCS::NODE_TYPE_SERVER, child.provider->GetNodeType());
    // The node has a parent configured and node_type set to the top. The explicit setting wins, so
    // it reports itself as a top node in spite of the parent address.
    Node child_as_top(true, MCS::NODE_TYPE_TOP);
    EXPECT_TRUE(child_as_top.provider->IsTopNode());
}

// Requests at the top node, each against a conference "Room" (password
// "pw") made by a first client, as (request, what is set up) -> (answer,
// admission calls, conference still there).
TEST(GccProvider, RequestsAtTheTopNode)
{
    // One request against a fresh node. A null setup means nothing to prepare. The admission count
    // shows how far a request got: 2 means that the second caller was put to the application, 1
    // that it was turned away or answered before that.
    struct Case {
        const char* name;
        std::function<void(Node&)> setup;
        std::function<TBuffer*()> request;
        const char* domain;
        int result;
        size_t admissions; // including the first client's
        const char* password_seen; // of a join response; null: not a join
    };
    // The domain passed with each request is the name MCS knows. It has to match the conference
    // named in the PDU, so "Room" arriving in the domain "Elsewhere" is an invalid argument and no
    // admission is asked. The locked case sends a wrong password on purpose: getting
    // GCC_RESULT_LOCKED shows which test comes first.
    const std::vector<Case> cases = {
        {"create of a taken name in another case", nullptr, [] { return Ccrq("ROOM", "", "b"); }, "ROOM",
         T120_RESULT_EXISTS, 2, nullptr},
        {"join, good password", nullptr, [] { return Cjrq("Room", "pw", "b"); }, "Room", 0, 2, "pw"},
        {"join in another case", nullptr, [] { return Cjrq("room", "pw", "b"); }, "room", 0, 2, "pw"},
        {"join, bad password", nullptr, [] { return Cjrq("Room", "nope", "b"); }, "Room", GCC_RESULT_BAD_PASSWORD,
         2, ""},
        {"join, locked (tested first)",
         [](Node& n) {
             rp<GCC_Conference> c(n.provider->RefConference("Room"));
             c->SetLocked(1);
         },
         [] { return Cjrq("Room", "nope", "b"); }, "Room", GCC_RESULT_LOCKED, 2, ""},
        {"join of a missing conference, no admission asked", nullptr, [] { return Cjrq("Other", "", "b"); },
         "Other", T120_RESULT_NOT_FOUND, 1, nullptr},
        {"join refused by the admission",
         [](Node& n) { n.sink.refuse["b"] = 30005; }, [] { return Cjrq("Room", "pw", "b"); }, "Room", 30005, 2,
         nullptr},
        {"create refused by the admission",
         [](Node& n) { n.sink.refuse["b"] = 30005; }, [] { return Ccrq("New", "", "b"); }, "New", 30005, 2,
         nullptr},
        {"query", nullptr, [] { return TBuffer_Query(); }, "Room", 0, 1, nullptr},
        {"a conference other than the MCS domain", nullptr, [] { return Cjrq("Room", "pw", "b"); }, "Elsewhere",
         T120_RESULT_INVALID_ARGUMENT, 1, nullptr},
        {"nameless", nullptr, [] { return Cjrq("", "", "b"); }, "", T120_RESULT_INVALID_ARGUMENT, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node top;
        // This first create accounts for one admission in each expected count. Its password "pw"
        // is the one the later joins are measured against.
        top.Indicate(Conn(1), Ccrq("Room", "pw", "a"), "Room");
        ASSERT_EQ(0, top.ResultTo(Conn(1)));
        if (c.setup)
            c.setup(top);
        top.Indicate(Conn(2), c.request(), c.domain);
        EXPECT_EQ(c.result, top.ResultTo(Conn(2)));
        EXPECT_EQ(c.admissions, top.sink.admissions.size());
        EXPECT_TRUE(top.Has("Room"));
        // Matters for the create that the admission refuses: asking the application must not leave
        // a conference called "New" behind.
        EXPECT_FALSE(top.Has("New"));
        // A wrong password or a lock is answered with a full join response holding the result and
        // an empty password, while a refusal by the admission has no PDU to decode. That is why
        // the join refused with 30005 has a null here and not an empty string.
        if (c.password_seen) {
            auto rs = top.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(2));
            ASSERT_TRUE(rs);
            EXPECT_EQ(c.result, rs->GetResult());
            const T120_OctetString& p = rs->GetConferencePassword();
            // A password that is not text is turned into an empty string before comparing, so an
            // unset password and an empty one count as the same outcome.
            EXPECT_EQ(std::string(c.password_seen), p.IsText() ? std::string(p) : std::string());
        }
        if (c.result == 30005) {
            EXPECT_TRUE(top.mcs.ResponseTo(Conn(2))->bytes.empty()) << "a refusal carries no user data";
        }
    }
}

TEST(GccProvider, ACreateAtTheTopRunsAtOnceAndTheFirstAnswerNamesTheNewUser)
{
    Node top;
    TBuffer* own = NewBuffer("admitted");
    top.sink.replace["a"] = own;
    // The fake MCS of a top node completes the channel join at once, so the whole create has run
    // when this call returns. No ConfirmJoin is needed before looking at the answer.
    top.Indicate(Conn(1), Ccrq("Room", "", "a"), "Room");
    ASSERT_EQ(1u, top.sink.admissions.size());
    const Admission& a = top.sink.admissions[0];
    EXPECT_EQ(1, a.create);
    EXPECT_EQ("Room", a.name);
    EXPECT_EQ("note", a.note);
    EXPECT_EQ(7, a.flag);
    EXPECT_EQ(16, a.address_length);
    auto rs = top.AnswerTo<GCC_Connection_Pdu_CCrs>(Conn(1));
    ASSERT_TRUE(rs);
    EXPECT_EQ(0, rs->GetResult());
    // The answer carries the conference user that the create has just attached. On the top node
    // that user is also the top node id, hence TOP_USER in both fields.
    EXPECT_EQ(TOP_USER, rs->GetNodeId());
    EXPECT_EQ(TOP_USER, rs->GetTopNodeId());
    // The sink swapped the caller's user data for its own buffer during admission, and the answer
    // returns that buffer. This shows that the replacement outlives the admission call.
    EXPECT_EQ("admitted", Bytes(rs->GetUserData()));
    ASSERT_EQ(1u, top.sink.confirms.size());
    EXPECT_EQ(1, top.sink.confirms[0].create);
    EXPECT_EQ(0, top.sink.confirms[0].result);
    rp<GCC_Conference> c(top.provider->RefConference("Room"));
    EXPECT_EQ(GCC_CONF_RUNNING, c->GetStatus());
}

TEST(GccProvider, ARefusedChannelJoinFailsTheCreate)
{
    Node top;
    // The user can attach but its channel join is refused. The requester must get the MCS code
    // unchanged, the half-made conference must go and its user must be detached. No create confirm
    // reaches the application in this case, unlike the same failure below the top.
    top.mcs.join_result = MCS::RESULT_TOO_MANY_USERS;
    top.Indicate(Conn(1), Ccrq("Room", "", "a"), "Room");
    EXPECT_EQ(MCS::RESULT_TOO_MANY_USERS, top.ResultTo(Conn(1)));
    EXPECT_FALSE(top.Has("Room"));
    EXPECT_TRUE(top.mcs.User(0)->detached);
    EXPECT_TRUE(top.sink.confirms.empty());
}

TEST(GccProvider, TheTopFlagCountsOnlyFromTheLocalApplication)
{
    Node child(true);
    child.Indicate(Conn(1), Ccrq("Room", "", "a", GCC_Connection_Pdu_CCrq::FLAG_TOP), "Room");
    // One connect and no attached user mean that the child is waiting for its parent. Had it
    // obeyed the flag, it would have made the conference itself, as the second half of the test
    // does.
    EXPECT_EQ(1u, child.mcs.connects.size()) << "a client's top flag is passed upward, not obeyed";
    EXPECT_TRUE(child.mcs.users.empty());

    Node other(true);
    // The sixth initialiser is the flags, followed by the registry count and the registry pointer.
    // With FLAG_TOP coming from the local application, the child creates the conference itself and
    // opens no connection to its parent.
    Conference_Create_Data d{"Local", "", "app", "", {nullptr, 0}, GCC_Connection_Pdu_CCrq::FLAG_TOP, 0, nullptr,
                             nullptr, nullptr};
    EXPECT_EQ(0, other.provider->conference_create_request(&d));
    EXPECT_TRUE(other.mcs.connects.empty());
    ASSERT_EQ(1u, other.mcs.users.size());
    // A node made with a parent leaves the join pending even when it acts as the top for this
    // conference. The confirm to the application comes only after this step.
    other.mcs.User(0)->ConfirmJoin(0);
    EXPECT_EQ(1u, other.sink.confirms.size());
}

// A server below the top: the first request goes up, later ones wait, and
// each is answered with its own verdict when the parent has answered.
TEST(GccProvider, WaitingRequestersAreEachCheckedWhenTheParentAccepts)
{
    Node child(true);
    // The first request starts the upward set-up and stays unanswered. It is passed on as a
    // create, and its password "pw" is what the later joins are checked against, since the
    // parent's create answer below brings none.
    child.Indicate(Conn(1), Ccrq("Room", "pw", "a"), "Room");
    EXPECT_EQ(-999, child.ResultTo(Conn(1)));
    ASSERT_EQ(1u, child.mcs.connects.size());
    auto up = ReadBytes<GCC_Connection_Pdu>(child.mcs.connects[0].user_data);
    ASSERT_TRUE(up);
    EXPECT_EQ(uint32_t(GCC_Connection_Pdu::CCRQ), up->GetChoice());

    TBuffer* own = NewBuffer("child-admitted");
    child.sink.replace["b"] = own;
    // Both joins arrive while the conference is still being set up. They are admitted here at once
    // but queued, whether the password is right or wrong. The wrong one is not turned away early.
    child.Indicate(Conn(2), Cjrq("Room", "pw", "b"), "Room");
    child.Indicate(Conn(3), Cjrq("Room", "wrong", "c"), "Room");
    EXPECT_EQ(1u, child.mcs.connects.size()) << "nothing more goes up";
    EXPECT_EQ(3u, child.sink.admissions.size()) << "each caller is admitted by the first server it reaches";
    EXPECT_TRUE(child.mcs.responses.empty());

    // The parent's acceptance makes the child attach its conference user, and ConfirmJoin then
    // releases the queued answers. Answering between the two steps would be too early, as the join
    // can still fail and every waiting requester would then need a refusal.
    child.ParentAnswers("Room", GCC_Connection_Pdu::CCRS, 0);
    ASSERT_EQ(1u, child.mcs.users.size());
    EXPECT_TRUE(child.mcs.responses.empty()) << "answers wait for the channel-0 join";
    child.mcs.User(0)->ConfirmJoin(0);

    EXPECT_EQ(0, child.ResultTo(Conn(1)));
    EXPECT_EQ(0, child.ResultTo(Conn(2)));
    // The parent accepted, so this refusal is the child's own verdict on the third caller. One bad
    // password does not affect the two callers queued with it.
    EXPECT_EQ(GCC_RESULT_BAD_PASSWORD, child.ResultTo(Conn(3)));
    auto b = child.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(2));
    ASSERT_TRUE(b);
    // A join answer names the server that gave it and the top node separately. Here these are
    // 0x200001 for the child's user and 0x100001 for the top's.
    EXPECT_EQ(CHILD_PREFIX | 1, b->GetNodeId());
    EXPECT_EQ(TOP_USER, b->GetTopNodeId());
    EXPECT_EQ("child-admitted", Bytes(b->GetUserData()));
    EXPECT_EQ(std::string("pw"), std::string(b->GetConferencePassword()));
    auto c = child.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(3));
    ASSERT_TRUE(c);
    EXPECT_EQ(0u, c->GetConferencePassword().Size()) << "a refused join learns no password";
    // Three requesters were answered, but the application gets a single confirm, because one
    // conference was set up. It is marked as a create after the request that started it.
    ASSERT_EQ(1u, child.sink.confirms.size());
    EXPECT_EQ(1, child.sink.confirms[0].create);
    EXPECT_EQ(TOP_USER, child.sink.confirms[0].top);

    // The refused caller's connection going changes nothing.
    child.provider->on_mcs_disconnect_indication(Conn(3), "Room", T120_REASON_DISCONNECTED);
    // Conn(3) was refused and so does not count among the connections that keep the conference
    // alive. Its going must neither end the conference nor be reported.
    EXPECT_TRUE(child.Has("Room"));
    EXPECT_TRUE(child.sink.terminated.empty());
}

TEST(GccProvider, WaitingRequestersGetTheParentsRefusal)
{
    // The casts give the braced list one element type, which the loop needs to deduce it. The
    // three values cover an admission code, a GCC result and a plain negative error, and each must
    // come down unchanged.
    for (int32_t refusal : {30005, int32_t(GCC_RESULT_BAD_PASSWORD), -1}) {
        SCOPED_TRACE(refusal);
        Node child(true);
        child.Indicate(Conn(1), Cjrq("Room", "x", "a"), "Room");
        child.Indicate(Conn(2), Cjrq("Room", "x", "b"), "Room");
        child.ParentAnswers("Room", GCC_Connection_Pdu::CJRS, refusal);
        EXPECT_EQ(refusal, child.ResultTo(Conn(1)));
        EXPECT_EQ(refusal, child.ResultTo(Conn(2)));
        EXPECT_FALSE(child.Has("Room"));
        // Two callers were refused, yet the application hears of one failed set-up. No user was
        // attached, because that step follows the parent's acceptance.
        ASSERT_EQ(1u, child.sink.confirms.size());
        EXPECT_EQ(refusal, child.sink.confirms[0].result);
        EXPECT_TRUE(child.mcs.users.empty());
    }
}

TEST(GccProvider, ARefusedChannelJoinBelowFailsTheWaitingRequesters)
{
    Node child(true);
    child.Indicate(Conn(1), Cjrq("Room", "", "a"), "Room");
    child.ParentAnswers("Room", GCC_Connection_Pdu::CJRS, 0);
    // The parent has accepted, and the failure comes at the last step, the channel join. The
    // waiting caller gets the MCS code instead of the parent's zero, and the user already attached
    // has to be detached again.
    child.mcs.User(0)->ConfirmJoin(MCS::RESULT_TOO_MANY_USERS);
    EXPECT_EQ(MCS::RESULT_TOO_MANY_USERS, child.ResultTo(Conn(1)));
    EXPECT_FALSE(child.Has("Room"));
    ASSERT_EQ(1u, child.sink.confirms.size());
    EXPECT_EQ(MCS::RESULT_TOO_MANY_USERS, child.sink.confirms[0].result);
    EXPECT_TRUE(child.mcs.User(0)->detached);
}

TEST(GccProvider, AJoinWhoseUpwardConnectFailsIsAnsweredAtOnce)
{
    Node child(true);
    // The upward connect fails inside the call, so no confirm will follow from MCS. The requester
    // has to be answered here, or it would wait without end.
    child.mcs.connect_result = T120_RESULT_IO_ERROR;
    child.Indicate(Conn(1), Cjrq("Room", "", "a"), "Room");
    EXPECT_EQ(T120_RESULT_IO_ERROR, child.ResultTo(Conn(1)));
    EXPECT_FALSE(child.Has("Room"));
}

TEST(GccProvider, ClosingAnswersWaitingRequestersWith101)
{
    Node child(true);
    child.Indicate(Conn(1), Cjrq("Room", "", "a"), "Room");
    child.Indicate(Conn(2), Cjrq("Room", "", "b"), "Room");
    // Holding a reference keeps the conference object valid while Close() drops it from the
    // provider. Nothing has come from the parent yet, so both callers are still waiting at this
    // point.
    rp<GCC_Conference> c(child.provider->RefConference("Room"));
    c->Close();
    for (int i : {1, 2}) {
        EXPECT_EQ(GCC_RESULT_CLOSE_CONFERENCE, child.ResultTo(Conn(i)));
        // Closing answers with a complete join response that holds the result, not with a bare
        // code. Null user data and an empty buffer are both accepted as "no user data".
        auto rs = child.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(i));
        ASSERT_TRUE(rs);
        EXPECT_FALSE(rs->GetUserData() && rs->GetUserData()->Size());
    }
}

TEST(GccProvider, TheConferenceLivesAsLongAsItsConnections)
{
    Node top;
    top.Indicate(Conn(1), Ccrq("Room", "", "a"), "Room");
    top.Indicate(Conn(2), Cjrq("Room", "", "b"), "Room");
    // The creator leaves first and the conference goes on, since the second caller is still
    // connected. The unknown Conn(7) must not be counted as a departure. The conference ends when
    // Conn(2), the last one, goes.
    top.provider->on_mcs_disconnect_indication(Conn(1), "Room", T120_REASON_DISCONNECTED);
    top.provider->on_mcs_disconnect_indication(Conn(7), "Room", T120_REASON_DISCONNECTED);
    EXPECT_TRUE(top.Has("Room"));
    top.provider->on_mcs_disconnect_indication(Conn(2), "Room", T120_REASON_DISCONNECTED);
    EXPECT_FALSE(top.Has("Room"));
    ASSERT_EQ(1u, top.sink.terminated.size());
    EXPECT_EQ(GCC_REASON_TERMINATED, top.sink.terminated[0].second);
    EXPECT_TRUE(top.mcs.User(0)->detached);

    // Below: losing the parent ends it whatever is below.
    Node child(true);
    child.Indicate(Conn(1), Cjrq("Room", "", "a"), "Room");
    child.ParentAnswers("Room", GCC_Connection_Pdu::CJRS, 0);
    child.mcs.User(0)->ConfirmJoin(0);
    // The request only asks MCS to drop the upward connection, Conn(99), which ParentAnswers
    // supplied. The conference ends when MCS reports the loss, and the reason in that report is
    // what the application gets, although Conn(1) is still connected below.
    EXPECT_EQ(0, child.provider->conference_disconnect_request("Room"));
    ASSERT_EQ(1u, child.mcs.disconnects.size());
    EXPECT_EQ(Conn(99), child.mcs.disconnects[0].first);
    child.provider->on_mcs_disconnect_indication(Conn(99), "Room", T120_REASON_TIMEOUT);
    EXPECT_FALSE(child.Has("Room"));
    ASSERT_EQ(1u, child.sink.disconnected.size());
    EXPECT_EQ(T120_REASON_TIMEOUT, child.sink.disconnected[0].second);
}

TEST(GccProvider, DestroyClosesConferencesBeforeMcs)
{
    // Order cannot be seen after the event, so this fake records at the moment MCS is destroyed
    // whether the conference user had already been detached. With no user at all the flag stays
    // false and the test fails.
    struct Watch : FakeMcs {
        int destroy() override
        {
            detached_first = !users.empty() && users[0]->detached;
            return FakeMcs::destroy();
        }
        bool detached_first = false;
    };
    RecordingSink sink;
    Watch mcs;
    GCC_Provider* p = new GCC_Provider(&sink);
    // Null parameters are accepted and give a top node, on which the create below runs at once.
    // That is why the second identical create already finds the name taken.
    ASSERT_EQ(0, p->Initialize(nullptr, &mcs));
    Conference_Create_Data d{"Room", "", "app", "", {nullptr, 0}, 0, 0, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, p->conference_create_request(&d));
    EXPECT_EQ(T120_RESULT_EXISTS, p->conference_create_request(&d));
    p->destroy();
    EXPECT_TRUE(mcs.detached_first);
    EXPECT_EQ(1, mcs.destroyed);
}

struct Names : IConferenceReporter {
    int on_conference_report(int index, const char* name, const char*, const char*, TBuffer*) override
    {
        seen.push_back(std::to_string(index) + name);
        // A non-zero return stops the report. stop_after counts the names seen so far, and zero
        // turns stopping off, so a default Names collects everything.
        return stop_after && seen.size() >= stop_after;
    }
    std::vector<std::string> seen;
    size_t stop_after = 0;
};

TEST(GccProvider, ReportsAndDump)
{
    Node top;
    // The last name is full of format directives. It has to come out of the report and the dump
    // letter for letter, which it would not if a name were ever used as a format string.
    for (const char* n : {"Room1", "myroom", "Rom", "%s%n%x"}) {
        Conference_Create_Data d{n, "", "app", "", {nullptr, 0}, 0, 0, nullptr, nullptr, nullptr};
        ASSERT_EQ(0, top.provider->conference_create_request(&d));
    }
    struct Ask {
        const char* name;
        int flags;
        int result;
        std::vector<std::string> seen;
    };
    // With flags 0 a name matches anywhere and in any case, so "ROOM" finds "myroom" and "Room1"
    // but not "Rom". With flags 1 the whole name must match, still in any case. A null name lists
    // everything, sorted without regard to case. The index counts what is reported, so "Room1" is
    // 0, 1 or 3 depending on the question.
    const std::vector<Ask> asks = {
        {"ROOM", 0, 0, {"0myroom", "1Room1"}},
        {"ROOM", 1, T120_RESULT_NOT_FOUND, {}},
        {"room1", 1, 0, {"0Room1"}},
        {nullptr, 0, 0, {"0%s%n%x", "1myroom", "2Rom", "3Room1"}},
    };
    for (const Ask& a : asks) {
        Names r;
        EXPECT_EQ(a.result, top.provider->conference_report(a.name, &r, a.flags));
        EXPECT_EQ(a.seen, r.seen);
    }
    Names stop;
    stop.stop_after = 1;
    top.provider->conference_report("", &stop, 0);
    EXPECT_EQ(1u, stop.seen.size());

    std::vector<std::string> lines;
    // The lambda captures nothing, so it can be passed as a plain callback. The list it fills
    // travels through the context pointer.
    auto print = [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
    EXPECT_EQ(0, top.provider->dump(print, &lines));
    const std::vector<std::string> want = {"=============conference count(4)===========", "%s%n%x", "myroom", "Rom",
                                           "Room1", "mcs"};
    EXPECT_EQ(want, lines);

    void* att = nullptr;
    EXPECT_EQ(T120_RESULT_NOT_FOUND, top.provider->conference_set_attachment("none", &att));
    // Set under one spelling and read back under another: attachments follow the same case-blind
    // lookup as the conferences. The provider returns the pointer it was given, so it can be any
    // address.
    EXPECT_EQ(0, top.provider->conference_set_attachment("ROOM1", &lines));
    EXPECT_EQ(0, top.provider->conference_get_attachment("Room1", &att));
    EXPECT_EQ(static_cast<void*>(&lines), att);
}

// Roster PDUs are taken only from whom may send them.
TEST(GccProvider, RosterPdusFromTheWrongSenderAreDropped)
{
    Node top;
    top.Indicate(Conn(1), Ccrq("Room", "", "a"), "Room");
    FakeUser* u = top.mcs.User(0);
    const uint32_t term = MCS::TOP_MCU_ID | (1u << 4) | 1;

    GCC_Conference_Pdu_CRrq forged;
    // The record names 0x100021 while the sender is 0x100011, the terminal next to it. The rosters
    // must stay empty, since otherwise a node could enter others into the roster.
    GCC_Node_Record rec{term + 16, 4, const_cast<char*>("x"), nullptr};
    forged.SetRecord(&rec);
    u->Deliver(term, forged);
    EXPECT_TRUE(top.sink.rosters.empty()) << "a node announces only itself";

    GCC_Conference_Pdu_CRrq own;
    rec.node_id = term;
    own.SetRecord(&rec);
    u->Deliver(term, own);
    ASSERT_EQ(1u, top.sink.rosters.size());
    EXPECT_EQ("+100011 ", top.sink.rosters[0]);

    // Below the top, an indication from anybody but the top is refused.
    Node child(true);
    child.Indicate(Conn(1), Cjrq("Room", "", "a"), "Room");
    child.ParentAnswers("Room", GCC_Connection_Pdu::CJRS, 0);
    child.mcs.User(0)->ConfirmJoin(0);
    GCC_Conference_Pdu_CRin in;
    // The same indication is delivered twice. From a terminal it leaves the roster alone, from
    // TOP_USER it is reported. The sender alone makes the difference, as the content does not
    // change in between.
    in.Added().SetCount(1, 1);
    GCC_Node_Record_Pkt r;
    r.SetRecord(&rec);
    in.Added().AppendRecord(&r);
    child.mcs.User(0)->Deliver(term, in);
    EXPECT_TRUE(child.sink.rosters.empty());
    child.mcs.User(0)->Deliver(TOP_USER, in);
    EXPECT_EQ(1u, child.sink.rosters.size());
    // Below the top, requests are not decided.
    child.mcs.User(0)->Deliver(term, own);
    EXPECT_EQ(1u, child.sink.rosters.size());
}

// ---------------------------------------------------------------- registry, conductorship, settings

constexpr uint32_t T1 = MCS::TOP_MCU_ID | (1u << 4) | 1; // a terminal's conference user
// T2 is 0x100021 and T1 is 0x100011: two terminals on the top server, each with its first user.
// BELOW is 0x200011, on the child server. They show up in this hex form in the expected events.
constexpr uint32_t T2 = MCS::TOP_MCU_ID | (2u << 4) | 1;
constexpr uint32_t BELOW = CHILD_PREFIX | (1u << 4) | 1; // a terminal below a child server

// A running conference "Room" that the local application made on a
// scripted top node.
struct Room {
    // With a result pointer the caller judges the outcome and the constructor expects nothing,
    // which lets a test try entries that must be refused. Without it the create has to succeed.
    // After a refused create, user must not be used.
    explicit Room(std::vector<GCC_Registry> registry = {}, int* result = nullptr)
    {
        Conference_Create_Data d{"Room", "",      "chair", "note", {nullptr, 0}, 0, uint32_t(registry.size()),
                                 registry.empty() ? nullptr : registry.data(), nullptr, nullptr};
        const int r = top.provider->conference_create_request(&d);
        if (result)
            *result = r;
        else
            EXPECT_EQ(0, r);
        user = top.mcs.Last();
    }
    rp<GCC_Conference> Conf() { return rp<GCC_Conference>(top.provider->RefConference("Room")); }
    void From(uint32_t initiator, const GCC_Conference_Pdu& pdu) { user->Deliver(initiator, pdu); }
    // The types of what this node sent since the last call ("15*" for a
    // uniform one), and MCS's echo of the uniform ones to their sender.
    std::vector<std::string> Sent(bool echo = true)
    {
        std::vector<std::string> out;
        // The cursor survives between calls, so each call returns only what is new. The size is
        // read again on every pass because delivering an echo can make the node send more, and
        // those PDUs belong to the same result.
        for (; seen < user->sent.size(); seen++) {
            const gcc_test::Sent& s = user->sent[seen];
            auto pdu = ReadBytes<GCC_Conference_Pdu>(s.bytes);
            if (!pdu) {
                out.push_back("?");
                continue;
            }
            // Uniform data reaches its own sender too. Much of the conference state changes on
            // that echo and not on sending, so a test that skips it would not see, for example,
            // the lock take effect. Directed PDUs are shown with their channel and are not echoed.
            out.push_back(std::to_string(pdu->GetChoice()) + ((s.flags & 1) ? "*" : "@" + RecordingSink::X(s.channel)));
            if (echo && (s.flags & 1))
                user->Deliver(user->id, *pdu, s.channel, 1);
        }
        return out;
    }
    std::vector<std::string> Tokens()
    {
        std::vector<std::string> out;
        // The swap empties the user's list while handing it out, so a later call reports only the
        // token operations made since.
        out.swap(user->tokens);
        return out;
    }
    uint32_t Conductor()
    {
        // Starts at 99 so that an output left unwritten cannot pass for 0, which means that nobody
        // conducts.
        unsigned c = 99;
        EXPECT_EQ(0, top.provider->conductor_inquire_request("Room", &c, nullptr));
        return c;
    }

    Node top;
    FakeUser* user = nullptr;
    size_t seen = 0;
};

typedef std::vector<std::string> Lines;

struct Assign : GCC_Conference_Pdu_DAin {
    explicit Assign(uint32_t conductor) { SetConductor(conductor); }
};

// Entries of a create, as (entries) -> (result, values the registry holds).
TEST(GccRegistry, CreateChecksAndAssignsIds)
{
    const uint32_t C = GCC::REGISTRY_CHANNEL, K = GCC::REGISTRY_TOKEN, P = GCC::REGISTRY_PARAMETER;
    struct Case {
        const char* what;
        std::vector<GCC_Registry> entries;
        int result;
        std::vector<uint32_t> values;
    };
    // Entries with value 0 get the lowest free id from 16384 up, counted separately for channels
    // and tokens: with token 16384 taken, the next token is 16385, while a channel may still be
    // 16384. The kind is the low byte of the type word, so 0x101 and 0x201 draw from the same
    // numbers as a plain channel. Parameters are not ids and keep the value 7.
    const std::vector<Case> cases = {
        {"two channels to assign", {{C, 1, 0}, {C, 2, 0}}, 0, {16384, 16385}},
        {"one given, one to assign", {{C, 1, 16384}, {C, 2, 0}}, 0, {16384, 16385}},
        {"below the range", {{C, 1, 16383}}, T120_RESULT_OUT_OF_RANGE, {}},
        {"above the range", {{C, 1, 65536}}, T120_RESULT_OUT_OF_RANGE, {}},
        {"the same value twice", {{C, 1, 20000}, {C, 2, 20000}}, T120_RESULT_OUT_OF_RANGE, {}},
        {"the top of the range given", {{C, 1, 65535}}, 0, {65535}},
        {"a token and a channel on one id", {{K, 1, 16384}, {C, 1, 16384}, {K, 2, 0}}, 0, {16384, 16384, 16385}},
        {"parameters pass unchanged", {{P, 1, 7}, {C, 1, 0}}, 0, {7, 16384}},
        {"a kind with more in its type word", {{0x101, 1, 16384}, {C, 2, 0}, {0x201, 3, 0}}, 0,
         {16384, 16385, 16386}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = -999;
        Room room(c.entries, &result);
        EXPECT_EQ(c.result, result);
        // One bad entry refuses the whole create. The conference must not stay behind with the
        // entries that were fine, and there is then no registry to query.
        if (result != 0) {
            EXPECT_FALSE(room.top.Has("Room"));
            continue;
        }
        for (size_t i = 0; i < c.entries.size(); i++) {
            // The query goes by type and key, and the value is an output. Setting it to 0 first
            // makes sure that the number compared comes from the conference.
            GCC_Registry e{c.entries[i].type, c.entries[i].key, 0};
            EXPECT_EQ(0, room.top.provider->conference_get_registry("Room", &e));
            EXPECT_EQ(c.values[i], e.value) << i;
        }
    }

    // A caller's create with taken ids is answered with the refusal.
    {
        Node top;
        GCC_Connection_Pdu_CCrq pdu;
        pdu.SetConferenceName("Bad");
        pdu.SetUserName("eve");
        // The same id twice in a request from the network. The check made for the local
        // application applies here too, and the caller gets the code as its result instead of
        // waiting.
        const GCC_Registry twice[] = {{C, 1, 20000}, {C, 2, 20000}};
        pdu.RefRegistry(twice, 2);
        top.Indicate(Conn(1), pdu.EncodeX(), "Bad");
        EXPECT_EQ(T120_RESULT_OUT_OF_RANGE, top.ResultTo(Conn(1)));
        EXPECT_FALSE(top.Has("Bad"));
    }

    // Every id up to 65534 handed out: one more is not available.
    std::vector<GCC_Registry> all(65535 - 16384, GCC_Registry{C, 0, 0});
    // 65535 - 16384 makes 49151 entries, which use up the ids 16384 to 65534. 65535 can be given
    // explicitly, as a case above shows, but is not handed out.
    int result = -999;
    Room full(all, &result);
    EXPECT_EQ(0, result);
    rp<GCC_Conference> conf(full.Conf());
    ASSERT_TRUE(conf);
    GCC_Registry more[2] = {{C, 1, 0}, {K, 1, 0}};
    // This call returns 1 when the entries can be had and 0 when they cannot, the reverse of the
    // provider's calls, where 0 is success. On success the assigned id is written into the entry,
    // as the token's value shows.
    EXPECT_EQ(0, conf->MakeSureRegistryAvailable(more, 1, 0, 0));
    EXPECT_EQ(1, conf->MakeSureRegistryAvailable(more + 1, 1, 0, 0)) << "tokens are counted apart";
    EXPECT_EQ(16384u, more[1].value);
    // The conference's own entries are compared by kind whatever else their
    // type word holds.
    GCC_Registry given{0x301, 9, 16384};
    EXPECT_EQ(0, conf->MakeSureRegistryAvailable(&given, 1, 0, 0));
}

TEST(GccRegistry, QueriesAndData)
{
    Room room({{GCC::REGISTRY_PARAMETER, 1, 5}});
    GCC_Registry kind{GCC::REGISTRY_PARAMETER, 1, 0};
    EXPECT_EQ(0, room.top.provider->conference_get_registry("Room", &kind));
    EXPECT_EQ(5u, kind.value);
    GCC_Registry missing{GCC::REGISTRY_PARAMETER, 2, 0};
    EXPECT_EQ(T120_RESULT_NOT_FOUND, room.top.provider->conference_get_registry("Room", &missing));
    EXPECT_EQ(T120_RESULT_NOT_FOUND, room.top.provider->conference_get_registry("Nothing", &missing));

    ASSERT_EQ(0, room.top.provider->conference_announce_presence_request("Room", 0, nullptr));
    // The count was fed by the announcement just before, which put this node into the roster. The
    // key plays no part in this kind of query, so 0 and 77 must give the same 1.
    for (uint32_t key : {0u, 77u}) {
        GCC_Registry count{GCC::REGISTRY_ROSTER_COUNT, key, 0};
        EXPECT_EQ(0, room.top.provider->conference_get_registry("Room", &count));
        EXPECT_EQ(1u, count.value);
    }

    // The output starts as a junk address, so the null found afterwards must have been written by
    // the call. A conference without data is a success with null, while an unknown session is an
    // error.
    TBuffer* data = reinterpret_cast<TBuffer*>(1);
    EXPECT_EQ(0, room.top.provider->conference_get_data("Room", nullptr, &data));
    EXPECT_EQ(nullptr, data);
    GCC_Session_Key key{1, 1};
    EXPECT_EQ(T120_RESULT_NOT_FOUND, room.top.provider->conference_get_data("Room", &key, &data));
    EXPECT_EQ(nullptr, data);

    // Inquiry with null outputs touches nothing.
    EXPECT_EQ(0, room.top.provider->conductor_inquire_request("Room", nullptr, nullptr));
}

// Conductorship scripts on the top node, MCS confirming token 0 when the
// script says, as (steps) -> (what the application heard, token requests,
// PDUs sent, the conductor after).
TEST(GccConductor, Scripts)
{
    // Steps call the user's sink directly to play MCS, so a token request is listed only if the
    // step itself went through the provider. That is why a script that starts with
    // on_token_grab_confirm shows no "grab 0".
    struct Case {
        const char* what;
        std::function<void(Room&)> steps;
        Lines events, tokens, sent;
        uint32_t conductor;
    };
    // An assign event reads old conductor > new conductor, with 0 for none. "15" is the PDU
    // announcing a conductor and "16" the one announcing a release; a star marks a broadcast.
    const std::vector<Case> cases = {
        {"assign",
         [](Room& r) {
             EXPECT_EQ(0, r.top.provider->conductor_assign_request("Room"));
             r.user->sink->on_token_grab_confirm(0, 0);
         },
         // The grabber notes itself first, then hears its own broadcast.
         {"assign confirm 0", "assign 100001>100001"}, {"grab 0"}, {"15*"}, TOP_USER},
        {"assign refused by MCS",
         [](Room& r) {
             r.top.provider->conductor_assign_request("Room");
             r.user->sink->on_token_grab_confirm(0, MCS::RESULT_TOKEN_NOT_AVAILABLE);
         },
         {"assign confirm 9"}, {"grab 0"}, {}, 0},
        {"other tokens are not conductorship",
         [](Room& r) {
             r.user->sink->on_token_grab_confirm(5, 0);
             r.user->sink->on_token_release_confirm(5, 0);
             r.user->sink->on_token_please_indication(5, T1);
         },
         {}, {}, {}, 0},
        {"give",
         [](Room& r) {
             // Conductorship is set up first and its traces are thrown away, so the case shows the
             // give alone. Giving sends nothing but the token request. T1 becomes conductor here
             // when its own announcement arrives.
             r.user->sink->on_token_grab_confirm(0, 0);
             r.Sent();
             r.top.sink.Take();
             EXPECT_EQ(0, r.top.provider->conductor_give_request("Room", T1));
             // The recipient takes it and says so.
             r.From(T1, Assign(T1));
         },
         {"assign 100001>100011"}, {"give 0 to 100011"}, {}, T1},
        {"given to this node, accepted",
         [](Room& r) {
             // T1 conducts and offers the token. The application accepts by returning 0, MCS is
             // told, and this node announces itself. The event still shows T1 as the old
             // conductor, so unlike after a grab the change is made on hearing the broadcast.
             r.From(T1, Assign(T1));
             r.user->sink->on_token_give_indication(0, T1);
         },
         {"assign 0>100011", "give from 100011", "assign 100011>100001"}, {"response 0 0"}, {"15*"}, TOP_USER},
        {"given to this node, refused",
         [](Room& r) {
             // The application's refusal code is passed to MCS as it is. Nothing is announced and
             // T1 goes on conducting.
             r.top.sink.give_result = 7;
             r.From(T1, Assign(T1));
             r.user->sink->on_token_give_indication(0, T1);
         },
         {"assign 0>100011", "give from 100011"}, {"response 0 7"}, {}, T1},
        {"please",
         [](Room& r) {
             EXPECT_EQ(0, r.top.provider->conductor_please_request("Room"));
             r.user->sink->on_token_please_indication(0, T2);
         },
         {"please 100021"}, {"please 0"}, {}, 0},
        {"release",
         [](Room& r) {
             // The release takes effect on the echo of its broadcast. Both echoes are delivered
             // after the steps, the assign first: it reads 100001>100001, which shows that the
             // release confirm had not yet cleared the conductor.
             r.user->sink->on_token_grab_confirm(0, 0);
             EXPECT_EQ(0, r.top.provider->conductor_release_request("Room"));
             r.user->sink->on_token_release_confirm(0, 0);
         },
         {"assign confirm 0", "assign 100001>100001", "release 100001"}, {"release 0"}, {"15*", "16*"}, 0},
        {"lost conductor",
         [](Room& r) {
             r.From(T1, Assign(T1));
             r.user->sink->on_node_detach_indication(0, MCS::NodeOf(T1));
         },
         {"assign 0>100011", "release 100011"}, {}, {}, 0},
        {"conductor lost with its server's subtree",
         [](Room& r) {
             // The conductor 0x200011 sits below the child server, and only that server's detach
             // is reported. The loss has to be matched against the whole subtree, or the
             // conference would keep a conductor that is gone.
             r.From(BELOW, Assign(BELOW));
             r.user->sink->on_node_detach_indication(0, CHILD_PREFIX);
         },
         {"assign 0>200011", "release 200011"}, {}, {}, 0},
        {"another node lost",
         [](Room& r) {
             r.From(T1, Assign(T1));
             r.user->sink->on_node_detach_indication(0, MCS::NodeOf(T2));
             r.user->sink->on_node_detach_indication(0, CHILD_PREFIX);
         },
         {"assign 0>100011"}, {}, {}, T1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Room room;
        room.Sent();
        c.steps(room);
        // Sent() has to come before Take(), since it delivers the echoes that produce some of the
        // expected events.
        const Lines sent = room.Sent();
        EXPECT_EQ(c.events, room.top.sink.Take());
        EXPECT_EQ(c.tokens, room.Tokens());
        EXPECT_EQ(c.sent, sent);
        EXPECT_EQ(c.conductor, room.Conductor());
    }
}

// Indications and requests from T2 while T1 conducts, as (PDU, sender) ->
// (what the application heard, what this node sent, locked after).
TEST(GccConductor, SenderChecks)
{
    GCC_Conference_Pdu_DRin release;
    GCC_Conference_Pdu_PGin grant;
    grant.Granted().AddItems(&T2, 1);
    GCC_Conference_Pdu_CLin lock;
    lock.SetRequester(T1);
    lock.SetLock(1);
    GCC_Conference_Pdu_CLrq lock_request;
    lock_request.SetRequester(T1); // whatever it names, the sender counts
    lock_request.SetLock(1);
    GCC_Conference_Pdu_CPin parameter;
    parameter.SetSender(T1);
    parameter.SetParameterFlags(GCC_Conference_Pdu_CPin::PARAM_USER_DATA);
    TBuffer* bytes = NewBuffer("new");
    // Ref() takes a reference of its own, so the one from NewBuffer is given back right away. The
    // PDU keeps the bytes alive for the cases that use it.
    parameter.Ref(bytes);
    bytes->ReleaseRef();
    GCC_Conference_Pdu_PArq ask;
    ask.SetRequester(T1);
    ask.SetAsk(1);
    struct Case {
        const char* what;
        const GCC_Conference_Pdu* pdu;
        uint32_t from;
        Lines events, sent;
        int locked;
    };
    const Assign forged_assign(T1), own_assign(T2);
    // In each case T1 already conducts. A node may announce itself, and the conductor may release,
    // grant, lock and change parameters. The top may announce anyone. A lock indication counts
    // from the top alone, not even from the conductor, who has to send a request that the top
    // turns into "21*". Where a PDU names a requester, the sender is taken instead: the ask naming
    // T1 is reported as 100021.
    const std::vector<Case> cases = {
        {"assign naming another", &forged_assign, T2, {}, {}, 0},
        {"assign naming itself", &own_assign, T2, {"assign 100011>100021"}, {}, 0},
        {"assign from the top", &forged_assign, TOP_USER, {"assign 100011>100011"}, {}, 0},
        {"release from another", &release, T2, {}, {}, 0},
        {"release from the conductor", &release, T1, {"release 100011"}, {}, 0},
        {"release from the top", &release, TOP_USER, {"release 100011"}, {}, 0},
        {"grant from another", &grant, T2, {}, {}, 0},
        {"grant from the conductor", &grant, T1, {"grant 100021 |"}, {}, 0},
        {"lock indication from a terminal", &lock, T1, {}, {}, 0},
        {"lock indication from the top", &lock, TOP_USER, {"lock 100011 1"}, {}, 1},
        {"lock request from another", &lock_request, T2, {}, {}, 0},
        {"lock request from the conductor", &lock_request, T1, {"lock 100011 1"}, {"21*"}, 1},
        {"parameters from another", &parameter, T2, {}, {}, 0},
        {"parameters from the conductor", &parameter, T1, {"parameter 100011 data=new"}, {}, 0},
        {"a permission ask names its sender", &ask, T2, {"ask 100021 1"}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Room room;
        room.From(T1, Assign(T1));
        room.top.sink.Take();
        room.Sent();
        room.From(c.from, *c.pdu);
        // The echo matters in the lock case: the request makes the top broadcast, and the event
        // and the locked state follow from hearing that broadcast. Reading the events first would
        // miss them.
        EXPECT_EQ(c.sent, room.Sent());
        EXPECT_EQ(c.events, room.top.sink.Take());
        EXPECT_EQ(c.locked, room.Conf()->IsLocked());
    }
}

TEST(GccConductor, LockParametersAndGrantsFromTheApplication)
{
    Room room({{GCC::REGISTRY_PARAMETER, 1, 5}});
    room.Sent();
    // Not the conductor: the top ignores its own request, and grants and
    // expels are refused.
    EXPECT_EQ(0, room.top.provider->conference_set_lock_request("Room", 1));
    // The call itself returned 0 although nothing came of it. A zero here means that the request
    // was passed on for a decision, not that the conference is locked.
    EXPECT_EQ(Lines{}, room.Sent());
    EXPECT_EQ(0, room.Conf()->IsLocked());
    EXPECT_EQ(T120_RESULT_NOT_CONDUCTOR, room.top.provider->conductor_permission_grant_request("Room", &T1, 1,
                                                                                              nullptr, 0));
    EXPECT_EQ(T120_RESULT_NOT_CONDUCTOR, room.top.provider->expel_user_request("Room", T1));
    // With no conductor there is nobody to ask, which is a wrong state and not a lack of rights.
    EXPECT_EQ(T120_RESULT_WRONG_STATE, room.top.provider->conductor_permission_ask_request("Room", 1));

    room.user->sink->on_token_grab_confirm(0, 0);
    room.Sent();
    room.top.sink.Take();
    EXPECT_EQ(0, room.top.provider->conference_set_lock_request("Room", 1));
    EXPECT_EQ(Lines{"21*"}, room.Sent());
    EXPECT_EQ(Lines{"lock 100001 1"}, room.top.sink.Take());
    EXPECT_EQ(1, room.Conf()->IsLocked());
    // A locked conference refuses joins.
    room.top.Indicate(Conn(3), Cjrq("Room", "", "late"), "Room");
    EXPECT_EQ(GCC_RESULT_LOCKED, room.top.ResultTo(Conn(3)));

    const uint32_t granted[] = {T1, T2}, second[] = {BELOW};
    EXPECT_EQ(0, room.top.provider->conductor_permission_grant_request("Room", granted, 2, second, 1));
    EXPECT_EQ(Lines{"18*"}, room.Sent());
    EXPECT_EQ(Lines{"grant 100011 100021 | 200011"}, room.top.sink.Take());
    // Starts at 5 to show that the output is written. The conductor 0x100001 is in neither of the
    // lists just granted, so the answer is 0.
    int in_list = 5;
    EXPECT_EQ(0, room.top.provider->conductor_inquire_request("Room", nullptr, &in_list));
    EXPECT_EQ(0, in_list);
    // The conductor asking itself is handled here.
    EXPECT_EQ(0, room.top.provider->conductor_permission_ask_request("Room", 1));
    EXPECT_EQ(Lines{"ask 100001 1"}, room.top.sink.Take());

    // A newcomer learns the conductor and the permission list.
    GCC_Node_Record rec{T1, MCS::NODE_TYPE_TERMINAL, const_cast<char*>("t1"), nullptr};
    GCC_Conference_Pdu_CRrq hello;
    hello.SetRecord(&rec);
    room.From(T1, hello);
    // The newcomer is told directly, not by broadcast: "15" gives it the conductor and "18" the
    // permission list, after the "5" that comes first. Without these it would know only of changes
    // made after its arrival.
    EXPECT_EQ((Lines{"5@100011", "15@100011", "18@100011"}), room.Sent());

    // Data replaced by nothing; an entry the conference lacks changes
    // nothing, but the application is told.
    TBuffer* data = NewBuffer("abc");
    EXPECT_EQ(0, room.top.provider->conference_set_parameter_request("Room", nullptr, data, 0, nullptr));
    data->ReleaseRef();
    // Reading Sent() delivers the echo, so it has to come before the query for the data.
    // conference_get_data then hands out a reference, which the test releases itself.
    EXPECT_EQ(Lines{"24*"}, room.Sent());
    TBuffer* held = nullptr;
    EXPECT_EQ(0, room.top.provider->conference_get_data("Room", nullptr, &held));
    EXPECT_EQ("abc", Bytes(held));
    if (held)
        held->ReleaseRef();
    GCC_Conference_Pdu_CPin none;
    // The user data flag is set but no buffer is attached, which means "replace by nothing": the
    // held data becomes null.
    none.SetParameterFlags(GCC_Conference_Pdu_CPin::PARAM_USER_DATA | GCC_Conference_Pdu_CPin::PARAM_REGISTRY);
    // Three entries are reported, one is stored. Key 2 does not exist in the conference and is not
    // added. 0x103 is 259 and shares the low byte with type 3, yet it does not overwrite key 1:
    // the value stays 6 and not 8, so an update goes by the whole type word.
    const GCC_Registry entries[] = {{GCC::REGISTRY_PARAMETER, 2, 9}, {GCC::REGISTRY_PARAMETER, 1, 6},
                                    {0x103, 1, 8}};
    none.RefRegistry(entries, 3);
    room.top.sink.Take();
    room.From(TOP_USER, none);
    EXPECT_EQ(Lines{"parameter 100001 data= 3/2=9 3/1=6 259/1=8"}, room.top.sink.Take());
    EXPECT_EQ(0, room.top.provider->conference_get_data("Room", nullptr, &held));
    EXPECT_EQ(nullptr, held);
    GCC_Registry kind{GCC::REGISTRY_PARAMETER, 1, 0}, lacking{GCC::REGISTRY_PARAMETER, 2, 0};
    EXPECT_EQ(0, room.top.provider->conference_get_registry("Room", &kind));
    EXPECT_EQ(6u, kind.value);
    EXPECT_EQ(T120_RESULT_NOT_FOUND, room.top.provider->conference_get_registry("Room", &lacking));

    // Application data goes out wrapped, and arrives unwrapped.
    const unsigned char payload[] = {'h', 'i'};
    EXPECT_EQ(0, room.top.provider->send_data_request("Room", 0, payload, 2, 0, 1));
    EXPECT_EQ(Lines{"12*"}, room.Sent());
    EXPECT_EQ(Lines{"data 100001 0 hi uniform"}, room.top.sink.Take());
}

TEST(GccConductor, ExpelOnlyFromTheConductorAndOnlyBelowTheTop)
{
    Node child(true);
    child.Indicate(Conn(1), Cjrq("Room", "", "a"), "Room");
    child.ParentAnswers("Room", GCC_Connection_Pdu::CJRS, 0);
    FakeUser* u = child.mcs.User(0);
    u->ConfirmJoin(0);
    // A server below the top accepts the conductor from the top. The step is needed because the
    // expel requests that follow are judged by comparing their sender with T1.
    u->Deliver(TOP_USER, Assign(T1)); // the top tells who conducts
    GCC_Conference_Pdu_EUrq expel;
    expel.SetTarget(u->id);
    expel.SetRequester(T1);
    // The request names T1 as its requester but T2 sends it, so it is dropped. The next one comes
    // from the conductor but is aimed at another node. The third has both the right sender and
    // this node as its target, and makes it leave through the parent connection, Conn(99).
    u->Deliver(T2, expel);
    EXPECT_TRUE(child.mcs.disconnects.empty()) << "only the conductor expels";
    GCC_Conference_Pdu_EUrq elsewhere;
    elsewhere.SetTarget(T2);
    u->Deliver(T1, elsewhere);
    EXPECT_TRUE(child.mcs.disconnects.empty());
    u->Deliver(T1, expel);
    ASSERT_EQ(1u, child.mcs.disconnects.size());
    EXPECT_EQ(Conn(99), child.mcs.disconnects[0].first);
    EXPECT_EQ(int(GCC_REASON_EXPELLED), child.mcs.disconnects[0].second);

    // The top has nobody above to leave.
    Room room;
    room.From(T1, Assign(T1));
    GCC_Conference_Pdu_EUrq at_top;
    at_top.SetTarget(TOP_USER);
    room.From(T1, at_top);
    EXPECT_TRUE(room.top.mcs.disconnects.empty());
}


// ---------------------------------------------------------------- sessions

struct SessionAsk : GCC_Conference_Pdu_SCrq {
    SessionAsk(uint32_t tag, uint32_t type, uint32_t initiator, const std::vector<GCC_Registry>& entries = {})
    {
        SetTag(tag);
        SetSessionType(type);
        SetInitiator(initiator);
        if (!entries.empty())
            SetRegistry(entries.data(), uint32_t(entries.size()));
    }
};

struct SessionEnd : GCC_Conference_Pdu_SLrq {
    // The session type is fixed at 5, so this closes only sessions asked for with that type. The
    // requester is a separate argument because the scripts name one node and send from another.
    SessionEnd(uint32_t id, uint32_t requester)
    {
        SetRequester(requester);
        SetSessionKey({5, id});
        SetReason(T120_REASON_DISCONNECTED);
    }
};

TEST(GccSession, TheLocalApplicationCreatesAndClosesAtTheTop)
{
    Room room;
    room.top.sink.Take();
    rp<TBuffer> data(NewBuffer("cam"));
    EXPECT_EQ(0, room.top.provider->session_create_request("Room", 7, 5, 0, nullptr, data.Get()));
    // The confirm is already there before any echo is delivered, while the session itself is
    // reported once the "8*" broadcast comes back. The caller thus learns the id 1001 for its tag
    // 7 before the session is announced.
    EXPECT_EQ(Lines({"session confirm 7 5/1001 0"}), room.top.sink.Take());
    EXPECT_EQ(Lines({"8*"}), room.Sent());
    EXPECT_EQ(Lines({"session 5/1001 by 100001 [cam]"}), room.top.sink.Take());

    const GCC_Registry channel{GCC::REGISTRY_CHANNEL, 1, 0};
    // Session ids are shared between types: the first session of type 6 gets 1002, not 1001. Its
    // channel entry with value 0 is filled with 16384, and the confirm returns that id to the
    // caller.
    EXPECT_EQ(0, room.top.provider->session_create_request("Room", 8, 6, 1, &channel, nullptr));
    room.Sent();
    EXPECT_EQ(Lines({"session confirm 8 6/1002 0 16384", "session 6/1002 by 100001 [] 16384"}),
              room.top.sink.Take());

    // The id is free again once its session is gone.
    const GCC_Session_Key first{5, 1001};
    EXPECT_EQ(0, room.top.provider->session_close_request("Room", &first));
    EXPECT_EQ(Lines({"11*"}), room.Sent());
    EXPECT_EQ(Lines({"session closed 5/1001 20005"}), room.top.sink.Take());
    // Session 1002 is still open, so getting 1001 back shows that the lowest free id is used and
    // not the next one after the last.
    EXPECT_EQ(0, room.top.provider->session_create_request("Room", 9, 5, 0, nullptr, nullptr));
    room.Sent();
    EXPECT_EQ(Lines({"session confirm 9 5/1001 0", "session 5/1001 by 100001 []"}), room.top.sink.Take());

    EXPECT_EQ(T120_RESULT_NOT_FOUND, room.top.provider->session_create_request("Nowhere", 1, 5, 0, nullptr, nullptr));
    // A count of one with a null array is refused before anything is created, as is closing
    // without a key.
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, room.top.provider->session_create_request("Room", 1, 5, 1, nullptr, nullptr));
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, room.top.provider->session_close_request("Room", nullptr));
}

// Requests from other nodes, as (steps) -> (what the top sent, what it reported).
TEST(GccSession, RemoteScripts)
{
    const uint32_t C = GCC::REGISTRY_CHANNEL;
    struct Case {
        const char* what;
        std::function<void(Room&)> steps;
        Lines sent, events;
    };
    const std::string t1 = "@" + RecordingSink::X(T1);
    // "7" is the answer to the asker and "8" the announcement to everybody, in that order. A
    // refused create shows a lone "7". The two creates of the channel case run before any echo,
    // and still get 16384 and 16385, so the top books a session when it decides and not when it
    // hears its own broadcast.
    const std::vector<Case> cases = {
        {"a create is answered to its sender, then announced",
         [](Room& r) { r.From(T1, SessionAsk(3, 5, T1)); }, {"7" + t1, "8*"}, {"session 5/1001 by " + RecordingSink::X(T1) + " []"}},
        {"the sender, not the named initiator, owns the session",
         [](Room& r) { r.From(T1, SessionAsk(3, 5, T2)); }, {"7" + t1, "8*"}, {"session 5/1001 by " + RecordingSink::X(T1) + " []"}},
        {"channels of every session are counted",
         [C](Room& r) {
             r.From(T1, SessionAsk(3, 5, T1, {{C, 1, 0}}));
             r.From(T1, SessionAsk(4, 5, T1, {{C, 1, 0}}));
         },
         {"7" + t1, "8*", "7" + t1, "8*"},
         {"session 5/1001 by " + RecordingSink::X(T1) + " [] 16384", "session 5/1002 by " + RecordingSink::X(T1) + " [] 16385"}},
        {"a taken channel is refused with 301 and no session",
         [C](Room& r) {
             r.From(T1, SessionAsk(3, 5, T1, {{C, 1, 20000}}));
             r.From(T1, SessionAsk(4, 5, T1, {{C, 1, 20000}}));
         },
         {"7" + t1, "8*", "7" + t1}, {"session 5/1001 by " + RecordingSink::X(T1) + " [] 20000"}},
        {"the creator closes",
         [](Room& r) {
             r.From(T1, SessionAsk(3, 5, T1));
             r.Sent();
             r.top.sink.Take();
             r.From(T1, SessionEnd(1001, T1));
         },
         {"11*"}, {"session closed 5/1001 20005"}},
        {"another node may not close it, whatever it names",
         [](Room& r) {
             r.From(T1, SessionAsk(3, 5, T1));
             r.Sent();
             r.top.sink.Take();
             r.From(T2, SessionEnd(1001, T1));
         },
         {}, {}},
        {"the conductor may close it",
         [](Room& r) {
             r.From(T1, SessionAsk(3, 5, T1));
             // T2 did not create the session. It announces itself as conductor first, and this
             // alone separates the case from the one before, where its close is ignored.
             r.From(T2, Assign(T2));
             r.Sent();
             r.top.sink.Take();
             r.From(T2, SessionEnd(1001, T2));
         },
         {"11*"}, {"session closed 5/1001 20005"}},
        {"an unknown session's close is dropped",
         [](Room& r) { r.From(T1, SessionEnd(1500, T1)); }, {}, {}},
        {"indications from below the top are dropped",
         [](Room& r) {
             // Announcement, close and answer are PDUs that the top itself sends. Coming from T1
             // they must neither create a session nor report one.
             GCC_Conference_Pdu_SCin in;
             in.SetSessionKey({5, 1001});
             r.From(T1, in);
             GCC_Conference_Pdu_SLin end;
             end.SetSessionKey({5, 1001});
             r.From(T1, end);
             GCC_Conference_Pdu_SCrs rs;
             r.From(T1, rs);
         },
         {}, {}},
        {"a close indication of an unknown session is still reported",
         [](Room& r) {
             GCC_Conference_Pdu_SLin end;
             end.SetSessionKey({5, 1400});
             end.SetReason(7);
             r.From(TOP_USER, end);
         },
         {}, {"session closed 5/1400 7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Room room;
        room.Sent();
        room.top.sink.Take();
        c.steps(room);
        EXPECT_EQ(c.sent, room.Sent());
        // Assign events are not the point here.
        Lines events;
        for (const std::string& e : room.top.sink.Take())
            if (e.rfind("session", 0) == 0)
                events.push_back(e);
        EXPECT_EQ(c.events, events);
    }
}

TEST(GccSession, EveryIdTakenIsAnsweredWith300)
{
    Room room;
    // The end is exclusive, so the loop takes each assignable id once. The broadcasts are not
    // echoed, which the test does not need because the ids count as taken as soon as the top has
    // decided.
    for (uint32_t id = GCC::ASSIGNED_SESSION_ID_BEGIN; id < GCC::ASSIGNED_SESSION_ID_END; id++)
        room.From(T1, SessionAsk(1, 5, T1));
    room.Sent(false);
    room.From(T1, SessionAsk(2, 5, T1));
    ASSERT_EQ(Lines({"7@" + RecordingSink::X(T1)}), room.Sent(false));
    auto rs = ReadBytes<GCC_Conference_Pdu>(room.user->sent.back().bytes);
    ASSERT_TRUE(rs);
    auto* answer = static_cast<GCC_Conference_Pdu_SCrs*>(rs.get());
    EXPECT_EQ(int(GCC_RESULT_NO_SESSION_ID), answer->GetResult());
    // With no id left the answer still carries a key, and its id is the exclusive end of the
    // range, a number that no session can have. The single "7" shows that nothing was announced.
    EXPECT_EQ(uint32_t(GCC::ASSIGNED_SESSION_ID_END), answer->GetSessionKey().id);
}

// A node that arrives later learns every session from the top.
TEST(GccSession, ANewcomerLearnsTheSessions)
{
    Room room;
    room.From(T1, SessionAsk(3, 5, T1, {{GCC::REGISTRY_CHANNEL, 1, 0}}));
    room.Sent();
    GCC_Conference_Pdu_CRrq hello;
    GCC_Node_Record rec{};
    rec.node_id = T2;
    hello.SetRecord(&rec);
    room.From(T2, hello);
    bool told = false;
    // The arrival makes the top send several PDUs, so the test looks for the one it wants: "8"
    // directed to T2, not a broadcast to nodes that know the session already.
    for (const std::string& s : room.Sent(false))
        told = told || s == "8@" + RecordingSink::X(T2);
    EXPECT_TRUE(told);
}


// ---------------------------------------------------------------- application roster

struct Enroll : GCC_Conference_Pdu_ARrq {
    Enroll(uint32_t session, int32_t flags, uint32_t user, uint32_t node = 0, uint32_t type = 0)
    {
        // The session type is fixed at 5 to match the session the scripts create. Node and type
        // default to 0, since the top fills in the sender's node whatever the record says.
        SetSessionKey({5, session});
        SetEnrollFlags(flags);
        GCC_APE_Record r{node, type, user, nullptr};
        SetRecord(&r);
    }
};

// Roster changes as the top sends them: users added, removed, updated.
struct RosterChange : GCC_Conference_Pdu_ARin {
    RosterChange(std::vector<uint32_t> added, std::vector<uint32_t> removed = {}, std::vector<uint32_t> updated = {},
                 uint32_t type = 0)
    {
        // Each change is aimed at session 5/1001, the first one a fresh room assigns. A script
        // that uses this needs that session to exist.
        SetSessionKey({5, 1001});
        Fill(Added(), added, type);
        Fill(Removed(), removed, type);
        Fill(Updated(), updated, type);
    }
    static void Fill(GCC_APE_Record_List& list, const std::vector<uint32_t>& users, uint32_t type)
    {
        list.SetCount(uint32_t(users.size()), 0);
        for (uint32_t u : users) {
            auto* r = new GCC_APE_Record_Pkt;
            // Each record names the top server as its node, whatever the user id. The removal case
            // relies on it: the sender TOP_MCU_ID may take these records out and T1 may not.
            GCC_APE_Record rec{MCS::TOP_MCU_ID, type, u, nullptr};
            r->SetRecord(&rec);
            list.AppendRecord(r);
        }
    }
};

// The users in an application roster indication's lists, as "a:<ids> r:<ids> u:<ids> to <target>".
std::string RosterText(const std::string& bytes)
{
    auto pdu = ReadBytes<GCC_Conference_Pdu>(bytes);
    if (!pdu || pdu->GetChoice() != GCC_Conference_Pdu::ARIN)
        return "?";
    auto* in = static_cast<GCC_Conference_Pdu_ARin*>(pdu.get());
    std::string out;
    const char* names[] = {"a:", " r:", " u:"};
    // Must stay in the same order as the labels above it. The target at the end tells the two uses
    // apart: 0 is a change for the whole node, and a user id marks a snapshot meant for that one
    // user.
    const GCC_APE_Record_List* lists[] = {&in->Added(), &in->Removed(), &in->Updated()};
    for (int l = 0; l < 3; l++) {
        out += names[l];
        for (uint32_t i = 0; i < lists[l]->GetCount(); i++)
            out += (i ? "," : "") + RecordingSink::X(lists[l]->GetRecordList()[i]->user_id);
    }
    return out + " to " + RecordingSink::X(in->GetTargetUserId());
}

constexpr uint32_t U1 = 0x71, U2 = 0x72, U3 = 0x73; // entity users

TEST(GccAppRoster, EnrollScripts)
{
    const std::string t1 = RecordingSink::X(T1), t2 = RecordingSink::X(T2);
    struct Case {
        const char* what;
        std::function<void(Room&)> steps;
        Lines sent;      // "<type>@<node>", with the roster lists of each indication
        std::vector<std::pair<uint32_t, uint32_t>> types; // user -> roster node type (0: none)
    };
    // Flag 1 hides a user (roster type 16) and 32 asks to hear of everything (64), so 33 gives 80.
    // Flag 16 queries, 8 removes, and 2 declines the snapshot and stores 32. "2" is the answer and
    // "3" a roster indication, one per node concerned. In the second case T1 is not even told of
    // its own hidden U3, and its snapshot leaves out the hidden U2.
    const std::vector<Case> cases = {
        {"the answer first, then the delta, then the snapshot of the others",
         [](Room& r) {
             r.From(T1, Enroll(1001, 0, U1));
             r.From(T2, Enroll(1001, 0, U2));
         },
         {"2@" + t1, "3@" + t1 + " a:71 r: u: to 0", "2@" + t2, "3@" + t1 + " a:72 r: u: to 0",
          "3@" + t2 + " a:72 r: u: to 0", "3@" + t2 + " a:71 r: u: to 72"},
         {{U1, 0}, {U2, 0}}},
        {"hidden and wanting everything: only nodes that want everything hear of it",
         [](Room& r) {
             r.From(T1, Enroll(1001, 0, U1));
             r.From(T2, Enroll(1001, 33, U2));
             r.From(T1, Enroll(1001, 1, U3));
         },
         {"2@" + t1, "3@" + t1 + " a:71 r: u: to 0", "2@" + t2, "3@" + t2 + " a:72 r: u: to 0",
          "3@" + t2 + " a:71 r: u: to 72", "2@" + t1, "3@" + t2 + " a:73 r: u: to 0",
          "3@" + t1 + " a:71 r: u: to 73"},
         {{U1, 0}, {U2, 80}, {U3, 16}}},
        {"a query adds nothing and gets the others as updates",
         [](Room& r) {
             r.From(T1, Enroll(1001, 0, U1));
             r.From(T2, Enroll(1001, 16, U2));
         },
         {"2@" + t1, "3@" + t1 + " a:71 r: u: to 0", "2@" + t2, "3@" + t2 + " a: r: u:71 to 72"},
         {{U1, 0}, {U2, 0}}},
        {"no snapshot: the record gets 32 and its node no later deltas",
         [](Room& r) {
             r.From(T1, Enroll(1001, 2, U1));
             r.From(T2, Enroll(1001, 0, U2));
         },
         {"2@" + t1, "2@" + t2, "3@" + t2 + " a:72 r: u: to 0", "3@" + t2 + " a:71 r: u: to 72"},
         {{U1, 32}, {U2, 0}}},
        {"a removal",
         [](Room& r) {
             r.From(T1, Enroll(1001, 0, U1));
             r.From(T2, Enroll(1001, 0, U2));
             r.Sent();
             r.From(T1, Enroll(1001, 8, U1));
         },
         {"2@" + t1, "3@" + t2 + " a: r:71 u: to 0"}, {{U1, 0}, {U2, 0}}},
        {"the record's node and roster bits are the top's to say",
         [](Room& r) { r.From(T1, Enroll(1001, 0, U1, T2, 0x75)); },
         {"2@" + t1, "3@" + t1 + " a:71 r: u: to 0"}, {{U1, 5}}},
        {"an unknown session gets 10001 and nothing else",
         [](Room& r) { r.From(T1, Enroll(1500, 0, U1)); }, {"2@" + t1}, {{U1, 0}}},
        {"roster indications count only from the top",
         [](Room& r) {
             r.From(T1, RosterChange({U1}));
             r.From(TOP_USER, RosterChange({U2}, {}, {}, 4));
         },
         {}, {{U1, 0}, {U2, 4}}},
        {"a node may remove its own records, and only those",
         [](Room& r) {
             r.From(TOP_USER, RosterChange({U1, U2}, {}, {}, 4)); // both of node TOP_MCU_ID
             // T1 names U1, whose record belongs to the top server, and is ignored, so U1 keeps
             // type 4. The same kind of PDU sent by the record's own node removes U2.
             r.From(T1, RosterChange({}, {U1}));
             r.From(MCS::TOP_MCU_ID, RosterChange({}, {U2}));
         },
         {}, {{U1, 4}, {U2, 0}}},
        {"an added user already there keeps its record; an update replaces it",
         [](Room& r) {
             r.From(TOP_USER, RosterChange({U1}, {}, {}, 4));
             r.From(TOP_USER, RosterChange({U1}, {}, {}, 5));
             r.From(TOP_USER, RosterChange({U2}, {}, {}, 4));
             r.From(TOP_USER, RosterChange({}, {}, {U2}, 6));
         },
         {}, {{U1, 4}, {U2, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Room room;
        room.From(T1, SessionAsk(3, 5, T1));
        room.Sent();
        c.steps(room);
        Lines sent;
        // Walks the sent list itself instead of calling Room::Sent(), because the lines need the
        // user lists as well as the type. Nothing is echoed, and each PDU is shown with the
        // channel it went to.
        for (; room.seen < room.user->sent.size(); room.seen++) {
            const gcc_test::Sent& s = room.user->sent[room.seen];
            auto pdu = ReadBytes<GCC_Conference_Pdu>(s.bytes);
            ASSERT_TRUE(pdu);
            std::string line = std::to_string(pdu->GetChoice()) + "@" + RecordingSink::X(s.channel);
            if (pdu->GetChoice() == GCC_Conference_Pdu::ARIN)
                line += " " + RosterText(s.bytes);
            if (pdu->GetChoice() == GCC_Conference_Pdu::ARRS) {
                auto* rs = static_cast<GCC_Conference_Pdu_ARrs*>(pdu.get());
                EXPECT_EQ(s.channel, rs->GetNodeId());
                // Session 1001 exists in each case, so an answer for it must succeed, and an
                // answer for another id must say that it was not found. The expected result is
                // thus derived from the key and needs no column in the table.
                EXPECT_EQ(rs->GetSessionKey().id == 1001 ? 0 : int(T120_RESULT_NOT_FOUND), rs->GetResult());
            }
            sent.push_back(line);
        }
        EXPECT_EQ(c.sent, sent);
        const GCC_Session_Key key{5, 1001};
        rp<GCC_Conference> conf(room.Conf());
        rp<GCC_Session> session(conf->RefSession(&key, 0, nullptr));
        ASSERT_TRUE(session);
        // GetNodeType gives 0 for a user without a record and also for one enrolled with type 0. A
        // 0 in the table therefore does not prove absence; the sent lines show which of the two it
        // is.
        for (auto& t : c.types)
            EXPECT_EQ(t.second, session->GetNodeType(t.first)) << RecordingSink::X(t.first);
    }
}

TEST(GccAppRoster, ALostNodeTakesItsUsersRecords)
{
    // n is a terminal's node, covering the user ids 0x100010 to 0x10001F. m is a whole server,
    // covering 0x200000 to 0x2FFFFF.
    const uint32_t n = 0x100010, m = 0x200000;
    Room room;
    room.From(T1, SessionAsk(3, 5, T1));
    room.Sent();
    // The ids sit on the edges of both ranges, with 0x100021 and 0x300001 just outside. All
    // records name the top server as their node, so what is removed has to follow from the user
    // ids. Type 9 is non-zero to make a removed record, which reads as 0, visible.
    room.From(TOP_USER, RosterChange({n | 1, n | 15, (n + 0x10) | 1, m | 1, m | 16, m | 0xFFFFF, 0x300001}, {}, {}, 9));
    rp<GCC_Conference> conf(room.Conf());
    const GCC_Session_Key key{5, 1001};
    rp<GCC_Session> session(conf->RefSession(&key, 0, nullptr));
    ASSERT_TRUE(session);
    conf->on_node_detach_indication(0, n);
    EXPECT_EQ(0u, session->GetNodeType(n | 1));
    EXPECT_EQ(0u, session->GetNodeType(n | 15));
    EXPECT_EQ(9u, session->GetNodeType((n + 0x10) | 1));
    // For a server the loss takes the terminals below it, from 0x200010 to 0x2FFFFF, but leaves
    // the ids whose terminal bits are zero, such as 0x200001.
    conf->on_node_detach_indication(0, m);
    EXPECT_EQ(9u, session->GetNodeType(m | 1)) << "the server's own local users stay";
    EXPECT_EQ(0u, session->GetNodeType(m | 16));
    EXPECT_EQ(0u, session->GetNodeType(m | 0xFFFFF));
    EXPECT_EQ(9u, session->GetNodeType(0x300001));
    // Seven records went in and two were removed with each node, which leaves 0x100021, 0x200001
    // and 0x300001.
    EXPECT_EQ(3u, session->GetRosterCount());
}

} // namespace
