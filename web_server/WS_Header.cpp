/*
 * Keeps header items in a fixed array in insertion order; only pointers are stored, so the strings
 * must outlive their use.
 */
#include "WS_Header.h"

#include <strings.h>

bool WS_Header::Add(const char* name, const char* value)
{
    if (count >= MAX_ITEMS)
        return false;
    items[count++] = Item{name, value};
    return true;
}

const char* WS_Header::Find(const char* name) const
{
    for (size_t i = 0; i < count; ++i)
        if (strcasecmp(items[i].name, name) == 0)
            return items[i].value;
    return nullptr;
}
