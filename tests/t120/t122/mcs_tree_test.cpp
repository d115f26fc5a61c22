// A real tree on loopback in one process: a top node and a child server
// (node type 2 through parent_host/parent_port), each taking WebSocket
// connections through a stand-in web server, and terminals (node type 4)
// connecting to each. Checks the ids every node is given and what the top
// learns when the child and its subtree are lost.
#include <gtest/gtest.h>

#include <memory>

#include "MCS_Domain.h"
#include "MCS_Provider.h"
#include "t120/t122/mcs_fakes.h"
#include "t120/t123/websocket_harness.h"

using namespace mcs_test;
using wstest::Params;

namespace {

constexpr uint32_t TOP = MCS::TOP_MCU_ID;

// One MCS node with its dispatch threads and, for servers, a web side that
// hands WebSocket connections to its transport.
struct Node {
    Node(wstest::NetLib& lib, Params& p, bool serve)
    {
        if (create_mcs_provider(&sap, &sink, &p) != 0)
            return;
        sink.sap = sap;
        provider = static_cast<MCS_Provider*>(sap);
        sap->dispatch_events(DISPATCH_THREADS, 2);
        if (serve)
            web.reset(new wstest::WebSide(lib, provider->GetTransportProvider()));
    }
    ~Node() { Destroy(); }

    void StopWeb()
    {
        if (web)
            web->Stop();
    }
    void Destroy()
    {
        StopWeb();
        if (sap)
            sap->destroy();
        sap = nullptr;
    }
    int Port() const { return web ? web->port : 0; }

    uint32_t Prefix(const char* domain)
    {
        rp<MCS_Domain> d(provider->RefDomain(domain, 0));
        return d ? d->GetPrefix() : 0;
    }
    int RemoteUsers(const char* domain)
    {
        rp<MCS_Domain> d(provider->RefDomain(domain, 0));
        return d ? d->GetRemoteUserCount() : -1;
    }
    // Connects upward to the configured parent and waits for the answer.
    int ConnectUp(const char* domain)
    {
        const int r = sap->connect_request(domain, domain, true, nullptr, nullptr);
        if (r != 0)
            return r;
        if (!WaitFor([&] { return sink.Count(sink.confirms) > 0; }))
            return -100;
        return sink.With([&] { return sink.confirms[0]; });
    }
    MCS_User_SAP* Attach(const char* domain, UserSink& us)
    {
        MCS_User_SAP* u = nullptr;
        return sap->user_attach_request(domain, &u, &us) == 0 ? u : nullptr;
    }

    ProviderSink sink;
    MCS_Provider_SAP* sap = nullptr;
    MCS_Provider* provider = nullptr;
    std::unique_ptr<wstest::WebSide> web;
};

Params ParentAt(int port, uint32_t node_type = 0)
{
    Params p;
    p.strings["parent_host"] = "127.0.0.1";
    p.numbers["parent_port"] = uint32_t(port);
    if (node_type)
        p.numbers["node_type"] = node_type;
    return p;
}

TEST(McsTree, IdsOnEveryNodeAndTheLossOfAChildSubtree)
{
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create) << "libnetsvc.so not found next to the test";
    Params top_params;
    Node top(lib, top_params, true);
    ASSERT_TRUE(top.sap);
    ASSERT_NE(0, top.Port());
    // The top's conference exists before anyone connects (conference
    // control creates it); its user joins channel 0 and is confirmed inside
    // the call.
    UserSink top_us;
    MCS_User_SAP* tu = nullptr;
    {
        rp<MCS_Domain> d(top.provider->RefDomain("conf", 1));
        tu = top.Attach("conf", top_us);
        ASSERT_TRUE(tu);
        EXPECT_EQ(TOP | 1, tu->get_user_id());
        EXPECT_EQ(0, tu->channel_join_request(0));
        EXPECT_EQ(std::vector<std::string>{"join 0 0"}, top_us.Take());
        // The user holds the domain from here on.
    }

    Params child_params = ParentAt(top.Port());
    Node child(lib, child_params, true);
    ASSERT_TRUE(child.sap);
    EXPECT_EQ(MCS::NODE_TYPE_SERVER, child.provider->GetNodeType());
    ASSERT_EQ(0, child.ConnectUp("conf"));
    EXPECT_EQ(2u << 20, child.Prefix("conf"));
    UserSink child_us;
    MCS_User_SAP* cu = child.Attach("conf", child_us);
    ASSERT_TRUE(cu);
    EXPECT_EQ((2u << 20) | 1, cu->get_user_id());
    // The child's join goes to the top and is confirmed from there.
    EXPECT_EQ(0, cu->channel_join_request(0));
    ASSERT_TRUE(WaitFor([&] { return child_us.Has("join 0 0"); }));

    Params ta_params = ParentAt(top.Port(), MCS::NODE_TYPE_TERMINAL);
    Node ta(lib, ta_params, false);
    ASSERT_EQ(0, ta.ConnectUp("conf"));
    EXPECT_EQ(TOP | (1u << 4), ta.Prefix("conf"));
    Params tb_params = ParentAt(child.Port(), MCS::NODE_TYPE_TERMINAL);
    Node tb(lib, tb_params, false);
    ASSERT_EQ(0, tb.ConnectUp("conf"));
    EXPECT_EQ((2u << 20) | (1u << 4), tb.Prefix("conf"));

    UserSink ta_us, tb_us;
    MCS_User_SAP* au = ta.Attach("conf", ta_us);
    MCS_User_SAP* bu = tb.Attach("conf", tb_us);
    ASSERT_TRUE(au && bu);
    EXPECT_EQ(TOP | (1u << 4) | 1, au->get_user_id());
    EXPECT_EQ((2u << 20) | (1u << 4) | 1, bu->get_user_id());
    au->channel_join_request(0);
    bu->channel_join_request(0);
    ASSERT_TRUE(WaitFor([&] { return ta_us.Has("join 0 0") && tb_us.Has("join 0 0"); }));
    EXPECT_EQ(2, top.RemoteUsers("conf"));
    EXPECT_EQ(1, child.RemoteUsers("conf"));

    // The child's terminal goes: the child reports it upward and the top
    // and the other terminal hear of it on channel 0.
    tb.Destroy();
    bu->user_detach_request();
    ASSERT_TRUE(WaitFor([&] { return child_us.Lines().size() > 1; }));
    EXPECT_TRUE(WaitFor([&] { return top_us.Lines().size() == 1 && ta_us.Lines().size() == 2; }));
    EXPECT_EQ(0, child.RemoteUsers("conf"));

    // The child itself goes: the top detaches its node and tells channel 0.
    child.Destroy();
    ASSERT_TRUE(WaitFor([&] { return top_us.Lines().size() == 2; }));
    const std::vector<std::string> seen = top_us.Lines();
    EXPECT_EQ(0u, seen[0].find("detach 200010 "));
    EXPECT_EQ(0u, seen[1].find("detach 200000 "));
    ASSERT_TRUE(WaitFor([&] { return ta_us.Lines().size() == 3; }));
    EXPECT_EQ(0u, ta_us.Lines()[2].find("detach 200000 "));
    EXPECT_EQ(1, top.RemoteUsers("conf"));
    EXPECT_EQ(1u, top.sink.Count(top.sink.disconnects));

    // A user of a domain that closed under it still gives its reference back.
    cu->user_detach_request();
    au->user_detach_request();
    tu->user_detach_request();
    ta.Destroy();
    top.Destroy();
}

// Data in a tree of three servers with a terminal on each: uniform data
// reaches every member once and in order (the sender too), other data
// every member but the sender, and data for one user id only that user.
TEST(McsTree, RoutingThroughThreeServers)
{
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Params top_params;
    Node top(lib, top_params, true);
    rp<MCS_Domain> conf(top.provider->RefDomain("conf", 1));
    Params s2_params = ParentAt(top.Port());
    Node s2(lib, s2_params, true);
    ASSERT_EQ(0, s2.ConnectUp("conf"));
    Params s3_params = ParentAt(top.Port());
    Node s3(lib, s3_params, true);
    ASSERT_EQ(0, s3.ConnectUp("conf"));
    Params t1_params = ParentAt(top.Port(), MCS::NODE_TYPE_TERMINAL);
    Node t1(lib, t1_params, false);
    ASSERT_EQ(0, t1.ConnectUp("conf"));
    Params t2_params = ParentAt(s2.Port(), MCS::NODE_TYPE_TERMINAL);
    Node t2(lib, t2_params, false);
    ASSERT_EQ(0, t2.ConnectUp("conf"));
    Params t3_params = ParentAt(s3.Port(), MCS::NODE_TYPE_TERMINAL);
    Node t3(lib, t3_params, false);
    ASSERT_EQ(0, t3.ConnectUp("conf"));

    Node* nodes[] = {&top, &s2, &s3, &t1, &t2, &t3};
    const char* names[] = {"top", "s2", "s3", "t1", "t2", "t3"};
    UserSink sinks[6];
    MCS_User_SAP* users[6] = {};
    for (int i = 0; i < 6; i++) {
        users[i] = nodes[i]->Attach("conf", sinks[i]);
        ASSERT_TRUE(users[i]) << names[i];
        users[i]->channel_join_request(7);
    }
    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(WaitFor([&] { return sinks[i].Has("join 7 0"); })) << names[i];
    for (UserSink& us : sinks)
        us.Take();
    auto send = [&](int from, unsigned channel, const std::string& text, int flags) {
        rp<TBuffer> b(TAppBuffer::New(text.data(), uint32_t(text.size())));
        return users[from]->send_data_request(channel, b, 0, flags);
    };
    auto payloads = [&](int i) {
        std::lock_guard<std::mutex> g(sinks[i].mu);
        return sinks[i].payloads;
    };
    auto clear = [&] {
        for (UserSink& us : sinks) {
            std::lock_guard<std::mutex> g(us.mu);
            us.payloads.clear();
            us.lines.clear();
        }
    };

    // Uniform data from the terminal below s2.
    for (const char* text : {"u1", "u2", "u3"})
        ASSERT_EQ(0, send(4, 7, text, 1));
    const std::vector<std::string> uniform{"u1", "u2", "u3"};
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(WaitFor([&] { return payloads(i).size() >= 3; })) << names[i];
    // A marker sent to everyone after it shows nothing more was coming.
    ASSERT_EQ(0, send(0, 7, "end", 1));
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(WaitFor([&] { return payloads(i).size() >= 4; })) << names[i];
        std::vector<std::string> want = uniform;
        want.push_back("end");
        EXPECT_EQ(want, payloads(i)) << names[i];
    }
    clear();

    // Non-uniform data from s3's own user reaches everyone else.
    ASSERT_EQ(0, send(2, 7, "n1", 0));
    ASSERT_EQ(0, send(2, 7, "end", 1));
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(WaitFor([&] { return !payloads(i).empty() && payloads(i).back() == "end"; })) << names[i];
        const std::vector<std::string> want =
            i == 2 ? std::vector<std::string>{"end"} : std::vector<std::string>{"n1", "end"};
        EXPECT_EQ(want, payloads(i)) << names[i];
    }
    clear();

    // Data for one user id: the top's user to t3's, t2's to t1's (up two
    // levels and down again).
    ASSERT_EQ(0, send(0, users[5]->get_user_id(), "to-t3", 0));
    ASSERT_EQ(0, send(4, users[3]->get_user_id(), "to-t1", 0));
    ASSERT_TRUE(WaitFor([&] { return payloads(5).size() == 1 && payloads(3).size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"to-t3"}, payloads(5));
    EXPECT_EQ(std::vector<std::string>{"to-t1"}, payloads(3));
    ASSERT_EQ(0, send(0, 7, "end", 1));
    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(WaitFor([&] { return !payloads(i).empty() && payloads(i).back() == "end"; })) << names[i];
    for (int i : {0, 1, 2, 4})
        EXPECT_EQ(std::vector<std::string>{"end"}, payloads(i)) << names[i];

    // The last member here leaving channel 7 tells the top, which then
    // stops sending it to that server.
    users[5]->channel_leave_request(7);
    users[2]->channel_leave_request(7);
    clear();
    ASSERT_EQ(0, send(0, 7, "after", 1));
    ASSERT_TRUE(WaitFor([&] { return payloads(4).size() == 1; }));
    rp<MCS_Domain> s3_conf(s3.provider->RefDomain("conf", 0));
    // t3's leave reaches s3 over its own connection: wait for it.
    EXPECT_TRUE(WaitFor([&] { return s3_conf->GetChannelCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] {
        rp<MCS_Channel> ch(conf->RefChannel(7));
        return ch && ch->GetJoinedCount() == 3;  // top's user, t1, s2
    }));

    // A join refused from above reaches the joiner and every member of
    // the channel on that server, and the channel goes there.
    clear();
    {
        rp<MCS_Domain> s2_conf(s2.provider->RefDomain("conf", 0));
        rp<MCS_Connection> up(s2_conf->RefUpward());
        ASSERT_TRUE(up);
        MCS_Domain_Pdu_CJcf refused;
        refused.SetResult(14);
        refused.SetInitiator(users[1]->get_user_id());
        refused.SetChannel(7);
        rp<TBuffer> b(refused.EncodeX());
        up->on_ts_data_indication(b);
        EXPECT_EQ(0, s2_conf->GetChannelCount());
    }
    EXPECT_EQ(std::vector<std::string>{"join 7 14"}, sinks[1].Lines());
    EXPECT_TRUE(WaitFor([&] { return sinks[4].Has("join 7 14"); }));

    for (MCS_User_SAP* u : users)
        u->user_detach_request();
    for (int i = 5; i >= 0; i--)
        nodes[i]->Destroy();
}

// A server with mcs_flags bit 0 holds a terminal's request until it is
// connected upward, connecting with that terminal's called domain.
TEST(McsTree, AHeldChildRequestWaitsForTheUpwardConnect)
{
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Params top_params;
    Node top(lib, top_params, true);
    Params child_params = ParentAt(top.Port());
    child_params.numbers["mcs_flags"] = 1;
    Node child(lib, child_params, true);
    Params t_params = ParentAt(child.Port(), MCS::NODE_TYPE_TERMINAL);
    Node term(lib, t_params, false);
    ASSERT_EQ(0, term.ConnectUp("held"));
    EXPECT_EQ((2u << 20) | (1u << 4), term.Prefix("held"));
    EXPECT_EQ(1u, child.sink.Count(child.sink.confirms));
    EXPECT_EQ(1, top.RemoteUsers("held"));
    term.Destroy();
    child.Destroy();
    top.Destroy();
}

} // namespace
