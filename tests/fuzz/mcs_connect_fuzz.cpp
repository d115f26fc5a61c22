// Feeds arbitrary bytes to the MCS connect PDU reader. A PDU that decodes
// must re-encode to exactly the bytes it was read from, and passing it on
// must give back the received buffer.
#include <cstdint>
#include <cstring>

#include "MCS_Connect_Pdu.h"

#define FUZZ_CHECK(x)            \
    do {                         \
        if (!(x))                \
            __builtin_trap();    \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    TPduBuffer* received = TPduBuffer::New(data, static_cast<uint32_t>(size));
    if (!received)
        return 0;
    MCS_Connect_Pdu* pdu = MCS_Connect_Pdu::Read(received);
    if (pdu) {
        FUZZ_CHECK(pdu->GetChoice() >= MCS_Connect_Pdu::INITIAL && pdu->GetChoice() <= MCS_Connect_Pdu::RESPONSE_X);
        FUZZ_CHECK(pdu->GetChoice() == data[0]);

        TBuffer* out = pdu->EncodeX();
        FUZZ_CHECK(out == received);
        out->ReleaseRef();

        const uint32_t n = pdu->GetEncodedLength();
        FUZZ_CHECK(n <= size);
        TPduBuffer* again = TPduBuffer::New(n);
        if (again) {
            TByteStream stream(again);
            FUZZ_CHECK(pdu->Encode(stream) == 1);
            FUZZ_CHECK(std::memcmp(again->Data(), data, n) == 0);
            again->ReleaseRef();
        }
        if (auto* initial = dynamic_cast<MCS_Connect_Pdu_Initial*>(pdu)) {
            FUZZ_CHECK(initial->GetCallingDomain().IsText());
            FUZZ_CHECK(initial->GetCalledDomain().IsText());
            TBuffer* copy = initial->CloneUserData();
            if (copy)
                copy->ReleaseRef();
        }
        delete pdu;
    }
    // Whatever happened, the reader keeps no reference.
    FUZZ_CHECK(received->GetRefCount() == 1);
    received->ReleaseRef();
    return 0;
}
