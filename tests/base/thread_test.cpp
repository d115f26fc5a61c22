/*
 * Checks thread start, join, exit value and stack size, then the recursive mutex and the condition
 * variable. Small TThread subclasses do the work in Run and leave their findings in members, which
 * the test reads after WaitThreadExit has joined the thread. The lock and wait tests use
 * std::async for their other threads and bound the waits on those futures at 30 seconds.
 * Conditions that waiters test are plain bools, changed and read only under the mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <pthread.h>
#include <thread>

#include "TThread.h"

namespace {

using namespace std::chrono_literals;

// Run holds the thread alive until release is set, so a test can look at it while it is running;
// without release, a join would never return.
class CountingThread : public TThread {
public:
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    int Run() override
    {
        runs.fetch_add(1);
        while (!release.load())
            std::this_thread::sleep_for(1ms);
        return 5;
    }
};

TEST(TThreadTest, StartTwiceStartsOneThread)
{
    CountingThread t;
    EXPECT_FALSE(t.IsActive());
    EXPECT_EQ(t.WaitThreadExit(), 1); // nothing to join
    ASSERT_EQ(t.Start(0, 0), 1);
    EXPECT_TRUE(t.IsActive());
    pthread_t first = t.GetThreadId();
    EXPECT_EQ(t.Start(0, 0), 1);
    EXPECT_TRUE(pthread_equal(first, t.GetThreadId()));
    t.release = true;
    EXPECT_EQ(t.WaitThreadExit(1), 1);
    EXPECT_EQ(t.runs.load(), 1);
    EXPECT_TRUE(pthread_equal(first, t.GetThreadId())); // the id stays
    EXPECT_EQ(t.WaitThreadExit(), 1);                    // a second wait is harmless
}

TEST(TThreadTest, ExitValueIsRunResult)
{
    CountingThread t;
    // Set before Start, so Run leaves its loop at the first check and returns 5.
    t.release = true;
    ASSERT_EQ(t.Start(), 1);
    EXPECT_EQ(t.WaitThreadExit(), 1);
    EXPECT_EQ(t.GetExitCode(), 5);
}

// Requested stack sizes below the safe floor are raised to it: a thread asked
// for 4096 bytes still gets a usable stack.
class StackThread : public TThread {
public:
    // Plain fields are enough here: Run writes them and the test reads them only after the join.
    size_t stackSize = 0;
    int depthReached = 0;
    int Run() override
    {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stackSize);
            pthread_attr_destroy(&attr);
        }
        depthReached = Recurse(64); // about 64 KiB of frames
        return 0;
    }
    static int Recurse(int n)
    {
        // The volatile array, filled at each level and read after the inner call, keeps a real 1
        // KiB in each frame. The masked read adds 0, so Recurse(64) returns 64.
        volatile char pad[1024];
        std::memset(const_cast<char*>(pad), n, sizeof(pad));
        return n == 0 ? 0 : 1 + Recurse(n - 1) + (pad[0] & 0);
    }
};

TEST(TThreadTest, SmallStackRequestsAreRaisedToTheFloor)
{
    struct Case {
        unsigned long requested;
        unsigned long atLeast;
    };
    const Case cases[] = {{4096, 256 * 1024}, {32768, 256 * 1024}, {16384, 256 * 1024}, {8ul << 20, 8ul << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_GE(TThread::EffectiveStackSize(c.requested), c.atLeast);
        StackThread t;
        ASSERT_EQ(t.Start(0, c.requested), 1);
        t.WaitThreadExit();
        EXPECT_GE(t.stackSize, c.atLeast);
        EXPECT_EQ(t.depthReached, 64);
    }
    EXPECT_EQ(TThread::EffectiveStackSize(0), 0u); // default attributes
}

class SelfJoiningThread : public TThread {
public:
    std::atomic<int> result{0};
    int Run() override
    {
        // Gives 11 only when the wait on itself returns 1 and IsCurrentThread is true (1 + 10).
        result = WaitThreadExit() + (IsCurrentThread() ? 10 : 0);
        return 0;
    }
};

TEST(TThreadTest, WaitFromOwnThreadDoesNotDeadlock)
{
    SelfJoiningThread t;
    ASSERT_EQ(t.Start(), 1);
    EXPECT_EQ(t.WaitThreadExit(), 1);
    EXPECT_EQ(t.result.load(), 11);
}

TEST(TThreadMutexTest, RecursiveLockingAndExclusion)
{
    static TThreadMutexRecursive global; // usable without a constructor call
    TThreadMutexRecursive& m = global;
    // Whether another thread can take the mutex now.
    auto otherThreadGetsIt = [&m] {
        // Must be a real second thread: a deferred call would run on the caller, which a recursive
        // mutex lets in again.
        return std::async(std::launch::async, [&m] {
            bool got = m.TryLock();
            if (got)
                m.Unlock();
            return got;
        }).get();
    };
    {
        TAutoLock a(m);
        TRecursiveAutoLock b(&m); // the same thread enters again
        TAutoLock c(&m);
        EXPECT_FALSE(otherThreadGetsIt());
    }
    EXPECT_TRUE(otherThreadGetsIt()); // fully released
}

TEST(TConditionVariableTest, TimedWaitTimesOutAndSignalWakes)
{
    TThreadMutexRecursive m;
    TConditionVariable cv;
    {
        TAutoLock lock(m);
        EXPECT_EQ(cv.Wait(m, 0), 0);
        EXPECT_EQ(cv.Wait(&m, 30), 0);
        // Crossing a second boundary in the deadline arithmetic.
        EXPECT_EQ(cv.Wait(m, 999), 0);
    }

    for (int all : {0, 1}) {
        SCOPED_TRACE(all);
        bool flag = false;
        std::atomic<int> waiting{0};
        auto waiter = [&] {
            TAutoLock lock(m);
            // Counted with the lock held, so once the main thread has seen 2 and taken the lock,
            // both waiters have given it up inside Wait.
            waiting.fetch_add(1);
            int r = 1;
            // The flag is tested again after each wake, so a spurious one just waits on; a timeout
            // makes r 0 and ends the loop.
            while (!flag && r)
                r = cv.Wait(m, 60000);
            return r;
        };
        auto w1 = std::async(std::launch::async, waiter);
        auto w2 = std::async(std::launch::async, waiter);
        while (waiting.load() < 2)
            std::this_thread::sleep_for(1ms);
        {
            TAutoLock lock(m);
            flag = true;
            cv.Signal(1);
        }
        ASSERT_EQ(w1.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(w2.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(w1.get(), 1);
        EXPECT_EQ(w2.get(), 1);
    }

    // Untimed wait: returns 1 once signalled.
    bool ready = false;
    auto w = std::async(std::launch::async, [&] {
        TAutoLock lock(m);
        // Stays 1 if ready is already set before this thread first gets the lock, as nothing here
        // makes the signaller wait for it.
        int r = 1;
        while (!ready)
            r = cv.Wait(m);
        return r;
    });
    {
        TAutoLock lock(m);
        ready = true;
        cv.Signal(0);
    }
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(w.get(), 1);
}

} // namespace
