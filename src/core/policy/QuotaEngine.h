#pragma once

// Quota evaluation: each stream of a rule whose rate type is quota gets the
// quota's initial rate until its volume in the quota's period passes the
// threshold (plus the pair's active boosts), then the reduced rate, abruptly
// or in tenths of the range with SmoothDrop. A pass also keeps the deletes
// that reach across lists (a quota's or a notification's rules, a rule's
// boosts) and composes the notification mails.
//
// Locks, outermost first: settings, rule list, quota list, boost map,
// notification list, database. A pass never holds the rule list lock while it
// reads the database: it takes the streams' counters out under the lock,
// sums the period volumes without it, and hands the rates back a few hundred
// streams at a time, so the packet path waits at most a few milliseconds
// however many streams there are. A stream freed meanwhile is skipped; one
// created meanwhile keeps its rule's rate until the next pass.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Quotas.h"
#include "core/policy/Notifications.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/store/Settings.h"

namespace qb {

// Step(I, R, x): the larger of R and I - x1 * (I - R) rounded to the nearest
// integer (ties to even), x1 being x rounded half away from zero to a tenth.
int32_t QuotaStep(int32_t initial, int32_t reduced, double x);

// What a quota makes of one stream's period volume.
struct TQuotaVerdict {
    double used = 0;  // the used fraction (may be NaN when a threshold is 0)
    TRuleRateValue rate;
};
// thr_in and thr_out in megabytes, boosts included.
TQuotaVerdict JudgeQuota(const TCommonQuotaItem& quota, int64_t thr_in_mb, int64_t thr_out_mb,
                         uint64_t recv, uint64_t send);

// Whether a boost granted at `effective` counts in the quota's period at `now`.
bool BoostActive(const TCommonQuotaItem& quota, TDateTime effective, TDateTime now);

// The text of a notification body: placeholders ({NAME}) replaced by their
// values and back-quoted queries by their results. The queries are found in
// the template before any value is filled in, so a value that holds a
// back-quote is never run; text inside a query is not filled in.
using TQueryRunner = std::function<std::string(const std::string& sql)>;
std::string ComposeBody(const std::string& body_template,
                        const std::vector<std::pair<std::string, std::string>>& values,
                        const TQueryRunner& run_query);

// Runs one query on a read-only connection of its own to the database file
// and gives its rows as "COLUMN value\r\n" lines with an empty line after
// each row; an error gives its message. At most kMaxRows rows, and a query
// stops after about two seconds.
std::string RunReadOnlyQuery(const std::string& db_file, const std::string& sql);

// "?" and "&" texts of a URL: every byte but letters, digits and "-._~" as %XX.
std::string UrlEncode(const std::string& text);

class TCoreQuotaEngine {
public:
    struct TParts {
        TCoreSettings& settings;
        TCoreRuleList& rules;
        TCoreQuotaList& quotas;
        TCoreQuotaBoostDict& boosts;
        TCoreNotificationList& notifications;
        TSQLiteDBEx& db;
        IMailQueue& mail;
    };
    using TLog = std::function<void(const std::string&)>;

    explicit TCoreQuotaEngine(TParts parts) : p_(parts) {}

    void SetClock(std::function<TDateTime()> clock) { clock_ = std::move(clock); }
    void SetInfoLog(TLog log) { info_log_ = std::move(log); }
    // The machine's name for {WEBINFO_HOST}; default: the host name.
    void SetHostName(std::function<std::string()> host_name) { host_name_ = std::move(host_name); }
    // Runs the back-quoted queries of the templates; default: RunReadOnlyQuery
    // on the database's file.
    void SetQueryRunner(TQueryRunner runner) { query_runner_ = std::move(runner); }

    // Every rule in list order. A rule whose quota is missing raises
    // "Object for this action was not found"; the rules after it wait for
    // the next pass. Takes every lock it needs itself.
    void EvaluateQuotas(bool notify);
    // One rule; `list` gets its streams' states (XmlGetQuotaUsage). A rule
    // that does not take its rate from a quota gives an empty list.
    void EvaluateRule(uint32_t rule_id, TCommonQuotaStreamUsageList& list, bool notify);

    // Cascading deletes. Each takes the locks in the global order.
    // The quota's rules get a plain rate, its boosts go, then the quota.
    void DeleteQuota(uint32_t quota_id);
    // The notification leaves every rule that names it, then goes.
    void DeleteNotification(uint32_t notification_id);
    // The rule's boosts go with it.
    void DeleteRule(uint32_t rule_id);

    // Stores the boost (granted now), re-evaluates every rule and queues the
    // rule's boost notifications. Unknown rule or quota: "Object for this
    // action was not found", and nothing is stored.
    void AddBoost(TQuotaBoostKey key, std::unique_ptr<TQuotaBoostItem> boost);
    // Removes the pair's boosts granted within a second of `effective`, then
    // re-evaluates every rule. None: "Object for this action was not found".
    void DeleteBoost(TQuotaBoostKey key, TDateTime effective);

    TDateTime Current() const { return clock_ ? clock_() : Now(); }

private:
    struct TRuleJob;
    struct TStreamJob;
    struct TChange;

    // Fills jobs for the quota rules (all when rule_id is 0) without their
    // streams and lists the other rules; rule list lock held by the caller,
    // quota and boost locks taken here. Short: no stream is visited.
    void CollectJobs(uint32_t rule_id, TDateTime now, std::vector<TRuleJob>& jobs,
                     std::vector<uint32_t>& plain_rules) REQUIRES(p_.rules);
    // step(rule, stream) for every stream of the rule, the rule list lock
    // taken for 512 streams at a time. False when the rule is gone.
    template <class F>
    bool ForEachStreamInTurns(uint32_t rule_id, F&& step);
    // The job's streams' counters, taken in turns.
    void TakeStreams(TRuleJob& job);
    void SumPeriodVolumes(TRuleJob& job, TDateTime now);
    // Gives the streams their rates. Without notify, a change a rule's own
    // evaluation (a user page) makes is kept for the next notifying pass,
    // which reports it from the rate the stream had before.
    void ApplyRates(std::vector<TRuleJob>& jobs, bool notify, bool keep_changes,
                    std::vector<TChange>& changes);
    void Evaluate(uint32_t rule_id, TCommonQuotaStreamUsageList* list, bool notify);
    void Announce(const std::vector<TChange>& changes, const TCommonSettings& settings,
                  bool notify);
    std::string RunQuery(const std::string& sql) const;

    TParts p_;
    std::function<TDateTime()> clock_;
    TLog info_log_;
    std::function<std::string()> host_name_;
    TQueryRunner query_runner_;
    // Rate changes not reported yet, by rule ID (high half) and stream key:
    // the rate each stream had before. Guarded by the rule list lock.
    std::unordered_map<uint64_t, TRuleRateValue> unreported_;
};

}  // namespace qb
