// The proxy helpers through real proxy programs started on loopback:
// tinyproxy (HTTP CONNECT, with and without Basic authentication), dante
// (SOCKS4 and SOCKS5) and microsocks (SOCKS5 with user and password).
// Each tunnel leads to a server that speaks first, so the test also sees
// that nothing the far end sends right after the proxy's answer is lost.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <pwd.h>

#include "TSocketHelp.h"
#include "base/linux/helpers/SockTestKit.h"

using namespace socktest;

namespace {

const std::string kGreeting = "HELLO from the far end\n";

// A proxy program on a loopback port with its files in a private directory.
struct Proxy {
    TempDir dir;
    ProxyProcess process;
    uint16_t port = 0;
    std::string skip;     // not installed
    std::string failure;  // installed but would not start
};

// argv for the program at exe listening on port; may write files into dir.
using Setup = std::function<std::vector<std::string>(const std::string& exe, const TempDir& dir, uint16_t port)>;

std::unique_ptr<Proxy> StartProxy(const char* program, const char* package, const Setup& setup)
{
    auto proxy = std::make_unique<Proxy>();
    std::string exe = FindProgram(program);
    if (exe.empty()) {
        proxy->skip = std::string(program) + " is not installed (Debian package " + package + ")";
        return proxy;
    }
    // A free port may be taken between the probe and the start: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        proxy->port = UnusedPort();
        std::vector<std::string> argv = setup(exe, proxy->dir, proxy->port);
        std::string log = proxy->dir.path() + "/" + program + ".log";
        if (proxy->process.Start(argv, log, proxy->port, &proxy->failure)) {
            proxy->failure.clear();
            return proxy;
        }
    }
    return proxy;
}

std::string CurrentUser()
{
    passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

using Helper = int (*)(int, const char*, int, const char*, const char*, const char*, int, unsigned);

// Opens a tunnel with helper; on success checks that the far end's greeting
// and an echo come through it.
void Tunnel(Helper helper, uint16_t proxy_port, const char* user, const char* password, const char* host,
            uint16_t port, int expect)
{
    int fd = TSocketOpenTcp(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(helper(fd, "127.0.0.1", proxy_port, user, password, host, port, 10000), expect);
    if (expect == 1) {
        EXPECT_EQ(ReadSome(fd, kGreeting.size()), kGreeting);
        ASSERT_TRUE(SendAllBlocking(fd, "ping through the tunnel"));
        EXPECT_EQ(ReadSome(fd, 23), "ping through the tunnel");
    }
    close(fd);
}

struct Login {
    const char* user;
    const char* password;
    int expect;
};

// Tunnel for each login in turn.
void TunnelEach(Helper helper, uint16_t proxy_port, const char* host, uint16_t port,
                std::initializer_list<Login> logins)
{
    for (const Login& l : logins) {
        SCOPED_TRACE(std::string(l.user ? l.user : "(none)") + ":" + (l.password ? l.password : ""));
        Tunnel(helper, proxy_port, l.user, l.password, host, port, l.expect);
    }
}

class RealProxy : public ::testing::Test {
protected:
    static void Require(const Proxy* proxy)
    {
        if (!proxy->skip.empty())
            GTEST_SKIP() << proxy->skip;
        ASSERT_TRUE(proxy->failure.empty()) << proxy->failure;
    }
    EchoServer target{kGreeting};
};

// Two proxies of one program, each started by Start(auth): one open, one
// asking for alice's password.
template <std::unique_ptr<Proxy> (*Start)(bool auth)>
class OpenAndAuthProxies : public RealProxy {
protected:
    static void SetUpTestSuite()
    {
        open_proxy = Start(false);
        auth_proxy = Start(true);
    }
    static void TearDownTestSuite()
    {
        open_proxy.reset();
        auth_proxy.reset();
    }
    void SetUp() override
    {
        Require(open_proxy.get());
        Require(auth_proxy.get());
    }
    static inline std::unique_ptr<Proxy> open_proxy, auth_proxy;
};

// --- tinyproxy --------------------------------------------------------------

std::unique_ptr<Proxy> StartTinyproxy(bool auth)
{
    return StartProxy("tinyproxy", "tinyproxy", [auth](const std::string& exe, const TempDir& dir, uint16_t port) {
        std::string conf = "Port " + std::to_string(port) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n" +
                           (auth ? "BasicAuth alice s3cret\n" : "");
        return std::vector<std::string>{exe, "-d", "-c", dir.Write("tinyproxy.conf", conf)};
    });
}

using Tinyproxy = OpenAndAuthProxies<StartTinyproxy>;

TEST_F(Tinyproxy, ConnectWithoutAuthentication)
{
    Tunnel(TProxyHttpConnect, open_proxy->port, nullptr, nullptr, "127.0.0.1", target.port(), 1);
    Tunnel(TProxyHttpConnect, open_proxy->port, nullptr, nullptr, "localhost", target.port(), 1);
    // The proxy cannot reach the target and answers with an error status.
    Tunnel(TProxyHttpConnect, open_proxy->port, nullptr, nullptr, "127.0.0.1", UnusedPort(), 0);
}

TEST_F(Tinyproxy, BasicAuthentication)
{
    TunnelEach(TProxyHttpConnect, auth_proxy->port, "127.0.0.1", target.port(),
               {
                   {"alice", "s3cret", 1},
                   {nullptr, nullptr, 0},  // 407
                   {"alice", "wrong", 0},
                   {"mallory", "s3cret", 0},
               });
}

// --- dante ------------------------------------------------------------------

class Dante : public RealProxy {
protected:
    static void SetUpTestSuite()
    {
        proxy = StartProxy("danted", "dante-server", [](const std::string& exe, const TempDir& dir, uint16_t port) {
            const std::string user = CurrentUser();
            std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                               "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                               "user.privileged: " + user + "\nuser.unprivileged: " + user +
                               "\nclient pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                               "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n"
                               "  command: connect\n}\n";
            return std::vector<std::string>{exe, "-f", dir.Write("danted.conf", conf), "-p",
                                            dir.path() + "/danted.pid", "-N", "1"};
        });
    }
    static void TearDownTestSuite() { proxy.reset(); }
    void SetUp() override { Require(proxy.get()); }
    static std::unique_ptr<Proxy> proxy;
};
std::unique_ptr<Proxy> Dante::proxy;

TEST_F(Dante, Socks4)
{
    Tunnel(TProxySocks4Connect, proxy->port, "bob", nullptr, "127.0.0.1", target.port(), 1);
    Tunnel(TProxySocks4Connect, proxy->port, nullptr, nullptr, "localhost", target.port(), 1);
    // The target refuses: the proxy answers 91.
    Tunnel(TProxySocks4Connect, proxy->port, "bob", nullptr, "127.0.0.1", UnusedPort(), 0);
}

TEST_F(Dante, Socks5WithoutAuthentication)
{
    Tunnel(TProxySocks5Connect, proxy->port, nullptr, nullptr, "localhost", target.port(), 1);
    Tunnel(TProxySocks5Connect, proxy->port, "", nullptr, "127.0.0.1", target.port(), 1);
    Tunnel(TProxySocks5Connect, proxy->port, nullptr, nullptr, "localhost", UnusedPort(), 0);
    // Only user/password is offered, which this server does not take.
    Tunnel(TProxySocks5Connect, proxy->port, "alice", "s3cret", "localhost", target.port(), 0);
}

// --- microsocks -------------------------------------------------------------

std::unique_ptr<Proxy> StartMicrosocks(bool auth)
{
    return StartProxy("microsocks", "microsocks", [auth](const std::string& exe, const TempDir&, uint16_t port) {
        std::vector<std::string> argv{exe, "-i", "127.0.0.1", "-p", std::to_string(port)};
        if (auth)
            argv.insert(argv.end(), {"-u", "alice", "-P", "s3cret"});
        return argv;
    });
}

using Microsocks = OpenAndAuthProxies<StartMicrosocks>;

TEST_F(Microsocks, Socks5)
{
    Tunnel(TProxySocks5Connect, open_proxy->port, nullptr, nullptr, "localhost", target.port(), 1);
    Tunnel(TProxySocks5Connect, open_proxy->port, nullptr, nullptr, "127.0.0.1", UnusedPort(), 0);
}

TEST_F(Microsocks, Socks5UserAndPassword)
{
    TunnelEach(TProxySocks5Connect, auth_proxy->port, "localhost", target.port(),
               {
                   {"alice", "s3cret", 1},
                   {"alice", "wrong", 0},
                   {nullptr, nullptr, 0},  // no acceptable method
               });
}

}  // namespace
