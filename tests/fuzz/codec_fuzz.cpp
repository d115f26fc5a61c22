// Decoders of outside text: Base64, URL-safe Base64, the URL scrambler's
// reverse and percent decoding. Each gets the input as an unterminated block
// of exactly its size; results are checked against simple properties.
#include "TCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

bool InAlphabet(char c, bool urlSafe)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return urlSafe ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const int n = int(size);
    // An exact copy, so reading past the input is caught.
    std::vector<char> in(data, data + size);
    const char* text = size ? in.data() : "";

    // Base64: the size query, then a decode into exactly that size, then
    // re-encoding the decoded bytes gives back the (canonical) run.
    {
        int need = 0;
        TBase64Decode(text, n, nullptr, need);
        Check(need >= 1);
        std::vector<char> out(static_cast<size_t>(need));
        int len = need;
        TBase64Decode(text, n, out.data(), len);
        Check(len >= 0 && len < need && out[size_t(len)] == 0);
        int run = 0;
        while (run < n && InAlphabet(text[run], false))
            run++;
        Check(len == run / 4 * 3 + (run % 4 ? run % 4 - 1 : 0));
        if (need > 1) { // one byte short: refused with an empty text
            std::vector<char> tight(size_t(need - 1), '#');
            int small = need - 1;
            TBase64Decode(text, n, tight.data(), small);
            Check(small == 0 && tight[0] == 0);
        }
        if (len > 0) {
            std::vector<char> enc(size_t(len) * 4 / 3 + 8);
            int elen = int(enc.size());
            TBase64Encode(out.data(), len, enc.data(), elen);
            std::vector<char> again(size_t(len) + 4);
            int alen = int(again.size());
            TBase64Decode(enc.data(), elen, again.data(), alen);
            Check(alen == len && std::memcmp(again.data(), out.data(), size_t(len)) == 0);
        }
    }

    // URL-safe Base64 through a scratch of exactly the padded size.
    {
        std::vector<char> scratch(size / 4 * 4 + 4);
        std::vector<char> out(size / 4 * 3 + 4);
        int len = int(out.size());
        TURLCrypto::URLBase64Decode(text, n, out.data(), &len, scratch.data(), uint32_t(scratch.size()));
        Check(len >= 0 && len < int(out.size()));
    }

    // The scrambler's reverse: a success re-scrambles to a text that
    // unscrambles to the same bytes; a failure holds no text.
    {
        TURLCrypto dec(text, uint32_t(size), 0);
        if (dec.Ok()) {
            TURLCrypto enc(static_cast<const char*>(dec), dec.Length(), 1);
            Check(enc.Ok());
            TURLCrypto back(enc, 0);
            Check(back.Length() == dec.Length() &&
                  std::memcmp(static_cast<const char*>(back), static_cast<const char*>(dec), dec.Length()) == 0);
        } else {
            Check(static_cast<const char*>(dec) == nullptr && dec.Length() == 0);
        }
    }

    // Percent decoding in place never grows and clears what it frees.
    {
        std::vector<char> buf(in);
        buf.push_back('#');
        const int len = URLString::URLDecode(size ? buf.data() : nullptr, n);
        Check(len >= 0 && len <= n);
        for (int i = len; i < n; i++)
            Check(buf[size_t(i)] == 0);
        Check(buf[size] == '#');

        std::vector<char> z(in);
        z.push_back(0);
        URLString u(z.data(), false);
        Check(std::strlen(u) <= std::strlen(z.data()));
        URLString e(z.data(), true);
        URLString d(e, false);
        // Encoding then decoding gives the text back.
        Check(std::strcmp(d, z.data()) == 0);
    }
    return 0;
}
