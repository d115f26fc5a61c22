// Removal algorithms on NUL-terminated text shared by the string class and
// its exported helpers. Both return the offset of the first removal, or -1.
#pragma once

int TStringTextRemove(char* s, const char* find, bool caseSensitive, bool all);
int TStringTextRemoveRange(char* s, const char* begin, const char* end, bool caseSensitive, bool all);
