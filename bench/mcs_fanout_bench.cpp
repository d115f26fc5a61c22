// Fan-out of one sender's data to 10, 100 and 1000 members of a channel on
// the top node (and on a child server with a parent). The members are connections whose transports only count
// what they are given, so the figures are MCS's own: messages and bytes per
// second, p50/p99 time to hand one message to every member, and payload
// bytes copied per delivered message (a delivery whose payload does not sit
// in the sender's bytes counts as a copy, once per distinct buffer).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "MCS_Connection.h"
#include "MCS_Domain.h"
#include "MCS_Interface.h"
#include "MCS_Local_User.h"
#include "MCS_Provider.h"
#include "mcs_bench_sinks.h"

namespace {

struct NullSink : MCS_Provider_Sink {
    int on_mcs_connect_indication(void* c, const char* d, TBuffer*) override
    {
        return sap->connect_response(c, d, nullptr, 0);
    }
    int on_mcs_connect_confirm(void*, const char*, TBuffer*, int) override { return 0; }
    int on_mcs_disconnect_indication(void*, const char*, int) override { return 0; }
    MCS_Provider_SAP* sap = nullptr;
};

// The copy last counted: links given the same copied buffer count it once.
const TBuffer* g_last_copy = nullptr;

// Counts units; a unit whose payload lies outside `origin` was copied.
struct CountingTransport : TS_Transport_SAP {
    int destroy() override { return 0; }
    int disconnect_request(int) override { return 0; }
    int connect_response(TS_Transport_Sink* s, TBuffer*, int) override
    {
        sink = s;
        return 0;
    }
    int set_timer(unsigned, unsigned, unsigned) override { return 0; }
    int kill_timer(unsigned) override { return 0; }
    int get_peer_name(void*, int&) override { return 0; }
    int send_data_request(const char*, unsigned, int) override { return 0; }
    int send_data_request(TBuffer* b, int) override
    {
        Count(b);
        return 0;
    }
    // Header and data apart: the data is what is looked at.
    int send_data_request(TBuffer*, TBuffer* data, int) override
    {
        Count(data);
        return 0;
    }
    void Count(const TBuffer* b)
    {
        units++;
        const uint8_t* end = b->Data() + b->Size();
        if (!(end > origin_begin && end <= origin_end) && b != g_last_copy) {
            copied += payload;
            g_last_copy = b;
        }
    }
    TS_Transport_Sink* sink = nullptr;
    const uint8_t* origin_begin = nullptr;
    const uint8_t* origin_end = nullptr;
    uint64_t units = 0;
    uint64_t copied = 0;
    uint32_t payload = 0;
};

// Settings from a table (only what a child needs).
struct BenchParams : T_Provider_Parameter {
    int GetParameterString(const char* key, const char** value) const override
    {
        if (std::strcmp(key, "parent_host") != 0)
            return T120_RESULT_NOT_FOUND;
        *value = "127.0.0.1";
        return 0;
    }
    int GetParameterUlong(const char* key, uint32_t* value) const override
    {
        if (std::strcmp(key, "parent_port") == 0)
            *value = port;
        else if (std::strcmp(key, "connect_timeout") == 0)
            *value = 600000;
        else
            return T120_RESULT_NOT_FOUND;
        return 0;
    }
    uint32_t port = 0;
};

constexpr uint32_t kChildId = 2u << 20;

struct Tree {
    // On the top node, or (`child`) on a server whose parent is a socket
    // that takes the connection and never answers: the upward link is then
    // put in place with a counting transport of its own.
    explicit Tree(int members, bool child = false)
    {
        BenchParams params;
        if (child) {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t alen = sizeof a;
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listener, 4);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
            params.port = ntohs(a.sin_port);
        }
        create_mcs_provider(&sap, &sink, child ? &params : nullptr);
        sink.sap = sap;
        provider = static_cast<MCS_Provider*>(sap);
        domain = provider->RefDomain("bench", 1);
        uint32_t prefix = MCS::TOP_MCU_ID;
        if (child) {
            sap->connect_request("bench", "bench", true, nullptr, nullptr);
            rp<MCS_Connection> conn(domain->RefUpward());
            MCS_Connect_Pdu_Response_X rsp;
            rsp.SetNodeId(kChildId);
            rsp.SetResult(0);
            rp<TBuffer> b(rsp.EncodeX());
            conn->on_ts_connect_confirm(&upward, b, 0);
            upward.sink = conn;
            prefix = kChildId;
        }
        links.resize(size_t(members) + 1);
        for (size_t i = 0; i < links.size(); i++) {
            MCS_Connect_Pdu_Request_X rq;
            rq.SetCallingDomain("below");
            rq.SetCalledDomain("bench");
            rq.SetNodeType(MCS::NODE_TYPE_TERMINAL);
            rp<TBuffer> data(rq.EncodeX());
            provider->on_ts_connect_indication(&links[i], data);
            MCS_Domain_Pdu_CJrq join;
            join.SetInitiator(prefix | (uint32_t(i + 1) << 4) | 1);
            join.SetChannel(1001);
            rp<TBuffer> b(join.EncodeX());
            links[i].sink->on_ts_data_indication(b);
        }
    }
    ~Tree()
    {
        for (CountingTransport& l : links)
            l.sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
        if (upward.sink)
            upward.sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
        domain = nullptr;
        sap->destroy();
        if (listener >= 0)
            ::close(listener);
    }
    CountingTransport upward;  // a child's link to its parent
    int listener = -1;
    NullSink sink;
    MCS_Provider_SAP* sap = nullptr;
    MCS_Provider* provider = nullptr;
    rp<MCS_Domain> domain;
    std::vector<CountingTransport> links;  // links[0] is the sender
};

void Report(benchmark::State& state, Tree& tree, std::vector<double>& ns, uint32_t n)
{
    uint64_t units = 0, copied = 0;
    for (size_t i = 1; i < tree.links.size(); i++) {
        units += tree.links[i].units;
        copied += tree.links[i].copied;
    }
    std::sort(ns.begin(), ns.end());
    const double members = double(tree.links.size() - 1);
    state.counters["messages_per_s"] =
        benchmark::Counter(double(state.iterations()) * members, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(double(state.iterations()) * members * n));
    state.counters["p50_us"] = ns.empty() ? 0 : ns[ns.size() / 2] / 1000;
    state.counters["p99_us"] = ns.empty() ? 0 : ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
    state.counters["copied_per_delivery"] = units ? double(copied) / double(units) : 0;
    state.counters["deliveries"] = double(units);
}

// A terminal's data arriving at the top (or at a child, which also passes
// the received bytes upward) and passed on to every member.
void FanOutReceived(benchmark::State& state, bool child)
{
    const int members = int(state.range(0));
    const uint32_t n = 4096;
    Tree tree(members, child);
    rp<TBuffer> payload(TAppBuffer::New(n));
    std::memset(payload->Data(), 0x5A, n);
    MCS_Domain_Pdu_SDrq rq;
    rq.SetInitiator((child ? kChildId : MCS::TOP_MCU_ID) | (1u << 4) | 1);
    rq.SetChannel(1001);
    rq.SetBegin();
    rq.SetEnd();
    rq.RefData(payload, 0, n);
    std::vector<double> ns;
    for (auto _ : state) {
        // What arrives is a buffer of its own, as the transport hands it up.
        state.PauseTiming();
        rp<TBuffer> arrived(rq.EncodeX());
        g_last_copy = nullptr;
        for (CountingTransport& l : tree.links) {
            l.origin_begin = arrived->Data();
            l.origin_end = arrived->Data() + arrived->Size();
            l.payload = n;
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        tree.links[0].sink->on_ts_data_indication(arrived);
        ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count()));
    }
    Report(state, tree, ns, n);
}

void BM_FanOutReceived(benchmark::State& state)
{
    FanOutReceived(state, false);
}
BENCHMARK(BM_FanOutReceived)->Arg(10)->Arg(100)->Arg(1000);

void BM_FanOutReceivedOnChild(benchmark::State& state)
{
    FanOutReceived(state, true);
}
BENCHMARK(BM_FanOutReceivedOnChild)->Arg(10)->Arg(100)->Arg(1000);

// A local user of the top node sending to every member.
void BM_FanOutLocalSender(benchmark::State& state)
{
    const int members = int(state.range(0));
    const uint32_t n = 4096;
    Tree tree(members);
    QuietUserSink quiet;
    MCS_User_SAP* user = nullptr;
    tree.sap->user_attach_request("bench", &user, &quiet);
    std::vector<double> ns;
    for (auto _ : state) {
        state.PauseTiming();
        rp<TBuffer> payload(TAppBuffer::New(n));
        std::memset(payload->Data(), 0x5A, n);
        g_last_copy = nullptr;
        for (CountingTransport& l : tree.links) {
            l.origin_begin = payload->Data();
            l.origin_end = payload->Data() + n;
            l.payload = n;
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        user->send_data_request(1001, payload, 0, 0);
        ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count()));
    }
    Report(state, tree, ns, n);
    user->user_detach_request();
}
BENCHMARK(BM_FanOutLocalSender)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
