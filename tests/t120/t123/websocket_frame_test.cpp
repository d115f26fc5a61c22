// Frame header encoding and decoding: every length form, masking, bounds.
#include "TS_WebSocketFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace TS_WsFrame;

namespace {

struct LengthCase {
    uint32_t length;
    std::vector<uint8_t> header;   // expected bytes, unmasked binary frame
};

// The lengths sit on both sides of each change of form. 125 is the last that fits in the second
// byte; 126 to 65535 put 0x7E there and two big-endian bytes after it, so 200 becomes 0x00 0xC8;
// from 65536 on it is 0x7F and eight bytes, the upper four zero because the length is a uint32_t.
const LengthCase kLengths[] = {
    {0, {0x82, 0x00}},
    {1, {0x82, 0x01}},
    {125, {0x82, 0x7D}},
    {126, {0x82, 0x7E, 0x00, 0x7E}},
    {200, {0x82, 0x7E, 0x00, 0xC8}},
    {65535, {0x82, 0x7E, 0xFF, 0xFF}},
    {65536, {0x82, 0x7F, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}},
    {1u << 20, {0x82, 0x7F, 0, 0, 0, 0, 0x00, 0x10, 0x00, 0x00}},
    {0xFFFFFFFFu, {0x82, 0x7F, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(WebSocketFrame, EncodesSmallestLengthFormAndDecodesItBack)
{
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.length);
        uint8_t out[MAX_HEADER];
        const int n = EncodeHeader(out, OP_BINARY, c.length, nullptr);
        ASSERT_EQ(static_cast<size_t>(n), c.header.size());
        EXPECT_EQ(n, HeaderSize(c.length, false));
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.header);

        Header h;
        // With the largest possible bound no length in the table can be refused for its size, so
        // this checks the decoding alone.
        ASSERT_EQ(ParseHeader(out, n, 0xFFFFFFFFu, h), PARSE_OK);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.size, n);
        EXPECT_TRUE(h.Fin());
        EXPECT_EQ(h.Opcode(), OP_BINARY);
        EXPECT_FALSE(h.masked);

        // Every shorter prefix asks for more bytes and touches nothing past it.
        for (int k = 0; k < n; k++) {
            // The copy holds exactly k bytes, so a memory checker can notice a read past the
            // prefix, which it would miss inside the larger out array.
            std::vector<uint8_t> prefix(out, out + k);
            Header p;
            EXPECT_EQ(ParseHeader(prefix.data(), k, 0xFFFFFFFFu, p), PARSE_NEED_MORE) << k;
        }
    }
}

TEST(WebSocketFrame, MaskedHeaderCarriesKeyAfterTheLength)
{
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    for (const auto& c : kLengths) {
        SCOPED_TRACE(c.length);
        uint8_t out[MAX_HEADER];
        const int n = EncodeHeader(out, OP_PING, c.length, key);
        ASSERT_EQ(static_cast<size_t>(n), c.header.size() + 4);
        EXPECT_EQ(n, HeaderSize(c.length, true));
        EXPECT_EQ(out[0], 0x89);
        // Masking sets only the top bit of the length byte: for length 126, 0x7E becomes 0xFE.
        EXPECT_EQ(out[1], c.header[1] | 0x80);
        EXPECT_EQ(0, std::memcmp(out + n - 4, key, 4));

        Header h;
        ASSERT_EQ(ParseHeader(out, n, 0xFFFFFFFFu, h), PARSE_OK);
        EXPECT_TRUE(h.masked);
        EXPECT_EQ(0, std::memcmp(h.key, key, 4));
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.size, n);
        Header p;
        // One byte less cuts off the end of the key, so a header whose length is already readable
        // still counts as incomplete.
        EXPECT_EQ(ParseHeader(out, n - 1, 0xFFFFFFFFu, p), PARSE_NEED_MORE);
    }
}

TEST(WebSocketFrame, RefusesLengthsBeyondTheBoundBeforeAnythingElse)
{
    // The first two rows would pass as lengths 0 and 5 if only the low 32 bits were read. The rows
    // around the bound show that it is inclusive: 0x00010000 is 65536 and passes, 0x00010001 is
    // 65537 and fails. In the last row 0x85 means masked with length 5, and only three of the four
    // key bytes are there.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t max;
        int result;
    } cases[] = {
        {"high word set", {0x82, 0x7F, 0, 0, 0, 1, 0, 0, 0, 0}, 0xFFFFFFFFu, PARSE_TOO_LONG},
        {"top bit set", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5}, 0xFFFFFFFFu, PARSE_TOO_LONG},
        {"64-bit above bound", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1}, 65536, PARSE_TOO_LONG},
        {"64-bit at bound", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, 65536, PARSE_OK},
        {"16-bit above bound", {0x82, 0x7E, 0x01, 0x00}, 255, PARSE_TOO_LONG},
        {"7-bit above bound", {0x82, 0x05}, 4, PARSE_TOO_LONG},
        {"7-bit at bound", {0x82, 0x05}, 5, PARSE_OK},
        {"masked, key incomplete", {0x82, 0x85, 1, 2, 3}, 100, PARSE_NEED_MORE},
    };
    for (const auto& c : cases) {
        Header h;
        EXPECT_EQ(ParseHeader(c.bytes.data(), c.bytes.size(), c.max, h), c.result) << c.what;
    }
}

TEST(WebSocketFrame, ReservedBitsAndFinAreKeptApartFromTheOpcode)
{
    // Opcode() drops FIN but keeps the reserved bits: 0xC2 without 0x80 is 0x42, which therefore
    // does not compare equal to OP_BINARY.
    struct Case {
        uint8_t byte0;
        bool fin;
        int opcode;
    } cases[] = {
        {0x02, false, OP_BINARY}, {0x80, true, OP_CONTINUATION}, {0x00, false, OP_CONTINUATION},
        {0x81, true, OP_TEXT},    {0xC2, true, 0x42},            {0x8A, true, OP_PONG},
    };
    for (const auto& c : cases) {
        const uint8_t bytes[2] = {c.byte0, 0};
        Header h;
        ASSERT_EQ(ParseHeader(bytes, 2, 10, h), PARSE_OK);
        EXPECT_EQ(h.Fin(), c.fin) << int(c.byte0);
        EXPECT_EQ(h.Opcode(), c.opcode) << int(c.byte0);
    }
}

TEST(WebSocketFrame, MaskingInPiecesEqualsMaskingAtOnce)
{
    const uint8_t key[4] = {0xA1, 0x02, 0xF3, 0x7C};
    std::vector<uint8_t> plain(1001);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> whole = plain;
    Mask(whole.data(), whole.size(), key);
    for (size_t i = 0; i < whole.size(); i++)
        ASSERT_EQ(whole[i], plain[i] ^ key[i % 4]) << i;

    // The last argument of Mask is the position in the payload, which selects the key byte: after
    // a split at 5 the second piece must begin with key[1], since 5 % 4 is 1. Splits at 500 and
    // 1000 fall on a key boundary, the others do not.
    for (uint32_t split : {1u, 2u, 3u, 5u, 500u, 1000u}) {
        std::vector<uint8_t> parts = plain;
        Mask(parts.data(), split, key, 0);
        Mask(parts.data() + split, parts.size() - split, key, split);
        EXPECT_EQ(parts, whole) << split;
        // XOR with the same key undoes itself, so a second pass brings the plain bytes back.
        Mask(parts.data(), parts.size(), key);
        EXPECT_EQ(parts, plain) << split;
    }
}

TEST(WebSocketFrame, AcceptKeyAndRandomSource)
{
    // 28 base64 characters for a 20-byte SHA-1 digest, plus the terminating zero.
    char out[29];
    // The handshake example of RFC 6455, section 1.3.
    ASSERT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ==", out), 1);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(AcceptKey(nullptr, out), 0);
    std::string huge(129, 'a');
    EXPECT_EQ(AcceptKey(huge.c_str(), out), 0);

    uint8_t a[16] = {}, b[16] = {};
    ASSERT_EQ(RandomBytes(a, 16), 1);
    ASSERT_EQ(RandomBytes(b, 16), 1);
    EXPECT_NE(0, std::memcmp(a, b, 16));
}

} // namespace
