// Feeds arbitrary bytes to the conference control connection PDU reader. A
// PDU that decodes re-encodes to exactly the bytes it was read from, and
// the texts the conference uses as C texts end with their NUL.
#include "GCC_Connection_Pdu.h"
#include "mcs_fuzz_kit.h"

namespace {

bool TextOrEmpty(const T120_OctetString& s)
{
    return s.Size() == 0 || s.IsText();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto check = [](GCC_Connection_Pdu* pdu, TPduBuffer*) {
        FUZZ_CHECK(pdu->GetChoice() >= GCC_Connection_Pdu::CCRQ && pdu->GetChoice() <= GCC_Connection_Pdu::CQRS);
        if (auto* texts = dynamic_cast<GCC_Conference_Texts*>(pdu)) {
            FUZZ_CHECK(TextOrEmpty(texts->GetConferenceName()));
            FUZZ_CHECK(TextOrEmpty(texts->GetConferencePassword()));
            FUZZ_CHECK(TextOrEmpty(texts->GetUserName()));
            FUZZ_CHECK(TextOrEmpty(texts->GetAdmissionNote()));
        }
        if (auto* rs = dynamic_cast<GCC_Connection_Pdu_CJrs*>(pdu))
            FUZZ_CHECK(TextOrEmpty(rs->GetConferencePassword()));
        if (auto* list = dynamic_cast<GCC_Registry_Pkt*>(pdu)) {
            const GCC_Registry* array = list->GetRegistryList();
            for (uint32_t i = 0; array && i < list->GetRegistryCount(); i++)
                FUZZ_CHECK(array[i].value == list->GetRegistry(i).value);
        }
    };
    return mcs_fuzz::ReadAndCheck<GCC_Connection_Pdu>(data, size, check);
}
