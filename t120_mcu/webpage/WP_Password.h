// How a password digest is kept in the user table. Browsers send the Base64
// of the password's MD5; the table keeps a salted PBKDF2-HMAC-SHA256 of that
// digest, "pbkdf2-sha256$<iterations>$<salt>$<hash>" (salt and hash in
// Base64), so a stolen table does not hand out logins.
#pragma once

#include <cstdint>

#include "TString.h"

constexpr const char WP_PWD_PREFIX[] = "pbkdf2-sha256$";

// The iteration count new hashes get. Rows keep their own count, so a change
// applies to passwords set afterwards.
void WP_SetPasswordCost(uint32_t iterations);
uint32_t WP_GetPasswordCost();
enum : uint32_t { WP_PWD_DEFAULT_COST = 20000, WP_PWD_MAX_COST = 10000000 };

// The stored form of a digest with a fresh random salt; false when the
// random source or the hash fails (out is then empty).
bool WP_HashDigest(const char* digest, TString& out);

enum WP_StoredMatch {
    WP_PWD_MISMATCH = 0,
    WP_PWD_MATCH = 1,
    WP_PWD_MATCH_LEGACY = 2, // a plain digest row: matches, rehash it
};
// Compares a received digest with a stored value in constant time.
WP_StoredMatch WP_CheckDigest(const char* stored, const char* digest);
