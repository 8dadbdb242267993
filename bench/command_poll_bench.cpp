// Fifty consoles polling live usage: 50 client threads each post
// XmlGetRealTimeUsage (20 items) once a second over HTTP on loopback to a core
// on the memory driver with 1,000 rules and a stream each, for 10 seconds.
// Reports the median and 99th-percentile command latency as the clients see
// it (connection, request, reply). No traffic flows: the throughput cost under
// load needs the lab (not measured here).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/store/DB.h"
#include "ctl/Client.h"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

void BM_FiftyPollersRealTimeUsage(benchmark::State& state) {
    char pattern[] = "/tmp/qb_poll_bench_XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    TuneAllocatorForLargeReplies();
    TCoreMain::TOptions o;
    o.data_dir = dir + "/data";
    o.start_timer = false;
    o.exit_handler = [](int) {};
    o.driver = "memory";
    o.serve_commands = true;
    // Port 0 lets the system pick a free port. BoundPort reads the port it picked.
    o.command_port = 0;
    auto core = std::make_unique<TCoreMain>(o);
    {
        TCoreDB& db = core->DB();
        TSQLiteLockGuard lock(db);
        // The CTE counts up while i < 999, which inserts 1,000 rules (i = 0 … 999). Each then gets
        // one stream.
        db.ExecSQL(
            "INSERT INTO RULE (NAME, POS, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, "
            "RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, "
            "SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
            "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
            "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, "
            "MATCH_IPHEAD_TYPE) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < 999) SELECT 'rule ' || i, i, 1, 0, 0, 0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0, "
            "1, 0, 100, 0, 100, 0, 100, 0, 0 FROM n");
        db.ExecSQL(
            "INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT ID, 0, '10.0.' || "
            "(ID / 256) || '.' || (ID % 256) FROM RULE");
    }
    core->ReloadConfiguration();
    TCtlConnection connection;
    connection.port = core->CommandServer()->BoundPort();
    connection.timeout_s = 10;
    const std::string request =
        BuildRequest("XmlGetRealTimeUsage", "<root><items>20</items></root>");

    constexpr int kClients = 50;
    constexpr int kPolls = 10;
    std::vector<double> latencies_ms;
    // The latencies and failures are shared by all 50 client threads and are only touched under
    // mutex.
    int failures = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                // Spread the clients over the second, as real consoles are.
                std::this_thread::sleep_for(std::chrono::milliseconds(c * 1000 / kClients));
                auto next = Clock::now();
                for (int i = 0; i < kPolls; ++i) {
                    const auto start = Clock::now();
                    bool ok = false;
                    try {
                        // A non-200 status or an exception counts as a failure, but its latency is
                        // still recorded.
                        ok = PostCommand(connection, request).status == 200;
                    } catch (const std::exception&) {
                    }
                    const double ms =
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    {
                        std::lock_guard lock(mutex);
                        latencies_ms.push_back(ms);
                        if (!ok) ++failures;
                    }
                    next += std::chrono::seconds(1);
                    // Sleeping until an absolute time keeps a one-second cadence whatever a
                    // request costs. A request that takes longer than a second makes the next poll
                    // start at once.
                    std::this_thread::sleep_until(next);
                }
            });
        }
        for (auto& t : clients) t.join();
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    // The quantile is taken at index floor(q × n), capped at n-1. With 500 samples, p50 is index
    // 250 and p99 is index 495.
    auto at = [&](double q) {
        return latencies_ms.empty()
                   ? 0.0
                   : latencies_ms[std::min(latencies_ms.size() - 1,
                                           static_cast<size_t>(q * latencies_ms.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = latencies_ms.empty() ? 0.0 : latencies_ms.back();
    state.counters["requests"] = static_cast<double>(latencies_ms.size());
    state.counters["failures"] = failures;
    // The core is shut down before its data directory is removed.
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// One iteration makes 50 × 10 = 500 requests. Real time is used because the main thread only waits
// on the joins.
BENCHMARK(BM_FiftyPollersRealTimeUsage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
