// An ordered list of header items (name, value) with case-insensitive
// names; the first match wins. Request heads point their items into the
// connection's buffer, so the list copies nothing.
#pragma once

#include <cstddef>

class WS_Header {
public:
    // A head holds at most this many header lines; more is refused.
    enum { MAX_ITEMS = 100 };

    struct Item {
        const char* name;
        const char* value;
    };

    // false when the list is full.
    bool Add(const char* name, const char* value);
    // The value of the first item with that name, or null.
    const char* Find(const char* name) const;
    void Clear() { count = 0; }

    size_t GetCount() const { return count; }
    const Item& GetAt(size_t i) const { return items[i]; }

private:
    Item items[MAX_ITEMS];
    size_t count = 0;
};
