// The notify queue: upper-layer events keep the bound, a transport is never
// refused, and nothing is lost or reordered when the queue is full.
#include "TS_Notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "TS_TcpTransport.h"
#include "t120/t123/ts_fakes.h"

using namespace ts_test;

namespace {

// An answering TCP transport brought to the connected state on a fake
// channel, with its own recording sink.
struct Link {
    FakeChannel* channel = new FakeChannel;
    RecordingSink sink;
    TS_Transport* transport = nullptr;
};

void Connect(FakeHost& host, Link& l)
{
    l.transport = TS_Transport::CreateAnswering(&host, l.channel);
    ASSERT_NE(l.transport, nullptr);
    l.channel->Feed(Pdu10(0xE0, "hi"));
    l.transport->OnChannelReadable();
}

TEST(NotifyQueue, UpperLayerEventsKeepTheBoundTransportsWaitForRoom)
{
    FakeHost host(1);
    Link a, b;
    Connect(host, a);  // a's connect indication fills the one slot
    Connect(host, b);  // b waits for room
    EXPECT_EQ(host.queue.GetCount(), 2);
    EXPECT_EQ(host.queue.PostEvent(101, &a), 0);  // full: refused at once

    TS_NotifyItem item;
    ASSERT_EQ(host.queue.PeekNotify(item), 1);
    EXPECT_EQ(item.data, static_cast<TS_TransportBase*>(a.transport));
    TS_Queue_Notify::Run(item, &host.provider_sink);
    // Taking a's entry let b in.
    ASSERT_EQ(host.queue.PeekNotify(item), 1);
    EXPECT_EQ(item.data, static_cast<TS_TransportBase*>(b.transport));
    TS_Queue_Notify::Run(item, &host.provider_sink);
    EXPECT_EQ(host.provider_sink.indications, 2);

    ASSERT_EQ(host.queue.PostEvent(101, &a), 1);
    host.queue.Close();
    // Closed: what is queued still comes out, then the taker returns at once.
    ASSERT_EQ(host.queue.GetNotify(item), 1);
    EXPECT_EQ(item.event, 101);
    TS_Queue_Notify::Run(item, &host.provider_sink);
    ASSERT_EQ(host.provider_sink.events.size(), 1u);
    EXPECT_EQ(host.provider_sink.events[0].second, &a);
    EXPECT_EQ(host.queue.GetNotify(item), 0);

    host.queue.Init(10);
    for (Link* l : {&a, &b})
        EXPECT_EQ(l->transport->destroy(), 0);
    host.RunAll();
    EXPECT_EQ(host.refs.load(), 1);  // both transports are gone
    for (Link* l : {&a, &b}) {
        EXPECT_EQ(l->channel->destroyed, 1);
        delete l->channel;
    }
}

// A queue of one slot, many transports posting from their own threads at
// once, one dispatch thread: every data unit reaches its sink, in order.
TEST(NotifyQueue, FullQueueLosesNothingUnderContention)
{
    constexpr int kLinks = 16;
    constexpr int kUnits = 300;
    FakeHost host(1);
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < kLinks; i++) {
        links.emplace_back(new Link);
        Connect(host, *links.back());
    }
    host.RunAll();
    ASSERT_EQ(host.provider_sink.indications, kLinks);
    for (auto& l : links)
        ASSERT_EQ(l->transport->connect_response(&l->sink, nullptr, 0), 0);

    std::thread dispatcher([&] {
        TS_NotifyItem item;
        while (host.queue.GetNotify(item))
            TS_Queue_Notify::Run(item, &host.provider_sink);
    });
    std::vector<std::thread> io;
    for (int i = 0; i < kLinks; i++) {
        io.emplace_back([&, i] {
            Link& l = *links[size_t(i)];
            for (int u = 0; u < kUnits; u++) {
                l.channel->Feed(Pdu10(0xF0, std::to_string(i) + ":" + std::to_string(u)));
                l.transport->OnChannelReadable();  // as its I/O thread would
            }
        });
    }
    for (std::thread& t : io)
        t.join();
    const bool all = WaitFor([&] {
        for (auto& l : links) {
            std::lock_guard<std::mutex> g(l->sink.mu);
            if (l->sink.received.size() < size_t(kUnits))
                return false;
        }
        return true;
    });
    EXPECT_TRUE(all);
    for (int i = 0; i < kLinks; i++) {
        Link& l = *links[size_t(i)];
        std::lock_guard<std::mutex> g(l.sink.mu);
        ASSERT_EQ(l.sink.received.size(), size_t(kUnits));
        for (int u = 0; u < kUnits; u++)
            ASSERT_EQ(l.sink.received[size_t(u)], std::to_string(i) + ":" + std::to_string(u));
    }

    for (auto& l : links)
        EXPECT_EQ(l->transport->destroy(), 0);
    EXPECT_TRUE(WaitFor([&] { return host.refs.load() == 1; }));
    host.queue.Close();
    dispatcher.join();
    for (auto& l : links) {
        EXPECT_EQ(l->sink.refs.load(), 1);  // every sink reference was given back
        delete l->channel;
    }
}

}  // namespace
