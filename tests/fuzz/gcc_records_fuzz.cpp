// Feeds arbitrary bytes to the record and list decoders; the first byte
// picks which. What decodes re-encodes to exactly the bytes it consumed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "GCC_Record.h"
#include "mcs_fuzz_kit.h"

namespace {

template <class T, class... A>
void DecodeAndCheck(const uint8_t* bytes, uint32_t n, A... args)
{
    T x;
    TByteStream in(bytes, n);
    if (!x.Decode(in, args...))
        return;
    const uint32_t used = in.Offset();
    FUZZ_CHECK(used <= n);
    FUZZ_CHECK(x.GetEncodedLength() == used);
    std::vector<uint8_t> out(used + 1);
    TByteStream stream(out.data(), used);
    FUZZ_CHECK(x.Encode(stream) == 1);
    FUZZ_CHECK(stream.Offset() == used);
    FUZZ_CHECK(used == 0 || std::memcmp(out.data(), bytes, used) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 1 << 20)
        return 0;
    // A copy of exactly the input, so reading past it is caught.
    std::vector<uint8_t> body(data + 1, data + size);
    const uint8_t* bytes = body.empty() ? nullptr : body.data();
    const uint32_t n = static_cast<uint32_t>(body.size());
    switch (data[0] % 7) {
    case 0: DecodeAndCheck<GCC_Registry_Pkt>(bytes, n, 1); break;
    case 1: DecodeAndCheck<GCC_Registry_Pkt>(bytes, n, 0); break;
    case 2: DecodeAndCheck<GCC_Record_UpdateList<GCC_Node_Record_Pkt>>(bytes, n); break;
    case 3: DecodeAndCheck<GCC_Record_UpdateList<GCC_APE_Record_Pkt>>(bytes, n); break;
    case 4: DecodeAndCheck<GCC_List_Pkt<uint32_t>>(bytes, n); break;
    case 5: DecodeAndCheck<GCC_Node_Record_Pkt>(bytes, n); break;
    case 6: DecodeAndCheck<GCC_APE_Record_Pkt>(bytes, n); break;
    }
    return 0;
}
