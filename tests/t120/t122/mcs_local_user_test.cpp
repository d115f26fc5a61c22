// Local users: segmentation of sends into pieces, reassembly of received
// pieces, the local delivery queue with its event 101, and the whole layer
// end to end against a python WebSocket terminal of our own.
#include <gtest/gtest.h>

#include <thread>

#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "MCS_Provider.h"
#include "t120/t122/mcs_fakes.h"
#include "t120/t123/websocket_harness.h"

using namespace mcs_test;
using wstest::Params;

namespace {

constexpr uint32_t TOP = MCS::TOP_MCU_ID;

std::string Pattern(size_t n, int seed)
{
    // 131 is odd, so the byte values repeat only after 256 positions, and a piece that is lost,
    // swapped or shifted by less than that shows up in a comparison. With seed 7 the bytes start
    // 7, 138, 13, the last being 269 cut to 8 bits.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + size_t(seed)) & 0xFF);
    return s;
}

TBuffer* AppData(const std::string& text)
{
    return TAppBuffer::New(text.data(), uint32_t(text.size()));
}

struct Stack {
    explicit Stack(Params& p)
    {
        // On failure provider and domain stay null, and the destructor copes with a null sap.
        if (create_mcs_provider(&sap, &sink, &p) != 0)
            return;
        // Must be set before a member connects, because ProviderSink answers a connect indication
        // only when it has a sap.
        sink.sap = sap;
        provider = static_cast<MCS_Provider*>(sap);
        domain = provider->RefDomain("conf", 1);
    }
    ~Stack()
    {
        // The order matters: the domain reference goes first, then the provider, and the
        // transports last, because the provider was handed pointers to them in AcceptOn.
        domain = nullptr;
        if (sap)
            sap->destroy();
        for (FakeTransport* t : links)
            delete t;
    }
    // A terminal joined to `channel`, seen through its transport.
    FakeTransport* Member(uint32_t channel)
    {
        FakeTransport* t = new FakeTransport;
        links.push_back(t);
        // The provider answers inside this call, which is what fills in the sink and the response
        // that the next steps read.
        AcceptOn(provider, t, "conf", MCS::NODE_TYPE_TERMINAL);
        MCS_Domain_Pdu_CJrq join;
        // Setting the lowest bit of the node id gives the id of a user on that node, so node
        // 0x100010 yields user 0x100011.
        join.SetInitiator(t->ResponseNodeId() | 1);
        join.SetChannel(channel);
        rp<TBuffer> b(join.EncodeX());
        t->sink->on_ts_data_indication(b);
        // Drops whatever the join caused to be sent, so that sent holds only the results of what
        // the test does next.
        t->ClearSent();
        return t;
    }
    MCS_User_SAP* Attach(UserSink& us)
    {
        MCS_User_SAP* u = nullptr;
        return sap->user_attach_request("conf", &u, &us) == 0 ? u : nullptr;
    }

    ProviderSink sink;
    MCS_Provider_SAP* sap = nullptr;
    MCS_Provider* provider = nullptr;
    rp<MCS_Domain> domain;
    std::vector<FakeTransport*> links;
};

// ---------------------------------------------------------------------------
// Segmentation

TEST(McsLocalUser, SendsAreCutIntoPiecesSizedForTheFraming)
{
    struct Case {
        uint32_t protocol;
        uint32_t size;
        int result;
        std::vector<uint32_t> pieces;  // data bytes of each piece, in order
    };
    // The largest size that may be sent in pieces is one below the reassembly limit. The table
    // tries both this size and the next one up.
    const uint32_t kLargest = MCS_Local_User::MAX_REASSEMBLY_SIZE - 1;
    // The first of several pieces has a 14-byte header, as it also carries the whole size, and
    // later ones have 10. 14 + 65514 and 10 + 65518 both come to 65528, hence the two piece sizes.
    std::vector<uint32_t> largest{65514};
    for (uint32_t left = kLargest - 65514; left;) {
        const uint32_t n = left <= 65518 ? left : 65518;
        largest.push_back(n);
        left -= n;
    }
    // For 200000 bytes under protocol 3, 65514 + 65518 + 65518 makes 196550 and leaves 3450. One
    // byte over the single-piece limit, 65519, splits into 65514 and 5. Protocol 11 sends the same
    // 200000 bytes whole. An empty send succeeds and puts nothing on the wire, while sizes out of
    // range fail without sending any piece.
    const Case cases[] = {
        {3, 0, 0, {}},
        {3, 1, 0, {1}},
        {3, 65517, 0, {65517}},
        {3, 65518, 0, {65518}},
        {3, 65519, 0, {65514, 5}},
        {3, 200000, 0, {65514, 65518, 65518, 3450}},
        {10, kLargest, 0, largest},
        {10, kLargest + 1, T120_RESULT_OUT_OF_RANGE, {}},
        {11, 200000, 0, {200000}},
        {11, 0x6400000, T120_RESULT_OUT_OF_RANGE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("protocol " + std::to_string(c.protocol) + " size " + std::to_string(c.size));
        Params p;
        p.numbers["ts_tpkt_version"] = c.protocol;
        Stack s(p);
        FakeTransport* member = s.Member(5);
        UserSink us;
        MCS_User_SAP* u = s.Attach(us);
        // Sizes beyond kLargest + 1 get a buffer of that size with no pattern, since the send is
        // to be refused and its content is not compared. The size check below keeps the empty send
        // apart, whose text is empty too.
        const std::string text = c.size <= kLargest + 1 ? Pattern(c.size, 7) : std::string();
        rp<TBuffer> data(text.empty() && c.size ? TAppBuffer::New(c.size) : AppData(text));
        ASSERT_TRUE(data);
        EXPECT_EQ(c.result, u->send_data_request(5, data, 0, 0));
        std::vector<uint32_t> got;
        std::string joined;
        for (size_t i = 0; i < member->sent.size(); i++) {
            std::unique_ptr<MCS_Domain_Pdu> pdu(MCS_Domain_Pdu::Read(member->sent[i]));
            ASSERT_TRUE(pdu && pdu->GetChoice() == MCS_Domain_Pdu::SDIN);
            auto* in = static_cast<MCS_Domain_Pdu_SDin*>(pdu.get());
            // Begin is allowed on the first piece only and end on the last only, so a single piece
            // carries both.
            EXPECT_EQ(i == 0, in->IsBegin());
            EXPECT_EQ(i + 1 == member->sent.size(), in->IsEnd());
            // What remains of the unit after its data is the header: 14 bytes with the package
            // size, 10 without.
            EXPECT_EQ(in->IsPackageSizeAvailable() ? 14u : 10u, member->sent[i]->Size() - in->GetData()->Size());
            if (in->IsPackageSizeAvailable()) {
                EXPECT_EQ(c.size, in->GetPackageSize());
            }
            got.push_back(in->GetData()->Size());
            joined.append(reinterpret_cast<const char*>(in->GetData()->Data()), in->GetData()->Size());
        }
        EXPECT_EQ(c.pieces, got);
        if (c.result == 0) {
            EXPECT_TRUE(joined == text);
        }
        // us is destroyed before s, so the user is detached while its sink still exists.
        u->user_detach_request();
    }
}

// ---------------------------------------------------------------------------
// Reassembly

struct Piece {
    uint32_t initiator;
    bool begin, end;
    // Size of the whole message, given on the first piece. The table leaves it 0 on later pieces
    // and on messages of one piece.
    uint32_t total;
    uint32_t length;
    uint32_t priority;
};

TEST(McsLocalUser, PiecesArePutTogetherPerSenderChannelAndPriority)
{
    const uint32_t A = TOP | 0x11, B = TOP | 0x21;
    struct Case {
        const char* what;
        std::vector<Piece> pieces;
        std::vector<std::string> delivered;  // "initiator size"
    };
    // Builds the line UserSink records for channel 5. It has no " u" ending, so the data must
    // arrive as not uniform.
    auto d = [](uint32_t who, uint32_t n) { return "data " + UserSink::Hex(who) + " 5 " + std::to_string(n); };
    // A message is delivered only when its pieces add up exactly: 100 + 100 + 50 fills 250, while
    // 200 of 250 and 201 of 150 deliver nothing. Delivery follows completion, not start, so with
    // two priorities the 30 bytes come before the 20. A second start from the same sender drops
    // the 100 bytes held so far, and only 10 + 10 arrives.
    const Case cases[] = {
        {"one piece", {{A, true, true, 0, 5, 0}}, {d(A, 5)}},
        {"empty piece", {{A, true, true, 0, 0, 0}}, {d(A, 0)}},
        {"three pieces", {{A, true, false, 250, 100, 0}, {A, false, false, 0, 100, 0}, {A, false, true, 0, 50, 0}},
         {d(A, 250)}},
        {"a piece missing", {{A, true, false, 250, 100, 0}, {A, false, true, 0, 100, 0}}, {}},
        {"one piece too many", {{A, true, false, 150, 100, 0}, {A, false, false, 0, 100, 0}, {A, false, true, 0, 1, 0}},
         {}},
        {"no first piece", {{A, false, true, 0, 10, 0}}, {}},
        {"too large", {{A, true, false, 0xA00000, 10, 0}, {A, false, true, 0, 10, 0}}, {}},
        {"no sender", {{0, true, false, 20, 10, 0}, {0, false, true, 0, 10, 0}}, {}},
        {"two senders interleaved",
         {{A, true, false, 20, 10, 0}, {B, true, false, 30, 10, 0}, {A, false, true, 0, 10, 0},
          {B, false, false, 0, 10, 0}, {B, false, true, 0, 10, 0}},
         {d(A, 20), d(B, 30)}},
        {"one sender, two priorities",
         {{A, true, false, 20, 10, 0}, {A, true, false, 30, 10, 2}, {A, false, true, 0, 20, 2},
          {A, false, true, 0, 10, 0}},
         {d(A, 30), d(A, 20)}},
        {"a new start drops the old",
         {{A, true, false, 200, 100, 0}, {A, true, false, 20, 10, 0}, {A, false, true, 0, 10, 0}}, {d(A, 20)}},
    };
    Params p;
    Stack s(p);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UserSink us;
        MCS_User_SAP* u = s.Attach(us);
        MCS_Local_User* lu = static_cast<MCS_Local_User*>(u);
        std::map<uint32_t, std::string> sent;  // what each sender's pieces carried
        // Each piece gets its own seed, so pieces joined in the wrong order do not match.
        int seed = 0;
        for (const Piece& pc : c.pieces) {
            MCS_Domain_Pdu_SDin in;
            in.SetInitiator(pc.initiator);
            in.SetChannel(5);
            in.SetPriority(pc.priority);
            if (pc.begin)
                in.SetBegin();
            if (pc.end)
                in.SetEnd();
            in.SetPackageSize(pc.total);
            const std::string bytes = Pattern(pc.length, seed++);
            rp<TBuffer> b(AppData(bytes));
            in.RefData(b, 0, pc.length);
            // As received: decoded from its own bytes.
            rp<TBuffer> wire(in.EncodeX());
            // Called directly on the user, so no transport and no join to channel 5 is needed. The
            // results are read straight after the loop, without waiting.
            lu->PumpData(wire, 0);
            // Four keys per initiator, one for each priority from 0 to 3, so messages of different
            // priority do not mix. A first piece starts the expected text over, as it does in the
            // user.
            std::string& so_far = sent[pc.initiator * 4 + pc.priority];
            so_far = pc.begin ? bytes : so_far + bytes;
        }
        EXPECT_EQ(c.delivered, us.Lines());
        // What is delivered is exactly the bytes of its pieces.
        for (size_t i = 0; i < us.payloads.size() && i < c.delivered.size(); i++) {
            // "data " is five characters long, so the initiator starts at index 5, and the hex
            // conversion stops at the space after it.
            const uint32_t who = uint32_t(std::stoul(c.delivered[i].substr(5), nullptr, 16));
            bool found = false;
            // The recorded line does not tell the priority, so a match with any of the sender's
            // four texts counts.
            for (uint32_t prio = 0; prio < 4; prio++)
                found = found || us.payloads[i] == sent[who * 4 + prio];
            EXPECT_TRUE(found) << i;
        }
        // Holds for the failed cases as well: a message that cannot be completed must not stay
        // behind as an open reassembly.
        EXPECT_EQ(0u, lu->GetReassemblyCount());
        u->user_detach_request();
    }
}

TEST(McsLocalUser, UnfinishedReassembliesAreBoundedPerUser)
{
    Params p;
    Stack s(p);
    UserSink us;
    MCS_Local_User* lu = static_cast<MCS_Local_User*>(s.Attach(us));
    // Each round uses a new sender, TOP | 0x11, then TOP | 0x21 and so on, and starts a message of
    // 100 bytes with only 10. None is ever finished, so ten more are opened than the limit
    // permits.
    for (uint32_t i = 1; i <= MCS_Local_User::MAX_REASSEMBLIES + 10; i++) {
        MCS_Domain_Pdu_SDin in;
        in.SetInitiator(TOP | (i << 4) | 1);
        in.SetChannel(5);
        in.SetBegin();
        in.SetPackageSize(100);
        rp<TBuffer> b(AppData("0123456789"));
        in.RefData(b, 0, 10);
        rp<TBuffer> wire(in.EncodeX());
        lu->PumpData(wire, 0);
    }
    // Checks how many are kept, not which ones.
    EXPECT_EQ(MCS_Local_User::MAX_REASSEMBLIES, lu->GetReassemblyCount());
    lu->user_detach_request();
}

// ---------------------------------------------------------------------------
// The local queue

// Records data per sender and notices two callbacks of this user at once.
class OrderSink : public UserSink {
public:
    int on_send_data_indication(unsigned initiator, unsigned, TBuffer* data, int) override
    {
        // fetch_add returns the earlier value, so anything but 0 means another callback was still
        // running. The yield that follows gives a second thread a better chance to get in.
        if (inside.fetch_add(1) != 0)
            overlap++;
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> g(mu);
            per_sender[initiator].emplace_back(reinterpret_cast<const char*>(data->Data()), data->Size());
            // Raised only after the data is stored, so a test that has seen the expected count can
            // read per_sender without the lock.
            count++;
        }
        inside--;
        return 0;
    }
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::atomic<int> count{0};
    std::map<unsigned, std::vector<std::string>> per_sender;
};

TEST(McsLocalUser, LocalDeliveryWithQueueSizesAndDispatchThreads)
{
    // Far more messages than the queue sizes of 10 and 4, so a sender can run into a full queue
    // and has to get through while the dispatch threads drain it.
    const int kMessages = 300;
    for (uint32_t queue : {10u, 4u, 0u}) {
        for (uint32_t threads : {1u, 2u, 8u}) {
            SCOPED_TRACE("queue " + std::to_string(queue) + " threads " + std::to_string(threads));
            Params p;
            p.numbers["mcs_local_queue_size"] = queue;
            // The sinks outlive the stack: a user's last queued event may end
            // it (and release its sink) on a dispatch thread.
            OrderSink rs;
            UserSink s1s, s2s;
            Stack s(p);
            ASSERT_EQ(0, s.sap->dispatch_events(DISPATCH_THREADS, threads));
            MCS_User_SAP* r = s.Attach(rs);
            MCS_User_SAP* s1 = s.Attach(s1s);
            MCS_User_SAP* s2 = s.Attach(s2s);
            r->channel_join_request(3);
            auto sender = [&](MCS_User_SAP* u) {
                for (int n = 0; n < kMessages; n++) {
                    rp<TBuffer> b(AppData(std::to_string(n)));
                    // A failed ASSERT leaves only this lambda. The test then goes on to the wait
                    // for the count, which runs to its limit.
                    ASSERT_EQ(0, u->send_data_request(3, b, 0, 0));
                }
            };
            if (queue == 0) {
                // Delivered inside the sending call, so one sending thread.
                sender(s1);
                sender(s2);
            } else {
                std::thread t1(sender, s1), t2(sender, s2);
                t1.join();
                t2.join();
            }
            ASSERT_TRUE(WaitFor([&] { return rs.count.load() == 2 * kMessages; }));
            EXPECT_EQ(0, rs.overlap.load());
            std::vector<std::string> want;
            for (int n = 0; n < kMessages; n++)
                want.push_back(std::to_string(n));
            // Order is promised per sender only. How the messages of s1 and s2 mix is left open.
            EXPECT_EQ(want, rs.per_sender[s1->get_user_id()]);
            EXPECT_EQ(want, rs.per_sender[s2->get_user_id()]);
            for (MCS_User_SAP* u : {r, s1, s2})
                u->user_detach_request();
        }
    }
}

TEST(McsLocalUser, AFullQueueFailsTheSendInsteadOfHanging)
{
    Params p;
    p.numbers["mcs_local_queue_size"] = 4;
    p.numbers["mcs_send_timeout"] = 1;  // one 10 ms step of waiting
    Stack s(p);
    OrderSink rs;
    UserSink ss;
    MCS_User_SAP* r = s.Attach(rs);
    MCS_User_SAP* sender = s.Attach(ss);
    r->channel_join_request(3);
    // Nothing drains the queue yet.
    for (int n = 0; n < 3; n++) {
        rp<TBuffer> b(AppData("q" + std::to_string(n)));
        EXPECT_EQ(0, sender->send_data_request(3, b, 0, 0));
    }
    // The queue owns what it holds: the sender changing its buffer after
    // the send changes nothing queued.
    rp<TBuffer> reused(AppData("AAAA"));
    // The fourth message brings the queue to its size of 4, so the next send is the first to find
    // it full.
    EXPECT_EQ(0, sender->send_data_request(3, reused, 0, 0));
    std::memset(reused->Data(), 'B', 4);
    rp<TBuffer> extra(AppData("extra"));
    EXPECT_EQ(T120_RESULT_QUEUE_FULL, sender->send_data_request(3, extra, 0, 0));
    {
        // On a dispatch thread it fails at once, without waiting.
        MCS_DispatchScope scope;
        EXPECT_EQ(T120_RESULT_QUEUE_FULL, sender->send_data_request(3, extra, 0, 0));
    }
    ASSERT_EQ(0, s.sap->dispatch_events(DISPATCH_THREADS, 1));
    ASSERT_TRUE(WaitFor([&] { return rs.count.load() == 4; }));
    // "AAAA" rather than "BBBB" shows that the queued bytes were not the sender's buffer, and
    // neither refused "extra" turns up.
    EXPECT_EQ((std::vector<std::string>{"q0", "q1", "q2", "AAAA"}), rs.per_sender[sender->get_user_id()]);
    // Once drained, the queue takes the same buffer that it refused before, which brings the count
    // to 5.
    EXPECT_EQ(0, sender->send_data_request(3, extra, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return rs.count.load() == 5; }));
    r->user_detach_request();
    sender->user_detach_request();
}

// ---------------------------------------------------------------------------
// End to end

// Answers "hello from py" on channel 7 with "hello from host".
class HostSink : public UserSink {
public:
    int on_send_data_indication(unsigned initiator, unsigned channel, TBuffer* data, int uniform) override
    {
        // Records first, and mu is free again when this returns, so the reply below is sent
        // without the lock held.
        UserSink::on_send_data_indication(initiator, channel, data, uniform);
        const std::string got(reinterpret_cast<const char*>(data->Data()), data->Size());
        // Only this exact text is answered, so the sink's own reply could not set off another one.
        // user is null until the test has attached.
        if (got == "hello from py" && user) {
            rp<TBuffer> b(AppData("hello from host"));
            user->send_data_request(7, b, 0, 1);
        }
        return 0;
    }
    MCS_User_SAP* user = nullptr;
};

TEST(McsLocalUser, PythonTerminalEndToEnd)
{
    if (!wstest::HavePythonWebsockets())
        GTEST_SKIP() << "needs /usr/bin/python3 with python3-websockets";
    wstest::NetLib lib;
    ASSERT_TRUE(lib.create);
    Params p;
    Stack s(p);
    ASSERT_EQ(0, s.sap->dispatch_events(DISPATCH_THREADS, 2));
    wstest::WebSide web(lib, s.provider->GetTransportProvider());
    ASSERT_NE(0, web.port);
    HostSink hs;
    // Set before the join, so no data on channel 7 can arrive while user is still null.
    hs.user = s.Attach(hs);
    hs.user->channel_join_request(7);
    const std::string client = std::string(T120_SOURCE_DIR) + "/tests/t120/t122/helpers/mcs_client.py";
    // Forged and truncated PDUs end that client's connection and nothing else.
    for (const char* mode : {"forged", "truncated", "session"}) {
        SCOPED_TRACE(mode);
        wstest::PythonPeer peer({client, mode, std::to_string(web.port)});
        EXPECT_EQ(0, peer.Finish()) << peer.output;
        EXPECT_NE(std::string::npos, peer.output.find("OK\n")) << peer.output;
    }
    // "hello from py" is 13 bytes. The sender's id depends on the node id its connection was
    // given, so either of two is accepted.
    EXPECT_TRUE(hs.Has("data 100011 7 13 u") || hs.Has("data 100031 7 13 u")) << hs.Lines().size();
    // One disconnect for each of the three modes. They can be reported after the peer has
    // finished, hence the wait, and Count takes the sink's lock for each look.
    EXPECT_TRUE(WaitFor([&] { return s.sink.Count(s.sink.disconnects) == 3; }));
    hs.user->user_detach_request();
    web.Stop();
}

} // namespace
