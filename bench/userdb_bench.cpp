// Logins (WP_Logon: one connection, the user's row, the password hash, the
// login record) against a database file served by libwdb_sqlite, from 1, 8
// and 64 concurrent clients, and what the password hash's cost adds.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TModule.h"
#include "WP_Password.h"
#include "WP_UserDb.h"

namespace {

// A scratch root with db/t120.db, removed at exit.
struct Database {
    Database()
    {
        char tmpl[] = "/tmp/t120_userdb_bench_XXXXXX";
        if (mkdtemp(tmpl))
            root = tmpl;
        module.Load("libwdb_sqlite.so");
        _dbconnect = reinterpret_cast<WDB_Connect_Func>(module.GetProcAddress("WDB_Connect"));
        WP_Database::SetDatabase((root + "/db/t120.db").c_str());
    }
    ~Database()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
    TModule module;
};

Database& Db()
{
    static Database db;
    return db;
}

const std::string& Digest()
{
    static const std::string d = WP_MD5Base64("bench password").Data();
    return d;
}

// One user per client, created with the cost in force.
void MakeUsers(int n, uint32_t cost)
{
    WP_SetPasswordCost(cost);
    for (int i = 0; i < n; ++i) {
        std::string user = "bench" + std::to_string(i) + "_" + std::to_string(cost);
        WP_CreateUser(user.c_str(), Digest().c_str(), 1, 0, "", "", "", 0, nullptr);
    }
}

// args: clients, hash cost. Each client logs in kPerClient times; the
// figures are logins per second over all clients and the 99th percentile
// of one login's time.
void BM_Logins(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    const uint32_t cost = static_cast<uint32_t>(state.range(1));
    const int perClient = std::max(4, 256 / clients);
    Db();
    if (!_dbconnect) {
        state.SkipWithError("libwdb_sqlite.so not found beside the program");
        return;
    }
    MakeUsers(clients, cost);
    std::vector<double> latencies;
    std::atomic<int> failures{0};
    double seconds = 0;
    int64_t logins = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> each(static_cast<size_t>(clients));
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                std::string user = "bench" + std::to_string(c) + "_" + std::to_string(cost);
                for (int i = 0; i < perClient; ++i) {
                    auto t0 = std::chrono::steady_clock::now();
                    if (WP_Logon(user.c_str(), Digest().c_str(), nullptr, nullptr, "127.0.0.1") != 0)
                        ++failures;
                    each[static_cast<size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
            });
        }
        for (auto& t : threads)
            t.join();
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        logins += static_cast<int64_t>(clients) * perClient;
        for (auto& v : each)
            latencies.insert(latencies.end(), v.begin(), v.end());
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
    };
    state.counters["logins_per_s"] = seconds > 0 ? static_cast<double>(logins) / seconds : 0;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["failures"] = failures.load();
}

// The password hash alone, per cost.
void BM_HashCost(benchmark::State& state)
{
    WP_SetPasswordCost(static_cast<uint32_t>(state.range(0)));
    TString stored;
    WP_HashDigest(Digest().c_str(), stored);
    for (auto _ : state)
        benchmark::DoNotOptimize(WP_CheckDigest(stored, Digest().c_str()));
}

} // namespace

BENCHMARK(BM_HashCost)->Arg(10000)->Arg(WP_PWD_DEFAULT_COST)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Logins)
    ->ArgsProduct({{1, 8, 64}, {WP_PWD_DEFAULT_COST}})
    ->Args({1, 1})
    ->Args({8, 1})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
