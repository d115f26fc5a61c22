// Byte-level codecs: standard and URL-safe Base64, the URL parameter
// scrambler, percent encoding, and the key stream of the enciphered data-file
// container.
//
// All of them work on plain char buffers with explicit lengths and report
// failure by a 0 length (and an empty output text where there is one). None
// allocates except URLString, and none logs.
#pragma once

#include <cstdint>

// ---- Base64 (alphabet A-Z a-z 0-9 + /, padding =) ----
//
// outLen holds the capacity of out on entry and the text length on return.
//
// Encode: n <= 0 (or in NULL) gives outLen 0. The text of n bytes takes
// 4 * ((n + 2) / 3) characters plus a NUL; when that does not fit, outLen is
// 0 and out holds an empty text, or, with out NULL, outLen is the size to
// provide (4g + 2).
void TBase64Encode(const char* in, int n, char* out, int& outLen);

// Decode: the text is the leading run of alphabet characters ("=", NUL, any
// other byte ends it), and at most n characters when n > 0 (n <= 0: up to
// the first byte outside the alphabet, in must then be terminated). Groups
// of 4 give 3 bytes; a final group of 2, 3, 4 gives 1, 2, 3 (a single one
// gives none). The bytes are followed by a NUL; out needs
// ((c + 3) / 4) * 3 + 1 bytes for c characters, else outLen is 0 with an
// empty text, or, with out NULL, outLen is that size.
void TBase64Decode(const char* in, int n, char* out, int& outLen);

// ---- URL scrambler ----
//
// Scrambles a name into a text of letters, digits, "-" and "_" (safe as a
// file or directory name and as a URL parameter) and back. Deterministic:
// the same name always gives the same text under the same key.
//
// A result that would be empty (NULL or empty input, a name longer than 765
// bytes, a text that decodes to nothing) is a failure: Ok() is false,
// Length() is 0 and the conversion to const char* gives NULL, never "" -
// callers build paths from the result and must check it.
class TURLCrypto {
public:
    enum { kTextSize = 1024, kKeySize = 4, kMaxName = 765 };
    // The built-in key; a setting may replace it (SetKey). Every reader and
    // writer of the same scrambled names must use the same key.
    static const uint8_t kDefaultKey[kKeySize];

    // encrypt != 0 scrambles s, else unscrambles it; len 0 means strlen(s).
    TURLCrypto(const char* s, int encrypt);
    TURLCrypto(const char* s, uint32_t len, int encrypt);

    // Results: the text length (Encrypt) or byte length (Decrypt), 0 on
    // failure. len 0 means strlen(s). Decrypt's result is NUL-terminated
    // after the decoded bytes.
    uint32_t Encrypt(const char* s, uint32_t len = 0);
    uint32_t Decrypt(const char* s, uint32_t len = 0);

    bool Ok() const { return length > 0; }
    uint32_t Length() const { return length; }
    // The result, or NULL after a failure.
    operator const char*() const { return length ? text : nullptr; }

    // URL-safe Base64: standard Base64 with "+" -> "-", "/" -> "_" and the
    // text ending at the first "=". outLen is in/out as for TBase64Encode.
    static void URLBase64Encode(const char* in, int n, char* out, int* outLen);
    // Decodes n characters of URL-safe Base64 (padding optional) through
    // scratch, which must hold n rounded up to a multiple of 4 (else outLen
    // is 0). n <= 0 gives an empty result.
    static void URLBase64Decode(const char* in, int n, char* out, int* outLen, char* scratch,
                                uint32_t scratchSize);

    // Replaces the scrambler key for the whole deliverable (NULL restores the
    // built-in key). Set it at start-up, before names are scrambled.
    static void SetKey(const uint8_t* key);
    static void GetKey(uint8_t* key);

    TURLCrypto(const TURLCrypto&) = delete;
    TURLCrypto& operator=(const TURLCrypto&) = delete;

private:
    char text[kTextSize];
    uint32_t length;
};

// ---- Percent encoding ----
class URLString {
public:
    URLString() : text(nullptr) {}
    // Encode(s) when encode is true, else Decode(s).
    URLString(const char* s, bool encode);
    ~URLString();

    // Replaces the held text by a copy of s with the space, '"', '%', '&',
    // '\'', '+', '<', '>', bytes below 0x20, 0x7F and bytes from 0x80 up written as
    // "%XX" (upper-case hex). NULL (or no memory) leaves nothing held.
    const char* Encode(const char* s);
    // Replaces the held text by a copy of s decoded with URLDecode.
    const char* Decode(const char* s);

    // Decodes len bytes of buf in place: "+" is a space, "%" and two hex
    // digits (either case) within the len bytes is that byte, any other "%"
    // stays. The bytes freed at the end become NUL. Returns the new length.
    static int URLDecode(char* buf, int len);
    // 0-15 for a hex digit of either case, else -1.
    static int CharToNum(char c);

    // The held text, or "" when none is held.
    operator const char*() const { return text ? text : ""; }
    // The held text, or NULL.
    const char* Text() const { return text; }

    URLString(const URLString&) = delete;
    URLString& operator=(const URLString&) = delete;

private:
    char* text;
};

// ---- Data-file container key stream ----
//
// buf[i] ^= key[(keyOffset + i) mod L] for L = the key's length, and each
// plaintext byte (taken as a signed 8-bit value) is added to sum, which is
// returned (wrapping as a 32-bit int). A container body of length N is
// deciphered with keyOffset N; one deciphered in pieces passes
// N + the bytes already done, with the running sum.
int TDecryptBuffer(uint8_t* buf, uint32_t n, int sum, uint32_t keyOffset);
// The inverse: sums the plaintext, then enciphers it in place. With sum 0
// and keyOffset N its result is the container checksum.
int TEncryptBuffer(uint8_t* buf, uint32_t n, int sum, uint32_t keyOffset);

// The built-in container key (85 printable characters).
extern const char T_DATA_FILE_DEFAULT_KEY[];
// Replaces the container key for the whole deliverable: a printable text of
// 1 to 255 characters; NULL or "" restores the built-in key. Returns false
// (key unchanged) for a text that is too long. Set it at start-up.
bool TSetDataFileKey(const char* key);
