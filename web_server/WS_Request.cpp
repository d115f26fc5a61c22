/*
 * Gives a handler access to one parsed request: its variables, cookies, headers, session values
 * and byte ranges. Build splits the query, the cookies and the body in place, and the maps then
 * hold pointers into those texts instead of copies. The transport's header buffer must therefore
 * outlive the use of this object, and pointers into the cookie copy or the kept session values end
 * with Close. Without a built request the getters answer null, 0 or an error code.
 */
#include "WS_Request.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "TCodec.h"
#include "TDebug.h"
#include "WS_Context.h"
#include "WS_Provider.h"
#include "WS_Transport.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

void AddVariable(char* p, size_t n, WS_Request::VariableMap* map)
{
    while (n && IsBlank(*p)) {
        ++p;
        --n;
    }
    while (n && IsBlank(p[n - 1]))
        --n;
    if (n == 0)
        return;
    p[n] = '\0';
    const int m = URLString::URLDecode(p, int(n));
    // Without a "=" the value stays null, while "a=" gives an empty string, so a caller can tell
    // the two apart.
    char* eq = static_cast<char*>(std::memchr(p, '=', size_t(m)));
    const char* value = nullptr;
    if (eq) {
        *eq = '\0';
        value = eq + 1;
    }
    // emplace does not replace an existing entry, so the old one is erased first: for "a=1&A=2"
    // the value is "2".
    map->erase(p);
    map->emplace(p, value);
}

// A signed decimal side of a range spec; empty is -1.
bool RangeSide(const char* s, size_t n, int64_t* out)
{
    while (n && IsBlank(*s)) {
        ++s;
        --n;
    }
    while (n && IsBlank(s[n - 1]))
        --n;
    if (n == 0) {
        *out = -1;
        return true;
    }
    // strtoll needs a terminated text, but a side is followed by "-" or "," in the header, so it
    // is copied.
    char digits[32];
    if (n >= sizeof digits)
        return false;
    std::memcpy(digits, s, n);
    digits[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(digits, &end, 10);
    // errno catches numbers too large for 64 bits, *end catches trailing text such as "5x", and
    // the sign test catches "1--5", whose second side reads as -5.
    if (errno != 0 || *end != '\0' || v < 0)
        return false;
    *out = v;
    return true;
}

} // namespace

bool WS_Request::NoCase::operator()(const char* a, const char* b) const
{
    return strcasecmp(a, b) < 0;
}

// text[len] must be writable (every caller's text has a NUL there).
void WS_Request::ParseVariables(char* text, size_t len, VariableMap* map, char sep)
{
    if (!text)
        return;
    size_t start = 0;
    size_t i = 0;
    for (; i < len && text[i]; ++i) {
        // Separators are overwritten with NUL. In "a=1&&b=2" the empty middle piece has length 0
        // and AddVariable ignores it.
        if (text[i] != sep)
            continue;
        text[i] = '\0';
        AddVariable(text + start, i - start, map);
        start = i + 1;
    }
    if (i > start)
        AddVariable(text + start, i - start, map);
}

void WS_Request::Build(WS_Context* c)
{
    Close();
    context = c;
    buffer = c->GetTransport()->GetHeaderBuffer();
    // The query is read before the body, so a body field replaces a query variable of the same
    // name. The URL is cut at its "?" and the body is split in place; neither holds its original
    // text afterwards.
    if (buffer->url) {
        char* q = std::strchr(buffer->url, '?');
        if (q) {
            *q = '\0';
            ParseVariables(q + 1, std::strlen(q + 1), &variables, '&');
        }
    }
    const char* cookie = buffer->GetHeaderList().Find("Cookie");
    // Parsing writes into the text, so a copy is used and GetHeader still finds the full Cookie
    // header. If the copy fails, the request simply has no cookies.
    if (cookie && (cookieCopy = strdup(cookie)) != nullptr)
        ParseVariables(cookieCopy, std::strlen(cookieCopy), &cookies, ';');
    if (buffer->postData)
        ParseVariables(buffer->postData, buffer->bodySize, &variables, '&');
}

void WS_Request::Close()
{
    // The cookie map points into cookieCopy, so it is emptied before that memory is freed.
    cookies.clear();
    variables.clear();
    std::free(cookieCopy);
    cookieCopy = nullptr;
    kept.clear();
    buffer = nullptr;
    context = nullptr;
}

const char* WS_Request::GetRequestFile()
{
    return buffer ? buffer->GetRequestUrl() : nullptr;
}

const char* WS_Request::GetRequest(const char* name)
{
    auto it = name ? variables.find(name) : variables.end();
    return it == variables.end() ? nullptr : it->second;
}

const char* WS_Request::GetHeader(const char* name)
{
    return buffer && name ? buffer->GetHeaderList().Find(name) : nullptr;
}

const char* WS_Request::GetCookie(const char* name)
{
    auto it = name ? cookies.find(name) : cookies.end();
    return it == cookies.end() ? nullptr : it->second;
}

const char* WS_Request::GetSession(const char* name)
{
    // The returned pointer stays valid until Close, provided that the elements of kept do not move
    // as it grows.
    WS_Session* s = context ? context->GetSession() : nullptr;
    std::string value;
    if (!s || !s->GetSession(name, &value))
        return nullptr;
    // Another request may change the session: this one keeps its copy.
    kept.push_back(value);
    return kept.back().c_str();
}

int WS_Request::GetSessionUserCount()
{
    WS_Provider* p = context ? context->GetRef() : nullptr;
    return p ? p->RefreshSessionCount() : 0;
}

// For "bytes=0-499,500-,-200" this adds 0 to 499, 500 to -1 and -1 to 200, where -1 marks an open
// side. Empty pieces between commas are skipped. After false, out may already hold some ranges.
bool WS_Request::ParseRanges(const char* value, RequestRange* out, unsigned max, unsigned* count)
{
    const char* eq = std::strchr(value, '=');
    if (!eq)
        return false;
    for (const char* p = eq + 1;;) {
        const char* comma = std::strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : std::strlen(p);
        const char* spec = p;
        while (n && IsBlank(*spec)) {
            ++spec;
            --n;
        }
        if (n > 255)
            n = 255;
        if (n) {
            if (*count >= max)
                return false;
            // The first dash separates the two sides, so in "-200" the left side is empty. A lone
            // "-" leaves both sides at -1 and is refused below.
            const char* dash = static_cast<const char*>(std::memchr(spec, '-', n));
            if (!dash)
                return false;
            RequestRange r;
            if (!RangeSide(spec, size_t(dash - spec), &r.from) ||
                !RangeSide(dash + 1, n - size_t(dash - spec) - 1, &r.to) || (r.from < 0 && r.to < 0))
                return false;
            out[(*count)++] = r;
        }
        if (!comma)
            return true;
        p = comma + 1;
    }
}

int WS_Request::GetRequestRanges(RequestRange* out, unsigned max) const
{
    if (!buffer || !out)
        return 0;
    const WS_Header& h = buffer->GetHeaderList();
    unsigned count = 0;
    // count runs on across repeated Range headers, so max limits them all together, and one bad
    // header makes the whole result -1.
    for (size_t i = 0; i < h.GetCount(); ++i) {
        if (strcasecmp(h.GetAt(i).name, "Range") != 0)
            continue;
        T_LOG_TEXT(T_DEBUG_VERBOSE, "request range=", h.GetAt(i).value, -1);
        if (!ParseRanges(h.GetAt(i).value, out, max, &count))
            return -1;
    }
    return int(count);
}

int WS_Request::GetRequestMethod()
{
    return buffer ? buffer->GetRequestMethod() : 0;
}

int WS_Request::MapToLocalPath(const char* url, char* out, unsigned size)
{
    WS_Provider* p = context ? context->GetRef() : nullptr;
    if (!p || !out || !url)
        return 1;
    const std::string path = p->MapDocPath(url);
    // The size must leave room for the terminating NUL.
    if (path.size() >= size)
        return 1;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
}

int WS_Request::DBConnect(const char*, IDBConnection**)
{
    return 1;
}

IWebTransport* WS_Request::GetTransport()
{
    return context ? context->GetTransport() : nullptr;
}
