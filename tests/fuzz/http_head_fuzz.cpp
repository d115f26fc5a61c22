// Fuzz entry point: the HTTP head reader and its field helpers.
//
// Input: byte 0 picks the line rule (bit 0) and the size of the pieces the
// head arrives in (bits 1-7, +1); the rest is the head. The reader must
// report lines that lie inside the data and, with CR LF endings, hold no CR
// or LF; a complete head must end with its empty line; the helpers must
// split lines into parts of that line.
#include "THttpHead.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "http_head_fuzz: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

namespace {

bool Inside(const THttpSpan& part, const THttpSpan& whole)
{
    return part.text >= whole.text && part.text + part.length <= whole.text + whole.length;
}

void CheckLine(const THttpSpan& line, bool strict)
{
    if (strict)
        for (size_t i = 0; i < line.length; ++i)
            FUZZ_CHECK(line.text[i] != '\r' && line.text[i] != '\n');
    THttpSpan m, t, v;
    if (THttpSplitRequestLine(line, &m, &t, &v)) {
        FUZZ_CHECK(m.length && t.length && v.length);
        FUZZ_CHECK(Inside(m, line) && Inside(t, line) && Inside(v, line));
        FUZZ_CHECK(m.length + t.length + v.length + 2 == line.length);
    }
    const int status = THttpStatusCode(line);
    FUZZ_CHECK(status >= -1 && status <= 999);
    THttpSpan n, val;
    if (THttpSplitHeader(line, &n, &val)) {
        FUZZ_CHECK(n.length > 0 && Inside(n, line) && Inside(val, line));
        FUZZ_CHECK(val.length == 0 || (val.text[0] != ' ' && val.text[val.length - 1] != ' '));
        int64_t length = -1;
        if (THttpParseLength(val, &length)) {
            char digits[32];
            int k = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(length));
            FUZZ_CHECK(length >= 0);
            // Leading zeros aside, the digits are the value.
            size_t skip = 0;
            while (skip + 1 < val.length && val.text[skip] == '0')
                ++skip;
            FUZZ_CHECK(size_t(k) == val.length - skip && std::memcmp(digits, val.text + skip, size_t(k)) == 0);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    const bool strict = (data[0] & 1) == 0;
    const size_t piece = size_t(data[0] >> 1) + 1;
    const char* head = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    const size_t kMax = 4096;
    THttpHeadReader reader(kMax, 100, strict ? THttpHeadReader::CRLF_ONLY : THttpHeadReader::LF_OR_CRLF);
    size_t have = 0;
    size_t lines = 0;
    for (size_t rounds = 0; rounds < 1 << 20; ++rounds) {
        THttpSpan line;
        const int r = reader.Next(head, have, &line);
        if (r == THttpHeadReader::HEAD_LINE) {
            ++lines;
            FUZZ_CHECK(line.text >= head && line.text + line.length <= head + have);
            FUZZ_CHECK(line.length > 0);
            CheckLine(line, strict);
            continue;
        }
        FUZZ_CHECK(lines == reader.LineCount() && lines <= 100);
        if (r == THttpHeadReader::HEAD_END) {
            const size_t end = reader.HeadLength();
            FUZZ_CHECK(end >= 1 && end <= have && end <= kMax);
            FUZZ_CHECK(head[end - 1] == '\n');
            if (strict)
                FUZZ_CHECK(end >= 4 && std::memcmp(head + end - 4, "\r\n\r\n", 4) == 0);
            FUZZ_CHECK(reader.Next(head, have, &line) == THttpHeadReader::HEAD_END);
            break;
        }
        if (r < 0) {
            FUZZ_CHECK(r == THttpHeadReader::HEAD_TOO_LONG || r == THttpHeadReader::HEAD_TOO_MANY_LINES ||
                       r == THttpHeadReader::HEAD_BAD);
            if (r == THttpHeadReader::HEAD_TOO_LONG)
                FUZZ_CHECK(have >= kMax);
            break;
        }
        FUZZ_CHECK(r == THttpHeadReader::HEAD_PARTIAL);
        if (have == length)
            break;
        have = have + piece < length ? have + piece : length;
    }
    return 0;
}
