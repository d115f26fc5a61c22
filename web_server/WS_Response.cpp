/*
 * Builds one HTTP response from what a page handler outputs and sends it through the connection's
 * transport. Build resets the state for a request, the setters change status and headers while the
 * head is still open, and Send gathers body bytes in a buffer. The first flush calls OnFlush,
 * which has SendResponse send the head once and choose how the body ends: by a known length, by
 * chunks or by closing the connection. Close does the last flush, so a short page still gets an
 * exact length. Files take a shortcut: SendFile works out the length first and then writes past
 * the buffer. Setting the keep-alive count to 0 is how this code asks for the connection to end
 * after the response.
 */
#include "WS_Response.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TCodec.h"
#include "TDebug.h"
#include "WS_Context.h"
#include "WS_Provider.h"
#include "WS_Session.h"
#include "WS_Transport.h"

namespace {

// One row of the table that FindMime searches; both pointers refer to string literals, so nothing
// is owned or freed.
struct Mime {
    const char* extension;
    const char* type;
};

// Sorted by extension without case.
const Mime kMime[] = {
    {"3gp", "video/3gpp"},
    {"apk", "application/vnd.android.package-archive"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"c", "text/plain"},
    {"cab", "application/octet-stream"},
    {"class", "application/octet-stream"},
    {"conf", "text/plain"},
    {"cpp", "text/plain"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gtar", "application/x-gtar"},
    {"gz", "application/x-gzip"},
    {"h", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jar", "application/java-archive"},
    {"java", "text/plain"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/x-javascript"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4a-latm"},
    {"m4b", "audio/mp4a-latm"},
    {"m4p", "audio/mp4a-latm"},
    {"m4u", "video/vnd.mpegurl"},
    {"m4v", "video/x-m4v"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/x-mpeg"},
    {"mp3", "audio/x-mpeg"},
    {"mp4", "video/mp4"},
    {"mpc", "application/vnd.mpohun.certificate"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpg4", "video/mp4"},
    {"mpga", "audio/mpeg"},
    {"msg", "application/vnd.ms-outlook"},
    {"ogg", "audio/ogg"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"prop", "text/plain"},
    {"rar", "application/x-rar-compressed"},
    {"rc", "text/plain"},
    {"rmvb", "audio/x-pn-realaudio"},
    {"rtf", "application/rtf"},
    {"sh", "text/plain"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/x-compressed"},
    {"ts", "video/MP2T"},
    {"txt", "text/plain"},
    {"wav", "audio/x-wav"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "audio/x-ms-wmv"},
    {"wps", "application/vnd.ms-works"},
    {"xml", "text/plain"},
    {"z", "application/x-compress"},
    {"zip", "application/zip"},
};
// A new row needs this number raised too. The order of the rows is not checked here, and a row out
// of place can be missed by the binary search in FindMime.
static_assert(sizeof kMime / sizeof kMime[0] == 67, "the MIME table has 67 rows");

// Size of the stack buffers for file data. SendFile keeps one alive while SendFilePart uses
// another, so a handler thread needs room for two, 16 KB.
const size_t kFilePiece = 8192;

// Texts that go into the head may not start a line of their own.
bool Clean(const char* s)
{
    // Null passes, so optional arguments can be checked without a test of their own. A lone CR or
    // a lone LF is enough to fail.
    return !s || std::strpbrk(s, "\r\n") == nullptr;
}

// True means the text must not be used. Setters chain it with || ahead of their first change, so a
// refused call leaves the response as it was. The log names only the kind of text, not its
// content.
bool Refused(const char* what, const char* text)
{
    if (Clean(text))
        return false;
    T_LOGE("WS_Response: %s with a line break refused.", what);
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// WS_ChunkedTransfer

WS_ChunkedTransfer::~WS_ChunkedTransfer()
{
    FreeBuffers();
}

// Only block came from malloc; buffer points SPARE bytes into it and must not be freed. bufferSize
// keeps its old value, so a caller has to set it afterwards, as Build and SetResponseBufferSize
// do.
void WS_ChunkedTransfer::FreeBuffers()
{
    std::free(block);
    block = buffer = nullptr;
    used = 0;
    if (refBuffer)
        refBuffer->ReleaseRef();
    refBuffer = nullptr;
    refPending = false;
}

// Reserves SPARE bytes on both sides of the usable area: the front takes a chunk's size line, the
// back its CRLF and the closing chunk, 7 bytes together. FlushBody can then frame a chunk without
// moving the data.
bool WS_ChunkedTransfer::AllocBuffer(uint32_t size)
{
    std::free(block);
    block = static_cast<char*>(std::malloc(size_t(size) + 2 * SPARE));
    buffer = block ? block + SPARE : nullptr;
    // After a failed allocation the size is 0, which Send treats as unbuffered output.
    bufferSize = block ? size : 0;
    used = 0;
    return block != nullptr;
}

// The single way out for body bytes. For a bodyless response it reports success without writing,
// so a HEAD request runs through the same code as a GET. A partial write counts as a failure.
bool WS_ChunkedTransfer::WriteAll(const void* data, size_t length)
{
    if (bodyless || length == 0)
        return true;
    // The transport takes an int length, so anything above 0x7FFFFFFF is rejected before the cast.
    if (!transport || length > 0x7FFFFFFF || transport->Write(data, int(length)) != int(length)) {
        OnSendError();
        return false;
    }
    return true;
}

// Copies what fits and moves the caller's pointer and count along. With a size of 100, 90 used and
// 25 left, it copies 10 and leaves 15; with a full buffer it copies nothing.
void WS_ChunkedTransfer::Append(const char** data, uint32_t* left)
{
    const uint32_t room = bufferSize - uint32_t(used);
    const uint32_t n = *left < room ? *left : room;
    std::memcpy(buffer + used, *data, n);
    used += int(n);
    *data += n;
    *left -= n;
}

// Returns the full length once the data is sent or buffered, or -1. Bytes stay in the buffer until
// it overflows or is flushed, so a success does not mean the client has them.
int WS_ChunkedTransfer::Send(const void* data, int length)
{
    // A referenced buffer is the whole body; mixing copied output with it is an error.
    if (refBuffer) {
        OnSendError();
        return -1;
    }
    if (length <= 0)
        return 0;
    // The buffer is allocated at the first output, which leaves OutputRefBuffer and
    // SetResponseBufferSize open as choices until then.
    if (bufferSize == NOT_CHOSEN && !AllocBuffer(DEFAULT_SIZE))
        return -1;
    const char* p = static_cast<const char*>(data);
    uint32_t left = uint32_t(length);
    if (bufferSize > 0) {
        Append(&p, &left);
        if (left == 0)
            return length;
        // The data did not fit, so the buffer is full here. This flush also sends the head if it
        // is still unsent, with the body length unknown.
        if (!FlushBody(0))
            return -1;
    } else {
        // Unbuffered output still needs the head on the wire before the first body byte.
        OnFlush(0);
    }
    // Tested only now because the flush above may have just switched chunking on, and allocated a
    // buffer for it.
    if (!chunked) {
        // The buffer is empty after the flush, so a small rest starts at its beginning; a larger
        // one skips the copy and is written straight out.
        if (bufferSize > 0 && left <= bufferSize) {
            std::memcpy(buffer, p, left);
            used = int(left);
            return length;
        }
        return WriteAll(p, left) ? length : -1;
    }
    // Each full buffer becomes one chunk. With an empty buffer of 100 bytes, a Send of 250 writes
    // two chunks of 100 and keeps 50 for the next call or flush.
    while (left > 0) {
        if (uint32_t(used) == bufferSize && !FlushBody(0))
            return -1;
        Append(&p, &left);
    }
    return length;
}

// Sends the head if needed, then whatever body is waiting. final says that no more body follows,
// which lets OnFlush state an exact length and makes a chunked body write its end mark.
bool WS_ChunkedTransfer::FlushBody(int final)
{
    OnFlush(final);
    if (refBuffer) {
        if (!refPending)
            return true;
        // Cleared before the write so that later flushes, including the one in Close, do not send
        // the referenced data again.
        refPending = false;
        return WriteAll(refBuffer->Data(), refBuffer->Size());
    }
    if (chunked) {
        if (used > 0) {
            char line[SPARE];
            const int n = std::snprintf(line, sizeof line, "%x\r\n", unsigned(used));
            // The size line is placed right before the data, and as its length varies the start is
            // buffer - n. For 300 bytes it is "12c" plus CRLF, 5 bytes, so the write is 5 + 300 +
            // 2 = 307 bytes, or 312 with the closing chunk.
            std::memcpy(buffer - n, line, size_t(n));
            std::memcpy(buffer + used, "\r\n", 2);
            size_t total = size_t(n) + size_t(used) + 2;
            if (final) {
                std::memcpy(buffer + used + 2, "0\r\n\r\n", 5);
                total += 5;
            }
            const bool ok = WriteAll(buffer - n, total);
            used = 0;
            return ok;
        }
        // An empty buffer writes nothing on a plain flush, because a chunk of size zero would end
        // the body.
        return final ? WriteAll("0\r\n\r\n", 5) : true;
    }
    if (used > 0) {
        const bool ok = WriteAll(buffer, size_t(used));
        // Emptied even when the write failed; the bytes are not tried again.
        used = 0;
        return ok;
    }
    return true;
}

// ---------------------------------------------------------------------------
// WS_Response: head

WS_Response::~WS_Response()
{
    Close();
}

// Starts the header list afresh with Date and Server. The day and month names come from fixed
// tables, so the process locale has no effect on them.
void WS_Response::InitHeader()
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    headers.clear();
    headers.reserve(8);
    // Formatted once a second on each handler thread.
    thread_local time_t dateSecond = -1;
    thread_local char date[64];
    const time_t now = time(nullptr);
    // dateSecond starts at -1, so the first call on a thread formats the text; further calls
    // within the same second reuse it.
    if (now != dateSecond) {
        tm t;
        gmtime_r(&now, &t);
        std::snprintf(date, sizeof date, "%s,%02u %s %u %02u:%02u:%02u GMT", kDays[t.tm_wday % 7],
                      unsigned(t.tm_mday), kMonths[t.tm_mon % 12], unsigned(t.tm_year + 1900), unsigned(t.tm_hour),
                      unsigned(t.tm_min), unsigned(t.tm_sec));
        dateSecond = now;
    }
    headers.emplace_back("Date", date);
    headers.emplace_back("Server", "VREL Platform extension LINUX 2.0");
}

// Needs the request head already parsed, since method, version and Connection decide the settings
// here. It must run before any setter or output of the new request.
void WS_Response::Build(WS_Context* c)
{
    context = c;
    transport = c->GetTransport();
    InitHeader();
    contentType.clear();
    statusText.clear();
    status = 200;
    headSent = 0;
    error = 0;
    chunked = false;
    FreeBuffers();
    // NOT_CHOSEN differs from 0: it means a default buffer at the first output, or a referenced
    // one, while 0 is an explicit wish for no buffer.
    bufferSize = NOT_CHOSEN;
    WS_Request* r = c->GetRequest();
    bodyless = r->GetRequestMethod() == WS_RequestBuffer::METHOD_HEAD;
    // An HTTP/1.0 client keeps the connection only when it asks to.
    const char* version = c->GetTransport()->GetHeaderBuffer()->GetVersion();
    const char* connection = r->GetHeader("Connection");
    if ((connection && strcasecmp(connection, "close") == 0) ||
        (version && std::strcmp(version, "HTTP/1.0") == 0 && !(connection && strcasecmp(connection, "keep-alive") == 0)))
        c->GetTransport()->SetRemainingKeepAlive(0);
}

// A handler that wrote nothing still gets its head sent here. Clearing context makes a second call
// harmless, which matters because the destructor calls this too; context and transport must still
// exist if Close has not run before.
void WS_Response::Close()
{
    if (context) {
        if (!error)
            FlushBody(1);
        // Checked again because the final flush may itself have failed. After an error the client
        // cannot tell where a next response would begin, so the connection is not reused.
        if (error)
            static_cast<WS_Transport*>(transport)->SetRemainingKeepAlive(0);
    }
    headers.clear();
    context = nullptr;
}

// Gives the first header of that name, without regard to case. The pointer leads into the stored
// string and holds only until the header list changes.
const char* WS_Response::FindHeader(const char* name) const
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return h.second.c_str();
    return nullptr;
}

// With replace, the first header of that name is overwritten; without it a line is added, which
// several Set-Cookie headers need. Line breaks are not looked for here: AppendHeader, Redirect and
// SetCookiePairs check their texts before calling.
void WS_Response::SetHeader(const char* name, const char* value, bool replace)
{
    if (replace)
        for (auto& h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) {
                h.second = value;
                return;
            }
    headers.emplace_back(name, value);
}

// Answers a WebSocket handshake: the client's key plus the protocol's fixed GUID, hashed with
// SHA-1 and written in Base64. The 20-byte digest becomes 28 characters, well within the 64 of
// out.
std::string WS_Response::AcceptKey(const char* key)
{
    std::string text = std::string(key ? key : "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char out[64];
    int n = int(sizeof out);
    TBase64Encode(reinterpret_cast<const char*>(digest), int(sizeof digest), out, n);
    return n > 0 ? std::string(out, size_t(n)) : std::string();
}

// A connection that will carry the session's rights is only handed over
// to a page of the same site: a present Origin must name the Host.
bool WS_Response::UpgradeAllowed()
{
    // Without a session the connection carries no rights, so any origin may have it.
    if (!context->GetSession())
        return true;
    WS_Request* r = context->GetRequest();
    const char* origin = r->GetHeader("Origin");
    if (!origin)
        return true;
    const char* host = r->GetHeader("Host");
    // Only the scheme is cut off. The port takes part in the comparison, so an origin of
    // "shop:8080" does not match a Host of "shop".
    const char* sep = std::strstr(origin, "://");
    const char* origin_host = sep ? sep + 3 : origin;
    return host && strcasecmp(origin_host, host) == 0;
}

// Sends the head, with the start of the body if given; length is the whole body's size, or -1 when
// unknown. Returns 1 also when the head went out earlier, and 0 after a failed send, with error
// set.
int WS_Response::SendResponse(int64_t length, const char* body, size_t body_length)
{
    if (headSent)
        return 1;
    WS_Transport* t = static_cast<WS_Transport*>(transport);
    WS_Request* r = context->GetRequest();
    const char* upgrade = r->GetHeader("Upgrade");
    // The client's wish is not enough: when the transport has no takeover, the header is ignored
    // and an ordinary response follows.
    const bool wants_upgrade = upgrade && strcasecmp(upgrade, "websocket") == 0 && t->HasTakeOver();
    std::string head;
    if (wants_upgrade && UpgradeAllowed()) {
        head = "HTTP/1.1 101 OK\r\n";
        SetHeader("Connection", "Upgrade", true);
        SetHeader("Upgrade", "websocket", true);
        if (const char* key = r->GetHeader("Sec-WebSocket-Key"))
            SetHeader("Sec-WebSocket-Accept", AcceptKey(key).c_str(), true);
        // What follows a 101 is no longer HTTP, so no further request is expected here, and page
        // output is dropped through bodyless.
        t->SetRemainingKeepAlive(0);
        bodyless = true;
    } else {
        if (wants_upgrade) {
            T_LOGE("WS_Response: WebSocket upgrade from another site refused.");
            t->CancelTakeOver();
            status = 403;
            statusText = "Forbidden";
            bodyless = true;
        }
        // The status text is cut at 200 characters so that the line with its CRLF always fits; a
        // truncated line would lose the line end and run into the first header.
        char line[300];
        // A Location header decides for 302 whatever status is set, so one added through
        // AppendHeader redirects as well.
        if (FindHeader("Location"))
            std::snprintf(line, sizeof line, "HTTP/1.1 302 Found\r\n");
        else
            std::snprintf(line, sizeof line, "HTTP/1.1 %d %.200s\r\n", status,
                          statusText.empty() ? "OK" : statusText.c_str());
        head = line;
        SetHeader("Content-Type", contentType.empty() ? "text/html" : contentType.c_str(), false);
        // This is how the ids made by SetSession and RenewSession reach the browser, and why both
        // need an open head for a new id.
        if (WS_Session* s = context->GetSession()) {
            const std::string cookie = std::string("TSESSID=") + s->GetSessionId() + ";path=/;HttpOnly;SameSite=Lax";
            SetHeader("Set-Cookie", cookie.c_str(), false);
        }
        // HTTP gives these two statuses no body, so neither a length nor chunking is announced.
        if (status == 204 || status == 304) {
            bodyless = true;
        } else if (length >= 0) {
            // A length known here overrides a Content-Length set by the handler.
            SetHeader("Content-Length", std::to_string(length).c_str(), true);
        } else if (!FindHeader("Content-Length") && !strcasestr(contentType.c_str(), "multipart/byteranges")) {
            const char* te = FindHeader("Transfer-Encoding");
            const char* version = t->GetHeaderBuffer()->GetVersion();
            if (te && strcasecmp(te, "chunked") != 0) {
                // Sent as it comes; only the close ends it.
                t->SetRemainingKeepAlive(0);
            } else if (version && std::strcmp(version, "HTTP/1.0") == 0) {
                // No chunks for HTTP/1.0: the close ends the body.
                t->SetRemainingKeepAlive(0);
            } else {
                // Chunk framing writes into the spare bytes around the buffer, so even a handler
                // that asked for no buffer gets one. If that fails, the body goes out plain and
                // the close ends it.
                chunked = true;
                if ((bufferSize == NOT_CHOSEN || bufferSize == 0) && !AllocBuffer(DEFAULT_SIZE))
                    chunked = false;
                if (!chunked)
                    t->SetRemainingKeepAlive(0);
                else if (!te)
                    SetHeader("Transfer-Encoding", "chunked", false);
            }
        }
        const char* connection = FindHeader("Connection");
        if (connection && strcasecmp(connection, "close") == 0)
            t->SetRemainingKeepAlive(0);
        if (t->CanKeepAlive()) {
            char keep[64];
            WS_Provider* p = context->GetRef();
            std::snprintf(keep, sizeof keep, "timeout=%u, max=%u", unsigned(p ? p->GetTimeout() : 30),
                          unsigned(t->GetRemainingKeepAlive()));
            SetHeader("Keep-Alive", keep, true);
            SetHeader("Connection", "Keep-Alive", true);
        } else {
            // Keeps the count in step with the header: the client is told "close", so the
            // connection must not wait for another request.
            t->SetRemainingKeepAlive(0);
            SetHeader("Connection", "close", true);
        }
    }
    // Set before the write, so a failed head is not sent a second time by a later flush.
    headSent = 1;
    head.reserve(head.size() + 512 + (body && !bodyless ? body_length : 0));
    for (const auto& h : headers) {
        head += h.first;
        head += ": ";
        head += h.second;
        head += "\r\n";
    }
    head += "\r\n";
    // Set-Cookie is left out of the log because its value contains the session id.
    if (T_DEBUG_LEVEL.load(std::memory_order_relaxed) <= T_DEBUG_VERBOSE) {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), "Set-Cookie") != 0)
                T_LOG_TEXT(T_DEBUG_VERBOSE, "", (h.first + ": " + h.second).c_str(), -1);
    }
    // One send for the head and the start of the body.
    if (body && !bodyless)
        head.append(body, body_length);
    if (t->Write(head.data(), int(head.size())) != int(head.size())) {
        error = ERROR_SEND;
        return 0;
    }
    return 1;
}

// Called by FlushBody ahead of the body; picks the length that the head will state.
void WS_Response::OnFlush(int final)
{
    if (headSent)
        return;
    // More output may follow, so the length is unknown.
    if (!final) {
        SendResponse(-1);
        return;
    }
    if (refBuffer) {
        SendResponse(refBuffer->Size());
        return;
    }
    // An empty page with the default status becomes 204. Other statuses, such as 404, keep theirs
    // and get a Content-Length of 0.
    if (used == 0 && status == 200) {
        status = 204;
        statusText = "No Content";
    }
    // The head was not sent before, so the whole body is still in the buffer and used is its exact
    // length. This holds for HEAD too, where the bytes are counted but not written.
    SendResponse(used);
}

// ---------------------------------------------------------------------------
// WS_Response: IResponse

int WS_Response::SetResponseBufferSize(unsigned size)
{
    // Works only before the head is sent, and drops output already collected as well as a
    // referenced buffer.
    if (!HeadOpen())
        return 0;
    FreeBuffers();
    if (size == 0) {
        bufferSize = 0;
        return 1;
    }
    T_LOGI("SetResponseBufferSize = %u", size);
    return AllocBuffer(size) ? 1 : 0;
}

// Null data returns 0 and is not an error; a failed send returns -1.
int WS_Response::Output(const void* data, int length)
{
    if (!data)
        return 0;
    return Send(data, length);
}

int WS_Response::OutputNumber(unsigned value)
{
    // The largest 32-bit value has 10 digits, so the text and its NUL fit.
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%u", value);
    return Output(text, n);
}

// With escape, the five characters special in HTML and XML become entities and the result counts
// the bytes written: "a<b" returns 6, not 3. Other bytes pass unchanged, so UTF-8 text stays
// intact.
int WS_Response::OutputString(const char* text, int escape)
{
    if (!text)
        return 0;
    if (!escape)
        return Output(text, int(std::strlen(text)));
    int total = 0;
    for (const char* p = text; *p; ++p) {
        const char* piece;
        switch (*p) {
        case '"': piece = "&quot;"; break;
        case '&': piece = "&amp;"; break;
        case '\'': piece = "&apos;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        default: piece = nullptr; break;
        }
        const int r = piece ? Output(piece, int(std::strlen(piece))) : Output(p, 1);
        if (r < 0)
            return r;
        total += r;
    }
    return total;
}

// Makes a shared buffer the whole body without copying it. The response holds its own reference
// until FreeBuffers, so the content must stay unchanged until it is sent. It is refused once a
// buffer size was chosen or output has begun; null withdraws an earlier one.
int WS_Response::OutputRefBuffer(TBuffer* b)
{
    if (!HeadOpen() || chunked || bufferSize != NOT_CHOSEN)
        return 0;
    if (refBuffer)
        refBuffer->ReleaseRef();
    refBuffer = b;
    refPending = b != nullptr;
    if (b)
        b->AddRef();
    return 1;
}

// Also fixes the head: afterwards status, content type and new headers are refused.
int WS_Response::Flush()
{
    return FlushBody(0) ? 1 : 0;
}

// A null text is stored as empty, and SendResponse then writes "OK" in its place.
int WS_Response::SetResponseCode(int code, const char* text)
{
    if (!HeadOpen() || Refused("status text", text))
        return 0;
    status = code;
    statusText = text ? text : "";
    return 1;
}

// The first type set wins; later calls return 0 and change nothing.
int WS_Response::SetContentType(const char* type)
{
    if (!HeadOpen() || !type || !contentType.empty() || Refused("content type", type))
        return 0;
    contentType = type;
    return 1;
}

int WS_Response::Redirect(const char* url)
{
    // The URL is checked before the status is set, so a refused redirect leaves the old status in
    // place.
    if (!url || Refused("redirect", url) || !SetResponseCode(302, "Found"))
        return 0;
    SetHeader("Location", url, true);
    return 1;
}

int WS_Response::AppendHeader(const char* name, const char* value)
{
    // A colon would end the name early and turn its rest into part of the value. A header of the
    // same name is replaced, not doubled.
    if (!HeadOpen() || !name || !value || !*name || std::strchr(name, ':') || Refused("header", name) ||
        Refused("header value", value))
        return 0;
    SetHeader(name, value, true);
    return 1;
}

// Creates the session at the first value worth storing; an empty value does not start one. A new
// session needs an open head for its cookie, while an existing one can be changed at any time
// during the request.
int WS_Response::SetSession(const char* name, const char* value)
{
    if (!context || !name)
        return 0;
    WS_Session* s = context->GetSession();
    if (!s) {
        if (!value || !*value || !HeadOpen())
            return 0;
        std::string id;
        WS_Provider* p = context->GetRef();
        if (!p || !WS_Session_Manager::NewSessionId(&id))
            return 0;
        s = p->RefSession(id.c_str(), true);
        if (!s)
            return 0;
        context->SetSession(s);
    }
    return s->SetSession(name, value) ? 1 : 0;
}

// Swaps the current session for the one the provider returns, and fails if there is none to renew.
// Call it before the first flush, as the new id travels in the head.
int WS_Response::RenewSession()
{
    if (!context || !HeadOpen())
        return 0;
    WS_Session* old = context->GetSession();
    WS_Provider* p = context->GetRef();
    WS_Session* s = old && p ? p->RenewSession(old) : nullptr;
    if (!s)
        return 0;
    context->SetSession(s);
    return 1;
}

// Adds one Set-Cookie line; repeated calls give several. "a=1" with the other arguments null
// becomes "a=1;path=/": missing parts are left out and the path falls back to the root.
int WS_Response::SetCookiePairs(const char* pairs, const char* expires, const char* path, const char* domain)
{
    if (!HeadOpen() || !pairs || Refused("cookie", pairs) || Refused("cookie", expires) || Refused("cookie", path) ||
        Refused("cookie", domain))
        return 0;
    std::string v = pairs;
    if (v.empty() || v.back() != ';')
        v += ';';
    if (domain)
        v += std::string("domain=") + domain + ";";
    if (expires)
        v += std::string("expires=") + expires + ";";
    v += std::string("path=") + (path ? path : "/");
    SetHeader("Set-Cookie", v.c_str(), false);
    return 1;
}

int WS_Response::SetCookie(const char* name, const char* value, const char* expires, const char* path,
                           const char* domain)
{
    if (!HeadOpen() || !name)
        return 0;
    return SetCookiePairs((std::string(name) + "=" + (value ? value : "") + ";").c_str(), expires, path, domain);
}

// ---------------------------------------------------------------------------
// Files

const char* WS_Response::FindMime(const char* path)
{
    if (!path)
        return nullptr;
    const char* dot = std::strrchr(path, '.');
    // Without a dot the whole path is looked up, which normally finds nothing.
    const char* ext = dot ? dot + 1 : path;
    size_t lo = 0, hi = sizeof kMime / sizeof kMime[0];
    // Binary search over the half-open range lo to hi, ignoring case. "JPG" starts with 0 to 67
    // and is compared with mov, gz, log, java and then jpg.
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = strcasecmp(kMime[mid].extension, ext);
        if (c == 0)
            return kMime[mid].type;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Sets the type from the extension or, failing that, from the first bytes of the file.
void WS_Response::CheckContentType(const char* path)
{
    if (const char* type = FindMime(path)) {
        SetContentType(type);
        return;
    }
    // Pictures are often stored without an extension.
    unsigned char magic[8] = {};
    // magic starts as zeros, so a file that is short or cannot be opened is compared against zeros
    // and ends up as octet-stream unless its few bytes match.
    if (FILE* f = std::fopen(path, "rb")) {
        const size_t n = std::fread(magic, 1, sizeof magic, f);
        std::fclose(f);
        (void)n;
    }
    const char* type = "application/octet-stream";
    if (std::memcmp(magic, "\x89PNG\r\n\x1a\n", 8) == 0)
        type = "image/png";
    else if (std::memcmp(magic, "\xFF\xD8\xFF", 3) == 0)
        type = "image/jpeg";
    else if (std::memcmp(magic, "GIF87a", 6) == 0 || std::memcmp(magic, "GIF89a", 6) == 0)
        type = "image/gif";
    SetContentType(type);
    // Tells the browser to keep to the type declared here and not to guess another from the
    // content.
    SetHeader("X-Content-Type-Options", "nosniff", true);
}

// Turns a requested range into a start and a length; a negative from or to means that side was
// absent. For a size of 1000, 0-1999 gives 0 and 1000, 900- gives 900 and 100, and -200 gives 800
// and 200. On false the outputs are not written.
bool WS_Response::ResolveRange(const RequestRange& r, int64_t size, int64_t* first, int64_t* length)
{
    int64_t a, b;
    if (r.from >= 0 && r.to >= 0) {
        if (r.to < r.from || r.from >= size)
            return false;
        a = r.from;
        b = r.to >= size ? size - 1 : r.to;
    } else if (r.from >= 0) {
        if (r.from >= size)
            return false;
        a = r.from;
        b = size - 1;
    } else if (r.to >= 0) {
        if (r.to > size || r.to == 0)
            return false;
        a = size - r.to;
        b = size - 1;
    } else {
        return false;
    }
    *first = a;
    *length = b - a + 1;
    return true;
}

// Also the validity check for SendFile: one range that cannot be resolved makes the result -1.
// That is why the later ResolveRange calls there ignore their result.
int64_t WS_Response::CalcTotalSize(const RequestRange* ranges, int count, int64_t size)
{
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        int64_t first, length;
        if (!ResolveRange(ranges[i], size, &first, &length))
            return -1;
        total += length;
    }
    return total;
}

// direct is for a body whose exact length is already in the head, so it bypasses the buffer.
// Otherwise the bytes join the handler's output and get its buffering and chunking.
int WS_Response::WritePart(bool direct, const char* text, size_t length)
{
    if (direct)
        return WriteAll(text, length) ? 0 : -1;
    return Output(text, int(length)) == int(length) ? 0 : -1;
}

namespace {

// Up to want bytes at from; 0 at the end of the file, -1 on an error.
ssize_t ReadAt(int fd, char* out, size_t want, int64_t from)
{
    for (;;) {
        // pread takes its offset from the argument and leaves the file position alone, so ranges
        // can be read in any order. A signal that interrupts the read only causes another try.
        const ssize_t n = pread(fd, out, want, off_t(from));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Closes the file however SendFile leaves.
struct FileCloser {
    int fd;
    ~FileCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

int WS_Response::SendFilePart(int fd, bool direct, int64_t from, int64_t length)
{
    // For HEAD the length is already announced, so reading the file would be wasted. On the
    // buffered way the bytes still go through Output, which counts them for the head.
    if (bodyless && direct)
        return 0;
    char piece[kFilePiece];
    while (length > 0) {
        // A part of 20000 bytes is read as 8192, 8192 and 3616, or in smaller steps when a read
        // returns less.
        const size_t want = length < int64_t(sizeof piece) ? size_t(length) : sizeof piece;
        const ssize_t n = ReadAt(fd, piece, want, from);
        if (n <= 0)
            return -1;  // shorter than it was
        if (WritePart(direct, piece, size_t(n)) != 0)
            return -1;
        from += n;
        length -= int64_t(n);
    }
    return 0;
}

// Returns 0, -1 for a failed read or send, -2 when there is no regular file and -3 for a range
// outside it. The last two are found before anything is sent, so OutputFile can still set a
// status.
int WS_Response::SendFile(const char* path, int raw, const RequestRange* ranges, int count)
{
    FileCloser file{path ? open(path, O_RDONLY | O_CLOEXEC) : -1};
    struct stat st;
    // The checks use the open descriptor, so the file examined is the one that is sent.
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -2;  // a directory is never sent as a file
    const int64_t size = st.st_size;
    const int64_t total = count > 0 ? CalcTotalSize(ranges, count, size) : size;
    if (total < 0)
        return -3;
    std::string partType;
    bool direct = false;
    // A whole file or one range: its first piece goes out with the head.
    char first_piece[kFilePiece];
    int64_t sent_first = 0;
    char text[256];
    // The file can take over the whole response only if nothing was output before and raw is off;
    // otherwise its bytes are added to the handler's own output.
    if (HeadOpen() && used == 0 && !refBuffer && !raw) {
        if (contentType.empty())
            CheckContentType(path);
        int64_t length = total;
        if (count == 1) {
            int64_t first, n;
            ResolveRange(ranges[0], size, &first, &n);
            status = 206;
            statusText = "Partial Content";
            T_LOGV("from=%lld,to=%lld,total size=%lld", (long long)first, (long long)(first + n - 1), (long long)size);
            // The last position is inclusive: 100 bytes from 900 of 1000 read "bytes
            // 900-999/1000".
            std::snprintf(text, sizeof text, "bytes %lld-%lld/%lld", (long long)first, (long long)(first + n - 1),
                          (long long)size);
            SetHeader("Content-Range", text, true);
        } else if (count > 1) {
            status = 206;
            statusText = "Partial Content";
            // Saved before contentType is overwritten, because each part repeats the file's own
            // type.
            partType = contentType.empty() ? "text/html" : contentType;
            contentType = std::string("multipart/byteranges; boundary=") + kBoundary;
            // The exact length of the multipart body, so the connection can
            // stay open after it.
            length = 0;
            // Adds up part headers and data without sending them. The format must stay identical
            // to the one in the sending loop below, or the announced Content-Length will not match
            // the body.
            for (int i = 0; i < count; ++i) {
                int64_t first, n;
                ResolveRange(ranges[i], size, &first, &n);
                length += std::snprintf(text, sizeof text,
                                        "\r\n--%s\r\nContent-type: %s\r\nContent-range: bytes %lld-%lld/%lld\r\n\r\n",
                                        kBoundary, partType.c_str(), (long long)first, (long long)(first + n - 1),
                                        (long long)size) +
                          n;
            }
            length += std::snprintf(text, sizeof text, "\r\n--%s--\r\n", kBoundary);
        }
        size_t have = 0;
        // With several ranges the body opens with a boundary line, so no file data can go along
        // with the head.
        if (count <= 1 && !bodyless) {
            int64_t first = 0, n = size;
            if (count == 1)
                ResolveRange(ranges[0], size, &first, &n);
            const size_t want = n < int64_t(sizeof first_piece) ? size_t(n) : sizeof first_piece;
            const ssize_t got = want ? ReadAt(file.fd, first_piece, want, first) : 0;
            // On a short or failed read the rest is tried, and fails, below.
            have = got > 0 ? size_t(got) : 0;
        }
        if (!SendResponse(length, have ? first_piece : nullptr, have))
            return -1;
        // A file of 10000 bytes has 8192 sent with the head and 1808 left for SendFilePart.
        sent_first = int64_t(have);
        direct = true;
    }
    int r = 0;
    if (count <= 0) {
        r = SendFilePart(file.fd, direct, sent_first, size - sent_first);
    } else {
        for (int i = 0; i < count && r == 0; ++i) {
            int64_t first, n;
            ResolveRange(ranges[i], size, &first, &n);
            T_LOGV("Send file: from=%lld, len=%lld", (long long)first, (long long)n);
            if (count > 1) {
                const int k = std::snprintf(text, sizeof text,
                                            "\r\n--%s\r\nContent-type: %s\r\nContent-range: bytes %lld-%lld/%lld\r\n\r\n",
                                            kBoundary, partType.empty() ? "text/html" : partType.c_str(),
                                            (long long)first, (long long)(first + n - 1), (long long)size);
                r = WritePart(direct, text, size_t(k));
            }
            // sent_first is nonzero only for a single range, so with several ranges each part is
            // sent in full.
            if (r == 0)
                r = SendFilePart(file.fd, direct, first + sent_first, n - sent_first);
        }
        if (r == 0 && count > 1) {
            const int k = std::snprintf(text, sizeof text, "\r\n--%s--\r\n", kBoundary);
            r = WritePart(direct, text, size_t(k));
        }
    }
    return r == 0 ? 0 : -1;
}

// With local, path is used as a file system path, the request's ranges apply unless raw is set,
// and failures become a 404 or 416. Without it, or with a null path, the provider maps the path,
// the file is sent whole and the status is left to the caller.
int WS_Response::OutputFile(const char* path, int raw, int local)
{
    if (!context)
        return -1;
    if (!local || !path) {
        WS_Provider* p = context->GetRef();
        const std::string mapped = p ? p->MapDocPath(path) : std::string();
        if (mapped.empty())
            return -2;
        return SendFile(mapped.c_str(), raw, nullptr, 0);
    }
    if (raw)
        return SendFile(path, raw, nullptr, 0);
    RequestRange ranges[IRequest::MAX_RANGES];
    const int count = context->GetRequest()->GetRequestRanges(ranges, IRequest::MAX_RANGES);
    // A negative count skips the file and is handled as an unsatisfiable range; a count of 0 sends
    // the whole file.
    const int r = count < 0 ? -3 : SendFile(path, 0, ranges, count);
    if (r == -3) {
        T_LOGE("Requested range not satisfiable");
        SetResponseCode(416, "Range not satisfiable");
    } else if (r == -2) {
        SetResponseCode(404, "Not found!");
    }
    // For a negative range count the 416 is the complete answer and the call returns 0; otherwise
    // the result of SendFile is passed on.
    return count < 0 ? 0 : r;
}
