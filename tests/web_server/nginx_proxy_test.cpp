// nginx as a reverse proxy in front of the server: kept-alive upstream
// connections, chunked answers, ranges and the WebSocket upgrade.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "ws_test_util.h"

extern char** environ;

using namespace wstest;

namespace {

// Runs one nginx from a configuration written into its own folder. Start returns once the front
// port accepts connections, and the destructor stops the process, also when a failed assertion
// leaves the test early.
class Nginx {
public:
    bool Start(unsigned upstream, unsigned listen_port)
    {
        // The process id keeps test processes running side by side out of each other's folder.
        dir = ::testing::TempDir() + "ws_nginx_" + std::to_string(getpid());
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
        std::ofstream conf(dir + "/nginx.conf");
        // With no daemon and no master, the spawned process is nginx itself, so pid is the one to
        // signal and wait for. The map sends "Connection: upgrade" only if the client asked for an
        // upgrade; otherwise the value is empty, nginx leaves the header out, and the upstream
        // connection can be kept alive. Reuse also needs HTTP/1.1 towards the server, as nginx's
        // older default of 1.0 would close after each answer.
        conf << "daemon off; master_process off; worker_processes 1;\n"
             << "error_log " << dir << "/error.log; pid " << dir << "/nginx.pid;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n access_log off;\n client_body_temp_path " << dir << "/body;\n proxy_temp_path " << dir
             << "/proxy;\n"
             << " map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n"
             << " upstream web { server 127.0.0.1:" << upstream << "; keepalive 4; }\n"
             << " server {\n  listen 127.0.0.1:" << listen_port << ";\n  location / {\n   proxy_pass http://web;\n"
             << "   proxy_http_version 1.1;\n   proxy_set_header Upgrade $http_upgrade;\n"
             << "   proxy_set_header Connection $connection_upgrade;\n   proxy_buffering off;\n  }\n }\n}\n";
        // Flushes the text to disk before nginx is started to read it.
        conf.close();
        const std::string config = dir + "/nginx.conf";
        const char* argv[] = {"nginx", "-p", dir.c_str(), "-c", config.c_str(), nullptr};
        if (posix_spawnp(&pid, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            return false;
        // The spawn returns before nginx listens, so connections are tried until one succeeds.
        return WaitUntil([&] {
            Client probe(listen_port);
            return probe.Ok();
        });
    }
    ~Nginx()
    {
        // pid is -1 until a spawn, and kill with -1 would signal every process this user may
        // signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string dir;
    pid_t pid = -1;
};

class NginxProxy : public ServerFixture {};

TEST_F(NginxProxy, KeepAliveChunkedRangesAndUpgrade)
{
    if (std::system("nginx -v > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    const std::string file = ::testing::TempDir() + "ws_nginx_file_" + std::to_string(getpid());
    // A thousand bytes of repeating alphabet, so a slice can be compared by its content and not
    // just its length.
    std::string content;
    for (int i = 0; i < 1000; ++i)
        content += char('a' + i % 26);
    std::ofstream(file, std::ios::binary) << content;

    StandInSink next;
    std::mutex pm;
    // One port for each request the server sees, in order of arrival. It is filled from the
    // handler and read by the test, hence the lock around both.
    std::vector<unsigned> peers;
    handle = [&](WS_Context* ctx, WS_Transport* t, const Seen& s) {
        sockaddr_in a{};
        int length = int(sizeof a);
        // The peer is nginx and not the client. Two requests with the same source port therefore
        // came over the same upstream connection.
        t->GetPeerName(&a, &length);
        {
            std::lock_guard<std::mutex> g(pm);
            peers.push_back(ntohs(a.sin_port));
        }
        IResponse* r = ctx->GetResponse();
        if (s.url == "/chunked") {
            const std::string body(10000, 'c');
            r->Output(body.data(), int(body.size()));
        } else if (s.url == "/file") {
            r->OutputFile(file.c_str(), 0, 1);
        } else if (s.url == "/1.ws") {
            t->TakeOverChannel(&next);
        } else {
            r->OutputString(s.url.c_str(), 0);
        }
    };
    Start();
    // nginx gets a port of its own; the server's port is known by now because Start has run.
    const unsigned front = FreePort();
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(port, front));

    // Three requests on one client connection; nginx keeps its upstream
    // connection to us alive between them.
    {
        Client c(front);
        for (const char* url : {"/a", "/b", "/chunked"}) {
            // The client keeps all it has received, so the search for this answer must begin after
            // the earlier ones.
            const size_t before = c.received.size();
            ASSERT_TRUE(c.Send(Get(url)));
            if (std::string(url) == "/chunked") {
                ASSERT_TRUE(WaitUntil([&] {
                    c.ReadSome(50);
                    // The answer counts as complete at the closing chunk or once ten thousand body
                    // letters have come, so the test does not depend on how nginx frames it.
                    return c.received.find("0\r\n\r\n", before) != std::string::npos ||
                           std::count(c.received.begin() + long(before), c.received.end(), 'c') >= 10000;
                }));
            } else {
                // These bodies are the URL itself, so the answer has arrived when the last two
                // bytes are "/a" or "/b".
                ASSERT_TRUE(WaitUntil([&] {
                    c.ReadSome(50);
                    return c.received.size() >= 2 && c.received.substr(c.received.size() - 2) == url;
                }));
            }
        }
        EXPECT_FALSE(c.closed);
        std::lock_guard<std::mutex> g(pm);
        ASSERT_EQ(peers.size(), 3u);
        // Equal ports for all three requests prove that the chunked answer and the two short ones
        // shared a single upstream connection.
        EXPECT_EQ(peers[0], peers[1]);
        EXPECT_EQ(peers[1], peers[2]);
    }

    Client r(front);
    // The file ends at byte 999, so the range is cut to 900-999 and the body is the last 100
    // bytes.
    ASSERT_TRUE(r.Send(Get("/file", "Range: bytes=900-5000\r\n")));
    ASSERT_TRUE(r.ReadAnswers(1));
    EXPECT_EQ(r.received.rfind("HTTP/1.1 206", 0), 0u) << r.received;
    EXPECT_NE(r.received.find("Content-Range: bytes 900-999/1000"), std::string::npos);
    EXPECT_EQ(r.Answers()[0].second, content.substr(900));

    Client w(front);
    ASSERT_TRUE(w.Send(Get("/1.ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")));
    ASSERT_TRUE(w.ReadAnswers(1));
    EXPECT_EQ(w.received.rfind("HTTP/1.1 101", 0), 0u) << w.received;
    // The accept value is computed from the key sent above, so finding it shows that nginx passed
    // on both the key and the answer.
    EXPECT_NE(w.received.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] { return next.Has(); }));
    // After the 101 nginx only tunnels bytes. This text is no valid WebSocket frame, yet it
    // reaches the sink unchanged, since the server hands over the raw channel.
    ASSERT_TRUE(w.Send("frames"));
    EXPECT_TRUE(WaitUntil([&] { return next.Data() == "frames"; }));
    next.Drop();
    std::remove(file.c_str());
    // The channel, which holds the stand-in, goes with the provider.
    Stop();
}

} // namespace
