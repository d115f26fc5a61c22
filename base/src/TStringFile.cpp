// The string helpers that reach into other parts of the base library: Base64
// and whole-file reading (plain or through the data-file container).
#include <cstdlib>

#include "TCodec.h"
#include "TDebug.h"
#include "TInI.h"
#include "TInIDataFile.h"
#include "TString.h"

// Returns an empty string for null, non-positive or oversized input. The cap of 1 << 29 bytes
// keeps the text length, 715827884 at most, inside an int.
template <class T>
TStringImpl<T> TStringImpl<T>::ToBase64(const T* p, int n)
{
    if (!p || n <= 0 || n > (1 << 29))
        return TStringImpl();
    // Each started group of three bytes becomes four characters, so 4 bytes need (4 + 2) / 3 * 4 =
    // 8.
    int textLen = (n + 2) / 3 * 4;
    TStringImpl r(textLen + 4);
    if (!r.buf)
        return r;
    // outLen goes in as the room available and is then used as the text's length; count also
    // covers the terminator, hence the + 1.
    int outLen = r.buf->capacity;
    TBase64Encode(p, n, r.buf->data, outLen);
    r.buf->count = outLen + 1;
    return r;
}

template <class T>
TStringImpl<T> TStringImpl<T>::FromFile(FILE* f, int* result)
{
    TDataFileText text;
    int state = TReadDataFile(f, &text);
    if (result)
        *result = state;
    if (!text.data) {
        if (state == TFILE_CHECKSUM)
            T_LOGE("check sum err: %u!=%u", text.sum, text.storedSum);
        return TStringImpl();
    }
    TStringBuffer* b = TStringBuffer::Adopt(text.data, static_cast<int>(text.blockSize),
                                            static_cast<int>(text.length) + 1);
    // The buffer changes owner only when Adopt succeeds; on failure it still has to be freed here.
    if (!b) {
        std::free(text.data);
        if (result)
            *result = TFILE_NO_MEMORY;
        return TStringImpl();
    }
    return TStringImpl(b);
}

template <class T>
TStringImpl<T> TStringImpl<T>::FromFile(const char* path, int* result)
{
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        if (result)
            *result = TFILE_CANNOT_OPEN;
        return TStringImpl();
    }
    // The FILE* overload leaves the stream open, so the one that opened it closes it.
    TStringImpl r = FromFile(f, result);
    std::fclose(f);
    return r;
}

template TStringImpl<char> TStringImpl<char>::ToBase64(const char*, int);
template TStringImpl<char> TStringImpl<char>::FromFile(FILE*, int*);
template TStringImpl<char> TStringImpl<char>::FromFile(const char*, int*);
