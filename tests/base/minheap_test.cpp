/*
 * Checks how 32-bit millisecond ticks are ordered when the counter wraps, and how a binary heap
 * keeps items in that order through pushes, pops, erasures and storage growth. The tests give
 * items known ids and due ticks, then compare the order in which ids come out, or look at the
 * heap's array directly. The order holds only for ticks up to about a day apart, so dues are kept
 * close together except where that boundary is itself tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "TMinHeap.h"
#include "TPoolAlloc.h"

namespace {

using TaskHeap = TMinHeap<TaskItem, uint32_t, 4, 4, void*, TAllocator>;

// 24 * 60 * 60 * 1000 milliseconds.
constexpr uint32_t kDay = 86400000u;

// Empties the heap, as Pop returns 0 once nothing is left.
std::vector<uint32_t> PopAllIds(TaskHeap& h)
{
    std::vector<uint32_t> ids;
    TaskItem t;
    while (h.Pop(t))
        ids.push_back(t.id);
    return ids;
}

// Each pair is compared both ways, since only the two answers together tell the cases apart: true
// and true means equal, false and false means too far apart to order.
TEST(TickOrderTest, WrapAwareGreaterThan)
{
    struct Case {
        const char* name;
        uint32_t a, b;
        bool aGreater, bGreater;
    };
    const uint32_t beforeWrap = 0xFFFFFFFFu - 295; // 296 ms before the wrap
    const uint32_t afterWrap = 199;                // 200 ms after it
    // Two rows need working out. 5000 + 0xFFFFFF00 itself wraps to 4744, so 5000 is just 256 ticks
    // later. From 0xFFFFFFFF to kDay - 1 is exactly kDay ticks, which still counts as greater
    // across the wrap, though the same distance without a wrap does not.
    const Case cases[] = {
        {"equal ticks are each greater", 1000, 1000, true, true},
        {"one later", 1001, 1000, true, false},
        {"across the wrap", afterWrap, beforeWrap, true, false},
        {"wrap edge", 0, 0xFFFFFFFFu, true, false},
        {"just under a day", 5000 + kDay - 1, 5000, true, false},
        {"exactly a day: unordered", 5000 + kDay, 5000, false, false},
        {"more than a day: unordered", 5000 + kDay + 10, 5000, false, false},
        {"almost the whole range apart", 5000, 5000 + 0xFFFFFF00u, true, false},
        {"a day across the wrap, one tick lenient", kDay - 1, 0xFFFFFFFFu, true, false},
        {"a day and one across the wrap: unordered", kDay, 0xFFFFFFFFu, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TTickGreater(c.a, c.b), c.aGreater);
        EXPECT_EQ(TTickGreater(c.b, c.a), c.bGreater);
        TaskItem x{1, c.a, nullptr}, y{2, c.b, nullptr};
        EXPECT_EQ(x > y, c.aGreater);
        TimerItem tx{1, c.a, 0, 0}, ty{2, c.b, 0, 0};
        EXPECT_EQ(tx > ty, c.aGreater);
    }
}

TEST(TMinHeapTest, PopsInDueOrderAcrossTheWrap)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> dues;      // pushed in this order, id = position
        std::vector<uint32_t> expected;  // ids in pop order
    };
    // In the straddling case the earliest due is 0xFFFFFF00 (id 4), then come the other ticks
    // before the wrap, then 0, 1, 5 and 300. With dues a day apart neither item is greater, so no
    // swap happens and the first pushed stays on top.
    const Case cases[] = {
        {"before and after the wrap", {199, 0xFFFFFFFFu - 295}, {1, 0}},
        {"straddling the wrap",
         {5, 0xFFFFFFF0u, 0xFFFFFFFFu, 0, 0xFFFFFF00u, 300, 1, 0xFFFFFFFEu},
         {4, 1, 7, 2, 3, 6, 0, 5}},
        {"plain range", {30, 10, 20}, {1, 2, 0}},
        {"a day apart is unordered: first pushed first", {1000 + kDay, 1000}, {0, 1}},
        {"a day apart, other push order", {1000, 1000 + kDay}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskHeap h;
        for (uint32_t i = 0; i < c.dues.size(); ++i)
            ASSERT_EQ(h.Push(TaskItem{i, c.dues[i], nullptr}), 1);
        EXPECT_EQ(PopAllIds(h), c.expected);
    }

    // Many ticks around the wrap in a scrambled push order.
    TaskHeap h;
    // Dues are 101 ticks apart: k = 29 falls at base + 2929, before the wrap, and k = 30 at base +
    // 3030, which wraps to 29.
    const uint32_t base = 0xFFFFFFFFu - 3000;
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < 60; ++k)
        order.push_back((k * 37) % 60);
    for (uint32_t k : order)
        ASSERT_EQ(h.Push(TaskItem{k, base + k * 101, nullptr}), 1);
    std::vector<uint32_t> want(60);
    for (uint32_t k = 0; k < 60; ++k)
        want[k] = k;
    EXPECT_EQ(PopAllIds(h), want);
}

TEST(TMinHeapTest, EqualTicksComeOutTogether)
{
    TaskHeap h;
    ASSERT_EQ(h.Push(TaskItem{1, 500, nullptr}), 1);
    ASSERT_EQ(h.Push(TaskItem{2, 505, nullptr}), 1);
    ASSERT_EQ(h.Push(TaskItem{3, 500, nullptr}), 1);
    ASSERT_EQ(h.Push(TaskItem{4, 499, nullptr}), 1);
    std::vector<uint32_t> ids = PopAllIds(h);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], 4u);
    // Equal ticks each count as greater than the other, so the heap promises no order between ids
    // 1 and 3, only that they are neighbours.
    EXPECT_TRUE((ids[1] == 1 && ids[2] == 3) || (ids[1] == 3 && ids[2] == 1));
    EXPECT_EQ(ids[3], 2u);
}

// Dues are offsets from a base just before the wrap; the heap property is
// checked on the unwrapped offsets.
void ExpectHeapProperty(const TaskHeap& h, uint32_t base)
{
    const TaskItem* it = h.GetItems();
    // The parent of slot i is slot (i - 1) / 2. Unsigned subtraction undoes the wrap: with base
    // 0xFFFFFFFF - 50, offset 99 is stored as 48, and 48 - base is 99 again.
    for (int i = 1; i < h.GetCount(); ++i)
        ASSERT_LE(it[(i - 1) / 2].due - base, it[i].due - base) << "at " << i;
}

TEST(TMinHeapTest, EraseFromAnyPositionKeepsOrder)
{
    const uint32_t base = 0xFFFFFFFFu - 50;
    // Pushed in this order the array is [0,10,1,11,12,2,3]: erasing 12 moves
    // the last item 3 under 10, so it has to rise.
    {
        TaskHeap h;
        for (uint32_t v : {0u, 10u, 1u, 11u, 12u, 2u, 3u})
            ASSERT_EQ(h.Push(TaskItem{v, base + v, nullptr}), 1);
        ASSERT_EQ(h.GetIndexP(12u), 4);
        // Afterwards 3 sits in slot 1 and 10 in slot 4, giving [0,3,1,11,10,2]. Sifting down alone
        // would leave 3 below 10.
        ASSERT_EQ(h.EraseP(12u), 1);
        ExpectHeapProperty(h, base);
        EXPECT_EQ(PopAllIds(h), (std::vector<uint32_t>{0, 1, 2, 3, 10, 11}));
    }
    // Every position of a larger heap, one at a time.
    const std::vector<uint32_t> values = {40, 3, 77, 12, 5, 90, 61, 8, 33, 21, 70, 2, 55, 18, 99, 46, 7, 64, 29};
    for (size_t pos = 0; pos < values.size(); ++pos) {
        SCOPED_TRACE(pos);
        TaskHeap h;
        for (uint32_t v : values)
            ASSERT_EQ(h.Push(TaskItem{v, base + v, nullptr}), 1);
        // Heap order differs from push order, so the victim is read from the array. Each id equals
        // its offset and the values are distinct, so the id also names the one entry to drop from
        // the expected list.
        uint32_t victim = h.GetItems()[pos].id;
        ASSERT_EQ(h.EraseP(victim), 1);
        EXPECT_EQ(h.GetCount(), static_cast<int>(values.size()) - 1);
        ExpectHeapProperty(h, base);
        std::vector<uint32_t> want = values;
        want.erase(std::find(want.begin(), want.end(), victim));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(PopAllIds(h), want);
    }
}

TEST(TMinHeapTest, LookupsAndErasures)
{
    // Serve only as distinct addresses for the lookups by pointer.
    int a = 0, b = 0;
    TaskHeap h;
    EXPECT_EQ(h.Top(), nullptr);
    TaskItem out;
    EXPECT_EQ(h.Pop(out), 0);
    EXPECT_EQ(h.EraseP(1u), 0);

    ASSERT_EQ(h.Push(TaskItem{1, 100, &a}), 1);
    EXPECT_EQ(h.EraseP(2u), 0);
    EXPECT_EQ(h.EraseP(1u), 1);
    EXPECT_EQ(h.GetCount(), 0);
    EXPECT_EQ(h.Top(), nullptr);

    ASSERT_EQ(h.Push(TaskItem{1, 100, &a}), 1);
    ASSERT_EQ(h.Push(TaskItem{2, 200, &b}), 1);
    ASSERT_EQ(h.Push(TaskItem{3, 50, &b}), 1);
    EXPECT_EQ(h.Top()->id, 3u);
    EXPECT_EQ(h.GetIndexF(&a), h.GetIndexP(1u));
    // Id 1 and &b are both present but on different items, and a lookup by both needs one item
    // that matches both.
    EXPECT_EQ(h.GetIndexPF(1u, &b), -1);
    EXPECT_GE(h.GetIndexPF(2u, &b), 0);
    EXPECT_EQ(h.ErasePF(1u, &b), 0);
    EXPECT_EQ(h.ErasePF(2u, &b), 1);
    EXPECT_EQ(h.EraseF(&b), 1); // id 3
    EXPECT_EQ(h.EraseF(&b), 0);
    ASSERT_EQ(h.GetCount(), 1);
    EXPECT_EQ(h.Top()->id, 1u);
}

// Pushing the heap's own top (a reference into storage that is about to
// grow) and growing past the initial size, on the process heap and on the
// pool allocator.
TEST(TMinHeapTest, GrowsOnHeapAndPoolAllocator)
{
    // Declared before the heaps so that it is destroyed after onPool, which takes its storage from
    // it.
    TAllocator pool(4096, 8, nullptr);
    TaskHeap onHeap(nullptr);
    TaskHeap onPool(&pool);
    for (TaskHeap* h : {&onHeap, &onPool}) {
        EXPECT_EQ(h->GetCapacity(), 4);
        for (uint32_t i = 0; i < 4; ++i)
            ASSERT_EQ(h->Push(TaskItem{i, 1000 - i, nullptr}), 1);
        // Ids 0 to 3 have dues 1000 down to 997, so the top is id 3. The fifth item does not fit
        // the capacity of 4, so the value must be taken before the old storage is released.
        ASSERT_EQ(h->Push(*h->Top()), 1); // the copy of id 3 while storage grows
        EXPECT_EQ(h->GetCapacity(), 8);
        for (uint32_t i = 4; i < 100; ++i)
            ASSERT_EQ(h->Push(TaskItem{i, 1000 - i, nullptr}), 1);
        TaskItem t;
        uint32_t prev = 0;
        int n = 0;
        while (h->Pop(t)) {
            // The first pop has no predecessor to compare with. Equal dues are allowed because 997
            // is in the heap twice.
            if (n++) {
                EXPECT_GE(t.due, prev);
            }
            prev = t.due;
        }
        // 4 items, the copied top and the 96 items with ids 4 to 99.
        EXPECT_EQ(n, 101);
    }
}

TEST(TMinHeapTest, TimerItemMatchesById)
{
    TMinHeap<TimerItem, uint32_t, 128, 128> timers;
    ASSERT_EQ(timers.Push(TimerItem{7, 300, 100, 3}), 1);
    ASSERT_EQ(timers.Push(TimerItem{8, 200, 50, 0}), 1);
    EXPECT_EQ(timers.Top()->id, 8u);
    // Removes the top, so the later timer must take its place with its interval and repeats
    // intact.
    EXPECT_EQ(timers.EraseP(8u), 1);
    ASSERT_NE(timers.Top(), nullptr);
    EXPECT_EQ(timers.Top()->interval, 100u);
    EXPECT_EQ(timers.Top()->repeats, 3u);
}

} // namespace
