// Conference control over the real MCS and transport on loopback: a top
// server, a child server below it (parent_host/parent_port), and clients
// that are conference control providers of node type 4. Creates and joins
// by name on each server, the roster converging across the tree, the loss
// of the child server, conductorship and the lock across the tree, and the
// registry that every server hands on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "GCC_Provider.h"
#include "MCS_Provider.h"
#include "t120/t122/mcs_fakes.h"
#include "t120/t124/gcc_fakes.h"

using namespace gcc_test;
using mcs_test::WaitFor;

namespace {

// One conference control provider with its dispatch threads; servers take
// WebSocket connections through a stand-in web side.
struct Node {
    Node(wstest::NetLib& lib, Params p, bool serve) : params(std::move(p))
    {
        if (create_gcc_provider(&sap, &sink, &params) != 0)
            return;
        provider = static_cast<GCC_Provider*>(sap);
        sap->dispatch_events(DISPATCH_THREADS, 2);
        if (serve) {
            auto* mcs = dynamic_cast<MCS_Provider*>(provider->GetMcs());
            web.reset(new wstest::WebSide(lib, mcs->GetTransportProvider()));
        }
    }
    ~Node() { Destroy(); }
    void Destroy()
    {
        if (web)
            web->Stop();
        if (sap)
            sap->destroy();
        sap = nullptr;
    }
    int Port() const { return web ? web->port : 0; }

    // A client's create or join through the server at port; the confirm's
    // result, or -100 when none came.
    int Request(bool create, const char* name, const char* password, const char* user, int port)
    {
        const size_t before = sink.With([&] { return sink.confirms.size(); });
        char host[] = "127.0.0.1";
        int r;
        if (create) {
            Conference_Create_Data d{name, password, user, "note", {host, port}, 0, 0, nullptr, nullptr, nullptr};
            r = sap->conference_create_request(&d);
        } else {
            Conference_Join_Data d{name, password, user, "note", {host, port}, nullptr};
            r = sap->conference_join_request(&d);
        }
        if (r != 0)
            return r;
        if (!WaitFor([&] { return sink.With([&] { return sink.confirms.size(); }) > before; }))
            return -100;
        return sink.With([&] { return sink.confirms[before].result; });
    }
    uint32_t RosterCount(const char* name)
    {
        struct Count : IConferenceReporter {
            int on_conference_report(int, const char*, const char*, const char*, TBuffer*) override { return 0; }
            int on_conference_roster_report(int, GCC_Node_Record*) override
            {
                n++;
                return 0;
            }
            uint32_t n = 0;
        } c;
        return sap->conference_roster_report(name, &c) == 0 ? c.n : 0;
    }
    size_t Admissions() { return sink.With([&] { return sink.admissions.size(); }); }
    uint32_t Conductor(const char* name)
    {
        unsigned c = 0;
        return sap->conductor_inquire_request(name, &c, nullptr) == 0 ? c : 0xDEAD;
    }
    bool Heard(const std::string& event)
    {
        return sink.With([&] {
            for (const std::string& e : sink.events)
                if (e == event)
                    return true;
            return false;
        });
    }
    int Locked(const char* name)
    {
        rp<GCC_Conference> c(provider->RefConference(name));
        return c ? c->IsLocked() : -1;
    }

    Params params;
    RecordingSink sink;
    GCC_Provider_SAP* sap = nullptr;
    GCC_Provider* provider = nullptr;
    std::unique_ptr<wstest::WebSide> web;
};

Params Server(int parent_port = 0)
{
    Params p;
    if (parent_port) {
        p.strings["parent_host"] = "127.0.0.1";
        p.numbers["parent_port"] = uint32_t(parent_port);
    }
    return p;
}

Params Client()
{
    Params p;
    p.numbers["node_type"] = MCS::NODE_TYPE_TERMINAL;
    return p;
}

TEST(GccTree, CreateAndJoinOnEachServerAndTheRosterAcrossTheTree)
{
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create) << "libnetsvc.so not found next to the test";
    Node top(lib, Server(), true);
    ASSERT_TRUE(top.sap);
    ASSERT_NE(0, top.Port());
    Node child(lib, Server(top.Port()), true);
    ASSERT_TRUE(child.sap);
    ASSERT_NE(0, child.Port());
    top.sink.refuse["mallory"] = 30005;
    child.sink.refuse["eve"] = 30005;

    // (request, server) -> (result, admissions on the top, on the child).
    struct Case {
        const char* what;
        bool create;
        const char* name;
        const char* password;
        const char* user;
        bool via_child;
        int result;
        size_t top_admissions, child_admissions;
    };
    const std::vector<Case> cases = {
        {"create on the top", true, "Room", "pw", "alice", false, 0, 1, 0},
        {"join on the top, bad password", false, "Room", "nope", "bob", false, GCC_RESULT_BAD_PASSWORD, 2, 0},
        {"join on the top, refused by the admission", false, "Room", "pw", "mallory", false, 30005, 3, 0},
        {"join on the top of a missing conference", false, "Nothing", "", "bob", false, T120_RESULT_NOT_FOUND, 3,
         0},
        {"join through the child, bad password", false, "Room", "nope", "bob", true, GCC_RESULT_BAD_PASSWORD, 4,
         1},
        {"join through the child", false, "Room", "pw", "carol", true, 0, 5, 2},
        {"join through the child, running there, bad password", false, "Room", "x", "dave", true,
         GCC_RESULT_BAD_PASSWORD, 5, 3},
        {"join through the child, refused by the child", false, "Room", "pw", "eve", true, 30005, 5, 4},
        {"join through the child of a missing conference", false, "Nothing", "", "dave", true,
         T120_RESULT_NOT_FOUND, 5, 5},
        {"create through the child", true, "Other", "", "frank", true, 0, 6, 6},
        {"create through the child of a taken name", true, "ROOM", "", "frank", true, T120_RESULT_EXISTS, 6, 7},
    };
    std::vector<std::unique_ptr<Node>> clients;
    std::vector<Node*> in_room;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clients.emplace_back(new Node(lib, Client(), false));
        Node& client = *clients.back();
        ASSERT_TRUE(client.sap);
        EXPECT_EQ(c.result, client.Request(c.create, c.name, c.password, c.user,
                                           c.via_child ? child.Port() : top.Port()));
        EXPECT_EQ(c.top_admissions, top.Admissions());
        EXPECT_EQ(c.child_admissions, child.Admissions());
        if (c.result == 0 && strcmp(c.name, "Room") == 0)
            in_room.push_back(&client);
    }
    ASSERT_EQ(2u, in_room.size());
    Node& alice = *in_room[0];
    Node& carol = *in_room[1];
    {
        auto first = alice.sink.With([&] { return alice.sink.confirms[0]; });
        EXPECT_EQ(1, first.create);
        EXPECT_EQ(MCS::TOP_MCU_ID | 1, first.top);
        EXPECT_EQ(MCS::TOP_MCU_ID | (1u << 4) | 1, first.node);
        auto second = carol.sink.With([&] { return carol.sink.confirms[0]; });
        EXPECT_EQ(0, second.create);
        EXPECT_EQ((2u << 20) | 1, second.super_node);
        EXPECT_EQ(MCS::TOP_MCU_ID | 1, second.top);
    }

    // A third client below the child; everybody announces and every copy of
    // the roster converges on the three.
    clients.emplace_back(new Node(lib, Client(), false));
    Node& gina = *clients.back();
    ASSERT_EQ(0, gina.Request(false, "Room", "pw", "gina", child.Port()));
    for (Node* n : {&alice, &carol, &gina})
        ASSERT_EQ(0, n->sap->conference_announce_presence_request("Room", 0, nullptr));
    for (Node* n : {&top, &alice, &carol, &gina})
        EXPECT_TRUE(WaitFor([&] { return n->RosterCount("Room") == 3; })) << n->RosterCount("Room");
    EXPECT_EQ(0u, child.RosterCount("Room")) << "a server that does not ask sees nothing";

    // The child goes: its clients' records go with it everywhere else.
    child.Destroy();
    EXPECT_TRUE(WaitFor([&] { return top.RosterCount("Room") == 1; }));
    EXPECT_TRUE(WaitFor([&] { return alice.RosterCount("Room") == 1; }));
    EXPECT_TRUE(WaitFor([&] {
        return carol.sink.With([&] { return carol.sink.disconnected.size(); }) == 1;
    }));
    clients.clear();
    top.Destroy();
}

// Clients joining, announcing and leaving on several threads while others
// run every report and the dump on both servers. Run it under TSan by hand
// for the lock order (reports run outside the table lock).
TEST(GccTree, SoakOfJoinsLeavesAndReports)
{
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Node top(lib, Server(), true);
    Node child(lib, Server(top.Port()), true);
    ASSERT_TRUE(top.sap && child.sap);
    Node anchor(lib, Client(), false), anchor_below(lib, Client(), false);
    ASSERT_EQ(0, anchor.Request(true, "Soak", "", "anchor", top.Port()));
    ASSERT_EQ(0, anchor_below.Request(false, "Soak", "", "below", child.Port()));
    ASSERT_EQ(0, anchor.sap->conference_announce_presence_request("Soak", 0, nullptr));

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> reporters;
    for (Node* server : {&top, &child, &top}) {
        reporters.emplace_back([&, server] {
            struct Quiet : IConferenceReporter {
                int on_conference_report(int, const char* name, const char*, const char*, TBuffer*) override
                {
                    return name[0] == 0;
                }
                int on_conference_roster_report(int, GCC_Node_Record* r) override { return r->node_id == 0; }
            } q;
            auto print = [](const char*, void*) {};
            while (!stop.load()) {
                server->sap->conference_report(nullptr, &q, 0);
                server->sap->conference_roster_report("Soak", &q);
                server->sap->dump(print, nullptr);
            }
        });
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; w++) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < 4; round++) {
                Node client(lib, Client(), false);
                const int port = (w + round) % 2 ? child.Port() : top.Port();
                if (client.Request(false, "Soak", "", "worker", port) != 0 ||
                    client.sap->conference_announce_presence_request("Soak", 0, nullptr) != 0)
                    failures++;
                client.Destroy();
            }
        });
    }
    for (auto& t : workers)
        t.join();
    stop = true;
    for (auto& t : reporters)
        t.join();
    EXPECT_EQ(0, failures.load());
    // Only the anchor's record outlives its node.
    EXPECT_TRUE(WaitFor([&] { return top.RosterCount("Soak") == 1; })) << top.RosterCount("Soak");
    EXPECT_TRUE(WaitFor([&] { return anchor.RosterCount("Soak") == 1; }));
    anchor_below.Destroy();
    anchor.Destroy();
    child.Destroy();
    top.Destroy();
}

// Our own python client, speaking the wire forms itself, against a top
// server built from these layers.
TEST(GccTree, PythonClientCreatesAndJoinsOnTheTop)
{
    if (!wstest::HavePythonWebsockets())
        GTEST_SKIP() << "needs /usr/bin/python3 with websockets (Debian python3-websockets)";
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Node top(lib, Server(), true);
    ASSERT_TRUE(top.sap);
    const std::string script = std::string(T120_SOURCE_DIR) + "/tests/t120/t124/helpers/gcc_client.py";
    wstest::PythonPeer peer({script, std::to_string(top.Port())});
    EXPECT_EQ("OK", peer.WaitLine("OK")) << peer.output;
    EXPECT_EQ(0, peer.Finish()) << peer.output;
    const std::vector<std::string> admitted = top.sink.With([&] {
        std::vector<std::string> users;
        for (const Admission& a : top.sink.admissions)
            users.push_back(std::to_string(a.create) + a.user + "/" + a.note);
        return users;
    });
    const std::vector<std::string> want = {"1alice/py", "0bob/py", "0carol/py"};
    EXPECT_EQ(want, admitted);
    // Both admitted callers have left: the conference went with them.
    EXPECT_TRUE(WaitFor([&] { return top.provider->GetConferenceCount() == 0; }));
    EXPECT_EQ(1u, top.sink.With([&] { return top.sink.terminated.size(); }));
    top.Destroy();
}

// A terminal that creates conducts; the lock, a give, a please and the
// conductor's loss, seen on every node of the tree.
TEST(GccTree, ConductorshipAndTheLockAcrossTheTree)
{
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Node top(lib, Server(), true);
    Node child(lib, Server(top.Port()), true);
    ASSERT_TRUE(top.sap && child.sap);
    Node alice(lib, Client(), false), carol(lib, Client(), false), late(lib, Client(), false);
    ASSERT_EQ(0, alice.Request(true, "Room", "", "alice", top.Port()));
    const uint32_t a = MCS::TOP_MCU_ID | (1u << 4) | 1;
    for (Node* n : {&top, &alice})
        EXPECT_TRUE(WaitFor([&] { return n->Conductor("Room") == a; })) << std::hex << n->Conductor("Room");

    // A newcomer that announces itself is told who conducts.
    ASSERT_EQ(0, carol.Request(false, "Room", "", "carol", child.Port()));
    const uint32_t c = (2u << 20) | (1u << 4) | 1;
    EXPECT_EQ(0u, carol.Conductor("Room"));
    ASSERT_EQ(0, carol.sap->conference_announce_presence_request("Room", 0, nullptr));
    EXPECT_TRUE(WaitFor([&] { return carol.Conductor("Room") == a; }));

    // Only the conductor's lock request counts; every node applies it.
    EXPECT_EQ(0, carol.sap->conference_set_lock_request("Room", 1));
    EXPECT_EQ(0, alice.sap->conference_set_lock_request("Room", 1));
    for (Node* n : {&top, &child, &alice, &carol})
        EXPECT_TRUE(WaitFor([&] { return n->Locked("Room") == 1; }));
    for (Node* n : {&top, &alice, &carol}) {
        auto locks = n->sink.With([&] {
            size_t k = 0;
            for (const std::string& e : n->sink.events)
                k += e.compare(0, 5, "lock ") == 0;
            return k;
        });
        EXPECT_EQ(1u, locks) << "carol's request made no indication";
        EXPECT_TRUE(n->Heard("lock 100011 1"));
    }
    EXPECT_EQ(GCC_RESULT_LOCKED, late.Request(false, "Room", "", "late", top.Port()));
    EXPECT_EQ(GCC_RESULT_LOCKED, late.Request(false, "Room", "", "late", child.Port()));

    // Handed to carol, who accepts.
    ASSERT_EQ(0, alice.sap->conductor_give_request("Room", c));
    for (Node* n : {&top, &child, &alice, &carol})
        EXPECT_TRUE(WaitFor([&] { return n->Conductor("Room") == c; })) << std::hex << n->Conductor("Room");
    EXPECT_TRUE(carol.Heard("give from 100011"));
    ASSERT_EQ(0, alice.sap->conductor_please_request("Room"));
    EXPECT_TRUE(WaitFor([&] { return carol.Heard("please 100011"); }));
    // The conductor's grant reaches everybody.
    ASSERT_EQ(0, carol.sap->conductor_permission_grant_request("Room", &a, 1, nullptr, 0));
    EXPECT_TRUE(WaitFor([&] {
        int granted = 0;
        alice.sap->conductor_inquire_request("Room", nullptr, &granted);
        return granted == 1;
    }));

    // Carol goes, and with her the child's last connection there: every
    // node left clears the conductor, and a new grab succeeds.
    carol.Destroy();
    for (Node* n : {&top, &alice}) {
        EXPECT_TRUE(WaitFor([&] { return n->Conductor("Room") == 0; })) << std::hex << n->Conductor("Room");
        EXPECT_TRUE(n->Heard("release 200011"));
    }
    ASSERT_EQ(0, alice.sap->conductor_assign_request("Room"));
    for (Node* n : {&top, &alice})
        EXPECT_TRUE(WaitFor([&] { return n->Conductor("Room") == a; }));
    late.Destroy();
    alice.Destroy();
    child.Destroy();
    top.Destroy();
}

// Registry entries asked by our python client on the top, handed down by
// the top's join answers to two servers below it.
TEST(GccTree, PythonClientSeesTheRegistryOnThreeServers)
{
    if (!wstest::HavePythonWebsockets())
        GTEST_SKIP() << "needs /usr/bin/python3 with websockets (Debian python3-websockets)";
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Node top(lib, Server(), true);
    Node child(lib, Server(top.Port()), true);
    Node second(lib, Server(top.Port()), true);
    ASSERT_TRUE(top.sap && child.sap && second.sap);
    const std::string script = std::string(T120_SOURCE_DIR) + "/tests/t120/t124/helpers/gcc_client.py";
    wstest::PythonPeer peer({script, "registry", std::to_string(top.Port()), std::to_string(child.Port()),
                             std::to_string(second.Port())});
    ASSERT_EQ("JOINED", peer.WaitLine("JOINED")) << peer.output;
    const GCC_Registry want[] = {{1, 1, 16384}, {1, 2, 16385}, {2, 1, 16384}, {1, 3, 20000}, {3, 1, 7}};
    for (Node* n : {&top, &child, &second}) {
        for (const GCC_Registry& w : want) {
            GCC_Registry e{w.type, w.key, 0};
            EXPECT_EQ(0, n->sap->conference_get_registry("Reg", &e));
            EXPECT_EQ(w.value, e.value) << w.type << "/" << w.key;
        }
    }
    EXPECT_EQ(0, peer.Finish()) << peer.output;
    EXPECT_NE(std::string::npos, peer.output.find("OK")) << peer.output;
    second.Destroy();
    child.Destroy();
    top.Destroy();
}

} // namespace
