// The command server's cost per command at the server (no network): building
// the reply of XmlGetRules for 10,000 rules with one stream each (quiet, and
// with every stream's bytes to book first), and of XmlGetRealTimeUsage.
// Target: XmlGetRules within 50 ms.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/store/DB.h"

namespace {

using namespace qb;

// The optional args go before the command element, and the status is 0 with an empty message.
// Request("XmlGetRealTimeUsage", "<items>20</items>") gives
// "<root><items>20</items><command>XmlGetRealTimeUsage</command><status>…</status></root>".
std::string Request(const std::string& command, const std::string& args = "") {
    return "<root>" + args + "<command>" + command +
           "</command><status><value>0</value><message/></status></root>";
}

// Sets up a core on the memory driver with no timer in a temporary directory. It writes the rules
// straight into the database, reloads so the core takes them in, and then creates the command
// server on top of it.
struct TBenchCore {
    explicit TBenchCore(int rules) {
        TuneAllocatorForLargeReplies();  // as qbcore does
        char pattern[] = "/tmp/qb_command_bench_XXXXXX";
        // mkdtemp fills in the X's of pattern in place, and dir keeps a copy of the path.
        dir = ::mkdtemp(pattern);
        TCoreMain::TOptions o;
        o.data_dir = dir + "/data";
        o.start_timer = false;
        o.exit_handler = [](int) {};
        o.driver = "memory";
        core = std::make_unique<TCoreMain>(o);
        {
            TCoreDB& db = core->DB();
            TSQLiteLockGuard lock(db);
            // The recursive CTE yields i = 0 … rules-1 when rules is at least 1. For 10,000 it
            // counts up while i < 9999, which gives rows "rule 0" … "rule 9999" with POS i.
            db.ExecSQL(
                "INSERT INTO RULE (NAME, POS, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, "
                "RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, "
                "SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
                "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
                "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, "
                "MATCH_IPHEAD_TYPE) WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM "
                "n WHERE i < " +
                std::to_string(rules - 1) +
                ") SELECT 'rule ' || i, i, 1, 0, 0, 0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0, 1, 0, "
                "100, 0, 100, 0, 100, 0, 0 FROM n");
            db.ExecSQL(
                "INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT ID, 0, '10.0.' || "
                "(ID / 256) || '.' || (ID % 256) FROM RULE");
        }
        // The rows were written with SQL behind the core's back. The reload is what loads them
        // into its rule list.
        core->ReloadConfiguration();
        server = std::make_unique<TCoreHttpCommandServer>(*core);
    }
    ~TBenchCore() {
        // The server is destroyed before the core it was built on. The directory is removed last,
        // and its errors go to ec and are ignored.
        server.reset();
        core.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::unique_ptr<TCoreMain> core;
    std::unique_ptr<TCoreHttpCommandServer> server;
};

void BM_GetRules10k(benchmark::State& state) {
    TBenchCore bench(10000);
    size_t streams = 0;
    {
        // The rule list's lock is held while the streams are counted.
        TLockableGuard guard(bench.core->Rules());
        for (const auto& rule : bench.core->Rules()) streams += rule->Streams().Count();
    }
    const std::string request = Request("XmlGetRules");
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = bench.server->Execute(request, false);
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["rules"] = static_cast<double>(bench.core->Rules().Count());
    state.counters["streams"] = static_cast<double>(streams);
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetRules10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same with every stream active: each has bytes to book, so the flush
// before the reply writes 10,000 hour and day rows.
void BM_GetRules10kBusy(benchmark::State& state) {
    TBenchCore bench(10000);
    const std::string request = Request("XmlGetRules");
    TCoreRuleList& rules = bench.core->Rules();
    for (auto _ : state) {
        // Adding the bytes is left out of the timing. Each pass gives every stream 1500 bytes
        // received and 60 sent, so each timed reply has a full flush to do.
        state.PauseTiming();
        {
            TLockableGuard guard(rules);
            for (const auto& rule : rules) {
                for (TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                    stream->CountRecv(1500);
                    stream->CountSend(60);
                }
            }
        }
        state.ResumeTiming();
        std::string reply = bench.server->Execute(request, false);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GetRules10kBusy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GetRealTimeUsage10k(benchmark::State& state) {
    TBenchCore bench(10000);
    const std::string request = Request("XmlGetRealTimeUsage", "<items>20</items>");
    for (auto _ : state) {
        std::string reply = bench.server->Execute(request, false);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_GetRealTimeUsage10k)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
