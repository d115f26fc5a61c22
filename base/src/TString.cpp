// The shared, counted string class: buffer primitives, editing, searching,
// formatting and the text helpers exported to the other deliverables.
#include "TString.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "TStringText.h"

namespace {

// Sizes stay far below INT_MAX, so int arithmetic on counts never wraps.
constexpr long long kMaxBytes = 1LL << 30;

// 0 stays 0, 256 stays 256 and 257 becomes 512.
long long RoundUp256(long long n) { return (n + 255) / 256 * 256; }

inline int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Line breaks are not blanks here, so TrimLeft and TrimRight stop at them.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// "0x" or "0X" in front: the number after it is hexadecimal.
inline bool HexPrefixed(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

inline const char* Find(const char* s, const char* find, bool caseSensitive)
{
    // Both searches return s itself for an empty pattern. Loops that step by the pattern length
    // must rule that out first or they never advance.
    return caseSensitive ? std::strstr(s, find) : TStringTraits::TStrCaseStr(s, find);
}

// A pattern that lies inside the text being edited is copied first, since
// the edit moves the bytes it points at.
class TPatternCopy {
public:
    TPatternCopy(const char* text, const char* p)
    {
        ptr = p;
        if (!p || !text)
            return;
        uintptr_t lo = reinterpret_cast<uintptr_t>(text), at = reinterpret_cast<uintptr_t>(p);
        // The upper bound includes the terminating NUL, because a pointer to it is an empty
        // pattern that still lies in the text.
        if (at >= lo && at <= lo + std::strlen(text)) {
            copy = TStringTraits::TStrDup(p);
            ptr = copy;
            // Keeps a failed copy apart from a pattern that was null to begin with.
            failed = copy == nullptr;
        }
    }
    ~TPatternCopy() { std::free(copy); }
    TPatternCopy(const TPatternCopy&) = delete;
    TPatternCopy& operator=(const TPatternCopy&) = delete;
    const char* get() const { return ptr; }
    bool ok() const { return !failed; }

private:
    const char* ptr = nullptr;
    char* copy = nullptr;
    bool failed = false;
};

} // namespace

// ---------------------------------------------------------------------------
// Text primitives

const char* TStringTraits::TStrCaseStr(const char* s, const char* find)
{
    if (!*find)
        return s;
    size_t n = std::strlen(find);
    int f0 = AsciiLower(static_cast<unsigned char>(find[0]));
    // Comparing the first letter here spares a strncasecmp call at most positions.
    for (; *s; ++s)
        if (AsciiLower(static_cast<unsigned char>(*s)) == f0 && strncasecmp(s, find, n) == 0)
            return s;
    return nullptr;
}

// Gives the same 32-bit result whether long has 32 or 64 bits. Out-of-range input saturates and
// sets errno to ERANGE: "3000000000" yields INT32_MAX. Otherwise the caller's errno is put back.
int32_t TStringTraits::TStrToL(const char* s, char** end, int base)
{
    int saved = errno;
    errno = 0;
    long long v = std::strtoll(s, end, base);
    if (errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX) {
        errno = saved;
        return static_cast<int32_t>(v);
    }
    errno = ERANGE;
    // strtoll saturates towards the sign of the number, so the sign of v picks the right limit
    // even when 64 bits were too few.
    return v < 0 ? INT32_MIN : INT32_MAX;
}

uint32_t TStringTraits::TStrToUL(const char* s, char** end, int base)
{
    // strtoul semantics on a 32-bit unsigned long: a minus sign negates the
    // magnitude modulo 2^32; a magnitude above 2^32 - 1 saturates.
    const char* p = s;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool neg = false;
    if (*p == '+' || *p == '-') {
        neg = *p == '-';
        ++p;
    }
    // strtoull would accept blanks and a sign of its own, so "--5" would otherwise pass. One sign
    // directly followed by the number is all that is allowed.
    if (*p == ' ' || (*p >= '\t' && *p <= '\r') || *p == '+' || *p == '-') {
        if (end)
            *end = const_cast<char*>(s);
        return 0;
    }
    int saved = errno;
    errno = 0;
    char* e = nullptr;
    unsigned long long m = std::strtoull(p, &e, base);
    // Without digits, end goes back to the very start, before the skipped blanks and sign.
    if (e == p) {
        errno = saved;
        if (end)
            *end = const_cast<char*>(s);
        return 0;
    }
    if (end)
        *end = e;
    // The limit applies to the magnitude before the sign: "-4294967296" saturates as well.
    if (errno == ERANGE || m > UINT32_MAX) {
        errno = ERANGE;
        return UINT32_MAX;
    }
    errno = saved;
    uint32_t v = static_cast<uint32_t>(m);
    // "-1" gives 4294967295.
    return neg ? 0u - v : v;
}

// The copy comes from malloc, so release it with free.
char* TStringTraits::TStrDup(const char* s) { return s ? strdup(s) : nullptr; }

char* TStringTraits::TIToA(int v, char* buf)
{
    // buf must hold 12 bytes: "-2147483648" has 11 characters, plus the NUL.
    std::snprintf(buf, 12, "%d", v);
    return buf;
}

// ---------------------------------------------------------------------------
// Shared removal algorithms (on NUL-terminated text)

int TStringTextRemove(char* s, const char* find, bool caseSensitive, bool all)
{
    // An empty pattern would match at the same place forever. The result is the offset of the
    // first match in the original text, or -1 with the text unchanged.
    if (!s || !find || !*find)
        return -1;
    TPatternCopy pat(s, find);
    if (!pat.ok())
        return -1;
    find = pat.get();
    size_t flen = std::strlen(find);
    // Compacts in one pass: searching the untouched rest of the text gives
    // the same matches as searching again after each move.
    char* r = s;
    char* w = s;
    int first = -1;
    for (;;) {
        const char* m = Find(r, find, caseSensitive);
        if (!m)
            break;
        if (first < 0)
            first = static_cast<int>(m - s);
        size_t keep = static_cast<size_t>(m - r);
        // r reads ahead while w writes behind it, and the two areas can overlap. Removing "bc"
        // from "abcabcd" moves the second "a" down to offset 1, then the "d" to offset 2, giving
        // "aad" and the result 1.
        std::memmove(w, r, keep);
        w += keep;
        r += keep + flen;
        if (!all)
            break;
    }
    if (first < 0)
        return -1;
    // The + 1 brings the NUL along; without it the old tail would still show.
    std::memmove(w, r, std::strlen(r) + 1);
    return first;
}

int TStringTextRemoveRange(char* s, const char* begin, const char* end, bool caseSensitive, bool all)
{
    // One of the marks may be empty: without begin a range starts where the search stands, without
    // end just begin is removed. With both empty the loop would not advance.
    if (!s || !begin || !end || (!*begin && !*end))
        return -1;
    TPatternCopy b0(s, begin), e0(s, end);
    if (!b0.ok() || !e0.ok())
        return -1;
    begin = b0.get();
    end = e0.get();
    size_t blen = std::strlen(begin), elen = std::strlen(end);
    char* r = s;
    char* w = s;
    int first = -1;
    for (;;) {
        const char* b = blen ? Find(r, begin, caseSensitive) : r;
        if (!b)
            break;
        const char* e = elen ? Find(b + blen, end, caseSensitive) : b + blen;
        // A begin mark with no end mark after it stays in the text and finishes the search.
        if (!e)
            break;
        if (first < 0)
            first = static_cast<int>(b - s);
        size_t keep = static_cast<size_t>(b - r);
        std::memmove(w, r, keep);
        w += keep;
        // Both marks go with what lies between them: "a<x>b<y>c" with "<" and ">" becomes "abc",
        // and the result is 1.
        r = const_cast<char*>(e) + elen;
        if (!all)
            break;
    }
    if (first < 0)
        return -1;
    std::memmove(w, r, std::strlen(r) + 1);
    return first;
}

T_EXPORT_C int TStringRemove(char* s, const char* find, int all)
{
    // The exported forms ignore case and edit the caller's text in place. With all at 0, removal
    // stops after the first match.
    return TStringTextRemove(s, find, false, all != 0);
}

T_EXPORT_C int TStringRemoveRange(char* s, const char* begin, const char* end, int all)
{
    return TStringTextRemoveRange(s, begin, end, false, all != 0);
}

T_EXPORT_C const char* TStringNextToken(const char* s, char* out, int& len, int delim, int quotes)
{
    return TStringImpl<char>::NextToken(s, out, len, delim, quotes);
}

// ---------------------------------------------------------------------------
// TStringBuffer

template <class T>
TStringImpl<T>::TStringBuffer::~TStringBuffer()
{
    std::free(data);
}

template <class T>
typename TStringImpl<T>::TStringBuffer* TStringImpl<T>::TStringBuffer::NewEmpty(int n)
{
    if (n <= 0 || n > kMaxBytes)
        return nullptr;
    T* block = static_cast<T*>(std::malloc(static_cast<size_t>(n)));
    if (!block)
        return nullptr;
    // count stays 0 although the block already reads as an empty C string. The editing methods
    // take count 0 to mean that no terminator is stored yet.
    block[0] = 0;
    TStringBuffer* b = Adopt(block, n, 0);
    // Adopt takes the block over only when it succeeds, so on failure it is still ours to free.
    if (!b)
        std::free(block);
    return b;
}

template <class T>
typename TStringImpl<T>::TStringBuffer* TStringImpl<T>::TStringBuffer::NewFrom(const T* p, int n)
{
    TStringBuffer* b = new (std::nothrow) TStringBuffer;
    if (!b)
        return nullptr;
    // Expand runs for n == 0 too, so a successful result has a block. No NUL is added: callers
    // pass it within n or insert it afterwards.
    if (!b->Expand(n) || (n > 0 && !b->Insert(0, p, n))) {
        delete b;
        return nullptr;
    }
    return b;
}

template <class T>
typename TStringImpl<T>::TStringBuffer* TStringImpl<T>::TStringBuffer::NewFrom(const TStringBuffer* other)
{
    // A deep copy: the new buffer shares nothing with other.
    return NewFrom(other->data, other->count > 0 ? other->count : 0);
}

template <class T>
typename TStringImpl<T>::TStringBuffer* TStringImpl<T>::TStringBuffer::Adopt(T* block, int capacity, int count)
{
    TStringBuffer* b = new (std::nothrow) TStringBuffer;
    if (!b)
        return nullptr;
    b->data = block;
    b->capacity = capacity;
    b->count = count;
    return b;
}

template <class T>
bool TStringImpl<T>::TStringBuffer::Expand(int n)
{
    if (n < 0)
        return false;
    // n is the room wanted beyond count, not a total. With 200 bytes in use, asking for 100 more
    // needs 300 and allocates 512.
    long long need = static_cast<long long>(count) + n;
    if (data && need <= capacity)
        return true;
    if (need > kMaxBytes)
        return false;
    long long cap = RoundUp256(need);
    if (cap == 0)
        cap = 256;
    T* p = static_cast<T*>(std::malloc(static_cast<size_t>(cap)));
    if (!p)
        return false;
    if (count > 0)
        std::memcpy(p, data, static_cast<size_t>(count));
    else
        p[0] = 0;
    // Growing moves the text, so pointers into the old block must not be used after this.
    std::free(data);
    data = p;
    capacity = static_cast<int>(cap);
    return true;
}

template <class T>
bool TStringImpl<T>::TStringBuffer::Copy(const T* p, int n)
{
    if (!p || n <= 0) {
        Clean();
        return true;
    }
    if (n > kMaxBytes)
        return false;
    if (capacity < n || !data) {
        T* block = static_cast<T*>(std::malloc(static_cast<size_t>(n)));
        if (!block)
            return false;
        // p may point into the present block, so its bytes are copied before that block is freed.
        // The memmove in the other branch is there for the same reason.
        std::memcpy(block, p, static_cast<size_t>(n));
        std::free(data);
        data = block;
        capacity = n;
    } else {
        std::memmove(data, p, static_cast<size_t>(n));
    }
    count = n;
    return true;
}

template <class T>
bool TStringImpl<T>::TStringBuffer::Insert(int pos, const T* p, int n)
{
    if (n < 0 || !p)
        return false;
    // Bytes of this very block (our own text, or a sharer's) would move or be
    // freed under us: take them out first.
    T local[256];
    T* heap = nullptr;
    uintptr_t lo = reinterpret_cast<uintptr_t>(data), at = reinterpret_cast<uintptr_t>(p);
    // Tests the source against the whole capacity, not just count, since Expand may free all of
    // it. Up to 256 bytes are saved on the stack, longer pieces on the heap.
    if (data && n > 0 && at + static_cast<uintptr_t>(n) > lo && at < lo + static_cast<uintptr_t>(capacity)) {
        T* tmp = local;
        if (n > static_cast<int>(sizeof local)) {
            heap = static_cast<T*>(std::malloc(static_cast<size_t>(n)));
            if (!heap)
                return false;
            tmp = heap;
        }
        std::memcpy(tmp, p, static_cast<size_t>(n));
        p = tmp;
    }
    bool ok = Expand(n);
    // Inserting zero bytes reports false, so NewFrom checks n before calling and does not mistake
    // an empty text for a failure.
    if (ok && n > 0 && pos >= 0 && pos <= count) {
        // The moved tail includes the NUL. For "abc" with count 4, inserting 2 bytes at 1 shifts 3
        // bytes from offset 1 to 3, and count becomes 6.
        std::memmove(data + pos + n, data + pos, static_cast<size_t>(count - pos));
        std::memcpy(data + pos, p, static_cast<size_t>(n));
        count += n;
    } else {
        ok = false;
    }
    std::free(heap);
    return ok;
}

template <class T>
int TStringImpl<T>::TStringBuffer::Release()
{
    int left = --refs;
    // The object deletes itself with its last holder, so a caller must drop its pointer after
    // Release.
    if (left <= 0)
        delete this;
    return left;
}

// ---------------------------------------------------------------------------
// Construction and assignment

template <class T>
TStringImpl<T>::TStringImpl(int n)
{
    // n is room to reserve, not text. If it cannot be had, buf stays null and the later methods
    // treat the string as empty.
    if (n > 0)
        buf = TStringBuffer::NewEmpty(n);
}

template <class T>
TStringImpl<T>::TStringImpl(const T* s)
{
    // count includes the NUL throughout the class, hence the + 1.
    if (s)
        buf = TStringBuffer::NewFrom(s, static_cast<int>(std::strlen(s)) + 1);
}

template <class T>
TStringImpl<T>::TStringImpl(const T* s, int offset, int len)
{
    if (!s)
        return;
    // A negative offset or length gives an empty string. The range is not checked against the end
    // of s, so the caller must keep it inside.
    if (offset < 0 || len < 0)
        len = 0;
    buf = TStringBuffer::NewFrom(s + (len > 0 ? offset : 0), len);
    // NewFrom copied the text without a terminator. If that cannot be added, the buffer is dropped
    // rather than kept unterminated.
    if (buf && !buf->Insert(buf->count, T(0))) {
        buf->Release();
        buf = nullptr;
    }
}

template <class T>
TStringImpl<T>::TStringImpl(const TStringImpl& other) : buf(other.buf)
{
    // A copy shares the buffer, and edits do not separate it first: a change made through one
    // string shows in every string that shares it.
    if (buf)
        ++buf->refs;
}

template <class T>
TStringImpl<T>::~TStringImpl()
{
    if (buf)
        buf->Release();
}

template <class T>
TStringImpl<T>& TStringImpl<T>::operator=(const T* s)
{
    // An existing buffer is refilled in place, so strings sharing it get the new text too.
    if (buf) {
        if (s)
            buf->Copy(s, static_cast<int>(std::strlen(s)) + 1);
        else
            buf->Clean();
    } else if (s) {
        buf = TStringBuffer::NewFrom(s, static_cast<int>(std::strlen(s)) + 1);
    }
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::operator=(const TStringImpl& other)
{
    if (other.buf == buf)
        return *this;  // the same buffer already holds the text
    if (buf) {
        // Unlike the copy constructor, assignment copies the bytes and leaves the two buffers
        // separate.
        if (other.buf && other.buf->count > 0)
            buf->Copy(other.buf->data, other.buf->count);
        else
            buf->Clean();
    } else if (other.buf) {
        buf = TStringBuffer::NewFrom(other.buf);
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Appending and inserting

template <class T>
TStringImpl<T>& TStringImpl<T>::Append(T c)
{
    if (!buf && !(buf = TStringBuffer::NewEmpty(16)))
        return *this;
    if (buf->count == 0) {
        // Room for the character and its NUL is reserved together, so the second insert needs no
        // further memory.
        if (buf->Expand(2) && buf->Insert(0, c))
            buf->Insert(1, T(0));
    } else {
        // The last stored byte is the NUL, so count - 1 places the character just in front of it.
        buf->Insert(buf->count - 1, c);
    }
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::Append(const T* s)
{
    if (!s)
        return *this;
    // A string without text takes the NUL along with s (n + 1 bytes). One that has text keeps its
    // own NUL and takes just the n characters in front of it.
    int n = static_cast<int>(std::strlen(s));
    if (!buf)
        buf = TStringBuffer::NewFrom(s, n + 1);
    else if (buf->count == 0)
        buf->Insert(0, s, n + 1);
    else
        buf->Insert(buf->count - 1, s, n);
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::Append(const T* s, int n)
{
    // Insert would read -1 as a request to measure s, so negative lengths are stopped here.
    if (n < 0)
        return *this;
    return Insert(Length(), s, n);
}

template <class T>
TStringImpl<T>& TStringImpl<T>::Append(const TStringImpl& s)
{
    if (s.Length() > 0)
        Append(s.Data());
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::AppendNum(int v)
{
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%d", v);
    return Append(tmp);
}

template <class T>
TStringImpl<T>& TStringImpl<T>::AppendNum(unsigned v)
{
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "%u", v);
    return Append(tmp);
}

template <class T>
TStringImpl<T>& TStringImpl<T>::Insert(int pos, const T* s, int n)
{
    // -1 means all of s. A position beyond the end leaves the string unchanged.
    if (!s || n < -1 || pos < 0 || pos > Length())
        return *this;
    if (n == -1)
        n = static_cast<int>(std::strlen(s));
    if (n > kMaxBytes)
        return *this;
    if (!buf && !(buf = TStringBuffer::NewEmpty(n + 2)))
        return *this;
    if (buf->count == 0) {
        // Room for the text and its NUL first: a string must never be left
        // holding text without its terminator.
        if (buf->Expand(n + 1) && (n == 0 || buf->Insert(0, s, n)))
            buf->Insert(n, T(0));
    } else {
        buf->Insert(pos, s, n);
    }
    return *this;
}

// Into a string without text, prepending is appending.
template <class T>
TStringImpl<T>& TStringImpl<T>::Prepend(const T* s)
{
    if (!s || !buf || buf->count == 0)
        return Append(s);
    // The NUL of s is left out, since it would end the text before the old content.
    buf->Insert(0, s, static_cast<int>(std::strlen(s)));
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::Prepend(T c)
{
    if (!buf || buf->count == 0)
        return Append(c);
    buf->Insert(0, c);
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::Prepend(const TStringImpl& s)
{
    if (s.Length() > 0)
        Prepend(s.Data());
    return *this;
}

template <class T>
TStringImpl<T> TStringImpl<T>::operator+(const T* s) const
{
    int lb = s ? static_cast<int>(std::strlen(s)) : 0;
    // Reserves both lengths plus a NUL up front, so the two appends need not grow the buffer.
    TStringImpl r(Length() + lb + 2);
    r.Append(Data());
    r.Append(s);
    return r;
}

template <class T>
TStringImpl<T> TStringImpl<T>::operator+(const TStringImpl& s) const
{
    TStringImpl r(Length() + s.Length() + 2);
    r.Append(Data());
    r.Append(s.Data());
    return r;
}

// ---------------------------------------------------------------------------
// Formatting

template <class T>
TStringImpl<T>& TStringImpl<T>::Format(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    VSPrintf(format, ap);
    va_end(ap);
    return *this;
}

template <class T>
TStringImpl<T>& TStringImpl<T>::VSPrintf(const char* format, va_list args)
{
    if (!format) {
        Clean();
        return *this;
    }
    // The text is formatted away from our own block first: an argument may
    // point into it (this string or a sharer), and it must be read intact.
    char local[1024];
    va_list ap;
    // A va_list can be walked once, and a long text needs a second pass, so this pass uses a copy.
    va_copy(ap, args);
    int res = std::vsnprintf(local, sizeof local, format, ap);
    va_end(ap);

    long long cap = buf ? buf->capacity : static_cast<long long>(std::strlen(format)) + 256;
    if (res < 0 || res >= kMaxBytes) {
        // Not formattable (an encoding error): the text becomes empty.
        if (!buf)
            buf = TStringBuffer::NewEmpty(static_cast<int>(cap < kMaxBytes ? cap : 256));
        Clean();
        return *this;
    }
    // Growth as capacity + 128 rounded up to 256, repeated until the text
    // fits; computed from the reported length instead of by retrying.
    if (cap <= res) {
        // With capacity 256 and a text of 1000: 256 + 128 rounds to 512, still too small, so (1001
        // - 512 + 255) / 256 = 2 steps of 256 are added, giving 1024.
        cap = RoundUp256(cap + 128);
        if (cap <= res)
            cap += (res + 1 - cap + 255) / 256 * 256;
    }

    T* block = nullptr;
    // A text too long for local is formatted into a new block even when the old one has room,
    // because the arguments may still point into the old one.
    if (!buf || cap > buf->capacity || res >= static_cast<int>(sizeof local)) {
        block = static_cast<T*>(std::malloc(static_cast<size_t>(cap)));
        if (!block) {
            Clean();
            return *this;
        }
        if (res < static_cast<int>(sizeof local)) {
            std::memcpy(block, local, static_cast<size_t>(res) + 1);
        } else {
            va_copy(ap, args);
            int again = std::vsnprintf(block, static_cast<size_t>(cap), format, ap);
            va_end(ap);
            // The block was sized from the first pass, so a second pass of another length is not
            // used and the text becomes empty.
            if (again != res) {
                std::free(block);
                Clean();
                return *this;
            }
        }
        if (!buf) {
            buf = TStringBuffer::Adopt(block, static_cast<int>(cap), res + 1);
            if (!buf)
                std::free(block);
            return *this;
        }
        // The old block may hold argument text, so it is freed only now that formatting is
        // finished.
        std::free(buf->data);
        buf->data = block;
        buf->capacity = static_cast<int>(cap);
    } else {
        std::memcpy(buf->data, local, static_cast<size_t>(res) + 1);
    }
    buf->count = res + 1;
    return *this;
}

template <class T>
TStringImpl<T> TStringImpl<T>::ValueOf(long long v)
{
    // 64 bytes are ample: the longest value, "-9223372036854775808", has 20 characters.
    TStringImpl r(64);
    if (r.buf) {
        int n = std::snprintf(r.buf->data, 64, "%lld", v);
        r.buf->count = n + 1;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Removing, replacing, trimming

template <class T>
void TStringImpl<T>::Remove(int pos, int n)
{
    int len = Length();
    if (!buf || pos < 0 || pos >= len || n == 0)
        return;
    // A negative n removes everything from pos on. The sum is taken in long long because pos + n
    // could pass INT_MAX.
    if (n < 0 || static_cast<long long>(pos) + n >= len) {
        buf->data[pos] = 0;
        buf->count = pos + 1;
        return;
    }
    // The count includes the NUL: removing 2 at position 1 of "abcdef" (count 7) moves 4 bytes and
    // leaves "adef" with count 5.
    std::memmove(buf->data + pos, buf->data + pos + n, static_cast<size_t>(buf->count - pos - n));
    buf->count -= n;
}

template <class T>
void TStringImpl<T>::RemoveRight(int n)
{
    int len = Length();
    if (!buf || n <= 0 || len == 0)
        return;
    // Asking for more than the length empties the string.
    int at = n > len ? 0 : len - n;
    buf->data[at] = 0;
    buf->count = at + 1;
}

template <class T>
void TStringImpl<T>::Remove(T c)
{
    int len = Length();
    if (!buf || c == 0 || len == 0)
        return;
    T* d = buf->data;
    // w never runs ahead of r, so the text can be packed in place.
    int w = 0;
    for (int r = 0; r < len; ++r)
        if (d[r] != c)
            d[w++] = d[r];
    d[w] = 0;
    buf->count = w + 1;
}

template <class T>
int TStringImpl<T>::Remove(const T* s, int caseSensitive)
{
    if (!buf || buf->count <= 1)
        return -1;
    int first = TStringTextRemove(buf->data, s, caseSensitive != 0, true);
    // The helper reports just where the first match was, so the new length has to be measured.
    if (first >= 0)
        buf->count = static_cast<int>(std::strlen(buf->data)) + 1;
    return first;
}

template <class T>
int TStringImpl<T>::Remove(const T* begin, const T* end, int caseSensitive)
{
    if (!buf || buf->count <= 1)
        return -1;
    int first = TStringTextRemoveRange(buf->data, begin, end, caseSensitive != 0, true);
    if (first >= 0)
        buf->count = static_cast<int>(std::strlen(buf->data)) + 1;
    return first;
}

template <class T>
void TStringImpl<T>::Replace(T a, T b)
{
    int len = Length();
    if (!buf || a == 0)
        return;
    for (int i = 0; i < len; ++i)
        if (buf->data[i] == a)
            buf->data[i] = b;
}

template <class T>
int TStringImpl<T>::Replace(const T* s, const T* r, int caseSensitive)
{
    if (!buf || buf->count <= 1 || !s || !*s)
        return -1;
    if (!r)
        return Remove(s, 0);
    if (!*r)
        return Remove(s, caseSensitive);
    bool cs = caseSensitive != 0;
    const T* text = buf->data;
    long long slen = static_cast<long long>(std::strlen(s));
    long long rlen = static_cast<long long>(std::strlen(r));
    long long len = static_cast<long long>(std::strlen(text));
    long long matches = 0;
    int first = -1;
    // The first pass counts matches so that the block can be sized exactly. Stepping by slen keeps
    // them from overlapping.
    for (const T* p = text; (p = Find(p, s, cs)) != nullptr; p += slen) {
        if (first < 0)
            first = static_cast<int>(p - text);
        ++matches;
    }
    if (matches == 0)
        return -1;
    // Replacing "-" by "::" in "a-b-c" gives 5 + 2 * (2 - 1) + 1 = 8 bytes, NUL included.
    long long newCount = len + matches * (rlen - slen) + 1;
    if (newCount > kMaxBytes)
        return -1;
    // Built apart from the old text: s and r may point into it.
    bool grow = newCount > buf->capacity;
    long long blockSize = grow ? RoundUp256(newCount) : newCount;
    T* block = static_cast<T*>(std::malloc(static_cast<size_t>(blockSize)));
    if (!block)
        return -1;
    T* w = block;
    const T* from = text;
    // Searches the unchanged old text with the same steps as the counting pass, so the writes fill
    // exactly newCount bytes.
    for (const T* p; (p = Find(from, s, cs)) != nullptr; from = p + slen) {
        std::memcpy(w, from, static_cast<size_t>(p - from));
        w += p - from;
        std::memcpy(w, r, static_cast<size_t>(rlen));
        w += rlen;
    }
    std::memcpy(w, from, std::strlen(from) + 1);
    if (grow) {
        std::free(buf->data);
        buf->data = block;
        buf->capacity = static_cast<int>(blockSize);
    } else {
        // When the result fits, it is copied back and the old block stays, so capacity and the
        // address of the text do not change.
        std::memcpy(buf->data, block, static_cast<size_t>(newCount));
        std::free(block);
    }
    buf->count = static_cast<int>(newCount);
    return first;
}

template <class T>
void TStringImpl<T>::TrimLeft()
{
    int len = Length();
    if (!buf || len == 0)
        return;
    int k = 0;
    while (k < len && IsBlank(buf->data[k]))
        ++k;
    if (k == 0)
        return;
    // buf->count - k covers the rest of the text and its NUL.
    std::memmove(buf->data, buf->data + k, static_cast<size_t>(buf->count - k));
    buf->count -= k;
}

template <class T>
void TStringImpl<T>::TrimRight()
{
    int len = Length();
    if (!buf || len == 0)
        return;
    while (len > 0 && IsBlank(buf->data[len - 1]))
        --len;
    buf->data[len] = 0;
    buf->count = len + 1;
}

// ---------------------------------------------------------------------------
// Reading

template <class T>
TStringImpl<T> TStringImpl<T>::Mid(int start, int len) const
{
    int total = Length();
    if (!buf || start < 0 || start > total)
        return TStringImpl();
    int n;
    // -1 means up to the end, and other negative lengths give an empty result. Longer requests are
    // cut: Mid(3, 10) of "hello" takes 2 characters, "lo". Comparing with total - start avoids the
    // overflow that start + len could cause.
    if (len == -1)
        n = total - start;
    else if (len < 0)
        n = 0;
    else
        n = len < total - start ? len : total - start;
    // The result gets a buffer of its own, so editing it does not touch this string.
    return TStringImpl(buf->data, start, n);
}

template <class T>
int TStringImpl<T>::IndexOf(T c, int from) const
{
    int len = Length();
    if (from < 0)
        from = 0;
    if (!buf || from >= len)
        return -1;
    const void* p = std::memchr(buf->data + from, c, static_cast<size_t>(len - from));
    return p ? static_cast<int>(static_cast<const T*>(p) - buf->data) : -1;
}

template <class T>
int TStringImpl<T>::LastIndexOf(T c) const
{
    for (int i = Length() - 1; i >= 0; --i)
        if (buf->data[i] == c)
            return i;
    return -1;
}

template <class T>
int TStringImpl<T>::IndexOf(const T* s, int from, bool caseSensitive) const
{
    int len = Length();
    if (from < 0)
        from = 0;
    if (!buf || !s || from >= len)
        return -1;
    const T* p = Find(buf->data + from, s, caseSensitive);
    // The offset counts from the start of the text, not from the position where the search began.
    return p ? static_cast<int>(p - buf->data) : -1;
}

template <class T>
int TStringImpl<T>::Compare(const T* s, bool caseSensitive) const
{
    // A null s compares like an empty one.
    if (!s || !*s)
        return IsEmpty() ? 0 : 1;
    const T* text = buf && buf->count > 0 ? buf->data : "";
    return caseSensitive ? std::strcmp(text, s) : strcasecmp(text, s);
}

template <class T>
bool TStringImpl<T>::StartsWith(const T* s, bool caseSensitive) const
{
    if (!s || !buf)
        return false;
    const T* text = buf->count > 0 ? buf->data : "";
    size_t n = std::strlen(s);
    // The comparison stops at the NUL of a text shorter than s, so nothing is read past it.
    return (caseSensitive ? std::strncmp(text, s, n) : strncasecmp(text, s, n)) == 0;
}

// ---------------------------------------------------------------------------
// Numbers

template <class T>
bool TStringImpl<T>::IsHexNumFormat() const
{
    // Checks the prefix and that something follows it, not that it is a hex digit: "0xzz" passes
    // too.
    return Length() >= 3 && buf->data[0] == '0' && (buf->data[1] == 'x' || buf->data[1] == 'X');
}

template <class T>
int32_t TStringImpl<T>::ToLong() const
{
    return buf && buf->count > 0 ? ToLong(buf->data) : 0;
}

template <class T>
uint32_t TStringImpl<T>::ToULong() const
{
    return buf && buf->count > 0 ? ToULong(buf->data) : 0;
}

template <class T>
int32_t TStringImpl<T>::ToLong(const T* s)
{
    if (!s)
        return 0;
    // Only a prefix at the very start selects base 16: "0x1F" is 31, but " 0x10" is read as
    // decimal and stops at the x, giving 0. A leading zero does not mean octal, so "010" is 10.
    return HexPrefixed(s) ? TStringTraits::TStrToL(s + 2, nullptr, 16) : TStringTraits::TStrToL(s, nullptr, 10);
}

template <class T>
uint32_t TStringImpl<T>::ToULong(const T* s)
{
    if (!s)
        return 0;
    // Unlike ToLong, which saturates "0xFFFFFFFF" to INT32_MAX, this returns the full 4294967295.
    return HexPrefixed(s) ? TStringTraits::TStrToUL(s + 2, nullptr, 16) : TStringTraits::TStrToUL(s, nullptr, 10);
}

// ---------------------------------------------------------------------------
// Tokens

template <class T>
const T* TStringImpl<T>::NextToken(const T* s, T* out, int& len, int delim, int quotes)
{
    // len goes in as the size of out and comes back as the full token length, so a returned length
    // not below the size means the token was cut.
    int room = len;
    int stored = 0;
    int total = 0;
    const T d = static_cast<T>(delim);
    auto put = [&](T c) {
        if (stored < room)
            out[stored++] = c;
        ++total;
    };
    const T* p = s;
    if (p) {
        bool quoted = false;
        while (*p) {
            T c = *p;
            // Inside quotes the delimiter is ordinary text: with quotes on, "a,b" in quotes
            // followed by ,c gives the token a,b and leaves c.
            if (!quoted && c == d)
                break;
            if (quotes && c == '"') {
                // A quote opens a quoted part only as the first character of the token; later,
                // outside quotes, it is kept as text.
                if (p == s) {
                    quoted = true;  // opening quote of the token: dropped
                    ++p;
                    continue;
                }
                if (quoted) {
                    // Dropped; before the delimiter or the end it closes the
                    // quoted part, otherwise the next character is literal.
                    if (p[1] == d || p[1] == 0) {
                        quoted = false;
                        ++p;
                        continue;
                    }
                    // This is how a doubled quote inside quotes yields one quote character.
                    put(p[1]);
                    p += 2;
                    continue;
                }
            }
            put(c);
            ++p;
        }
    }
    // A full buffer gives up its last character for the NUL: size 4 and the token "abcdef" leave
    // "abc" in out, with len 6.
    if (room > 0)
        out[stored < room - 1 ? stored : room - 1] = 0;
    len = total;
    // Null means the text ended with this token. After a trailing delimiter the result points at
    // the NUL instead, so the next call yields one more, empty token.
    if (!p || !*p)
        return nullptr;
    return p + 1;
}

// The method bodies are in this source file, so other sources can link only against the instance
// made here, the one for char.
template class TStringImpl<char>;
