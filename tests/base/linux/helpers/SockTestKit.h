// Loopback peers for the socket helper tests: an echo server, a scripted
// fake proxy, and a runner for real proxy programs.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/test_util.h"

extern char** environ;

namespace socktest {

// Generous limit for anything a test waits on; only a broken build hits it.
constexpr int kPatienceMs = 10000;

inline int ListenLoopback(int backlog, uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port that nothing listens on right now.
inline uint16_t UnusedPort()
{
    uint16_t port = 0;
    int fd = ListenLoopback(1, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

inline bool WaitFd(int fd, short events, int ms = kPatienceMs)
{
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Reads exactly n bytes from a (possibly non-blocking) socket, waiting
// generously; returns what came.
inline std::string ReadSome(int fd, size_t n)
{
    std::string out;
    while (out.size() < n && WaitFd(fd, POLLIN)) {
        char buf[512];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r > 0)
            out.append(buf, static_cast<size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return out;
}

inline bool SendAllBlocking(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n > 0)
            off += static_cast<size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EINTR))
            WaitFd(fd, POLLOUT);
        else
            return false;
    }
    return true;
}

// A thread that accepts connections on a loopback port and echoes what each
// sends, until it is destroyed. With a greeting, it first sends that to each
// new connection (as servers that speak first do).
class EchoServer {
public:
    explicit EchoServer(std::string hello = {}) : greeting(std::move(hello))
    {
        listener = ListenLoopback(16, &port_);
        if (pipe2(stop, O_CLOEXEC) != 0)
            stop[0] = stop[1] = -1;
        thread = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        if (stop[1] >= 0 && write(stop[1], "x", 1) < 0) {
        }
        thread.join();
        close(listener);
        close(stop[0]);
        close(stop[1]);
    }
    uint16_t port() const { return port_; }

private:
    void Run()
    {
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents)
                break;
            if (fds[0].revents & POLLIN) {
                int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0 && (greeting.empty() || SendAllBlocking(c, greeting)))
                    fds.push_back({c, POLLIN, 0});
                else if (c >= 0)
                    close(c);
            }
            for (size_t i = 2; i < fds.size();) {
                if (fds[i].revents) {
                    char buf[4096];
                    ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                    if (n > 0 && SendAllBlocking(fds[i].fd, std::string(buf, static_cast<size_t>(n)))) {
                        ++i;
                        continue;
                    }
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<long>(i));
                    continue;
                }
                ++i;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i)
            close(fds[i].fd);
    }

    std::string greeting;
    int listener = -1;
    uint16_t port_ = 0;
    int stop[2] = {-1, -1};
    std::thread thread;
};

// One step of a fake proxy's script.
struct Step {
    enum Kind { kRead, kReadHeader, kSend, kSendSplit, kClose };
    Kind kind;
    std::string data;  // kSend, kSendSplit
    size_t count;      // kRead: bytes to read
};
inline Step Read(size_t n) { return {Step::kRead, {}, n}; }
inline Step ReadHeader() { return {Step::kReadHeader, {}, 0}; }
inline Step Send(std::string s) { return {Step::kSend, std::move(s), 0}; }
// Sends one byte per TCP segment.
inline Step SendSplit(std::string s) { return {Step::kSendSplit, std::move(s), 0}; }
inline Step CloseConn() { return {Step::kClose, {}, 0}; }

inline std::string Bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s.push_back(static_cast<char>(v));
    return s;
}

// A proxy that plays a script on the first connection it accepts: reads what
// the client sends, answers with scripted bytes, then keeps the connection
// open until the client closes it. Finish() (after the client closed its
// socket) returns every byte the client sent.
class FakeProxy {
public:
    explicit FakeProxy(std::vector<Step> script) : steps(std::move(script))
    {
        listener = ListenLoopback(4, &port_);
        if (pipe2(stop, O_CLOEXEC) != 0)
            stop[0] = stop[1] = -1;
        thread = std::thread([this] { Run(); });
    }
    ~FakeProxy() { Finish(); }
    uint16_t port() const { return port_; }

    // Close the client's socket first: the fake then reads up to its end.
    std::string Finish()
    {
        if (thread.joinable()) {
            if (write(stop[1], "x", 1) < 0) {
            }
            thread.join();
            close(listener);
            close(stop[0]);
            close(stop[1]);
        }
        return received;
    }
    int connections() const { return accepted; }

private:
    // Waits until fd is readable; false on a time-out, or on the stop
    // signal while waiting for a connection (wait_stop false). After the
    // stop signal a connection is still read to its end.
    bool Ready(int fd, bool wait_stop)
    {
        while (!stopping) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            int r = poll(p, 2, kPatienceMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            if (p[0].revents)
                return true;
            stopping = true;
            if (!wait_stop)
                return false;
        }
        return WaitFd(fd, POLLIN);
    }
    bool ReadOne(int fd)
    {
        char c;
        if (!Ready(fd, true) || recv(fd, &c, 1, 0) != 1)
            return false;
        received.push_back(c);
        return true;
    }
    void Run()
    {
        if (!Ready(listener, false))
            return;
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        ++accepted;
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        bool ok = true;
        for (const Step& s : steps) {
            if (!ok)
                break;
            switch (s.kind) {
            case Step::kRead:
                for (size_t i = 0; i < s.count && ok; ++i)
                    ok = ReadOne(c);
                break;
            case Step::kReadHeader:
                while (ok && received.find("\r\n\r\n") == std::string::npos)
                    ok = ReadOne(c);
                break;
            case Step::kSend:
                ok = SendAllBlocking(c, s.data);
                break;
            case Step::kSendSplit:
                for (size_t i = 0; i < s.data.size() && ok; ++i) {
                    ok = SendAllBlocking(c, s.data.substr(i, 1));
                    // Lets each byte leave as a segment of its own.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                break;
            case Step::kClose:
                close(c);
                c = -1;
                ok = false;
                break;
            }
        }
        // Keep the connection up until the client closes it.
        while (c >= 0 && ReadOne(c)) {
        }
        if (c >= 0)
            close(c);
    }

    std::vector<Step> steps;
    int listener = -1;
    uint16_t port_ = 0;
    int stop[2] = {-1, -1};
    bool stopping = false;
    int accepted = 0;
    std::string received;
    std::thread thread;
};

// A private directory that is removed with its files.
using t120test::TempDir;

// The full path of a program in PATH or the system directories; empty when
// it is not installed.
inline std::string FindProgram(const char* name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/usr/bin:/sbin:/bin:/usr/local/sbin:/usr/local/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// A real proxy program running in its own process group, stopped (the whole
// group) when this object goes.
class ProxyProcess {
public:
    ProxyProcess() = default;
    ProxyProcess(const ProxyProcess&) = delete;
    ProxyProcess& operator=(const ProxyProcess&) = delete;
    ~ProxyProcess() { Stop(); }

    // Runs argv (argv[0] the full path) with its output in log_file and
    // waits until port accepts connections. false (with the reason in
    // *why) when it ends or does not listen in time.
    bool Start(const std::vector<std::string>& argv, const std::string& log_file, uint16_t port,
               std::string* why)
    {
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            pid = -1;
            *why = "cannot run " + argv[0] + ": " + strerror(rc);
            return false;
        }
        for (int waited = 0; waited < kPatienceMs; waited += 20) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                *why = argv[0] + " ended at start; its output:\n" + t120test::ReadFile(log_file);
                return false;
            }
            if (Accepts(port))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        *why = argv[0] + " does not listen on its port; its output:\n" + t120test::ReadFile(log_file);
        Stop();
        return false;
    }

    void Stop()
    {
        if (pid <= 0)
            return;
        kill(-pid, SIGTERM);
        int status;
        for (int waited = 0; waited < kPatienceMs; waited += 10) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Children of the program, if any, share its group.
                kill(-pid, SIGKILL);
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
    }

private:
    static bool Accepts(uint16_t port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    pid_t pid = -1;
};

}  // namespace socktest
