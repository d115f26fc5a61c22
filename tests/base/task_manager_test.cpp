#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "TPlatform.h"
#include "TTaskManager.h"

namespace {

using namespace std::chrono_literals;

// Records the tasks it runs; a task may carry an action to run inside
// DoTask. The clock can be moved forward to make tasks overdue.
class Recorder : public TTaskManager {
public:
    using Action = std::function<void(Recorder&, uint32_t)>;

    ~Recorder() override { Stop(1); }

    void DoTask(uint32_t id, void* data) override
    {
        if (data)
            (*static_cast<Action*>(data))(*this, id);
        std::lock_guard<std::mutex> l(m);
        ran.push_back(id);
        cv.notify_all();
    }

    uint32_t Tick() override { return CurrentTick() + skew.load(); }

    bool WaitForRuns(size_t n, std::chrono::seconds limit = 30s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return ran.size() >= n; });
    }

    std::vector<uint32_t> Ran()
    {
        std::lock_guard<std::mutex> l(m);
        return ran;
    }

    std::atomic<uint32_t> skew{0};

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> ran;
};

TEST(TTaskManagerTest, RunsTasksInDueOrder)
{
    Recorder r;
    ASSERT_EQ(r.Start(0, 4096), 1); // the controller's request: raised to a safe stack
    ASSERT_EQ(r.PostTask(nullptr, 300, 300), 1);
    ASSERT_EQ(r.PostTask(nullptr, 100, 100), 1);
    ASSERT_EQ(r.PostTask(nullptr, 200, 200), 1);
    ASSERT_EQ(r.PostTask(nullptr, 0, 0), 1); // runs at once
    ASSERT_TRUE(r.WaitForRuns(4));
    EXPECT_EQ(r.Ran(), (std::vector<uint32_t>{0, 100, 200, 300}));
    EXPECT_EQ(r.Stop(0), 1);
}

TEST(TTaskManagerTest, DelayLimitAndRefusalAfterStop)
{
    struct Case {
        uint32_t delay;
        int accepted;
    };
    const Case cases[] = {{0, 1}, {86400000u, 1}, {86400001u, 0}, {0xFFFFFFFFu, 0}};
    Recorder r; // not started: posts still queue
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        EXPECT_EQ(r.PostTask(nullptr, 1, c.delay), c.accepted);
    }
    ASSERT_EQ(r.Start(), 1);
    ASSERT_TRUE(r.WaitForRuns(1)); // the delay-0 one
    EXPECT_EQ(r.Stop(0), 1);
    EXPECT_EQ(r.GetState(), TTaskManager::kStop);
    EXPECT_EQ(r.PostTask(nullptr, 2, 0), 0);
    EXPECT_EQ(r.Ran().size(), 1u); // the day-ahead task was dropped
}

TEST(TTaskManagerTest, StopDropsOrDrainsPendingTasks)
{
    struct Case {
        int drain;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {{0, {}}, {1, {1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drain);
        Recorder r;
        ASSERT_EQ(r.Start(), 1);
        ASSERT_EQ(r.PostTask(nullptr, 3, 3600000), 1); // an hour away
        ASSERT_EQ(r.PostTask(nullptr, 1, 60000), 1);
        ASSERT_EQ(r.PostTask(nullptr, 2, 600000), 1);
        EXPECT_EQ(r.Stop(c.drain), 1);
        EXPECT_EQ(r.Ran(), c.expected); // Stop has joined: nothing runs later
        EXPECT_EQ(r.PostTask(nullptr, 9, 0), 0);
    }
}

TEST(TTaskManagerTest, TaskMayPostTasks)
{
    Recorder r;
    Recorder::Action chain = [&chain](Recorder& self, uint32_t id) {
        if (id < 5) {
            EXPECT_EQ(self.PostTask(&chain, id + 1, id % 2 ? 0 : 5), 1);
        }
    };
    ASSERT_EQ(r.Start(), 1);
    ASSERT_EQ(r.PostTask(&chain, 1, 0), 1);
    ASSERT_TRUE(r.WaitForRuns(5));
    EXPECT_EQ(r.Ran(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    r.Stop(0);
}

// A task that has become overdue by far more than a quarter hour (the task
// thread was busy, or the clock jumped) still runs, and first.
TEST(TTaskManagerTest, LongOverdueTaskStillRuns)
{
    Recorder r;
    ASSERT_EQ(r.Start(), 1);
    ASSERT_EQ(r.PostTask(nullptr, 1, 5000), 1);
    r.skew = 2000000; // the first task is now about 33 minutes overdue
    ASSERT_EQ(r.PostTask(nullptr, 2, 0), 1); // also wakes the task thread
    ASSERT_TRUE(r.WaitForRuns(2)) << "an overdue task was treated as far in the future";
    EXPECT_EQ(r.Ran(), (std::vector<uint32_t>{1, 2}));

    // Overdue by almost the whole tick range.
    ASSERT_EQ(r.PostTask(nullptr, 3, 1000), 1);
    r.skew = r.skew.load() + 0x80000000u;
    ASSERT_EQ(r.PostTask(nullptr, 4, 60000), 1); // not due; only wakes
    ASSERT_TRUE(r.WaitForRuns(3));
    EXPECT_EQ(r.Ran().back(), 3u);
    r.Stop(0);
    EXPECT_EQ(r.Ran().size(), 3u);
}

TEST(TTaskManagerTest, StopWaitsForTheRunningTask)
{
    Recorder r;
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> releaseF = release.get_future().share();
    std::atomic<bool> taskDone{false};
    Recorder::Action blocker = [&](Recorder&, uint32_t) {
        started.set_value();
        releaseF.wait();
        taskDone = true;
    };
    ASSERT_EQ(r.Start(), 1);
    ASSERT_EQ(r.PostTask(&blocker, 1, 0), 1);
    started.get_future().wait();

    // Posts during the running task are taken (the lock is not held)...
    EXPECT_EQ(r.PostTask(nullptr, 2, 0), 1);
    EXPECT_EQ(r.PostTask(nullptr, 3, 10), 1);
    std::atomic<bool> stopReturned{false};
    auto stopper = std::async(std::launch::async, [&] {
        int rc = r.Stop(0);
        stopReturned = true;
        return rc;
    });
    // ...and refused once Stop has begun.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (r.GetState() == TTaskManager::kRunning && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(r.GetState(), TTaskManager::kStop);
    EXPECT_EQ(r.PostTask(nullptr, 4, 0), 0);
    EXPECT_FALSE(stopReturned.load()); // still waiting for the task
    release.set_value();
    ASSERT_EQ(stopper.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(stopper.get(), 1);
    EXPECT_TRUE(taskDone.load());
    EXPECT_EQ(r.Ran(), (std::vector<uint32_t>{1})); // the queued ones were dropped
}

TEST(TTaskManagerTest, StopFromInsideATaskDoesNotJoinItself)
{
    struct Case {
        int drain;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {{0, {1}}, {1, {1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drain);
        Recorder r;
        std::atomic<int> stopResult{-1};
        Recorder::Action stopper = [&, drain = c.drain](Recorder& self, uint32_t) { stopResult = self.Stop(drain); };
        ASSERT_EQ(r.PostTask(&stopper, 1, 0), 1);
        ASSERT_EQ(r.PostTask(nullptr, 2, 100000), 1);
        ASSERT_EQ(r.Start(), 1);
        // The thread ends by itself after the task; joining it must finish.
        auto joiner = std::async(std::launch::async, [&] { return r.WaitThreadExit(); });
        ASSERT_EQ(joiner.wait_for(30s), std::future_status::ready) << "the task thread did not end";
        EXPECT_EQ(stopResult.load(), 1);
        EXPECT_EQ(r.Ran(), c.expected);
    }
}

} // namespace
