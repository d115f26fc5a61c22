// The response interface and the dispatcher: framing, head rules, cookies
// and sessions, the WebSocket answer, static files with ranges and types,
// web modules and CGI programs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ws_test_util.h"

using namespace wstest;

namespace {

// Takes the value of the first header with exactly this spelling. The status line comes first, so
// each header has a line break before it to match on. The 4 skips that line break and the colon
// with its space: for Content-Length the value starts 18 bytes after the match.
std::string Header(const std::string& head, const std::string& name)
{
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "(none)";
    const size_t from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

class Response : public ServerFixture {
protected:
    // One exchange on a fresh connection; the whole answer text.
    std::string Exchange(const std::string& raw, size_t answers = 1)
    {
        // A new connection each time, so the received text holds this exchange and nothing from
        // earlier ones.
        Client c(port);
        EXPECT_TRUE(c.Send(raw));
        EXPECT_TRUE(c.ReadAnswers(answers));
        return c.received;
    }
};

TEST_F(Response, BodyFraming)
{
    // "/empty" matches no branch, so the handler returns without writing and the 204 case is
    // reached.
    handle = [&](WS_Context* ctx, WS_Transport*, const Seen& s) {
        IResponse* r = ctx->GetResponse();
        if (s.url == "/4097") {
            // One byte more than 4096, which forces a second piece: the body goes out as chunks of
            // hex 1000 and 1.
            std::string body(4097, 'x');
            r->Output(body.data(), int(body.size()));
        } else if (s.url == "/escape") {
            // The last argument 1 asks for escaping of markup characters; with 0 the text goes out
            // as it is.
            r->OutputString("<a href='x'>\"&\"</a>", 1);
            r->OutputString(" plain", 1);
        } else if (s.url == "/types") {
            EXPECT_EQ(r->SetContentType("text/plain"), 1);
            // The first content type stays; a second is turned down with 0, as the text/plain
            // check below confirms.
            EXPECT_EQ(r->SetContentType("image/png"), 0);
            r->OutputNumber(42);
            // Flush sends the head, so whatever would still change it has to fail from here on.
            EXPECT_EQ(r->Flush(), 1);
            EXPECT_EQ(r->Redirect("/late"), 0);
            EXPECT_EQ(r->AppendHeader("X-Late", "1"), 0);
        }
    };
    Start();
    // Nothing written: 204 without body or length.
    std::string a = Exchange(Get("/empty"));
    EXPECT_EQ(a.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << a;
    EXPECT_EQ(Header(a, "Content-Length"), "(none)");

    Client c(port);
    ASSERT_TRUE(c.Send(Get("/4097")));
    // A chunked answer carries no length, so reading goes on until the empty closing chunk.
    ASSERT_TRUE(WaitUntil([&] {
        c.ReadSome(50);
        return c.received.find("0\r\n\r\n") != std::string::npos;
    }));
    const std::string head = c.received.substr(0, c.received.find("\r\n\r\n") + 4);
    EXPECT_EQ(Header(head, "Transfer-Encoding"), "chunked");
    // The whole framing is compared: size in hex, data, line break, and the zero chunk at the end.
    EXPECT_EQ(c.received.substr(head.size()), "1000\r\n" + std::string(4096, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n");

    a = Exchange(Get("/escape"));
    EXPECT_NE(a.find("\r\n\r\n&lt;a href=&apos;x&apos;&gt;&quot;&amp;&quot;&lt;/a&gt; plain"), std::string::npos) << a;

    a = Exchange(Get("/types"));
    EXPECT_EQ(Header(a, "Content-Type"), "text/plain");
    EXPECT_EQ(Header(a, "X-Late"), "(none)");
}

TEST_F(Response, OldClientsGetNoChunksAndHeadGetsNoBody)
{
    handle = [&](WS_Context* ctx, WS_Transport*, const Seen&) {
        // Too long for a single 4096-byte piece, so the answer cannot simply carry its length.
        std::string body(5000, 'y');
        ctx->GetResponse()->Output(body.data(), int(body.size()));
    };
    Start();
    Client c(port);
    ASSERT_TRUE(c.Send("GET /old HTTP/1.0\r\n\r\n"));
    // An HTTP/1.0 client knows no chunks, so the close of the connection is what marks the end of
    // the body.
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_EQ(Header(c.received, "Transfer-Encoding"), "(none)");
    EXPECT_EQ(Header(c.received, "Connection"), "close");
    EXPECT_EQ(c.received.substr(c.received.find("\r\n\r\n") + 4), std::string(5000, 'y'));

    Client h(port);
    // Both requests go out in one write. Any body bytes sent for the HEAD would stand in front of
    // the second answer.
    ASSERT_TRUE(h.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/after")));
    ASSERT_TRUE(WaitUntil([&] {
        h.ReadSome(50);
        // The closing chunk can only belong to the GET, so both answers are in by then.
        return h.received.find("0\r\n\r\n") != std::string::npos;
    }));
    // The HEAD answer is a head alone, then the next answer follows.
    const size_t second = h.received.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos);
    // The first head ends exactly where the second answer begins, leaving no byte between them.
    EXPECT_EQ(h.received.find("\r\n\r\n") + 4, second);
}

TEST_F(Response, HeadTextsWithLineBreaksAreRefused)
{
    std::vector<int> results;
    handle = [&](WS_Context* ctx, WS_Transport*, const Seen&) {
        IResponse* r = ctx->GetResponse();
        const char* v = ctx->GetRequest()->GetRequest("v");  // "a\r\nSet-Cookie: evil=1"
        // The first five calls get the text with the line break and must each return 0. The last
        // two are well formed and return 1, which shows that a refusal does not spoil the response
        // for later calls.
        results = {r->AppendHeader("X-Value", v), r->SetResponseCode(200, v), r->Redirect(v),
                   r->SetCookie("c", v, nullptr, nullptr, nullptr), r->SetContentType(v),
                   r->AppendHeader("X-Good", "fine"), r->SetCookie("a", "b", nullptr, nullptr, nullptr)};
        r->OutputString("ok", 0);
    };
    Start();
    const std::string a = Exchange(Get("/h?v=a%0D%0ASet-Cookie:+evil=1"));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(a.find("evil"), std::string::npos) << a;
    EXPECT_EQ(Header(a, "X-Good"), "fine");
    EXPECT_EQ(Header(a, "Set-Cookie"), "a=b;path=/");
    // The refused SetResponseCode left the default status line in place.
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(Response, SessionsRoundTripThroughTheCookie)
{
    handle = [&](WS_Context* ctx, WS_Transport*, const Seen& s) {
        if (s.url == "/login")
            ctx->GetResponse()->SetSession("user", "bob");
        const char* user = ctx->GetRequest()->GetSession("user");
        ctx->GetResponse()->OutputString(user ? user : "-", 0);
    };
    Start();
    std::string a = Exchange(Get("/login"));
    const std::string cookie = Header(a, "Set-Cookie");
    // The cookie is the fixed text plus a 32-character id.
    ASSERT_EQ(cookie.size(), std::string("TSESSID=;path=/;HttpOnly;SameSite=Lax").size() + 32) << cookie;
    EXPECT_EQ(cookie.rfind("TSESSID=", 0), 0u);
    EXPECT_NE(cookie.find(";path=/;HttpOnly;SameSite=Lax"), std::string::npos);
    // "TSESSID=" is eight characters long, so the id starts at offset 8.
    const std::string id = cookie.substr(8, 32);
    a = Exchange(Get("/page", "Cookie: other=1; TSESSID=" + id + "\r\n"));
    EXPECT_EQ(a.substr(a.size() - 3), "bob");
    // An id the server does not know gives no session, and merely reading a value neither creates
    // one nor sets a cookie.
    a = Exchange(Get("/page", "Cookie: TSESSID=0123456789abcdef0123456789abcdef\r\n"));
    EXPECT_EQ(a.substr(a.size() - 1), "-");
    EXPECT_EQ(Header(a, "Set-Cookie"), "(none)");
}

// A sink that only counts (the channel never reaches it here).
class Counting : public NS_Channel_Sink {
public:
    void OnChannelSinkChanged(NS_Channel_SAP* c, int action) override
    {
        // If the sink does become the owner of a channel it gives it up at once, since it has no
        // use for the data.
        if (action == NS_SINK_CHANGED_NEW_OWNER)
            c->Destroy();
    }
    void OnChannelReadable() override {}
    void OnChannelWritable() override {}
    void OnChannelTimer(uint32_t, uint32_t) override {}
    void OnChannelClosed(int reason) override { closed = reason; }
    void AddRef() override { ++refs; }
    void ReleaseRef() override { --refs; }
    // Starts at 1 for the test's own hold. ReleaseRef deletes nothing, because the object is on
    // the stack, so a return to 1 means that the server has let go. It is atomic because the test
    // polls it while the server may be changing it.
    std::atomic<int> refs{1};
    std::atomic<int> closed{0};
};

TEST_F(Response, UpgradeWithASessionNeedsTheSameSite)
{
    Counting sink;
    // The handler asks for the upgrade in all cases; whether it is granted is decided while the
    // answer is made.
    handle = [&](WS_Context*, WS_Transport* t, const Seen&) { t->TakeOverChannel(&sink); };
    Start();
    {
        rp<WS_Session> s(provider->RefSession("sid", true));
        s->SetSession("flag", "5");
    }
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nCookie: TSESSID=sid\r\n";
    Client bad(port);
    // The cookie names a live session but the Origin is another site, and this combination is what
    // gets the 403.
    ASSERT_TRUE(bad.Send(Get("/0.ws", upgrade + "Origin: http://evil.example\r\n")));
    ASSERT_TRUE(bad.ReadAnswers(1));
    EXPECT_EQ(bad.received.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << bad.received;
    EXPECT_TRUE(bad.WaitClosed());
    // A refused upgrade must still tell the sink that it is over and release it, or the sink would
    // be held for good.
    ASSERT_TRUE(WaitUntil([&] { return sink.refs.load() == 1; }));
    EXPECT_EQ(sink.closed.load(), NS_CLOSE_REASON_ENDED);

    // The same site, and a missing Origin, are let through.
    for (const std::string origin : {"Origin: http://t\r\n", ""}) {
        Client ok(port);
        ASSERT_TRUE(ok.Send(Get("/0.ws", upgrade + origin)));
        ASSERT_TRUE(ok.ReadAnswers(1));
        EXPECT_EQ(ok.received.rfind("HTTP/1.1 101 OK\r\n", 0), 0u) << ok.received;
    }
    // The channels that held the sink are gone once the provider is.
    Stop();
    EXPECT_EQ(sink.refs.load(), 1);
}

// Leaves the answers to the server's own dispatcher, working on a small document root with one
// file for each rule: by extension, by content, by module and by program folder.
class Dispatch : public ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        // The base fixture's setup comes first, as it makes the provider; clearing the runner
        // afterwards is what lets requests reach files and modules.
        provider->SetRequestRunner(nullptr);
        // Tests run in parallel processes: one folder each.
        root = ::testing::TempDir() + "ws_docroot_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removes what an earlier run left, then makes the program folder and an empty directory.
        std::system(("rm -rf '" + root + "' && mkdir -p '" + root + "/cgi' '" + root + "/sub'").c_str());
        for (int i = 0; i < 1000; ++i)
            file += char('a' + i % 26);
        Write("f.txt", file);
        Write("FILE.FLV", "flv");
        Write("README", "plain words");
        // No extension, so only the PNG signature in the first eight bytes can give the type.
        Write("pic", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
        Write("x.vrl", "static vrl");
        Write("cgifile.so", "not a program");
        // The extra byte counts the NUL, as the option expects.
        ASSERT_EQ(sap->SetOption(WS_OPT_DOCUMENT_ROOT, root.c_str(), int(root.size() + 1)), 0);
        Start();
    }
    void Write(const std::string& name, const std::string& data)
    {
        std::ofstream(root + "/" + name, std::ios::binary) << data;
    }
    std::string Ask(const std::string& url, const std::string& extra = "")
    {
        Client c(port);
        EXPECT_TRUE(c.Send(Get(url, extra)));
        EXPECT_TRUE(c.ReadAnswers(1));
        return c.received;
    }
    // The body starts after the first blank line; the caller must pass a whole answer that has
    // one.
    static std::string Body(const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); }

    std::string root;
    std::string file;
};

TEST_F(Dispatch, StaticFilesWithRanges)
{
    std::string a = Ask("/f.txt");
    EXPECT_EQ(a.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(Header(a, "Content-Length"), "1000");
    EXPECT_EQ(Header(a, "Content-Type"), "text/plain");
    EXPECT_EQ(Body(a), file);

    // "-100" means the last hundred bytes and so starts at 900; "900-5000" is cut at the file's
    // end; "999-" is the single last byte.
    struct {
        const char* range;
        const char* content_range;
        size_t from, length;
    } ranges[] = {
        {"0-99", "bytes 0-99/1000", 0, 100},
        {"-100", "bytes 900-999/1000", 900, 100},
        {"900-5000", "bytes 900-999/1000", 900, 100},
        {"999-", "bytes 999-999/1000", 999, 1},
    };
    for (const auto& r : ranges) {
        a = Ask("/f.txt", std::string("Range: bytes=") + r.range + "\r\n");
        EXPECT_EQ(a.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << r.range;
        EXPECT_EQ(Header(a, "Content-Range"), r.content_range);
        EXPECT_EQ(Body(a), file.substr(r.from, r.length)) << r.range;
    }
    // Byte 1000 is the first one past the end. A reversed range and one that cannot be parsed get
    // the same 416, not the full file.
    for (const char* bad : {"1000-", "1500-1600", "5-1", "x"}) {
        a = Ask("/f.txt", std::string("Range: bytes=") + bad + "\r\n");
        EXPECT_EQ(a.rfind("HTTP/1.1 416 Not Satisfiable!\r\n", 0), 0u) << bad;
    }

    // Two ranges: a multipart body with its exact length.
    a = Ask("/f.txt", "Range: bytes=0-0,2-3\r\n");
    EXPECT_EQ(Header(a, "Content-Type"), "multipart/byteranges; boundary=tttttttt");
    EXPECT_EQ(Header(a, "Transfer-Encoding"), "(none)");
    // Byte 0 is "a" and bytes 2-3 are "cd". Each part opens with its own line break and boundary,
    // and Content-Length has to count these lines too, not just the three file bytes.
    const std::string expected = "\r\n--tttttttt\r\nContent-type: text/plain\r\nContent-range: bytes 0-0/1000\r\n\r\na"
                                 "\r\n--tttttttt\r\nContent-type: text/plain\r\nContent-range: bytes 2-3/1000\r\n\r\ncd"
                                 "\r\n--tttttttt--\r\n";
    EXPECT_EQ(Body(a), expected);
    EXPECT_EQ(Header(a, "Content-Length"), std::to_string(expected.size()));
}

// Larger than the piece that goes out with the head: the rest follows from
// where that piece ended.
TEST_F(Dispatch, FilesLongerThanTheFirstPiece)
{
    // Each block of 26 is shifted by one letter: byte 0 is A, byte 26 is (182 + 1) % 26 = 1, a B.
    // A plain repeating alphabet would hide an offset wrong by a multiple of 26.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += char('A' + (i * 7 + i / 26) % 26);
    Write("big.txt", big);
    std::string a = Ask("/big.txt");
    EXPECT_EQ(Header(a, "Content-Length"), "20000");
    EXPECT_EQ(Body(a), big);
    // Pairs of start and length, not start and end. 8000 with 400 runs across byte 8192 to 8399,
    // 8193 from the start is one byte more than 8192, and the first pair stops at 19998, one short
    // of the file's last byte.
    for (const auto& r : {std::make_pair(100, 19899), std::make_pair(8000, 400), std::make_pair(0, 8193)}) {
        // The last position in a Range header is inclusive, hence the minus one.
        const std::string range =
            "Range: bytes=" + std::to_string(r.first) + "-" + std::to_string(r.first + r.second - 1) + "\r\n";
        a = Ask("/big.txt", range);
        EXPECT_EQ(Header(a, "Content-Length"), std::to_string(r.second)) << range;
        EXPECT_EQ(Body(a), big.substr(size_t(r.first), size_t(r.second))) << range;
    }
}

TEST_F(Dispatch, CurlRanges)
{
    std::string out;
    if (std::system("curl --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh)";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f.txt";
    struct {
        const char* range;
        std::string body;
    } cases[] = {
        {"0-99", file.substr(0, 100)},
        {"-100", file.substr(900)},
        {"900-5000", file.substr(900)},
    };
    for (const auto& c : cases) {
        // Checks the ranges with an independent client; -sS hides the progress display but keeps
        // error messages.
        FILE* p = popen(("curl -sS -r " + std::string(c.range) + " " + url).c_str(), "r");
        ASSERT_TRUE(p);
        char buf[4096];
        out.clear();
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        // Zero means that curl itself accepted the answer, framing included.
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(out, c.body) << c.range;
    }
    // With -f curl exits with 22 for a status of 400 or above, here the 416. system returns a wait
    // status, so the exit code has to be extracted first.
    EXPECT_EQ(WEXITSTATUS(std::system(("curl -sS -f -r 1000- " + url + " > /dev/null 2>&1").c_str())), 22);
}

TEST_F(Dispatch, PathsTypesAndRedirects)
{
    // Climbing above the root is refused with 403, which is kept apart from the 404 for a name
    // that does not exist.
    EXPECT_EQ(Ask("/../etc/passwd").rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
    EXPECT_EQ(Ask("/missing").rfind("HTTP/1.1 404 Not Found!\r\n", 0), 0u);
    // A directory is never sent as a file.
    EXPECT_EQ(Ask("/sub").rfind("HTTP/1.1 404", 0), 0u);
    std::string a = Ask("/");
    EXPECT_EQ(a.rfind("HTTP/1.1 302 Found\r\n", 0), 0u);
    EXPECT_EQ(Header(a, "Location"), "/online.vrl");
    // A Location that began with two slashes would be read as another host, so the leading slashes
    // must be reduced to one.
    EXPECT_EQ(Header(Ask("//evil.example/"), "Location"), "/evil.example/online.vrl");
    // The query is not carried over into the redirect.
    EXPECT_EQ(Header(Ask("/sub/?x=1"), "Location"), "/sub/online.vrl");

    // The extension is matched without case.
    EXPECT_EQ(Header(Ask("/FILE.FLV"), "Content-Type"), "video/x-flv");
    a = Ask("/README");
    // Neither the name nor the content gives a type here, so the general binary one is sent, and
    // nosniff tells browsers not to guess.
    EXPECT_EQ(Header(a, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
    a = Ask("/pic");
    EXPECT_EQ(Header(a, "Content-Type"), "image/png");
    EXPECT_EQ(Header(a, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(WS_Response::FindMime("a.M3U8"), std::string("application/vnd.apple.mpegurl"));
    // The only dot is in the directory part, so the name has no extension.
    EXPECT_EQ(WS_Response::FindMime("a.b/c"), nullptr);
}

// Shows both outcomes a module can have: 0 means that it has answered, 1 passes the request on to
// the static file of the same name.
class PageModule : public IWebModule {
public:
    int CGI_Main(IRequest* request, IResponse* response) override
    {
        if (std::strcmp(request->GetRequestFile(), "/x.vrl") == 0)
            return 1;  // let the file be served
        response->OutputString("page ", 0);
        response->OutputString(request->GetRequestFile(), 0);
        return 0;
    }
    int CGI_Config(int, void*, int) override { return 0; }
};

TEST_F(Dispatch, ModulesAndCgiPrograms)
{
    PageModule pages;
    // Registered in lower case, yet it is also asked for b.VRL below.
    ASSERT_EQ(sap->AddModule("vrl", &pages), 0);
    // The module sees the URL as it came; it was mapped to <root>/a/b.VRL.
    EXPECT_EQ(Body(Ask("//a//b.VRL")), "page //a//b.VRL");
    EXPECT_EQ(Body(Ask("/x.vrl")), "static vrl");

    const std::string lib = std::string(T120_BINARY_DIR) + "/bin/libws_testmod.so";
    // A real copy inside the folder may run, while the link made next leads to the same library
    // outside it and is answered with 404.
    ASSERT_EQ(std::system(("cp '" + lib + "' '" + root + "/cgi/prog.so'").c_str()), 0);
    ASSERT_EQ(symlink(lib.c_str(), (root + "/cgi/outside.so").c_str()), 0);
    // The library returns 5 here, and its output is still delivered.
    EXPECT_EQ(Body(Ask("/cgi/prog.so")), "cgi ran");
    // The folder itself is refused with 403, with or without the slash, while a missing program
    // inside it gives 404.
    EXPECT_EQ(Ask("/cgi/").rfind("HTTP/1.1 403", 0), 0u);
    EXPECT_EQ(Ask("/cgi").rfind("HTTP/1.1 403", 0), 0u);
    // A link out of the directory, and a name that only starts like it.
    EXPECT_EQ(Ask("/cgi/outside.so").rfind("HTTP/1.1 404", 0), 0u);
    // Shares the first letters of the folder's name but is not inside it, so it is sent as a plain
    // file.
    EXPECT_EQ(Body(Ask("/cgifile.so")), "not a program");
    EXPECT_EQ(Ask("/cgi/none.so").rfind("HTTP/1.1 404", 0), 0u);
    // The module object outlives the provider.
    Stop();
}

} // namespace
