// Channels on the top node: joins confirmed inside the call, who receives
// what, and members that leave or detach inside their own data callback
// while data flows.
#include <gtest/gtest.h>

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
    for (int i = 0; i < 5; i++) {
        links.emplace_back(new FakeTransport);
        sink.sap = sap;
        AcceptOn(provider, links.back().get(), "conf", MCS::NODE_TYPE_TERMINAL);
        MCS_Domain_Pdu_CJrq join;
        join.SetInitiator(links.back()->ResponseNodeId() | 1);
        join.SetChannel(3);
        rp<TBuffer> b(join.EncodeX());
        links.back()->sink->on_ts_data_indication(b);
        links.back()->ClearSent();
    }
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

} // namespace
