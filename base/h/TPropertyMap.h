// Named records made in one allocation, and a case-insensitive map that owns
// them.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <strings.h>

#include "TAlloc.h"
#include "TArray.h"

// One block: the record, then the name with its NUL, then the value bytes.
// T is the record class itself (T : TProperty<T>).
template <class T>
class TProperty : public TClassAllocator {
public:
    // NULL when the allocation fails.
    static T* New(const char* name, const void* value, uint32_t size)
    {
        if (!name || (!value && size))
            return nullptr;
        size_t nameLen = std::strlen(name) + 1;
        T* r = new (nameLen + size) T();
        if (!r)
            return nullptr;
        char* text = reinterpret_cast<char*>(r) + sizeof(T);
        std::memcpy(text, name, nameLen);
        if (size)
            std::memcpy(text + nameLen, value, size);
        r->name = text;
        r->value = text + nameLen;
        return r;
    }

    const char* GetName() const { return name; }
    const void* GetValue() const { return value; }

    static int Compare(const char* key, const T* record) { return strcasecmp(key, record->name); }

protected:
    TProperty() = default;

private:
    char* name = nullptr;
    void* value = nullptr;
};

class TPropertyString : public TProperty<TPropertyString> {
public:
    static TPropertyString* New(const char* name, const char* value)
    {
        if (!value)
            return nullptr;
        size_t n = std::strlen(value) + 1;
        if (n > UINT32_MAX)
            return nullptr;
        return TProperty<TPropertyString>::New(name, value, static_cast<uint32_t>(n));
    }
    const char* GetString() const { return static_cast<const char*>(GetValue()); }
};

// Records ordered case-insensitively by name; the map owns (and deletes)
// its records.
template <class T>
class TPropertyMap : public TArraySorted<T, T*, 10, TArrayAllocator> {
    using Base = TArraySorted<T, T*, 10, TArrayAllocator>;

public:
    ~TPropertyMap() override { Clean(); }

    // With a record: inserts a new name (0 when the array cannot grow; the
    // caller keeps the record then) or replaces and deletes an existing
    // name's record. With NULL: removes and deletes the name's record;
    // 1 whether or not it was there.
    int Set(const char* name, T* record)
    {
        if (!name)
            return 0;
        int pos = 0;
        int i = this->GetItemIndex(name, &pos);
        if (!record) {
            if (i >= 0) {
                T* old = this->items[i];
                Base::RemoveAt(static_cast<uint32_t>(i));
                delete old;
            }
            return 1;
        }
        if (i >= 0) {
            T* old = this->items[i];
            this->items[i] = record;
            if (old != record)
                delete old;
            return 1;
        }
        return Base::InsertAt(static_cast<uint32_t>(pos), record);
    }

    T* Get(const char* name) const
    {
        T** slot = this->template GetItem<const char*>(name);
        return slot ? *slot : nullptr;
    }

    // Deletes every record, then the storage.
    void Clean()
    {
        for (uint32_t i = 0; i < this->count; ++i)
            delete this->items[i];
        Base::RemoveAll();
    }
};
