// Channels on the top node: joins confirmed inside the call, who receives
// what, and members that leave or detach inside their own data callback
// while data flows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "MCS_Provider.h"
#include "t120/t122/mcs_fakes.h"
#include "t120/t123/websocket_harness.h"

using namespace mcs_test;

namespace {

// Leaves (or detaches) inside the callback of the n-th data it receives.
class LeavingSink : public UserSink {
public:
    int on_send_data_indication(unsigned initiator, unsigned channel, TBuffer* data, int uniform) override
    {
        UserSink::on_send_data_indication(initiator, channel, data, uniform);
        if (++seen == leave_at && user) {
            MCS_User_SAP* u = user;
            if (detach) {
                user = nullptr;
                u->user_detach_request();
            } else {
                u->channel_leave_request(channel);
            }
        }
        return 0;
    }
    MCS_User_SAP* user = nullptr;
    int leave_at = -1;
    bool detach = false;
    std::atomic<int> seen{0};
};

// `count` terminals connect to domain "conf" and join `channel`; what they
// were sent so far is cleared.
void JoinTerminals(MCS_Provider* provider, int count, uint32_t channel,
                   std::vector<std::unique_ptr<FakeTransport>>& links)
{
    for (int i = 0; i < count; i++) {
        links.emplace_back(new FakeTransport);
        AcceptOn(provider, links.back().get(), "conf", MCS::NODE_TYPE_TERMINAL);
        ASSERT_NE(0u, links.back()->ResponseNodeId());
        MCS_Domain_Pdu_CJrq join;
        join.SetInitiator(links.back()->ResponseNodeId() | 1);
        join.SetChannel(channel);
        rp<TBuffer> b(join.EncodeX());
        links.back()->sink->on_ts_data_indication(b);
        links.back()->ClearSent();
    }
}

class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        wstest::Params p;
        p.numbers["mcs_local_queue_size"] = 0;
        ASSERT_EQ(0, create_mcs_provider(&sap, &sink, &p));
        provider = static_cast<MCS_Provider*>(sap);
        domain = provider->RefDomain("conf", 1);
    }
    void TearDown() override
    {
        domain = nullptr;
        sap->destroy();
    }
    static int Send(MCS_User_SAP* u, unsigned channel, const std::string& text, int flags)
    {
        rp<TBuffer> b(TAppBuffer::New(text.data(), uint32_t(text.size())));
        return u->send_data_request(channel, b, 1, flags);
    }

    ProviderSink sink;
    MCS_Provider_SAP* sap = nullptr;
    MCS_Provider* provider = nullptr;
    rp<MCS_Domain> domain;
};

TEST_F(ChannelFixture, JoinsAreConfirmedInsideTheCallAndDataSkipsTheSender)
{
    UserSink as, bs;
    MCS_User_SAP *a = nullptr, *b = nullptr;
    ASSERT_EQ(0, sap->user_attach_request("conf", &a, &as));
    ASSERT_EQ(0, sap->user_attach_request("conf", &b, &bs));
    EXPECT_EQ(0, a->channel_join_request(5));
    EXPECT_EQ(std::vector<std::string>{"join 5 0"}, as.Take());
    EXPECT_EQ(0, a->channel_join_request(5));  // again: nothing changes, confirmed again
    EXPECT_EQ(std::vector<std::string>{"join 5 0"}, as.Take());
    b->channel_join_request(5);
    bs.Take();
    EXPECT_EQ(1, domain->GetChannelCount());

    Send(a, 5, "plain", 0);
    Send(a, 5, "all", 1);
    EXPECT_EQ(std::vector<std::string>{"data 100001 5 3 u"}, as.Take());
    EXPECT_EQ((std::vector<std::string>{"data 100001 5 5", "data 100001 5 3 u"}), bs.Take());
    // Data for a user id reaches only that user; a channel nobody joined
    // reaches nobody.
    Send(a, b->get_user_id(), "direct", 0);
    Send(a, 6, "nobody", 0);
    EXPECT_EQ(std::vector<std::string>{"data 100001 1048578 6"}, bs.Take());
    EXPECT_TRUE(as.Take().empty());
    EXPECT_EQ(T120_RESULT_UNSUPPORTED, a->channel_convene_request(5));

    a->channel_leave_request(5);
    EXPECT_EQ(1, domain->GetChannelCount());
    b->user_detach_request();  // the last member: the channel goes
    EXPECT_EQ(0, domain->GetChannelCount());
    a->user_detach_request();
}

// Nine members (eight served outside the channel lock, one under it);
// some leave or detach inside their own callback while a second thread
// sends too. Every member still in the channel gets every message.
TEST_F(ChannelFixture, MembersLeavingInsideTheirDataCallback)
{
    const int kMembers = 12;
    LeavingSink sinks[kMembers];
    MCS_User_SAP* users[kMembers] = {};
    for (int i = 0; i < kMembers; i++) {
        ASSERT_EQ(0, sap->user_attach_request("conf", &users[i], &sinks[i]));
        sinks[i].user = users[i];
        users[i]->channel_join_request(9);
    }
    // Members 1..4 leave at their 5th message, 5..7 detach at their 3rd.
    for (int i = 1; i <= 4; i++)
        sinks[i].leave_at = 5;
    for (int i = 5; i <= 7; i++) {
        sinks[i].leave_at = 3;
        sinks[i].detach = true;
    }
    const int kMessages = 200;
    std::thread other([&] {
        for (int n = 0; n < kMessages; n++)
            Send(users[11], 9, "b" + std::to_string(n), 0);
    });
    for (int n = 0; n < kMessages; n++)
        Send(users[0], 9, "a" + std::to_string(n), 0);
    other.join();
    // A message the other sender was already handing out when a member
    // left may still reach it; nothing after that does.
    for (int i = 1; i <= 4; i++) {
        EXPECT_LE(5, sinks[i].seen.load()) << i;
        EXPECT_GE(6, sinks[i].seen.load()) << i;
    }
    for (int i = 5; i <= 7; i++) {
        EXPECT_LE(3, sinks[i].seen.load()) << i;
        EXPECT_GE(4, sinks[i].seen.load()) << i;
    }
    for (int i : {8, 9, 10})
        EXPECT_EQ(2 * kMessages, sinks[i].seen.load()) << i;
    EXPECT_EQ(kMessages, sinks[0].seen.load());
    EXPECT_EQ(kMessages, sinks[11].seen.load());
    for (int i = 0; i < kMembers; i++)
        if (sinks[i].user)
            users[i]->user_detach_request();
    EXPECT_EQ(0, domain->GetChannelCount());
}

// A connection member gets the same encoded bytes as every other
// connection: one buffer, no copy per link.
TEST_F(ChannelFixture, FanOutToConnectionsSharesOneBuffer)
{
    std::vector<std::unique_ptr<FakeTransport>> links;
    sink.sap = sap;
    JoinTerminals(provider, 5, 3, links);
    // Data from the first link goes to the other four as the bytes that
    // arrived, with only the type byte changed.
    MCS_Domain_Pdu_SDrq rq;
    rq.SetInitiator(links[0]->ResponseNodeId() | 1);
    rq.SetChannel(3);
    rq.SetBegin();
    rq.SetEnd();
    rp<TBuffer> payload(TPlainBuffer::New("payload", 7));
    rq.RefData(payload, 0, 7);
    rp<TBuffer> arrived(rq.EncodeX());
    links[0]->sink->on_ts_data_indication(arrived);
    EXPECT_TRUE(links[0]->sent.empty());
    for (int i = 1; i < 5; i++) {
        ASSERT_EQ(1u, links[i]->sent.size());
        EXPECT_EQ(arrived.Get(), links[i]->sent[0]);
        EXPECT_EQ(MCS_Domain_Pdu::SDIN, links[i]->sent[0]->Data()[0]);
    }
    for (auto& l : links)
        l->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
}

// Payload bytes copied on the way to the links, seen by where the data the
// transports were given ends: data passed on without a copy ends where the
// received bytes or the sender's own bytes end. One table: fan-out on the
// top, on a child server whose received bytes also go upward, and a local
// sender that keeps its buffer (on the top and on a child).
TEST(ZeroCopyFanOut, NoLinkGetsACopyOfThePayload)
{
    // A parent that takes the connection and never answers: the child's
    // upward link is then put in place by hand with a fake transport.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 4));
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen));

    struct Case {
        const char* what;
        bool child;
        bool local_sender;
    };
    const Case cases[] = {
        {"terminal's data on the top", false, false},
        {"terminal's data on a child with a parent", true, false},
        {"local sender keeping its buffer, top", false, true},
        {"local sender keeping its buffer, child", true, true},
    };
    const uint32_t kChild = 1u << 20;  // the child's node id from its parent
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wstest::Params p;
        p.numbers["mcs_local_queue_size"] = 0;
        p.numbers["connect_timeout"] = 60000;
        if (c.child) {
            p.strings["parent_host"] = "127.0.0.1";
            p.numbers["parent_port"] = ntohs(a.sin_port);
        }
        ProviderSink sink;
        MCS_Provider_SAP* sap = nullptr;
        ASSERT_EQ(0, create_mcs_provider(&sap, &sink, &p));
        sink.sap = sap;
        MCS_Provider* provider = static_cast<MCS_Provider*>(sap);
        FakeTransport up;
        std::vector<std::unique_ptr<FakeTransport>> links;
        {
            rp<MCS_Domain> domain(provider->RefDomain("conf", 1));
            ASSERT_TRUE(domain);
            if (c.child) {
                ASSERT_EQ(0, sap->connect_request("conf", "conf", true, nullptr, nullptr));
                rp<MCS_Connection> conn(domain->RefUpward());
                ASSERT_TRUE(conn);
                MCS_Connect_Pdu_Response_X rsp;
                rsp.SetNodeId(kChild);
                rsp.SetResult(0);
                rp<TBuffer> b(rsp.EncodeX());
                conn->on_ts_connect_confirm(&up, b, 0);
                up.SetSink(conn);
                ASSERT_EQ(kChild, domain->GetPrefix());
            }
            JoinTerminals(provider, 4, 3, links);
        }
        up.ClearSent();

        const uint32_t n = 4096;
        rp<TBuffer> payload(TAppBuffer::New(n));
        std::memset(payload->Data(), 0x5A, n);
        const uint8_t* expected_end;
        rp<TBuffer> arrived;
        size_t receivers = links.size();
        if (c.local_sender) {
            UserSink us;
            MCS_User_SAP* u = nullptr;
            ASSERT_EQ(0, sap->user_attach_request("conf", &u, &us));
            // The sender keeps its reference for the whole call and after.
            ASSERT_EQ(0, u->send_data_request(3, payload, 1, 0));
            expected_end = payload->Data() + n;
            u->user_detach_request();
        } else {
            MCS_Domain_Pdu_SDrq rq;
            rq.SetInitiator(links[0]->ResponseNodeId() | 1);
            rq.SetChannel(3);
            rq.SetBegin();
            rq.SetEnd();
            rq.RefData(payload, 0, n);
            arrived = rq.EncodeX();  // a buffer of its own, as a transport hands it up
            expected_end = arrived->Data() + arrived->Size();
            links[0]->sink->on_ts_data_indication(arrived);
            EXPECT_TRUE(links[0]->sent.empty());
            receivers--;
        }
        size_t delivered = 0;
        for (auto& l : links) {
            for (size_t i = 0; i < l->sent_ends.size(); i++) {
                EXPECT_EQ(expected_end, l->sent_ends[i]);
                EXPECT_EQ(MCS_Domain_Pdu::SDIN, l->sent[i]->Data()[0]);
                // And the bytes are those of one PDU ending with the payload.
                ASSERT_LE(n, l->sent[i]->Size());
                EXPECT_EQ(0, std::memcmp(l->sent[i]->Data() + l->sent[i]->Size() - n, payload->Data(), n));
                delivered++;
            }
        }
        EXPECT_EQ(receivers, delivered);
        if (c.child) {
            // The request goes on upward too, uncopied: received bytes as
            // they are, the sender's behind a header of its own.
            ASSERT_EQ(1u, up.sent.size());
            EXPECT_EQ(MCS_Domain_Pdu::SDRQ, up.sent[0]->Data()[0]);
            EXPECT_EQ(expected_end, up.sent_ends[0]);
            if (!c.local_sender) {
                EXPECT_EQ(arrived.Get(), up.sent[0]);
            }
        }
        for (auto& l : links)
            l->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
        if (c.child && up.sink)
            up.sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
        sap->destroy();
    }
    ::close(listener);
}

} // namespace
