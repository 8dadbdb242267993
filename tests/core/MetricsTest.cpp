// The metrics endpoint: the text format's escaping and numbers, and a whole
// core on the memory driver scraped over HTTP on loopback, its scrape checked
// by promtool when that is installed.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Streaming.h"
#include "core/RuleTestFrame.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/service/Metrics.h"

namespace qb {
namespace {

// Label values escape the double quote, the backslash and the newline. HELP text escapes only the
// backslash and the newline, so a quote stays bare there. Non-ASCII letters, braces and the equals
// sign pass through both unchanged.
TEST(MetricsTextTest, EscapesLabelValuesAndHelp) {
    struct TCase {
        const char* in;
        const char* label;
        const char* help;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\n", "\\\\n", "\\\\n"},  // a backslash and an n stay two characters
        {"Grüße {x=1}", "Grüße {x=1}", "Grüße {x=1}"},
    };
    for (const TCase& c : cases) {
        // Streaming the input names the failing case in the gtest message.
        EXPECT_EQ(TMetricsText::EscapeLabelValue(c.in), c.label) << c.in;
        EXPECT_EQ(TMetricsText::EscapeHelp(c.in), c.help) << c.in;
    }
}

// HELP comes before TYPE for a family. Samples follow in call order, and labels keep the order
// they were given in: rule before id, not sorted.
TEST(MetricsTextTest, WritesFamiliesSamplesAndHistograms) {
    TMetricsText text;
    text.Family("quenbrook_x_total", "counter", "Line one\nline two.");
    // The largest uint64_t must print as all of its digits, not as a rounded double in exponent
    // form.
    text.Sample("quenbrook_x_total", {}, uint64_t{18446744073709551615ull});
    text.Sample("quenbrook_x_total", {{"rule", "r\"1"}, {"id", "7"}}, uint64_t{3});
    // A double sample goes through the same formatting that FormatDouble shows below.
    text.Sample("quenbrook_x_total", {{"le", "+Inf"}}, 0.25);
    EXPECT_EQ(text.Text(),
              "# HELP quenbrook_x_total Line one\\nline two.\n"
              "# TYPE quenbrook_x_total counter\n"
              "quenbrook_x_total 18446744073709551615\n"
              "quenbrook_x_total{rule=\"r\\\"1\",id=\"7\"} 3\n"
              "quenbrook_x_total{le=\"+Inf\"} 0.25\n");

    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Trailing zeros go (1.0 gives "1"). Very small values use an exponent with two digits
    // ("1e-07"). The infinities print with an explicit sign, as the text format spells them.
    for (const auto& [value, expected] : {std::pair{0.001, "0.001"},
                                          {1.0, "1"},
                                          {1e-7, "1e-07"},
                                          {kInf, "+Inf"},
                                          {-kInf, "-Inf"}}) {
        EXPECT_EQ(TMetricsText::FormatDouble(value), expected);
    }

    // Buckets are cumulative; a duration above every bound is only in +Inf.
    TDurationHistogram histogram;
    // Against the bounds checked below: 0.0005 is at most 0.001 and counts from the first bucket
    // on. 0.003 first fits under 0.005. 60 exceeds the last finite bound, 5, so it shows only in
    // +Inf. That gives cumulative counts of 1, 1, 2, 2 and 3.
    histogram.Observe(0.0005);
    histogram.Observe(0.003);
    histogram.Observe(60);
    TMetricsText h;
    TDurationHistogram::Write(h, "quenbrook_job_duration_seconds", "Job.", histogram.Snapshot());
    const std::string& out = h.Text();
    EXPECT_NE(out.find("# TYPE quenbrook_job_duration_seconds histogram\n"), std::string::npos);
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_bucket{le=\"0.001\"} 1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_bucket{le=\"0.0025\"} 1\n"),
              std::string::npos);
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_bucket{le=\"0.005\"} 2\n"),
              std::string::npos);
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_bucket{le=\"5\"} 2\n"), std::string::npos);
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_bucket{le=\"+Inf\"} 3\n"),
              std::string::npos);
    // The sum is 0.0005 + 0.003 + 60 = 60.0035. Only the prefix "60.00" is matched, so the test
    // does not pin how many decimals the sum gets.
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_sum 60.00"), std::string::npos) << out;
    EXPECT_NE(out.find("quenbrook_job_duration_seconds_count 3\n"), std::string::npos);
}

// status stays 0 and content_type empty unless curl completed the transfer. The address test
// relies on 0 meaning "no connection".
struct TReply {
    long status = 0;
    std::string content_type;
    std::string body;
};

// A libcurl write callback. Returning the full size*count tells curl that every byte was taken;
// any other value would abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Makes one blocking request with a 10 second limit. With post set, the one-byte body "x" turns it
// into a POST.
TReply Request(const std::string& host, uint16_t port, const std::string& path, bool post = false) {
    TReply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://" + host + ":" + std::to_string(port) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    // What a scraper sends: the reply comes back gzipped and curl unpacks it.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "x");
    // Status and content type are read only after a successful transfer, so a refused connection
    // leaves the zero defaults.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        const char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) reply.content_type = type;
    }
    // The handle is cleaned up on every path, including a failed perform.
    curl_easy_cleanup(curl);
    return reply;
}

// Produces the <item>…</item> fragment that Run splices into a command document. The cut takes off
// the 6 characters of "<root>" and the 7 of "</root>" around the writer's output.
std::string ItemXml(const TRemotable& object) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.OpenElement("item");
    object.SaveToXML(writer);
    writer.ToRoot();
    std::string text = writer.ToString();
    return text.substr(6, text.size() - 6 - 7);  // without <root> and </root>
}

// The appended newline makes the match end the line, so an expected "} 5" cannot match a line
// ending "} 50".
bool Contains(const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
}

class MetricsServerTest : public ::testing::Test {
protected:
    // Port 0 for both the command and the metrics server lets the system pick free ports; the
    // metrics one is read back through BoundPort. The factory runs during TCoreMain's
    // construction. Only then are memory_ and lan_ set, and the raw pointer refers to a driver the
    // core owns.
    void StartCore(const std::string& address) {
        TCoreMain::TOptions o;
        o.data_dir = (dir_.Path() / "data").string();
        o.start_timer = false;
        o.exit_handler = [](int) {};
        o.serve_commands = true;
        o.command_port = 0;
        o.serve_metrics = true;
        o.metrics_port = 0;
        o.metrics_address = address;
        o.driver_factory = [this] {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            lan_ = memory_->AddAdapter("lan0", THWAddr());
            return driver;
        };
        core_ = std::make_unique<TCoreMain>(o);
        ASSERT_NE(core_->MetricsServer(), nullptr);
        port_ = core_->MetricsServer()->BoundPort();
    }

    // Wraps the arguments and the command name in a root document with a zero status. limited is
    // passed on to Execute as the session kind, which XmlDBBackup's refusal depends on.
    std::string Run(const std::string& command, const std::string& args, bool limited = false) {
        const std::string request = "<root>" + args + "<command>" + command +
                                    "</command><status><value>0</value><message/></status></root>";
        return core_->CommandServer()->Execute(request, limited);
    }

    // The same value goes into both rate settings. The tests use 0 for a rule that passes frames
    // and -1 for one that blocks them.
    void AddRule(const std::string& name, int32_t rate) {
        TCommonRuleItem rule;
        rule.SetName(name);
        rule.SetEnabled(true);
        rule.RateValue().SetValues(rate, rate);
        Run("XmlAddRule", ItemXml(rule));
    }

    // Injects `count` received frames and waits until the core has decided
    // every one (passed or dropped).
    void Send(const TTestFrame& frame, int count) {
        // decided sums what each poll takes, so frames must be handed on exactly once for the
        // total to reach count. Polling is every 10 ms for at most 500 rounds, about five seconds.
        size_t decided = 0;
        for (int i = 0; i < count; ++i) memory_->Inject(lan_, kFrameReceived, frame.Build());
        for (int wait = 0; wait < 500 && decided < static_cast<size_t>(count); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            decided += memory_->TakeSentToStack().size() + memory_->TakeDropped().size();
        }
        // The assertion fails both on frames still undecided and on more decisions than
        // injections.
        ASSERT_EQ(decided, static_cast<size_t>(count));
    }

    // Each fixture gets its own scratch directory; the core keeps its data under its data
    // subfolder.
    qb::test::TScratchDir dir_{"metrics"};
    std::unique_ptr<TCoreMain> core_;
    TMemoryDriver* memory_ = nullptr;
    TAdapterHandle lan_{};
    uint16_t port_ = 0;
};

TEST_F(MetricsServerTest, ScrapeShowsRulesAdaptersAndCommands) {
    StartCore("127.0.0.1");
    // Names with every character the label escaping has to treat.
    AddRule("guest \"wifi\" \\ 2", 0);  // unlimited: frames pass and count at once
    AddRule("blocked", -1);
    TTestFrame frame;
    frame.proto = kIPProtoUDP;
    frame.src = "10.0.0.9";
    // The size of one built frame, so the byte counter can be checked as 5 * length.
    const uint64_t length = frame.Build().size();
    // Rule 1 comes first and passes all five frames, so the guest rule gets 5 received frames and
    // the blocked rule none.
    Send(frame, 5);
    // The first rule took every frame; now the blocked one comes first.
    Run("XmlMoveRule", "<sid>2</sid><tid>1</tid>");
    Send(frame, 3);
    Run("XmlDBBackup", "", true);  // never allowed to a limited session
    // A document that cannot be read throws, and it is counted under command "unknown" with result
    // "unreadable".
    EXPECT_THROW(core_->CommandServer()->Execute("not a document", false), std::exception);
    // Exactly one flush before the scrape, which the flush-duration histogram's count of 1 checks
    // below.
    core_->FlushUsage();

    const TReply reply = Request("127.0.0.1", port_, "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, TCoreHttpMetricsServer::kContentType);
    const std::string& m = reply.body;
    // Labels come out id first, then rule. The quotes and the backslash in the rule name appear
    // escaped. The closing brace is left off so the dropped-frame lines can append their reason
    // label.
    const std::string guest = "{id=\"1\",rule=\"guest \\\"wifi\\\" \\\\ 2\"";
    const std::string blocked = "{id=\"2\",rule=\"blocked\"";
    EXPECT_TRUE(Contains(
        m, "quenbrook_rule_received_bytes_total" + guest + "} " + std::to_string(5 * length)))
        << m;
    EXPECT_TRUE(Contains(m, "quenbrook_rule_received_frames_total" + guest + "} 5"));
    EXPECT_TRUE(Contains(m, "quenbrook_rule_sent_frames_total" + guest + "} 0"));
    EXPECT_TRUE(Contains(m, "quenbrook_rule_streams" + guest + "} 1"));
    EXPECT_TRUE(Contains(m, "quenbrook_rule_received_frames_total" + blocked + "} 0"));
    EXPECT_TRUE(
        Contains(m, "quenbrook_rule_dropped_frames_total" + blocked + ",reason=\"blocked\"} 3"));
    EXPECT_TRUE(
        Contains(m, "quenbrook_rule_dropped_frames_total" + guest + ",reason=\"blocked\"} 0"));
    EXPECT_TRUE(Contains(m, "quenbrook_rule_queued_frames" + guest + "} 0"));
    // 8 = the 5 frames of the first round plus the 3 of the second; all were read as received
    // frames on lan0.
    EXPECT_TRUE(Contains(m,
                         "quenbrook_adapter_read_frames_total{adapter=\"lan0\","
                         "direction=\"received\"} 8"));
    // Only the first round's 5 frames reached the stack; the 3 blocked ones did not.
    EXPECT_TRUE(
        Contains(m, "quenbrook_adapter_passed_frames_total{adapter=\"lan0\",path=\"stack\"} 5"));
    EXPECT_TRUE(Contains(m, "quenbrook_adapter_queue_overflows_total{adapter=\"lan0\"} 0"));
    EXPECT_TRUE(Contains(m, "quenbrook_usage_flush_duration_seconds_count 1"));
    // Both AddRule calls count as requests of XmlAddRule.
    EXPECT_TRUE(
        Contains(m, "quenbrook_command_requests_total{command=\"XmlAddRule\",result=\"ok\"} 2"));
    EXPECT_TRUE(Contains(
        m, "quenbrook_command_requests_total{command=\"XmlDBBackup\",result=\"refused\"} 1"));
    EXPECT_TRUE(Contains(
        m, "quenbrook_command_requests_total{command=\"unknown\",result=\"unreadable\"} 1"));

    // Every family has its HELP and TYPE lines; promtool (the Prometheus
    // tools) checks the whole scrape against the format and the naming rules.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    const auto scrape = dir_.Path() / "scrape.txt";
    const auto lint = dir_.Path() / "promtool.txt";
    // The scrape goes to a file, and promtool reads it from stdin with all its output captured in
    // a second file.
    std::ofstream(scrape) << m;
    const std::string command =
        "promtool check metrics < '" + scrape.string() + "' > '" + lint.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(lint);
    const std::string findings((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // Both a zero exit status and no output at all are required, so any finding fails the test and
    // is shown.
    EXPECT_EQ(status, 0) << findings;
    EXPECT_EQ(findings, "") << findings;
}

TEST_F(MetricsServerTest, ListensOnItsAddressAndServesOnlyMetrics) {
    // The metrics server binds only to the address it is given, here the second loopback address.
    StartCore("127.0.0.2");
    EXPECT_EQ(Request("127.0.0.2", port_, "/metrics").status, 200);
    // Nothing listens on the same port of another loopback address.
    EXPECT_EQ(Request("127.0.0.1", port_, "/metrics").status, 0);
    EXPECT_EQ(Request("127.0.0.2", port_, "/").status, 404);
    // The fourth argument makes this a POST; only the metrics path with a plain GET gets 200.
    EXPECT_EQ(Request("127.0.0.2", port_, "/metrics", true).status, 405);
}

// Two cores run in one process. The second one's metrics port is set to the port the first one's
// command server holds, so the metrics bind fails. The second core must still come up, with a
// command server and no metrics server.
TEST(MetricsStartTest, APortInUseLeavesTheCoreRunningWithoutMetrics) {
    const qb::test::TScratchDir dir("metrics");
    TCoreMain::TOptions o;
    o.data_dir = (dir.Path() / "data").string();
    o.start_timer = false;
    o.exit_handler = [](int) {};
    o.serve_commands = true;
    o.command_port = 0;
    // This core picks the memory driver by name instead of through a factory.
    o.driver = "memory";
    TCoreMain first(o);
    // A separate data directory keeps the second core off the first one's data.
    o.data_dir = (dir.Path() / "second").string();
    o.serve_metrics = true;
    // The first core's command port is taken on every address.
    o.metrics_port = first.CommandServer()->BoundPort();
    TCoreMain second(o);
    EXPECT_EQ(second.MetricsServer(), nullptr);
    EXPECT_NE(second.CommandServer(), nullptr);
}

}  // namespace
}  // namespace qb
