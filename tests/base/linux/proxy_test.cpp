// The proxy helpers against a scripted proxy on loopback: the replies real
// proxies never give (split byte by byte, refusals, unknown methods, bytes
// after the answer), the exact requests, refused texts and the log.
#include <gtest/gtest.h>

#include "TDebug.h"
#include "TSocketHelp.h"
#include "base/linux/helpers/SockTestKit.h"

using namespace socktest;

namespace {

// Runs the HTTP, SOCKS4 and SOCKS5 connect helpers against a scripted peer and compares three
// things: the result, the exact bytes sent, and the bytes left unread on the socket. Most tests
// are tables whose rows go through Exchange, which starts a FakeProxy, calls the helper chosen by
// kind through Connect, closes the socket and then collects what the peer received. That order
// matters, because the peer reads until the client closes. The last test calls Connect without a
// fake proxy, to cover a closed port and a socket that can no longer send.
enum Kind { kHttp, kSocks4, kSocks5 };

const char* KindName(Kind k)
{
    return k == kHttp ? "http" : k == kSocks4 ? "socks4" : "socks5";
}

// The three helpers take the same arguments, so one wrapper lets a table or loop pick the protocol
// by value. The -1 after the switch differs from the 0 and 1 that the tests expect, so a kind
// without a case would fail them.
int Connect(Kind kind, int fd, uint16_t proxy_port, const char* user, const char* password,
            const char* host, int port, unsigned timeout)
{
    switch (kind) {
    case kHttp:
        return TProxyHttpConnect(fd, "127.0.0.1", proxy_port, user, password, host, port, timeout);
    case kSocks4:
        return TProxySocks4Connect(fd, "127.0.0.1", proxy_port, user, password, host, port, timeout);
    case kSocks5:
        return TProxySocks5Connect(fd, "127.0.0.1", proxy_port, user, password, host, port, timeout);
    }
    return -1;
}

// Runs one helper against a fake proxy playing script. Returns the helper's
// result; *sent gets every byte the helper sent, *after the bytes that were
// readable on the socket after the answer (up to after_size).
struct Outcome {
    int result;
    std::string sent;
    std::string after;
    // 0 or 1, since the fake accepts at most one connection.
    int connections;
};
Outcome Exchange(Kind kind, std::vector<Step> script, const char* user, const char* password,
            const char* host, int port, unsigned timeout = 5000, size_t after_size = 0)
{
    // The constructor is already listening when it returns, so the port is valid and the helper
    // can connect even if the fake's thread has not run yet.
    FakeProxy fake(std::move(script));
    Outcome out{};
    int fd = TSocketOpenTcp(1);
    out.result = Connect(kind, fd, fake.port(), user, password, host, port, timeout);
    // Must come before close. With a size of 0 the read is skipped, so rows that expect no further
    // bytes do not wait for them.
    if (after_size)
        out.after = ReadSome(fd, after_size);
    // The fake reads until the client closes, so with the socket still open Finish would wait for
    // the fake's read to time out.
    close(fd);
    out.sent = fake.Finish();
    // Read after Finish has joined the thread, so the counter is no longer being written.
    out.connections = fake.connections();
    return out;
}

const char kTarget[] = "target.example";
const int kTargetPort = 4321;  // 0x10E1

// Compared byte for byte, so the order of the headers, their spelling and the closing blank line
// are all fixed here. The port appears in the CONNECT line but not in the host header.
const char kPlainRequest[] =
    "CONNECT target.example:4321 HTTP/1.0\r\nuser-agent: HOVAK2.0\r\nhost: target.example\r\n"
    "content-length: 0\r\nproxy-connection: Keep-Alive\r\npragma: no-cache\r\n\r\n";

// Builds a SOCKS5 connect request: version 5, command 1, a reserved 0, address type 3 for a name,
// one length byte, the name, and the port with its high byte first. For target.example that is 5 +
// 14 + 2 = 21 bytes, ending in 0x10 0xE1. The host must be shorter than 256 characters to fit the
// length byte.
std::string Socks5Command(const std::string& host, int port)
{
    return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
           Bytes({(port >> 8) & 255, port & 255});
}

std::string Socks4Request(const std::string& user)
{
    return Bytes({4, 1, 0x10, 0xE1, 127, 0, 0, 1}) + user + Bytes({0});
}

// Version 5, reply 0 for success, a reserved 0, address type 1, four address bytes and two port
// bytes, 10 in all.
const std::string kSocks5Granted = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x10, 0xE1});

}  // namespace

TEST(ProxyHttp, RepliesAsTheyArrive)
{
    // 17 + 2100 = 2117 bytes without a blank line, so the header never ends and the helper has to
    // give up.
    const std::string long_header = "HTTP/1.0 200 OK\r\n" + std::string(2100, 'a');
    // Each filler line has 18 bytes, so the loop stops after 83 of them at 17 + 83 * 18 = 1511,
    // and the blank line makes it 1513. SendSplit waits at least 2 ms per byte, so the reply takes
    // over 3 seconds against a limit of 300 ms, although no single gap is long.
    std::string slow_header = "HTTP/1.0 200 OK\r\n";
    while (slow_header.size() < 1500)
        slow_header += "X-Filler: abcdef\r\n";
    slow_header += "\r\n";
    // The rows mark the edges of success: 299 passes, while 300 and the four-digit 2000 do not. In
    // the split row the last line feed of the header arrives together with HELLO, so the helper
    // has to stop exactly at that line feed.
    struct Case {
        const char* name;
        std::vector<Step> reply;
        int expect;
        std::string after;  // bytes the far end sends right after the answer
        unsigned timeout;
    } cases[] = {
        {"established", {Send("HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n")}, 1, "", 5000},
        {"other 2xx", {Send("HTTP/1.1 299 Fine\r\n\r\n")}, 1, "", 5000},
        {"bare line feeds", {Send("HTTP/1.1 200 OK\nVia: fake\n\n")}, 1, "", 5000},
        {"byte by byte", {SendSplit("HTTP/1.1 200 OK\r\nVia: fake\r\n\r\n")}, 1, "", 5000},
        {"bytes after the header", {Send("HTTP/1.0 200 OK\r\n\r\nHELLO")}, 1, "HELLO", 5000},
        {"split header, bytes after", {SendSplit("HTTP/1.0 200 OK\r\n\r"), Send("\nHELLO")}, 1, "HELLO", 5000},
        {"auth required", {Send("HTTP/1.0 407 Proxy Authentication Required\r\nServer: x\r\n\r\n<html></html>\n")}, 0, "", 5000},
        {"redirect", {Send("HTTP/1.1 300 Choices\r\n\r\n")}, 0, "", 5000},
        {"status too long", {Send("HTTP/1.1 2000 OK\r\n\r\n")}, 0, "", 5000},
        {"no status", {Send("HTTP/1.1\r\n\r\n")}, 0, "", 5000},
        {"closed mid header", {Send("HTTP/1.0 200 OK\r\n"), CloseConn()}, 0, "", 5000},
        {"header too long", {Send(long_header)}, 0, "", 5000},
        {"silence", {}, 0, "", 200},
        // The time limit covers the whole reply, not each piece of it.
        {"reply slower than the limit", {SendSplit(slow_header)}, 0, "", 300},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake takes in the whole request before it answers, as a real proxy would.
        std::vector<Step> script{ReadHeader()};
        script.insert(script.end(), c.reply.begin(), c.reply.end());
        Outcome o = Exchange(kHttp, script, nullptr, nullptr, kTarget, kTargetPort, c.timeout, c.after.size());
        EXPECT_EQ(o.result, c.expect);
        // The helper must leave bytes behind the blank line on the socket, because they already
        // belong to the tunnelled connection.
        EXPECT_EQ(o.after, c.after);
        // Holds for the failing rows too, since the request goes out before any reply is judged.
        EXPECT_EQ(o.sent, kPlainRequest);
    }
}

TEST(ProxyHttp, RequestWithAndWithoutCredentials)
{
    // The headers that follow the optional Proxy-Authorization line, which sits between user-agent
    // and host.
    const std::string tail =
        "host: target.example\r\ncontent-length: 0\r\nproxy-connection: Keep-Alive\r\npragma: no-cache\r\n\r\n";
    // An empty user counts as no user, even with a password given. A null password is sent as an
    // empty one: the credentials are then "alice:", six bytes that make eight base64 characters
    // without padding. The port 65536 + 443 = 65979 keeps its low 16 bits, which are 443.
    struct Case {
        const char* user;
        const char* password;
        int port;
        std::string request;
    } cases[] = {
        {nullptr, nullptr, kTargetPort, kPlainRequest},
        {"", "ignored", kTargetPort, kPlainRequest},
        {"alice", "s3cret", kTargetPort,
         "CONNECT target.example:4321 HTTP/1.0\r\nuser-agent: HOVAK2.0\r\n"
         "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n" + tail},
        {"alice", nullptr, kTargetPort,
         "CONNECT target.example:4321 HTTP/1.0\r\nuser-agent: HOVAK2.0\r\n"
         "Proxy-Authorization: Basic YWxpY2U6\r\n" + tail},
        // Ports are 16-bit.
        {nullptr, nullptr, 65536 + 443,
         "CONNECT target.example:443 HTTP/1.0\r\nuser-agent: HOVAK2.0\r\n" + tail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Outcome o = Exchange(kHttp, {ReadHeader(), Send("HTTP/1.0 200 OK\r\n\r\n")}, c.user, c.password,
                        kTarget, c.port);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.sent, c.request);
    }
}

TEST(ProxyHttp, LogHidesCredentialsAndEscapesTheReply)
{
    TempDir dir;
    const std::string log = dir.path() + "/debug.log";
    TDebugSettings saved{};
    TDebugGetSettings(&saved);
    // Copied into a string before the log is redirected, because saved.file is only a pointer to
    // text held elsewhere.
    const std::string saved_file = saved.file ? saved.file : "";
    TConfigDebug(T_DEBUG_INFO, T_DEBUG_POLICY_FILE, log.c_str());

    Outcome granted = Exchange(kHttp, {ReadHeader(), Send("HTTP/1.0 200 OK\r\n\r\n")}, "alice", "s3cret",
                          kTarget, kTargetPort);
    // Used as a printf format, this reply would make %s read and %n write through arguments that
    // do not exist.
    Outcome refused = Exchange(kHttp, {ReadHeader(), Send("HTTP/1.0 407 Denied\r\nX-Evil: %s%n\r\n\r\n")},
                          "alice", "s3cret", kTarget, kTargetPort);
    // The log settings apply beyond this test, so they are put back before the checks.
    TConfigDebug(saved.level, saved.policy, saved_file.c_str());

    EXPECT_EQ(granted.result, 1);
    EXPECT_EQ(refused.result, 0);
    const std::string text = t120test::ReadFile(log);
    EXPECT_NE(text.find("CONNECT target.example:4321"), std::string::npos) << text;
    EXPECT_NE(text.find("Proxy-Authorization: Basic "), std::string::npos) << text;
    // Base64 can be turned back into the password by anyone, so the encoded form must stay out of
    // the log as well as the plain one.
    EXPECT_EQ(text.find("YWxpY2U6czNjcmV0"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // The reply is logged as data: its "%s%n" stays text and its line ends
    // do not start lines of their own.
    EXPECT_NE(text.find("X-Evil: %s%n"), std::string::npos) << text;
    // Walks through the log line by line. An entry starts with '[', so a raw line break from the
    // reply would leave a line starting with 'X'. If the last line has no line feed, start is set
    // to the size and the loop ends.
    size_t start = 0;
    while (start < text.size()) {
        EXPECT_EQ(text[start], '[') << text.substr(start, 80);
        size_t end = text.find('\n', start);
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

TEST(ProxySocks4, RepliesAsTheyArrive)
{
    // A SOCKS4 reply has eight bytes, and the second is the result: 90 is granted, 91 is rejected.
    const std::string granted = Bytes({0, 90, 0, 0, 0, 0, 0, 0});
    struct Case {
        const char* name;
        const char* user;
        std::vector<Step> reply;
        int expect;
        std::string after;
    } cases[] = {
        {"granted", "bob", {Send(granted)}, 1, ""},
        {"granted, no user", nullptr, {Send(granted)}, 1, ""},
        {"byte by byte", "bob", {SendSplit(granted)}, 1, ""},
        {"bytes after the reply", "bob", {Send(granted + "HELLO")}, 1, "HELLO"},
        {"rejected", "bob", {Send(Bytes({0, 91, 0, 0, 0, 0, 0, 0}))}, 0, ""},
        {"short reply", "bob", {Send(Bytes({0, 90, 0})), CloseConn()}, 0, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = Socks4Request(c.user ? c.user : "");
        // A SOCKS4 request has no blank line to wait for, so the fake reads the exact number of
        // bytes expected.
        std::vector<Step> script{Read(request.size())};
        script.insert(script.end(), c.reply.begin(), c.reply.end());
        Outcome o = Exchange(kSocks4, script, c.user, "unused", "127.0.0.1", kTargetPort, 5000, c.after.size());
        EXPECT_EQ(o.result, c.expect);
        EXPECT_EQ(o.after, c.after);
        // The password "unused" is passed in every row, and this shows that none of it is sent.
        EXPECT_EQ(o.sent, request);
    }
    {
        // SOCKS4 carries an IPv4 address, so the name has to be resolved first. Names under
        // .invalid are reserved and do not resolve, so the helper must fail without sending a
        // byte.
        SCOPED_TRACE("unresolvable target");
        Outcome o = Exchange(kSocks4, {}, "bob", nullptr, "no-such-host.invalid", kTargetPort);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.sent, "");
    }
}

TEST(ProxySocks5, RepliesAsTheyArrive)
{
    const std::string cmd = Socks5Command(kTarget, kTargetPort);
    // The greeting is version 5, a count of one method, and the method: 0 for no login, 2 for user
    // and password. The helper offers just the one that fits its arguments.
    const std::string no_auth = Bytes({5, 1, 0});
    const std::string with_auth = Bytes({5, 1, 2});
    // The login message is version 1, then the user and the password, each behind a length byte: 1
    // + 1 + 5 + 1 + 6 = 14 bytes.
    const std::string alice = Bytes({1, 5}) + "alice" + Bytes({6}) + "s3cret";
    // Address type 4 carries 16 address bytes, so this reply has 4 + 16 + 2 = 22 bytes. The named
    // one below has 4 + 1 + 4 + 2 = 11. The helper must look at the type before it knows how much
    // to read.
    const std::string ipv6_granted =
        Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0xE1});
    const std::string name_granted = Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0x10, 0xE1});
    // The scripts hold both sides' turns, so each Read must match the length of the message due at
    // that point. Where the proxy asks for a password and no user was given, the helper answers
    // with two empty fields, {1, 0, 0}, and goes on. Type 9 has no known length, so that reply has
    // to end in failure.
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        std::vector<Step> script;
        int expect;
        std::string sent;
        std::string after;
    } cases[] = {
        {"no auth, ipv4 bound", nullptr, nullptr,
         {Read(3), Send(Bytes({5, 0})), Read(cmd.size()), Send(kSocks5Granted)}, 1, no_auth + cmd, ""},
        {"no auth, ipv6 bound", "", nullptr,
         {Read(3), Send(Bytes({5, 0})), Read(cmd.size()), Send(ipv6_granted)}, 1, no_auth + cmd, ""},
        {"byte by byte, name bound, bytes after", nullptr, nullptr,
         {Read(3), SendSplit(Bytes({5, 0})), Read(cmd.size()), SendSplit(name_granted), Send("HELLO")},
         1, no_auth + cmd, "HELLO"},
        {"reply and bytes after in one piece", nullptr, nullptr,
         {Read(3), Send(Bytes({5, 0})), Read(cmd.size()), Send(kSocks5Granted + "HELLO")},
         1, no_auth + cmd, "HELLO"},
        {"user and password", "alice", "s3cret",
         {Read(3), Send(Bytes({5, 2})), Read(alice.size()), Send(Bytes({1, 0})), Read(cmd.size()),
          Send(kSocks5Granted)},
         1, with_auth + alice + cmd, ""},
        {"password asked without a user", nullptr, nullptr,
         {Read(3), Send(Bytes({5, 2})), Read(3), Send(Bytes({1, 0})), Read(cmd.size()), Send(kSocks5Granted)},
         1, no_auth + Bytes({1, 0, 0}) + cmd, ""},
        {"no acceptable method", "alice", "s3cret", {Read(3), Send(Bytes({5, 255}))}, 0, with_auth, ""},
        {"wrong password", "alice", "s3cret",
         {Read(3), Send(Bytes({5, 2})), Read(alice.size()), Send(Bytes({1, 1}))}, 0, with_auth + alice, ""},
        {"connection refused", nullptr, nullptr,
         {Read(3), Send(Bytes({5, 0})), Read(cmd.size()), Send(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
         0, no_auth + cmd, ""},
        {"unknown address type", nullptr, nullptr,
         {Read(3), Send(Bytes({5, 0})), Read(cmd.size()), Send(Bytes({5, 0, 0, 9, 0, 0}))}, 0, no_auth + cmd, ""},
        {"closed after the method", nullptr, nullptr, {Read(3), Send(Bytes({5, 0})), CloseConn()}, 0, no_auth, ""},
        {"bound address cut short", nullptr, nullptr,
         {Read(3), Send(Bytes({5, 0})), Read(cmd.size()), Send(Bytes({5, 0, 0, 1, 127, 0})), CloseConn()},
         0, no_auth + cmd, ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Exchange(kSocks5, c.script, c.user, c.password, kTarget, kTargetPort, 5000, c.after.size());
        EXPECT_EQ(o.result, c.expect);
        EXPECT_EQ(o.after, c.after);
        // In failing rows this shows where the helper stopped: after a wrong password, for
        // instance, the connect command is not sent.
        EXPECT_EQ(o.sent, c.sent);
    }
}

TEST(ProxyTexts, UnsafeOrOverlongTextsAreRefusedBeforeConnecting)
{
    // SOCKS5 stores lengths in one byte, so 255 is the longest name, user or password, and 256 is
    // the first length that does not fit.
    const std::string long_host(256, 'h');
    const std::string long_socks5(256, 'u');
    const std::string long_socks4_user(1024, 'u');
    const std::string long_credentials(600, 'c');
    struct Case {
        Kind kind;
        const char* host;
        const char* user;
        const char* password;
    } cases[] = {
        {kHttp, "target.example\r\nX-Injected: 1", nullptr, nullptr},
        {kHttp, "target.example\n", nullptr, nullptr},
        {kHttp, kTarget, "al\r\nice", "s3cret"},
        {kHttp, kTarget, "alice", "s3cret\r\nX-Injected: 1"},
        {kHttp, kTarget, "alice", "tab\there"},
        {kHttp, kTarget, "del\x7f", "x"},
        {kHttp, nullptr, nullptr, nullptr},
        {kHttp, "", nullptr, nullptr},
        {kHttp, kTarget, long_credentials.c_str(), "x"},
        {kSocks4, "127.0.0.1\r\n", "bob", nullptr},
        {kSocks4, "127.0.0.1", "bo\nb", nullptr},
        {kSocks4, "127.0.0.1", long_socks4_user.c_str(), nullptr},
        {kSocks4, nullptr, "bob", nullptr},
        {kSocks5, "target\x01.example", nullptr, nullptr},
        {kSocks5, kTarget, "alice\r", "s3cret"},
        {kSocks5, kTarget, "alice", "s3cret\n"},
        {kSocks5, long_host.c_str(), nullptr, nullptr},
        {kSocks5, kTarget, long_socks5.c_str(), "x"},
        {kSocks5, kTarget, "alice", long_socks5.c_str()},
        {kSocks5, "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A null pointer must not be added to a std::string, so it is replaced by a visible word.
        SCOPED_TRACE(std::string(KindName(c.kind)) + " host=" + (c.host ? c.host : "(null)") +
                     " user=" + (c.user ? c.user : "(null)"));
        Outcome o = Exchange(c.kind, {ReadHeader(), Send("HTTP/1.0 200 OK\r\n\r\n")}, c.user, c.password, c.host,
                        kTargetPort);
        EXPECT_EQ(o.result, 0);
        // The result alone could also come from a failed exchange. A count of 0 shows that the
        // text was refused before any connection was made. The fake checks its listener ahead of
        // its stop signal, so a connection still waiting at the end would be counted.
        EXPECT_EQ(o.connections, 0);
    }
}

TEST(ProxyConnect, FailuresBeforeOrWhileSending)
{
    for (Kind kind : {kHttp, kSocks4, kSocks5}) {
        SCOPED_TRACE(KindName(kind));
        {
            SCOPED_TRACE("proxy port closed");
            int fd = TSocketOpenTcp(1);
            EXPECT_EQ(Connect(kind, fd, UnusedPort(), nullptr, nullptr, "127.0.0.1", kTargetPort, 5000), 0);
            close(fd);
        }
        {
            // The socket can no longer send: the helper fails, and the
            // process gets no SIGPIPE for it.
            SCOPED_TRACE("socket shut down for sending");
            uint16_t port = 0;
            // Nothing accepts on this listener. The kernel completes the connection from the
            // backlog, which is enough for the connect below to succeed.
            int listener = ListenLoopback(4, &port);
            int fd = TSocketOpenTcp(1);
            ASSERT_EQ(TSocketConnect(fd, "127.0.0.1", port, 5000), 1);
            // From here on a send on this socket fails with EPIPE, and by default the system also
            // raises SIGPIPE, which would end the whole test program.
            ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
            EXPECT_EQ(Connect(kind, fd, port, nullptr, nullptr, "127.0.0.1", kTargetPort, 5000), 0);
            close(fd);
            close(listener);
        }
    }
}
