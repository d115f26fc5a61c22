// Fan-out over loopback WebSocket: a top node's local user sends 4 KiB on a
// channel that 10 or 100 terminals (each an MCS node of its own, connected
// through a stand-in web server) have joined. One iteration is one message
// until every terminal's user has it: messages and bytes per second and
// p50/p99 of that time. Each terminal costs a network provider of its own,
// so 1000 are not run here.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "MCS_Domain.h"
#include "MCS_Interface.h"
#include "MCS_Provider.h"
#include "mcs_bench_sinks.h"
#include "t120/t123/websocket_harness.h"

namespace {

// Builds a top node, a web server in front of it and a set of terminals, then times each message
// from the send until the last terminal has reported it. Provider callbacks arrive on dispatch
// threads, change shared state under g_mu and signal g_cv; the benchmark thread sleeps in Wait
// until its condition holds. Each terminal must connect, attach its user and join the channel
// before the next one starts, and the sender attaches last, so the timed loop runs on a complete
// tree.
std::mutex g_mu;
std::condition_variable g_cv;
int g_received = 0;

struct Sink : MCS_Provider_Sink {
    int on_mcs_connect_indication(void* c, const char* d, TBuffer*) override
    {
        return sap->connect_response(c, d, nullptr, 0);
    }
    int on_mcs_connect_confirm(void*, const char*, TBuffer*, int r) override
    {
        std::lock_guard<std::mutex> g(g_mu);
        // 0 means no answer yet, so a refusal needs its own value, -1, to end the wait at once
        // rather than after the time limit.
        confirmed = r == 0 ? 1 : -1;
        g_cv.notify_all();
        return 0;
    }
    int on_mcs_disconnect_indication(void*, const char*, int) override { return 0; }
    MCS_Provider_SAP* sap = nullptr;
    int confirmed = 0;
};

struct User : QuietUserSink {
    int on_channel_join_confirm(MCS_User_SAP*, int, unsigned) override
    {
        std::lock_guard<std::mutex> g(g_mu);
        joined = true;
        g_cv.notify_all();
        return 0;
    }
    int on_send_data_indication(unsigned, unsigned, TBuffer*, int) override
    {
        std::lock_guard<std::mutex> g(g_mu);
        // Shared by all terminals: one message to 10 of them adds 10.
        g_received++;
        g_cv.notify_all();
        return 0;
    }
    bool joined = false;
};

struct Node {
    explicit Node(wstest::Params& p)
    {
        // A failed creation leaves sap null, which both the destructor and the benchmark test
        // before using the node.
        if (create_mcs_provider(&sap, &sink, &p) != 0)
            sap = nullptr;
        else
            sink.sap = sap;
    }
    ~Node()
    {
        // The user came from this provider, so it is detached before the provider is destroyed.
        // sink and us are members and outlive both calls.
        if (user)
            user->user_detach_request();
        if (sap)
            sap->destroy();
    }
    Sink sink;
    User us;
    MCS_Provider_SAP* sap = nullptr;
    MCS_User_SAP* user = nullptr;
};

template <class F>
bool Wait(F f)
{
    std::unique_lock<std::mutex> g(g_mu);
    // The condition runs with g_mu held, so it may read the shared fields but must not lock g_mu
    // itself. The result is false if it still fails after 30 seconds.
    return g_cv.wait_for(g, std::chrono::seconds(30), f);
}

void BM_FanOutWebSocket(benchmark::State& state)
{
    const int members = int(state.range(0));
    const uint32_t n = 4096;
    wstest::NetLib lib;
    wstest::Params top_params;
    Node top(top_params);
    if (!lib.create || !top.sap) {
        state.SkipWithError("no network library");
        return;
    }
    top.sap->dispatch_events(DISPATCH_THREADS, 2);
    rp<MCS_Domain> conf(static_cast<MCS_Provider*>(top.sap)->RefDomain("conf", 1));
    std::unique_ptr<wstest::WebSide> web(
        new wstest::WebSide(lib, static_cast<MCS_Provider*>(top.sap)->GetTransportProvider()));
    // Declared after web, conf and top, so an early return destroys the terminals before the
    // things they connect through.
    std::vector<std::unique_ptr<Node>> terms;
    for (int i = 0; i < members; i++) {
        wstest::Params p;
        p.strings["parent_host"] = "127.0.0.1";
        // Terminals connect to the web server's port, not to the top node directly; the server was
        // given the top node's transport provider.
        p.numbers["parent_port"] = uint32_t(web->port);
        p.numbers["node_type"] = MCS::NODE_TYPE_TERMINAL;
        p.numbers["max_threads"] = 1;
        terms.emplace_back(new Node(p));
        Node& t = *terms.back();
        t.sap->dispatch_events(DISPATCH_THREADS, 1);
        t.sap->connect_request("conf", "conf", true, nullptr, nullptr);
        if (!Wait([&] { return t.sink.confirmed != 0; }) || t.sink.confirmed < 0) {
            state.SkipWithError("a terminal did not connect");
            return;
        }
        t.sap->user_attach_request("conf", &t.user, &t.us);
        t.user->channel_join_request(1001);
        if (!Wait([&] { return t.us.joined; })) {
            state.SkipWithError("a terminal did not join");
            return;
        }
    }
    // This user never asks to join channel 1001, so expected counts the terminals alone.
    top.sap->user_attach_request("conf", &top.user, &top.us);
    std::vector<double> ns;
    int expected = 0;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The counter outlives a run: 300 messages to 10 terminals leave 3000, which would satisfy
        // the first 30 waits of a run with 100.
        g_received = 0;
    }
    for (auto _ : state) {
        rp<TBuffer> payload(TAppBuffer::New(n));
        std::memset(payload->Data(), 0x5A, n);
        // The target is cumulative like the counter: with 10 terminals the third message waits for
        // 30.
        expected += members;
        // The buffer is filled before this point, so p50 and p99 leave that out, while the
        // benchmark's own timing includes it.
        const auto t0 = std::chrono::steady_clock::now();
        top.user->send_data_request(1001, payload, 0, 0);
        if (!Wait([&] { return g_received >= expected; })) {
            state.SkipWithError("data did not arrive");
            break;
        }
        ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - t0)
                                .count()));
    }
    std::sort(ns.begin(), ns.end());
    state.counters["messages_per_s"] =
        benchmark::Counter(double(state.iterations()) * members, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * members * n);
    state.counters["p50_us"] = ns.empty() ? 0 : ns[ns.size() / 2] / 1000;
    // With 300 samples this picks sorted index 297, and p50 picks 150. The division turns
    // nanoseconds into microseconds.
    state.counters["p99_us"] = ns.empty() ? 0 : ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000;
    web->Stop();
    terms.clear();
}
// Much of the work happens on other threads, so rates use real time, not this thread's CPU time.
// The fixed count spares trial runs, each of which would rebuild every terminal.
BENCHMARK(BM_FanOutWebSocket)->Arg(10)->Arg(100)->UseRealTime()->Iterations(300);

} // namespace

BENCHMARK_MAIN();
