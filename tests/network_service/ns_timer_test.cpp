// The I/O thread's timer heap, driven with explicit ticks: counts, endless
// timers, kills from callbacks, the 32-bit wrap, overdue timers, and the
// clock the I/O threads feed it with.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <vector>

#include "NS_Interface.h"
#include "NS_Timer.h"
#include "TPlatform.h"

namespace {

struct Fired {
    uint32_t id;
    uint32_t count;
    uint32_t at;  // the tick of the CheckTimeout call
};

class Client : public NS_TimerClient {
public:
    std::vector<Fired> fired;
    std::function<void(uint32_t id, uint32_t count)> hook;
    uint32_t now = 0;

    void OnTimer(uint32_t id, uint32_t count) override
    {
        fired.push_back({id, count, now});
        if (hook)
            hook(id, count);
    }
};

// Runs the heap from tick `from` to `to` in steps of `step` ms.
void Drive(NS_Timer& t, Client& c, uint32_t from, uint32_t to, uint32_t step)
{
    for (uint32_t now = from;; now += step) {
        c.now = now;
        t.CheckTimeout(now);
        if (now == to)
            break;
    }
}

TEST(NsTimer, CountsFireCountPlusOneTimesWithDescendingCounts)
{
    struct Case {
        uint32_t count;
        std::vector<uint32_t> expected;
    } cases[] = {
        {0, {0}},
        {1, {1, 0}},
        {2, {2, 1, 0}},
        {4, {4, 3, 2, 1, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.count);
        NS_Timer t;
        Client c;
        ASSERT_EQ(t.SetTimer(&c, 101, 10, k.count, 1000), NS_RESULT_SUCCESS);
        Drive(t, c, 1000, 1200, 1);
        ASSERT_EQ(c.fired.size(), k.expected.size());
        for (size_t i = 0; i < k.expected.size(); ++i) {
            EXPECT_EQ(c.fired[i].count, k.expected[i]);
            EXPECT_EQ(c.fired[i].at, 1000 + 10 * (i + 1)) << "firing " << i;
        }
        EXPECT_EQ(t.GetCount(), 0);
    }
}

TEST(NsTimer, EndlessTimerFiresUntilKilledFromItsCallback)
{
    NS_Timer t;
    Client c;
    ASSERT_EQ(t.SetTimer(&c, 7, 5, NS_TIMER_ENDLESS, 0), NS_RESULT_SUCCESS);
    c.hook = [&](uint32_t id, uint32_t) {
        if (c.fired.size() == 50) {
            EXPECT_EQ(t.KillTimer(&c, id), NS_RESULT_SUCCESS);
        }
    };
    Drive(t, c, 0, 1000, 1);
    ASSERT_EQ(c.fired.size(), 50u);
    for (const Fired& f : c.fired)
        EXPECT_EQ(f.count, NS_TIMER_ENDLESS);
    EXPECT_EQ(t.TimeToNext(1000), -1);
}

TEST(NsTimer, SetAndKillResults)
{
    NS_Timer t;
    Client a, b;
    EXPECT_EQ(t.SetTimer(&a, 101, NS_TIMER_MAX_INTERVAL + 1, 0, 0), NS_RESULT_OUT_OF_RANGE);
    EXPECT_EQ(t.SetTimer(&a, 101, NS_TIMER_MAX_INTERVAL, 0, 0), NS_RESULT_SUCCESS);
    EXPECT_EQ(t.SetTimer(&a, 101, 5, 0, 0), NS_RESULT_EXISTS);
    EXPECT_EQ(t.SetTimer(&b, 101, 5, 0, 0), NS_RESULT_SUCCESS) << "the same id on another client";
    EXPECT_EQ(t.SetTimer(&a, 102, 5, 0, 0), NS_RESULT_SUCCESS);
    EXPECT_EQ(t.KillTimer(&a, 999), NS_RESULT_NOT_FOUND);
    EXPECT_EQ(t.KillTimer(&b, 101), NS_RESULT_SUCCESS);
    EXPECT_EQ(t.KillTimer(&b, 101), NS_RESULT_NOT_FOUND);
    EXPECT_EQ(t.KillTimer(&a), NS_RESULT_SUCCESS);
    EXPECT_EQ(t.GetCount(), 0);
    Drive(t, a, 0, 100, 1);
    EXPECT_TRUE(a.fired.empty());
    EXPECT_TRUE(b.fired.empty());
}

TEST(NsTimer, IntervalZeroFiresOncePerCall)
{
    NS_Timer t;
    Client c;
    ASSERT_EQ(t.SetTimer(&c, 1, 0, NS_TIMER_ENDLESS, 500), NS_RESULT_SUCCESS);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(t.CheckTimeout(500), 0);  // re-armed and due again at once
    EXPECT_EQ(c.fired.size(), 5u);
}

TEST(NsTimer, CallbacksMaySetAndKillOtherTimers)
{
    NS_Timer t;
    Client c, other;
    ASSERT_EQ(t.SetTimer(&other, 9, 50, 0, 0), NS_RESULT_SUCCESS);
    ASSERT_EQ(t.SetTimer(&c, 1, 10, 0, 0), NS_RESULT_SUCCESS);
    c.hook = [&](uint32_t id, uint32_t) {
        if (id == 1 && c.fired.size() == 1) {
            EXPECT_EQ(t.KillTimer(&other, 9), NS_RESULT_SUCCESS);
            EXPECT_EQ(t.SetTimer(&c, 2, 0, 0, c.now), NS_RESULT_SUCCESS);
            EXPECT_EQ(t.SetTimer(&c, 1, 5, 0, c.now), NS_RESULT_SUCCESS) << "its own id is free again";
        }
    };
    Drive(t, c, 0, 100, 1);
    ASSERT_GE(c.fired.size(), 3u);
    EXPECT_EQ(c.fired[0].id, 1u);
    EXPECT_EQ(c.fired[1].id, 2u);
    EXPECT_EQ(c.fired[1].at, 11u) << "armed during a call, it runs in the next one";
    EXPECT_TRUE(other.fired.empty());
}

TEST(NsTimer, OrderHoldsAcrossTheTickWrap)
{
    NS_Timer t;
    Client c;
    const uint32_t start = 0xFFFFFFFFu - 250;  // 250 ms before the wrap
    ASSERT_EQ(t.SetTimer(&c, 3, 400, 0, start), NS_RESULT_SUCCESS);  // due after the wrap
    ASSERT_EQ(t.SetTimer(&c, 1, 100, 0, start), NS_RESULT_SUCCESS);  // before it
    ASSERT_EQ(t.SetTimer(&c, 2, 250, 0, start), NS_RESULT_SUCCESS);  // on it
    EXPECT_EQ(t.TimeToNext(start), 100);
    Drive(t, c, start, start + 500, 1);
    ASSERT_EQ(c.fired.size(), 3u);
    EXPECT_EQ(c.fired[0].id, 1u);
    EXPECT_EQ(c.fired[1].id, 2u);
    EXPECT_EQ(c.fired[2].id, 3u);
    EXPECT_EQ(c.fired[2].at, start + 400);
}

// A timer whose due time passed long ago (a thread held up, or ticks that
// jumped) is due at once however far behind it is; nothing waits for the
// clock to come round again.
TEST(NsTimer, OverdueByAnyAmountIsDue)
{
    const uint32_t late[] = {1, 999, 1000001, 86400000u, 86400000u * 20};
    for (uint32_t by : late) {
        SCOPED_TRACE(by);
        NS_Timer t;
        Client c;
        ASSERT_EQ(t.SetTimer(&c, 5, 10, 1, 100), NS_RESULT_SUCCESS);
        const uint32_t now = 100 + 10 + by;
        c.now = now;
        EXPECT_EQ(t.CheckTimeout(now), 10) << "re-armed one interval after now";
        ASSERT_EQ(c.fired.size(), 1u);
        c.now = now + 10;
        EXPECT_EQ(t.CheckTimeout(now + 10), -1);
        EXPECT_EQ(c.fired.size(), 2u);
    }
}

// A tick read on another thread just before a newer one can arrive late;
// the heap's time never runs backwards because of it.
TEST(NsTimer, StaleTickDoesNotMoveTimeBack)
{
    NS_Timer t;
    Client c;
    ASSERT_EQ(t.SetTimer(&c, 1, 100, 0, 5000), NS_RESULT_SUCCESS);
    t.CheckTimeout(5090);
    ASSERT_EQ(t.SetTimer(&c, 2, 20, 0, 5080), NS_RESULT_SUCCESS);  // stale: taken as 5090
    EXPECT_EQ(t.TimeToNext(5090), 10);
    c.now = 5100;
    t.CheckTimeout(5100);
    ASSERT_EQ(c.fired.size(), 1u);
    EXPECT_EQ(c.fired[0].id, 1u);
    c.now = 5110;
    t.CheckTimeout(5110);
    ASSERT_EQ(c.fired.size(), 2u);
    EXPECT_EQ(c.fired[1].id, 2u);
}

// The I/O threads feed the heap with CurrentTick, which follows the
// monotonic clock: setting the wall clock (by hand, NTP, a VM resume) does
// not move it, so it cannot stop or rush a timer.
TEST(NsTimer, TicksComeFromTheMonotonicClock)
{
    auto ms = [](clockid_t id) {
        timespec ts;
        clock_gettime(id, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    };
    uint32_t mono = ms(CLOCK_MONOTONIC);
    uint32_t tick = CurrentTick();
    uint32_t wall = ms(CLOCK_REALTIME);
    EXPECT_LT(tick - mono, 5000u) << "tick follows CLOCK_MONOTONIC";
    // The two clocks differ by the time since boot subtracted from the
    // epoch: decades, far more than any slack above.
    EXPECT_GT(static_cast<uint32_t>(wall - tick) + 5000u, 10000u) << "tick is not the wall clock";
}

} // namespace
