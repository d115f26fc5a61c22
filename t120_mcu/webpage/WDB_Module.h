// What the program and a database module share besides IWebDatabase: the
// typed values bound to a statement's placeholders, and the module's entry
// point. Values are never pasted into statement text.
#pragma once

#include <cstdint>

#include "IWebDatabase.h"

struct WDB_Value {
    enum Type : int32_t { NUL = 0, INT = 1, TEXT = 2 };
    int32_t type;
    int64_t number;   // INT
    const char* text; // TEXT, NUL-terminated; null binds NULL
};

// The values of "?1", "?2", ... in order. A statement whose placeholder
// count differs from count is refused.
struct WDB_Params {
    uint32_t count;
    const WDB_Value* values;
};

// The module's export "WDB_Connect" (text, number, database file, two
// further texts, connection out): 0 when connected.
extern "C" typedef int (*WDB_ConnectProc)(const char* text, unsigned number, const char* file,
                                          const char* text2, const char* text3, IWebDatabase** out);
