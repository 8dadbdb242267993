/*
 * Builds the Prometheus text exposition served by the core's metrics listener. TMetricsText
 * accumulates HELP and TYPE headers and samples into one string, escaping label values and help
 * text and formatting doubles without regard to locale. TDurationHistogram counts job durations
 * under its own mutex and writes them as cumulative buckets. RenderCoreMetrics first copies the
 * rule, adapter, driver and histogram figures from the core, then formats them through the writer
 * helpers. TCoreHttpMetricsServer returns that text for GET /metrics.
 */
#include "core/service/Metrics.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"

namespace qb {

// --- text ------------------------------------------------------------------------------------

std::string TMetricsText::EscapeLabelValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Label values sit inside double quotes, so the quote is escaped as well as backslash and
        // line feed; every other byte, non-ASCII UTF-8 included, passes through unchanged.
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string TMetricsText::EscapeHelp(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Help text is not quoted, so a double quote stays as it is; only backslash and line feed
        // would break the line format.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string TMetricsText::FormatDouble(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    // std::to_chars without a precision writes the shortest form that reads back exactly, always
    // with a point: 0.1 becomes "0.1".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    // On a conversion error the sample still gets a value that the format accepts, not an empty
    // one.
    if (ec != std::errc()) return "NaN";
    return std::string(buffer, end);
}

// HELP must come before TYPE, and both before the family's samples, so callers make one Family
// call ahead of the samples of that name.
void TMetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += EscapeHelp(help);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

void TMetricsText::SampleText(std::string_view name, const TLabels& labels,
                              std::string_view value) {
    text_ += name;
    // With no labels the braces are left out, giving "name 5"; labels id=3 and rule=web give
    // name{id="3",rule="web"} 5, in the order given.
    if (!labels.empty()) {
        text_ += '{';
        bool first = true;
        for (const auto& [label, label_value] : labels) {
            if (!first) text_ += ',';
            first = false;
            text_ += label;
            text_ += "=\"";
            text_ += EscapeLabelValue(label_value);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
    text_ += value;
    text_ += '\n';
}

void TMetricsText::Sample(std::string_view name, const TLabels& labels, uint64_t value) {
    // Integers go through std::to_string, so large counters keep every digit that a double would
    // lose.
    SampleText(name, labels, std::to_string(value));
}

void TMetricsText::Sample(std::string_view name, const TLabels& labels, double value) {
    SampleText(name, labels, FormatDouble(value));
}

// --- histograms ------------------------------------------------------------------------------

void TDurationHistogram::Observe(double seconds) {
    TMutexGuard guard(lock_);
    // Each observation goes into the first bucket whose bound it does not exceed. A value above 5
    // seconds, or NaN, lands in no bucket and shows only in count, which the +Inf bucket reports.
    // A NaN also turns sum into NaN.
    for (size_t i = 0; i < kBounds.size(); ++i) {
        if (seconds <= kBounds[i]) {
            ++values_.buckets[i];
            break;
        }
    }
    ++values_.count;
    values_.sum += seconds;
}

TDurationHistogram::TSnapshot TDurationHistogram::Snapshot() const {
    TMutexGuard guard(lock_);
    // The copy is taken under the lock, so buckets, count and sum describe the same set of
    // observations.
    return values_;
}

void TDurationHistogram::Write(TMetricsText& text, std::string_view name, std::string_view help,
                               const TSnapshot& snapshot) {
    text.Family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t cumulative = 0;
    // Buckets are stored per range and summed here, because each le bucket must include all
    // smaller ones: stored {2, 3, 0, …} gives le=0.001 2, le=0.0025 5 and le=0.005 5.
    for (size_t i = 0; i < kBounds.size(); ++i) {
        cumulative += snapshot.buckets[i];
        const std::string bound = TMetricsText::FormatDouble(kBounds[i]);
        text.Sample(bucket, {{"le", bound}}, cumulative);
    }
    // +Inf equals the total count, which includes the observations above the last bound.
    text.Sample(bucket, {{"le", "+Inf"}}, snapshot.count);
    text.Sample(std::string(name) + "_sum", {}, snapshot.sum);
    text.Sample(std::string(name) + "_count", {}, snapshot.count);
}

// --- the scrape ------------------------------------------------------------------------------

namespace {

// Indexed by drop kind, so its order must match the order of the rules' dropped counters.
constexpr std::array<std::string_view, kRuleDropKinds> kDropKindNames = {"blocked", "penalty",
                                                                         "queue_full", "discarded"};

void WriteRules(TMetricsText& text, const std::vector<TRuleMetrics>& rules) {
    // The id strings are kept alive in this vector because TLabels holds string_views; a temporary
    // from std::to_string would leave the labels pointing at freed memory.
    std::vector<std::string> ids;
    ids.reserve(rules.size());
    for (const TRuleMetrics& rule : rules) ids.push_back(std::to_string(rule.id));
    auto labels = [&](size_t i) {
        return TMetricsText::TLabels{{"id", ids[i]}, {"rule", rules[i].name}};
    };
    // Writes one family header and one sample per rule; value is a generic lambda, so each family
    // picks its own field and the matching Sample overload.
    auto family = [&](std::string_view name, std::string_view type, std::string_view help,
                      auto value) {
        text.Family(name, type, help);
        for (size_t i = 0; i < rules.size(); ++i) text.Sample(name, labels(i), value(rules[i]));
    };
    family("quenbrook_rule_received_bytes_total", "counter",
           "Bytes the rule passed in the received direction since it was loaded.",
           [](const TRuleMetrics& r) { return r.traffic.received_bytes; });
    family("quenbrook_rule_sent_bytes_total", "counter",
           "Bytes the rule passed in the sent direction since it was loaded.",
           [](const TRuleMetrics& r) { return r.traffic.sent_bytes; });
    family("quenbrook_rule_received_frames_total", "counter",
           "Frames the rule passed in the received direction since it was loaded.",
           [](const TRuleMetrics& r) { return r.traffic.received_frames; });
    family("quenbrook_rule_sent_frames_total", "counter",
           "Frames the rule passed in the sent direction since it was loaded.",
           [](const TRuleMetrics& r) { return r.traffic.sent_frames; });
    family("quenbrook_rule_receive_rate_bytes_per_second", "gauge",
           "Received bytes per second of the rule's streams, averaged over 30 seconds.",
           [](const TRuleMetrics& r) { return r.receive_rate; });
    family("quenbrook_rule_send_rate_bytes_per_second", "gauge",
           "Sent bytes per second of the rule's streams, averaged over 30 seconds.",
           [](const TRuleMetrics& r) { return r.send_rate; });
    family("quenbrook_rule_queued_frames", "gauge", "Frames waiting in the rule's stream queues.",
           [](const TRuleMetrics& r) { return r.queued_frames; });
    family("quenbrook_rule_queued_bytes", "gauge", "Bytes waiting in the rule's stream queues.",
           [](const TRuleMetrics& r) { return r.queued_bytes; });
    family("quenbrook_rule_streams", "gauge", "Streams the rule tracks.",
           [](const TRuleMetrics& r) { return r.streams; });

    constexpr std::string_view dropped = "quenbrook_rule_dropped_frames_total";
    text.Family(dropped, "counter",
                "Frames of the rule the core dropped, by reason: blocked rate, a penalty of 0, "
                "full queue, or waiting in a queue that was emptied.");
    // Every rule gets one sample per drop kind, with reason added as a third label after id and
    // rule, including kinds whose count is zero.
    for (size_t i = 0; i < rules.size(); ++i) {
        for (size_t kind = 0; kind < kRuleDropKinds; ++kind) {
            TMetricsText::TLabels with_reason = labels(i);
            with_reason.emplace_back("reason", kDropKindNames[kind]);
            text.Sample(dropped, with_reason, rules[i].traffic.dropped[kind]);
        }
    }
}

void WriteAdapters(TMetricsText& text, const std::vector<TCoreMain::TAdapterTraffic>& traffic,
                   const std::vector<std::optional<uint64_t>>& overflows) {
    // Each adapter contributes two samples to each of these families, told apart by the label
    // named by label, with the values first and second.
    auto family = [&](std::string_view name, std::string_view help, std::string_view label,
                      std::string_view first, std::string_view second, auto value_first,
                      auto value_second) {
        text.Family(name, "counter", help);
        for (const auto& item : traffic) {
            text.Sample(name, {{"adapter", item.adapter.name}, {label, first}},
                        value_first(item.counts));
            text.Sample(name, {{"adapter", item.adapter.name}, {label, second}},
                        value_second(item.counts));
        }
    };
    family(
        "quenbrook_adapter_read_frames_total", "Frames the adapter's capture thread read.",
        "direction", "received", "sent", [](const TFrameCounts& c) { return c.read_received; },
        [](const TFrameCounts& c) { return c.read_sent; });
    family(
        "quenbrook_adapter_passed_frames_total",
        "Frames the core passed on, up to the protocol stack or down to the network.", "path",
        "stack", "network", [](const TFrameCounts& c) { return c.to_stack; },
        [](const TFrameCounts& c) { return c.to_network; });
    family(
        "quenbrook_adapter_dropped_frames_total", "Frames of the adapter the core dropped.",
        "direction", "received", "sent", [](const TFrameCounts& c) { return c.dropped_received; },
        [](const TFrameCounts& c) { return c.dropped_sent; });

    constexpr std::string_view errors = "quenbrook_adapter_send_errors_total";
    text.Family(errors, "counter", "Frames in calls to the driver that failed.");
    for (const auto& item : traffic) {
        text.Sample(errors, {{"adapter", item.adapter.name}}, item.counts.send_errors);
    }
    constexpr std::string_view overflow = "quenbrook_adapter_queue_overflows_total";
    text.Family(overflow, "counter",
                "Packets the system dropped because the adapter's queue to the core was full.");
    // overflows is index-aligned with traffic. An adapter for which the driver reports no figure
    // gets no sample, though the family header is still written.
    for (size_t i = 0; i < traffic.size(); ++i) {
        if (overflows[i])
            text.Sample(overflow, {{"adapter", traffic[i].adapter.name}}, *overflows[i]);
    }
}

void WriteCommands(TMetricsText& text, const TCoreHttpCommandServer* server) {
    constexpr std::string_view name = "quenbrook_command_requests_total";
    text.Family(name, "counter", "Requests to the command server, by command and result.");
    // The header is written even without a command server, so the family appears in every scrape.
    if (server == nullptr) return;
    for (int i = 0; i < kXMLCommandCount; ++i) {
        const auto command = static_cast<TXMLCommand>(i);
        for (size_t r = 0; r < kCommandOutcomes; ++r) {
            const auto result = static_cast<TCommandOutcome>(r);
            const uint64_t count = server->RequestCount(command, result);
            // Zero counts are skipped, so only the command and result pairs that occurred show up.
            if (count == 0) continue;
            // The invalid-command slot is labelled "unknown" rather than being looked up by name.
            const std::string_view command_name = command == TXMLCommand::XmlInvalidCommand
                                                      ? std::string_view("unknown")
                                                      : XMLCommandName(command);
            text.Sample(name, {{"command", command_name}, {"result", CommandOutcomeName(result)}},
                        count);
        }
    }
}

}  // namespace

std::string RenderCoreMetrics(TCoreMain& core) {
    // Each part takes only its own locks, one after the other.
    const std::vector<TRuleMetrics> rules = core.Rules().CollectMetrics();
    // All figures are copied before any text is built, so no lock is held while formatting.
    const std::vector<TCoreMain::TAdapterTraffic> traffic = core.Traffic();
    std::vector<std::optional<uint64_t>> overflows;
    overflows.reserve(traffic.size());
    for (const auto& item : traffic) {
        // Queue overflows are read per adapter handle in the order of traffic, which keeps the two
        // vectors index-aligned for WriteAdapters.
        overflows.push_back(core.Driver().QueueOverflows(item.adapter.handle));
    }
    const TDriverCounters driver = core.Driver().Counters();

    TMetricsText text;
    WriteRules(text, rules);
    WriteAdapters(text, traffic, overflows);

    text.Family("quenbrook_driver_read_frames_total", "counter",
                "Frames the packet driver handed to the core.");
    text.Sample("quenbrook_driver_read_frames_total", {}, driver.frames_read);
    text.Family("quenbrook_driver_passed_unread_frames_total", "counter",
                "Packets passed on without reaching the core (too long, unreadable, or flushed).");
    text.Sample("quenbrook_driver_passed_unread_frames_total", {}, driver.passed_unread);
    text.Family("quenbrook_driver_verdict_errors_total", "counter", "Verdicts the system refused.");
    text.Sample("quenbrook_driver_verdict_errors_total", {}, driver.verdict_errors);
    text.Family("quenbrook_driver_held_frames", "gauge",
                "Packets the driver holds for the core now.");
    text.Sample("quenbrook_driver_held_frames", {}, driver.held);

    TDurationHistogram::Write(text, "quenbrook_usage_flush_duration_seconds",
                              "How long booking the streams' usage to the database took.",
                              core.FlushDurations().Snapshot());
    TDurationHistogram::Write(text, "quenbrook_quota_pass_duration_seconds",
                              "How long a pass over the quota rules took.",
                              core.QuotaDurations().Snapshot());
    // Command counts come last; a null server leaves only the family header.
    WriteCommands(text, core.CommandServer());
    return text.Text();
}

// --- the server ------------------------------------------------------------------------------

TCoreHttpMetricsServer::TCoreHttpMetricsServer(TCoreMain& core) : core_(core) {
    // Only GET is served and no method needs a login. No body is accepted, and connections are
    // capped at 8 in all and 4 per client address; the other limits keep the TLimits defaults.
    SetServedMethods(hmGet);
    SetAuthenticatedMethods(0);
    TLimits limits;
    limits.max_body = 0;
    limits.max_connections = 8;
    limits.max_connections_per_ip = 4;
    SetLimits(limits);
}

TCoreHttpMetricsServer::~TCoreHttpMetricsServer() { Stop(); }

void TCoreHttpMetricsServer::HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response) {
    // The path must match exactly; any other document gets status 404 with a note naming the right
    // path.
    if (request.document != "/metrics") Fail(404, "Not found; the metrics are at /metrics");
    response.content_type = kContentType;
    // The whole scrape is rendered afresh for each request.
    response.body = RenderCoreMetrics(core_);
}

}  // namespace qb
