// Feeds arbitrary bytes to the MCS domain PDU reader. A PDU that decodes
// must re-encode to exactly the bytes it was read from; a send-data PDU
// rebuilt locally from its fields must encode to the same bytes.
#include "MCS_Domain_Pdu.h"
#include "mcs_fuzz_kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto check = [data, size](MCS_Domain_Pdu* pdu, TPduBuffer* received) {
        FUZZ_CHECK(pdu->GetChoice() <= MCS_Domain_Pdu::LAST_TYPE);
        FUZZ_CHECK(!pdu->IsFromLocal());
        auto* sd = dynamic_cast<MCS_Domain_Pdu_SDin*>(pdu);
        if (!sd)
            return;
        // The data runs to the end of the PDU.
        FUZZ_CHECK(pdu->GetEncodedLength() == size);
        FUZZ_CHECK(sd->GetData() != nullptr);
        FUZZ_CHECK(sd->GetData()->Data() + sd->GetData()->Size() == received->Data() + size);

        MCS_Domain_Pdu_SDin local;
        local.SetInitiator(sd->GetInitiator());
        local.SetChannel(sd->GetChannel());
        local.SetFlag(sd->GetFlag());
        local.SetPackageSize(sd->GetPackageSize());
        FUZZ_CHECK(local.RefData(*sd->GetData()) == 1);
        TBuffer* rebuilt = local.EncodeX();
        if (rebuilt) {
            FUZZ_CHECK(rebuilt->Size() == size);
            FUZZ_CHECK(rebuilt->Data()[0] == MCS_Domain_Pdu::SDIN);
            FUZZ_CHECK(std::memcmp(rebuilt->Data() + 1, data + 1, size - 1) == 0);
            rebuilt->ReleaseRef();
        }
        if (auto* rq = dynamic_cast<MCS_Domain_Pdu_SDrq*>(pdu)) {
            rq->sdin();
            FUZZ_CHECK(received->Data()[0] == MCS_Domain_Pdu::SDIN);
            FUZZ_CHECK(std::memcmp(received->Data() + 1, data + 1, size - 1) == 0);
        }
    };
    return mcs_fuzz::ReadAndCheck<MCS_Domain_Pdu>(data, size, check);
}
