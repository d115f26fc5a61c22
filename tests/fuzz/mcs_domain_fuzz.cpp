// Feeds arbitrary bytes to the MCS domain PDU reader. A PDU that decodes
// must re-encode to exactly the bytes it was read from; a send-data PDU
// rebuilt locally from its fields must encode to the same bytes.
#include <cstdint>
#include <cstring>

#include "MCS_Domain_Pdu.h"

#define FUZZ_CHECK(x)            \
    do {                         \
        if (!(x))                \
            __builtin_trap();    \
    } while (0)

namespace {

bool EncodesTo(const T120_Pdu& pdu, const uint8_t* bytes, uint32_t n)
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    TPduBuffer* received = TPduBuffer::New(data, static_cast<uint32_t>(size));
    if (!received)
        return 0;
    MCS_Domain_Pdu* pdu = MCS_Domain_Pdu::Read(received);
    if (pdu) {
        FUZZ_CHECK(pdu->GetChoice() <= MCS_Domain_Pdu::LAST_TYPE);
        FUZZ_CHECK(pdu->GetChoice() == data[0]);
        FUZZ_CHECK(!pdu->IsFromLocal());

        TBuffer* out = pdu->EncodeX();
        FUZZ_CHECK(out == received);
        out->ReleaseRef();

        const uint32_t n = pdu->GetEncodedLength();
        FUZZ_CHECK(n <= size);
        FUZZ_CHECK(EncodesTo(*pdu, data, n));

        if (auto* sd = dynamic_cast<MCS_Domain_Pdu_SDin*>(pdu)) {
            // The data runs to the end of the PDU.
            FUZZ_CHECK(n == size);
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
        }
        delete pdu;
    }
    FUZZ_CHECK(received->GetRefCount() == 1);
    received->ReleaseRef();
    return 0;
}
