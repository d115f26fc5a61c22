/*
 * Builds and reads the bytes a WebSocket connection exchanges, for both the upgrade handshake and
 * the frames after it. A sender writes a header with EncodeHeader and runs Mask over the payload
 * with the same key; a receiver gives its collected bytes to ParseHeader and unmasks with the key
 * found there. In the handshake, NewKey makes the request's key and AcceptKey derives the answer
 * that proves it was read. No state is kept between calls.
 */
#include "TS_WebSocketFrame.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

namespace TS_WsFrame {

int HeaderSize(uint32_t length, bool masked)
{
    // 125 bytes need 2, 126 need 4 and 65536 need 10. The limits must match EncodeHeader's, or the
    // size given here differs from what is written.
    int size = length <= 125 ? 2 : length <= 0xFFFF ? 4 : 10;
    return masked ? size + 4 : size;
}

int EncodeHeader(uint8_t* out, int opcode, uint32_t length, const uint8_t* key)
{
    out[0] = static_cast<uint8_t>(FIN_BIT | (opcode & 0x0F));
    const uint8_t mask = key ? MASK_BIT : 0;
    int pos;
    if (length <= 125) {
        out[1] = static_cast<uint8_t>(mask | length);
        pos = 2;
    } else if (length <= 0xFFFF) {
        out[1] = static_cast<uint8_t>(mask | 126);
        out[2] = static_cast<uint8_t>(length >> 8);
        out[3] = static_cast<uint8_t>(length);
        pos = 4;
    } else {
        out[1] = static_cast<uint8_t>(mask | 127);
        out[2] = out[3] = out[4] = out[5] = 0;
        out[6] = static_cast<uint8_t>(length >> 24);
        out[7] = static_cast<uint8_t>(length >> 16);
        out[8] = static_cast<uint8_t>(length >> 8);
        out[9] = static_cast<uint8_t>(length);
        pos = 10;
    }
    if (key) {
        std::memcpy(out + pos, key, 4);
        pos += 4;
    }
    return pos;
}

int ParseHeader(const uint8_t* p, uint32_t n, uint32_t max_payload, Header& h)
{
    if (n < 2)
        return PARSE_NEED_MORE;
    const bool masked = (p[1] & MASK_BIT) != 0;
    const uint8_t code = p[1] & 0x7F;
    const uint32_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
    const uint32_t size = 2 + ext + (masked ? 4 : 0);
    // A masked frame with code 126 needs 2 + 2 + 4 = 8 bytes; with fewer, h stays untouched.
    if (n < size)
        return PARSE_NEED_MORE;
    uint32_t length;
    if (code == 126) {
        length = static_cast<uint32_t>(p[2]) << 8 | p[3];
    } else if (code == 127) {
        if (p[2] | p[3] | p[4] | p[5])
            return PARSE_TOO_LONG;
        length = static_cast<uint32_t>(p[6]) << 24 | static_cast<uint32_t>(p[7]) << 16 |
                 static_cast<uint32_t>(p[8]) << 8 | p[9];
    } else {
        length = code;
    }
    if (length > max_payload)
        return PARSE_TOO_LONG;
    h.byte0 = p[0];
    h.masked = masked;
    if (masked)
        std::memcpy(h.key, p + 2 + ext, 4);
    else
        std::memset(h.key, 0, 4);
    h.length = length;
    h.size = static_cast<int>(size);
    return PARSE_OK;
}

void Mask(uint8_t* p, uint32_t n, const uint8_t key[4], uint32_t phase)
{
    // Since 4 divides 2^32, a wrapping sum still picks the right key byte. After a 5-byte piece,
    // phase 5 continues at key[1].
    for (uint32_t i = 0; i < n; i++)
        p[i] ^= key[(phase + i) & 3];
}

int AcceptKey(const char* key, char out[29])
{
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    if (!key)
        return 0;
    const size_t len = std::strlen(key);
    if (len > 128)
        return 0;
    unsigned char text[128 + sizeof guid];
    std::memcpy(text, key, len);
    std::memcpy(text + len, guid, sizeof guid - 1);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(text, len + sizeof guid - 1, digest);
    // 20 digest bytes become 28 characters plus a NUL, filling out exactly.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
    out[28] = 0;
    return 1;
}

int NewKey(char out[25])
{
    unsigned char raw[16];
    if (!RandomBytes(raw, 16))
        return 0;
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), raw, 16);
    out[24] = 0;
    return 1;
}

int RandomBytes(uint8_t* out, int n)
{
    // RAND_bytes can also return -1, so only 1 counts as success.
    return n >= 0 && RAND_bytes(out, n) == 1 ? 1 : 0;
}

} // namespace TS_WsFrame
