// A small host of the network service library: loads libnetsvc.so the way
// the transport does (beside the program, else by plain name), listens on a
// loopback port and echoes every connection.
//
//   ns_echo_host [--port N] [--buffer BYTES] [--debug LEVEL]
//
// Prints "LISTENING <port>" once it listens. Commands on standard input:
//   stats  -> "STATS open=<n> accepted=<n> maxbuf=<bytes> late=<n>"
//   quit (or end of input) -> destroys the provider while whatever is
//            connected stays connected, then prints
//            "DESTROYED open=<n> late=<n>" and exits (status 0 when no
//            callback came after Destroy returned and no connection is left).
//
// Each connection holds at most --buffer bytes (default 262144) that the
// peer has not taken back yet; while it is full the host reads no more from
// that peer, so a peer that stops reading is held back by TCP.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NS_Interface.h"
#include "TModule.h"

namespace {

std::atomic<int> g_open{0};
std::atomic<int> g_accepted{0};
std::atomic<long> g_maxBuffered{0};
std::atomic<bool> g_destroyed{false};
std::atomic<int> g_late{0};  // callbacks after Destroy returned
size_t g_cap = 256 * 1024;

void NoteLate()
{
    if (g_destroyed.load())
        g_late.fetch_add(1);
}

// One echoed connection. Every callback runs on the channel's I/O thread.
class EchoConn final : public NS_Channel_Sink {
public:
    explicit EchoConn(NS_Channel_SAP* ch) : channel(ch) { g_open.fetch_add(1); }

    void AddRef() override { refs.fetch_add(1); }
    void ReleaseRef() override
    {
        if (refs.fetch_sub(1) == 1)
            delete this;
    }

    void OnChannelReadable() override
    {
        NoteLate();
        Pump();
    }
    void OnChannelWritable() override
    {
        NoteLate();
        if (!Flush())
            return;
        Pump();  // room again: take what the peer sent meanwhile
    }
    void OnChannelTimer(uint32_t, uint32_t) override { NoteLate(); }
    void OnChannelClosed(int) override
    {
        NoteLate();
        End();
    }

private:
    ~EchoConn() { g_open.fetch_sub(1); }

    // Reads while there is room, echoing as it goes.
    void Pump()
    {
        char buf[65536];
        while (channel && !peerGone) {
            size_t room = g_cap > pending.size() ? g_cap - pending.size() : 0;
            if (room == 0)
                return;  // held back until the peer takes its echo
            int want = static_cast<int>(room < sizeof buf ? room : sizeof buf);
            int n = channel->ReadData(buf, want);
            if (n < 0) {
                peerGone = true;
                break;
            }
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                Note();
                if (!Flush())
                    return;
            }
            if (n < want)
                break;  // the channel reports when more comes
        }
        if (peerGone && pending.empty())
            End();
    }

    // Sends what is pending; false when the connection ended.
    bool Flush()
    {
        while (channel && !pending.empty()) {
            int n = channel->SendData(pending.data(), static_cast<int>(pending.size()));
            if (n < 0) {
                End();
                return false;
            }
            if (n == 0)
                return true;  // writable follows
            pending.erase(0, static_cast<size_t>(n));
        }
        if (peerGone && pending.empty()) {
            End();
            return false;
        }
        return channel != nullptr;
    }

    void Note()
    {
        long now = static_cast<long>(pending.size());
        long seen = g_maxBuffered.load();
        while (now > seen && !g_maxBuffered.compare_exchange_weak(seen, now)) {
        }
    }

    // Destroys the channel and drops this object's own reference; the
    // channel's reference keeps it alive until the callback returns.
    void End()
    {
        if (NS_Channel_SAP* ch = channel) {
            channel = nullptr;
            ch->Destroy();
            ReleaseRef();
        }
    }

    std::atomic<int> refs{1};
    NS_Channel_SAP* channel;
    std::string pending;
    bool peerGone = false;
};

class EchoProviderSink : public NS_Provider_Sink {
public:
    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
    {
        NoteLate();
        g_accepted.fetch_add(1);
        // The connection keeps its creator's reference until it ends; the
        // channel takes one of its own.
        *sink = new EchoConn(channel);
    }
};

int FreeLoopbackPort()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(s);
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    int debugLevel = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--buffer"))
            g_cap = static_cast<size_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (!std::strcmp(argv[i], "--debug"))
            debugLevel = std::atoi(argv[i + 1]);
    }
    if (g_cap == 0)
        g_cap = 1;

    TModule module;
    auto create = reinterpret_cast<NS_CreateProvider_Func>(
        module.LoadAndGetProcAddress(NS_LIBRARY_NAME, NS_CREATE_PROVIDER_SYMBOL));
    if (!create) {
        std::fprintf(stderr, "cannot load %s or find %s\n", NS_LIBRARY_NAME, NS_CREATE_PROVIDER_SYMBOL);
        return 2;
    }
    EchoProviderSink providerSink;
    NS_Provider_SAP* provider = nullptr;
    if (create(&provider, &providerSink) != NS_RESULT_SUCCESS || !provider) {
        std::fprintf(stderr, "NS_CreateProvider failed\n");
        return 2;
    }
    TDebugSettings debug{debugLevel, T_DEBUG_POLICY_STDOUT, nullptr};
    provider->SetOption(NS_OPT_DEBUG_SETTINGS, &debug, sizeof debug);

    int listening = -1;
    for (int attempt = 0; attempt < 20 && listening < 0; ++attempt) {
        int p = port ? port : FreeLoopbackPort();
        NS_Inet_Address a{"127.0.0.1", static_cast<uint32_t>(p), nullptr};
        int r = provider->ListenStart(NS_AF_INET_TCP, &a, sizeof a);
        if (r == NS_RESULT_SUCCESS)
            listening = p;
        else if (port)
            break;
    }
    if (listening < 0) {
        std::fprintf(stderr, "cannot listen\n");
        provider->Destroy();
        return 2;
    }
    std::printf("LISTENING %d\n", listening);
    std::fflush(stdout);

    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        if (!std::strncmp(line, "stats", 5)) {
            std::printf("STATS open=%d accepted=%d maxbuf=%ld late=%d\n", g_open.load(), g_accepted.load(),
                        g_maxBuffered.load(), g_late.load());
            std::fflush(stdout);
        } else if (!std::strncmp(line, "quit", 4)) {
            break;
        }
    }
    provider->Destroy();
    g_destroyed.store(true);
    int open = g_open.load();
    std::printf("DESTROYED open=%d late=%d\n", open, g_late.load());
    std::fflush(stdout);
    return open == 0 && g_late.load() == 0 ? 0 : 1;
}
