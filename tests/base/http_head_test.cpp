/*
 * Feeds HTTP heads to the incremental line reader and checks the lines, final status and head
 * length it gives, then tests the helpers that split lines into fields. A small driver plays the
 * socket: it offers a growing prefix of the data to one reader and takes out all complete lines
 * before offering more. The tests run this driver with strict and lenient line ends, with several
 * piece sizes and right at the size and line limits. The field helpers are called directly on
 * spans over literals.
 */
#include "THttpHead.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status;                      // the last status returned
    std::vector<std::string> lines;  // lines returned before it
    size_t head = 0;                 // HeadLength after HEAD_END
};

// Feeds data in pieces of `piece` bytes (0: all at once), as a socket would.
Outcome Read(const std::string& data, THttpHeadReader::LineEnds ends, size_t piece = 0, size_t max_size = 4096,
             size_t max_lines = 100)
{
    // One reader serves the whole input because it keeps its place between calls to Next.
    THttpHeadReader reader(max_size, max_lines, ends);
    Outcome out{THttpHeadReader::HEAD_PARTIAL, {}, 0};
    // In piecewise mode the first call sees zero bytes, which must count as partial.
    size_t have = piece ? 0 : data.size();
    for (;;) {
        THttpSpan line;
        // The buffer is passed from its start each time, and `have` is the total received so far,
        // not the newest piece.
        int r = reader.Next(data.data(), have, &line);
        if (r == THttpHeadReader::HEAD_LINE) {
            out.lines.emplace_back(line.text, line.length);
            // More lines may be waiting in the same bytes, so nothing is added yet.
            continue;
        }
        out.status = r;
        // Partial is final only when all the data has been offered; other statuses end the loop at
        // once.
        if (r != THttpHeadReader::HEAD_PARTIAL || have == data.size())
            break;
        // The last step is clipped: 64 bytes in pieces of 5 go from 60 to 64, not 65.
        have = std::min(data.size(), have + piece);
    }
    out.head = reader.HeadLength();
    return out;
}

TEST(HttpHeadReader, LineRules)
{
    using R = THttpHeadReader;
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    // `lines` counts what was handed out before the final status. A continuation line is detected
    // only when it is reached, so the request line and "X: a" have already been returned by then.
    struct Case {
        const char* name;
        std::string data;
        R::LineEnds ends;
        int status;
        size_t lines;
    } cases[] = {
        {"complete request", get, R::CRLF_ONLY, R::HEAD_END, 2},
        {"missing empty line", "GET / HTTP/1.1\r\nHost: a\r\n", R::CRLF_ONLY, R::HEAD_PARTIAL, 2},
        {"LF alone never ends a request line", "GET / HTTP/1.1\nHost: a\n\n", R::CRLF_ONLY, R::HEAD_PARTIAL, 0},
        {"bare LF inside a line", "GET / HTTP/1.1\r\nX: a\nY: b\r\n\r\n", R::CRLF_ONLY, R::HEAD_BAD, 1},
        {"bare CR inside a line", "GET / HTTP/1.1\r\nX: a\rY: b\r\n\r\n", R::CRLF_ONLY, R::HEAD_BAD, 1},
        {"continuation line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", R::CRLF_ONLY, R::HEAD_BAD, 2},
        {"empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", R::CRLF_ONLY, R::HEAD_BAD, 0},
        {"lenient LF endings", "HTTP/1.0 200 OK\nA: b\n\n", R::LF_OR_CRLF, R::HEAD_END, 2},
        {"lenient mixed endings", "HTTP/1.0 200 OK\r\nA: b\n\r\n", R::LF_OR_CRLF, R::HEAD_END, 2},
    };
    for (const auto& c : cases) {
        // Where the input is split must not matter; with pieces of one byte every CR arrives
        // without its LF.
        for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
            Outcome o = Read(c.data, c.ends, piece);
            EXPECT_EQ(o.status, c.status) << c.name << " piece " << piece;
            EXPECT_EQ(o.lines.size(), c.lines) << c.name << " piece " << piece;
        }
    }
    // The head is 27 bytes including the empty line; the four body bytes must not be counted.
    Outcome o = Read(get + "BODY", R::CRLF_ONLY, 3);
    ASSERT_EQ(o.status, R::HEAD_END);
    EXPECT_EQ(o.head, get.size());
    EXPECT_EQ(o.lines[0], "GET / HTTP/1.1");
    EXPECT_EQ(o.lines[1], "Host: a");
}

TEST(HttpHeadReader, Bounds)
{
    using R = THttpHeadReader;
    // A head that just fits, and one byte more.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    // 19 characters of prefix and 4 of line ends leave 41 for the value.
    head += std::string(64 - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 64u);
    // The size limit is inclusive and covers the closing empty line.
    EXPECT_EQ(Read(head, R::CRLF_ONLY, 5, 64).status, R::HEAD_END);
    EXPECT_EQ(Read(head, R::CRLF_ONLY, 5, 63).status, R::HEAD_TOO_LONG);
    // No line ever ends here, so the default limit of 4096 has to stop the reader by itself.
    EXPECT_EQ(Read(std::string(5000, 'a'), R::CRLF_ONLY, 100).status, R::HEAD_TOO_LONG);

    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 4; ++i)
        many += "A: b\r\n";
    many += "\r\n";
    // The request line counts and the empty line does not: 1 + 4 = 5.
    EXPECT_EQ(Read(many, R::CRLF_ONLY, 0, 4096, 5).status, R::HEAD_END);
    EXPECT_EQ(Read(many, R::CRLF_ONLY, 0, 4096, 4).status, R::HEAD_TOO_MANY_LINES);
}

TEST(HttpHeadReader, FieldHelpers)
{
    auto span = [](const char* s) { return THttpSpan{s, std::strlen(s)}; };
    THttpSpan m, t, v;
    ASSERT_TRUE(THttpSplitRequestLine(span("POST /a?b=c HTTP/1.1"), &m, &t, &v));
    EXPECT_TRUE(m.Equals("POST"));
    EXPECT_TRUE(t.Equals("/a?b=c"));
    EXPECT_TRUE(v.Equals("HTTP/1.1"));
    // All three parts must be present and non-empty; the second entry has an empty target between
    // its two spaces.
    for (const char* bad : {"GET /", "GET  HTTP/1.1", " / HTTP/1.1", "GET / "})
        EXPECT_FALSE(THttpSplitRequestLine(span(bad), &m, &t, &v)) << bad;

    // The code is exactly three digits after a single space, and the reason text may be missing;
    // otherwise the result is -1.
    struct {
        const char* line;
        int status;
    } statuses[] = {{"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 407", 407}, {"HTTP/1.1 2000 x", -1},
                    {"HTTP/1.1 20x", -1},     {"HTTP/1.1", -1},      {"HTTP/1.1  200", -1}};
    for (const auto& s : statuses)
        EXPECT_EQ(THttpStatusCode(span(s.line)), s.status) << s.line;

    THttpSpan n, val;
    // Spaces and tabs around the value are dropped.
    ASSERT_TRUE(THttpSplitHeader(span("Content-Type: \ttext/html  "), &n, &val));
    EXPECT_TRUE(n.EqualsNoCase("content-type"));
    EXPECT_TRUE(val.Equals("text/html"));
    // A line without a colon is accepted as a name with an empty value.
    ASSERT_TRUE(THttpSplitHeader(span("Flag"), &n, &val));
    EXPECT_TRUE(n.Equals("Flag"));
    EXPECT_EQ(val.length, 0u);
    // A space before the colon is refused, and so is an empty name.
    EXPECT_FALSE(THttpSplitHeader(span("Content-Length : 5"), &n, &val));
    EXPECT_FALSE(THttpSplitHeader(span(": 5"), &n, &val));

    int64_t len = 0;
    EXPECT_TRUE(THttpParseLength(span("65536"), &len));
    EXPECT_EQ(len, 65536);
    EXPECT_TRUE(THttpParseLength(span("999999999999999999"), &len));
    EXPECT_EQ(len, 999999999999999999LL);
    // Only digits are accepted. Eighteen of them pass above, while the 19-digit number is refused
    // although it would fit in an int64_t.
    for (const char* bad : {"", "-1", "+5", "1 2", "0x10", "1234567890123456789"})
        EXPECT_FALSE(THttpParseLength(span(bad), &len)) << bad;
}

} // namespace
