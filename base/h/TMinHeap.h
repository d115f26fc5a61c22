// A binary min-heap of plain items ordered by due tick with 32-bit
// wrap-around; it drives the task thread and the channel timers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "TPoolAlloc.h"

// Wrap-aware due order: a > b when a's tick lies less than one day at or
// after b's. An equal tick compares greater; ticks a day or more apart are
// unordered, so nothing may be scheduled more than a day ahead.
constexpr uint32_t kTickOrderWindow = 86400000u;

inline bool TTickGreater(uint32_t a, uint32_t b)
{
    uint32_t d = a >= b ? a - b : a - b - 1u;
    return d < kTickOrderWindow;
}

struct TaskItem {
    uint32_t id;
    uint32_t due;
    void* data;

    bool operator>(const TaskItem& o) const { return TTickGreater(due, o.due); }
    bool operator==(const uint32_t& taskId) const { return id == taskId; }
    bool operator==(void* const& d) const { return data == d; }
};

struct TimerItem {
    uint32_t id;
    uint32_t due;
    uint32_t interval;
    uint32_t repeats;

    bool operator>(const TimerItem& o) const { return TTickGreater(due, o.due); }
    bool operator==(const uint32_t& timerId) const { return id == timerId; }
};

// ITEM needs operator> (its order), operator== with a KEY (its id) and, for
// the F searches, operator== with an F. Without an allocator the storage
// comes from realloc and free.
template <class ITEM, class KEY, int INIT, int GROW, class F = void*, class ALLOC = TAllocator>
class TMinHeap {
    static_assert(std::is_trivially_copyable<ITEM>::value, "heap items are copied bytewise");
    static_assert(INIT >= 0 && GROW > 0, "bad heap sizes");

public:
    explicit TMinHeap(ALLOC* a = nullptr) : allocator(a) { Realloc(INIT); }
    TMinHeap(const TMinHeap&) = delete;
    TMinHeap& operator=(const TMinHeap&) = delete;
    ~TMinHeap()
    {
        if (items)
            FreeBlock(items);
    }

    int Realloc(int n)
    {
        if (n == capacity)
            return 1;
        if (n < count)
            return 0;
        size_t bytes = static_cast<size_t>(n) * sizeof(ITEM);
        if (bytes > UINT32_MAX)
            return 0;
        ITEM* p;
        if (!allocator) {
            p = static_cast<ITEM*>(std::realloc(items, bytes ? bytes : 1));
            if (!p)
                return 0;
        } else {
            p = static_cast<ITEM*>(allocator->Alloc(static_cast<uint32_t>(bytes)));
            if (!p)
                return 0;
            if (items) {
                std::memcpy(static_cast<void*>(p), items, static_cast<size_t>(count) * sizeof(ITEM));
                allocator->Free(items);
            }
        }
        items = p;
        capacity = n;
        return 1;
    }

    int Push(const ITEM& item)
    {
        ITEM x = item; // item may lie in the storage that grows below
        if (count == capacity && (capacity > INT32_MAX - GROW || !Realloc(capacity + GROW)))
            return 0;
        ShiftUp(count, x);
        ++count;
        return 1;
    }

    ITEM* Top() const { return count > 0 ? &items[0] : nullptr; }

    int Pop(ITEM& out)
    {
        if (count == 0)
            return 0;
        out = items[0];
        --count;
        if (count > 0)
            ShiftDown(0, items[count]);
        return 1;
    }

    int GetIndexP(const KEY& id) const
    {
        for (int i = 0; i < count; ++i)
            if (items[i] == id)
                return i;
        return -1;
    }
    int GetIndexF(const F& f) const
    {
        for (int i = 0; i < count; ++i)
            if (items[i] == f)
                return i;
        return -1;
    }
    int GetIndexPF(const KEY& id, const F& f) const
    {
        for (int i = 0; i < count; ++i)
            if (items[i] == id && items[i] == f)
                return i;
        return -1;
    }

    int EraseP(const KEY& id) { return EraseAt(GetIndexP(id)); }
    int EraseF(const F& f) { return EraseAt(GetIndexF(f)); }
    int ErasePF(const KEY& id, const F& f) { return EraseAt(GetIndexPF(id, f)); }

    int GetCount() const { return count; }
    int GetCapacity() const { return capacity; }
    ITEM* GetItems() const { return items; }

private:
    void FreeBlock(ITEM* p)
    {
        if (allocator)
            allocator->Free(p);
        else
            std::free(p);
    }

    int EraseAt(int i)
    {
        if (i < 0)
            return 0;
        --count;
        if (i == count)
            return 1;
        ITEM last = items[count];
        if (i > 0 && items[(i - 1) / 2] > last)
            ShiftUp(i, last);
        else
            ShiftDown(i, last);
        return 1;
    }

    // An equal parent counts as greater, so a new item rises above items
    // with the same due tick.
    void ShiftUp(int i, ITEM x)
    {
        while (i > 0) {
            int parent = (i - 1) / 2;
            if (!(items[parent] > x))
                break;
            items[i] = items[parent];
            i = parent;
        }
        items[i] = x;
    }

    void ShiftDown(int i, ITEM x)
    {
        int c = 2 * i + 2;
        while (c <= count) {
            if (c == count || items[c] > items[c - 1])
                --c;
            if (!(x > items[c]))
                break;
            items[i] = items[c];
            i = c;
            c = 2 * c + 2;
        }
        items[i] = x;
    }

    ALLOC* allocator;
    ITEM* items = nullptr;
    int capacity = 0;
    int count = 0;
};
