/*
 * Exercises the growable arrays of TArray.h through their return codes, contents and capacity. The
 * plain array is checked for growth, editing, bytewise matching and behaviour when memory runs
 * out; the sorted forms for order, lookup and ownership of string copies. The out-of-memory test
 * plugs in an allocator policy whose counters are static, so each container must be destroyed
 * before the live count is read. Several tests are tables of cases, each row run on a fresh array
 * or against one filled beforehand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TArray.h"

namespace {

// An allocator policy that can be told to fail one allocation: failIn = k
// lets k allocations through and fails the next.
struct FlakyAlloc {
    // -1 means no failure is pending; only positive values count down, so it stays there until a
    // test sets it.
    static inline int failIn = -1;
    // Blocks handed out and not yet freed, shared by every container using this policy.
    static inline int live = 0;
    static void* Alloc(uint32_t n)
    {
        // Disarms itself on failing, so one setting causes exactly one failure and the next call
        // succeeds.
        if (failIn == 0) {
            failIn = -1;
            return nullptr;
        }
        if (failIn > 0)
            --failIn;
        ++live;
        // malloc(0) may return null, which would look like a failure nobody asked for.
        return std::malloc(n ? n : 1);
    }
    static void Free(void* p)
    {
        // Freeing null is legal and must not lower the count, since no block was handed out for
        // it.
        if (p)
            --live;
        std::free(p);
    }
};

template <class A>
std::vector<unsigned> Items(const A& a)
{
    std::vector<unsigned> v;
    for (uint32_t i = 0; i < a.GetCount(); ++i)
        v.push_back(a[i]);
    return v;
}

TEST(TArrayTest, GrowthFollowsStepAndExactNeed)
{
    TArray<char*, 10> a;
    EXPECT_EQ(a.GetHead(), nullptr);
    char dummy[12];
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(a.Add(&dummy[i]), 1);
    EXPECT_EQ(a.GetCapacity(), 10u);
    // The eleventh item no longer fits in 10 slots, so capacity rises by the step of 10 to 20.
    ASSERT_EQ(a.Add(&dummy[10]), 1);
    EXPECT_EQ(a.GetCapacity(), 20u);
    EXPECT_EQ(a.GetCount(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(a[i], &dummy[i]);

    TArray<unsigned, 10> b;
    std::vector<unsigned> src(25);
    for (unsigned i = 0; i < 25; ++i)
        src[i] = i * 3;
    // One step from empty would give only 10 slots; the 25 needed is larger and is taken exactly.
    ASSERT_EQ(b.AddItems(src.data(), 25), 1);
    EXPECT_EQ(b.GetCapacity(), 25u);
    EXPECT_EQ(Items(b), src);
    // Adding zero items reports 0, the same value as a failure.
    EXPECT_EQ(b.AddItems(src.data(), 0), 0);

    // InitSize grows by n, or by what one more item needs when that is more.
    TArray<unsigned, 10> c;
    // From empty, 7 exceeds the single slot needed, so capacity becomes 7 rather than the step of
    // 10, and no items are added.
    ASSERT_EQ(c.InitSize(7), 1);
    EXPECT_EQ(c.GetCapacity(), 7u);
    EXPECT_EQ(c.GetCount(), 0u);

    // Emptying also gives the storage back: capacity returns to 0 and the head to null.
    a.RemoveAll();
    EXPECT_EQ(a.GetCount(), 0u);
    EXPECT_EQ(a.GetCapacity(), 0u);
    EXPECT_EQ(a.GetHead(), nullptr);
}

TEST(TArrayTest, EditingOperations)
{
    // op is a plain function pointer, so the lambdas in the table must not capture. result is the
    // call's return value: 1 or 0 for edits, an index or -1 for GetIndex.
    struct Case {
        const char* name;
        std::vector<unsigned> start;
        int (*op)(TArray<unsigned, 4>&);
        int result;
        std::vector<unsigned> after;
    };
    const Case cases[] = {
        {"unique add of present item refused", {1, 2, 3}, [](TArray<unsigned, 4>& a) { return a.Add(2u, true); }, 0, {1, 2, 3}},
        {"plain add keeps duplicate", {1, 2, 3}, [](TArray<unsigned, 4>& a) { return a.Add(2u, false); }, 1, {1, 2, 3, 2}},
        {"unique add of new item", {1, 2}, [](TArray<unsigned, 4>& a) { return a.Add(9u, true); }, 1, {1, 2, 9}},
        {"insert at count appends", {1, 2}, [](TArray<unsigned, 4>& a) { return a.InsertAt(2, 5u); }, 1, {1, 2, 5}},
        {"insert past count fails", {1, 2}, [](TArray<unsigned, 4>& a) { return a.InsertAt(3, 5u); }, 0, {1, 2}},
        {"insert at front shifts", {1, 2}, [](TArray<unsigned, 4>& a) { return a.InsertAt(0, 5u); }, 1, {5, 1, 2}},
        {"remove first equal keeps order", {1, 2, 3, 2}, [](TArray<unsigned, 4>& a) { return a.Remove(2u); }, 1, {1, 3, 2}},
        {"remove absent fails", {1, 2}, [](TArray<unsigned, 4>& a) { return a.Remove(7u); }, 0, {1, 2}},
        {"remove at keeps order", {1, 2, 3, 4}, [](TArray<unsigned, 4>& a) { return a.RemoveAt(1); }, 1, {1, 3, 4}},
        {"remove at count fails", {1, 2}, [](TArray<unsigned, 4>& a) { return a.RemoveAt(2); }, 0, {1, 2}},
        {"remove fast moves last", {1, 2, 3, 4}, [](TArray<unsigned, 4>& a) { return a.RemoveFastAt(0); }, 1, {4, 2, 3}},
        {"remove fast of last", {1, 2, 3}, [](TArray<unsigned, 4>& a) { return a.RemoveFastAt(2); }, 1, {1, 2}},
        {"remove fast past end fails", {1}, [](TArray<unsigned, 4>& a) { return a.RemoveFastAt(1); }, 0, {1}},
        {"set at", {1, 2}, [](TArray<unsigned, 4>& a) { return a.SetAt(1, 8u); }, 1, {1, 8}},
        {"set at count fails", {1, 2}, [](TArray<unsigned, 4>& a) { return a.SetAt(2, 8u); }, 0, {1, 2}},
        {"get index", {4, 5, 5}, [](TArray<unsigned, 4>& a) { return a.GetIndex(5u); }, 1, {4, 5, 5}},
        {"get index absent", {4, 5}, [](TArray<unsigned, 4>& a) { return a.GetIndex(6u); }, -1, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TArray<unsigned, 4> a;
        for (unsigned v : c.start)
            ASSERT_EQ(a.Add(v), 1);
        EXPECT_EQ(c.op(a), c.result);
        // Checked for refused operations too, where after equals start, so a failed call must
        // leave the items alone.
        EXPECT_EQ(Items(a), c.after);
    }
}

TEST(TArrayTest, BytewiseEqualityOfRecords)
{
    // Has no operator==, so matching has to work on the bytes. Three uint32_t fields leave no
    // padding whose stray contents could spoil that.
    struct Rec {
        uint32_t a, b, c;
    };
    TArray<Rec, 10> a;
    ASSERT_EQ(a.Add(Rec{1, 2, 3}), 1);
    ASSERT_EQ(a.Add(Rec{1, 2, 4}), 1);
    EXPECT_EQ(a.Add(Rec{1, 2, 3}, true), 0);
    EXPECT_EQ(a.GetIndex(Rec{1, 2, 4}), 1);
    EXPECT_EQ(a.Remove(Rec{1, 2, 5}), 0);
    EXPECT_EQ(a.GetCount(), 2u);
}

TEST(TArrayTest, FailedAllocationLeavesArrayUnchanged)
{
    {
        // With a step of 2, two items fill the array, so each later insertion has to allocate.
        TArray<unsigned, 2, FlakyAlloc> a;
        ASSERT_EQ(a.Add(1u), 1);
        ASSERT_EQ(a.Add(2u), 1);
        unsigned* head = a.GetHead();
        // Armed again before each call, because the failure before it reset the counter.
        FlakyAlloc::failIn = 0;
        EXPECT_EQ(a.Add(3u), 0);
        FlakyAlloc::failIn = 0;
        EXPECT_EQ(a.InsertAt(0, 3u), 0);
        const unsigned more[] = {7, 8, 9};
        FlakyAlloc::failIn = 0;
        EXPECT_EQ(a.AddItems(more, 3), 0);
        // The same pointer shows that the old block was kept, not merely that equal values
        // survived.
        EXPECT_EQ(a.GetHead(), head);
        EXPECT_EQ(a.GetCapacity(), 2u);
        EXPECT_EQ(Items(a), (std::vector<unsigned>{1, 2}));
        // And it still works afterwards.
        EXPECT_EQ(a.AddItems(more, 3), 1);
        EXPECT_EQ(Items(a), (std::vector<unsigned>{1, 2, 7, 8, 9}));
    }
    {
        TArraySortedString<2, FlakyAlloc> s;
        ASSERT_EQ(s.Add("x"), 1);
        FlakyAlloc::failIn = 0; // the copy
        EXPECT_EQ(s.Add("y"), 0);
        ASSERT_EQ(s.Add("y"), 1);
        // Two items fill the step of 2, so "z" needs two allocations: the first passes and lowers
        // failIn from 1 to 0, the second fails.
        FlakyAlloc::failIn = 1; // the array growth; the copy must not leak
        EXPECT_EQ(s.Add("z"), 0);
        EXPECT_EQ(s.GetCount(), 2u);
    }
    // Both containers went out of scope with their blocks, so a count above zero means a leak and
    // one below zero a double free.
    EXPECT_EQ(FlakyAlloc::live, 0);
}

struct IntCmp {
    // The sign says where key stands relative to item; comparing instead of subtracting cannot
    // overflow.
    static int Compare(int key, int item) { return key < item ? -1 : (key > item ? 1 : 0); }
};

TEST(TArraySortedTest, SortedInsertAndLookup)
{
    TArraySorted<IntCmp, int, 3> a;
    for (int v : {50, 10, 40, 10, 30, 20, 60})
        ASSERT_EQ(a.Add(v), 1);
    std::vector<int> got;
    for (uint32_t i = 0; i < a.GetCount(); ++i)
        got.push_back(a[i]);
    EXPECT_EQ(got, (std::vector<int>{10, 10, 20, 30, 40, 50, 60}));

    // index is the expected hit or -1; pos is where a missing key would be inserted and is checked
    // only on a miss.
    struct Lookup {
        int key;
        int index;
        int pos;
    };
    // In 10 10 20 30 40 50 60, key 10 finds the first duplicate at 0, 25 belongs after three
    // smaller items at 3, and 99 goes to the end at 7.
    const Lookup cases[] = {{10, 0, -1}, {20, 2, -1}, {60, 6, -1}, {5, -1, 0}, {25, -1, 3}, {99, -1, 7}};
    for (const Lookup& c : cases) {
        SCOPED_TRACE(c.key);
        int pos = -1;
        EXPECT_EQ(a.GetItemIndex(c.key, &pos), c.index);
        if (c.index < 0) {
            EXPECT_EQ(pos, c.pos);
            EXPECT_EQ(a.GetItem(c.key), nullptr);
        } else {
            ASSERT_NE(a.GetItem(c.key), nullptr);
            EXPECT_EQ(*a.GetItem(c.key), c.key);
        }
        EXPECT_EQ(a.GetItemIndex(c.key), c.index); // pos is optional
    }
    // A new equal item goes before the equal ones.
    EXPECT_EQ(a.GetInsertPosition(10), 0u);
    EXPECT_EQ(a.GetInsertPosition(30), 3u);
}

TEST(TArraySortedTest, SortedStringsOwnCopies)
{
    TArraySortedString<2> s;
    char buf[2] = "b";
    ASSERT_EQ(s.Add(buf), 1);
    // Null is a valid item and sorts before every string, hence index 0 below.
    ASSERT_EQ(s.Add(nullptr), 1);
    ASSERT_EQ(s.Add("a"), 1);
    ASSERT_EQ(s.Add("b"), 1);
    buf[0] = 'z'; // the list holds its own copy
    ASSERT_EQ(s.GetCount(), 4u);
    EXPECT_EQ(s[0], nullptr);
    EXPECT_STREQ(s[1], "a");
    EXPECT_STREQ(s[2], "b");
    EXPECT_STREQ(s[3], "b");
    EXPECT_NE(static_cast<const char*>(s[2]), buf);
    EXPECT_EQ(s.GetItemIndex("a"), 1);
    EXPECT_EQ(s.GetItemIndex(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(s.GetItemIndex("c"), -1);
    // Removes just one of the two equal strings, taking the count from 4 to 3.
    EXPECT_EQ(s.Remove("b"), 1);
    EXPECT_EQ(s.Remove("q"), 0);
    EXPECT_EQ(s.GetCount(), 3u);
    s.RemoveAll();
    EXPECT_EQ(s.GetCount(), 0u);
    ASSERT_EQ(s.Add("again"), 1); // the leak checker sees the destructor free it
}

TEST(TArraySortedTest, StringCompareAndCaseInsensitiveLess)
{
    EXPECT_EQ(TStringCompare::Compare(nullptr, nullptr), 0);
    EXPECT_LT(TStringCompare::Compare(nullptr, ""), 0);
    EXPECT_GT(TStringCompare::Compare("", nullptr), 0);
    EXPECT_LT(TStringCompare::Compare("B", "a"), 0); // strcmp order

    // The map stores only the pointers, so keys must outlive it; string literals do.
    std::map<const char*, int, TBase::str_less> m;
    m["Conf"] = 1;
    // Replaces the value but keeps the key first inserted, which is why the order below shows
    // "Conf".
    m["conf"] = 2; // the same key
    m["alpha"] = 3;
    m["BETA"] = 4;
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m["CONF"], 2);
    std::vector<std::string> order;
    for (auto& kv : m)
        order.push_back(kv.first);
    EXPECT_EQ(order, (std::vector<std::string>{"alpha", "BETA", "Conf"}));
}

} // namespace
