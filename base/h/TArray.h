// Growable arrays of plain values or pointers with a fixed growth step, and
// their binary-searched sorted variants. Items are copied and compared
// bytewise; the arrays own only their storage (TArraySortedString also owns
// its string copies). Operations that fail return 0 and change nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include "TAlloc.h"

namespace TBase {
// Case-insensitive order of NUL-terminated names for the standard maps.
struct str_less {
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};
} // namespace TBase

template <class T, uint32_t STEP, class ALLOC = TArrayAllocator>
class TArray {
    static_assert(std::is_trivially_copyable<T>::value, "TArray items are copied bytewise");
    static_assert(STEP > 0, "growth step must be positive");

public:
    TArray() = default;
    TArray(const TArray&) = delete;
    TArray& operator=(const TArray&) = delete;
    virtual ~TArray() { RemoveAll(); }

    void RemoveAll()
    {
        if (items)
            ALLOC::Free(items);
        items = nullptr;
        capacity = 0;
        count = 0;
    }

    // Makes room for need more items: grows by step, or by exactly what is
    // missing when that is more.
    int Expand(uint32_t step, int need)
    {
        if (need < 0)
            need = 0;
        uint64_t want = static_cast<uint64_t>(count) + static_cast<uint64_t>(need);
        if (want <= capacity)
            return 1;
        uint64_t grow = want - capacity;
        if (grow < step)
            grow = step;
        uint64_t newCap = static_cast<uint64_t>(capacity) + grow;
        uint64_t bytes = newCap * sizeof(T);
        if (newCap > UINT32_MAX || bytes > UINT32_MAX)
            return 0;
        T* p = static_cast<T*>(ALLOC::Alloc(static_cast<uint32_t>(bytes)));
        if (!p)
            return 0;
        if (items) {
            std::memcpy(static_cast<void*>(p), items, static_cast<size_t>(capacity) * sizeof(T));
            ALLOC::Free(items);
        }
        items = p;
        capacity = static_cast<uint32_t>(newCap);
        return 1;
    }

    int InitSize(uint32_t n) { return Expand(n, 1); }

    int Add(const T& x, bool unique = false)
    {
        if (!Expand(STEP, 1))
            return 0;
        if (unique && GetIndex(x) >= 0)
            return 0;
        std::memcpy(static_cast<void*>(&items[count]), &x, sizeof(T));
        ++count;
        return 1;
    }

    int InsertAt(uint32_t i, const T& x)
    {
        if (i > count || !Expand(STEP, 1))
            return 0;
        std::memmove(static_cast<void*>(&items[i + 1]), &items[i], static_cast<size_t>(count - i) * sizeof(T));
        std::memcpy(static_cast<void*>(&items[i]), &x, sizeof(T));
        ++count;
        return 1;
    }

    int AddItems(const T* p, uint32_t n)
    {
        if (n == 0 || n > static_cast<uint32_t>(INT32_MAX) || !Expand(1, static_cast<int>(n)))
            return 0;
        std::memcpy(static_cast<void*>(&items[count]), p, static_cast<size_t>(n) * sizeof(T));
        count += n;
        return 1;
    }

    int Remove(const T& x)
    {
        int i = GetIndex(x);
        return i < 0 ? 0 : RemoveAt(static_cast<uint32_t>(i));
    }

    int RemoveAt(uint32_t i)
    {
        if (i >= count)
            return 0;
        std::memmove(static_cast<void*>(&items[i]), &items[i + 1], static_cast<size_t>(count - i - 1) * sizeof(T));
        --count;
        return 1;
    }

    // The last item takes i's place; the order is not kept.
    int RemoveFastAt(uint32_t i)
    {
        if (i >= count)
            return 0;
        --count;
        if (i != count)
            std::memcpy(static_cast<void*>(&items[i]), &items[count], sizeof(T));
        return 1;
    }

    int SetAt(uint32_t i, T x)
    {
        if (i >= count)
            return 0;
        std::memcpy(static_cast<void*>(&items[i]), &x, sizeof(T));
        return 1;
    }

    int GetIndex(const T& x) const
    {
        for (uint32_t i = 0; i < count; ++i)
            if (Compare(&items[i], &x))
                return static_cast<int>(i);
        return -1;
    }

    static bool Compare(const T* a, const T* b) { return std::memcmp(a, b, sizeof(T)) == 0; }

    // No bounds check.
    T& GetAt(uint32_t i) const { return items[i]; }
    T& operator[](uint32_t i) const { return items[i]; }
    uint32_t Size() const { return count; }
    uint32_t GetCount() const { return count; }
    uint32_t GetCapacity() const { return capacity; }
    T* GetHead() const { return items; }

protected:
    T* items = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
};

// Items kept in the order of CMP::Compare(key, item) (<0, 0, >0).
template <class CMP, class T, uint32_t STEP, class ALLOC = TArrayAllocator>
class TArraySorted : public TArray<T, STEP, ALLOC> {
    using Base = TArray<T, STEP, ALLOC>;

public:
    // The first place whose item is not before key: the index of the first
    // equal item (a new equal item goes before it), else where key belongs.
    template <class K>
    uint32_t GetInsertPosition(const K& key) const
    {
        uint32_t lo = 0, hi = this->count;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (CMP::Compare(key, this->items[mid]) > 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Duplicates are kept.
    int Add(const T& x) { return Base::InsertAt(GetInsertPosition(x), x); }

    template <class K>
    int GetItemIndex(const K& key, int* pos = nullptr) const
    {
        uint32_t i = GetInsertPosition(key);
        if (i < this->count && CMP::Compare(key, this->items[i]) == 0)
            return static_cast<int>(i);
        if (pos)
            *pos = static_cast<int>(i);
        return -1;
    }

    template <class K>
    T* GetItem(const K& key) const
    {
        int i = GetItemIndex(key);
        return i < 0 ? nullptr : &this->items[i];
    }
};

// strcmp order in which NULL sorts before every string.
struct TStringCompare {
    static int Compare(const char* a, const char* b)
    {
        if (!a || !b)
            return a ? 1 : (b ? -1 : 0);
        return std::strcmp(a, b);
    }
};

// A sorted list of its own copies of strings.
template <uint32_t STEP, class ALLOC = TArrayAllocator>
class TArraySortedString : public TArraySorted<TStringCompare, char*, STEP, ALLOC> {
    using Base = TArraySorted<TStringCompare, char*, STEP, ALLOC>;

public:
    ~TArraySortedString() override { RemoveAll(); }

    // Stores a copy of s (NULL is stored as NULL) at its sorted place.
    int Add(const char* s)
    {
        char* copy = nullptr;
        if (s) {
            size_t n = std::strlen(s) + 1;
            if (n > UINT32_MAX)
                return 0;
            copy = static_cast<char*>(ALLOC::Alloc(static_cast<uint32_t>(n)));
            if (!copy)
                return 0;
            std::memcpy(copy, s, n);
        }
        int rc = Base::InsertAt(this->GetInsertPosition(static_cast<const char*>(copy)), copy);
        if (!rc && copy)
            ALLOC::Free(copy);
        return rc;
    }

    // Removes (and frees) the copy equal to s.
    int Remove(const char* s)
    {
        int i = this->GetItemIndex(s);
        if (i < 0)
            return 0;
        char* p = this->items[i];
        Base::RemoveAt(static_cast<uint32_t>(i));
        if (p)
            ALLOC::Free(p);
        return 1;
    }

    // Frees every copy, then the storage.
    void RemoveAll()
    {
        for (uint32_t i = 0; i < this->count; ++i)
            if (this->items[i])
                ALLOC::Free(this->items[i]);
        Base::RemoveAll();
    }
};
