// Helpers shared by the PDU tests: hex byte vectors, counted buffers held by
// RAII, encoding into plain byte vectors, and reading received bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "T120_Pdu.h"

using Bytes = std::vector<uint8_t>;

// "69 00 0a" -> {0x69, 0x00, 0x0a}; spaces and commas are separators.
inline Bytes Hex(const std::string& text)
{
    Bytes out;
    std::string digit;
    for (char c : text) {
        if (c == ' ' || c == ',')
            continue;
        digit += c;
        if (digit.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::strtoul(digit.c_str(), nullptr, 16)));
            digit.clear();
        }
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ReleaseBuffer {
    void operator()(TBuffer* b) const
    {
        if (b)
            b->ReleaseRef();
    }
};
using BufferPtr = std::unique_ptr<TBuffer, ReleaseBuffer>;

// A received buffer, as the transport hands one up (4 bytes of headroom).
inline TPduBuffer* NewReceived(const Bytes& bytes)
{
    return TPduBuffer::New(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline Bytes ToBytes(const TBuffer* b)
{
    if (!b || !b->Size())
        return Bytes();
    return Bytes(b->Data(), b->Data() + b->Size());
}

// Encode into a stream of exactly GetEncodedLength() bytes; empty on failure.
inline Bytes EncodeBytes(const T120_Pdu& pdu)
{
    Bytes out(pdu.GetEncodedLength() + 1);
    TByteStream stream(out.data(), pdu.GetEncodedLength());
    if (!pdu.Encode(stream) || stream.Offset() != pdu.GetEncodedLength())
        return Bytes{0xDE, 0xAD};
    out.resize(pdu.GetEncodedLength());
    return out;
}

// Replace the 4 bytes at offset with v, little-endian or big-endian.
inline Bytes Patch32(Bytes b, size_t offset, uint32_t v, bool big_endian)
{
    for (int i = 0; i < 4; i++) {
        int shift = big_endian ? 8 * (3 - i) : 8 * i;
        b[offset + i] = static_cast<uint8_t>(v >> shift);
    }
    return b;
}

inline int32_t RefCount(const TPduBuffer* b)
{
    return b->GetRefCount();
}

// Reads bytes as a received buffer of a PDU family. With keep the caller
// gets the buffer (its own reference), otherwise it is released.
template <class Family>
std::unique_ptr<Family> ReadFamilyBytes(const Bytes& bytes, TPduBuffer** keep = nullptr)
{
    TPduBuffer* b = NewReceived(bytes);
    std::unique_ptr<Family> pdu(Family::Read(b));
    if (keep)
        *keep = b;
    else
        b->ReleaseRef();
    return pdu;
}

// The reader refuses bytes and keeps no reference on their buffer.
template <class Family>
void ExpectRefusedWithoutReference(const Bytes& bytes)
{
    TPduBuffer* source = nullptr;
    EXPECT_FALSE(ReadFamilyBytes<Family>(bytes, &source));
    EXPECT_EQ(1, RefCount(source)); // nothing kept
    source->ReleaseRef();
}

// Every proper prefix of wire is refused without a reference.
template <class Family>
void ExpectEveryTruncationRefused(const char* name, const Bytes& wire)
{
    for (size_t n = 0; n < wire.size(); n++) {
        SCOPED_TRACE(testing::Message() << name << " prefix " << n);
        ExpectRefusedWithoutReference<Family>(Bytes(wire.begin(), wire.begin() + n));
    }
}

// A PDU built here encodes to wire, both into a stream and through EncodeX
// (a new buffer with room for the transport header).
inline void ExpectEncodesTo(const T120_Pdu& pdu, const Bytes& wire)
{
    EXPECT_EQ(wire.size(), pdu.GetEncodedLength());
    EXPECT_EQ(wire, EncodeBytes(pdu));
    BufferPtr encoded(pdu.EncodeX());
    ASSERT_TRUE(encoded);
    EXPECT_EQ(wire, ToBytes(encoded.get()));
    EXPECT_EQ(T_HEADROOM_PDU, encoded->GetExtendableSize());
}

// Encoding into every stream shorter than the encoding fails.
template <class Encodable>
void ExpectEncodeFailsWithoutRoom(const Encodable& x, const char* name = "")
{
    for (uint32_t room = 0; room < x.GetEncodedLength(); room++) {
        Bytes out(room + 1);
        TByteStream stream(out.data(), room);
        EXPECT_EQ(0, x.Encode(stream)) << name << " room " << room;
    }
}
