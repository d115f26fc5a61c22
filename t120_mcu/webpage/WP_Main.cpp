/*
 * Turns a template into a page by copying its plain text to the response and replacing script
 * blocks with what they yield. WP_Main passes the requested file to WP_SendFile, which loads it
 * and gives it fresh page variables; WP_ParseText then cuts it into blocks, and RunExpression
 * writes a value, tests a condition or runs an action. The path is recursive: text behind a true
 * condition returns to WP_ParseText and an include returns to WP_SendFile, with counters that
 * bound the depth. A negative result travels back up through these levels and ends the page,
 * leaving what was already written.
 */
#include "WP_Main.h"

#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "TDebug.h"
#include "WP_Language.h"
#include "WP_UserDb.h"

const char SERVER_VERSION[] = "2.10.05.300";
std::atomic<uint32_t> _page_access_count{0};

namespace {

const char kFileNotFound[] = "<br>File not found.";
const char kNoEndFlag[] = "<br><font color=red> No script end flag  found!</font>";
const char kSyntaxError[] = "error synax: ";

// Atomic, so a handler can be installed while other threads run templates. Null means none is
// installed, and the readers test for that.
std::atomic<WP_ActionHandler> actionHandler{nullptr};
std::atomic<WP_OptionReader> optionReader{nullptr};

// Templates that are being interpreted on this thread, includes counted.
thread_local int includeDepth = 0;

// Line breaks do not count as blanks: a block that starts with one keeps it, so its first
// character is no sigil and the block is taken for an action.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// "(" is not in this set, so a condition can neither take an output prefix nor stand as an operand
// of another condition.
bool IsValueSigil(char c)
{
    return c == '#' || c == '$' || c == '&' || c == '=' || c == '@';
}

// Writes n bytes; false when the response took none of them.
bool Write(IResponse* response, const char* p, size_t n)
{
    // Writing nothing is a success. Without this test, an empty stretch between two blocks could
    // look like a failed write and end the page.
    if (!n)
        return true;
    // The response takes an int length, so a larger size would be changed by the cast below.
    if (n > INT_MAX)
        return false;
    return response->Output(p, int(n)) > 0;
}

bool Write(IResponse* response, const char* text)
{
    return Write(response, text, std::strlen(text));
}

enum Escape { ESCAPE_HTML, ESCAPE_NONE, ESCAPE_SCRIPT };

// Writes a value in the form its block asked for; the escaped form is built
// in chunks so a long value costs few writes.
bool WriteValue(IResponse* response, const char* value, Escape escape)
{
    if (escape == ESCAPE_NONE)
        return Write(response, value);
    char out[1024];
    size_t n = 0;
    // Read as unsigned bytes, so that the test for 0x80 and above works where plain char is
    // signed.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        // One input byte adds at most 6 characters ("&quot;"), or 4 plus the terminator that
        // snprintf writes. Flushing once fewer than 8 bytes are free therefore keeps every step
        // inside the buffer.
        if (n + 8 > sizeof out) {
            if (!Write(response, out, n))
                return false;
            n = 0;
        }
        const unsigned char c = *p;
        if (escape == ESCAPE_HTML) {
            const char* e = nullptr;
            switch (c) {
            case '"': e = "&quot;"; break;
            case '&': e = "&amp;"; break;
            case '\'': e = "&#39;"; break;
            case '<': e = "&lt;"; break;
            case '>': e = "&gt;"; break;
            default: break;
            }
            if (e) {
                const size_t k = std::strlen(e);
                std::memcpy(out + n, e, k);
                n += k;
            } else {
                out[n++] = char(c);
            }
        } else {
            // Letters, digits, blanks and bytes of UTF-8 sequences stay; the
            // rest (quotes, backslash, "<", "/", controls) become \xHH.
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == ' ' || c == '.' || c == ',' || c == '-' || c == '_' || c >= 0x80;
            if (plain) {
                out[n++] = char(c);
            } else {
                // The size 5 is four characters and the terminator; "<" becomes \x3C. n grows by 4
                // only, so the next byte overwrites the terminator.
                n += size_t(std::snprintf(out + n, 5, "\\x%02X", c));
            }
        }
    }
    return Write(response, out, n);
}

// The block text without leading and trailing blanks and tabs.
TString TrimBlanks(const char* p, size_t n)
{
    while (n && IsBlank(*p)) {
        ++p;
        --n;
    }
    while (n && IsBlank(p[n - 1]))
        --n;
    return TString(p, 0, int(n));
}

// Position of the two-character delimiter in [from, end), or null.
const char* FindDelimiter(const char* from, const char* end, const char* delim)
{
    // Stops one short of end because two characters are compared; a lone "<" as the last byte is
    // plain text.
    for (const char* p = from; p + 1 < end; ++p)
        if (p[0] == delim[0] && p[1] == delim[1])
            return p;
    return nullptr;
}

// A sigil prefix that chooses the output form of a value block.
Escape SplitEscape(const char*& text)
{
    // The prefix counts only before a value sigil. "!#IP" is the raw form of #IP, while "!(" or
    // "!word" stays whole and ends up as an action.
    if ((text[0] == '!' || text[0] == '%') && IsValueSigil(text[1])) {
        const Escape e = text[0] == '!' ? ESCAPE_NONE : ESCAPE_SCRIPT;
        ++text;
        return e;
    }
    return ESCAPE_HTML;
}

// A value of a condition operand: decimal, or hexadecimal after 0x, as a
// 32-bit long (saturating).
int32_t ToLong32(const char* s, bool allowHex)
{
    int base = 10;
    if (allowHex && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    }
    // Parsing stops at the first character that is no digit, and text without a number gives 0.
    // "3000000000" fits the 64-bit result and is then held at 2147483647.
    const long long v = std::strtoll(s, nullptr, base);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return int32_t(v);
}

// The unsigned counterpart for the bit tests: a positive number beyond 32 bits is held at
// 4294967295.
uint32_t ToULong32(const char* s, bool allowHex)
{
    int base = 10;
    if (allowHex && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    }
    const char* p = s;
    while (IsBlank(*p))
        ++p;
    const bool negative = *p == '-';
    unsigned long long v = std::strtoull(s, nullptr, base);
    if (v > UINT32_MAX)
        v = negative ? uint32_t(-int64_t(UINT32_MAX)) : UINT32_MAX;
    return uint32_t(v);
}

int RunExpression(const char* expression, GCC_Provider_SAP* provider, IRequest* request, IResponse* response,
                  WP_Vars& vars, int chain);

// A condition block; chain counts the conditions before it joined by
// arrows.
int Condition(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars,
              const TString& expression, int chain)
{
    const char* text = expression.Data();
    const int length = expression.Length();
    if (!text || length < 1)
        return 0;
    // The first ")" closes the condition, so no operand can contain one. Without any, the block
    // writes nothing and the page goes on.
    const char* closing = static_cast<const char*>(std::memchr(text, ')', size_t(length)));
    if (!closing)
        return 0;
    // Shows the faulty block in the page and returns -1, which ends the page there.
    auto syntaxError = [&]() {
        if (Write(response, kSyntaxError))
            Write(response, text, size_t(length));
        return -1;
    };
    // The first condition has chain 0, so 16 arrows can join 17 conditions and the next one is
    // refused. This bounds the recursion between Condition and RunExpression.
    if (chain > WP_MAX_CONDITION_CHAIN)
        return syntaxError();

    const char* op = nullptr;
    // The search starts behind "(" and one more character, because the left sigil may itself be
    // "&" or "=". In "(&a=1)" it finds the "=". With a blank after "(", the sigil "&" would be
    // taken as the operator and the left side would be empty, a syntax error.
    for (const char* p = text + 2; p < closing; ++p)
        if (std::strchr("!&<=>", *p)) {
            op = p;
            break;
        }
    if (!op)
        return syntaxError();
    // A "=" right behind the operator belongs to it, so "(&a==b)" compares with the literal b. A
    // session value on the right needs a blank or a third "=", as in "(&a= =b)".
    const size_t opLen = op + 1 < closing && op[1] == '=' ? 2 : 1;
    const TString leftText = TrimBlanks(text + 1, size_t(op - text - 1));
    if (leftText.IsEmpty())
        return syntaxError();
    const TString rightText = TrimBlanks(op + opLen, size_t(closing - op - opLen));

    // Each operand has its own buffer, since both values may be built in place and must exist
    // together for the comparison.
    char leftBuf[32];
    char rightBuf[32];
    const char* right = rightText.Data() ? rightText.Data() : "";
    if (IsValueSigil(right[0])) {
        right = ParseExpression(right, rightBuf, request, vars, nullptr);
        if (!right)
            right = "";
    }
    const char* left = leftText.Data();
    if (IsValueSigil(left[0]))
        left = ParseExpression(left, leftBuf, request, vars, nullptr);
    // A missing or empty left value equals "0" when the right side is written as 0, so "(&a=0)"
    // holds without a parameter a. This looks at the text of the right operand, not at a value
    // read through a sigil.
    if (!left || !*left)
        left = rightText == "0" ? "0" : "";

    bool truth = false;
    const char o = op[0];
    if (o == '=') {
        truth = std::strcmp(left, right) == 0;
    } else if (o == '!') {
        truth = std::strcmp(left, right) != 0;
    } else if (o == '<' || o == '>') {
        // Only the right operand may be hexadecimal; a left "0x10" is read as 0.
        const int32_t l = ToLong32(left, false);
        const int32_t r = ToLong32(right, true);
        if (o == '<')
            truth = opLen == 2 ? l <= r : l < r;
        else
            truth = opLen == 2 ? l >= r : l > r;
    } else {
        const uint32_t l = ToULong32(left, false);
        const uint32_t r = ToULong32(right, true);
        // "&=" holds when every bit of the right side is set on the left, "&" when at least one is
        // missing. For 6 and 4 the first is true and the second false; for 2 and 4 it is the other
        // way round.
        truth = opLen == 2 ? (l & r) == r : (l & r) != r;
    }
    if (!truth)
        return 0;

    const char* after = closing + 1;
    const char* end = text + length;
    if (after >= end)
        return 0;
    const char* p = after;
    while (p < end && IsBlank(*p))
        ++p;
    // After "->" or "=>" the rest is one more expression, which may be another condition.
    // Otherwise the rest is page text and is passed on from after, so its leading blanks are kept.
    if (p + 1 < end && (p[0] == '-' || p[0] == '=') && p[1] == '>') {
        p += 2;
        while (p < end && IsBlank(*p))
            ++p;
        const TString next(p, 0, int(end - p));
        if (next.IsEmpty())
            return 0;
        return RunExpression(next.Data(), provider, request, response, vars, chain + 1);
    }
    return EmbededHandle(provider, request, response, vars, after, unsigned(end - after));
}

// Evaluates one expression (a trimmed, non-empty block text) and writes or
// runs it.
int RunExpression(const char* expression, GCC_Provider_SAP* provider, IRequest* request, IResponse* response,
                  WP_Vars& vars, int chain)
{
    const char* text = expression;
    const Escape escape = SplitEscape(text);
    char buffer[32];
    int kind = WP_EXPR_VALUE;
    const char* value = ParseExpression(text, buffer, request, vars, &kind);
    if (kind == WP_EXPR_CONDITION) {
        // The whole expression can be used here and for actions, because SplitEscape moves text
        // only for value blocks.
        const TString condition(expression);
        return Condition(provider, request, response, vars, condition, chain) != 0 ? -1 : 0;
    }
    if (kind == WP_EXPR_ACTION) {
        TString action(expression);
        return DoAction(action, provider, request, response, vars) < 0 ? -1 : 0;
    }
    // An absent or empty value writes nothing and is no error.
    if (value && *value && !WriteValue(response, value, escape))
        return -1;
    return 0;
}

// The result may point into buffer, so it lasts only until the caller reuses that. An unknown name
// gives null, which leaves the block empty.
const char* BuiltIn(const char* name, char buffer[32], IRequest* request)
{
    if (!std::strcmp(name, "AccessCount")) {
        std::snprintf(buffer, 32, "%u", unsigned(_page_access_count.load()));
        return buffer;
    }
    if (!std::strcmp(name, "OnlineCount")) {
        std::snprintf(buffer, 32, "%d", request->GetSessionUserCount());
        return buffer;
    }
    if (!std::strcmp(name, "Mobile")) {
        const char* agent = request->GetHeader("User-Agent");
        bool mobile = false;
        // The words are searched anywhere in the header, ignoring case. A request without the
        // header counts as not mobile.
        if (agent)
            for (const char* word : {"android", "ios", "iphone", "ipad"})
                if (strcasestr(agent, word))
                    mobile = true;
        return mobile ? "1" : "0";
    }
    if (!std::strcmp(name, "IP")) {
        // Emptied first, so that a request without a transport gives "".
        buffer[0] = 0;
        IWebTransport* transport = request->GetTransport();
        sockaddr_in address{};
        int length = int(sizeof address);
        if (transport) {
            transport->GetPeerName(&address, &length);
            WP_Address(&address, length, buffer, 32); // "" unless IPv4
        }
        return buffer;
    }
    if (!std::strcmp(name, "ServerVersion"))
        return SERVER_VERSION;
    if (!std::strcmp(name, "ServerOS")) {
        std::snprintf(buffer, 32, "%s %u-bit", "Linux", 32u);
        return buffer;
    }
    if (!std::strcmp(name, "ServerType"))
        return "0";
    return nullptr;
}

// "include " path: the rest of the block, leading blanks skipped.
int Include(const TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response)
{
    // Skips the 8 characters of "include ", which DoAction has already matched. A failed include
    // also ends the page that contains it.
    const char* p = text.Data() + 8;
    while (IsBlank(*p))
        ++p;
    return WP_SendFile(p, provider, request, response) < 0 ? -1 : 0;
}

} // namespace

// ---- WP_Vars ----

const char* WP_Vars::GetValue(const char* name) const
{
    if (!name)
        return nullptr;
    const TPropertyString* p = vars.Get(name);
    return p ? p->GetString() : nullptr;
}

bool WP_Vars::SetValue(const char* name, const char* text)
{
    if (!name)
        return false;
    if (!text)
        return vars.Set(name, nullptr) != 0;
    TPropertyString* p = TPropertyString::New(name, text);
    if (!p)
        return false;
    // When the map refuses the new object, it has to be deleted here.
    if (!vars.Set(name, p)) {
        delete p;
        return false;
    }
    return true;
}

bool WP_Vars::SetValue(const char* name, unsigned value)
{
    // The largest 32-bit value has 10 digits, so it fits with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return SetValue(name, text);
}

TInI* WP_Vars::GetUserLanguage(IRequest* request)
{
    // A separate flag is needed because the language may be null without a table; testing the
    // pointer would repeat the lookup at each resource.
    if (!languageChosen) {
        const char* list = request ? request->GetCookie("lang") : nullptr;
        // The header is used only when the cookie is absent; an empty cookie still counts as the
        // choice.
        if (!list && request)
            list = request->GetHeader("Accept-Language");
        language = _locale.GetLanguage(list);
        languageChosen = true;
    }
    return language;
}

const char* WP_Vars::GetResource(IRequest* request, const char* key)
{
    return _locale.GetString(GetUserLanguage(request), key);
}

// ---- engine ----

void WP_SetActionHandler(WP_ActionHandler handler)
{
    actionHandler.store(handler);
}

void WP_SetOptionReader(WP_OptionReader reader)
{
    optionReader.store(reader);
}

int WP_Main(GCC_Provider_SAP* provider, IRequest* request, IResponse* response)
{
    // Set before the template runs, since headers go ahead of the body.
    response->SetContentType("text/html; charset=UTF-8");
    // The result is dropped because a failure has already left its text in the page.
    WP_SendFile(request->GetRequestFile(), provider, request, response);
    return 0;
}

int WP_SendFile(const char* url, GCC_Provider_SAP* provider, IRequest* request, IResponse* response)
{
    char path[256];
    if (!url || request->MapToLocalPath(url, path, sizeof path) != 0) {
        Write(response, kFileNotFound);
        return -1;
    }
    // The requested page itself counts as one, so seven includes can be open below it and the
    // eighth is refused. This also stops a template that includes itself.
    if (includeDepth >= WP_MAX_INCLUDE_DEPTH) {
        T_LOGW("WP_SendFile: includes nested too deep, url=%s", TDebugSafeText(url).c_str());
        Write(response, kFileNotFound);
        return -1;
    }
    int state = 0;
    TString text = TString::FromFile(path, &state);
    if (state < 0 || text.IsEmpty()) {
        Write(response, kFileNotFound);
        return -1;
    }
    // An included template gets its own variables, language choice and embedding depth: it does
    // not see those of the page around it and cannot change them.
    WP_Vars vars;
    // Must be undone after the run, or later pages on this thread would start too deep and finally
    // be refused.
    ++includeDepth;
    const int r = WP_ParseText(text, provider, request, response, vars, "<?", "?>");
    --includeDepth;
    return r;
}

int WP_ParseText(TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response,
                 WP_Vars& vars, const char* open, const char* close)
{
    const char* p = text.Data();
    if (!p)
        return 0;
    const char* end = p + text.Length();
    while (p < end) {
        const char* start = FindDelimiter(p, end, open);
        if (!start)
            return Write(response, p, size_t(end - p)) ? 0 : -1;
        if (!Write(response, p, size_t(start - p)))
            return -1;
        // The first closing delimiter ends the block, so blocks with the same delimiters cannot
        // nest; EmbededHandle switches delimiters for that reason.
        const char* stop = FindDelimiter(start + 2, end, close);
        if (!stop) {
            Write(response, kNoEndFlag);
            return -1;
        }
        const TString block = TrimBlanks(start + 2, size_t(stop - start - 2));
        // Empty blocks are skipped because RunExpression needs at least one character to tell the
        // kinds apart.
        if (!block.IsEmpty() &&
            RunExpression(block.Data(), provider, request, response, vars, 0) < 0)
            return -1;
        p = stop + 2;
    }
    return 0;
}

const char* ParseExpression(const char* expression, char buffer[32], IRequest* request, WP_Vars& vars,
                            int* kind)
{
    int k = WP_EXPR_VALUE;
    const char* value = nullptr;
    const char* name = expression + 1;
    switch (expression[0]) {
    case '#':
        value = BuiltIn(name, buffer, request);
        break;
    case '$': {
        buffer[0] = 0;
        // Loaded once, so that the null test and the call use the same pointer.
        WP_OptionReader reader = optionReader.load();
        if (reader)
            reader(name, buffer, 32);
        // Ends the text within the buffer whatever the reader left in the last byte.
        buffer[31] = 0;
        value = buffer;
        break;
    }
    case '&':
        value = request->GetRequest(name);
        break;
    case '=':
        value = request->GetSession(name);
        break;
    case '@':
        value = vars.GetValue(name);
        break;
    case '(':
        k = WP_EXPR_CONDITION;
        value = expression;
        break;
    default:
        k = WP_EXPR_ACTION;
        value = expression;
        break;
    }
    if (kind)
        *kind = k;
    return value;
}

int ConditionHandle(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars,
                    TString& expression)
{
    // Starts a new chain, so arrows followed before this call are not counted.
    return Condition(provider, request, response, vars, expression, 0);
}

int EmbededHandle(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars,
                  const char* text, unsigned length)
{
    if (!length)
        return 0;
    // The delimiters follow the depth: "<-" at 0, "<1" at 1, up to "<9" at 9, where one digit no
    // longer suffices for more.
    if (vars.depth < 10) {
        char open[3];
        char close[3];
        if (vars.depth == 0) {
            std::memcpy(open, "<-", 3);
            std::memcpy(close, "->", 3);
        } else {
            open[0] = '<';
            open[1] = char('0' + vars.depth);
            close[0] = char('0' + vars.depth);
            close[1] = '>';
            open[2] = close[2] = 0;
        }
        // Text without the opening delimiter skips the copy and the parse and is written directly
        // below.
        if (FindDelimiter(text, text + length, open)) {
            TString inner(text, 0, int(length));
            // Raised during the parse, so a condition inside this text looks for the next pair of
            // delimiters.
            ++vars.depth;
            const int r = WP_ParseText(inner, provider, request, response, vars, open, close);
            --vars.depth;
            return r;
        }
    }
    return Write(response, text, length) ? 0 : -1;
}

// The actions named here are tried first, so an installed handler cannot replace them. Each prefix
// includes its blank; "L" alone falls through to the handler.
int DoAction(TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars)
{
    if (text.StartsWith("include "))
        return Include(text, provider, request, response);
    if (text.StartsWith("L ")) {
        const char* key = text.Data() + 2;
        // The resource text is written without HTML escaping. A missing one is "", which counts as
        // written.
        return Write(response, vars.GetResource(request, key)) ? 0 : -1;
    }
    if (text.StartsWith("SelectLanguage "))
        return WP_SelectLanguage(text, request, response, vars);
    WP_ActionHandler handler = actionHandler.load();
    if (handler) {
        const int r = handler(text, provider, request, response, vars);
        // Zero and negative results are final; a positive one means the handler does not know the
        // action.
        if (r <= 0)
            return r;
    }
    // An unknown action is only logged, cut to 100 characters, and the page goes on.
    T_LOG(T_DEBUG_ERROR, "Unknown action: %s", TDebugSafeText(text.Left(100).Data()).c_str());
    return 0;
}
