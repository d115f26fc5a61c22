// Test doubles for the transport tests and fuzz entry points: a scripted
// network channel, hosts that run the notify queue, recording sinks, and
// byte helpers. No test framework is needed here.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NS_Interface.h"
#include "TBuffer.h"
#include "TS_Interface.h"
#include "TS_Notify.h"
#include "TS_Transport.h"

namespace ts_test {

inline std::string Bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

inline std::string Pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 31 + size_t(seed)) & 0xFF);
    return s;
}

// A version-10 PDU.
inline std::string Pdu10(int type, const std::string& body)
{
    std::string s = Bytes({10, type, int(body.size() & 0xFF), int(body.size() >> 8)});
    return s + body;
}

// A version-3 PDU: header, X.224 part, data.
inline std::string Pdu3(const std::string& x224, const std::string& body)
{
    const size_t len = x224.size() + body.size();
    return Bytes({3, 0, int(len & 0xFF), int(len >> 8)}) + x224 + body;
}

inline const std::string kX224CR = Bytes({0x06, 0xE0, 0x00, 0x7B, 0x02, 0x00, 0x00});
inline const std::string kX224CC = Bytes({0x06, 0xD0, 0x00, 0x7B, 0x02, 0x00, 0x00});
inline const std::string kX224DR = Bytes({0x06, 0x80, 0x00, 0x7B, 0x02, 0x00, 0x00});
inline const std::string kX224DT = Bytes({0x02, 0xF0, 0x80});

inline TPduBuffer* MakeBuffer(const std::string& s)
{
    return TPduBuffer::New(s.data(), uint32_t(s.size()));
}

inline std::string Text(const TBuffer* b)
{
    return b ? std::string(reinterpret_cast<const char*>(b->Data()), b->Size()) : std::string();
}

// Waits for a condition with a generous limit; never a fixed sleep.
template <class P>
bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A network channel driven by the test: bytes to read are appended with
// Feed, what the transport sends is collected in `sent`, timers are
// recorded and fired by hand.
class FakeChannel final : public NS_Channel_SAP {
public:
    virtual ~FakeChannel() = default;

    struct Timer {
        uint32_t interval;
        uint32_t count;
    };

    int Destroy() override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        destroyed++;
        timers.clear();
        return 0;
    }
    int PutinBlackList() override
    {
        blacklisted++;
        return 0;
    }
    int Disconnect() override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        disconnected = true;
        return 0;
    }
    int SendData(const char* data, int length) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        send_calls++;
        if (disconnected || destroyed || send_error)
            return -1;
        int n = length;
        if (send_budget >= 0) {
            n = std::min<long>(length, send_budget);
            send_budget -= n;
        }
        sent.append(data, size_t(n));
        return n;
    }
    int ReadData(char* buffer, int size) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (disconnected || destroyed)
            return -1;
        const size_t avail = input.size() - read_pos;
        if (avail == 0)
            return peer_closed ? -1 : 0;
        size_t n = std::min(avail, size_t(size));
        if (read_chunk > 0)
            n = std::min(n, size_t(read_chunk));
        std::memcpy(buffer, input.data() + read_pos, n);
        read_pos += n;
        return int(n);
    }
    int SetTimer(uint32_t id, uint32_t interval_ms, uint32_t count) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (destroyed)
            return 6;
        if (timers.count(id))
            return 2;
        timers[id] = Timer{interval_ms, count};
        return 0;
    }
    int KillTimer(uint32_t id) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return timers.erase(id) ? 0 : 1;
    }
    int GetPeerName(void* address, int* length) override
    {
        if (disconnected)
            return 6;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(4321);
        a.sin_addr.s_addr = htonl(0x7F000001);
        if (*length < int(sizeof a))
            return -1;
        std::memcpy(address, &a, sizeof a);
        *length = int(sizeof a);
        return 0;
    }
    int ChangeSinkRequest(NS_Channel_Sink* next) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        if (!take_sink_change)
            return 3;
        if (destroyed)
            return 6;
        if (pending_sink)
            return 2;
        pending_sink = next;
        return 0;
    }
    // Fires every timer that is set once, in id order (a snapshot: what a
    // firing sets waits for the next call).
    void FireAll(NS_Channel_Sink* sink)
    {
        std::vector<uint32_t> ids;
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            for (const auto& t : timers)
                ids.push_back(t.first);
        }
        for (uint32_t id : ids)
            Fire(id, sink);
    }

    void Feed(const std::string& bytes)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        input += bytes;
    }
    size_t Unread()
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return input.size() - read_pos;
    }
    bool HasTimer(uint32_t id)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return timers.count(id) != 0;
    }
    Timer GetTimer(uint32_t id)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return timers.at(id);
    }
    // Fires a set timer once, the way the I/O thread would: the count tells
    // the firings still due after this one. false when it is not set.
    bool Fire(uint32_t id, NS_Channel_Sink* sink)
    {
        uint32_t left;
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            auto it = timers.find(id);
            if (it == timers.end())
                return false;
            Timer& t = it->second;
            left = t.count;
            if (t.count == 0)
                timers.erase(it);
            else if (t.count != NS_TIMER_ENDLESS)
                t.count--;
        }
        sink->OnChannelTimer(id, left);
        return true;
    }
    std::string TakeSent()
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        std::string s;
        s.swap(sent);
        return s;
    }

    std::recursive_mutex mu;
    std::string input;
    size_t read_pos = 0;
    int read_chunk = 0;        // > 0: at most this many bytes per ReadData
    bool peer_closed = false;  // ReadData gives -1 once the input is used up
    std::string sent;
    long send_budget = -1;     // >= 0: bytes the socket still takes
    bool send_error = false;
    int send_calls = 0;
    int destroyed = 0;
    int blacklisted = 0;
    bool disconnected = false;
    std::map<uint32_t, Timer> timers;
    // ChangeSinkRequest is taken (the test plays the hand-over) instead of
    // refused.
    bool take_sink_change = false;
    NS_Channel_Sink* pending_sink = nullptr;
};

// Records what the transport tells its sink. Optionally ends the transport
// with destroy when the disconnect indication comes, as MCS does.
class RecordingSink : public TS_Transport_Sink {
public:
    virtual ~RecordingSink() = default;

    void on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer* data, int result) override
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("confirm(" + std::to_string(result) + ")");
        if (t)
            transport = t;
        confirm_data = Text(data);
    }
    void on_ts_disconnect_indication(int reason) override
    {
        TS_Transport_SAP* t;
        {
            std::lock_guard<std::mutex> g(mu);
            events.push_back("disconnect(" + std::to_string(reason) + ")");
            t = destroy_on_disconnect ? transport : nullptr;
            if (t)
                transport = nullptr;
        }
        if (t)
            t->destroy();
    }
    void on_ts_data_indication(TBuffer* data) override
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("data(" + std::to_string(data->Size()) + ")");
        received.push_back(Text(data));
    }
    void on_timer(unsigned id, unsigned count) override
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back("timer(" + std::to_string(id) + "," + std::to_string(count) + ")");
        timers++;
    }
    void AddRef() override { refs++; }
    void ReleaseRef() override { refs--; }

    std::string Events()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string s;
        for (const std::string& e : events)
            s += (s.empty() ? "" : ";") + e;
        return s;
    }

    std::mutex mu;
    std::vector<std::string> events;
    std::vector<std::string> received;
    std::string confirm_data;
    TS_Transport_SAP* transport = nullptr;
    bool destroy_on_disconnect = false;
    std::atomic<int> refs{1};
    std::atomic<int> timers{0};
};

class RecordingProviderSink : public TS_Provider_Sink {
public:
    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer* data) override
    {
        std::lock_guard<std::mutex> g(mu);
        indications++;
        transport = t;
        indication_data = Text(data);
        if (on_indication)
            on_indication(t);
    }
    void on_event(int event, void* data) override
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back({event, data});
    }

    std::mutex mu;
    int indications = 0;
    TS_Transport_SAP* transport = nullptr;
    std::string indication_data;
    std::vector<std::pair<int, void*>> events;
    void (*on_indication)(TS_Transport_SAP*) = nullptr;
};

// The provider side of a transport: settings and the notify queue. Who
// runs the queue and who hears the connect indications is the deriving
// host's business.
class NotifyHost : public TS_TransportHost {
public:
    explicit NotifyHost(int notify_size = 1000) { queue.Init(notify_size); }
    virtual ~NotifyHost() = default;

    TS_Settings& GetSettings() override { return settings; }
    int PostNotify(TS_TransportBase* t, int) override
    {
        posts++;
        if (closed)
            return 0;
        t->AddRef();
        queue.PostTransport(t);
        return 1;
    }
    void AddRef() override { refs++; }
    void ReleaseRef() override { refs--; }

    // Runs everything queued (and what that queues in turn) on the calling
    // thread.
    int RunAll()
    {
        int n = 0;
        TS_NotifyItem item;
        while (queue.PeekNotify(item)) {
            TS_Queue_Notify::Run(item, GetProviderSink());
            n++;
        }
        return n;
    }

    TS_Settings settings;
    TS_Queue_Notify queue;
    std::atomic<int> refs{1};
    std::atomic<int> posts{0};
    std::atomic<bool> closed{false};  // dispatches no more: posts are refused
};

// A host whose connect indications are recorded.
class FakeHost : public NotifyHost {
public:
    explicit FakeHost(int notify_size = 1000) : NotifyHost(notify_size) {}

    TS_Provider_Sink* GetProviderSink() override { return &provider_sink; }

    RecordingProviderSink provider_sink;
};

}  // namespace ts_test
