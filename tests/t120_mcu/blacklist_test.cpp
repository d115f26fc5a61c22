// Address black lists (failure counts that lapse after a window) and guest
// names. Time is passed in as ticks, so nothing here waits.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "WP_BlackList.h"

namespace {

using Small = WP_BlackList<1000, 3>;

TEST(BlackList, CountsLapseAfterTheWindow)
{
    Small bl;
    const uint32_t a = 0x0100007f;
    EXPECT_EQ(0, bl.GetAttemptCountAt(a, 5));
    for (uint32_t t = 0; t < 6; ++t)
        bl.PutAt(a, 100 + t * 999); // each within the window of the one before
    EXPECT_EQ(6, bl.GetAttemptCountAt(a, 100 + 5 * 999 + 1000));
    // A window without failure resets the count; the next failure starts at 1.
    EXPECT_EQ(0, bl.GetAttemptCountAt(a, 100 + 5 * 999 + 1001));
    bl.PutAt(a, 20000);
    EXPECT_EQ(1, bl.GetAttemptCountAt(a, 20000));
    EXPECT_EQ(1u, bl.GetCount());
    // A successful login forgets the failures.
    bl.PutAt(a, 20001);
    bl.Reset(a);
    EXPECT_EQ(0, bl.GetAttemptCountAt(a, 20002));
}

TEST(BlackList, TicksAcrossTheWrap)
{
    EXPECT_EQ(10u, Small::Elapsed(15, 5));
    EXPECT_EQ(10u, Small::Elapsed(5, 0xFFFFFFFAu)); // 11 across the wrap, one less
    Small bl;
    bl.PutAt(7, 0xFFFFFF00u);
    bl.PutAt(7, 0x100); // 0x1FF ms later, across the wrap
    EXPECT_EQ(2, bl.GetAttemptCountAt(7, 0x200));
}

// Filling the table from other addresses must not unlock an address: the
// entry whose last failure is oldest makes room, and a lapsed one first.
TEST(BlackList, FullTableEvictsTheLeastRecent)
{
    Small bl;
    for (int i = 0; i < 6; ++i)
        bl.PutAt(1, 100 + i);
    bl.PutAt(2, 200);
    bl.PutAt(3, 300);
    bl.PutAt(1, 400); // address 1 is now the most recent
    bl.PutAt(4, 500); // full: address 2 (200) goes
    EXPECT_EQ(3u, bl.GetCount());
    EXPECT_EQ(7, bl.GetAttemptCountAt(1, 500));
    EXPECT_EQ(0, bl.GetAttemptCountAt(2, 500));
    EXPECT_EQ(1, bl.GetAttemptCountAt(3, 500));
    EXPECT_EQ(1, bl.GetAttemptCountAt(4, 500));

    // A lapsed entry is taken before the oldest live one, and starts at 1.
    bl.PutAt(1, 1350);
    bl.PutAt(4, 1400);
    bl.PutAt(5, 1450); // address 3 (300) has lapsed
    EXPECT_EQ(0, bl.GetAttemptCountAt(3, 1450));
    EXPECT_EQ(1, bl.GetAttemptCountAt(5, 1450));
    EXPECT_EQ(8, bl.GetAttemptCountAt(1, 1450));
}

TEST(BlackList, ConcurrentPutsAreAllCounted)
{
    WP_LoginBlackList bl;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                bl.PutAt(42, 1000);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(8000, bl.GetAttemptCountAt(42, 1000));
}

TEST(GuestNames, NumberedAndPreferred)
{
    std::string first = WP_GuestName(nullptr).Data();
    ASSERT_EQ(0u, first.find("Guest"));
    unsigned n = static_cast<unsigned>(std::stoul(first.substr(5)));
    EXPECT_EQ("Ann(Guest" + std::to_string(n + 1) + ")", WP_GuestName("Ann").Data());
    // A preferred name that could carry markup is not used.
    EXPECT_EQ("Guest" + std::to_string(n + 2), WP_GuestName("<b>x</b>").Data());
    EXPECT_EQ("Guest" + std::to_string(n + 3), WP_GuestName("").Data());
}

} // namespace
