#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TQueue.h"

namespace {

using namespace std::chrono_literals;

// Waits (generously) for a condition that another thread brings about.
template <class F>
bool WaitFor(F cond, std::chrono::seconds limit = 30s)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(TQueueTest, RingKeepsOneSlotFree)
{
    TQueue<int> q;
    EXPECT_EQ(q.Enqueue(1), 0); // never sized
    EXPECT_TRUE(q.IsFull());
    ASSERT_NE(q.Init(3), 0);
    EXPECT_EQ(q.QueueSize(), 4);
    EXPECT_TRUE(q.IsEmpty());
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(q.Enqueue(i), 1);
    EXPECT_EQ(q.Enqueue(4), 0);
    EXPECT_TRUE(q.IsFull());
    int v = 0;
    ASSERT_EQ(q.Pop(v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(q.Enqueue(4), 1);
    EXPECT_EQ(q.Enqueue(5), 0);

    // Many laps around the ring keep FIFO order.
    std::vector<int> out;
    int next = 5;
    for (int lap = 0; lap < 20; ++lap) {
        ASSERT_EQ(q.Pop(v), 1);
        out.push_back(v);
        ASSERT_EQ(q.Enqueue(next++), 1);
    }
    while (q.Pop(v))
        out.push_back(v);
    ASSERT_EQ(out.size(), 23u);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], static_cast<int>(i) + 2);
    EXPECT_EQ(q.Pop(v), 0);
}

TEST(TQueueTest, InitResizesOrKeeps)
{
    TQueue<std::string> q; // items with their own storage: dropping them must free it
    ASSERT_NE(q.Init(2), 0);
    ASSERT_EQ(q.Enqueue(std::string(100, 'a')), 1);
    ASSERT_NE(q.Init(2), 0); // same size: items stay
    EXPECT_EQ(q.GetCount(), 1);
    ASSERT_EQ(q.Enqueue(std::string(100, 'b')), 1);
    ASSERT_NE(q.Init(5), 0); // new size: items dropped
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.QueueSize(), 6);
    EXPECT_EQ(q.QueueRear(), 0);
    EXPECT_EQ(q.QueueFront(), 0);
    EXPECT_EQ(q.Init(-1), 0);
    EXPECT_EQ(q.QueueSize(), 6); // a refused size changes nothing
    ASSERT_EQ(q.Enqueue(std::string(100, 'c')), 1);
    std::string s;
    ASSERT_EQ(q.Pop(s), 1);
    EXPECT_EQ(s, std::string(100, 'c'));
    ASSERT_EQ(q.Enqueue(std::string(100, 'd')), 1); // freed by the destructor
}

TEST(TQueueNotifyTest, SingleThreadSemantics)
{
    TQueueNotify<int> q;
    ASSERT_NE(q.Init(2), 0);
    EXPECT_EQ(q.PostNotify(1), 1);
    EXPECT_EQ(q.PostNotify(2), 1);
    EXPECT_EQ(q.PostNotify(3), 0); // full: refused at once
    int v = 0;
    EXPECT_EQ(q.PeekNotify(v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(q.PostNotify(3), 1);

    // Items queued before the close are still handed out, then 0 at once.
    q.Close();
    EXPECT_TRUE(q.IsClosed());
    ASSERT_EQ(q.GetNotify(v), 1);
    EXPECT_EQ(v, 2);
    ASSERT_EQ(q.GetNotify(v), 1);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(q.GetNotify(v), 0);
    EXPECT_EQ(q.GetNotify(v), 0);
    EXPECT_EQ(q.PeekNotify(v), 0);

    // Posting after the close is accepted; Init reopens.
    EXPECT_EQ(q.PostNotify(4), 1);
    ASSERT_EQ(q.GetNotify(v), 1);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(q.GetNotify(v), 0);
    ASSERT_NE(q.Init(2), 0);
    EXPECT_FALSE(q.IsClosed());
}

TEST(TQueueNotifyTest, CloseWakesEveryWaitingTaker)
{
    constexpr int kTakers = 6;
    TQueueNotify<int> q;
    ASSERT_NE(q.Init(8), 0);
    std::vector<std::future<int>> results;
    for (int i = 0; i < kTakers; ++i)
        results.push_back(std::async(std::launch::async, [&q] {
            int v = -1;
            return q.GetNotify(v);
        }));
    ASSERT_TRUE(WaitFor([&] { return q.WaitingTakers() == kTakers; })) << "takers never blocked";
    q.Close();
    for (auto& r : results) {
        ASSERT_EQ(r.wait_for(30s), std::future_status::ready) << "a taker was not woken by Close";
        EXPECT_EQ(r.get(), 0);
    }
    EXPECT_EQ(q.WaitingTakers(), 0);
}

TEST(TQueueNotifyTest, PostWakesBlockedTaker)
{
    TQueueNotify<int> q;
    ASSERT_NE(q.Init(4), 0);
    auto taker = std::async(std::launch::async, [&q] {
        int v = -1;
        return q.GetNotify(v) ? v : -1;
    });
    ASSERT_TRUE(WaitFor([&] { return q.WaitingTakers() == 1; }));
    ASSERT_EQ(q.PostNotify(77), 1);
    ASSERT_EQ(taker.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(taker.get(), 77);
}

// Producers and consumers hammer a small queue; the queue is closed while
// consumers still wait. Every item must be taken exactly once.
TEST(TQueueNotifyTest, ContentionTakesEveryItemExactlyOnce)
{
    struct Case {
        int producers, consumers, perProducer, capacity;
    };
    const Case cases[] = {{1, 1, 20000, 1}, {4, 4, 10000, 16}, {8, 3, 5000, 4}, {2, 8, 10000, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.producers << "x" << c.consumers << " cap " << c.capacity);
        TQueueNotify<uint32_t> q;
        ASSERT_NE(q.Init(c.capacity), 0);
        const uint32_t total = static_cast<uint32_t>(c.producers * c.perProducer);
        std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[total]);
        for (uint32_t i = 0; i < total; ++i)
            seen[i] = 0;
        std::atomic<uint32_t> taken{0};
        std::atomic<uint32_t> fullRefusals{0};

        std::vector<std::thread> consumers;
        for (int i = 0; i < c.consumers; ++i)
            consumers.emplace_back([&] {
                uint32_t v;
                while (q.GetNotify(v)) {
                    if (v < total)
                        seen[v].fetch_add(1);
                    taken.fetch_add(1);
                }
            });
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; ++p)
            producers.emplace_back([&, p] {
                for (int k = 0; k < c.perProducer; ++k) {
                    uint32_t v = static_cast<uint32_t>(p * c.perProducer + k);
                    while (!q.PostNotify(v)) { // full: the caller decides; here, retry
                        fullRefusals.fetch_add(1);
                        std::this_thread::yield();
                    }
                }
            });
        for (auto& t : producers)
            t.join();
        // Close once everything is taken, with the consumers waiting again.
        ASSERT_TRUE(WaitFor([&] { return taken.load() == total; }));
        ASSERT_TRUE(WaitFor([&] { return q.WaitingTakers() == c.consumers; }));
        q.Close();
        for (auto& t : consumers)
            t.join();

        EXPECT_EQ(taken.load(), total);
        uint32_t bad = 0;
        for (uint32_t i = 0; i < total; ++i)
            if (seen[i].load() != 1)
                ++bad;
        EXPECT_EQ(bad, 0u) << "items lost or duplicated";
    }
}

// A close that comes while items are still queued and consumers busy: what
// was posted before the close is handed out exactly once, and no consumer
// hangs.
TEST(TQueueNotifyTest, CloseWhileItemsQueuedHandsThemOut)
{
    constexpr int kProducers = 4, kConsumers = 4, kPer = 5000;
    TQueueNotify<uint32_t> q;
    ASSERT_NE(q.Init(32), 0);
    std::unique_ptr<std::atomic<int>[]> posted(new std::atomic<int>[kProducers * kPer]);
    std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[kProducers * kPer]);
    for (int i = 0; i < kProducers * kPer; ++i)
        posted[i] = seen[i] = 0;
    std::atomic<int> postedCount{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i)
        consumers.emplace_back([&] {
            uint32_t v;
            while (q.GetNotify(v))
                seen[v].fetch_add(1);
        });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int k = 0; k < kPer && !stop.load(); ++k) {
                uint32_t v = static_cast<uint32_t>(p * kPer + k);
                while (!stop.load()) {
                    if (q.PostNotify(v)) {
                        posted[v] = 1;
                        postedCount.fetch_add(1);
                        break;
                    }
                    std::this_thread::yield();
                }
            }
        });
    ASSERT_TRUE(WaitFor([&] { return postedCount.load() >= kProducers * kPer / 4; }));
    stop = true;
    for (auto& t : producers)
        t.join();
    q.Close();
    for (auto& t : consumers)
        t.join();
    for (int i = 0; i < kProducers * kPer; ++i)
        ASSERT_EQ(seen[i].load(), posted[i].load()) << "item " << i;
}

// The taker of an item may destroy the queue at once (a last "quit" item);
// the post that handed it over must be finished with the queue by then.
TEST(TQueueNotifyTest, TakerMayDestroyQueueRightAfterTheItem)
{
    for (int round = 0; round < 300; ++round) {
        auto* q = new TQueueNotify<int>;
        ASSERT_NE(q->Init(2), 0);
        std::atomic<bool> waiting{false};
        std::thread taker([&] {
            int v = 0;
            waiting = true;
            q->GetNotify(v);
            delete q;
        });
        // Best effort: post while the taker waits, so the post has to wake it.
        while (!waiting.load())
            std::this_thread::yield();
        for (int spins = 0; spins < 100000 && q->WaitingTakers() == 0; ++spins)
            std::this_thread::yield();
        q->PostNotify(1);
        taker.join();
    }
}

} // namespace
