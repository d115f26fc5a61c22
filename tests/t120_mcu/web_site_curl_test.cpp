// The page, log and client program modules and uploads behind the real web
// server, driven by curl.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "free_port.h"
#include "TCodec.h"
#include "TInI.h"
#include "WS_Interface.h"
#include "WebModule.h"
#include "NS_Interface.h"
#include "base/test_util.h"
#include "t120_mcu/page_util.h"

using t120test::ReadFile;
using t120test::FreePort;
using t120test::TempDir;

namespace {

// Drives a real web server, loaded from its shared library, with curl, headless Chromium and a raw
// socket, and checks the bytes that come back. The fixture starts a provider on a loopback port
// over a temporary document root and registers page modules by URL suffix; tests put files there,
// send requests through Shell and search the joined headers, body and error output. Login rights
// come from a table of callbacks set apart from the provider, so a test picks them before its
// requests and TearDown clears them. The provider is destroyed while the modules it was given
// still exist.
int Shell(const std::string& command, std::string* output)
{
    output->clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    // Appends by count, not as a C string, so zero bytes in a binary body survive for the
    // comparison in ModuleTable.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    const int status = pclose(p);
    // A command ended by a signal has no exit status and gives -1, which no caller accepts as a
    // result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stores the parts of a POST under upload/ and answers with the result.
class UploadModule : public WebModule {
public:
    std::string dir;
    // The status r and the stored count travel in the body, as in "r=0 n=5", so that a test can
    // read them from curl's output; the module itself returns 0 whatever r is.
    int CGI_Main(IRequest* request, IResponse* response) override
    {
        // The null pointer ends the list.
        static const char* const allowed[] = {"f0", "f4095", "f4096", "f4097", nullptr};
        UFX ufx;
        ufx.SetTargetDir(dir.c_str());
        ufx.SetAllowedNames(allowed);
        const int r = ufx.CGI_Main(request, response);
        const std::string text = "r=" + std::to_string(r) + " n=" + std::to_string(ufx.GetStoredCount());
        response->Output(text.data(), int(text.size()));
        return 0;
    }
};


bool NotGuest(IRequest*)
{
    return false;
}
bool NoRights(IRequest*, uint32_t)
{
    return false;
}
// ModuleTable sets no login table and gets 403 for a log URL with t=1; a table holding this
// function gets the file.
bool AllRights(IRequest*, uint32_t)
{
    return true;
}
void NoLogout(IRequest*, IResponse*) {}

class WebSite : public testing::Test {
protected:
    void SetUp() override
    {
        std::string out;
        if (Shell("curl --version", &out) != 0)
            GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh)";
        // RTLD_NOW makes an unresolved symbol fail here, where dlerror can name it, and not at
        // some first call in the middle of a test.
        lib = dlopen((std::string(T120_BINARY_DIR) + "/bin/libwebsrv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto create = reinterpret_cast<int (*)(WS_Prvoider_SAP**, WS_Prvoider_Sink*)>(dlsym(lib, "WS_CreateProvider"));
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(create(&sap, nullptr), 0);
        ASSERT_FALSE(dir.path().empty());
        const std::string root = dir.path() + "/doc";
        ASSERT_EQ(Shell("mkdir -p " + root + "/upload", &out), 0);
        // The length passed counts the terminating zero.
        ASSERT_EQ(sap->SetOption(WS_OPT_DOCUMENT_ROOT, root.c_str(), int(root.size() + 1)), 0);
        upload.dir = root + "/upload";
        // The server gets plain pointers to fixture members. They stay valid because the fixture
        // object is destroyed after TearDown has destroyed the provider.
        ASSERT_EQ(sap->AddModule("vrl", &vrl), 0);
        ASSERT_EQ(sap->AddModule("log", &log), 0);
        ASSERT_EQ(sap->AddModule("swf", &swf), 0);
        ASSERT_EQ(sap->AddModule("up", &upload), 0);
        port = FreePort();
        ASSERT_EQ(sap->Listen("127.0.0.1", port, 0, 0), 0);
        docRoot = root;
    }
    // Also runs after a skipped or failed SetUp, so sap may still be null here.
    void TearDown() override
    {
        WP_SetLoginCalls(nullptr);
        if (sap)
            sap->Destroy();
        // The library stays loaded: its threads are gone, its code may still
        // be referenced by exit handlers.
    }
    // The single quotes are part of the result: they stop the shell from splitting the command at
    // & or treating ? as a pattern. A path must therefore contain no single quote.
    std::string Url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(port) + path + "'"; }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // request asks for it.
    void Put(const std::string& name, const std::string& data) { std::ofstream(docRoot + "/" + name, std::ios::binary) << data; }

    void* lib = nullptr;
    WS_Prvoider_SAP* sap = nullptr;
    unsigned port = 0;
    TempDir dir;
    std::string docRoot;
    WebModule_vrl vrl;
    WebModule_log log;
    WebModule_swf swf;
    UploadModule upload;
    // Rights and logout as without a login module; uploads for everyone.
    const WP_LoginCalls login{NoRights, NotGuest, NoLogout};
};

TEST_F(WebSite, ModuleTable)
{
    Put("index.vrl", "<p><?&name?></p>");
    Put("p.log", "static log");
    // The pattern runs through the whole byte range and includes a zero: at i = 59 the value is
    // 768, which is 0 in a byte. A body handled as a C string would be cut there.
    std::string body(100, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 13 + 1);
    std::vector<uint8_t> bytes(12 + body.size());
    std::memcpy(bytes.data() + 12, body.data(), body.size());
    TEncryptedFileHeader h;
    // The data behind the 12 header bytes is encrypted in place, and the header can be encoded
    // only once the checksum is known. The file has 112 bytes, the answer must have 100.
    h.checksum = uint32_t(TEncryptBuffer(bytes.data() + 12, uint32_t(body.size()), 0, uint32_t(body.size())));
    h.Encode(bytes.data());
    Put("c.swf", std::string(bytes.begin(), bytes.end()));

    std::string out;
    struct {
        std::string args;
        // Each string must occur somewhere in the headers or body, in any order. The first case
        // shows the parameter being decoded to <b> and then escaped for HTML.
        std::vector<std::string> expect;
    } cases[] = {
        {"-i " + Url("/index.vrl?name=%3Cb%3E"), {"200", "text/html; charset=UTF-8", "<p>&lt;b&gt;</p>"}},
        {"-i " + Url("/0.VRL"), {"403"}},
        {"-i " + Url("/5.vrl"), {"302", "Location: /login.vrl"}},
        {"-i " + Url("/6.vrl"), {"200", "\r\n\r\nOK"}},
        {"-i " + Url("/p.log"), {"200", "static log"}},
        {"-i " + Url("/p.log?t=1"), {"403", "No permission!"}},
        {"-i " + Url("/c.swf"), {"Content-Length: 100", "application/x-shockwave-flash"}},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(Shell("curl -sS --max-time 20 " + c.args, &out), 0) << out;
        for (const std::string& e : c.expect)
            EXPECT_NE(out.find(e), std::string::npos) << c.args << " lacks " << e << ":\n" << out;
    }
    // Without -i the output is the body alone, so it can be compared byte for byte.
    ASSERT_EQ(Shell("curl -sS --max-time 20 " + Url("/c.swf"), &out), 0);
    EXPECT_EQ(out, body);
}

TEST_F(WebSite, LogFilesForAdministrators)
{
    const WP_LoginCalls admin{AllRights, NotGuest, NoLogout};
    WP_SetLoginCalls(&admin);
    std::string out;
    ASSERT_EQ(Shell("mkdir -p " + dir.path() + "/logs", &out), 0);
    dir.Write("logs/2026.log", "0123456789abcdef");
    // The folder lies beside the document root, not under it, so the file can't be reached as a
    // static page.
    log.SetLogDir((dir.path() + "/logs").c_str());
    // Both ends of the range count: bytes 4 to 7 of the file are "4567", the last four characters
    // of the output.
    ASSERT_EQ(Shell("curl -sS --max-time 20 -i -r 4-7 " + Url("/2026.log?t=1"), &out), 0);
    EXPECT_NE(out.find("206"), std::string::npos) << out;
    EXPECT_NE(out.find("text/plain"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "4567") << out;
    // Seen from the log folder, ../logs/2026.log is the very file just read, so the name exists on
    // disk and must still give 404.
    ASSERT_EQ(Shell("curl -sS --max-time 20 -i " + Url("/%2e%2e/logs/2026.log?t=1"), &out), 0);
    EXPECT_NE(out.find("404"), std::string::npos) << out;
    // Without a provider the status page is empty, but not refused.
    ASSERT_EQ(Shell("curl -sS --max-time 20 -i " + Url("/0.vrl"), &out), 0);
    // rfind with position 0 tests for a prefix; "20" lets both 200 and 204 pass.
    EXPECT_EQ(out.rfind("HTTP/1.1 20", 0), 0u) << out;
}

TEST_F(WebSite, CurlUploads)
{
    WP_SetLoginCalls(&login);
    std::string out;
    std::string form;
    std::vector<std::pair<std::string, std::string>> files;
    // An empty file and sizes just below, at and just above 4096 bytes, where an error in block
    // handling would show.
    for (size_t size : {size_t(0), size_t(4095), size_t(4096), size_t(4097)}) {
        std::string data(size, '\0');
        // The size shifts the pattern, so the files differ from their first byte: 0xFF for 4095,
        // 0x00 for 4096 and 0x01 for 4097. Contents stored under the wrong name would be noticed.
        for (size_t i = 0; i < size; ++i)
            data[i] = char((i * 31 + size) & 0xFF);
        const std::string name = "f" + std::to_string(size);
        const std::string path = dir.Write(name + ".src", data);
        files.emplace_back(name, path);
        form += " -F '" + name + "=@" + path + "'";
    }
    // The explicit length of 8 takes exactly the PNG signature; the filler makes the file 9008
    // bytes long.
    const std::string png = dir.Write("pic.src", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(9000, 'q'));
    form += " -F 'pic.png=@" + png + "'";
    // This part and the next send the same picture that is accepted as pic.png, so only their
    // names can be the reason they are not stored.
    form += " -F '../x=@" + png + "'";
    form += " -F 'page.vrl=@" + png + "'";
    form += " -F 'note=plain'";
    ASSERT_EQ(Shell("curl -sS --max-time 20" + form + " " + Url("/a.up"), &out), 0) << out;
    // Five of the eight parts count: the four f files, the empty one included, and pic.png.
    EXPECT_EQ(out, "r=0 n=5");
    for (const auto& f : files) {
        std::string cmp;
        EXPECT_EQ(Shell("cmp " + f.second + " " + docRoot + "/upload/" + f.first, &cmp), 0) << cmp;
    }
    EXPECT_EQ(ReadFile(docRoot + "/upload/pic.png"), ReadFile(png));
    // test exits with 1 when neither file exists, and with 0 as soon as one does. Relative to
    // upload/, ../x would have landed in the document root.
    EXPECT_EQ(Shell("test -e " + docRoot + "/x -o -e " + docRoot + "/upload/page.vrl", &out), 1);
}

// The default site renders in a browser without console errors (a missing
// stylesheet or a script fault would log one).
TEST_F(WebSite, DefaultSiteInChromium)
{
    std::string out;
    if (Shell("chromium --version", &out) != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    // The trailing /. copies the contents of the folder, so the pages land directly in the
    // document root.
    ASSERT_EQ(Shell("cp -r " + std::string(T120_SOURCE_DIR) + "/t120_mcu/webpage/site/. " + docRoot, &out), 0) << out;
    const std::string shots = std::string(T120_BINARY_DIR) + "/screenshots";
    ASSERT_EQ(Shell("mkdir -p " + shots, &out), 0);
    for (const char* page : {"login", "index"}) {
        SCOPED_TRACE(page);
        const std::string shot = shots + "/" + page + ".png";
        // A picture left by an earlier run would otherwise satisfy the size check below.
        std::remove(shot.c_str());
        // Console messages go to stderr, which Shell joins to the output, so the search for
        // :CONSOLE can find them. If the browser hangs, timeout ends it with a nonzero status.
        const std::string command = "timeout 120 chromium --headless --no-sandbox --disable-gpu "
                                    "--enable-logging=stderr --v=0 --window-size=1024,700 --user-data-dir=" +
                                    dir.path() + "/chrome --screenshot=" + shot + " " +
                                    Url("/" + std::string(page) + ".vrl?reason=1");
        EXPECT_EQ(Shell(command, &out), 0) << out;
        EXPECT_EQ(out.find(":CONSOLE"), std::string::npos) << out;
        EXPECT_GT(ReadFile(shot).size(), 1000u) << out;
    }
    ASSERT_EQ(Shell("curl -sS --max-time 20 " + Url("/login.vrl?reason=4"), &out), 0);
    EXPECT_NE(out.find("Unknown user or wrong password."), std::string::npos) << out;
    // The message for the reason must replace the usual prompt, not appear next to it.
    EXPECT_EQ(out.find("Please sign in"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("<!DOCTYPE html>", 0), 0u) << out;
    ASSERT_EQ(Shell("curl -sS --max-time 20 " + Url("/index.vrl"), &out), 0);
    EXPECT_NE(out.find("No conference is running."), std::string::npos) << out;
}

// Takes the channel of an upgraded connection and closes it.
class ClosingSink : public NS_Channel_Sink {
public:
    void OnChannelSinkChanged(NS_Channel_SAP* c, int action) override
    {
        std::lock_guard<std::mutex> g(m);
        if (action == NS_SINK_CHANGED_NEW_OWNER)
            held.push_back(c);
    }
    void OnChannelReadable() override {}
    void OnChannelWritable() override {}
    void OnChannelTimer(uint32_t, uint32_t) override {}
    void OnChannelClosed(int) override { Drop(); }
    // The sink lives on the test's stack, so reference counts do not decide its lifetime.
    void AddRef() override {}
    void ReleaseRef() override {}
    // Clearing the list keeps a channel from being destroyed twice; with nothing held the call
    // does nothing, so it may be repeated freely.
    void Drop()
    {
        std::lock_guard<std::mutex> g(m);
        for (NS_Channel_SAP* c : held)
            c->Destroy();
        held.clear();
    }

private:
    std::mutex m;
    std::vector<NS_Channel_SAP*> held;
};

// The head of the answer to a WebSocket upgrade of path.
std::string Upgrade(unsigned port, const std::string& path)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A silent server makes recv fail after 20 seconds, which ends the loop below; the head is
    // then returned as far as it came.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char c;
            // Reading single bytes stops exactly at the blank line and takes nothing that follows
            // the head.
            while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                head += c;
        }
    }
    close(fd);
    return head;
}

TEST_F(WebSite, WebSocketHandOver)
{
    t120test::FakeGcc gcc;
    ClosingSink sink;
    gcc.onHandOver = [&](IWebTransport* t) { t->TakeOverChannel(&sink); };
    WebModule_ws ws;
    ws.SetGCC(&gcc);
    ASSERT_EQ(sap->AddModule("ws", &ws), 0);
    struct {
        const char* path;
        // The requests differ only in their path, so the path alone decides whether the answer
        // names a protocol.
        bool protocol;
    } cases[] = {{"/room.ws", true}, {"/0.ws", false}, {"/10.ws", true}};
    for (const auto& c : cases) {
        const std::string head = Upgrade(port, c.path);
        EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << c.path << ":\n" << head;
        EXPECT_EQ(head.find("Sec-WebSocket-Protocol: vrl") != std::string::npos, c.protocol) << c.path << ":\n" << head;
        EXPECT_EQ(gcc.flag, 0) << c.path;
        sink.Drop();
    }
    // ws, sink and gcc are locals and gone before TearDown, so the provider has to end here; the
    // null pointer keeps TearDown from destroying it again.
    sap->Destroy();
    sap = nullptr;
    sink.Drop();
}

} // namespace
