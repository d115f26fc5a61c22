// Login, guests and the failed-login lockout as a browser sees them: curl
// with a cookie jar against the web server library (libwebsrv.so from the
// program directory) serving a test page module that guards its pages with
// the login check, over the SQLite user database. Each test sends from its
// own loopback address, so the process-wide black list does not carry one
// test's failures into another.
#include <fstream>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "free_port.h"
#include "IRequest.h"
#include "IResponse.h"
#include "WP_BlackList.h"
#include "WP_Login.h"
#include "WS_Interface.h"
#include "userdb_util.h"

namespace {

constexpr const char kCurl[] = "/usr/bin/curl";

using t120test::Digest;
using t120test::OpensslDigest;

// The test site: "/login.vrl" shows what the login page would get,
// "/logout.vrl" logs out, every other page is guarded by the mask of its
// "mask" parameter and shows the session's login state.
class TestPages : public IWebModule {
public:
    int CGI_Main(IRequest* request, IResponse* response) override
    {
        std::string file = request->GetRequestFile();
        std::string body;
        if (file == "/login.vrl") {
            body = "login reason=" + Value(request->GetRequest("reason")) + " req_url=" +
                   Value(request->GetSession("req_url")) + " c=" + Value(request->GetSession("c"));
        } else if (file == "/logout.vrl") {
            WP_Logout(request, response);
            body = "out";
        } else {
            const char* mask = request->GetRequest("mask");
            unsigned m = mask ? static_cast<unsigned>(std::strtoul(mask, nullptr, 0)) : 0;
            if (WP_CheckLoginStatus(request, response, m) != WP_LOGIN_PASSED)
                return 0;
            body = "ok user=" + Value(request->GetSession("user")) + " flag=" + Value(request->GetSession("flag")) +
                   " expired=" + Value(request->GetSession("expired"));
        }
        response->SetContentType("text/plain");
        response->Output(body.data(), static_cast<int>(body.size()));
        return 0;
    }
    int CGI_Config(int command, void* data, int) override
    {
        if (command == WS_MODULE_OPTIONS)
            *static_cast<int*>(data) = 0;
        return 0;
    }

private:
    static std::string Value(const char* s) { return s ? s : "-"; }
};

struct Answer {
    int status = 0;
    std::string location;
    std::string body;
};

using Form = std::vector<std::pair<std::string, std::string>>;

class Login : public t120test::UserDbTest {
protected:
    void SetUp() override
    {
        if (access(kCurl, X_OK) != 0)
            GTEST_SKIP() << "curl not installed (Debian package curl)";
        UserDbTest::SetUp();
        if (HasFatalFailure())
            return;
        const std::string lib = std::string(T120_BINARY_DIR) + "/bin/" + WS_LIBRARY_NAME;
        websrv = dlopen(lib.c_str(), RTLD_NOW);
        ASSERT_NE(nullptr, websrv) << dlerror();
        auto create = reinterpret_cast<WS_CreateProvider_Func>(dlsym(websrv, WS_CREATE_PROVIDER_SYMBOL));
        ASSERT_NE(nullptr, create);
        ASSERT_EQ(0, create(&sap, nullptr));
        ASSERT_EQ(0, sap->SetOption(WS_OPT_DOCUMENT_ROOT, root.path().c_str(), 0));
        ASSERT_EQ(0, sap->AddModule("vrl", &pages));
        for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
            port = t120test::FreePort();
            listening = sap->Listen("127.0.0.1", port, 0, 0) == 0;
        }
        ASSERT_TRUE(listening);
    }
    void TearDown() override
    {
        if (sap)
            sap->Destroy();
        if (websrv)
            dlclose(websrv);
        UserDbTest::TearDown();
    }


    // One request from the source address with the cookie jar (a file of
    // the test's directory); a form makes it a POST.
    Answer Curl(const std::string& source, const std::string& jar, const std::string& url, const Form& form = {})
    {
        const std::string jarFile = root.File(jar + ".jar");
        std::vector<std::string> args = {kCurl,      "-s",     "-i",    "--max-time", "20",   "--interface",
                                         source,     "-c",     jarFile, "-b",         jarFile};
        for (const auto& f : form) {
            args.push_back("--data-urlencode");
            args.push_back(f.first + "=" + f.second);
        }
        args.push_back("http://127.0.0.1:" + std::to_string(port) + url);
        std::string out = t120test::RunTool(args);
        Answer a;
        size_t end = out.find("\r\n\r\n");
        std::string head = out.substr(0, end);
        if (end != std::string::npos)
            a.body = out.substr(end + 4);
        std::sscanf(head.c_str(), "HTTP/%*s %d", &a.status);
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
            if (strncasecmp(head.c_str() + at + 2, "Location: ", 10) == 0) {
                size_t stop = head.find("\r\n", at + 2);
                a.location = head.substr(at + 12, stop == std::string::npos ? std::string::npos : stop - at - 12);
            }
        }
        return a;
    }

    static Form LoginForm(const std::string& user, const std::string& digest)
    {
        return {{"user_name", user}, {"user_pass", digest}};
    }
    static std::string Reason(int reason) { return "/login.vrl?reason=" + std::to_string(reason); }
    static uint32_t Address(const char* dotted) { return inet_addr(dotted); }

    int CreateUser(const char* user, const char* password, uint32_t flag, int count = 0, const char* unit = nullptr)
    {
        return WP_CreateUser(user, Digest(password).c_str(), flag, 0, "", "", "", count, unit);
    }

    void* websrv = nullptr;
    WS_Prvoider_SAP* sap = nullptr;
    TestPages pages;
    unsigned port = 0;
    bool listening = false;
};

// Each reason of the login page, the page the login was asked for, and the
// failures that count towards the lockout.
TEST_F(Login, ReasonsOfTheLoginPage)
{
    const char* src = "127.0.0.2";
    ASSERT_EQ(0, CreateUser("alice", "alice-pw", 5));
    const std::string good = Digest("alice-pw");

    // No login at all: reason 1, and the login page learns where to return.
    Answer a = Curl(src, "anon", "/page.vrl?mask=4&c=Xy-z_");
    EXPECT_EQ(302, a.status);
    EXPECT_EQ(Reason(1), a.location);
    EXPECT_EQ("login reason=1 req_url=/page.vrl c=Xy-z_", Curl(src, "anon", a.location).body);
    // Only a conference name's characters are kept for the login page.
    a = Curl(src, "anon2", "/page.vrl?mask=4&c=%3Cscript%3E");
    EXPECT_EQ(Reason(1), a.location);
    EXPECT_EQ("login reason=1 req_url=/page.vrl c=-", Curl(src, "anon2", a.location).body);
    // Nor is a way back that leads to another site.
    a = Curl(src, "anon3", "//elsewhere.example/page.vrl?mask=4");
    EXPECT_EQ(Reason(1), a.location);
    EXPECT_EQ("login reason=1 req_url=/ c=-", Curl(src, "anon3", a.location).body);

    struct {
        const char* what;
        Form form;
        const char* url;
        std::string location;
        int failures; // counted against the address afterwards
    } cases[] = {
        {"wrong digest", LoginForm("alice", Digest("nope")), "/page.vrl?mask=4", Reason(4), 1},
        {"unknown user", LoginForm("nobody", good), "/page.vrl?mask=4", Reason(4), 2},
        {"refused name", LoginForm("al'ice", good), "/page.vrl?mask=4", Reason(4), 3},
        {"short digest", LoginForm("alice", good.substr(0, 23)), "/page.vrl?mask=4", Reason(4), 4},
        {"empty name", LoginForm("", good), "/page.vrl?mask=4", Reason(1), 4},
        {"account lacks a bit", LoginForm("alice", good), "/page.vrl?mask=2", Reason(2), 0},
    };
    for (const auto& c : cases) {
        a = Curl(src, "form", c.url, c.form);
        EXPECT_EQ(302, a.status) << c.what;
        EXPECT_EQ(c.location, a.location) << c.what;
        EXPECT_EQ(c.failures, _login_bl.GetAttemptCount(Address(src))) << c.what;
    }
    // A refused login leaves the session logged out.
    EXPECT_EQ(Reason(1), Curl(src, "form", "/page.vrl?mask=4").location);

    // flag 5 passes mask 4 and fails mask 2 with reason 2 (a user is in the
    // session).
    a = Curl(src, "alice", "/page.vrl?mask=4", LoginForm("alice", good));
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("ok user=alice flag=5 expired=-", a.body);
    EXPECT_EQ("ok user=alice flag=5 expired=-", Curl(src, "alice", "/page.vrl?mask=5").body);
    EXPECT_EQ(Reason(2), Curl(src, "alice", "/page.vrl?mask=2").location);
    EXPECT_EQ("out", Curl(src, "alice", "/logout.vrl").body);
    EXPECT_EQ(Reason(1), Curl(src, "alice", "/page.vrl?mask=4").location);

    // Without a database the login fails, but the caller is not blamed.
    int before = _login_bl.GetAttemptCount(Address(src));
    _dbconnect = nullptr;
    EXPECT_EQ(Reason(4), Curl(src, "nodb", "/page.vrl?mask=4", LoginForm("alice", good)).location);
    EXPECT_EQ(before, _login_bl.GetAttemptCount(Address(src)));
}

// Six failures from one address lock it out: the seventh attempt is refused
// with reason 5 before the database is asked, even with the right digest;
// other addresses are not affected. A success in between starts the count
// over.
TEST_F(Login, LockoutAfterSixFailuresFromOneAddress)
{
    REQUIRE_SQLITE_CLI();
    const char* src = "127.0.0.3";
    ASSERT_EQ(0, CreateUser("carol", "carol-pw", 1));
    const Form right = LoginForm("carol", Digest("carol-pw"));
    const Form wrong = LoginForm("carol", Digest("guess"));

    for (int i = 0; i < WP_LOGIN_LOCKOUT - 1; ++i)
        EXPECT_EQ(Reason(4), Curl(src, "c", "/page.vrl", wrong).location) << i;
    EXPECT_EQ(200, Curl(src, "c", "/page.vrl", right).status);
    EXPECT_EQ(0, _login_bl.GetAttemptCount(Address(src)));

    for (int i = 0; i < WP_LOGIN_LOCKOUT; ++i)
        EXPECT_EQ(Reason(4), Curl(src, "c", "/page.vrl", wrong).location) << i;
    EXPECT_EQ(Reason(5), Curl(src, "c", "/page.vrl", right).location);
    EXPECT_EQ(Reason(5), Curl(src, "c", "/page.vrl", wrong).location);
    // No logon was made for the refused attempts: one login counted.
    EXPECT_EQ("1", Row("login_count", "carol"));

    Answer other = Curl("127.0.0.4", "d", "/page.vrl?mask=1", right);
    EXPECT_EQ(200, other.status);
    EXPECT_EQ("ok user=carol flag=1 expired=-", other.body);
    EXPECT_EQ("2|127.0.0.4", Row("login_count, login_ip", "carol"));
}

// A page with mask 0 makes a guest of a session without rights; the
// session keeps its guest name; guests have no rights for a guarded page.
TEST_F(Login, GuestSessions)
{
    const char* src = "127.0.0.5";
    Answer a = Curl(src, "g1", "/page.vrl");
    ASSERT_EQ(200, a.status);
    unsigned n = 0;
    ASSERT_EQ(1, std::sscanf(a.body.c_str(), "ok user=Guest%u flag=0 expired=-", &n)) << a.body;
    EXPECT_EQ(a.body, Curl(src, "g1", "/page.vrl").body);
    // Guests have no rights: the session has a user, so reason 2.
    EXPECT_EQ(Reason(2), Curl(src, "g1", "/page.vrl?mask=1").location);

    a = Curl(src, "g2", "/page.vrl?prefer_name=Ann");
    unsigned m = 0;
    ASSERT_EQ(1, std::sscanf(a.body.c_str(), "ok user=Ann(Guest%u) flag=0", &m)) << a.body;
    EXPECT_GT(m, n);
    // A preferred name that could carry markup is not used.
    a = Curl(src, "g3", "/page.vrl?prefer_name=%3Cb%3E");
    EXPECT_EQ(0u, a.body.find("ok user=Guest")) << a.body;

    // A guest who logs in becomes the user.
    ASSERT_EQ(0, CreateUser("dave", "dave-pw", 3));
    a = Curl(src, "g1", "/page.vrl?mask=2", LoginForm("dave", Digest("dave-pw")));
    EXPECT_EQ("ok user=dave flag=3 expired=-", a.body);
}

// A login gives the session a new id: whoever knew or planted the id
// before the login (session fixation) holds nothing after it.
TEST_F(Login, LoginGivesTheSessionANewId)
{
    const char* src = "127.0.0.13";
    ASSERT_EQ(0, CreateUser("erin", "erin-pw", 3));
    Answer a = Curl(src, "fix", "/page.vrl");
    ASSERT_EQ(0u, a.body.find("ok user=Guest")) << a.body;
    {
        std::ifstream in(root.File("fix.jar"), std::ios::binary);
        std::ofstream out(root.File("planted.jar"), std::ios::binary);
        out << in.rdbuf();
    }
    a = Curl(src, "fix", "/page.vrl?mask=2", LoginForm("erin", Digest("erin-pw")));
    EXPECT_EQ("ok user=erin flag=3 expired=-", a.body);
    EXPECT_EQ("ok user=erin flag=3 expired=-", Curl(src, "fix", "/page.vrl").body);
    a = Curl(src, "planted", "/page.vrl");
    EXPECT_EQ(0u, a.body.find("ok user=Guest")) << a.body;
    EXPECT_EQ(Reason(2), Curl(src, "planted", "/page.vrl?mask=2").location);
}

// An expired account logs in with a guest's rights only, whether it had
// expired before the login or expires during the session.
TEST_F(Login, ExpiredAccountsHaveGuestRights)
{
    REQUIRE_SQLITE_CLI();
    const char* src = "127.0.0.6";
    ASSERT_EQ(0, CreateUser("old", "old-pw", 5, -1, "days"));
    const Form form = LoginForm("old", Digest("old-pw"));

    EXPECT_EQ(Reason(2), Curl(src, "o", "/page.vrl?mask=4", form).location);
    Answer a = Curl(src, "o", "/page.vrl", form);
    EXPECT_EQ("ok user=old flag=0 expired=1", a.body);
    EXPECT_EQ(Reason(2), Curl(src, "o", "/page.vrl?mask=4").location);
    // Not a failure of the caller.
    EXPECT_EQ(0, _login_bl.GetAttemptCount(Address(src)));

    ASSERT_EQ(0, CreateUser("soon", "soon-pw", 5, 1, "days"));
    EXPECT_EQ("ok user=soon flag=5 expired=-",
              Curl(src, "s", "/page.vrl?mask=4", LoginForm("soon", Digest("soon-pw"))).body);
    Cli("UPDATE t120_user SET valid_date_to = datetime('now', '-1 minutes') WHERE \"user\" = 'soon'");
    EXPECT_EQ(Reason(2), Curl(src, "s", "/page.vrl?mask=4").location);
    EXPECT_EQ("ok user=soon flag=0 expired=1", Curl(src, "s", "/page.vrl").body);
    // Renewing the account does not give the session its rights back; a
    // new login does.
    Cli("UPDATE t120_user SET valid_date_to = datetime('now', '+1 days') WHERE \"user\" = 'soon'");
    EXPECT_EQ(Reason(2), Curl(src, "s", "/page.vrl?mask=4").location);
    EXPECT_EQ("ok user=soon flag=5 expired=-",
              Curl(src, "s", "/page.vrl?mask=4", LoginForm("soon", Digest("soon-pw"))).body);
}

// A logged-in session follows its account: a demotion takes the rights
// away at the next request, a promotion waits for the next login, and a
// removed user's session is logged out.
TEST_F(Login, ChangedAccountsAtTheNextRequest)
{
    const char* src = "127.0.0.7";
    ASSERT_EQ(0, CreateUser("bob", "bob-pw", 7));
    EXPECT_EQ("ok user=bob flag=7 expired=-",
              Curl(src, "b", "/page.vrl?mask=4", LoginForm("bob", Digest("bob-pw"))).body);

    WP_UserInfo demote(WP_INFO_FLAG);
    demote.flag = 1;
    ASSERT_EQ(0, WP_UpdateUser("bob", nullptr, &demote, 0, nullptr));
    EXPECT_EQ(Reason(2), Curl(src, "b", "/page.vrl?mask=4").location);
    EXPECT_EQ("ok user=bob flag=1 expired=-", Curl(src, "b", "/page.vrl?mask=1").body);

    WP_UserInfo promote(WP_INFO_FLAG);
    promote.flag = 7;
    ASSERT_EQ(0, WP_UpdateUser("bob", nullptr, &promote, 0, nullptr));
    EXPECT_EQ(Reason(2), Curl(src, "b", "/page.vrl?mask=4").location);

    // No rights while the database cannot tell them; they return with it.
    _dbconnect = nullptr;
    EXPECT_EQ(Reason(2), Curl(src, "b", "/page.vrl?mask=1").location);
    _dbconnect = connect;
    EXPECT_EQ("ok user=bob flag=1 expired=-", Curl(src, "b", "/page.vrl?mask=1").body);

    ASSERT_EQ(0, WP_RemoveUser("bob"));
    EXPECT_EQ(Reason(1), Curl(src, "b", "/page.vrl?mask=1").location);
    Answer a = Curl(src, "b", "/page.vrl");
    EXPECT_EQ(0u, a.body.find("ok user=Guest")) << a.body;
}

// A row that still holds the plain digest (as made by the openssl tool) is
// accepted and rehashed at that login; the next login checks the new form.
TEST_F(Login, LegacyDigestUpgradedAtLogin)
{
    REQUIRE_SQLITE_CLI();
    if (access("/usr/bin/openssl", X_OK) != 0)
        GTEST_SKIP() << "openssl tool not installed (Debian package openssl)";
    const char* src = "127.0.0.8";
    const std::string digest = OpensslDigest("legacy-pw");
    ASSERT_EQ(24u, digest.size());
    ASSERT_EQ(0, CreateUser("eve", "placeholder", 3));
    Cli("UPDATE t120_user SET pwd = " + Quote(digest) + " WHERE \"user\" = 'eve'");
    ASSERT_EQ(digest, Row("pwd", "eve"));

    EXPECT_EQ("ok user=eve flag=3 expired=-", Curl(src, "e", "/page.vrl?mask=3", LoginForm("eve", digest)).body);
    const std::string stored = Row("pwd", "eve");
    EXPECT_EQ(0u, stored.find(WP_PWD_PREFIX)) << "not rehashed";
    EXPECT_EQ(std::string::npos, stored.find(digest));

    EXPECT_EQ(Reason(4), Curl(src, "e2", "/page.vrl", LoginForm("eve", Digest("wrong"))).location);
    EXPECT_EQ("ok user=eve flag=3 expired=-", Curl(src, "e2", "/page.vrl", LoginForm("eve", digest)).body);
    EXPECT_EQ(stored, Row("pwd", "eve"));
    EXPECT_EQ("2|127.0.0.8", Row("login_count, login_ip", "eve"));
}

} // namespace
