/*
 * Answers web requests for status and control pages, log files, WebSocket connections, client
 * program files and multipart uploads, with one CGI_Main for each kind. Rights questions go
 * through a replaceable table of login calls, whose default reads the session values "user" and
 * "flag". Uploads work in two layers: WebModule_ufx parses the body in a fixed window and passes
 * the pieces to OnBlockData, and UFX writes them to a temporary file that gets its final name once
 * the part is complete. The login table pointer and the upload counter are atomics shared between
 * requests.
 */
#include "WebModule.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "GCC_Interface.h"
#include "TCodec.h"
#include "TDebug.h"
#include "TInI.h"
#include "TPlatform.h"
#include "WP_Main.h"

namespace {

bool DefaultHasFlag(IRequest* request, uint32_t mask)
{
    const char* flag = request ? request->GetSession("flag") : nullptr;
    if (!flag)
        return false;
    const uint32_t value = uint32_t(std::strtoul(flag, nullptr, 10));
    // All bits of mask have to be present: mask 6 passes with flag 14 but not with flag 4.
    return (value & mask) == mask;
}

bool DefaultIsGuest(IRequest* request)
{
    const char* user = request ? request->GetSession("user") : nullptr;
    const char* flag = request ? request->GetSession("flag") : nullptr;
    // A user whose flag is "0" counts as a guest even when logged in, so UFX refuses uploads from
    // such a session under the default calls.
    return !user || !*user || !flag || !std::strcmp(flag, "0");
}

void DefaultLogout(IRequest*, IResponse* response)
{
    response->SetSession("user", nullptr);
    response->SetSession("flag", nullptr);
}

const WP_LoginCalls kDefaultLogin = {DefaultHasFlag, DefaultIsGuest, DefaultLogout};
std::atomic<const WP_LoginCalls*> loginCalls{&kDefaultLogin};

// A hexadecimal run of more than 8 digits after "0x" is a pointer value.
std::string HidePointers(const char* line)
{
    std::string out;
    for (const char* p = line; *p;) {
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            const char* q = p + 2;
            while (std::isxdigit(static_cast<unsigned char>(*q)))
                ++q;
            // q - p - 2 is the number of digits: 0x7f12ab34cd has ten and becomes "0x?", while
            // 0x1F and other values of up to eight digits stay readable.
            if (q - p - 2 > 8) {
                out += "0x?";
                p = q;
                continue;
            }
        }
        out += *p++;
    }
    return out;
}

// Travels through the provider's dump as the context of StatusLine. failed latches the first
// output error, because the callback returns nothing and cannot stop the dump; later lines are
// then skipped.
struct StatusPage {
    IResponse* response;
    bool failed;
};

void StatusLine(const char* line, void* context)
{
    StatusPage* page = static_cast<StatusPage*>(context);
    if (page->failed || !line)
        return;
    const std::string text = HidePointers(line);
    if (page->response->OutputString(text.c_str(), 1) < 0 || page->response->Output("<br>", 4) <= 0)
        page->failed = true;
}

// True when a path segment (between "/" or the ends) is "..".
bool ClimbsOut(const char* path)
{
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        // Only a whole segment counts: "a/../b" is refused, "a..b" and "..." are not.
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}

// UFX appends the name straight to its target directory, so a separator or a dot name would lead
// somewhere else.
bool PlainFileName(const char* name)
{
    return name && *name && !std::strchr(name, '/') && !std::strchr(name, '\\') && std::strcmp(name, ".") &&
           std::strcmp(name, "..");
}

bool IsImage(const unsigned char* b, unsigned n)
{
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // Each length test stands before its compare, because a short upload may have delivered fewer
    // bytes than the signature has.
    if (n >= 8 && !std::memcmp(b, png, 8))
        return true;
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return true;
    return n >= 6 && (!std::memcmp(b, "GIF87a", 6) || !std::memcmp(b, "GIF89a", 6));
}

bool HasImageExtension(const char* name)
{
    // The last dot decides: "a.png.txt" has the extension ".txt" and is refused. Case is ignored,
    // so ".JPG" passes.
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return false;
    for (const char* ext : {".png", ".jpg", ".jpeg", ".gif"})
        if (!strcasecmp(dot, ext))
            return true;
    return false;
}

// Together with the process id this keeps the temporary names of simultaneous uploads apart.
std::atomic<unsigned> uploadCounter{0};

} // namespace

void WP_SetLoginCalls(const WP_LoginCalls* calls)
{
    // Only the pointer is stored, so the table has to stay alive while requests can still use it.
    // Null brings back the default calls.
    loginCalls.store(calls ? calls : &kDefaultLogin);
}

bool WP_ModuleHasFlag(IRequest* request, uint32_t mask)
{
    return loginCalls.load()->hasFlag(request, mask);
}

bool WP_ModuleIsGuest(IRequest* request)
{
    return loginCalls.load()->isGuest(request);
}

void WP_ModuleLogout(IRequest* request, IResponse* response)
{
    loginCalls.load()->logout(request, response);
}

// ---- WebModule ----

int WebModule::CGI_Config(int command, void* data, int length)
{
    // The answer is copied bytewise, so data needs no alignment; a buffer shorter than four bytes
    // is left untouched.
    if (command == WS_MODULE_OPTIONS && data && length >= int(sizeof(int32_t))) {
        const int32_t zero = 0;
        std::memcpy(data, &zero, sizeof zero);
    }
    return 0;
}

// ---- pages ----

int WebModule_vrl::CGI_Main(IRequest* request, IResponse* response)
{
    // Counted before any check, so refused requests are included.
    _page_access_count.fetch_add(1);
    const char* path = request->GetRequestFile();
    if (!path)
        path = "";
    if (!strcasecmp(path, "/0.vrl")) {
        // The status page names every conference: administrators only.
        if (!WP_ModuleHasFlag(request, WP_ADMIN_MASK)) {
            response->SetResponseCode(403, "No permission!");
            return 0;
        }
        if (provider) {
            // page lives on this stack frame, so the provider may call StatusLine only while dump
            // is running.
            StatusPage page{response, false};
            provider->dump(StatusLine, &page);
        }
        return 0;
    }
    if (!strcasecmp(path, "/5.vrl")) {
        WP_ModuleLogout(request, response);
        response->Redirect("/login.vrl");
        return 0;
    }
    if (!strcasecmp(path, "/6.vrl")) {
        response->Output("OK", 2);
        return 0;
    }
    if (!strcasecmp(path, "/7.vrl") || !strcasecmp(path, "/8.vrl"))
        return 0;
    return WP_Main(provider, request, response);
}

// ---- access-log files ----

int WebModule_log::CGI_Main(IRequest* request, IResponse* response)
{
    if (!request->GetRequest("t"))
        return 1;
    // Rights come before the file name, so without them the answer is 403 whether or not the file
    // exists.
    if (!WP_ModuleHasFlag(request, WP_LOG_MASK)) {
        response->SetResponseCode(403, "No permission!");
        return 0;
    }
    const char* file = request->GetRequestFile();
    if (!file || !*file) {
        response->SetResponseCode(404, "Not found!");
        return 0;
    }
    TString path(file);
    TString decoded;
    decoded = path; // own buffer: decoding happens in place
    const int n = URLString::URLDecode(const_cast<char*>(decoded.Data()), decoded.Length());
    // The length comparison catches an encoded zero byte: "a%00b" decodes to three bytes but
    // strlen sees one. ClimbsOut has to run on the decoded text, since "%2e%2e" turns into ".."
    // only there.
    if (n < 0 || int(std::strlen(decoded.Data())) != n || ClimbsOut(decoded.Data())) {
        response->SetResponseCode(404, "Not found!");
        return 0;
    }
    TString local;
    if (!logDir.IsEmpty()) {
        local = logDir;
    } else {
        char dir[1024];
        const uint32_t k = TGetFilePathName(dir, sizeof dir, "log");
        // Zero or a length that does not fit dir means there is no usable directory name.
        if (k == 0 || k >= sizeof dir) {
            response->SetResponseCode(404, "Not found!");
            return 0;
        }
        local = dir;
    }
    // "a.txt" and "/a.txt" thus name the same file below the log directory.
    if (decoded.At(0) != '/')
        local.Append('/');
    local.Append(decoded);
    response->SetContentType("text/plain");
    // Only -2 is turned into a 404; other results leave the response as OutputFile made it.
    if (response->OutputFile(local.Data(), 0, 1) == -2)
        response->SetResponseCode(404, "Not found!");
    return 0;
}

// ---- WebSocket hand-over ----

int WebModule_ws::CGI_Main(IRequest* request, IResponse* response)
{
    const char* path = request->GetRequestFile();
    const char* last = path ? std::strrchr(path, '/') : nullptr;
    // Reduces the path to its last segment: "/x/0.ws" gives "0.ws", a path without a slash is used
    // whole, and null becomes empty.
    last = last ? last + 1 : (path ? path : "");
    // Stays 0 for every other name, so those connections are handed over without rights bits.
    int flag = 0;
    // Only "0.ws" itself carries the session's rights (a conference named
    // "10" must not).
    if (!strcasecmp(last, "0.ws")) {
        const char* f = request->GetSession("flag");
        flag = f ? int(std::strtoul(f, nullptr, 10)) : 0;
    } else {
        response->AppendHeader("Sec-WebSocket-Protocol", "vrl");
    }
    IWebTransport* transport = request->GetTransport();
    if (provider && transport)
        provider->handle_web_connection(transport, flag);
    return 0;
}

// ---- client program files ----

int WebModule_swf::CGI_Main(IRequest* request, IResponse* response)
{
    response->SetContentType("application/x-shockwave-flash");
    char path[1024];
    const char* url = request->GetRequestFile();
    // A path that cannot be mapped, like a file that cannot be opened below, ends the request with
    // an empty body.
    if (!url || request->MapToLocalPath(url, path, sizeof path) != 0)
        return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return 0;
    OutputDecrypt(request, response, f);
    std::fclose(f);
    return 0;
}

int WebModule_swf::OutputDecrypt(IRequest*, IResponse* response, FILE* file)
{
    if (std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0)
        return -1;
    static_assert(TEncryptedFileHeader::kSize == 12, "container header");
    uint8_t buf[8192];
    const size_t got = std::fread(buf, 1, TEncryptedFileHeader::kSize, file);
    TEncryptedFileHeader header;
    // The first 12 bytes decide. If they decode as a header the file is a container, and the
    // header is not sent to the client.
    const bool container = got == TEncryptedFileHeader::kSize && header.Decode(buf, uint32_t(got));
    char length[24];
    // The length announced is that of the body actually sent: a container of 1012 bytes gives
    // 1000.
    std::snprintf(length, sizeof length, "%ld", container ? size - long(TEncryptedFileHeader::kSize) : size);
    response->SetResponseBufferSize(0);
    response->AppendHeader("Content-Length", length);
    // In a plain file the 12 bytes read as a possible header are content. They still lie at the
    // start of buf, so the first round sends them together with what is read after them.
    size_t have = container ? 0 : got;
    const uint32_t bodyLength = container ? uint32_t(size - long(TEncryptedFileHeader::kSize)) : 0;
    uint32_t done = 0;
    for (;;) {
        const size_t n = have + std::fread(buf + have, 1, sizeof buf - have, file);
        have = 0;
        if (n == 0)
            return 0;
        // done is raised only after this call, so each piece is decrypted with the count of body
        // bytes before it: 0 for the first, 8192 for the second when the first filled the buffer.
        if (container)
            TDecryptBuffer(buf, uint32_t(n), 0, bodyLength + done);
        done += uint32_t(n);
        // A short write ends the transfer, because the client could not receive the announced
        // length any more.
        if (response->Output(buf, int(n)) < int(n))
            return -1;
    }
}

// ---- multipart uploads ----

namespace {

// The value of a Content-Disposition parameter: blanks before it skipped,
// one leading and one trailing quote removed, trailing blanks removed.
TString DispositionValue(const char* p, const char* end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p < end && *p == '"')
        ++p;
    // Trailing blanks are removed twice, first to reach the closing quote and then those inside
    // it, so "a.png " in quotes gives a.png.
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    if (end > p && end[-1] == '"')
        --end;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    return TString(p, 0, int(end - p));
}

// One part header in [p, end): on success the name, file name, where the
// data starts and whether it was the closing delimiter.
enum HeaderResult { HEADER_INCOMPLETE, HEADER_PART, HEADER_CLOSE };

// Keeps no state between calls. HEADER_INCOMPLETE means calling again from the same position once
// the window holds more bytes. name and filename may already have been changed by then, but are
// reset on the next try.
HeaderResult ParseHeader(const char* p, const char* end, const std::string& dashBoundary, TString& name,
                         TString& filename, const char** data)
{
    // From a delimiter the window starts with CR LF before "--boundary".
    if (end - p >= 2 && p[0] == '\r' && p[1] == '\n')
        p += 2;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    // The closing delimiter is tested before the missing line feed, because it may be the very end
    // of the body with no line end after it. For the boundary "abc" it is the seven characters
    // "--abc--".
    const size_t closeLen = dashBoundary.size() + 2;
    if (size_t(end - p) >= closeLen && !std::memcmp(p, dashBoundary.data(), dashBoundary.size()) &&
        p[dashBoundary.size()] == '-' && p[dashBoundary.size() + 1] == '-')
        return HEADER_CLOSE;
    if (!lf)
        return HEADER_INCOMPLETE;
    name = TString();
    filename = TString();
    bool seen = false;
    // Starts behind the delimiter's own line.
    for (p = lf + 1;;) {
        lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (!lf)
            return HEADER_INCOMPLETE;
        // A line may end in CR LF or in LF alone. An empty one ends the header, and the data
        // begins right after it.
        const char* lineEnd = lf > p && lf[-1] == '\r' ? lf - 1 : lf;
        if (lineEnd == p) {
            *data = lf + 1;
            return HEADER_PART;
        }
        const std::string line(p, size_t(lineEnd - p));
        const size_t at = seen ? std::string::npos : line.find("Content-Disposition:");
        if (at != std::string::npos) {
            seen = true;
            // 20 is the length of "Content-Disposition:". The rest is cut at semicolons, so
            // form-data; name="f"; filename="a.png" makes three pieces, of which the first has no
            // "=" and is passed over.
            const char* q = p + at + 20;
            while (q < lineEnd) {
                const char* semi = static_cast<const char*>(std::memchr(q, ';', size_t(lineEnd - q)));
                const char* stop = semi ? semi : lineEnd;
                const char* k = q;
                while (k < stop && (*k == ' ' || *k == '\t'))
                    ++k;
                const char* eq = static_cast<const char*>(std::memchr(k, '=', size_t(stop - k)));
                if (eq) {
                    if (!strncasecmp(k, "filename", 8))
                        filename = DispositionValue(eq + 1, stop);
                    else if (!strncasecmp(k, "name", 4))
                        name = DispositionValue(eq + 1, stop);
                }
                q = semi ? semi + 1 : lineEnd;
            }
        }
        p = lf + 1;
    }
}

} // namespace

// Called at least once for each part that reaches its delimiter: first is 1 in the opening call
// and last is 1 in the closing one. A non-zero result makes CGI_Main stop with -1. This version
// only logs, with the names passed through TDebugSafeText as they come from the request.
int WebModule_ufx::OnBlockData(const TString& name, const TString& filename, void*, int size, int first, int last)
{
    T_LOGI("UF:name=%s,file=%s, size=%d,start=%d,end=%d", TDebugSafeText(name.Data() ? name.Data() : "").c_str(),
           TDebugSafeText(filename.Data() ? filename.Data() : "").c_str(), size, first, last);
    return 0;
}

int WebModule_ufx::CGI_Main(IRequest* request, IResponse*)
{
    const char* type = request->GetHeader("Content-Type");
    const char* lengthText = request->GetHeader("Content-Length");
    if (!type || !lengthText || !strcasestr(type, "multipart/form-data"))
        return 1;
    char* endp = nullptr;
    const unsigned long long total = std::strtoull(lengthText, &endp, 10);
    // strtoull takes a minus sign and wraps, so "-1" would become a huge length. An endp that did
    // not move means there were no digits.
    if (endp == lengthText || *lengthText == '-')
        return 1;
    // Refused by the announced length, before any of the body is read. A limit of 0 means none.
    if (limit && total > limit)
        return -1;
    // Blanks are dropped first, so "boundary = x" is found as well.
    std::string compact;
    for (const char* p = type; *p; ++p)
        if (*p != ' ' && *p != '\t')
            compact += *p;
    const char* b = strcasestr(compact.c_str(), "boundary=");
    if (!b)
        return 1;
    std::string boundary(b + 9);
    const size_t semi = boundary.find(';');
    if (semi != std::string::npos)
        boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
        boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > MAX_BOUNDARY)
        return 1;
    const std::string dashBoundary = "--" + boundary;
    // The CR LF before the dashes belongs to the delimiter and not to the data, so a stored file
    // does not gain a line end.
    const std::string delimiter = "\r\n" + dashBoundary;
    IWebTransport* transport = request->GetTransport();
    if (!transport)
        return -1;

    enum State { IN_HEADER, IN_DATA, CLOSED } state = IN_HEADER;
    char window[WINDOW];
    size_t len = 0;
    unsigned long long received = 0;
    TString name, filename;
    int first = 1;
    for (;;) {
        if (received < total && len < sizeof window) {
            const unsigned long long want = std::min<unsigned long long>(total - received, sizeof window - len);
            // Never asks for more than the announced length, since bytes after that are not part
            // of this body.
            const int r = transport->Read(window + len, int(want), IWebTransport::READ_ALL);
            if (r <= 0)
                return -1;
            len += size_t(r);
            received += unsigned(r);
        }
        // Once the body is used up and the window still has not led to the closing delimiter, the
        // upload ends with -1 below.
        const bool atEnd = received >= total;
        size_t pos = 0;
        // Work through the window until it needs more bytes.
        for (bool progress = true; progress && state != CLOSED;) {
            progress = false;
            if (state == IN_HEADER) {
                const char* data = nullptr;
                const HeaderResult h =
                    ParseHeader(window + pos, window + len, dashBoundary, name, filename, &data);
                if (h == HEADER_CLOSE) {
                    state = CLOSED;
                } else if (h == HEADER_PART) {
                    pos = size_t(data - window);
                    state = IN_DATA;
                    first = 1;
                    progress = true;
                }
                continue;
            }
            // Data: up to the delimiter, or up to a prefix of it that runs to
            // the end of the window.
            size_t stop = len;
            bool whole = false;
            for (size_t i = pos; i < len; ++i) {
                if (window[i] != delimiter[0])
                    continue;
                // Near the end of the window only a prefix of the delimiter can be compared. If
                // the last three bytes are CR, LF and "-", stop is set there and whole stays
                // false, so those bytes are held back until the next read decides whether they are
                // data.
                const size_t n = std::min(delimiter.size(), len - i);
                if (!std::memcmp(window + i, delimiter.data(), n)) {
                    stop = i;
                    whole = n == delimiter.size();
                    break;
                }
            }
            // An empty part still gets one call, with size 0 and both first and last set; UFX
            // needs last to finish its file.
            if (stop > pos || whole) {
                if (OnBlockData(name, filename, window + pos, int(stop - pos), first, whole ? 1 : 0) != 0)
                    return -1;
                first = 0;
            }
            // pos rests on the delimiter rather than behind it, because ParseHeader expects to
            // read that line itself.
            pos = stop;
            if (whole) {
                name = TString();
                filename = TString();
                state = IN_HEADER;
                progress = true;
            }
        }
        if (state == CLOSED) {
            // The epilogue is read and dropped so the connection stays usable.
            while (received < total) {
                const int r = transport->Read(window, int(std::min<unsigned long long>(total - received, sizeof window)),
                                              IWebTransport::READ_ALL);
                if (r <= 0)
                    return -1;
                received += unsigned(r);
            }
            return 0;
        }
        // The unread tail moves to the front so that the next read appends to it; the ranges may
        // overlap, hence memmove.
        std::memmove(window, window + pos, len - pos);
        len -= pos;
        // A full window that could not move on holds a header too long for it.
        if (atEnd || len == sizeof window)
            return -1;
    }
}

// ---- UFX ----

UFX::~UFX()
{
    Discard();
}

int UFX::CGI_Main(IRequest* request, IResponse* response)
{
    // Guests are turned away before any of the body is read.
    if (WP_ModuleIsGuest(request))
        return -1;
    const int r = WebModule_ufx::CGI_Main(request, response);
    Discard(); // a part cut short is not kept
    return r;
}

void UFX::SetTargetDir(const char* dir)
{
    // The directory gets its trailing slash here, so a file name can simply be appended: "up"
    // becomes "up/". An empty target means that no upload is stored.
    target = dir ? dir : "";
    if (!target.IsEmpty() && !target.EndsWith('/'))
        target.Append('/');
}

bool UFX::Accepts(const char* name) const
{
    // allowed is a list ended by null; without a list no name is accepted. Case matters here.
    for (const char* const* a = allowed; a && *a; ++a)
        if (!std::strcmp(*a, name))
            return true;
    return false;
}

void UFX::Discard()
{
    // Acts only on an open file. A finished part has set file to null, so the call after a
    // complete upload does not touch the stored file.
    if (file) {
        std::fclose(file);
        file = nullptr;
        std::remove(tempPath.Data());
    }
}

int UFX::OnBlockData(const TString& name, const TString& filename, void* data, int size, int first, int last)
{
    // A part without a file name is an ordinary form field. The file is stored under the name of
    // the form field; the client's file name is used only for this test.
    if (filename.IsEmpty())
        return 0;
    if (first) {
        // Also makes file null before the returns below, so the later pieces of a refused part are
        // dropped. Those returns give 0 and not an error, so the other parts of the upload are
        // still handled.
        Discard();
        const char* n = name.Data();
        if (target.IsEmpty() || !PlainFileName(n))
            return 0;
        // A listed name may hold any content. Any other name needs an image extension here and an
        // image signature at the end.
        byName = Accepts(n);
        if (!byName && !HasImageExtension(n)) {
            T_LOGW("UFX: upload name refused: %s", TDebugSafeText(n).c_str());
            return 0;
        }
        finalPath = TString();
        finalPath = target;
        finalPath.Append(n);
        char suffix[48];
        // The temporary file lies in the target directory, so the later rename stays within one
        // directory. Process 812 and counter 3 give ".upload-812-3.part".
        std::snprintf(suffix, sizeof suffix, ".upload-%d-%u.part", int(getpid()), uploadCounter.fetch_add(1));
        tempPath = TString();
        tempPath = target;
        tempPath.Append(suffix);
        headLen = 0;
        file = std::fopen(tempPath.Data(), "wb");
        if (!file)
            T_LOGW("UFX: cannot create %s", TDebugSafeText(tempPath.Data()).c_str());
    }
    if (!file)
        return 0;
    if (size > 0) {
        // The signature may be spread over several small pieces, so head fills up across calls
        // until it is full; k is 0 from then on.
        const unsigned k = std::min<unsigned>(unsigned(size), unsigned(sizeof head) - headLen);
        std::memcpy(head + headLen, data, k);
        headLen += k;
        if (std::fwrite(data, 1, size_t(size), file) != size_t(size)) {
            Discard();
            return 0;
        }
    }
    if (last) {
        // fclose writes out what is still buffered, so its failure means an incomplete file. file
        // is cleared in either case, as it must not be closed again.
        const bool ok = std::fclose(file) == 0;
        file = nullptr;
        // The rename comes last, so the final name appears only with complete and accepted content
        // and replaces an older file of that name in one step.
        if (ok && (byName || IsImage(head, headLen)) && std::rename(tempPath.Data(), finalPath.Data()) == 0) {
            ++stored;
        } else {
            T_LOGW("UFX: upload not stored: %s", TDebugSafeText(finalPath.Data()).c_str());
            std::remove(tempPath.Data());
        }
    }
    return 0;
}
