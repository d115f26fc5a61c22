// What the program and a database module share besides IWebDatabase and
// its entry point WDB_Connect_Func: the typed values bound to a statement's
// placeholders. Values are never pasted into statement text.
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

