// A cursor that reads and writes integers in a byte range, and the byte-order
// helpers for fields that a format defines as big-endian.
//
// Integers are little-endian. The Safe operations check their width against
// what remains (without wrap-around) and return 1, or 0 with nothing changed;
// the plain operators trust the caller, who has checked the length already.
#pragma once

#include <cstdint>
#include <cstring>

#include "TBuffer.h"

inline uint16_t swap_u16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swap_u32(uint32_t v) { return __builtin_bswap32(v); }
// Reverses the eight bytes of *p in place.
inline void swap_u64(uint64_t* p) { *p = __builtin_bswap64(*p); }
inline void swap_u64(int64_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

class TByteStream {
public:
    // Takes the buffer's Data() and Size(); keeps no reference.
    explicit TByteStream(TBuffer* b) : data(b ? b->Data() : nullptr), offset(0), size(b ? b->Size() : 0) {}
    TByteStream(void* p, uint32_t n) : data(static_cast<uint8_t*>(p)), offset(0), size(p ? n : 0) {}
    // For decoding read-only bytes; writing through such a stream is the
    // caller's fault.
    TByteStream(const void* p, uint32_t n)
        : data(static_cast<uint8_t*>(const_cast<void*>(p))), offset(0), size(p ? n : 0)
    {
    }

    // ---- checked ----
    int SafeReadUint8(uint8_t& v)
    {
        if (!Has(1))
            return 0;
        v = data[offset++];
        return 1;
    }
    int SafeReadUint16(uint16_t& v)
    {
        if (!Has(2))
            return 0;
        v = Get16(data + offset);
        offset += 2;
        return 1;
    }
    int SafeReadUint32(uint32_t& v)
    {
        if (!Has(4))
            return 0;
        v = Get32(data + offset);
        offset += 4;
        return 1;
    }
    int SafeReadInt32(int32_t& v)
    {
        uint32_t u;
        if (!SafeReadUint32(u))
            return 0;
        v = int32_t(u);
        return 1;
    }
    int SafeReadUint64(uint64_t& v)
    {
        if (!Has(8))
            return 0;
        v = uint64_t(Get32(data + offset)) | (uint64_t(Get32(data + offset + 4)) << 32);
        offset += 8;
        return 1;
    }

    int SafeWriteUint8(uint8_t v)
    {
        if (!Has(1))
            return 0;
        data[offset++] = v;
        return 1;
    }
    int SafeWriteUint16(uint16_t v)
    {
        if (!Has(2))
            return 0;
        Put16(data + offset, v);
        offset += 2;
        return 1;
    }
    int SafeWriteUint32(uint32_t v)
    {
        if (!Has(4))
            return 0;
        Put32(data + offset, v);
        offset += 4;
        return 1;
    }
    int SafeWriteInt32(int32_t v) { return SafeWriteUint32(uint32_t(v)); }
    int SafeWriteUint64(uint64_t v)
    {
        if (!Has(8))
            return 0;
        Put32(data + offset, uint32_t(v));
        Put32(data + offset + 4, uint32_t(v >> 32));
        offset += 8;
        return 1;
    }

    // Copies n bytes out / in; the result is n, or 0 (also when n is 0).
    uint32_t SafeRead(void* p, uint32_t n)
    {
        if (n == 0 || !Has(n))
            return 0;
        std::memcpy(p, data + offset, n);
        offset += n;
        return n;
    }
    uint32_t SafeWrite(const void* p, uint32_t n)
    {
        if (n == 0 || !Has(n))
            return 0;
        std::memcpy(data + offset, p, n);
        offset += n;
        return n;
    }
    // Skips n bytes forward; a negative n is refused (Seek moves back).
    int SafeNext(int n)
    {
        if (n < 0 || !Has(uint32_t(n)))
            return 0;
        offset += uint32_t(n);
        return 1;
    }

    // ---- unchecked ----
    TByteStream& operator>>(uint8_t& v)
    {
        v = data[offset++];
        return *this;
    }
    TByteStream& operator>>(uint16_t& v)
    {
        v = Get16(data + offset);
        offset += 2;
        return *this;
    }
    TByteStream& operator>>(uint32_t& v)
    {
        v = Get32(data + offset);
        offset += 4;
        return *this;
    }
    TByteStream& operator<<(uint8_t v)
    {
        data[offset++] = v;
        return *this;
    }
    TByteStream& operator<<(uint16_t v)
    {
        Put16(data + offset, v);
        offset += 2;
        return *this;
    }
    TByteStream& operator<<(uint32_t v)
    {
        Put32(data + offset, v);
        offset += 4;
        return *this;
    }
    uint32_t Read(void* p, uint32_t n)
    {
        if (n)
            std::memcpy(p, data + offset, n);
        offset += n;
        return n;
    }
    void Next(int n) { offset += uint32_t(n); }
    void Seek(uint32_t pos) { offset = pos; }

    // ---- accessors ----
    uint32_t Size() const { return size; }
    uint32_t Offset() const { return offset; }
    uint32_t Remaining() const { return offset <= size ? size - offset : 0; }
    uint8_t* Data() const { return data; }
    uint8_t* Current() const { return data + offset; }

private:
    // n bytes remain at offset (a huge n cannot wrap around).
    bool Has(uint32_t n) const { return offset <= size && n <= size - offset; }

    static uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
    static uint32_t Get32(const uint8_t* p)
    {
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    }
    static void Put16(uint8_t* p, uint16_t v)
    {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
    }
    static void Put32(uint8_t* p, uint32_t v)
    {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        p[2] = uint8_t(v >> 16);
        p[3] = uint8_t(v >> 24);
    }

    uint8_t* data;
    uint32_t offset;
    uint32_t size;
};
