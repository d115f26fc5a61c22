// The request interface: variables, cookies, headers, sessions, ranges.
#include "ws_test_util.h"

using namespace wstest;

namespace {

// Each check sends a real request and reads the IRequest inside the handler, where it is in use.
// The results leave as text, so one comparison covers several getters.
class Request : public ServerFixture {
protected:
    // Runs one request and gives what `look` read from its IRequest.
    std::string Ask(const std::string& raw, std::function<std::string(IRequest*)> look)
    {
        // The handler holds references to this local and to look, so it may only run during this
        // call. The next Ask installs a fresh one.
        std::string seen_text;
        handle = [&](WS_Context* c, WS_Transport*, const Seen&) {
            // Read before answering: once the client has the answer, the text is complete and can
            // be returned.
            seen_text = look(c->GetRequest());
            Answer(c, "ok");
        };
        Client c(port);
        EXPECT_TRUE(c.Send(raw));
        EXPECT_TRUE(c.ReadAnswers(1));
        return seen_text;
    }
    // Makes a null visible, so that a missing variable differs from an empty one.
    static std::string Text(const char* s) { return s ? s : "(null)"; }
};

TEST_F(Request, QueryFormAndCookieVariables)
{
    Start();
    // "%41" decodes to A and "+" to a space; "Y" finds y because names are matched without case.
    EXPECT_EQ(Ask(Get("/a.vrl?x=1&y=%41+b"),
                  [](IRequest* r) {
                      return Text(r->GetRequestFile()) + "|" + Text(r->GetRequest("x")) + "|" +
                             Text(r->GetRequest("Y"));
                  }),
              "/a.vrl|1|A b");
    // The last of two equal names wins, so x is 2. A name without "=" reads as null just like a
    // missing one, while "=5" is stored under the empty name.
    EXPECT_EQ(Ask(Get("/b?x=1&x=2&flag&=5&NAME=n"),
                  [](IRequest* r) {
                      return Text(r->GetRequest("x")) + "|" + Text(r->GetRequest("flag")) + "|" +
                             Text(r->GetRequest("")) + "|" + Text(r->GetRequest("name")) + "|" +
                             Text(r->GetRequest("missing"));
                  }),
              "2|(null)|5|n|(null)");
    const std::string form = "x=3&z=%7E";
    // The form is applied over the query: x changes from 1 to 3, and q, which only the query has,
    // stays 2. The last field is the method number, 2 for POST.
    EXPECT_EQ(Ask("POST /c?x=1&q=2 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form,
                  [](IRequest* r) {
                      return Text(r->GetRequest("x")) + "|" + Text(r->GetRequest("q")) + "|" +
                             Text(r->GetRequest("z")) + "|" + std::to_string(r->GetRequestMethod());
                  }),
              "3|2|~|2");
    EXPECT_EQ(Ask(Get("/d", "Cookie: a=1; TSESSID=abc\r\nX-Thing: v\r\n"),
                  [](IRequest* r) {
                      return Text(r->GetCookie("A")) + "|" + Text(r->GetCookie("TSESSID")) + "|" +
                             Text(r->GetHeader("x-thing")) + "|" + Text(r->GetCookie("x")) + "|" +
                             (r->GetTransport() ? "t" : "-");
                  }),
              "1|abc|v|(null)|t");
}

TEST_F(Request, SessionValuesAreFoundByTheCookie)
{
    Start();
    {
        // The session is made directly on the provider, so the request has nothing but the cookie
        // to find it by.
        rp<WS_Session> s(provider->RefSession("sid1", true));
        s->SetSession("user", "bob");
    }
    EXPECT_EQ(Ask(Get("/s", "Cookie: TSESSID=sid1\r\n"),
                  [](IRequest* r) {
                      return Text(r->GetSession("USER")) + "|" + Text(r->GetSession("flag")) + "|" +
                             std::to_string(r->GetSessionUserCount());
                  }),
              "bob|(null)|1");
    // Names of session values ignore case, but the session id does not: SID1 is not sid1.
    EXPECT_EQ(Ask(Get("/s", "Cookie: TSESSID=SID1\r\n"), [](IRequest* r) { return Text(r->GetSession("user")); }),
              "(null)");
}

TEST_F(Request, MapToLocalPath)
{
    const char root[] = "/srv/www/";
    // The length includes the NUL, here ten bytes.
    ASSERT_EQ(sap->SetOption(WS_OPT_DOCUMENT_ROOT, root, int(sizeof root)), 0);
    Start();
    EXPECT_EQ(Ask(Get("/m"),
                  [](IRequest* r) {
                      char out[64];
                      // The root's trailing slash and the doubled slashes collapse and the query
                      // is dropped, giving /srv/www/a/b.vrl.
                      std::string s = std::to_string(r->MapToLocalPath("//a//b.vrl?x", out, sizeof out)) + out;
                      // A path that climbs out of the root still returns 0 here; the empty output
                      // is what tells the caller it was refused.
                      s += "|" + std::to_string(r->MapToLocalPath("/../etc/passwd", out, sizeof out)) + out;
                      // "/srv/www/abc" has 12 characters and needs 13 bytes. The provider's own
                      // call below has the same limit.
                      s += "|" + std::to_string(r->MapToLocalPath("/abc", out, 12));  // no room for the NUL
                      s += "|" + std::to_string(r->DBConnect("x", nullptr));
                      return s;
                  }),
              "0/srv/www/a/b.vrl|0|1|1");
    char out[16];
    EXPECT_EQ(sap->MapToLocalPath("/abc", out, 12), WS_RESULT_NO_ROOM);
    EXPECT_EQ(sap->MapToLocalPath("/abc", out, 13), 0);
}

TEST(RequestRanges, Specs)
{
    // Builds "bytes=0-1,10-11," and so on up to 160-161. Cutting at the last comma leaves sixteen
    // ranges, the most that is accepted.
    std::string seventeen = "bytes=0-1";
    for (int i = 1; i < 17; ++i)
        seventeen += "," + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
    const std::string sixteen = seventeen.substr(0, seventeen.rfind(','));
    // A count of -1 means the whole header is rejected. In a range, from -1 marks the last "to"
    // bytes and to -1 an open end. The nine-billion row does not fit 32 bits, and the sixteen row
    // checks only the count.
    struct {
        std::string value;
        int count;
        std::vector<std::pair<int64_t, int64_t>> ranges;
    } cases[] = {
        {"bytes=0-99,200-", 2, {{0, 99}, {200, -1}}},
        {"bytes=-500", 1, {{-1, 500}}},
        {"bytes= 1000- , 5-5,", 2, {{1000, -1}, {5, 5}}},
        {"bytes=9000000000-", 1, {{9000000000LL, -1}}},
        {sixteen, 16, {}},
        {seventeen, -1, {}},
        {"bytes=5", -1, {}},
        {"bytes=-", -1, {}},
        {"bytes=a-b", -1, {}},
        {"0-5", -1, {}},
    };
    for (const auto& c : cases) {
        RequestRange out[IRequest::MAX_RANGES];
        unsigned count = 0;
        const bool ok = WS_Request::ParseRanges(c.value.c_str(), out, IRequest::MAX_RANGES, &count);
        EXPECT_EQ(ok ? int(count) : -1, c.count) << c.value;
        // Nothing in out is looked at after a rejection.
        for (size_t i = 0; ok && i < c.ranges.size(); ++i) {
            EXPECT_EQ(out[i].from, c.ranges[i].first) << c.value;
            EXPECT_EQ(out[i].to, c.ranges[i].second) << c.value;
        }
    }
}

TEST_F(Request, RangesOfSeveralHeadersAddUp)
{
    Start();
    // The ranges of both headers form one list in the order sent. With room for only two of the
    // three the call gives -1 and not a shortened list.
    EXPECT_EQ(Ask(Get("/r", "Range: bytes=0-9\r\nRange: bytes=-5,20-\r\n"),
                  [](IRequest* r) {
                      RequestRange out[IRequest::MAX_RANGES];
                      const int n = r->GetRequestRanges(out, IRequest::MAX_RANGES);
                      std::string s = std::to_string(n);
                      for (int i = 0; i < n; ++i)
                          s += " " + std::to_string(out[i].from) + ":" + std::to_string(out[i].to);
                      return s + " " + std::to_string(r->GetRequestRanges(out, 2));
                  }),
              "3 0:9 -1:5 20:-1 -1");
}

} // namespace
