// The MCS provider and domain core against scripted transports: settings,
// the id scheme, routing, the connect exchange, sender checks, the send
// retry and the domain's lifetime.
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "MCS_Connection.h"
#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "MCS_Provider.h"
#include "t120/t122/mcs_fakes.h"
#include "t120/t123/websocket_harness.h"

using namespace mcs_test;
using wstest::Params;

namespace {

// An id packs three numbers: the server from bit 20 up, the terminal in bits 4 to 19 and the user
// in the low four bits. Term(Server(3), 2) | 1 is therefore 0x300021: user 1 on terminal 2 below
// server 3.
constexpr uint32_t TOP = MCS::TOP_MCU_ID;
constexpr uint32_t Term(uint32_t server, uint32_t n) { return server | (n << 4); }
constexpr uint32_t Server(uint32_t n) { return n << 20; }

// Each test calls Start itself, because the settings must be ready before the provider is created.
// TearDown calls Stop even when a test ends early on a failed ASSERT, so tests need no cleanup of
// their own for the provider and its transports.
class McsFixture : public ::testing::Test {
protected:
    void SetUp() override {}
    void TearDown() override { Stop(); }

    void Start(Params* p = nullptr)
    {
        // Stop leaves sink.sap as it was, so a restart clears it here and the sink cannot hold a
        // destroyed provider while the new one is being created.
        sink.sap = nullptr;
        ASSERT_EQ(0, create_mcs_provider(&sap, &sink, p));
        sink.sap = sap;
        provider = static_cast<MCS_Provider*>(sap);
    }
    void Stop()
    {
        for (FakeTransport* t : transports) {
            // Whatever MCS still holds goes with the provider.
            (void)t;
        }
        // The provider goes first, since its connections may still point at the transports deleted
        // below. The null pointers and the emptied list make a second Stop harmless, which matters
        // when a test stops the provider and TearDown then runs.
        if (sap)
            sap->destroy();
        sap = nullptr;
        provider = nullptr;
        for (FakeTransport* t : transports)
            delete t;
        transports.clear();
    }

    // A node below asks to join `domain`; the sink answers at once.
    FakeTransport* Accept(const char* domain, uint32_t node_type)
    {
        FakeTransport* t = new FakeTransport;
        // The fixture owns the transport from here on and keeps it until Stop, even if its
        // connection ends earlier, so a test can still inspect what was recorded on it.
        transports.push_back(t);
        AcceptOn(provider, t, domain, node_type);
        return t;
    }
    // Delivers a PDU as if it arrived on transport t.
    static void Receive(FakeTransport* t, const MCS_Domain_Pdu& pdu)
    {
        rp<TBuffer> b(pdu.EncodeX());
        // The sink is there only if MCS took the transport over. A failed ASSERT leaves just this
        // helper; the calling test runs on.
        ASSERT_TRUE(t->sink);
        t->sink->on_ts_data_indication(b);
    }

    ProviderSink sink;
    MCS_Provider_SAP* sap = nullptr;
    // The same object as sap, seen as its concrete class so that tests can reach the getters and
    // domain look-ups. It is destroyed through sap only.
    MCS_Provider* provider = nullptr;
    std::vector<FakeTransport*> transports;
};

// ---------------------------------------------------------------------------

TEST_F(McsFixture, SettingsAreReadWithTheirRanges)
{
    // One provider configuration with the values it must produce. `numbers` holds the numeric
    // settings; `parent` says whether parent_host is set as well.
    struct Case {
        std::map<std::string, uint32_t> numbers;
        bool parent;
        uint32_t node_type, retries, queue, flags, protocol;
    };
    // A value outside its range falls back to the default instead of being clamped: a send timeout
    // of 0 or 1001 gives 100 retries, and a queue size of 3 or 1001 gives 10. Queue sizes 0 and
    // 1000 are accepted as they are. The node type becomes 2 without being set only when both
    // parent host and port are present.
    const Case cases[] = {
        {{}, false, 1, 100, 10, 0, 11},
        {{{"parent_port", 99}}, true, 2, 100, 10, 0, 11},
        {{{"parent_port", 99}}, false, 1, 100, 10, 0, 11},  // only one of the pair
        {{{"node_type", 18}}, false, 2, 100, 10, 0, 11},
        {{{"node_type", 3}}, false, 4, 100, 10, 0, 11},
        {{{"node_type", 0}}, false, 4, 100, 10, 0, 11},
        {{{"mcs_send_timeout", 0}, {"mcs_local_queue_size", 3}}, false, 1, 100, 10, 0, 11},
        {{{"mcs_send_timeout", 1001}, {"mcs_local_queue_size", 1001}}, false, 1, 100, 10, 0, 11},
        {{{"mcs_send_timeout", 3}, {"mcs_local_queue_size", 0}, {"mcs_flags", 1}, {"ts_tpkt_version", 3}},
         false, 1, 3, 0, 1, 3},
        {{{"mcs_local_queue_size", 1000}}, false, 1, 100, 1000, 0, 11},
    };
    for (const Case& c : cases) {
        Params p;
        p.numbers = c.numbers;
        if (c.parent)
            p.strings["parent_host"] = "127.0.0.1";
        Start(&p);
        EXPECT_EQ(c.node_type, provider->GetNodeType());
        EXPECT_EQ(c.retries, provider->GetSendRetryCount());
        EXPECT_EQ(c.queue, provider->GetLocalQueueSize());
        EXPECT_EQ(c.flags, provider->GetFlags());
        EXPECT_EQ(c.protocol, provider->GetTsProtocol());
        // Start overwrites sap, so the provider of this case has to be destroyed before the next
        // one is created.
        Stop();
    }
}

TEST_F(McsFixture, FactoryAndServiceCallsRefuseMissingArguments)
{
    MCS_Provider_SAP* out = nullptr;
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, create_mcs_provider(nullptr, &sink, nullptr));
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, create_mcs_provider(&out, nullptr, nullptr));
    Start();
    // Start() passed no settings, so there is no parent to fall back on when the address is null.
    // With parent_host and parent_port set, the same null address is accepted, as the last test
    // shows.
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, sap->connect_request("d", "d", true, nullptr, nullptr));
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, sap->dump(nullptr, nullptr));
    MCS_User_SAP* user = nullptr;
    UserSink us;
    // Attaching looks a domain up but does not create it, and on failure the output pointer stays
    // null.
    EXPECT_EQ(T120_RESULT_NOT_FOUND, sap->user_attach_request("missing", &user, &us));
    EXPECT_EQ(nullptr, user);
}

TEST_F(McsFixture, TopNodeGivesOutNodeIdsInRotation)
{
    Start();
    FakeTransport* t1 = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    FakeTransport* t2 = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    FakeTransport* s2 = Accept("conf", MCS::NODE_TYPE_SERVER);
    FakeTransport* s3 = Accept("CONF", MCS::NODE_TYPE_SERVER);  // the same domain
    // Terminals and servers are numbered separately. Terminals start at 1 below the top node,
    // while servers start at 2 because the top node itself holds server number 1.
    EXPECT_EQ(Term(TOP, 1), t1->ResponseNodeId());
    EXPECT_EQ(Term(TOP, 2), t2->ResponseNodeId());
    EXPECT_EQ(Server(2), s2->ResponseNodeId());
    EXPECT_EQ(Server(3), s3->ResponseNodeId());
    EXPECT_EQ(1, provider->GetDomainCount());
    // Only the number of indications is compared: four, one for each accepted connection.
    EXPECT_EQ((std::vector<std::string>{"conf", "CONF", "conf", "CONF"}).size(), sink.indications.size());

    // Server numbers wrap past 4095 back to the lowest free one.
    rp<MCS_Domain> d(provider->RefDomain("conf", 0));
    // Numbers 2 and 3 belong to live connections, so the loop starts at 4 and uses up the rest
    // through 4095. These ids are allocated without a connection behind them, so nothing keeps
    // them taken, and the search after the wrap passes over 2 and 3 and hands out 4 again.
    uint32_t last = 0;
    for (uint32_t n = 4; n <= MCS::MAX_ID_MCU; n++)
        last = d->AllocRemoteId_Nolock(MCS::NODE_TYPE_SERVER);
    EXPECT_EQ(Server(4095), last);
    EXPECT_EQ(Server(4), d->AllocRemoteId_Nolock(MCS::NODE_TYPE_SERVER));  // 2 and 3 are taken
}

TEST_F(McsFixture, AServerBelowTheTopRefusesServers)
{
    Params p;
    p.numbers["node_type"] = 2;
    Start(&p);
    // The second argument of RefDomain decides what happens to an unknown name: 1 creates the
    // domain, 0 only looks it up and gives null.
    rp<MCS_Domain> d(provider->RefDomain("conf", 1));
    // Zero means that no id was given out. With node_type 2 this node is a server but not the top
    // one, and only the top hands out server numbers.
    EXPECT_EQ(0u, d->AllocRemoteId_Nolock(MCS::NODE_TYPE_SERVER));
}

TEST_F(McsFixture, LocalUserNumbersRotateAndRunOut)
{
    Start();
    // Holding this reference keeps the domain alive after the last user has detached, so that its
    // user count can still be read at the end.
    rp<MCS_Domain> d(provider->RefDomain("conf", 1));
    UserSink us;
    std::vector<MCS_User_SAP*> users;
    // The user number has four bits and 0 stands for the node itself, which leaves 1 to 15. The
    // sixteenth attach must fail.
    for (int i = 1; i <= 15; i++) {
        MCS_User_SAP* u = nullptr;
        ASSERT_EQ(0, sap->user_attach_request("conf", &u, &us));
        EXPECT_EQ(TOP | uint32_t(i), u->get_user_id());
        users.push_back(u);
    }
    MCS_User_SAP* extra = nullptr;
    EXPECT_EQ(T120_RESULT_OUT_OF_RANGE, sap->user_attach_request("conf", &extra, &us));
    // Index 3 holds user number 4. Once it is detached, 4 is the only free number, so the next
    // attach must get exactly that one wherever the rotation stands.
    users[3]->user_detach_request();
    ASSERT_EQ(0, sap->user_attach_request("conf", &extra, &us));
    EXPECT_EQ(TOP | 4u, extra->get_user_id());
    users[3] = extra;
    for (MCS_User_SAP* u : users)
        u->user_detach_request();
    EXPECT_EQ(0, d->GetLocalUserCount());
}

TEST_F(McsFixture, RoutesTowardsAUserIdOnTheTop)
{
    Start();
    // The order of these four calls matters: the table below refers to the connections by their
    // index in sink.indications, so server 3 is index 1 and terminal 2 is index 3.
    Accept("conf", MCS::NODE_TYPE_SERVER);                      // server 2
    Accept("conf", MCS::NODE_TYPE_SERVER);                      // server 3
    Accept("conf", MCS::NODE_TYPE_TERMINAL);                    // terminal 1
    Accept("conf", MCS::NODE_TYPE_TERMINAL);                    // terminal 2
    rp<MCS_Domain> d(provider->RefDomain("conf", 0));
    UserSink us;
    MCS_User_SAP* u = nullptr;
    ASSERT_EQ(0, sap->user_attach_request("conf", &u, &us));
    // For an id below another server only the server number counts: 0x300021 goes to server 3's
    // connection although the top knows nothing of its terminal 2. For ids under the top's own
    // number the terminal decides, and with terminal 0 the local user does. An id that matches
    // nothing gives null, not a default route.
    const struct {
        uint32_t id;
        int connection;  // index into the accepted connections, -1 local, -2 none
    } cases[] = {
        {Term(Server(3), 2) | 1, 1},
        {Server(3) | 1, 1},
        {Term(TOP, 2) | 1, 3},
        {Term(TOP, 1) | 15, 2},
        {Term(TOP, 3) | 1, -2},
        {Server(4) | 0x21, -2},
        {TOP | 1, -1},
        {TOP | 2, -2},
    };
    for (const auto& c : cases) {
        rp<MCS_Port> port(d->RefSubPort(c.id));
        if (c.connection == -2) {
            EXPECT_EQ(nullptr, port.Get()) << std::hex << c.id;
        } else if (c.connection == -1) {
            // Both sides are cast to MCS_Port before the comparison, since a base class may sit at
            // a different address than the object it belongs to. In the branch below, the sink's
            // void pointer must first go back to MCS_Connection, the type it came from.
            EXPECT_EQ(static_cast<MCS_Port*>(static_cast<MCS_Local_User*>(u)), port.Get()) << std::hex << c.id;
        } else {
            EXPECT_EQ(static_cast<MCS_Port*>(static_cast<MCS_Connection*>(sink.indications[size_t(c.connection)])),
                      port.Get())
                << std::hex << c.id;
        }
    }
    u->user_detach_request();
}

TEST_F(McsFixture, UnreadableConnectRequestsOnlyEndTheTransport)
{
    Start();
    MCS_Connect_Pdu_Initial initial;
    initial.SetCalledDomain("conf");
    MCS_Connect_Pdu_Response_X response;
    MCS_Connect_Pdu_Request_X nul_name;
    nul_name.SetCalledDomain("");
    rp<TBuffer> pdus[] = {rp<TBuffer>(initial.EncodeX()), rp<TBuffer>(response.EncodeX()),
                          rp<TBuffer>(nul_name.EncodeX()), rp<TBuffer>(TPlainBuffer::New("\x69", 1))};
    // A refusal at this stage destroys the transport once and sends no connect response. The
    // application hears nothing and no domain is created.
    for (rp<TBuffer>& data : pdus) {
        FakeTransport* t = new FakeTransport;
        transports.push_back(t);
        provider->on_ts_connect_indication(t, data);
        EXPECT_EQ(1, t->destroyed);
        EXPECT_TRUE(t->responses.empty());
    }
    FakeTransport* t = new FakeTransport;
    // The transport is deleted by the fixture as before; `destroyed` only counts the calls MCS
    // made.
    transports.push_back(t);
    provider->on_ts_connect_indication(t, nullptr);
    EXPECT_EQ(1, t->destroyed);
    EXPECT_TRUE(sink.indications.empty());
    EXPECT_EQ(0, provider->GetDomainCount());
}

// Requests must name a sender behind the connection they arrive on; answers
// and indications come only from above. Ids are given relative to the
// sender's own node id (`own`), which rotates from case to case.
TEST_F(McsFixture, ForgedSendersAreBadDataFromThatPeer)
{
    Start();
    // The node id is known only once the connection has been accepted, so a case stores functions:
    // Id derives the claimed id from `own`, and Make builds a PDU carrying it. The caller owns the
    // PDU that Make returns.
    typedef std::function<uint32_t(uint32_t own)> Id;
    typedef std::function<MCS_Domain_Pdu*(uint32_t id)> Make;
    struct Case {
        const char* what;
        bool from_child;
        Make make;
        Id id;
        bool allowed;
    };
    const Make cjrq = [](uint32_t id) -> MCS_Domain_Pdu* {
        auto* p = new MCS_Domain_Pdu_CJrq;
        p->SetInitiator(id);
        p->SetChannel(7);
        return p;
    };
    const Make sdrq = [](uint32_t id) -> MCS_Domain_Pdu* {
        auto* p = new MCS_Domain_Pdu_SDrq;
        p->SetInitiator(id);
        p->SetChannel(7);
        p->SetBegin();
        p->SetEnd();
        rp<TBuffer> b(TPlainBuffer::New("x", 1));
        p->RefData(b, 0, 1);
        return p;
    };
    // The tag's value is never used, only its type: each call of the inner lambda creates a new
    // PDU of that type. It works for any PDU that has SetInitiator and SetToken, which covers
    // requests, confirms and indications alike.
    auto token = [](auto tag) -> Make {
        return [](uint32_t id) -> MCS_Domain_Pdu* {
            auto* p = new decltype(tag);
            p->SetInitiator(id);
            p->SetToken(5);
            return p;
        };
    };
    const Make dnrq = [](uint32_t id) -> MCS_Domain_Pdu* {
        auto* p = new MCS_Domain_Pdu_DNrq;
        p->SetReason(20005);
        p->SetNodeId(id);
        return p;
    };
    const Make dnin = [](uint32_t id) -> MCS_Domain_Pdu* {
        auto* p = new MCS_Domain_Pdu_DNin;
        p->SetNodeId(id);
        return p;
    };
    const Make cjcf = [](uint32_t id) -> MCS_Domain_Pdu* {
        auto* p = new MCS_Domain_Pdu_CJcf;
        p->SetInitiator(id);
        p->SetChannel(7);
        return p;
    };
    // For a terminal with own id 0x100010, user1 gives 0x100011, next_terminal 0x100021 and
    // next_server_user 0x200011. For a child server with 0x200000, own_terminal_user gives
    // 0x200091, next_server_user 0x300011 and next_server_terminal 0x300010.
    const Id user1 = [](uint32_t own) { return own | 1; };
    const Id user15 = [](uint32_t own) { return own | 15; };
    const Id node = [](uint32_t own) { return own; };
    const Id next_terminal = [](uint32_t own) { return (own + (1u << 4)) | 1; };
    const Id top_user = [](uint32_t) { return TOP | 1; };
    const Id next_server_user = [](uint32_t own) { return (own + (1u << 20)) | 0x11; };
    const Id own_terminal_user = [](uint32_t own) { return Term(own, 9) | 1; };
    const Id own_terminal = [](uint32_t own) { return Term(own, 1); };
    const Id next_server_terminal = [](uint32_t own) { return Term(own + (1u << 20), 1); };
    const Id top_terminal = [](uint32_t) { return Term(TOP, 0x7FFF); };
    // Two rules are tested apart from each other. The id must belong to a user, or for a detach to
    // a node, below the sending connection; a node's own id is neither. The kind of PDU must also
    // fit the direction, which is why a confirm from a terminal is refused even when it carries
    // the terminal's own user id.
    const Case cases[] = {
        {"terminal joins as its user", false, cjrq, user1, true},
        {"terminal joins as its user 15", false, cjrq, user15, true},
        {"terminal joins as another terminal's user", false, cjrq, next_terminal, false},
        {"terminal joins as a top user", false, cjrq, top_user, false},
        {"terminal joins as its node id", false, cjrq, node, false},
        {"terminal sends as its user", false, sdrq, user1, true},
        {"terminal sends as a server's user", false, sdrq, next_server_user, false},
        {"terminal grabs as its user", false, token(MCS_Domain_Pdu_TGrq()), user1, true},
        {"terminal grabs as another", false, token(MCS_Domain_Pdu_TGrq()), top_user, false},
        {"terminal inhibits as another", false, token(MCS_Domain_Pdu_TIrq()), next_terminal, false},
        {"terminal gives as another", false, token(MCS_Domain_Pdu_TVrq()), top_user, false},
        {"terminal answers a give as another", false, token(MCS_Domain_Pdu_TVrs()), top_user, false},
        {"terminal asks as another", false, token(MCS_Domain_Pdu_TPrq()), top_user, false},
        {"terminal releases as another", false, token(MCS_Domain_Pdu_TRrq()), top_user, false},
        {"terminal tests as another", false, token(MCS_Domain_Pdu_TTrq()), top_user, false},
        {"terminal sends a confirm", false, cjcf, user1, false},
        {"terminal sends a token indication", false, token(MCS_Domain_Pdu_TVin()), user1, false},
        {"terminal sends a token confirm", false, token(MCS_Domain_Pdu_TGcf()), user1, false},
        {"terminal detaches a node", false, dnrq, next_terminal, false},
        {"child joins as its own user", true, cjrq, user1, true},
        {"child joins as its terminal's user", true, cjrq, own_terminal_user, true},
        {"child joins as another server's user", true, cjrq, next_server_user, false},
        {"child joins as a top user", true, cjrq, top_user, false},
        {"child releases as another", true, token(MCS_Domain_Pdu_TRrq()), next_server_user, false},
        {"child detaches its terminal", true, dnrq, own_terminal, true},
        {"child detaches another server's terminal", true, dnrq, next_server_terminal, false},
        {"child detaches itself", true, dnrq, node, false},
        {"child detaches a top terminal", true, dnrq, top_terminal, false},
        {"child sends a detach indication", true, dnin, top_terminal, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTransport* t = Accept("conf", c.from_child ? MCS::NODE_TYPE_SERVER : MCS::NODE_TYPE_TERMINAL);
        const uint32_t own = t->ResponseNodeId();
        // Zero would mean that the connection was refused, and the ids derived from it would make
        // the case meaningless.
        ASSERT_NE(0u, own);
        std::unique_ptr<MCS_Domain_Pdu> pdu(c.make(c.id(own)));
        Receive(t, *pdu);
        if (c.allowed)
            EXPECT_TRUE(t->disconnects.empty());
        else
            EXPECT_EQ(std::vector<int>{T120_REASON_DISCONNECTED}, t->disconnects);
        // The transport's end is reported for allowed and refused cases alike, so that no
        // connection is left over when the next case starts.
        t->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
    }
}

TEST_F(McsFixture, AConnectionIsAnsweredOnce)
{
    Start();
    // The sink now leaves the request pending, so the test can answer it by hand and then try to
    // answer it again.
    sink.answer = false;
    FakeTransport* t = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    ASSERT_EQ(1u, sink.indications.size());
    void* c = sink.indications[0];
    EXPECT_EQ(0, sap->connect_response(c, "conf", nullptr, 0));
    EXPECT_EQ(T120_RESULT_WRONG_STATE, sap->connect_response(c, "conf", nullptr, 0));
    // One entry shows that the second answer was stopped inside MCS and did not reach the
    // transport.
    EXPECT_EQ(std::vector<int>{0}, t->responses);
    rp<MCS_Domain> d(provider->RefDomain("conf", 0));
    EXPECT_EQ(1, d->GetRemoteUserCount());
    t->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
}

TEST_F(McsFixture, DataThatIsNoDomainPduEndsTheConnection)
{
    Start();
    FakeTransport* t = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    rp<TBuffer> bad(TPlainBuffer::New("\x2d\x01", 2));
    t->sink->on_ts_data_indication(bad);
    EXPECT_EQ(std::vector<int>{T120_REASON_DISCONNECTED}, t->disconnects);
    // A second disconnect finds the connection disconnecting.
    EXPECT_EQ(T120_RESULT_WRONG_STATE, sap->disconnect_request(sink.indications[0], 20005));
}

TEST_F(McsFixture, AFullTransportIsRetriedFromATimerUpToTheBound)
{
    Params p;
    // This setting bounds the number of tries, so the connection is given up when the third try
    // for the same waiting PDU fails.
    p.numbers["mcs_send_timeout"] = 3;
    Start(&p);
    FakeTransport* t = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    MCS_Connection* c = static_cast<MCS_Connection*>(sink.indications[0]);
    t->send_result = T120_RESULT_QUEUE_FULL;
    MCS_Domain_Pdu_CJcf cf;
    cf.SetChannel(7);
    // Priority 3 is dropped at once.
    EXPECT_EQ(T120_RESULT_QUEUE_FULL, c->PumpData(&cf, 3));
    EXPECT_TRUE(t->timers.empty());
    // Others wait for the timer; no call sleeps.
    EXPECT_EQ(0, c->PumpData(&cf, 0));
    EXPECT_EQ(0, c->PumpData(&cf, 1));
    EXPECT_EQ(2u, c->GetBacklogCount());
    EXPECT_EQ(std::vector<unsigned>{MCS_Connection::RETRY_TIMER_ID}, t->timers);
    // The timer is fired by hand, so the test does not depend on real time. This is the second
    // try; the next call makes the third, which reaches the bound, disconnects with a timeout and
    // empties the backlog.
    c->on_timer(MCS_Connection::RETRY_TIMER_ID, 0);
    EXPECT_TRUE(t->disconnects.empty());
    c->on_timer(MCS_Connection::RETRY_TIMER_ID, 0);
    EXPECT_EQ(std::vector<int>{T120_REASON_TIMEOUT}, t->disconnects);
    EXPECT_EQ(0u, c->GetBacklogCount());
    // One try for the dropped priority 3 PDU and three for the first waiting one. The second
    // waiting PDU was never handed to the transport.
    EXPECT_EQ(1 + 3, t->tries);

    // A transport that frees up sends what waited, in order.
    FakeTransport* t2 = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    MCS_Connection* c2 = static_cast<MCS_Connection*>(sink.indications[1]);
    t2->send_result = T120_RESULT_QUEUE_FULL;
    // Its type differs from that of cf, so the order of sending shows in SentTypes. A single timer
    // call has to send both.
    MCS_Domain_Pdu_TGcf grab;
    EXPECT_EQ(0, c2->PumpData(&cf, 0));
    EXPECT_EQ(0, c2->PumpData(&grab, 0));
    t2->send_result = 0;
    c2->on_timer(MCS_Connection::RETRY_TIMER_ID, 0);
    EXPECT_EQ((std::vector<int>{MCS_Domain_Pdu::CJCF, MCS_Domain_Pdu::TGCF}), t2->SentTypes());
    EXPECT_TRUE(t2->disconnects.empty());
}

TEST_F(McsFixture, LosingANodeFreesItsTokensAndTellsChannelZero)
{
    Start();
    FakeTransport* child = Accept("conf", MCS::NODE_TYPE_SERVER);
    FakeTransport* term = Accept("conf", MCS::NODE_TYPE_TERMINAL);
    rp<MCS_Domain> d(provider->RefDomain("conf", 0));
    UserSink us;
    MCS_User_SAP* u = nullptr;
    ASSERT_EQ(0, sap->user_attach_request("conf", &u, &us));
    // The local user acts as the observer: having joined channel 0, it receives the detach
    // messages checked below.
    u->channel_join_request(0);
    ASSERT_EQ(std::vector<std::string>{"join 0 0"}, us.Take());
    // The child server joins channel 0 too, then its terminal and its own
    // user hold tokens; the top terminal holds one.
    MCS_Domain_Pdu_CJrq join;
    join.SetInitiator(Server(2) | 1);
    join.SetChannel(0);
    Receive(child, join);
    const struct {
        FakeTransport* on;
        uint32_t user;
        uint32_t token;
    } grabs[] = {{child, Term(Server(2), 1) | 1, 5}, {child, Server(2) | 1, 6}, {term, Term(TOP, 1) | 2, 7}};
    for (const auto& g : grabs) {
        MCS_Domain_Pdu_TGrq rq;
        rq.SetInitiator(g.user);
        rq.SetToken(g.token);
        Receive(g.on, rq);
    }
    EXPECT_EQ(3, d->GetTokenCount());
    // Empties the record of earlier replies, so that the check below sees only what the detach
    // itself causes.
    child->ClearSent();

    // The child reports its terminal lost: token 5 goes, and channel 0
    // hears it except the child itself.
    MCS_Domain_Pdu_DNrq dn;
    dn.SetReason(20005);
    dn.SetNodeId(Term(Server(2), 1));
    Receive(child, dn);
    // Token 6 stays, because its holder is a user of the child server itself and not of the lost
    // terminal. The message names the lost node, 0x200010, in hex together with the reason from
    // the request.
    EXPECT_EQ(2, d->GetTokenCount());
    EXPECT_EQ(std::vector<std::string>{"detach 200010 20005"}, us.Take());
    EXPECT_TRUE(child->SentTypes().empty());

    // Losing the child frees its own user's token with the rest.
    child->sink->on_ts_disconnect_indication(T120_REASON_PROTOCOL_ERROR);
    // Only the top terminal's token 7 is left. This time the reason is the one the transport gave,
    // and it shows up both in the channel 0 message and in the sink's disconnects.
    EXPECT_EQ(1, d->GetTokenCount());
    EXPECT_EQ(std::vector<std::string>{"detach 200000 20002"}, us.Take());
    term->sink->on_ts_disconnect_indication(T120_REASON_PROTOCOL_ERROR);
    EXPECT_EQ(0, d->GetTokenCount());
    EXPECT_EQ(std::vector<std::string>{"detach 100010 20002"}, us.Take());
    EXPECT_EQ(0, d->GetRemoteUserCount());
    EXPECT_EQ((std::vector<int>{20002, 20002}), sink.disconnects);
    u->user_detach_request();
}

TEST_F(McsFixture, AClosedDomainNeverBlocksItsName)
{
    Start();
    // The reference is kept on purpose: the closed domain still exists as an object while its name
    // is looked up and used again.
    rp<MCS_Domain> old(provider->RefDomain("conf", 1));
    old->Close();
    EXPECT_EQ(nullptr, provider->RefDomain("conf", 0));
    // The different spelling would match the old domain too, since names ignore case. Getting
    // another, operational object shows that the closed one no longer holds the name.
    rp<MCS_Domain> fresh(provider->RefDomain("Conf", 1));
    ASSERT_TRUE(fresh);
    EXPECT_NE(old.Get(), fresh.Get());
    EXPECT_EQ(MCS_DOMAIN_OPERATIONAL, fresh->GetStatus());
    // A closed domain takes no upward connect.
    T_INET_ADDR a{const_cast<char*>("127.0.0.1"), 1};
    // The same address is used for both calls, so the results differ only through the closed state
    // here and the false second argument in the next call.
    EXPECT_EQ(T120_RESULT_WRONG_STATE, old->ConnectRequest("conf", true, &a, nullptr));
    EXPECT_EQ(T120_RESULT_UNSUPPORTED, fresh->ConnectRequest("conf", false, &a, nullptr));
}

TEST_F(McsFixture, DumpPrintsAHeaderAndOneLinePerDomain)
{
    Start();
    rp<MCS_Domain> a(provider->RefDomain("alpha", 1));
    // The name contains printf conversions and must come out letter for letter, so it has to be
    // printed as data and not as part of a format.
    rp<MCS_Domain> b(provider->RefDomain("beta%s%n", 1));
    std::vector<std::string> lines;
    // The callback captures nothing and gets the vector through the context pointer, which dump
    // hands back with each line.
    sap->dump([](const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); },
              &lines);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("===============Total Domains(2)===========", lines[0]);
    // Position 0 means the line starts with this text; what follows the opening of uc is left
    // open.
    EXPECT_EQ(0u, lines[1].find("--Domain(alpha),lu(0),ru(0),channel(0),uc("));
    EXPECT_EQ(0u, lines[2].find("--Domain(beta%s%n),lu(0),ru(0)"));
}

// The last release and concurrent look-ups, connects and losses: a domain
// is handed out only while it is in the map, and it leaves the map exactly
// when the last user lets go.
TEST_F(McsFixture, DomainLifetimeUnderChurn)
{
    Start();
    // The threads only count what goes wrong; the check comes after all of them are joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++) {
        threads.emplace_back([&, i] {
            UserSink us;
            for (int n = 0; n < 1500; n++) {
                // Both spellings name one domain, so all six threads work on the same map entry.
                const char* name = (n + i) % 3 ? "conf" : "CONF";
                rp<MCS_Domain> d(provider->RefDomain(name, 1));
                // The reference just taken must keep the domain open, whatever the other threads
                // release meanwhile.
                if (!d || d->GetStatus() == MCS_DOMAIN_CLOSED)
                    bad++;
                if (n % 7 == 0) {
                    MCS_User_SAP* u = nullptr;
                    // A failed attach is passed over and not counted as bad.
                    if (sap->user_attach_request("conf", &u, &us) == 0) {
                        u->channel_join_request(uint32_t(n % 5));
                        u->user_detach_request();
                    }
                }
                if (n % 11 == 0) {
                    // A terminal arrives, joins a channel and is lost.
                    std::unique_ptr<FakeTransport> t(new FakeTransport);
                    // The transport belongs to this loop pass and not to the fixture's list, which
                    // has no lock for use by several threads.
                    AcceptOn(provider, t.get(), name, MCS::NODE_TYPE_TERMINAL);
                    if (TS_Transport_Sink* s = t->sink) {
                        // The loss may drop the last other reference to the connection, so this
                        // one keeps it valid through both calls. It is released before the
                        // transport is deleted at the end of the block.
                        s->AddRef();
                        MCS_Domain_Pdu_CJrq join;
                        join.SetInitiator(t->ResponseNodeId() | 1);
                        join.SetChannel(uint32_t(n % 5));
                        rp<TBuffer> b(join.EncodeX());
                        s->on_ts_data_indication(b);
                        s->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
                        s->ReleaseRef();
                    } else {
                        bad++;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(0, bad.load());
    // Every reference, user and connection is gone by now, so an entry still in the map would be a
    // leaked domain.
    EXPECT_EQ(0, provider->GetDomainCount());
}

// An upward connect that fails ends the connection inside its own confirm.
TEST_F(McsFixture, AFailedUpwardConnectClosesTheDomainAndReportsTheCode)
{
    // A parent that takes the TCP connection but never answers, so the first
    // attempt is still under way when the second request comes, and ends in
    // one failed confirm when its time runs out.
    int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0, which lets the kernel pick a free one. getsockname reads it back for
    // the parent_port setting.
    ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(silent, 4));
    ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len));
    // Closes the listening socket on every way out of the test, including a failed ASSERT.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{silent};
    Params p;
    p.strings["parent_host"] = "127.0.0.1";
    p.numbers["parent_port"] = uint32_t(ntohs(a.sin_port));
    p.numbers["connect_timeout"] = 300;
    Start(&p);
    // Events are handled on a dispatch thread from here on, so the test waits for the confirm and
    // reads the sink through Count and With.
    ASSERT_EQ(0, sap->dispatch_events(DISPATCH_THREADS, 1));
    // The null address makes MCS use the parent from the settings.
    ASSERT_EQ(0, sap->connect_request("conf", "conf", true, nullptr, nullptr));
    // A second request while the first is under way does nothing more.
    EXPECT_EQ(0, sap->connect_request("conf", "conf", true, nullptr, nullptr));
    // Two accepted requests must end in a single confirm, since the second one joined the attempt
    // already under way.
    ASSERT_TRUE(WaitFor([&] { return sink.Count(sink.confirms) == 1; }));
    sink.With([&] {
        // The confirm carries an error code and no connection, so the application has nothing to
        // disconnect afterwards.
        EXPECT_NE(0, sink.confirms[0]);
        EXPECT_EQ(nullptr, sink.confirm_connections[0]);
        return 0;
    });
    // The failure closed the domain, so a plain look-up no longer finds the name.
    EXPECT_EQ(nullptr, provider->RefDomain("conf", 0));
}

} // namespace
