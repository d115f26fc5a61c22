// The conference roster on the top node: what each flag combination of a
// roster request stores, reports, sends to the others and sends back; and
// the removals when MCS reports nodes gone.
#include <gtest/gtest.h>

#include "GCC_Conference_Roster.h"
#include "t120/t124/gcc_fakes.h"

using namespace gcc_test;

namespace {

// User ids here are a node id with 1 in the low digit; the expected texts below show this one as
// 100001.
constexpr uint32_t L = MCS::TOP_MCU_ID | 1; // the top's own conference user
constexpr uint32_t A = 0x100011, B = 0x100021, C = 0x100031, H = 0x100051, R = 0x100041;

// Stands in for the node that owns the roster: it answers with a fixed name and the top's id, and
// records each send so a test can check receivers and order.
struct Host : GCC_Roster_Host {
    const char* GetConfName() const override { return "Room"; }
    uint32_t GetNodeId() const override { return L; }
    int SendToNode(uint32_t node, TBuffer* data) override
    {
        sent.push_back({node, Bytes(data), 0});
        return 0;
    }
    std::vector<Sent> sent;
};

GCC_Node_Record Rec(uint32_t id, uint32_t type)
{
    // The name field is a plain char*, so the literal is cast; nothing may write through it.
    return GCC_Node_Record{id, type, const_cast<char*>("n"), nullptr};
}

// Seeds the roster by handing it an indication of added records. The null reporter keeps the
// seeding out of a test's sink, and the tests count on it sending nothing through host, since they
// read host.sent without clearing it first.
void Add(GCC_Conference_Roster& roster, Host& host, std::vector<GCC_Node_Record> records)
{
    GCC_Conference_Pdu_CRin in;
    // AppendRecord gets raw pointers, so the packets are owned here until handle_crin has
    // returned.
    std::vector<std::unique_ptr<GCC_Node_Record_Pkt>> keep;
    in.Added().SetCount(uint32_t(records.size()), 1);
    // By reference, because SetRecord is given the address: a copy would be gone after each round.
    for (auto& r : records) {
        keep.emplace_back(new GCC_Node_Record_Pkt);
        keep.back()->SetRecord(&r);
        in.Added().AppendRecord(keep.back().get());
    }
    roster.handle_crin(&in, &host, nullptr);
}

// "+100011 ..." for the added records, "~..." for updated, "-..." removed.
std::string Describe(const std::string& bytes)
{
    auto pdu = ReadBytes<GCC_Conference_Pdu>(bytes);
    // Bytes that don't read back as an indication give "?", which matches no expected text.
    if (!pdu || pdu->GetChoice() != GCC_Conference_Pdu::CRIN)
        return "?";
    auto* in = static_cast<GCC_Conference_Pdu_CRin*>(pdu.get());
    std::string out;
    auto add = [&](char tag, const GCC_Node_Record_List& l) {
        for (uint32_t i = 0; i < l.GetCount(); i++) {
            char t[32];
            snprintf(t, sizeof t, "%c%X ", tag, l.GetRecordList()[i]->node_id);
            out += t;
        }
    };
    add('+', in->Added());
    add('-', in->Removed());
    add('~', in->Updated());
    return out;
}

TEST(GccRoster, RequestFlagMatrix)
{
    // One request from R against a freshly seeded roster. The vectors and texts are compared
    // whole, so the order of receivers and of ids counts too.
    struct Case {
        uint8_t flags;
        bool requester_known; // R holds a record already
        std::string reported; // to the top's application
        std::vector<uint32_t> delta_to;
        std::string delta;
        std::string snapshot; // empty: none sent
        uint32_t stored_type; // R's type afterwards, 0 when gone
    };
    // With flags 1, R is stored as 4 | 16 = 20: only B, whose type has 64, hears of it, and R's
    // own snapshot leaves it out. Adding 32 (flags 33) stores 4 | 16 | 64 = 84, and the snapshot
    // then shows both R and H. With 34 the 2 wins over the 32: type 36, no snapshot. 16 stores
    // nothing and only fetches the list, tagged as updated.
    const std::vector<Case> cases = {
        {0, false, "+100041 ", {A, B, H}, "+100041 ", "+100001 +100011 +100021 +100031 +100041 ", 4},
        {1, false, "+100041 ", {B}, "+100041 ", "+100001 +100011 +100021 +100031 ", 4 | 16},
        {2, false, "+100041 ", {A, B, H}, "+100041 ", "", 4 | 32},
        {4, true, "~100041 ", {A, B, H}, "~100041 ", "+100001 +100011 +100021 +100031 +100041 ", 4},
        {8, true, "-100041 ", {A, B, H}, "-100041 ", "", 0},
        {16, false, "", {}, "", "~100001 ~100011 ~100021 ~100031 ", 0},
        {32, false, "+100041 ", {A, B, H}, "+100041 ",
         "+100001 +100011 +100021 +100031 +100041 +100051 ", 4 | 64},
        {34, false, "+100041 ", {A, B, H}, "+100041 ", "", 4 | 32},
        {33, false, "+100041 ", {B}, "+100041 ",
         "+100001 +100011 +100021 +100031 +100041 +100051 ", 4 | 16 | 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.flags));
        GCC_Conference_Roster roster;
        Host host;
        RecordingSink sink;
        // Each type bit has a node to show its effect: C (32) is sent no delta, H (16) is missing
        // from ordinary snapshots but still gets deltas, and B (64) also hears of records with 16.
        std::vector<GCC_Node_Record> base = {Rec(L, 1), Rec(A, 4), Rec(B, 4 | 64), Rec(C, 4 | 32), Rec(H, 4 | 16)};
        if (c.requester_known)
            base.push_back(Rec(R, 4));
        Add(roster, host, base);

        GCC_Conference_Pdu_CRrq rq;
        GCC_Node_Record mine = Rec(R, 4);
        rq.SetRecord(&mine);
        rq.SetRosterFlags(c.flags);
        EXPECT_EQ(0, roster.handle_crrq(&rq, &host, &sink));

        EXPECT_EQ(c.reported.empty() ? 0u : 1u, sink.rosters.size());
        if (!sink.rosters.empty()) {
            EXPECT_EQ(c.reported, sink.rosters[0]);
        }
        std::vector<uint32_t> delta_to;
        std::string snapshot;
        for (const Sent& s : host.sent) {
            // Whatever goes to R is the snapshot, anything else a delta, so a delta echoed to the
            // requester would fail here.
            if (s.channel == R) {
                EXPECT_TRUE(snapshot.empty()) << "one snapshot";
                snapshot = Describe(s.bytes);
            } else {
                delta_to.push_back(s.channel);
                EXPECT_EQ(c.delta, Describe(s.bytes));
            }
        }
        EXPECT_EQ(c.delta_to, delta_to);
        EXPECT_EQ(c.snapshot, snapshot);

        // Reads the stored roster back through the report call; type stays 0 when R isn't
        // reported, as after flags 8 or 16.
        struct Find : IConferenceReporter {
            int on_conference_report(int, const char*, const char*, const char*, TBuffer*) override { return 0; }
            int on_conference_roster_report(int, GCC_Node_Record* r) override
            {
                if (r->node_id == R)
                    type = r->node_type;
                return 0;
            }
            uint32_t type = 0;
        } find;
        roster.roster_report(&find);
        EXPECT_EQ(c.stored_type, find.type);
    }
}

TEST(GccRoster, TheTopsOwnAnnouncementIsAppliedWithoutASnapshot)
{
    GCC_Conference_Roster roster;
    Host host;
    Add(roster, host, {Rec(A, 4)});
    GCC_Conference_Pdu_CRrq rq;
    GCC_Node_Record mine = Rec(L, 1);
    rq.SetRecord(&mine);
    roster.handle_crrq(&rq, &host, nullptr);
    // The single send goes to A, so the top neither sends itself a snapshot nor a delta.
    ASSERT_EQ(1u, host.sent.size());
    EXPECT_EQ(A, host.sent[0].channel);
    EXPECT_EQ(2u, roster.roster_count());
}

TEST(GccRoster, AnAddedRecordReplacesTheOldOne)
{
    GCC_Conference_Roster roster;
    Host host;
    Add(roster, host, {Rec(A, 4)});
    GCC_Node_Record again{A, 4, const_cast<char*>("second"), nullptr};
    Add(roster, host, {again});
    EXPECT_EQ(1u, roster.roster_count());
    struct Name : IConferenceReporter {
        int on_conference_report(int, const char*, const char*, const char*, TBuffer*) override { return 0; }
        int on_conference_roster_report(int, GCC_Node_Record* r) override
        {
            // Copied into a string, so the check doesn't depend on the record after the callback.
            name = r->name;
            return 0;
        }
        std::string name;
    } n;
    roster.roster_report(&n);
    EXPECT_EQ("second", n.name);
}

TEST(GccRoster, LostNodesTakeTheirRecords)
{
    struct Case {
        const char* name;
        uint32_t node;
        // A terminal has no subtree, so its range is 0 to 0.
        std::vector<uint32_t> disconnect; // node, first, last
        std::string removed;              // one report, or "" for none
        uint32_t left;
    };
    // Node 0x200000 gives user 0x200001 and the range 0x200010 to 0x2FFFFF, which takes 200011 and
    // 2FFF01 as well: 5 - 3 = 2 left. The last case still reports the disconnect, but no roster
    // change.
    const std::vector<Case> cases = {
        {"a server: its own record and its subtree", 0x200000, {0x200001, 0x200010, 0x2FFFFF},
         "-200001 -200011 -2FFF01 ", 2},
        {"a terminal", 0x300010, {0x300011, 0, 0}, "-300011 ", 4},
        {"a terminal without a record", 0x300020, {0x300021, 0, 0}, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GCC_Conference_Roster roster;
        Host host;
        RecordingSink sink;
        Add(roster, host, {Rec(L, 1), Rec(0x200001, 2), Rec(0x200011, 4), Rec(0x2fff01, 4), Rec(0x300011, 4)});
        roster.on_node_detach_indication(0, c.node, &host, &sink);
        ASSERT_EQ(1u, sink.node_disconnects.size());
        EXPECT_EQ(c.disconnect, sink.node_disconnects[0]);
        EXPECT_EQ(c.removed.empty() ? 0u : 1u, sink.rosters.size());
        if (!sink.rosters.empty()) {
            EXPECT_EQ(c.removed, sink.rosters[0]);
        }
        EXPECT_EQ(c.left, roster.roster_count());
        // The removals are reported to the top's own sink only; no node is sent a delta.
        EXPECT_TRUE(host.sent.empty());
    }
}

} // namespace
