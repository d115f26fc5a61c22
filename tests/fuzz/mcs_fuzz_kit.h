// What the MCS PDU fuzz entry points share: a received buffer read through
// a family's reader, and the checks every PDU that decodes must pass.
#pragma once

#include <cstdint>
#include <cstring>

#include "T120_Pdu.h"

#define FUZZ_CHECK(x)            \
    do {                         \
        if (!(x))                \
            __builtin_trap();    \
    } while (0)

namespace mcs_fuzz {

// True when pdu encodes to exactly the n bytes at bytes (also when no buffer
// can be had to try).
inline bool EncodesTo(const T120_Pdu& pdu, const uint8_t* bytes, uint32_t n)
{
    if (pdu.GetEncodedLength() != n)
        return false;
    TPduBuffer* out = TPduBuffer::New(n);
    if (!out)
        return true;
    TByteStream stream(out);
    bool same = pdu.Encode(stream) == 1 && (n == 0 || std::memcmp(out->Data(), bytes, n) == 0);
    out->ReleaseRef();
    return same;
}

// Reads the input as a received buffer of Family. A PDU that decodes has the
// type of the first byte, passes on the received buffer itself, re-encodes
// to exactly the bytes it was read from, and then meets check(pdu, received).
// Whatever happened, the reader keeps no reference.
template <class Family, class Check>
int ReadAndCheck(const uint8_t* data, size_t size, Check check)
{
    if (size > 1 << 20)
        return 0;
    TPduBuffer* received = TPduBuffer::New(data, static_cast<uint32_t>(size));
    if (!received)
        return 0;
    Family* pdu = Family::Read(received);
    if (pdu) {
        FUZZ_CHECK(pdu->GetChoice() == data[0]);

        TBuffer* out = pdu->EncodeX();
        FUZZ_CHECK(out == received);
        out->ReleaseRef();

        const uint32_t n = pdu->GetEncodedLength();
        FUZZ_CHECK(n <= size);
        FUZZ_CHECK(EncodesTo(*pdu, data, n));
        check(pdu, received);
        delete pdu;
    }
    FUZZ_CHECK(received->GetRefCount() == 1);
    received->ReleaseRef();
    return 0;
}

} // namespace mcs_fuzz
