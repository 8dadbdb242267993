// User pages under load: a core on the memory driver with 10,000 rules, each
// with a user password and its stream with 30 days of stored usage, while a
// traffic thread pushes received frames through the packet path without
// pause. One client asks for a page 100 times a second for 10 seconds over
// HTTP on loopback (keep-alive, as a browser does), logging in as the last
// rule, so every login and every page walks all 10,000 rules.
//
// Reports the page latency as the client sees it (median, 99th percentile,
// longest), the longest time one page held the rule list lock (the packet
// path waits that long at most because of a page) per view, in wall-clock
// time (hold_*) and in time the page's thread ran while holding it
// (hold_run_*: on a busy machine the holder can lose its CPU inside the
// lock), and the frames the traffic thread got through meanwhile.
//
// Arg 0: the HTML page; arg 1: the JSON output.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/MemoryDriver.h"
#include "core/service/Main.h"
#include "core/service/WebInfo.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace {

using namespace qb;
using Clock = std::chrono::steady_clock;

constexpr int kRules = 10'000;
constexpr int kViewsPerSecond = 100;
constexpr int kSeconds = 10;

size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_PageViewsWithTenThousandRules(benchmark::State& state) {
    char pattern[] = "/tmp/qb_webinfo_bench_XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    TMemoryDriver* memory = nullptr;
    TAdapterHandle lan = 0;
    TCoreMain::TOptions o;
    o.data_dir = dir + "/data";
    o.start_timer = false;
    o.exit_handler = [](int) {};
    o.driver_factory = [&] {
        auto driver = std::make_unique<TMemoryDriver>();
        memory = driver.get();
        lan = memory->AddAdapter("lan0", THWAddr());
        return driver;
    };
    auto core = std::make_unique<TCoreMain>(o);
    {
        TCoreDB& db = core->DB();
        TSQLiteLockGuard lock(db);
        db.ExecSQL("BEGIN");
        db.ExecSQL(
            "INSERT INTO RULE (NAME, POS, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, "
            "RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, "
            "SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
            "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
            "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, "
            "MATCH_IPHEAD_TYPE, USER_PASSWORD) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL "
            "SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kRules - 1) +
            ") SELECT 'user ' || i, i, 1, 0, 0, 0, 0, 100000000, 100000000, 0, 0, 0, 0, 0, 0, "
            "0, 0, 100, 0, 100, 0, 100, 0, 0, 'pw ' || i FROM n");
        db.ExecSQL(
            "INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT ID, 0, '0.0.0.0' FROM "
            "RULE");
        db.ExecSQL(
            "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) WITH RECURSIVE "
            "d(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM d WHERE k < 30) SELECT STREAM.ID, "
            "date('now', '-' || k || ' day'), 1000000 * k, 500000 * k FROM STREAM, d");
        db.ExecSQL("COMMIT");
    }
    core->ReloadConfiguration();
    {
        TCoreSettings& s = core->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetEnableWebInfo(true);
        s.SetWebInfoPortNo(0);
        s.Save();
    }
    const uint16_t port = core->WebInfo().BoundPort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" +
                            (state.range(0) == 1 ? "?output=json" : "");
    const std::string login =
        "user " + std::to_string(kRules - 1) + ":pw " + std::to_string(kRules - 1);

    // Traffic: UDP frames from 256 sources; the first rule takes them.
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::thread traffic([&] {
        for (uint32_t i = 0; !stop; ++i) {
            const std::vector<uint8_t> f = {
                0x02, 0,    0,    0,    0,    0x02, 0x02, 0,  0, 0,
                0,    0x01, 0x08, 0x00, 0x45, 0,    0,    30, 0, 1,
                0,    0,    64,   17,   0,    0,    10,   77, 1, static_cast<uint8_t>(i % 256),
                10,   77,   2,    2,    0x30, 0x39, 0,    53, 0, 10,
                0,    0,    1,    0xEE};
            if (memory->Inject(lan, kFrameReceived, f) != 0) frames.fetch_add(1);
            if (i % 64 == 0) {
                memory->TakeSentToStack();
                memory->TakeSentToNetwork();
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    });

    std::vector<double> latencies_ms;
    std::vector<double> holds_ms;
    std::vector<double> hold_runs_ms;
    int failures = 0;
    size_t page_bytes = 0;
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, login.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        core->WebInfo().TakeLongestRuleHoldNs();
        core->WebInfo().TakeLongestRuleHoldRunNs();
        auto next = Clock::now();
        for (int i = 0; i < kViewsPerSecond * kSeconds; ++i) {
            body.clear();
            const auto start = Clock::now();
            long status = 0;
            if (curl_easy_perform(curl) == CURLE_OK) {
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            }
            latencies_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            holds_ms.push_back(static_cast<double>(core->WebInfo().TakeLongestRuleHoldNs()) / 1e6);
            hold_runs_ms.push_back(static_cast<double>(core->WebInfo().TakeLongestRuleHoldRunNs()) /
                                   1e6);
            if (status != 200) ++failures;
            page_bytes = body.size();
            next += std::chrono::milliseconds(1000 / kViewsPerSecond);
            std::this_thread::sleep_until(next);
        }
        curl_easy_cleanup(curl);
    }
    stop = true;
    traffic.join();

    auto quantile = [](std::vector<double> v, double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    state.counters["p50_ms"] = quantile(latencies_ms, 0.50);
    state.counters["p99_ms"] = quantile(latencies_ms, 0.99);
    state.counters["max_ms"] = quantile(latencies_ms, 1.0);
    state.counters["hold_p50_ms"] = quantile(holds_ms, 0.50);
    state.counters["hold_p99_ms"] = quantile(holds_ms, 0.99);
    state.counters["hold_max_ms"] = quantile(holds_ms, 1.0);
    state.counters["hold_run_p50_ms"] = quantile(hold_runs_ms, 0.50);
    state.counters["hold_run_p99_ms"] = quantile(hold_runs_ms, 0.99);
    state.counters["hold_run_max_ms"] = quantile(hold_runs_ms, 1.0);
    state.counters["views"] = static_cast<double>(latencies_ms.size());
    state.counters["failures"] = failures;
    state.counters["page_bytes"] = static_cast<double>(page_bytes);
    state.counters["frames"] = static_cast<double>(frames.load());
    core.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PageViewsWithTenThousandRules)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
