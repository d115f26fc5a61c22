// Feeds arbitrary bytes to the MCS connect PDU reader. A PDU that decodes
// must re-encode to exactly the bytes it was read from, and passing it on
// must give back the received buffer.
#include "MCS_Connect_Pdu.h"
#include "mcs_fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto check = [](MCS_Connect_Pdu* pdu, TPduBuffer*) {
        FUZZ_CHECK(pdu->GetChoice() >= MCS_Connect_Pdu::INITIAL && pdu->GetChoice() <= MCS_Connect_Pdu::RESPONSE_X);
        if (auto* initial = dynamic_cast<MCS_Connect_Pdu_Initial*>(pdu)) {
            FUZZ_CHECK(initial->GetCallingDomain().IsText());
            FUZZ_CHECK(initial->GetCalledDomain().IsText());
            TBuffer* copy = initial->CloneUserData();
            if (copy)
                copy->ReleaseRef();
        }
    };
    return mcs_fuzz::ReadAndCheck<MCS_Connect_Pdu>(data, size, check);
}
