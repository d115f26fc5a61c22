// The provider and the conference core over a scripted MCS: create and join
// on the top node and on a server below it, admission, passwords and locks,
// requesters waiting for the parent, connection loss, reports and sender
// checks of the roster PDUs.
#include <gtest/gtest.h>

#include <functional>

#include "GCC_Provider.h"
#include "t120/t124/gcc_fakes.h"

using namespace gcc_test;

namespace {

constexpr uint32_t TOP_USER = MCS::TOP_MCU_ID | 1;
constexpr uint32_t CHILD_PREFIX = 2u << 20;

void* Conn(int i)
{
    return reinterpret_cast<void*>(uintptr_t(0x1000 + 16 * i));
}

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
    ~Node() { provider->destroy(); }

    // A set-up arriving over MCS in the domain named like the conference.
    void Indicate(void* conn, TBuffer* request, const char* domain)
    {
        provider->on_mcs_connect_indication(conn, domain, request);
        request->ReleaseRef();
    }
    int ResultTo(void* conn)
    {
        const Response* r = mcs.ResponseTo(conn);
        return r ? r->result : -999;
    }
    template <class Pdu>
    std::unique_ptr<Pdu> AnswerTo(void* conn)
    {
        const Response* r = mcs.ResponseTo(conn);
        if (!r)
            return nullptr;
        auto pdu = ReadBytes<GCC_Connection_Pdu>(r->bytes);
        if (!pdu || !dynamic_cast<Pdu*>(pdu.get()))
            return nullptr;
        return std::unique_ptr<Pdu>(static_cast<Pdu*>(pdu.release()));
    }
    // The parent's answer to this server's upward set-up.
    void ParentAnswers(const char* name, uint32_t type, int32_t result, const char* password = "")
    {
        TBuffer* b;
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
        rp<GCC_Conference> c(provider->RefConference(name));
        return c;
    }

    Params params;
    FakeMcs mcs;
    RecordingSink sink;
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
    Node child_as_top(true, MCS::NODE_TYPE_TOP);
    EXPECT_TRUE(child_as_top.provider->IsTopNode());
}

// Requests at the top node, each against a conference "Room" (password
// "pw") made by a first client, as (request, what is set up) -> (answer,
// admission calls, conference still there).
TEST(GccProvider, RequestsAtTheTopNode)
{
    struct Case {
        const char* name;
        std::function<void(Node&)> setup;
        std::function<TBuffer*()> request;
        const char* domain;
        int result;
        size_t admissions; // including the first client's
        const char* password_seen; // of a join response; null: not a join
    };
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
        top.Indicate(Conn(1), Ccrq("Room", "pw", "a"), "Room");
        ASSERT_EQ(0, top.ResultTo(Conn(1)));
        if (c.setup)
            c.setup(top);
        top.Indicate(Conn(2), c.request(), c.domain);
        EXPECT_EQ(c.result, top.ResultTo(Conn(2)));
        EXPECT_EQ(c.admissions, top.sink.admissions.size());
        EXPECT_TRUE(top.Has("Room"));
        EXPECT_FALSE(top.Has("New"));
        if (c.password_seen) {
            auto rs = top.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(2));
            ASSERT_TRUE(rs);
            EXPECT_EQ(c.result, rs->GetResult());
            const T120_OctetString& p = rs->GetConferencePassword();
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
    EXPECT_EQ(TOP_USER, rs->GetNodeId());
    EXPECT_EQ(TOP_USER, rs->GetTopNodeId());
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
    EXPECT_EQ(1u, child.mcs.connects.size()) << "a client's top flag is passed upward, not obeyed";
    EXPECT_TRUE(child.mcs.users.empty());

    Node other(true);
    Conference_Create_Data d{"Local", "", "app", "", {nullptr, 0}, GCC_Connection_Pdu_CCrq::FLAG_TOP, 0, nullptr,
                             nullptr, nullptr};
    EXPECT_EQ(0, other.provider->conference_create_request(&d));
    EXPECT_TRUE(other.mcs.connects.empty());
    ASSERT_EQ(1u, other.mcs.users.size());
    other.mcs.User(0)->ConfirmJoin(0);
    EXPECT_EQ(1u, other.sink.confirms.size());
}

// A server below the top: the first request goes up, later ones wait, and
// each is answered with its own verdict when the parent has answered.
TEST(GccProvider, WaitingRequestersAreEachCheckedWhenTheParentAccepts)
{
    Node child(true);
    child.Indicate(Conn(1), Ccrq("Room", "pw", "a"), "Room");
    EXPECT_EQ(-999, child.ResultTo(Conn(1)));
    ASSERT_EQ(1u, child.mcs.connects.size());
    auto up = ReadBytes<GCC_Connection_Pdu>(child.mcs.connects[0].user_data);
    ASSERT_TRUE(up);
    EXPECT_EQ(uint32_t(GCC_Connection_Pdu::CCRQ), up->GetChoice());

    TBuffer* own = NewBuffer("child-admitted");
    child.sink.replace["b"] = own;
    child.Indicate(Conn(2), Cjrq("Room", "pw", "b"), "Room");
    child.Indicate(Conn(3), Cjrq("Room", "wrong", "c"), "Room");
    EXPECT_EQ(1u, child.mcs.connects.size()) << "nothing more goes up";
    EXPECT_EQ(3u, child.sink.admissions.size()) << "each caller is admitted by the first server it reaches";
    EXPECT_TRUE(child.mcs.responses.empty());

    child.ParentAnswers("Room", GCC_Connection_Pdu::CCRS, 0);
    ASSERT_EQ(1u, child.mcs.users.size());
    EXPECT_TRUE(child.mcs.responses.empty()) << "answers wait for the channel-0 join";
    child.mcs.User(0)->ConfirmJoin(0);

    EXPECT_EQ(0, child.ResultTo(Conn(1)));
    EXPECT_EQ(0, child.ResultTo(Conn(2)));
    EXPECT_EQ(GCC_RESULT_BAD_PASSWORD, child.ResultTo(Conn(3)));
    auto b = child.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(2));
    ASSERT_TRUE(b);
    EXPECT_EQ(CHILD_PREFIX | 1, b->GetNodeId());
    EXPECT_EQ(TOP_USER, b->GetTopNodeId());
    EXPECT_EQ("child-admitted", Bytes(b->GetUserData()));
    EXPECT_EQ(std::string("pw"), std::string(b->GetConferencePassword()));
    auto c = child.AnswerTo<GCC_Connection_Pdu_CJrs>(Conn(3));
    ASSERT_TRUE(c);
    EXPECT_EQ(0u, c->GetConferencePassword().Size()) << "a refused join learns no password";
    ASSERT_EQ(1u, child.sink.confirms.size());
    EXPECT_EQ(1, child.sink.confirms[0].create);
    EXPECT_EQ(TOP_USER, child.sink.confirms[0].top);

    // The refused caller's connection going changes nothing.
    child.provider->on_mcs_disconnect_indication(Conn(3), "Room", T120_REASON_DISCONNECTED);
    EXPECT_TRUE(child.Has("Room"));
    EXPECT_TRUE(child.sink.terminated.empty());
}

TEST(GccProvider, WaitingRequestersGetTheParentsRefusal)
{
    for (int32_t refusal : {30005, int32_t(GCC_RESULT_BAD_PASSWORD), -1}) {
        SCOPED_TRACE(refusal);
        Node child(true);
        child.Indicate(Conn(1), Cjrq("Room", "x", "a"), "Room");
        child.Indicate(Conn(2), Cjrq("Room", "x", "b"), "Room");
        child.ParentAnswers("Room", GCC_Connection_Pdu::CJRS, refusal);
        EXPECT_EQ(refusal, child.ResultTo(Conn(1)));
        EXPECT_EQ(refusal, child.ResultTo(Conn(2)));
        EXPECT_FALSE(child.Has("Room"));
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
    rp<GCC_Conference> c(child.provider->RefConference("Room"));
    c->Close();
    for (int i : {1, 2}) {
        EXPECT_EQ(GCC_RESULT_CLOSE_CONFERENCE, child.ResultTo(Conn(i)));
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
        return stop_after && seen.size() >= stop_after;
    }
    std::vector<std::string> seen;
    size_t stop_after = 0;
};

TEST(GccProvider, ReportsAndDump)
{
    Node top;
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
    auto print = [](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); };
    EXPECT_EQ(0, top.provider->dump(print, &lines));
    const std::vector<std::string> want = {"=============conference count(4)===========", "%s%n%x", "myroom", "Rom",
                                           "Room1", "mcs"};
    EXPECT_EQ(want, lines);

    void* att = nullptr;
    EXPECT_EQ(T120_RESULT_NOT_FOUND, top.provider->conference_set_attachment("none", &att));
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

} // namespace
