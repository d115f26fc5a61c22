// Helpers for the web server tests: a provider on a loopback port with a
// request runner of the test's own, and blocking client sockets with time
// limits (never sleeps as synchronisation).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IWebTransport.h"
#include "WS_Context.h"
#include "WS_Interface.h"
#include "WS_Provider.h"
#include "WS_Transport.h"

namespace wstest {

using namespace std::chrono_literals;
constexpr int kWaitMs = 20000;

template <class P>
bool WaitUntil(P pred, int limit_ms = kWaitMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A loopback port that was free a moment ago.
inline unsigned FreePort()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A client connection.
class Client {
public:
    explicit Client(unsigned port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Client()
    {
        if (fd >= 0)
            close(fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Ok() const { return fd >= 0; }
    bool Send(const std::string& data)
    {
        size_t at = 0;
        while (at < data.size()) {
            ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }
    // Reads what arrives within limit_ms (appended to `received`); false
    // once the server closed or on an error.
    bool ReadSome(int limit_ms = kWaitMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, limit_ms) <= 0)
            return true;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        received.append(buf, size_t(n));
        return true;
    }
    // Waits until `received` holds count complete answers (Content-Length
    // framed; answers to HEAD, marked in headOnly, have no body); false on
    // close or timeout.
    bool ReadAnswers(size_t count, int limit_ms = kWaitMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (Answers().size() < count) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0 || !ReadSome(left))
                return Answers().size() >= count;
        }
        return true;
    }
    // Bytes sent and not yet taken by the server's kernel.
    int Unacknowledged() const
    {
        int n = -1;
        ioctl(fd, SIOCOUTQ, &n);
        return n;
    }
    // true when the server closes within limit_ms (all data read first).
    bool WaitClosed(int limit_ms = kWaitMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!closed) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return false;
            ReadSome(left);
        }
        return true;
    }
    // The complete answers in `received`: each head and its body.
    std::vector<std::pair<std::string, std::string>> Answers() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        size_t at = 0;
        while (at < received.size()) {
            size_t end = received.find("\r\n\r\n", at);
            if (end == std::string::npos)
                break;
            std::string head = received.substr(at, end + 4 - at);
            size_t length = 0;
            size_t cl = head.find("Content-Length: ");
            if (cl != std::string::npos)
                length = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
            if (out.size() < headOnly.size() && headOnly[out.size()])
                length = 0;
            if (received.size() < end + 4 + length)
                break;
            out.emplace_back(head, received.substr(end + 4, length));
            at = end + 4 + length;
        }
        return out;
    }

    int fd = -1;
    bool closed = false;
    std::string received;
    std::vector<bool> headOnly;
};

// What a test's runner saw of one request.
struct Seen {
    int method = 0;
    std::string url;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string form;
};

inline std::string Get(const std::string& url, const std::string& extra = "")
{
    return "GET " + url + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A provider on a loopback port; requests go to `handle` (on handler
// threads) or, without one, to the built-in answer.
class ServerFixture : public ::testing::Test, public WS_RequestRunner {
protected:
    using Handler = std::function<void(WS_Context*, WS_Transport*, const Seen&)>;

    void SetUp() override
    {
        ASSERT_EQ(WS_CreateProvider(&sap, nullptr), 0);
        provider = static_cast<WS_Provider*>(sap);
        provider->SetRequestRunner(this);
    }
    void TearDown() override
    {
        if (sap)
            sap->Destroy();
    }
    void Option(int code, int value) { ASSERT_EQ(sap->SetOption(code, &value, int(sizeof value)), 0); }
    void Start()
    {
        port = FreePort();
        ASSERT_EQ(sap->Listen("127.0.0.1", port, 0, 0), 0);
    }
    void Stop()
    {
        sap->Destroy();
        sap = nullptr;
    }

    // A 200 answer with the given body and its length, through the
    // response interface (no body for HEAD).
    static void Answer(WS_Context* c, const std::string& body, const char* status = "OK")
    {
        IResponse* r = c->GetResponse();
        r->SetResponseCode(200, status);
        r->SetContentType("text/plain");
        r->AppendHeader("Content-Length", std::to_string(body.size()).c_str());
        r->Output(body.data(), int(body.size()));
    }

    void RunRequest(WS_Context* context) override
    {
        WS_Transport* t = context->GetTransport();
        const WS_RequestBuffer* r = t->GetHeaderBuffer();
        Seen s;
        s.method = r->GetRequestMethod();
        s.url = r->GetRequestUrl() ? r->GetRequestUrl() : "";
        s.version = r->GetVersion() ? r->GetVersion() : "";
        for (size_t i = 0; i < r->GetHeaderList().GetCount(); ++i)
            s.headers.emplace_back(r->GetHeaderList().GetAt(i).name, r->GetHeaderList().GetAt(i).value);
        if (r->GetPostData())
            s.form.assign(r->GetPostData(), r->GetPostSize());
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        }
        if (handle)
            handle(context, t, s);
        else
            Answer(context, s.url);
    }

    size_t SeenCount()
    {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
    Seen SeenAt(size_t i)
    {
        std::lock_guard<std::mutex> g(m);
        return seen.at(i);
    }

    WS_Prvoider_SAP* sap = nullptr;
    WS_Provider* provider = nullptr;
    unsigned port = 0;
    Handler handle;
    std::mutex m;
    std::vector<Seen> seen;
};

// A gate that handler threads wait at until the test opens it.
class Gate {
public:
    void Wait()
    {
        std::unique_lock<std::mutex> g(m);
        ++waiting;
        cv.wait(g, [this] { return open; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
    int Waiting()
    {
        std::lock_guard<std::mutex> g(m);
        return waiting;
    }

private:
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
};

// The WebSocket road's stand-in: the channel's next owner.
class StandInSink : public NS_Channel_Sink {
public:
    void OnChannelSinkChanged(NS_Channel_SAP* c, int action) override
    {
        std::lock_guard<std::mutex> g(m);
        if (action == NS_SINK_CHANGED_NEW_OWNER)
            channel = c;
        ++changes;
    }
    void OnChannelReadable() override
    {
        std::lock_guard<std::mutex> g(m);
        char buf[256];
        int n;
        while (channel && (n = channel->ReadData(buf, sizeof buf)) > 0)
            data.append(buf, size_t(n));
    }
    void OnChannelWritable() override {}
    void OnChannelTimer(uint32_t, uint32_t) override {}
    void OnChannelClosed(int reason) override
    {
        std::lock_guard<std::mutex> g(m);
        closedReason = reason;
        if (channel)
            channel->Destroy();
        channel = nullptr;
    }
    void AddRef() override { ++refs; }
    void ReleaseRef() override { --refs; }

    void Drop()
    {
        std::lock_guard<std::mutex> g(m);
        if (channel)
            channel->Destroy();
        channel = nullptr;
    }
    bool Has()
    {
        std::lock_guard<std::mutex> g(m);
        return channel != nullptr;
    }
    std::string Data()
    {
        std::lock_guard<std::mutex> g(m);
        return data;
    }

    std::mutex m;
    NS_Channel_SAP* channel = nullptr;
    std::string data;
    int changes = 0;
    int closedReason = 0;
    std::atomic<int> refs{1};
};

} // namespace wstest
