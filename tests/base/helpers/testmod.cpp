// Loaded by the module loader test.
#include "TDefs.h"

T_EXPORT_C int t120_testmod_answer() { return 42; }

// Present in the library but not exported: a lookup must not find it.
extern "C" int t120_testmod_hidden() { return 7; }
