// TQueueNotify against a plain std::mutex + std::condition_variable +
// std::deque queue with the same bounded, fail-when-full contract.
//
//   Throughput/<queue>/<n>: n producers and n consumers move items through
//     one queue (capacity 1024); producers retry (yield) when it is full.
//   Handoff/<queue>/<n>: n clients each post a request to one shared queue
//     and wait for the answer on their own reply queue; n servers take the
//     requests and answer. "rtt_ns" is the mean round trip (two hand-offs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "TQueue.h"

namespace {

constexpr int kCapacity = 1024;

class NotifyQueue {
public:
    explicit NotifyQueue(int cap) { q.Init(cap); }
    bool Post(uint64_t v) { return q.PostNotify(v) != 0; }
    bool Take(uint64_t& v) { return q.GetNotify(v) != 0; }
    void Close() { q.Close(); }

private:
    TQueueNotify<uint64_t> q;
};

// The fair baseline: like TQueueNotify it notifies only when a taker waits
// that is not already being woken (a notify for every post would make the
// baseline pay for wake-ups that TQueueNotify never makes).
class StdQueue {
public:
    explicit StdQueue(int cap) : cap(static_cast<size_t>(cap)) {}
    bool Post(uint64_t v)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> l(m);
            if (q.size() >= cap)
                return false;
            q.push_back(v);
            wake = waiters > wakeups;
            if (wake)
                ++wakeups;
        }
        if (wake)
            cv.notify_one();
        return true;
    }
    bool Take(uint64_t& v)
    {
        std::unique_lock<std::mutex> l(m);
        while (q.empty() && !closed) {
            ++waiters;
            cv.wait(l);
            --waiters;
            if (wakeups > 0)
                --wakeups;
        }
        if (q.empty())
            return false;
        v = q.front();
        q.pop_front();
        return true;
    }
    void Close()
    {
        {
            std::lock_guard<std::mutex> l(m);
            closed = true;
        }
        cv.notify_all();
    }

private:
    std::mutex m;
    std::condition_variable cv;
    std::deque<uint64_t> q;
    size_t cap;
    int waiters = 0;  // takers inside cv.wait
    int wakeups = 0;  // notifies not yet taken up by a waiter
    bool closed = false;
};

template <class Q>
void Throughput(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const uint64_t perProducer = 400000 / static_cast<uint64_t>(n);
    uint64_t moved = 0;
    for (auto _ : state) {
        Q q(kCapacity);
        std::atomic<uint64_t> sum{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&] {
                uint64_t v, local = 0;
                while (q.Take(v))
                    local += v;
                sum += local;
            });
        std::vector<std::thread> producers;
        for (int p = 0; p < n; ++p)
            producers.emplace_back([&] {
                for (uint64_t k = 1; k <= perProducer; ++k)
                    while (!q.Post(k))
                        std::this_thread::yield();
            });
        for (auto& t : producers)
            t.join();
        q.Close();
        for (auto& t : threads)
            t.join();
        if (sum.load() != n * perProducer * (perProducer + 1) / 2)
            state.SkipWithError("items lost");
        moved += n * perProducer;
    }
    state.SetItemsProcessed(static_cast<int64_t>(moved));
}

template <class Q>
void Handoff(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int rounds = 20000 / n;
    double rttNs = 0;
    int64_t trips = 0;
    for (auto _ : state) {
        Q requests(kCapacity);
        std::vector<std::unique_ptr<Q>> replies;
        for (int i = 0; i < n; ++i)
            replies.emplace_back(new Q(4));
        std::vector<std::thread> servers;
        for (int i = 0; i < n; ++i)
            servers.emplace_back([&] {
                uint64_t client;
                while (requests.Take(client))
                    replies[client]->Post(client);
            });
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < n; ++c)
            clients.emplace_back([&, c] {
                uint64_t v;
                for (int r = 0; r < rounds; ++r) {
                    while (!requests.Post(static_cast<uint64_t>(c)))
                        std::this_thread::yield();
                    replies[c]->Take(v);
                }
            });
        for (auto& t : clients)
            t.join();
        auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        requests.Close();
        for (auto& t : servers)
            t.join();
        // Each client's trips run one after another: time per trip.
        rttNs += ns / rounds;
        trips += static_cast<int64_t>(rounds) * n;
    }
    state.counters["rtt_ns"] = rttNs / static_cast<double>(state.iterations());
    state.SetItemsProcessed(trips);
}

void Sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {1, 2, 4, 8})
        b->Arg(n);
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_TEMPLATE(Throughput, NotifyQueue)->Apply(Sizes)->Name("Throughput/TQueueNotify");
BENCHMARK_TEMPLATE(Throughput, StdQueue)->Apply(Sizes)->Name("Throughput/std_deque");
BENCHMARK_TEMPLATE(Handoff, NotifyQueue)->Apply(Sizes)->Name("Handoff/TQueueNotify");
BENCHMARK_TEMPLATE(Handoff, StdQueue)->Apply(Sizes)->Name("Handoff/std_deque");

} // namespace

BENCHMARK_MAIN();
