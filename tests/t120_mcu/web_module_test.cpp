// The web modules: the page module's fixed paths, access-log files, the
// WebSocket hand-over, client program files, and multipart uploads read
// through the 4096-byte window and stored by UFX.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "GCC_Interface.h"
#include "TCodec.h"
#include "TInI.h"
#include "WP_Main.h"
#include "WebModule.h"
#include "base/test_util.h"
#include "t120_mcu/page_util.h"

using t120test::FakeGcc;
using t120test::FakeRequest;
using t120test::FakeResponse;
using t120test::FakeTransport;
using t120test::ReadFile;
using t120test::TempDir;

namespace {


// Runs the web modules in-process on fake requests, responses and transports, and compares what
// CGI_Main returns with what it left in the response. Rights come from the session's user and flag
// values, so each test sets those first. For uploads, Multipart builds a body, Upload wraps it in
// a request whose transport hands it out in chunks, and the module cuts it into pieces for
// OnBlockData. Recorder keeps those pieces for comparison, while UFX stores them as files in a
// temporary directory.
TEST(WebModuleConfig, OptionWordIsZero)
{
    WebModule_vrl m;
    // Starts nonzero, so the 0 read afterwards must have been written by the call.
    int32_t word = 77;
    EXPECT_EQ(m.CGI_Config(WS_MODULE_OPTIONS, &word, sizeof word), 0);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(m.CGI_Config(WS_MODULE_REGISTER, nullptr, 0), 0);
}

TEST(PageModule, FixedPaths)
{
    FakeGcc gcc;
    WebModule_vrl m;
    m.SetGCC(&gcc);
    // In hex the two flags are 0x2ffffff and 0xffffff, so bit 0x2000000 alone decides who sees
    // page 0. A session without a flag is refused as well. Paths match in any letter case, and the
    // conference name comes out HTML-escaped.
    struct {
        const char* path;
        const char* flag;
        const char* body;
        int code;
    } cases[] = {
        {"/0.VRL", "50331647", "conference count(1)<br>&lt;script&gt;x&lt;/script&gt; at 0x? id 0x10<br>", 200},
        {"/0.vrl", "16777215", "No permission!", 403},
        {"/0.vrl", nullptr, "No permission!", 403},
        {"/6.vrl", nullptr, "OK", 200},
        {"/7.vrl", nullptr, "", 200},
        {"/8.Vrl", nullptr, "", 200},
    };
    for (const auto& c : cases) {
        FakeRequest req;
        FakeResponse resp;
        req.url = c.path;
        if (c.flag)
            req.session["flag"] = c.flag;
        // The counter is global and goes on across tests, so only its growth is checked. Refused
        // requests are counted too.
        const uint32_t before = _page_access_count.load();
        EXPECT_EQ(m.CGI_Main(&req, &resp), 0) << c.path;
        EXPECT_EQ(_page_access_count.load(), before + 1);
        EXPECT_EQ(resp.body, c.body) << c.path;
        EXPECT_EQ(resp.code, c.code) << c.path;
    }
}

TEST(PageModule, LogoutRedirectsAndOtherPathsAreTemplates)
{
    WebModule_vrl m;
    FakeRequest req;
    FakeResponse resp;
    req.url = "/5.vrl";
    req.session = {{"user", "bob"}, {"flag", "1"}};
    EXPECT_EQ(m.CGI_Main(&req, &resp), 0);
    EXPECT_EQ(resp.redirect, "/login.vrl");
    EXPECT_EQ(resp.session["user"], "");
    EXPECT_EQ(resp.session["flag"], "");

    TempDir dir;
    // A path that is not one of the fixed pages is read from the request's root and run as a
    // template, which here replaces the tag by "0".
    dir.Write("page.vrl", "<?#ServerType?>");
    FakeRequest page;
    FakeResponse out;
    page.root = dir.path();
    page.url = "/page.vrl";
    EXPECT_EQ(m.CGI_Main(&page, &out), 0);
    EXPECT_EQ(out.body, "0");
    EXPECT_EQ(out.contentType, "text/html; charset=UTF-8");
}

TEST(LogModule, RightsAndPaths)
{
    WebModule_log m;
    // No such directory is needed, because the fake response only records the path it is told to
    // send.
    m.SetLogDir("/var/t120log");
    // Without the t parameter the module returns 1 and sends nothing, whatever the rights. With it
    // the return is 0 even for a refusal, and the code tells 403 for missing rights from 404 for a
    // bad path. Names are percent-decoded before they are judged: "%2F" becomes a plain
    // subdirectory, while encoded dots that climb and an encoded zero byte are refused.
    struct {
        const char* path;
        bool t;
        const char* flag;
        int result;
        int code;
        const char* sent;
    } cases[] = {
        {"/2026-12-26.log", false, "16777215", 1, 200, ""},
        {"/2026-12-26.log", true, "1", 0, 403, ""},
        {"/2026-12-26.log", true, "16777215", 0, 200, "/var/t120log/2026-12-26.log"},
        {"/a%2Fb.log", true, "16777215", 0, 200, "/var/t120log/a/b.log"},
        {"/%2e%2e/etc/passwd.log", true, "16777215", 0, 404, ""},
        {"/x/%2E%2E%2Fy.log", true, "16777215", 0, 404, ""},
        {"/a%00b.log", true, "16777215", 0, 404, ""},
    };
    for (const auto& c : cases) {
        FakeRequest req;
        FakeResponse resp;
        req.url = c.path;
        // The value is empty because the presence of the parameter is enough.
        if (c.t)
            req.params["t"] = "";
        req.session["flag"] = c.flag;
        EXPECT_EQ(m.CGI_Main(&req, &resp), c.result) << c.path;
        EXPECT_EQ(resp.code, c.code) << c.path;
        EXPECT_EQ(resp.sentFile, c.sent) << c.path;
        if (*c.sent) {
            EXPECT_EQ(resp.contentType, "text/plain");
        }
    }
}

TEST(WsModule, OnlyZeroWsCarriesTheRights)
{
    FakeGcc gcc;
    WebModule_ws m;
    m.SetGCC(&gcc);
    FakeTransport t;
    // The whole last path segment has to be "0.ws", in any letter case, for the session's flag 5
    // to be passed on. "/10.ws" and "/x0.ws" merely end that way and get flag 0. The protocol
    // header is set for those other paths only.
    struct {
        const char* path;
        int flag;
        bool protocol;
    } cases[] = {
        {"/0.ws", 5, false}, {"/room.ws", 0, true}, {"/10.ws", 0, true}, {"/a/0.WS", 5, false}, {"/x0.ws", 0, true},
    };
    for (const auto& c : cases) {
        FakeRequest req;
        FakeResponse resp;
        req.url = c.path;
        req.transport = &t;
        req.session["flag"] = "5";
        EXPECT_EQ(m.CGI_Main(&req, &resp), 0);
        EXPECT_EQ(gcc.flag, c.flag) << c.path;
        // The inner cast matters: a base class pointer may differ in address from the object, and
        // the module handed over the interface pointer as void.
        EXPECT_EQ(gcc.transport, static_cast<void*>(static_cast<IWebTransport*>(&t)));
        EXPECT_EQ(resp.headers.count("Sec-WebSocket-Protocol"), c.protocol ? 1u : 0u) << c.path;
    }
}

TEST(SwfModule, PlainAndEnciphered)
{
    TempDir dir;
    std::string body(100, '\0');
    // Multiplying by 7 runs through values far outside plain text, zero and high bytes included.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = char(i * 7);
    std::vector<uint8_t> bytes(TEncryptedFileHeader::kSize + body.size());
    std::memcpy(bytes.data() + 12, body.data(), body.size());
    TEncryptedFileHeader h;
    // The checksum for the header is the return value of this call, so the header can only be
    // encoded afterwards.
    h.checksum = uint32_t(TEncryptBuffer(bytes.data() + 12, uint32_t(body.size()), 0, uint32_t(body.size())));
    h.Encode(bytes.data());
    dir.Write("c.swf", std::string(bytes.begin(), bytes.end()));
    dir.Write("p.swf", "hello");
    std::string big(20000, 'z');
    dir.Write("big.swf", big);
    WebModule_swf m;
    // For the enciphered file the length is 100, the size of the content without its header. A
    // missing file still gets the content type, but no body and no length.
    struct {
        const char* url;
        std::string body;
        const char* length;
    } cases[] = {
        {"/c.swf", body, "100"}, {"/p.swf", "hello", "5"}, {"/big.swf", big, "20000"}, {"/none.swf", "", nullptr},
    };
    for (const auto& c : cases) {
        FakeRequest req;
        FakeResponse resp;
        req.root = dir.path();
        req.url = c.url;
        EXPECT_EQ(m.CGI_Main(&req, &resp), 0);
        EXPECT_EQ(resp.contentType, "application/x-shockwave-flash");
        EXPECT_EQ(resp.body, c.body) << c.url;
        if (c.length)
            EXPECT_EQ(resp.headers["Content-Length"], c.length) << c.url;
        else
            EXPECT_EQ(resp.headers.count("Content-Length"), 0u);
    }
}

// ---- uploads ----

struct Part {
    std::string name, filename, data;
};

// The line break after each data block belongs to the delimiter that follows, so a reader must not
// count it as data. A part without a filename is written as a plain form field.
std::string Multipart(const std::string& boundary, const std::vector<Part>& parts, bool close = true)
{
    std::string s;
    for (const Part& p : parts) {
        s += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty())
            s += "; filename=\"" + p.filename + "\"";
        s += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
    }
    if (close)
        s += "--" + boundary + "--\r\n";
    return s;
}

// Records every piece handed on.
class Recorder : public WebModule_ufx {
public:
    struct Piece {
        std::string name, filename, data;
        int first, last;
    };
    std::vector<Piece> pieces;
    int OnBlockData(const TString& name, const TString& filename, void* data, int size, int first,
                    int last) override
    {
        // Copies the bytes, since the pieces are compared long after the call, and turns null name
        // pointers into empty strings.
        pieces.push_back({name.Data() ? name.Data() : "", filename.Data() ? filename.Data() : "",
                          std::string(static_cast<char*>(data), size_t(size)), first, last});
        return 0;
    }
    // The parts reassembled, checking first/last marks.
    std::vector<Part> Parts() const
    {
        std::vector<Part> out;
        for (const Piece& p : pieces) {
            if (p.first)
                out.push_back({p.name, p.filename, ""});
            // A piece before any first mark is an error. EXPECT does not stop the function, so the
            // test below keeps back() from being called on an empty vector.
            EXPECT_FALSE(out.empty());
            if (!out.empty())
                out.back().data += p.data;
        }
        return out;
    }
};

// The request points at the transport inside the same object, so an Upload must not be copied or
// moved. A given length replaces the real one, which lets a test announce more than it sends. The
// default session is a logged-in user who may upload.
struct Upload {
    FakeRequest req;
    FakeResponse resp;
    FakeTransport transport;
    Upload(const std::string& type, const std::string& body, size_t chunk, const char* length = nullptr)
    {
        req.headers["Content-Type"] = type;
        req.headers["Content-Length"] = length ? length : std::to_string(body.size());
        transport.body = body;
        transport.chunk = chunk;
        req.transport = &transport;
        req.session = {{"user", "bob"}, {"flag", "1"}};
    }
};

TEST(Multipart, SizesAndStraddles)
{
    const std::string boundary = "----b0undary";
    // The sizes sit just below, at and just above the 4096-byte window, with an empty part and one
    // that needs several windows.
    for (size_t size : {size_t(0), size_t(4095), size_t(4096), size_t(4097), size_t(10000)}) {
        std::string data(size, 'a');
        for (size_t i = 0; i < size; ++i)
            data[i] = char('a' + i % 23);
        // A data byte that starts like the delimiter.
        if (size > 50)
            data[40] = '\r';
        const std::vector<Part> parts = {{"f1", "a.bin", data}, {"field", "", "v"}, {"f2", "b.bin", data + "x"}};
        const std::string body = Multipart(boundary, parts);
        // One byte at a time splits each delimiter and header at every position. The largest chunk
        // offers the whole body in one read.
        for (size_t chunk : {size_t(1), size_t(7), size_t(4096), body.size()}) {
            SCOPED_TRACE(std::to_string(size) + "/" + std::to_string(chunk));
            Upload u("multipart/form-data; boundary=" + boundary, body, chunk);
            Recorder r;
            EXPECT_EQ(r.CGI_Main(&u.req, &u.resp), 0);
            const std::vector<Part> got = r.Parts();
            ASSERT_EQ(got.size(), parts.size());
            for (size_t i = 0; i < parts.size(); ++i) {
                EXPECT_EQ(got[i].name, parts[i].name);
                EXPECT_EQ(got[i].filename, parts[i].filename);
                EXPECT_EQ(got[i].data, parts[i].data);
            }
            EXPECT_EQ(r.pieces.back().last, 1);
            // The body has to be read to its end, closing delimiter included.
            EXPECT_EQ(u.transport.offset, body.size());
        }
    }
}

TEST(Multipart, Refusals)
{
    const std::string body = Multipart("xyz", {{"f", "a", "data"}});
    const std::string fullLength = std::to_string(body.size());
    // A result of 1 means that the request is no usable multipart form, and -1 that the body is
    // broken. The closing "--xyz--" with its line break is 9 characters, so the cut bodies lack
    // exactly that, once with the full length announced and once with the shorter one. 5000 header
    // bytes without an end do not fit the 4096-byte window. Text after the closing delimiter is
    // accepted.
    struct {
        const char* type;
        std::string body;
        const char* length;
        int result;
    } cases[] = {
        {"text/plain", body, nullptr, 1},
        {"multipart/form-data", body, nullptr, 1},
        {"multipart/form-data; boundary=\"xyz\"", body, nullptr, 0},
        {"Multipart/Form-Data;  Boundary = xyz ; charset=x", body, nullptr, 0},
        {"multipart/form-data; boundary=xyz", body.substr(0, body.size() - 9), fullLength.c_str(), -1},
        {"multipart/form-data; boundary=xyz", body.substr(0, body.size() - 9), nullptr, -1},
        {"multipart/form-data; boundary=xyz", "--xyz\r\n" + std::string(5000, 'h'), nullptr, -1},
        {"multipart/form-data; boundary=xyz", "--xyz--\r\nepilogue", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        Upload u(c.type, c.body, 100, c.length);
        Recorder r;
        EXPECT_EQ(r.CGI_Main(&u.req, &u.resp), c.result);
    }
    // The announced length alone is enough for refusal, and the offset of 0 shows that nothing was
    // read first.
    Upload big("multipart/form-data; boundary=xyz", body, 100, "9000000");
    Recorder r;
    EXPECT_EQ(r.CGI_Main(&big.req, &big.resp), -1);
    EXPECT_EQ(big.transport.offset, 0u);
}

// Temporary upload files left in dir.
int Leftovers(const std::string& dir)
{
    int n = 0;
    // A directory that cannot be opened counts as having no leftovers.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strstr(e->d_name, ".part"))
                ++n;
        closedir(d);
    }
    return n;
}

TEST(Ufx, StoresOnlyAllowedNamesAndImages)
{
    TempDir dir;
    // The PNG is 5008 bytes and needs more than one window, while the GIF is 6 + 4090 = 4096
    // bytes, exactly one.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, 'p');
    const std::string gif = "GIF89a" + std::string(4090, 'g');
    // The part's name, not its filename, becomes the name on disk. Images are judged by content as
    // well, so "fake.png" is dropped despite its ending.
    const std::vector<Part> parts = {
        {"logo.png", "x.png", png},      {"fake.png", "y.png", "<script>"}, {"pic.gif", "z", gif},
        {"../ufx_climb_probe", "a", "climb"},          {"page.vrl", "p", "<?x?>"},        {"index.html", "i", "<b>"},
        {"skin.css", "s", "body{}"},     {"plain", "", "form field"},
    };
    // The list ends with a null pointer. It is what lets "skin.css" through, while "index.html"
    // and "page.vrl" are not on it.
    const char* const allowed[] = {"skin.css", nullptr};
    const std::string body = Multipart("BB", parts);
    Upload u("multipart/form-data; boundary=BB", body, 1000);
    UFX ufx;
    ufx.SetTargetDir(dir.path().c_str());
    ufx.SetAllowedNames(allowed);
    // Refused parts are skipped without failing the upload, so the result is 0 and the stored
    // count is 3.
    EXPECT_EQ(ufx.CGI_Main(&u.req, &u.resp), 0);
    EXPECT_EQ(ufx.GetStoredCount(), 3u);
    EXPECT_EQ(ReadFile(dir.File("logo.png")), png);
    EXPECT_EQ(ReadFile(dir.File("pic.gif")), gif);
    EXPECT_EQ(ReadFile(dir.File("skin.css")), "body{}");
    struct stat st;
    for (const char* name : {"fake.png", "page.vrl", "index.html", "plain"})
        EXPECT_NE(stat(dir.File(name).c_str(), &st), 0) << name;
    // Looks one level above the target directory, where the name with "../" would have landed.
    EXPECT_NE(stat((dir.path() + "/../ufx_climb_probe").c_str(), &st), 0);
    EXPECT_EQ(Leftovers(dir.path()), 0);
}

TEST(Ufx, GuestsCannotUploadAndCutPartsAreDropped)
{
    TempDir dir;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
    const std::string body = Multipart("BB", {{"a.png", "a.png", png}});
    Upload guest("multipart/form-data; boundary=BB", body, 1000);
    // Replaces the whole session, so there is no user and the flag is 0. The upload must then fail
    // before the transport is read.
    guest.req.session = {{"flag", "0"}};
    UFX ufx;
    ufx.SetTargetDir(dir.path().c_str());
    EXPECT_EQ(ufx.CGI_Main(&guest.req, &guest.resp), -1);
    EXPECT_EQ(guest.transport.offset, 0u);

    // The closing delimiter with the line break before it is 10 characters, so cutting 12 also
    // removes the last two data bytes. The image signature is intact, and only the missing end can
    // cause the failure.
    const std::string cut = body.substr(0, body.size() - 12);
    Upload u("multipart/form-data; boundary=BB", cut, 1000);
    UFX ufx2;
    ufx2.SetTargetDir(dir.path().c_str());
    EXPECT_EQ(ufx2.CGI_Main(&u.req, &u.resp), -1);
    struct stat st;
    EXPECT_NE(stat(dir.File("a.png").c_str(), &st), 0);
    // A part that never ends must leave neither the finished file nor its temporary ".part" file.
    EXPECT_EQ(Leftovers(dir.path()), 0);
}

} // namespace
