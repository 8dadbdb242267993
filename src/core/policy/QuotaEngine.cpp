/*
 * Evaluates the traffic quotas of rules and sets each stream's rate from the share of its
 * threshold it used, then logs the changes and mails the rule's user. Evaluate copies the
 * settings, collects one job per quota rule under the rule, quota and boost locks, and copies each
 * stream's counters in turns of 512 with the rule lock released between turns. It then adds the
 * period's booked volumes from the database, judges each stream with JudgeQuota, and writes the
 * rates back in turns, checking that the rule and stream are still the same. Rate changes made
 * without notifying are remembered in unreported_ when a usage list is asked for, so a later
 * notifying pass reports them. The delete and boost methods keep rules, quotas, notifications and
 * boosts consistent with each other.
 */
#include "core/policy/QuotaEngine.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <thread>

#include "common/Error.h"

namespace qb {

// --- arithmetic ---

int32_t QuotaStep(int32_t initial, int32_t reduced, double x) {
    // x is rounded to tenths first, so the rate moves in ten steps. Example: initial 1000, reduced
    // 200, x 0.34 gives 0.3 and 1000 - 0.3 * 800 = 760.
    const double tenths = std::round(x * 10.0) / 10.0;  // half away from zero
    const double value =
        std::nearbyint(initial - tenths * (static_cast<double>(initial) - reduced));
    // The negated test also catches NaN, and any x above 1 that would fall below reduced; both
    // return reduced.
    if (!(value > reduced)) return reduced;
    // A negative x can push the value above initial, so it is clamped to the int32 range.
    if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

TQuotaVerdict JudgeQuota(const TCommonQuotaItem& quota, int64_t thr_in_mb, int64_t thr_out_mb,
                         uint64_t recv, uint64_t send) {
    constexpr double kMB = 1048576.0;
    // Thresholds are in MB. Example: 512 MB received against a 1024 MB threshold gives m = 0.5. A
    // zero threshold gives infinity, or NaN when nothing was counted.
    const double m = static_cast<double>(recv) / (static_cast<double>(thr_in_mb) * kMB);
    const double t = static_cast<double>(send) / (static_cast<double>(thr_out_mb) * kMB);
    TQuotaVerdict verdict;
    if (quota.CountMethod() == TQuotaCountMethod::qcSum) {
        verdict.used = m + t;
    } else {
        // A NaN is kept explicitly, because std::max would return either operand depending on
        // their order.
        verdict.used = (std::isnan(m) || std::isnan(t)) ? std::nan("") : std::max(m, t);
    }
    const TRuleRateValue& initial = quota.InitialRate();
    const TRuleRateValue& reduced = quota.ReducedRate();
    // Over 1, or NaN, gives the reduced rate.
    if (!(verdict.used <= 1)) {
        verdict.rate.SetValues(reduced.In(), reduced.Out());
    } else if (!quota.SmoothDrop()) {
        verdict.rate.SetValues(initial.In(), initial.Out());
    } else if (quota.CountMethod() == TQuotaCountMethod::qcSum) {
        // With qcSum both directions step by the combined use. Example: m 0.2 and t 0.1 step both
        // by 0.3. Otherwise each direction steps by its own share.
        verdict.rate.SetValues(QuotaStep(initial.In(), reduced.In(), verdict.used),
                               QuotaStep(initial.Out(), reduced.Out(), verdict.used));
    } else {
        verdict.rate.SetValues(QuotaStep(initial.In(), reduced.In(), m),
                               QuotaStep(initial.Out(), reduced.Out(), t));
    }
    return verdict;
}

// Tells whether a boost effective at `effective` lies in the quota's current period as of now.
bool BoostActive(const TCommonQuotaItem& quota, TDateTime effective, TDateTime now) {
    const TDateTime today = DateOf(now);
    switch (quota.Period()) {
        case TQuotaPeriod::qpPerHour: {
            const TDateParts parts = DecodeDateTime(now);
            const TDateTime hour_start = today + EncodeTime(parts.hour, 0, 0);
            // Example: with Hours 3 at 14:20 the window runs from 12:00 to 14:59:59.999. The 1e-9
            // slack absorbs rounding in the day fractions.
            const TDateTime first = hour_start - (static_cast<double>(quota.Hours()) - 1) / 24.0;
            const TDateTime last = today + EncodeTime(parts.hour, 59, 59, 999);
            return effective >= first - 1e-9 && effective <= last;
        }
        case TQuotaPeriod::qpPerDay:
            return DateOf(effective) == today;
        case TQuotaPeriod::qpPerWeek:
        case TQuotaPeriod::qpPerMonth: {
            const TQuotaWindow window = quota.Period() == TQuotaPeriod::qpPerWeek
                                            ? quota.WeekWindow(today)
                                            : quota.MonthWindow(today);
            return DateOf(effective) >= window.first && DateOf(effective) <= window.last;
        }
        case TQuotaPeriod::qpIndefinite:
            return true;
        case TQuotaPeriod::qpPerMin:
            // The last Minutes() minutes up to now.
            return effective >= now - quota.Minutes() * 60.0 / kSecsPerDay && effective <= now;
    }
    return false;
}

// --- notification bodies ---

std::string ComposeBody(const std::string& body_template,
                        const std::vector<std::pair<std::string, std::string>>& values,
                        const TQueryRunner& run_query) {
    // Text between backticks is run as SQL, and the backticks and text are replaced by the result.
    // Without a runner the quoted part is copied as is, and an unmatched backtick is copied like
    // any character. At a '{' the first matching name in values wins. Example: "Used {QUOTA_USED}"
    // becomes "Used 40%". Inserted text is never scanned again.
    std::string out;
    std::map<std::string, std::string> results;
    size_t pos = 0;
    const size_t size = body_template.size();
    while (pos < size) {
        const char c = body_template[pos];
        if (c == '`') {
            const size_t close = body_template.find('`', pos + 1);
            if (close != std::string::npos) {
                const std::string sql = body_template.substr(pos + 1, close - pos - 1);
                if (run_query) {
                    // Each distinct query runs once per body, however often it appears.
                    auto [it, fresh] = results.try_emplace(sql);
                    if (fresh) it->second = run_query(sql);
                    out += it->second;
                } else {
                    out.append(body_template, pos, close - pos + 1);
                }
                pos = close + 1;
                continue;
            }
        } else if (c == '{') {
            bool replaced = false;
            for (const auto& [name, value] : values) {
                if (body_template.compare(pos, name.size(), name) == 0) {
                    out += value;
                    pos += name.size();
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
        }
        out += c;
        ++pos;
    }
    return out;
}

namespace {

// A read-only connection that gives up on a query after its deadline.
class TReadOnlyQueryDB : public TSQLiteDB {
public:
    void StartClock(std::chrono::milliseconds budget) {
        deadline_ = std::chrono::steady_clock::now() + budget;
        // SQLite calls the handler every 10000 virtual machine steps; a non-zero return interrupts
        // the running statement once the deadline has passed.
        sqlite3_progress_handler(Handle(), 10000, &TReadOnlyQueryDB::Progress, this);
    }

protected:
    void InitializeDatabase() override { SetBusyTimeout(1000); }

private:
    static int Progress(void* self) {
        return std::chrono::steady_clock::now() > static_cast<TReadOnlyQueryDB*>(self)->deadline_
                   ? 1
                   : 0;
    }
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// Renders up to 1000 rows, one "column value" line per field ending in CRLF, with a blank line
// after each row. The clock starts before OpenQuery, so preparing the statement counts against the
// 2 seconds.
std::string RunReadOnlyQuery(const std::string& db_file, const std::string& sql) {
    constexpr int kMaxRows = 1000;
    try {
        TReadOnlyQueryDB db;
        db.Open(db_file, true);
        db.StartClock(std::chrono::milliseconds(2000));
        db.OpenQuery(sql);
        std::string out;
        for (int rows = 0; rows < kMaxRows && db.Next(); ++rows) {
            for (size_t i = 0; i < db.Columns().size(); ++i) {
                out += db.Columns()[i] + " " + db.GetFieldAsString(static_cast<int>(i)) + "\r\n";
            }
            out += "\r\n";
        }
        db.FreeQuery();
        return out;
    } catch (const std::exception& e) {
        // Any failure, including an interrupted query, yields its message in place of the results,
        // so the mail body shows it.
        return e.what();
    }
}

std::string UrlEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // RFC 3986 unreserved characters stay; every other byte becomes %XX in upper-case hex.
        // Example: "a b&c" becomes "a%20b%26c".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// --- the engine ---

// Plain data, so that taking 100,000 of them under the lock copies bytes.
struct TCoreQuotaEngine::TStreamJob {
    // The stream's hash, by which ApplyRates finds the stream again.
    uint32_t key = 0;
    // 0 means the stream has no database row yet, so SumPeriodVolumes skips it.
    uint32_t stream_id = 0;
    uint64_t recv = 0;
    uint64_t send = 0;
    // Share of the threshold as JudgeQuota computed it; 1 means fully used.
    double used = 0;
    int32_t rate_in = 0;
    int32_t rate_out = 0;
};

struct TCoreQuotaEngine::TRuleJob {
    uint32_t rule_id = 0;
    std::string rule_name;
    std::string user_email;
    std::string user_password;
    // Copied here, like the names and address, so that Announce needs no rule lock.
    std::vector<uint32_t> notification_ids;
    TCoreQuotaItem quota;
    // Quota thresholds plus the boost totals, in MB.
    int64_t thr_in_mb = 0;
    int64_t thr_out_mb = 0;
    size_t stream_count = 0;  // when the job was made
    std::vector<TStreamJob> streams;
};

struct TCoreQuotaEngine::TChange {
    // Points into Evaluate's job vector, which is not resized after ApplyRates, so the pointer
    // stays valid through Announce.
    const TRuleJob* job = nullptr;
    std::string stream_text;
    TRuleRateValue old_rate;
    TRuleRateValue new_rate;
    double used = 0;
};

// The caller holds the rule list's lock. Non-quota rules only go to plain_rules, and their
// streams' usage is zeroed later.
void TCoreQuotaEngine::CollectJobs(uint32_t rule_id, TDateTime now, std::vector<TRuleJob>& jobs,
                                   std::vector<uint32_t>& plain_rules) {
    TLockableGuard quota_guard(p_.quotas);
    TLockableGuard boost_guard(p_.boosts);
    std::vector<TCoreRuleItem*> targets;
    if (rule_id != 0) {
        targets.push_back(p_.rules.ItemByID(rule_id));
    } else {
        for (const auto& rule : p_.rules) targets.push_back(rule.get());
    }
    for (TCoreRuleItem* target : targets) {
        TCoreRuleItem& rule = *target;
        if (rule.RateType() != TRuleRateType::rtQuota) {
            plain_rules.push_back(rule.ID());
            continue;
        }
        const TCoreQuotaItem* quota = p_.quotas.ItemByID(rule.QuotaID());
        // The rule-level rate is reset to the quota's initial rate; each stream's own rate is set
        // by ApplyRates.
        rule.RateValue().SetValues(quota->InitialRate().In(), quota->InitialRate().Out());
        TRuleJob& job = jobs.emplace_back();
        job.rule_id = rule.ID();
        job.rule_name = rule.Name();
        job.user_email = rule.UserEmail();
        job.user_password = rule.UserPassword();
        job.notification_ids = rule.Notifications().Ids().Values();
        managed_list::CopyPublishedProperties(*quota, job.quota);
        job.quota.SetSettings(&quota->GetSettings());
        job.thr_in_mb = quota->Threshold().In();
        job.thr_out_mb = quota->Threshold().Out();
        job.stream_count = static_cast<size_t>(rule.Streams().Count());
        if (TQuotaBoostList* boosts = p_.boosts.Find({rule.ID(), quota->ID()})) {
            for (const auto& boost : *boosts) {
                // The active flags are refreshed for now before Total is read.
                boost->SetActive(BoostActive(*quota, boost->Effective(), now));
            }
            const TVolumeThreshold total = boosts->Total();
            job.thr_in_mb += total.In();
            job.thr_out_mb += total.Out();
        }
    }
}

template <class F>
bool TCoreQuotaEngine::ForEachStreamInTurns(uint32_t rule_id, F&& step) {
    // The streams are kept sorted by key: a turn goes on after the last key
    // the previous turn saw, so streams added or freed in between neither
    // shift the walk nor are met twice.
    constexpr size_t kStreamsPerTurn = 512;
    uint64_t next = 0;
    for (bool first = true;; first = false) {
        // The rule lock is dropped between turns, so frames are not held back for the whole walk.
        if (!first) PauseBetweenTurns();
        TLockableGuard guard(p_.rules);
        TCoreRuleItem* rule = p_.rules.FindByID(rule_id);
        // A rule deleted between turns ends the walk with false.
        if (rule == nullptr) return false;
        const std::vector<uint32_t>& keys = rule->Streams().Keys();
        const std::vector<TCoreRuleStreamItem*>& streams = rule->Streams().Values();
        // Example: keys 10, 20 and 30 with a turn ending at 20 give next = 21, so the following
        // turn starts at 30 even if 20 was freed meanwhile.
        const size_t begin =
            static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), next) - keys.begin());
        const size_t end = std::min(keys.size(), begin + kStreamsPerTurn);
        for (size_t i = begin; i < end; ++i) step(*rule, *streams[i]);
        if (end == keys.size()) return true;
        // Widened before the +1, so a last key of UINT32_MAX does not wrap to 0.
        next = static_cast<uint64_t>(keys[end - 1]) + 1;
    }
}

void TCoreQuotaEngine::TakeStreams(TRuleJob& job) {
    const bool minutes = job.quota.Period() == TQuotaPeriod::qpPerMin;
    // At most kMinutes of history is summed, even when the quota names more minutes.
    const size_t count = std::min<size_t>(job.quota.Minutes(), TCoreRuleStreamItem::kMinutes);
    // Room for the streams and some that may come meanwhile, made before the
    // lock is taken.
    job.streams.reserve(job.stream_count + job.stream_count / 8 + 64);
    const bool found = ForEachStreamInTurns(
        job.rule_id, [&](const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
            if (rule.RateType() != TRuleRateType::rtQuota || rule.QuotaID() != job.quota.ID()) {
                return;  // changed meanwhile: the next pass sees it
            }
            TStreamJob& s = job.streams.emplace_back();
            s.key = stream.Hash();
            s.stream_id = stream.ID();
            // The pending counters start the sums; SumPeriodVolumes adds the booked volumes to
            // them.
            s.recv = stream.PendingRecv();
            s.send = stream.PendingSend();
            if (minutes) {
                for (size_t i = 0; i < count; ++i) {
                    s.recv += stream.MinuteRecv()[i];
                    s.send += stream.MinuteSend()[i];
                }
            }
        });
    // A rule that vanished mid-walk yields no streams, so nothing of it is applied.
    if (!found) job.streams.clear();
}

void TCoreQuotaEngine::SumPeriodVolumes(TRuleJob& job, TDateTime now) {
    const TCoreQuotaItem& quota = job.quota;
    const TDateTime today = DateOf(now);
    std::string sql;
    auto bind = [&](TSQLiteDB& db) {
        switch (quota.Period()) {
            case TQuotaPeriod::qpPerHour: {
                // Example: Hours 3 at 01:30 gives a start of 23:30 the day before, so the query
                // takes hour 23 or later of that day OR hour 1 or earlier of today. Within one day
                // the two ranges are joined with AND instead.
                const TDateTime from = now - (static_cast<double>(quota.Hours()) - 1) / 24.0;
                db.BindDate("DAY_LOW", DateOf(from));
                db.BindInteger("HOUR_LOW", DecodeDateTime(from).hour);
                db.BindDate("DAY_HIGH", today);
                db.BindInteger("HOUR_HIGH", DecodeDateTime(now).hour);
                break;
            }
            case TQuotaPeriod::qpPerDay:
                db.BindDate("DAY_FROM", today);
                db.BindDate("DAY_TO", today);
                break;
            case TQuotaPeriod::qpPerWeek:
            case TQuotaPeriod::qpPerMonth: {
                const TQuotaWindow window = quota.Period() == TQuotaPeriod::qpPerWeek
                                                ? quota.WeekWindow(today)
                                                : quota.MonthWindow(today);
                db.BindDate("DAY_FROM", window.first);
                db.BindDate("DAY_TO", window.last);
                break;
            }
            default:
                break;
        }
    };
    const std::string head =
        "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES FROM ";
    switch (quota.Period()) {
        case TQuotaPeriod::qpPerHour: {
            const TDateTime from = now - (static_cast<double>(quota.Hours()) - 1) / 24.0;
            sql = head +
                  "HOUR_USAGE WHERE STREAM_ID = :STREAM_ID AND ((DAY = :DAY_LOW AND HOUR >= "
                  ":HOUR_LOW) " +
                  (DateOf(from) == today ? "AND" : "OR") +
                  " (DAY = :DAY_HIGH AND HOUR <= :HOUR_HIGH))";
            break;
        }
        case TQuotaPeriod::qpPerDay:
        case TQuotaPeriod::qpPerWeek:
        case TQuotaPeriod::qpPerMonth:
            sql = head +
                  "DAY_USAGE WHERE STREAM_ID = :STREAM_ID AND DAY BETWEEN :DAY_FROM AND :DAY_TO";
            break;
        case TQuotaPeriod::qpIndefinite:
            sql = head + "DAY_USAGE WHERE STREAM_ID = :STREAM_ID";
            break;
        case TQuotaPeriod::qpPerMin:
            // The per-minute volumes already came from the minute history in TakeStreams.
            return;  // the streams' minute history, taken with the counters
    }
    // The database stays locked for the whole loop: the query is opened and the period bound once,
    // and only STREAM_ID is bound again for each stream.
    TSQLiteLockGuard db_lock(p_.db);
    managed_list::TQueryGuard query(p_.db);
    p_.db.OpenQuery(sql);
    bind(p_.db);
    for (TStreamJob& s : job.streams) {
        if (s.stream_id == 0) continue;  // no row yet, so nothing booked
        p_.db.BindInt64("STREAM_ID", s.stream_id);
        if (p_.db.Next()) {
            // SUM over no rows is NULL, which adds nothing.
            if (!p_.db.GetFieldIsNull(0)) s.recv += static_cast<uint64_t>(p_.db.GetFieldAsInt64(0));
            if (!p_.db.GetFieldIsNull(1)) s.send += static_cast<uint64_t>(p_.db.GetFieldAsInt64(1));
        }
        p_.db.Reset();
    }
}

void TCoreQuotaEngine::ApplyRates(std::vector<TRuleJob>& jobs, bool notify, bool keep_changes,
                                  std::vector<TChange>& changes) {
    // The list lock is taken for a few hundred streams at a time.
    constexpr size_t kStreamsPerTurn = 512;
    for (TRuleJob& job : jobs) {
        for (size_t begin = 0; begin < job.streams.size(); begin += kStreamsPerTurn) {
            if (begin != 0) PauseBetweenTurns();
            TLockableGuard guard(p_.rules);
            TCoreRuleItem* rule = p_.rules.FindByID(job.rule_id);
            // Checked on every turn; when the rule was deleted or now uses another quota or rate
            // type, the rest of its streams are left as they are.
            if (rule == nullptr || rule->RateType() != TRuleRateType::rtQuota ||
                rule->QuotaID() != job.quota.ID()) {
                break;  // the rule changed meanwhile; the next pass sees it
            }
            const size_t end = std::min(job.streams.size(), begin + kStreamsPerTurn);
            for (size_t i = begin; i < end; ++i) {
                const TStreamJob& s = job.streams[i];
                TCoreRuleStreamItem* stream = rule->Streams().ItemByKey(s.key);
                // A key now held by a different stream, told apart by its ID, is skipped.
                if (stream == nullptr || stream->ID() != s.stream_id) continue;
                const TRuleRateValue rate(s.rate_in, s.rate_out);
                // The rule ID goes in the high 32 bits and the stream hash in the low ones.
                const uint64_t unreported_key = (static_cast<uint64_t>(job.rule_id) << 32) | s.key;
                if (notify) {
                    TRuleRateValue before = stream->RateValue();
                    // An old rate left unreported by a silent pass replaces the current one as
                    // "before". Example: a silent pass moved 1000 to 500; now 500 to 500 is
                    // announced as 1000 to 500.
                    if (const auto it = unreported_.find(unreported_key); it != unreported_.end()) {
                        before = it->second;
                        unreported_.erase(it);
                    }
                    if (!(before == rate)) {
                        changes.push_back({&job, stream->ToString(), before, rate, s.used});
                    }
                } else if (keep_changes && !(stream->RateValue() == rate)) {
                    // try_emplace keeps the first old rate across several silent passes.
                    unreported_.try_emplace(unreported_key, stream->RateValue());
                }
                if (!(stream->RateValue() == rate)) {
                    stream->RateValue().SetValues(rate.In(), rate.Out());
                    // A new rate can leave a full bucket short of its cap or
                    // above it: the tick must see the stream again.
                    rule->ActiveStreams().PushBack(*stream);
                }
                stream->SetQuotaUsage(QuotaUsagePercent(s.used));
            }
        }
    }
}

void TCoreQuotaEngine::Announce(const std::vector<TChange>& changes,
                                const TCommonSettings& settings, bool notify) {
    if (changes.empty()) return;
    for (const TChange& change : changes) {
        const std::string& rule_name = change.job->rule_name;
        const std::string old_rate = settings.FormatRate(change.old_rate);
        const std::string new_rate = settings.FormatRate(change.new_rate);
        if (info_log_) {
            // The stream text "---" gets the message without brackets.
            if (change.stream_text == "---") {
                info_log_(Format("Rate limit changed for %s from %s to %s", rule_name.c_str(),
                                 old_rate.c_str(), new_rate.c_str()));
            } else {
                info_log_(Format("Rate limit changed for %s [%s] from %s to %s", rule_name.c_str(),
                                 change.stream_text.c_str(), old_rate.c_str(), new_rate.c_str()));
            }
        }
    }
    if (!notify || !settings.Email().Enabled()) return;
    std::string host = host_name_ ? host_name_() : std::string();
    // Without a host callback the machine's name is used; the buffer is zeroed and one byte short
    // is passed, so the name stays terminated.
    if (!host_name_) {
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0) host = name;
    }
    if (host.size() > 16) host.resize(16);
    TLockableGuard guard(p_.notifications);
    for (const TChange& change : changes) {
        const TRuleJob& job = *change.job;
        const TCoreQuotaItem& quota = job.quota;
        // With a smooth drop an intermediate rate is neither reduced nor initial, so only
        // ntRateChanged templates apply to it.
        const bool exceeded = change.new_rate == quota.ReducedRate();
        const bool reset = change.new_rate == quota.InitialRate();
        for (const uint32_t id : job.notification_ids) {
            const TCoreNotificationItem* n = p_.notifications.ItemByID(id);
            bool applies = false;
            switch (n->NotificationType()) {
                case TNotificationType::ntRateChanged:
                    applies = true;
                    break;
                case TNotificationType::ntQuotaExceeded:
                    applies = exceeded;
                    break;
                case TNotificationType::ntQuotaReset:
                    applies = reset;
                    break;
                case TNotificationType::ntBoostAdded:
                    // Boost mails are sent only by AddBoost.
                    break;
            }
            if (!applies) continue;
            // Clamped at 0 once usage passes 1. Example: used 1.25 gives a 0% left.
            const double left = std::max(0.0, 1.0 - change.used);
            const std::vector<std::pair<std::string, std::string>> values = {
                {"{OLD_RATE}", settings.FormatRate(change.old_rate)},
                {"{NEW_RATE}", settings.FormatRate(change.new_rate)},
                {"{QUOTA_TOTAL}", settings.FormatThreshold(quota.Threshold())},
                {"{QUOTA_USED}", std::to_string(QuotaUsagePercent(change.used)) + "%"},
                {"{QUOTA_LEFT}", std::to_string(QuotaUsagePercent(left)) + "%"},
                {"{WEBINFO_HOST}", host},
                {"{WEBINFO_PATH}",
                 "?user=" + UrlEncode(job.rule_name) + "&pass=" + UrlEncode(job.user_password)},
                {"{RULE_NAME}", job.rule_name},
                {"{STREAM_ADDR}", change.stream_text},
            };
            // Add refuses a rule whose e-mail is empty and logs a warning.
            p_.mail.Add({job.user_email, n->Subject(),
                         ComposeBody(n->BodyText(), values,
                                     [this](const std::string& sql) { return RunQuery(sql); })});
        }
    }
}

std::string TCoreQuotaEngine::RunQuery(const std::string& sql) const {
    // A set query runner takes precedence over opening the database file.
    if (query_runner_) return query_runner_(sql);
    return RunReadOnlyQuery(p_.db.FileName(), sql);
}

void TCoreQuotaEngine::Evaluate(uint32_t rule_id, TCommonQuotaStreamUsageList* list, bool notify) {
    TCommonSettings settings;
    {
        // The settings are copied under their lock, so formatting later needs no lock.
        TLockGuard guard(p_.settings.SettingsLock());
        settings.AssignAll(p_.settings);
    }
    const TDateTime now = Current();
    std::vector<TRuleJob> jobs;
    std::vector<uint32_t> plain_rules;
    std::exception_ptr error;
    {
        TLockableGuard guard(p_.rules);
        try {
            CollectJobs(rule_id, now, jobs, plain_rules);
        } catch (...) {
            // The rules before the failing one are still evaluated.
            if (rule_id != 0) throw;
            error = std::current_exception();
        }
    }
    for (const uint32_t id : plain_rules) {
        // Streams of non-quota rules show zero usage.
        ForEachStreamInTurns(
            id, [](const TCoreRuleItem&, TCoreRuleStreamItem& stream) { stream.SetQuotaUsage(0); });
    }
    for (TRuleJob& job : jobs) {
        TakeStreams(job);
        SumPeriodVolumes(job, now);
        for (TStreamJob& s : job.streams) {
            const TQuotaVerdict verdict =
                JudgeQuota(job.quota, job.thr_in_mb, job.thr_out_mb, s.recv, s.send);
            s.used = verdict.used;
            s.rate_in = verdict.rate.In();
            s.rate_out = verdict.rate.Out();
        }
    }
    std::vector<TChange> changes;
    // Silent changes are kept only when a usage list is being filled.
    ApplyRates(jobs, notify, list != nullptr, changes);
    if (list != nullptr) {
        // The list shows every collected stream, including any that ApplyRates skipped.
        list->Clear();
        for (const TRuleJob& job : jobs) {
            for (const TStreamJob& s : job.streams) {
                auto item = std::make_unique<TCommonQuotaStreamUsageItem>();
                item->SetID(s.stream_id);
                item->SetRecvBytes(s.recv);
                item->SetSendBytes(s.send);
                item->SetUsedValue(s.used);
                item->RateValue().SetValues(s.rate_in, s.rate_out);
                list->Add(std::move(item));
            }
        }
    }
    Announce(changes, settings, notify);
    if (error) std::rethrow_exception(error);
}

void TCoreQuotaEngine::EvaluateQuotas(bool notify) { Evaluate(0, nullptr, notify); }

void TCoreQuotaEngine::EvaluateRule(uint32_t rule_id, TCommonQuotaStreamUsageList& list,
                                    bool notify) {
    Evaluate(rule_id, &list, notify);
}

void TCoreQuotaEngine::DeleteQuota(uint32_t quota_id) {
    TLockableGuard rules_guard(p_.rules);
    TLockableGuard quota_guard(p_.quotas);
    p_.quotas.ItemByID(quota_id);
    for (const auto& rule : p_.rules) {
        if (rule->RateType() != TRuleRateType::rtQuota || rule->QuotaID() != quota_id) continue;
        // Each rule on the quota falls back to rtValue and is saved. On failure that rule's type
        // is restored and the error propagates; rules saved before it stay switched.
        rule->SetRateType(TRuleRateType::rtValue);
        try {
            p_.rules.UpdateItems({rule.get()});
        } catch (...) {
            rule->SetRateType(TRuleRateType::rtQuota);
            throw;
        }
    }
    // The boosts go before the quota they refer to.
    p_.boosts.DeleteBoostsOfQuota(quota_id);
    p_.quotas.DeleteByID(quota_id);
}

void TCoreQuotaEngine::DeleteNotification(uint32_t notification_id) {
    TLockableGuard rules_guard(p_.rules);
    TLockableGuard notification_guard(p_.notifications);
    p_.notifications.ItemByID(notification_id);
    for (const auto& rule : p_.rules) {
        TIdentifierList& ids = rule->Notifications().Ids();
        if (!ids.Contains(notification_id)) continue;
        const TIdentifierList former = ids;
        // Walking backwards keeps the unvisited indexes valid as items are deleted, and removes
        // duplicates too.
        for (int i = ids.Count() - 1; i >= 0; --i) {
            if (ids[i] == notification_id) ids.Delete(i);
        }
        try {
            p_.rules.UpdateItems({rule.get()});
        } catch (...) {
            // The rule's list is restored from the copy when saving fails.
            ids = former;
            throw;
        }
    }
    p_.notifications.DeleteByID(notification_id);
}

void TCoreQuotaEngine::DeleteRule(uint32_t rule_id) {
    TLockableGuard rules_guard(p_.rules);
    p_.rules.ItemByID(rule_id);
    // The rule's boosts are removed before the rule itself.
    p_.boosts.DeleteBoostsOfRule(rule_id);
    p_.rules.DeleteRule(rule_id);
}

void TCoreQuotaEngine::AddBoost(TQuotaBoostKey key, std::unique_ptr<TQuotaBoostItem> boost) {
    std::vector<uint32_t> notification_ids;
    std::string user_email;
    {
        TLockableGuard rules_guard(p_.rules);
        TLockableGuard quota_guard(p_.quotas);
        const TCoreRuleItem* rule = p_.rules.ItemByID(key.rule_id);
        p_.quotas.ItemByID(key.quota_id);
        // Copied under the locks, so the mail can be composed after they are released.
        notification_ids = rule->Notifications().Ids().Values();
        user_email = rule->UserEmail();
    }
    const TVolumeThreshold threshold = boost->Threshold();
    p_.boosts.AddBoost(key, std::move(boost), Current());
    // A full, notifying evaluation runs first, so rate changes caused by the higher threshold are
    // mailed before the boost mail.
    EvaluateQuotas(true);

    TCommonSettings settings;
    {
        TLockGuard guard(p_.settings.SettingsLock());
        settings.AssignAll(p_.settings);
    }
    if (!settings.Email().Enabled()) return;
    TLockableGuard guard(p_.notifications);
    for (const uint32_t id : notification_ids) {
        const TCoreNotificationItem* n = p_.notifications.ItemByID(id);
        if (n->NotificationType() != TNotificationType::ntBoostAdded) continue;
        p_.mail.Add(
            {user_email, n->Subject(),
             ComposeBody(n->BodyText(), {{"{QUOTA_BOOST}", settings.FormatThreshold(threshold)}},
                         nullptr)});
    }
}

void TCoreQuotaEngine::DeleteBoost(TQuotaBoostKey key, TDateTime effective) {
    // DeleteBoost's count of removed boosts being 0 is reported as an object not found, and
    // nothing is evaluated.
    if (p_.boosts.DeleteBoost(key, effective) == 0) ThrowObjectNotFound();
    EvaluateQuotas(true);
}

}  // namespace qb
