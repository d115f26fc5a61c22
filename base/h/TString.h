// The string class of the whole system and the text primitives under it.
//
// A TStringImpl is one pointer to a counted character buffer. The copy
// constructor SHARES that buffer (one more reference) and every mutating call
// writes into it in place, so a change made through one handle is seen
// through all of its copies; assignment instead copies the bytes into the
// target's own (possibly shared) buffer. The reference count is a plain int:
// a string and its copies belong to one thread at a time. Buffers that grow
// are sized in multiples of 256 bytes; buffers made for a known size are
// exact.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "TDefs.h"

// Stateless NUL-terminated text primitives (each the C function of the same
// name). Number parsing keeps 32-bit long results: out-of-range values
// saturate as a 32-bit strtol/strtoul would, with errno set to ERANGE.
struct TStringTraits {
    static size_t TStrLen(const char* s) { return std::strlen(s); }
    static int TStrCmp(const char* a, const char* b) { return std::strcmp(a, b); }
    static int TStrCmpN(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }
    static int TStrCaseCmp(const char* a, const char* b) { return strcasecmp(a, b); }
    static int TStrCaseCmpN(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }
    static const char* TStrChr(const char* s, int c) { return std::strchr(s, c); }
    static const char* TStrStr(const char* s, const char* find) { return std::strstr(s, find); }
    // Case-insensitive strstr (ASCII case folding).
    static const char* TStrCaseStr(const char* s, const char* find);
    static int32_t TStrToL(const char* s, char** end, int base);
    static uint32_t TStrToUL(const char* s, char** end, int base);
    static char* TStrDup(const char* s);
    // Writes v with "%d" into buf (at least 12 bytes) and returns buf.
    static char* TIToA(int v, char* buf);
};

template <class T>
class TStringImpl {
public:
    // The shared, counted character block.
    class TStringBuffer {
    public:
        T* data = nullptr;
        int capacity = 0;  // bytes allocated
        int count = 0;     // bytes in use including the NUL; 0 when never used
        int refs = 1;      // handles sharing this buffer (not atomic)

        TStringBuffer() = default;
        TStringBuffer(const TStringBuffer&) = delete;
        TStringBuffer& operator=(const TStringBuffer&) = delete;
        ~TStringBuffer();

        // Makes room for n more bytes (multiples of 256); false when the
        // size is out of range or memory is short, the buffer unchanged.
        bool Expand(int n);
        // Replaces the content by n bytes (n counts the NUL); a block that
        // is too small is replaced by one of exactly n bytes.
        bool Copy(const T* p, int n);
        bool Insert(int pos, T c) { return Insert(pos, &c, 1); }
        bool Insert(int pos, const T* p, int n);
        void SetUsed(int n)
        {
            if (n >= 0 && n <= capacity)
                count = n;
        }
        void Clean()
        {
            count = 0;
            if (data)
                data[0] = 0;
        }
        // Drops one reference; frees the buffer at 0 and returns the rest.
        int Release();

        // New buffers; NULL when memory is short.
        static TStringBuffer* NewEmpty(int n);           // exactly n bytes
        static TStringBuffer* NewFrom(const T* p, int n); // n bytes, 256-rounded
        static TStringBuffer* NewFrom(const TStringBuffer* other);
        // Takes over a malloc'ed block holding count bytes.
        static TStringBuffer* Adopt(T* block, int capacity, int count);
    };

    // Construction, copying, assignment.
    TStringImpl() = default;
    explicit TStringImpl(int n);
    TStringImpl(const T* s);
    TStringImpl(const T* s, int offset, int len);
    TStringImpl(const TStringImpl& other);
    ~TStringImpl();
    TStringImpl& operator=(const T* s);
    TStringImpl& operator=(const TStringImpl& other);

    // Appending and inserting (a NULL text does nothing).
    TStringImpl& Append(T c);
    TStringImpl& Append(const T* s);
    TStringImpl& Append(const T* s, int n);
    TStringImpl& Append(const TStringImpl& s);
    TStringImpl& operator+=(T c) { return Append(c); }
    TStringImpl& operator+=(const T* s) { return Append(s); }
    TStringImpl& operator+=(const TStringImpl& s) { return Append(s); }
    TStringImpl& AppendNum(int v);
    TStringImpl& AppendNum(unsigned v);
    // n -1 means strlen(s); nothing when pos < 0 or pos > Length().
    TStringImpl& Insert(int pos, const T* s, int n = -1);
    TStringImpl& Prepend(const T* s);
    TStringImpl& Prepend(T c);
    TStringImpl& Prepend(const TStringImpl& s);
    TStringImpl operator+(const T* s) const;
    TStringImpl operator+(const TStringImpl& s) const;

    // Formatting: replaces the text (sharers see the new text).
    TStringImpl& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    TStringImpl& VSPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
    static TStringImpl ValueOf(long long v);

    // Removing, replacing, trimming (in place).
    void Remove(int pos, int n);
    void RemoveLeft(int n) { Remove(0, n); }
    void RemoveRight(int n);
    void Remove(T c);
    // Every occurrence of s; returns the offset of the first removal or -1.
    int Remove(const T* s, int caseSensitive);
    // Every span from begin through the next end after it; offset or -1.
    int Remove(const T* begin, const T* end, int caseSensitive);
    void Replace(T a, T b);
    // Every occurrence of s becomes r (r is never rescanned). An empty r
    // removes; a NULL r removes case-insensitively. Offset of the first or -1.
    int Replace(const T* s, const T* r, int caseSensitive);
    void Clean()
    {
        if (buf)
            buf->Clean();
    }
    void TrimLeft();
    void TrimRight();
    void Trim()
    {
        TrimLeft();
        TrimRight();
    }

    // Reading.
    const T* Data() const { return buf ? buf->data : nullptr; }
    operator const T*() const { return Data(); }
    int Length() const { return buf && buf->count >= 1 ? buf->count - 1 : 0; }
    bool IsEmpty() const { return Length() == 0; }
    T At(int i) const { return i >= 0 && i < Length() ? buf->data[i] : 0; }
    // Diagnostics of the buffer: 0 without one.
    int Capacity() const { return buf ? buf->capacity : 0; }
    int Count() const { return buf ? buf->count : 0; }
    int RefCount() const { return buf ? buf->refs : 0; }
    bool HasBuffer() const { return buf != nullptr; }

    // len -1 = to the end; other negative lengths give an empty string;
    // start < 0 or start > Length() give a string without buffer.
    TStringImpl Mid(int start, int len) const;
    TStringImpl Left(int n) const { return Mid(0, n); }
    TStringImpl Right(int n) const { return Mid(Length() - n, n); }

    int IndexOf(T c) const { return IndexOf(c, 0); }
    int IndexOf(T c, int from) const;
    int LastIndexOf(T c) const;
    int IndexOf(const T* s, bool caseSensitive = true) const { return IndexOf(s, 0, caseSensitive); }
    int IndexOf(const T* s, int from, bool caseSensitive = true) const;
    bool Contains(const T* s, bool caseSensitive = true) const { return IndexOf(s, 0, caseSensitive) >= 0; }

    int Compare(const T* s, bool caseSensitive = true) const;
    int Compare(const TStringImpl& s, bool caseSensitive = true) const { return Compare(s.Data(), caseSensitive); }
    bool operator==(const T* s) const { return Compare(s, true) == 0; }
    bool operator!=(const T* s) const { return Compare(s, true) != 0; }
    bool operator==(const TStringImpl& s) const { return Compare(s.Data(), true) == 0; }
    bool operator!=(const TStringImpl& s) const { return Compare(s.Data(), true) != 0; }
    bool StartsWith(const T* s, bool caseSensitive = true) const;
    bool StartsWith(T c) const { return buf && buf->count > 0 && buf->data[0] == c; }
    bool EndsWith(T c) const { return Length() > 0 && buf->data[Length() - 1] == c; }

    // Numbers: "0x"/"0X" = hexadecimal, else decimal; 32-bit long results.
    int32_t ToLong() const;
    uint32_t ToULong() const;
    bool IsHexNumFormat() const;
    static int32_t ToLong(const T* s);
    static uint32_t ToULong(const T* s);

    // Standard Base64 of n bytes; a string without buffer when n is 0.
    static TStringImpl ToBase64(const T* p, int n);
    // The whole file, plain or an enciphered data-file container. *result
    // gets 0 plain, 1 or 2 container, -1 cannot open, -2 larger than
    // 64 MiB, -3 checksum mismatch. On failure the string has no buffer.
    static TStringImpl FromFile(const char* path, int* result);
    static TStringImpl FromFile(FILE* f, int* result);

    // Copies the next token of s into out (len bytes; len >= 1) and returns
    // the position after its delimiter, or NULL when s ended. With quotes, a
    // double-quoted token may hold the delimiter. len receives the full
    // token length, which may exceed what was stored.
    static const T* NextToken(const T* s, T* out, int& len, int delim, int quotes);

private:
    explicit TStringImpl(TStringBuffer* b) : buf(b) {}
    TStringBuffer* buf = nullptr;
};

template <class T>
bool operator==(const T* a, const TStringImpl<T>& b) { return b == a; }
template <class T>
bool operator!=(const T* a, const TStringImpl<T>& b) { return b != a; }

using TString = TStringImpl<char>;

extern template class TStringImpl<char>;

// Exported helpers on NUL-terminated character arrays.
T_EXPORT_C const char* TStringNextToken(const char* s, char* out, int& len, int delim, int quotes);
// Case-insensitive removal; all 0 removes only the first occurrence or span.
// Both return the offset of the first removal, or -1 when none was found.
T_EXPORT_C int TStringRemove(char* s, const char* find, int all);
T_EXPORT_C int TStringRemoveRange(char* s, const char* begin, const char* end, int all);
