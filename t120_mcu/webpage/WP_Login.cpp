#include "WP_Login.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>

#include "IRequest.h"
#include "IResponse.h"
#include "TString.h"
#include "WP_BlackList.h"
#include "WP_UserDb.h"

namespace {

// A stored rights word: decimal, 32 bits. Anything else grants nothing.
uint32_t ParseFlag(const char* text)
{
    if (!text || *text < '0' || *text > '9')
        return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end || v > 0xFFFFFFFFull)
        return 0;
    return static_cast<uint32_t>(v);
}

void SetFlag(IResponse* response, uint32_t flag)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u", flag);
    response->SetSession("flag", text);
}

// The client's dotted IPv4 address, "" without one.
void ClientText(IRequest* request, char* out, int size)
{
    out[0] = 0;
    IWebTransport* t = request->GetTransport();
    if (!t)
        return;
    sockaddr_storage a{};
    int length = static_cast<int>(sizeof a);
    if (t->GetPeerName(&a, &length) > 0)
        WP_Address(&a, length, out, size);
}

// The page to come back to: a path of this site only, so that the login
// page never sends the browser elsewhere ("//host" is another site), and
// nothing that could carry markup into the page that shows it.
const char* ReturnPath(const char* path)
{
    if (!path || path[0] != '/' || path[1] == '/' || path[1] == '\\' || WP_VerifyInput(path, 0))
        return "/";
    return path;
}

// A scrambled conference name is made of letters, digits, "-" and "_".
bool ScrambledName(const char* text)
{
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_')
            return false;
    return true;
}

unsigned RedirectToLogin(IRequest* request, IResponse* response, unsigned reason)
{
    response->SetSession("req_url", ReturnPath(request->GetRequestFile()));
    const char* c = request->GetRequest("c");
    if (ScrambledName(c))
        response->SetSession("c", c);
    char url[64];
    std::snprintf(url, sizeof url, "/login.vrl?reason=%u", reason);
    response->Redirect(url);
    return WP_LOGIN_REDIRECTED;
}

void MakeGuest(IRequest* request, IResponse* response)
{
    TString name = WP_GuestName(request->GetRequest("prefer_name"));
    response->SetSession("user", name.Data());
    response->SetSession("flag", "0");
}

// A form login: 0, or the reason it failed.
unsigned Logon(IRequest* request, IResponse* response, const char* user, unsigned mask)
{
    if (_login_bl.GetAttemptCount(request) >= WP_LOGIN_LOCKOUT)
        return WP_REASON_LOCKED_OUT;
    char address[32];
    ClientText(request, address, sizeof address);
    WP_UserInfo info(WP_INFO_FLAG | WP_INFO_FULL_NAME);
    int expired = 0;
    int rc = WP_Logon(user, request->GetRequest("user_pass"), &info, &expired, address);
    if (rc != WP_DB_OK) {
        // A database that cannot be reached says nothing about the caller.
        if (rc != WP_DB_ERROR)
            _login_bl.Put(request);
        return WP_REASON_LOGON_FAILED;
    }
    _login_bl.Reset(request);
    // An expired account keeps its name but only a guest's rights.
    uint32_t flag = expired ? 0 : info.flag;
    if ((flag & mask) != mask)
        return WP_REASON_NO_RIGHTS;
    // A new id for the session that gains rights: an id planted or seen
    // before the login is worthless after it.
    response->RenewSession();
    response->SetSession("user", user);
    SetFlag(response, flag);
    response->SetSession("expired", expired ? "1" : nullptr);
    return 0;
}

} // namespace

int WP_HasFlag(IRequest* request, IResponse* response, unsigned mask)
{
    if (!request || !response)
        return 0;
    const char* flagText = request->GetSession("flag");
    if (!flagText) {
        if (mask != 0)
            return 0;
        MakeGuest(request, response);
        return 1;
    }
    uint32_t flag = ParseFlag(flagText);
    if (flag != 0) {
        // The account may have changed since the login: rights only ever
        // shrink within a session.
        TString user = request->GetSession("user");
        uint32_t now = 0;
        int expired = 0;
        int rc = user.IsEmpty() ? WP_DB_NO_USER : WP_GetUserRights(user.Data(), &now, &expired);
        if (rc == WP_DB_NO_USER || rc == WP_DB_BAD_INPUT) {
            WP_Logout(request, response);
            if (mask != 0)
                return 0;
            MakeGuest(request, response);
            return 1;
        }
        if (rc != WP_DB_OK) {
            flag = 0; // no rights while they cannot be checked
        } else {
            uint32_t current = expired ? 0 : (flag & now);
            if (current != flag) {
                SetFlag(response, current);
                if (expired)
                    response->SetSession("expired", "1");
            }
            flag = current;
        }
    }
    return (flag & mask) == mask ? 1 : 0;
}

unsigned WP_CheckLoginStatus(IRequest* request, IResponse* response, unsigned mask)
{
    if (!request || !response)
        return WP_LOGIN_REDIRECTED;
    const char* user = request->GetRequest("user_name");
    if (!user && WP_HasFlag(request, response, mask))
        return WP_LOGIN_PASSED;
    unsigned reason;
    if (user && *user) {
        TString name = user;
        reason = Logon(request, response, name.Data(), mask);
        if (reason == 0)
            return WP_LOGIN_PASSED;
    } else {
        reason = request->GetSession("user") ? WP_REASON_NO_RIGHTS : WP_REASON_NOT_LOGGED_IN;
    }
    return RedirectToLogin(request, response, reason);
}

void WP_Logout(IRequest*, IResponse* response)
{
    if (!response)
        return;
    response->SetSession("user", nullptr);
    response->SetSession("flag", nullptr);
    response->SetSession("expired", nullptr);
}
