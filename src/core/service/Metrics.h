#pragma once

// The metrics endpoint: the core's counters in the Prometheus text exposition
// format (version 0.0.4) on GET /metrics of a listener of its own
// (MetricsPort= and MetricsAddress= in qbcore.conf, loopback by default).
// It asks for no password: it shows rule names and traffic figures, never
// addresses or secrets, and listens on loopback unless told otherwise.
//
// Every name starts with "quenbrook_"; counters end in "_total"; sizes are in
// bytes and durations in seconds. A scrape copies what it shows: the rules'
// figures in turns of the rule list lock (TCoreRuleList::CollectMetrics), the
// capture threads' counters under the thread list's lock, the driver's queue
// drops outside every core lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "core/service/HttpServer.h"

namespace qb {

class TCoreMain;

// Writes metric families. Names must be valid metric and label names (the
// code's own constants); label values and help texts are escaped here.
class TMetricsText {
public:
    using TLabel = std::pair<std::string_view, std::string_view>;
    using TLabels = std::vector<TLabel>;

    // The HELP and TYPE lines ("counter", "gauge", "histogram").
    void Family(std::string_view name, std::string_view type, std::string_view help);
    void Sample(std::string_view name, const TLabels& labels, uint64_t value);
    void Sample(std::string_view name, const TLabels& labels, double value);

    const std::string& Text() const { return text_; }

    // Label values: backslash, double quote and line feed as \\, \" and \n.
    static std::string EscapeLabelValue(std::string_view value);
    // Help texts: backslash and line feed only.
    static std::string EscapeHelp(std::string_view text);
    // Shortest text that reads back as the same double, with a point whatever
    // the locale; NaN, +Inf and -Inf as the format spells them.
    static std::string FormatDouble(double value);

private:
    void SampleText(std::string_view name, const TLabels& labels, std::string_view value);

    std::string text_;
};

// Durations of a periodic job, as a histogram in seconds. Any thread.
class TDurationHistogram {
public:
    // Upper bounds of the buckets, seconds.
    static constexpr std::array<double, 10> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025,
                                                       0.05,  0.1,    0.25,  1.0,  5.0};
    struct TSnapshot {
        std::array<uint64_t, kBounds.size()> buckets{};  // not cumulative
        uint64_t count = 0;
        double sum = 0;
    };

    void Observe(double seconds);
    TSnapshot Snapshot() const;
    // The family with its _bucket (cumulative, le="+Inf" last), _sum and
    // _count samples.
    static void Write(TMetricsText& text, std::string_view name, std::string_view help,
                      const TSnapshot& snapshot);

private:
    mutable TMutex lock_;
    TSnapshot values_ GUARDED_BY(lock_);
};

// The whole scrape of a running core.
std::string RenderCoreMetrics(TCoreMain& core);

// GET /metrics of the core; every other path is 404, every other method 405.
class TCoreHttpMetricsServer : public TCoreHttpServer {
public:
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // The core must outlive the server.
    explicit TCoreHttpMetricsServer(TCoreMain& core);
    ~TCoreHttpMetricsServer() override;

protected:
    void HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response) override;

private:
    TCoreMain& core_;
};

}  // namespace qb
