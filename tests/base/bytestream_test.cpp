// The byte cursor and the byte-order helpers.
#include "TByteStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// One checked stream call together with the bytes it must consume. Every run returns 1 for success
// and 0 for failure, so the bool results of SafeRead and SafeWrite are mapped to the same pair and
// one comparison serves the whole table.
struct Op {
    const char* name;
    uint32_t width;
    std::function<int(TByteStream&)> run;
};

// The destinations are static because the lambdas outlive this call and name them without a
// capture. Only the result and the offset are tested with this table, not the values read.
std::vector<Op> ReadOps()
{
    static uint8_t u8;
    static uint16_t u16;
    static uint32_t u32;
    static int32_t i32;
    static uint64_t u64;
    static uint8_t copy[8];
    return {
        {"SafeReadUint8", 1, [](TByteStream& s) { return s.SafeReadUint8(u8); }},
        {"SafeReadUint16", 2, [](TByteStream& s) { return s.SafeReadUint16(u16); }},
        {"SafeReadUint32", 4, [](TByteStream& s) { return s.SafeReadUint32(u32); }},
        {"SafeReadInt32", 4, [](TByteStream& s) { return s.SafeReadInt32(i32); }},
        {"SafeReadUint64", 8, [](TByteStream& s) { return s.SafeReadUint64(u64); }},
        {"SafeRead(3)", 3, [](TByteStream& s) { return s.SafeRead(copy, 3) ? 1 : 0; }},
        {"SafeRead(8)", 8, [](TByteStream& s) { return s.SafeRead(copy, 8) ? 1 : 0; }},
        {"SafeNext(5)", 5, [](TByteStream& s) { return s.SafeNext(5); }},
    };
}

// None of the written bytes equals the 0x11 that fills the test block, so even a partial write by
// a failing operation would show up in the comparison. src is static for the same reason as the
// read destinations.
std::vector<Op> WriteOps()
{
    static const uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return {
        {"SafeWriteUint8", 1, [](TByteStream& s) { return s.SafeWriteUint8(0xEE); }},
        {"SafeWriteUint16", 2, [](TByteStream& s) { return s.SafeWriteUint16(0xEEEE); }},
        {"SafeWriteUint32", 4, [](TByteStream& s) { return s.SafeWriteUint32(0xEEEEEEEE); }},
        {"SafeWriteInt32", 4, [](TByteStream& s) { return s.SafeWriteInt32(-1); }},
        {"SafeWriteUint64", 8, [](TByteStream& s) { return s.SafeWriteUint64(~0ull); }},
        {"SafeWrite(3)", 3, [](TByteStream& s) { return s.SafeWrite(src, 3) ? 1 : 0; }},
    };
}

// Every checked operation over buffers of 0 to 9 bytes, started at every
// offset: it succeeds exactly when its width fits in what remains, and a
// failure leaves the offset (and the bytes) as they were. Each buffer is a
// heap block of exactly its size, so ASan sees any read or write past it.
TEST(ByteStream, CheckedOperationsFailAtTheEndInsteadOfPassingIt)
{
    for (bool writing : {false, true}) {
        for (const Op& op : writing ? WriteOps() : ReadOps()) {
            for (uint32_t size = 0; size <= 9; size++) {
                // start == size is included: nothing remains there, so each operation in the
                // tables must fail.
                for (uint32_t start = 0; start <= size; start++) {
                    SCOPED_TRACE(::testing::Message() << op.name << " size " << size << " at " << start);
                    // One byte longer than the block, so data() is a valid pointer for memcpy and
                    // memcmp even when size is 0.
                    std::vector<uint8_t> bytes(size + 1, 0x11);
                    std::unique_ptr<uint8_t[]> block(new uint8_t[size ? size : 1]);
                    std::memcpy(block.get(), bytes.data(), size);
                    TByteStream s(block.get(), size);
                    s.Seek(start);
                    // start never exceeds size, so the subtraction cannot wrap. With size 9 and
                    // start 2, 7 bytes remain: a width of 5 fits and moves the offset to 7, while
                    // a width of 8 must fail and leave it at 2.
                    const bool fits = op.width <= size - start;
                    EXPECT_EQ(op.run(s), fits ? 1 : 0);
                    EXPECT_EQ(s.Offset(), fits ? start + op.width : start);
                    if (!fits) {
                        EXPECT_EQ(std::memcmp(block.get(), bytes.data(), size), 0);
                    }
                }
            }
        }
    }
}

TEST(ByteStream, HugeAndNegativeLengthsDoNotWrapAround)
{
    uint8_t buf[16] = {};
    TByteStream s(buf, sizeof buf);
    // The starting offset of 3 is what gives the wrap case its force: 3 + (UINT32_MAX - 2) is 0 in
    // 32 bits, which a check that adds offset and length would accept.
    ASSERT_EQ(s.SafeNext(3), 1);
    uint8_t out[4];
    // The lambdas capture the one stream by reference, so each case starts where the previous one
    // left it. That works because every case must fail and stay at offset 3; zero lengths count as
    // failures too.
    struct Case {
        const char* name;
        std::function<int()> run;
    } cases[] = {
        {"SafeRead max", [&] { return int(s.SafeRead(out, UINT32_MAX)); }},
        {"SafeRead wrap", [&] { return int(s.SafeRead(out, UINT32_MAX - 2)); }},
        {"SafeWrite max", [&] { return int(s.SafeWrite(out, UINT32_MAX)); }},
        {"SafeNext max", [&] { return s.SafeNext(INT_MAX); }},
        {"SafeNext negative", [&] { return s.SafeNext(-1); }},
        {"SafeNext back past start", [&] { return s.SafeNext(INT_MIN); }},
        {"SafeRead zero", [&] { return int(s.SafeRead(out, 0)); }},
        {"SafeWrite zero", [&] { return int(s.SafeWrite(out, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), 0);
        EXPECT_EQ(s.Offset(), 3u);
    }
    // An unchecked seek past the end leaves every checked read failing.
    s.Seek(40);
    uint32_t v;
    EXPECT_EQ(s.SafeReadUint32(v), 0);
    EXPECT_EQ(s.SafeReadUint8(out[0]), 0);
    // With the offset at 40 in a 16-byte buffer, a plain unsigned 16 - 40 would give 4294967272,
    // so the remainder has to be clamped to 0.
    EXPECT_EQ(s.Remaining(), 0u);
}

TEST(ByteStream, IntegersAreLittleEndian)
{
    uint8_t buf[32] = {};
    TByteStream w(buf, sizeof buf);
    ASSERT_EQ(w.SafeWriteUint8(0x01), 1);
    ASSERT_EQ(w.SafeWriteUint16(0x0302), 1);
    ASSERT_EQ(w.SafeWriteUint32(0x07060504), 1);
    ASSERT_EQ(w.SafeWriteInt32(-2), 1);
    ASSERT_EQ(w.SafeWriteUint64(0x1211100F0E0D0C0Bull), 1);
    // The values were picked so that the bytes count upwards, which makes a swapped byte easy to
    // spot. -2 is 0xFFFFFFFE and is therefore stored as FE FF FF FF. The widths add up to 1 + 2 +
    // 4 + 4 + 8 = 19 bytes.
    const uint8_t expect[] = {1, 2, 3, 4, 5, 6, 7, 0xFE, 0xFF, 0xFF, 0xFF, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
    ASSERT_EQ(w.Offset(), sizeof expect);
    EXPECT_EQ(std::memcmp(buf, expect, sizeof expect), 0);

    // The reader covers just the 19 written bytes, not all 32, so that the last one-byte read
    // below has nothing left and fails.
    TByteStream r(static_cast<const void*>(buf), sizeof expect);
    uint8_t a;
    uint16_t b;
    uint32_t c;
    int32_t d;
    uint64_t e;
    // && evaluates from left to right and stops at the first failure, so the reads must follow the
    // order of the writes above.
    ASSERT_TRUE(r.SafeReadUint8(a) && r.SafeReadUint16(b) && r.SafeReadUint32(c) && r.SafeReadInt32(d) &&
                r.SafeReadUint64(e));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504u);
    EXPECT_EQ(d, -2);
    EXPECT_EQ(e, 0x1211100F0E0D0C0Bull);
    EXPECT_EQ(r.SafeReadUint8(a), 0);

    // The unchecked operators use the same order.
    TByteStream u(buf, sizeof buf);
    u.Seek(0);
    u >> a >> b >> c;
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504u);
    EXPECT_EQ(u.Current(), buf + 7);
    TByteStream o(buf, sizeof buf);
    // This overwrites the first 7 bytes of buf only. Bytes 7 and 8 still hold FE FF from the
    // earlier -2, and the Next and Read calls below pick those up.
    o << uint8_t(0xAA) << uint16_t(0xCCBB) << uint32_t(0x11223344);
    EXPECT_EQ(o.Offset(), 7u);
    EXPECT_EQ(std::memcmp(buf, "\xAA\xBB\xCC\x44\x33\x22\x11", 7), 0);
    uint8_t tail[2];
    TByteStream back(buf, sizeof buf);
    back.Next(7);
    EXPECT_EQ(back.Read(tail, 2), 2u);
    EXPECT_EQ(std::memcmp(tail, buf + 7, 2), 0);
    EXPECT_EQ(back.Offset(), 9u);
}

TEST(ByteStream, MadeFromABufferSeesItsWindow)
{
    TPduBuffer* b = TPduBuffer::New("\x01\x02\x03", 3);
    TByteStream s(b);
    EXPECT_EQ(s.Data(), b->Data());
    EXPECT_EQ(s.Size(), 3u);
    uint16_t v;
    EXPECT_EQ(s.SafeReadUint16(v), 1);
    EXPECT_EQ(v, 0x0201);
    EXPECT_EQ(s.SafeReadUint16(v), 0);
    // The stream uses the buffer's own data pointer, so the reference is dropped only after the
    // last use of s.
    b->ReleaseRef();
    TByteStream none(static_cast<TBuffer*>(nullptr));
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(none.SafeReadUint8(*reinterpret_cast<uint8_t*>(&v)), 0);
}

TEST(ByteOrder, SwapsReverseTheBytes)
{
    EXPECT_EQ(swap_u16(0x0102), 0x0201);
    EXPECT_EQ(swap_u16(0x00FF), 0xFF00);
    EXPECT_EQ(swap_u32(0x01020304u), 0x04030201u);
    EXPECT_EQ(swap_u32(0xFF000080u), 0x800000FFu);

    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v;
    // Copying through memory keeps the expected result the same on little-endian and big-endian
    // hosts, since only the order of the stored bytes is compared.
    std::memcpy(&v, bytes, 8);
    swap_u64(&v);
    std::memcpy(bytes, &v, 8);
    const uint8_t expect[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(bytes, expect, 8), 0);
    int64_t s = 0x0102030405060708;
    swap_u64(&s);
    EXPECT_EQ(uint64_t(s), 0x0807060504030201ull);
}

} // namespace
