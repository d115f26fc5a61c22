// Feeds arbitrary bytes to the conference PDU reader. A PDU that decodes
// re-encodes to exactly the bytes it was read from; a send-data request
// rebuilt here from its data encodes to the same bytes, and every PDU
// prepares for sending to everybody.
#include "GCC_Conference_Pdu.h"
#include "mcs_fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto check = [data, size](GCC_Conference_Pdu* pdu, TPduBuffer* received) {
        FUZZ_CHECK(pdu->GetChoice() >= 1 && pdu->GetChoice() <= GCC_Conference_Pdu::LAST_TYPE);
        GCC_Send_Data_Request req;
        FUZZ_CHECK(req.Prepare(*pdu, GCC_Pdu_Destination::Everybody()) == 0);
        FUZZ_CHECK(req.GetData() == received);
        req.Reset();

        auto* sd = dynamic_cast<GCC_Conference_Pdu_SDrq*>(pdu);
        if (!sd)
            return;
        FUZZ_CHECK(pdu->GetEncodedLength() == size); // the data runs to the end
        TBuffer* payload = sd->GetUserData();
        FUZZ_CHECK((payload == nullptr) == (size == 1));
        GCC_Conference_Pdu_SDrq local;
        if (payload)
            FUZZ_CHECK(local.Ref(payload) == 1);
        TBuffer* rebuilt = local.EncodeX();
        if (rebuilt) {
            FUZZ_CHECK(rebuilt->Size() == size);
            FUZZ_CHECK(std::memcmp(rebuilt->Data(), data, size) == 0);
            rebuilt->ReleaseRef();
        }
    };
    return mcs_fuzz::ReadAndCheck<GCC_Conference_Pdu>(data, size, check);
}
