// Big-endian field readers and writers of the media containers (FLV, MPEG-TS
// and MP4 store their integers most significant byte first). The caller has
// checked that the bytes lie within its buffer.
#pragma once

#include <cstdint>
#include <cstring>

inline uint32_t GetBE16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t GetBE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
inline uint32_t GetBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t GetBE64(const uint8_t* p) { return (uint64_t(GetBE32(p)) << 32) | GetBE32(p + 4); }

inline void PutBE16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void PutBE24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}
inline void PutBE32(uint8_t* p, uint32_t v)
{
    PutBE16(p, v >> 16);
    PutBE16(p + 2, v);
}
inline void PutBE64(uint8_t* p, uint64_t v)
{
    PutBE32(p, uint32_t(v >> 32));
    PutBE32(p + 4, uint32_t(v));
}

// An IEEE double as its 8 bytes, most significant first (AMF0 numbers).
inline void PutBEDouble(uint8_t* p, double d)
{
    uint64_t v;
    std::memcpy(&v, &d, 8);
    PutBE64(p, v);
}
inline double GetBEDouble(const uint8_t* p)
{
    const uint64_t v = GetBE64(p);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
