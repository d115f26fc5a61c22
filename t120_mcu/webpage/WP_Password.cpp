/*
 * Turns a password digest into a salted, iterated hash for storage and checks a received digest
 * against a stored value. WP_HashDigest and WP_CheckDigest share one derivation, Derive, so a row
 * can be recomputed from the salt and iteration count written in it. The cost for new rows sits in
 * an atomic that WP_SetPasswordCost clamps; checking takes the count from the row instead. A
 * stored value without the prefix is compared as a plain digest and reported as its own kind of
 * match, so the caller can replace it.
 */
#include "WP_Password.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "TCodec.h"

namespace {
std::atomic<uint32_t> cost{WP_PWD_DEFAULT_COST};

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
// A plain digest row: Base64 of 16 bytes.
constexpr size_t kLegacyLength = 24;

// The Base64 text itself, not the bytes it encodes, is the PBKDF2 password. out must hold
// kHashBytes.
bool Derive(const char* digest, const uint8_t* salt, int saltLen, uint32_t iterations, uint8_t* out)
{
    return PKCS5_PBKDF2_HMAC(digest, static_cast<int>(std::strlen(digest)), salt, saltLen,
                             static_cast<int>(iterations), EVP_sha256(), kHashBytes, out) == 1;
}

// Decodes exactly `want` bytes from the Base64 text [p, end).
bool DecodeField(const char* p, const char* end, uint8_t* out, int want)
{
    int n = static_cast<int>(end - p);
    // Decoded Base64 is shorter than its text, so capping the input at the size of buf is enough:
    // 16 bytes take 24 characters, 32 bytes take 44.
    if (n <= 0 || n > 64)
        return false;
    char buf[64];
    int len = sizeof buf;
    TBase64Decode(p, n, buf, len);
    if (len != want)
        return false;
    std::memcpy(out, buf, static_cast<size_t>(want));
    return true;
}
} // namespace

void WP_SetPasswordCost(uint32_t iterations)
{
    if (iterations < 1)
        iterations = 1;
    // The cap also keeps the count within the int that Derive casts it to.
    if (iterations > WP_PWD_MAX_COST)
        iterations = WP_PWD_MAX_COST;
    cost.store(iterations);
}

uint32_t WP_GetPasswordCost()
{
    return cost.load();
}

bool WP_HashDigest(const char* digest, TString& out)
{
    out = "";
    if (!digest)
        return false;
    uint8_t salt[kSaltBytes];
    uint8_t hash[kHashBytes];
    // Read once, so the count used for the hash and the count written in the row agree even when
    // another thread changes the cost in between.
    uint32_t iterations = cost.load();
    if (RAND_bytes(salt, sizeof salt) != 1 || !Derive(digest, salt, sizeof salt, iterations, hash))
        return false;
    TString s(WP_PWD_PREFIX);
    s.AppendNum(iterations);
    s.Append('$').Append(TString::ToBase64(reinterpret_cast<const char*>(salt), sizeof salt));
    s.Append('$').Append(TString::ToBase64(reinterpret_cast<const char*>(hash), sizeof hash));
    OPENSSL_cleanse(hash, sizeof hash);
    out = s;
    return true;
}

WP_StoredMatch WP_CheckDigest(const char* stored, const char* digest)
{
    if (!stored || !digest)
        return WP_PWD_MISMATCH;
    const size_t prefix = sizeof WP_PWD_PREFIX - 1;
    if (std::strncmp(stored, WP_PWD_PREFIX, prefix) != 0) {
        size_t n = std::strlen(stored);
        // The lengths must agree first, because CRYPTO_memcmp reads n bytes from both sides.
        if (n == kLegacyLength && std::strlen(digest) == n && CRYPTO_memcmp(stored, digest, n) == 0)
            return WP_PWD_MATCH_LEGACY;
        return WP_PWD_MISMATCH;
    }
    // <iterations>$<salt>$<hash>; a damaged row never matches.
    const char* p = stored + prefix;
    char* end = nullptr;
    // strtoul would also take leading blanks or a sign; asking for 1 to 9 here rules those out
    // together with a count of zero.
    if (*p < '1' || *p > '9')
        return WP_PWD_MISMATCH;
    unsigned long iterations = std::strtoul(p, &end, 10);
    // The limit bounds the work one row can demand. A number too large for strtoul comes back as
    // ULONG_MAX and is refused here too.
    if (*end != '$' || iterations > WP_PWD_MAX_COST)
        return WP_PWD_MISMATCH;
    const char* salt = end + 1;
    const char* dollar = std::strchr(salt, '$');
    if (!dollar)
        return WP_PWD_MISMATCH;
    const char* hash = dollar + 1;
    uint8_t saltBytes[kSaltBytes], want[kHashBytes], got[kHashBytes];
    if (!DecodeField(salt, dollar, saltBytes, kSaltBytes) ||
        !DecodeField(hash, hash + std::strlen(hash), want, kHashBytes))
        return WP_PWD_MISMATCH;
    if (!Derive(digest, saltBytes, kSaltBytes, static_cast<uint32_t>(iterations), got))
        return WP_PWD_MISMATCH;
    bool same = CRYPTO_memcmp(got, want, kHashBytes) == 0;
    OPENSSL_cleanse(got, sizeof got);
    return same ? WP_PWD_MATCH : WP_PWD_MISMATCH;
}
