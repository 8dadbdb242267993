// The metrics endpoint scraped by a real Prometheus server while iperf3 runs
// through a shaped rule: root only. Prometheus runs in the router's namespace
// (where the core's metrics listen on loopback) with a scratch configuration,
// scrapes every second, and the rate PromQL computes from the rule's byte
// counter agrees within 5% with what iperf3 measured (taken to wire bytes).
// The lab gets its own prefix (with the PID) and is removed in TearDown; only
// processes this test started are stopped, by their PID.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr int kMetricsPort = 9711;
constexpr int kPrometheusPort = 9712;

class MetricsLabTest : public TCoreLabTest {
protected:
    // Loopback of the router's namespace: the default address.
    MetricsLabTest()
        : TCoreLabTest(
              TLabOptions{.config = "MetricsPort=" + std::to_string(kMetricsPort) + "\n"}) {}

    void SetUp() override {
        TCoreLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* program : {kPrometheus, kCurl}) {
            if (access(program, X_OK) != 0) {
                GTEST_SKIP() << program << " is not available (Debian packages prometheus, curl)";
            }
        }
    }

    // Prometheus in the router's namespace, scraping the core every second;
    // ready once its own HTTP API answers.
    void StartPrometheus() {
        const auto config = dir_ / "prometheus.yml";
        std::ofstream(config) << "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  scrape_timeout: 1s\n"
                                 "scrape_configs:\n"
                                 "  - job_name: quenbrook\n"
                                 "    static_configs:\n"
                                 "      - targets: ['127.0.0.1:"
                              << kMetricsPort << "']\n";
        const pid_t pid =
            Spawn({kIp, "netns", "exec", Ns("rtr"), kPrometheus, "--config.file=" + config.string(),
                   "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                   "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)},
                  (dir_ / "prometheus.log").string());
        ASSERT_GT(pid, 0);
        AddChild(pid);
        ASSERT_TRUE(
            Eventually([&] { return Query("up").find("\"success\"") != std::string::npos; }, 30s))
            << "Prometheus did not answer";
    }

    // The JSON answer of an instant PromQL query at `time` (Unix seconds; 0:
    // now), asked from inside the router's namespace.
    std::string Query(const std::string& promql, double time = 0) {
        std::vector<std::string> argv = {
            kCurl,
            "-s",
            "-m",
            "5",
            "-G",
            "http://127.0.0.1:" + std::to_string(kPrometheusPort) + "/api/v1/query",
            "--data-urlencode",
            "query=" + promql};
        if (time > 0) {
            char stamp[32];
            std::snprintf(stamp, sizeof(stamp), "time=%.3f", time);
            argv.insert(argv.end(), {"--data-urlencode", stamp});
        }
        return InNs("rtr", argv, 10s).output;
    }

    // The single value of an instant vector answer, NaN when there is none.
    static double Value(const std::string& answer) {
        const auto doc = nlohmann::json::parse(answer, nullptr, false);
        if (doc.is_discarded() || doc.value("status", "") != "success") return std::nan("");
        const auto& result = doc["data"]["result"];
        if (result.size() != 1) return std::nan("");
        return std::strtod(result[0]["value"][1].get<std::string>().c_str(), nullptr);
    }
};

TEST_F(MetricsLabTest, PrometheusRateOfTheRuleMatchesIperf) {
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);
    ASSERT_NE(AddRule(LabRule("metrics", cli_side, 2000000)), 0);
    StartPrometheus();

    // The core's scrape is up before the traffic starts.
    ASSERT_TRUE(Eventually([&] { return Value(Query("up{job=\"quenbrook\"}")) == 1; }, 20s))
        << Query("up");

    // 14 s from cli to srv; the first 2 s (the full bucket's burst, the slow
    // start) are left out of iperf3's figure and out of the PromQL window.
    const auto report = dir_ / "iperf.json";
    TIperfRun run;
    run.seconds = 14;
    run.omit = 2;
    run.receiver_intervals = false;
    const pid_t iperf = SpawnIperf(run, report);
    ASSERT_GT(iperf, 0);
    const std::optional<int> code = WaitExit(iperf, 40s);
    ASSERT_TRUE(code.has_value()) << "iperf3 did not end";
    ASSERT_EQ(*code, 0);
    const double end = static_cast<double>(std::time(nullptr));

    // iperf3 measures TCP payload; the rule counts whole frames, 1514 bytes
    // on the wire for 1448 of payload. The two agree once iperf3's figure is
    // taken to the wire: the average over the measured window, as the
    // PromQL window is one too.
    const double goodput = ParseIperfReport(ReadFile(report), false).total_rate;
    ASSERT_GT(goodput, 0);
    const double iperf_rate = goodput * 1514 / 1448;

    // The rule sees cli's data frames arrive on to-cli. Ten seconds of
    // samples ending a second before iperf3 ended: inside the measured part.
    const std::string promql =
        "rate(quenbrook_rule_received_bytes_total{job=\"quenbrook\",rule=\"metrics\"}[10s])";
    const std::string answer = Query(promql, end - 1);
    const double scraped = Value(answer);
    std::cout << "iperf3 goodput " << goodput << " B/s, on the wire " << iperf_rate
              << " B/s; Prometheus " << promql << " = " << scraped << " B/s (ratio "
              << scraped / iperf_rate << ")\n";
    ASSERT_FALSE(std::isnan(scraped)) << answer;
    EXPECT_NEAR(scraped / iperf_rate, 1.0, 0.05) << answer;
}

}  // namespace
}  // namespace qb
