// Base64, the URL scrambler, percent encoding and the data-file key stream.
#include "TCodec.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A character's position is its 6-bit value, and the decode table is built from this same string,
// so the encoder and decoder cannot drift apart.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time. Bytes outside the alphabet, including '=', NUL and
// line breaks, map to -1, which is what ends the decoder's scan.
struct DecodeTable {
    int8_t v[256];
    constexpr DecodeTable() : v()
    {
        for (int i = 0; i < 256; i++)
            v[i] = -1;
        for (int i = 0; i < 64; i++)
            v[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
    }
};
constexpr DecodeTable kDecode;

// The cast matters where char is signed: a byte of 0x80 or above would otherwise be a negative
// index.
inline int Value(char c) { return kDecode.v[static_cast<unsigned char>(c)]; }

inline void EmptyText(char* out, int cap)
{
    if (out && cap > 0)
        out[0] = 0;
}

} // namespace

// outLen is the capacity of out on entry and the text length without the NUL on return. With a
// NULL out it returns a buffer size instead: 4 input bytes make 2 groups, 8 characters, and 10 is
// reported. Empty input, or a buffer without room for the text and its NUL, gives length 0.
void TBase64Encode(const char* in, int n, char* out, int& outLen)
{
    const int cap = outLen;
    if (!in || n <= 0) {
        EmptyText(out, cap);
        outLen = 0;
        return;
    }
    // Rounds up to whole 3-byte groups, in 64 bits so that n near INT_MAX cannot overflow.
    const int64_t groups = (int64_t(n) + 2) / 3;
    const int64_t chars = groups * 4;
    if (chars + 2 > INT_MAX) {
        EmptyText(out, cap);
        outLen = 0;
        return;
    }
    if (!out) {
        outLen = int(chars + 2); // the size to provide
        return;
    }
    if (chars + 1 > cap) {
        EmptyText(out, cap);
        outLen = 0;
        return;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    char* o = out;
    int i = 0;
    for (; n - i >= 3; i += 3) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One byte left gives 8 bits, spread over two characters: "M" (0x4D) splits into 19 and 16,
    // giving "TQ==".
    if (n - i == 1) {
        const uint32_t v = uint32_t(p[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    outLen = int(chars);
}

// Decodes up to the first character outside the alphabet and ignores what follows, so padding
// needs no handling of its own. With n <= 0 the length is unknown and the text must contain such a
// character, normally its NUL.
void TBase64Decode(const char* in, int n, char* out, int& outLen)
{
    const int cap = outLen;
    if (!in) {
        EmptyText(out, cap);
        outLen = 0;
        return;
    }
    // The text never reaches past n characters, so an unterminated buffer
    // of n bytes is never read beyond its end.
    const int64_t limit = n > 0 ? n : INT_MAX;
    int64_t c = 0;
    while (c < limit && Value(in[c]) >= 0)
        c++;
    // Rounded up to whole groups, so the capacity asked for can exceed the result: 6 characters
    // need 7 bytes of room although they decode to 4.
    const int64_t size = (c + 3) / 4 * 3;
    if (size + 1 > INT_MAX) {
        EmptyText(out, cap);
        outLen = 0;
        return;
    }
    if (!out) {
        outLen = int(size + 1);
        return;
    }
    if (size + 1 > cap) {
        EmptyText(out, cap);
        outLen = 0;
        return;
    }
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    int64_t i = 0;
    for (; c - i >= 4; i += 4) {
        const uint32_t v = (uint32_t(Value(in[i])) << 18) | (uint32_t(Value(in[i + 1])) << 12) |
                           (uint32_t(Value(in[i + 2])) << 6) | uint32_t(Value(in[i + 3]));
        *o++ = uint8_t(v >> 16);
        *o++ = uint8_t(v >> 8);
        *o++ = uint8_t(v);
    }
    const int64_t rest = c - i;
    // A single leftover character carries just 6 bits, too few for a byte, and is dropped.
    if (rest >= 2) {
        uint32_t v = (uint32_t(Value(in[i])) << 18) | (uint32_t(Value(in[i + 1])) << 12);
        if (rest == 3)
            v |= uint32_t(Value(in[i + 2])) << 6;
        *o++ = uint8_t(v >> 16);
        if (rest == 3)
            *o++ = uint8_t(v >> 8);
    }
    *o = 0;
    // Takes back the rounding: for 6 characters, size 6 less 2 gives 4; for 5 characters, 6 less 3
    // gives 3.
    outLen = int(size - (4 - c % 4) % 4);
}

// ---- URL-safe Base64 ----

void TURLCrypto::URLBase64Encode(const char* in, int n, char* out, int* outLen)
{
    if (!outLen)
        return;
    // The padded form is written to out first, so the buffer must have room for the '=' characters
    // even though they are cut off below.
    TBase64Encode(in, n, out, *outLen);
    if (!out || *outLen <= 0)
        return;
    for (int i = 0; i < *outLen; i++) {
        if (out[i] == '/') {
            out[i] = '_';
        } else if (out[i] == '+') {
            out[i] = '-';
        } else if (out[i] == '=') {
            // Padding stands at the end alone, so the first '=' ends the text: "TQ==" becomes "TQ"
            // with length 2.
            out[i] = 0;
            *outLen = i;
            break;
        }
    }
}

// Restores the standard alphabet and padding in scratch, leaving the input untouched, then uses
// the ordinary decoder. scratch must hold n rounded up to a multiple of 4, so 6 characters need 8
// bytes. Unlike TBase64Decode, n must be the real length.
void TURLCrypto::URLBase64Decode(const char* in, int n, char* out, int* outLen, char* scratch,
                                 uint32_t scratchSize)
{
    if (!outLen)
        return;
    const int cap = *outLen;
    if (!in || n <= 0) {
        EmptyText(out, cap);
        *outLen = 0;
        return;
    }
    const int64_t padded = (int64_t(n) + 3) / 4 * 4;
    if (!scratch || padded > int64_t(scratchSize)) {
        EmptyText(out, cap);
        *outLen = 0;
        return;
    }
    for (int i = 0; i < n; i++)
        scratch[i] = in[i] == '-' ? '+' : in[i] == '_' ? '/' : in[i];
    for (int64_t i = n; i < padded; i++)
        scratch[i] = '=';
    TBase64Decode(scratch, int(padded), out, *outLen);
}

// ---- URL scrambler ----

const uint8_t TURLCrypto::kDefaultKey[TURLCrypto::kKeySize] = {0x79, 0x7f, 0xb8, 0xbe};

namespace {

uint32_t PackKey(const uint8_t* k) { return uint32_t(k[0]) | (uint32_t(k[1]) << 8) | (uint32_t(k[2]) << 16) | (uint32_t(k[3]) << 24); }

// The four key bytes sit in one atomic word, so a reader sees a whole old or a whole new key.
// Relaxed order is enough because no other data is published through it.
std::atomic<uint32_t> g_urlKey{PackKey(TURLCrypto::kDefaultKey)};

// XOR with the repeating 4-byte key is its own inverse, so Encrypt and Decrypt share it. The key
// is loaded once, so a concurrent SetKey cannot change it halfway through a text.
void Scramble(char* p, uint32_t n)
{
    const uint32_t k = g_urlKey.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; i++)
        p[i] = char(uint8_t(p[i]) ^ uint8_t(k >> (8 * (i & 3))));
}

// The number of input bytes to work on: len, or the text's length when len
// is 0; 0 when there is no input or it is longer than the result can hold.
uint32_t InputLength(const char* s, uint32_t len)
{
    if (!s)
        return 0;
    // Looking one byte past the limit tells a text that just fits from one that is too long,
    // without scanning further.
    if (len == 0)
        len = uint32_t(strnlen(s, TURLCrypto::kTextSize + 1));
    return len > TURLCrypto::kTextSize ? 0 : len;
}

} // namespace

// NULL restores the default key. The key is shared by all TURLCrypto objects, and text encrypted
// under one key needs that same key to decrypt.
void TURLCrypto::SetKey(const uint8_t* key)
{
    g_urlKey.store(PackKey(key ? key : kDefaultKey), std::memory_order_relaxed);
}

void TURLCrypto::GetKey(uint8_t* key)
{
    const uint32_t k = g_urlKey.load(std::memory_order_relaxed);
    for (int i = 0; i < kKeySize; i++)
        key[i] = uint8_t(k >> (8 * i));
}

TURLCrypto::TURLCrypto(const char* s, int encrypt) : TURLCrypto(s, 0, encrypt) {}

TURLCrypto::TURLCrypto(const char* s, uint32_t len, int encrypt) : length(0)
{
    text[0] = 0;
    if (encrypt)
        Encrypt(s, len);
    else
        Decrypt(s, len);
}

// Scrambles a copy, then encodes it. The XOR can produce zero bytes, so the length is passed along
// explicitly. On failure it returns 0 and text is empty.
uint32_t TURLCrypto::Encrypt(const char* s, uint32_t len)
{
    length = 0;
    text[0] = 0;
    len = InputLength(s, len);
    if (len == 0)
        return 0;
    char scratch[kTextSize];
    std::memcpy(scratch, s, len);
    Scramble(scratch, len);
    int outLen = kTextSize;
    URLBase64Encode(scratch, int(len), text, &outLen); // more than kMaxName bytes do not fit
    length = outLen > 0 ? uint32_t(outLen) : 0;
    return length;
}

// Undoes Encrypt in reverse order: Base64 first, then the XOR in place within text.
uint32_t TURLCrypto::Decrypt(const char* s, uint32_t len)
{
    length = 0;
    text[0] = 0;
    len = InputLength(s, len);
    if (len == 0)
        return 0;
    char scratch[kTextSize];
    int outLen = kTextSize;
    URLBase64Decode(s, int(len), text, &outLen, scratch, sizeof scratch);
    // A name Encrypt would refuse is no name.
    if (outLen <= 0 || outLen > kMaxName) {
        // An over-long result has already been written to text, so it is cleared to match the zero
        // length.
        text[0] = 0;
        return 0;
    }
    Scramble(text, uint32_t(outLen));
    text[outLen] = 0;
    length = uint32_t(outLen);
    return length;
}

// ---- Percent encoding ----

namespace {

inline bool NeedsEscape(unsigned char c)
{
    // "+" too: the decoder reads it as a space.
    return c < 0x20 || c >= 0x7F || c == ' ' || c == '"' || c == '%' || c == '&' || c == '\'' || c == '+' ||
           c == '<' || c == '>';
}

} // namespace

URLString::URLString(const char* s, bool encode) : text(nullptr)
{
    if (encode)
        Encode(s);
    else
        Decode(s);
}

URLString::~URLString() { std::free(text); }

// Measures first, then writes; both passes must use NeedsEscape alike or the block size would be
// wrong. "a b" needs 5 characters and becomes "a%20b". The previous result is freed at the start,
// so s must not point into it.
const char* URLString::Encode(const char* s)
{
    std::free(text);
    text = nullptr;
    if (!s)
        return nullptr;
    size_t need = 0;
    for (const char* p = s; *p; p++)
        need += NeedsEscape(static_cast<unsigned char>(*p)) ? 3 : 1;
    char* o = static_cast<char*>(std::malloc(need + 1));
    if (!o)
        return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    size_t j = 0;
    for (const char* p = s; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (NeedsEscape(c)) {
            o[j++] = '%';
            o[j++] = hex[c >> 4];
            o[j++] = hex[c & 15];
        } else {
            o[j++] = char(c);
        }
    }
    o[j] = 0;
    text = o;
    return text;
}

const char* URLString::Decode(const char* s)
{
    std::free(text);
    text = nullptr;
    if (!s)
        return nullptr;
    const size_t n = std::strlen(s);
    if (n > size_t(INT_MAX))
        return nullptr;
    // Decoding never lengthens text, so the input's size is enough.
    char* o = static_cast<char*>(std::malloc(n + 1));
    if (!o)
        return nullptr;
    std::memcpy(o, s, n + 1);
    URLDecode(o, int(n));
    text = o;
    return text;
}

int URLString::CharToNum(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in place: the write position j never passes the read position i. "%41+b" becomes "A b",
// returns 3, and the two bytes left over are zeroed.
int URLString::URLDecode(char* buf, int len)
{
    if (!buf || len <= 0)
        return 0;
    int j = 0;
    for (int i = 0; i < len; i++) {
        const char c = buf[i];
        if (c == '+') {
            buf[j++] = ' ';
        } else if (c == '%' && len - i > 2 && CharToNum(buf[i + 1]) >= 0 && CharToNum(buf[i + 2]) >= 0) {
            buf[j++] = char(CharToNum(buf[i + 1]) * 16 + CharToNum(buf[i + 2]));
            // Skips both digits, so a decoded '%' is not read again: "%2541" becomes "%41".
            i += 2;
        } else {
            // A '%' without two hexadecimal digits after it also lands here and is kept as it is.
            buf[j++] = c;
        }
    }
    std::memset(buf + j, 0, size_t(len - j));
    return j;
}

// ---- Data-file key stream ----

extern const char T_DATA_FILE_DEFAULT_KEY[] =
    "qND5QRM$@}zIp1(WPI{q,91%;L!AIIXV<_s{xRWB~)mDRFS@=h5Y{)yS%M}fVQ.yX[M)0lq9{)xyHL}<f#Mi$";
static_assert(sizeof T_DATA_FILE_DEFAULT_KEY == 86, "the built-in container key has 85 characters");

namespace {

// Constant-initialised, so usable from any static initialiser. An empty key
// means the built-in one.
std::mutex g_keyLock;
char g_key[256];
uint32_t g_keyLen;

// Copies the current key into out (256 bytes); returns its length.
uint32_t CurrentKey(char* out)
{
    std::lock_guard<std::mutex> g(g_keyLock);
    // The built-in key is filled in on first use, under the lock. The returned length is therefore
    // never 0, which KeyStream's modulo relies on.
    if (g_keyLen == 0) {
        g_keyLen = uint32_t(std::strlen(T_DATA_FILE_DEFAULT_KEY));
        std::memcpy(g_key, T_DATA_FILE_DEFAULT_KEY, g_keyLen + 1);
    }
    std::memcpy(out, g_key, g_keyLen);
    return g_keyLen;
}

// XORs buf with the repeating key and adds up the plain bytes: before the XOR when encrypting,
// after it when decrypting, so both directions give the same sum. Long data can go in pieces by
// passing on the sum and the running offset; with an 85-character key, offset 100 resumes at key
// position 15.
int KeyStream(uint8_t* buf, uint32_t n, int sum, uint32_t keyOffset, bool decrypt)
{
    if (!buf || n == 0)
        return sum;
    char key[256];
    // Working from a private copy keeps one key for the whole buffer and holds the lock only
    // briefly.
    const uint32_t len = CurrentKey(key);
    uint32_t s = uint32_t(sum); // wraps like the 32-bit sum it stands for
    uint32_t k = keyOffset % len;
    for (uint32_t i = 0; i < n; i++) {
        // Bytes count as signed, so 0xFF adds -1; the unsigned total makes wrapping well defined.
        if (!decrypt)
            s += uint32_t(int32_t(int8_t(buf[i])));
        buf[i] ^= uint8_t(key[k]);
        if (decrypt)
            s += uint32_t(int32_t(int8_t(buf[i])));
        if (++k == len)
            k = 0;
    }
    return int(s);
}

} // namespace

int TDecryptBuffer(uint8_t* buf, uint32_t n, int sum, uint32_t keyOffset)
{
    return KeyStream(buf, n, sum, keyOffset, true);
}

int TEncryptBuffer(uint8_t* buf, uint32_t n, int sum, uint32_t keyOffset)
{
    return KeyStream(buf, n, sum, keyOffset, false);
}

// NULL or an empty string brings back the built-in key. A key of 256 or more characters is refused
// and the current one stays; 255 is the most that fits beside the NUL.
bool TSetDataFileKey(const char* key)
{
    if (!key || !*key)
        key = T_DATA_FILE_DEFAULT_KEY;
    const size_t n = strnlen(key, 256);
    if (n >= 256)
        return false;
    std::lock_guard<std::mutex> g(g_keyLock);
    std::memcpy(g_key, key, n + 1);
    g_keyLen = uint32_t(n);
    return true;
}
