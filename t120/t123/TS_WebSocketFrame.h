// WebSocket frame headers (RFC 6455): the pure encode and decode steps that
// the transport's frame reader and writer are built on.
#pragma once

#include <cstdint>

namespace TS_WsFrame {

enum : int {
    OP_CONTINUATION = 0,
    OP_TEXT = 1,
    OP_BINARY = 2,
    OP_CLOSE = 8,
    OP_PING = 9,
    OP_PONG = 10,
};

constexpr uint8_t FIN_BIT = 0x80;
constexpr uint8_t MASK_BIT = 0x80;
// 2 fixed bytes, 8 bytes of extended length, 4 bytes of masking key.
constexpr int MAX_HEADER = 14;

// Header bytes of a frame carrying `length` payload bytes: the smallest
// length form that fits, plus the key when masked.
int HeaderSize(uint32_t length, bool masked);

// Writes a final-fragment header into `out` (room for MAX_HEADER bytes);
// with a non-null `key` the masked bit and the 4 key bytes are added.
// Returns the header size.
int EncodeHeader(uint8_t* out, int opcode, uint32_t length, const uint8_t* key);

struct Header {
    uint8_t byte0 = 0;     // FIN, reserved bits and opcode as received
    bool masked = false;
    uint8_t key[4] = {0, 0, 0, 0};
    uint32_t length = 0;   // payload bytes
    int size = 0;          // header bytes
    bool Fin() const { return (byte0 & FIN_BIT) != 0; }
    // The opcode is byte 0 without FIN, so a reserved bit makes it unknown.
    int Opcode() const { return byte0 & 0x7F; }
};

enum ParseResult : int {
    PARSE_NEED_MORE = 0,
    PARSE_OK = 1,
    PARSE_TOO_LONG = -2,   // 64-bit length beyond 32 bits, or above the bound
};

// Decodes the header at the front of the `n` bytes at `p`. A payload length
// above `max_payload` is refused before anything is allocated for it.
int ParseHeader(const uint8_t* p, uint32_t n, uint32_t max_payload, Header& h);

// XORs `n` bytes with the key; `phase` is the key position of p[0], so a
// payload may be unmasked in pieces.
void Mask(uint8_t* p, uint32_t n, const uint8_t key[4], uint32_t phase = 0);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64 of the SHA-1 of the
// key followed by the protocol's GUID. `out` receives 28 characters and a
// NUL. Returns 1, or 0 when the key is null or longer than 128 bytes.
int AcceptKey(const char* key, char out[29]);

// A new Sec-WebSocket-Key: Base64 of 16 random bytes (24 characters and a
// NUL). Returns 1, or 0 when the random source fails.
int NewKey(char out[25]);

// Fills `out` with `n` bytes from the system's random source. Returns 1 on
// success.
int RandomBytes(uint8_t* out, int n);

} // namespace TS_WsFrame
