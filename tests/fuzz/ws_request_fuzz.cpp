// Fuzz entry point: the web server's request reader (head, body framing,
// form bodies, the policy request, keep-alive and pipelining) over a
// channel stand-in that hands out the input.
//
// Input: byte 0 is the size of the pieces the client's bytes arrive in
// (+1); the rest is what the client sends before it closes. Queued
// requests are run on this thread with the built-in answer, so the
// connection goes on to the next request as it would on a handler thread.
// Every answer must be whole (the dispatcher's error answers and
// redirects; the document root does not exist) or the policy text.
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "WS_Context.h"
#include "WS_Provider.h"
#include "WS_Transport.h"

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "ws_request_fuzz: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace {

class FakeChannel : public NS_Channel_SAP {
public:
    FakeChannel(const char* d, size_t n, size_t p) : data(d), size(n), piece(p) {}

    int Destroy() override
    {
        destroyed = true;
        return 0;
    }
    int PutinBlackList() override { return 0; }
    int Disconnect() override { return 0; }
    int SendData(const char* d, int n) override
    {
        if (destroyed || n < 0)
            return -1;
        out.append(d, size_t(n));
        return n;
    }
    int ReadData(char* buffer, int n) override
    {
        if (destroyed || n < 0)
            return -1;
        if (at == size)
            return -1;  // the client closed
        size_t take = size - at;
        if (take > piece)
            take = piece;
        if (take > size_t(n))
            take = size_t(n);
        std::memcpy(buffer, data + at, take);
        at += take;
        return int(take);
    }
    int SetTimer(uint32_t id, uint32_t, uint32_t) override { return timers.insert(id).second ? 0 : 2; }
    int KillTimer(uint32_t id) override { return timers.erase(id) ? 0 : 1; }
    int GetPeerName(void* address, int* length) override
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (*length < int(sizeof a))
            return 7;
        std::memcpy(address, &a, sizeof a);
        *length = int(sizeof a);
        return 0;
    }
    int ChangeSinkRequest(NS_Channel_Sink*) override { return 6; }

    bool Drained() const { return at == size; }

    const char* data;
    size_t size;
    size_t piece;
    size_t at = 0;
    bool destroyed = false;
    std::set<uint32_t> timers;
    std::string out;
};

WS_Provider* Provider()
{
    static WS_Provider* provider = [] {
        WS_Provider* p = new WS_Provider(nullptr);
        // The queue is set up first; the network library is not needed.
        p->Initialize();
        // No handler threads: this thread runs the queued requests.
        const int none = 0;
        p->SetOption(WS_OPT_MAX_HANDLER, &none, int(sizeof none));
        return p;
    }();
    return provider;
}

// Answers are whole: each head starts with a status line, and a body of
// its Content-Length follows (or, after a HEAD, the next answer).
bool WholeAnswers(const std::string& out)
{
    size_t at = 0;
    while (at < out.size()) {
        if (out.compare(at, 5, "<?xml") == 0)
            return out.size() - at == 111 && out.back() == '\0';
        if (out.compare(at, 9, "HTTP/1.1 ") != 0)
            return false;
        const size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos)
            return false;
        const size_t cl = out.find("Content-Length: ", at);
        at = end + 4;
        if (cl != std::string::npos && cl < end && at < out.size() && out.compare(at, 9, "HTTP/1.1 ") != 0)
            at += std::strtoul(out.c_str() + cl + 16, nullptr, 10);
    }
    return at == out.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 << 16)
        return 0;
    WS_Provider* provider = Provider();
    FakeChannel channel(reinterpret_cast<const char*>(data + 1), size - 1, size_t(data[0]) + 1);
    WS_Transport* t = new WS_Transport(provider, &channel);
    t->AddRef();  // the channel's reference to its sink
    size_t answered = 0;
    for (size_t rounds = 0; rounds < 100000 && t->GetState() != WS_Transport::STATE_DESTROYED; ++rounds) {
        if (WS_Context* context = provider->TakeQueuedRequest()) {
            context->Run();
            delete context;
            ++answered;
            continue;
        }
        if (t->GetState() == WS_Transport::STATE_HANDLING)
            break;  // not queued: cannot happen
        t->OnChannelReadable();
    }
    FUZZ_CHECK(t->GetState() == WS_Transport::STATE_DESTROYED || channel.Drained() == false);
    if (t->GetState() != WS_Transport::STATE_DESTROYED)
        t->OnChannelClosed(NS_CLOSE_REASON_ENDED);
    while (WS_Context* context = provider->TakeQueuedRequest())
        delete context;
    FUZZ_CHECK(channel.destroyed);
    FUZZ_CHECK(WholeAnswers(channel.out));
    FUZZ_CHECK(answered <= 102);
    t->ReleaseRef();
    return 0;
}
