// Helpers shared by the PDU tests: hex byte vectors, counted buffers held by
// RAII, and encoding into plain byte vectors.
#pragma once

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
