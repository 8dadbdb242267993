/*
 * Serves the web-info pages: FollowWebInfoSettings starts, stops or moves the server to match the
 * settings, and the page server answers a GET with a stored web file named by the path or, for the
 * root path, with a template filled from settings and live data. TCoreHttpWebInfo admits a GET by
 * a rule's name and non-empty password. It copies what each matching rule shows under the rule
 * list lock, looks up hardware-address streams with that lock released, then builds quota, rate
 * and per-day usage rows from the copies. THoldTimer times each hold of the rule list lock and
 * keeps the longest wall-clock and thread CPU durations.
 */
#include "core/service/WebInfo.h"

#include <strings.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Quotas.h"
#include "core/platform/Netlink.h"
#include "core/policy/QuotaEngine.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/service/Main.h"
#include "core/service/WebFiles.h"
#include "core/store/DB.h"
#include "core/store/Usage.h"

namespace qb {

void FollowWebInfoSettings(TWebInfoControl& web, const TCommonSettings& settings,
                           const std::function<void(const std::string&)>& log_error) {
    try {
        // Restarts only when the active state or the port differs, so unchanged settings leave a
        // running server alone; Stop comes before SetPort so the port changes while the server is
        // stopped.
        if (web.Active() != settings.EnableWebInfo() || web.Port() != settings.WebInfoPortNo()) {
            web.Stop();
            web.SetPort(settings.WebInfoPortNo());
            if (settings.EnableWebInfo()) web.Start();
        }
    } catch (const std::exception& e) {
        // An error from Stop, SetPort or Start goes to log_error when one is set and is otherwise
        // dropped; it never leaves this function.
        if (log_error) log_error(Format("Web-info error: %s", e.what()));
    }
}

namespace {

constexpr int kStatusNotFound = 404;

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Lengths are compared first, so strncasecmp never reads past either view; e.g. "Style.CSS"
    // equals "style.css", but "style.cs" does not.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The rule a login names: its name, and a password that is not empty.
bool LogsIn(const TCoreRuleItem& rule, const TCoreHttpRequest& request) {
    // A rule with an empty password never matches, so no login works with an empty password; the
    // password comparison takes the same time whatever prefix matches.
    return !rule.UserPassword().empty() && rule.Name() == request.user_name &&
           ConstantTimeEquals(rule.UserPassword(), request.password);
}

bool TracksHWAddr(TRuleTracking tracking) {
    return tracking == TRuleTracking::rtSrcHWAddr || tracking == TRuleTracking::rtDstHWAddr;
}

}  // namespace

// --- TCorePageServer ---

TCorePageServer::TCorePageServer() {
    // GET is the only method served and it requires authentication; replies are never compressed.
    SetServedMethods(hmGet);
    SetAuthenticatedMethods(hmGet);
    SetCompressReplies(false);
}

bool TCorePageServer::IsPagePath(const TCoreHttpRequest& request) const {
    return request.document == "/";
}

bool TCorePageServer::ServeWebFile(const TCoreHttpRequest& request, TCoreHttpResponse& response) {
    std::string_view name = request.document;
    // A name needs the leading slash and at least one character after it, so "/" itself falls
    // through to the page.
    if (name.size() < 2 || name.front() != '/') return false;
    name.remove_prefix(1);
    TCoreWebFileList& files = WebFiles();
    TLockableGuard guard(files);
    for (const auto& file : files) {
        // A linear scan under the list lock where the first name equal without regard to case
        // wins, e.g. "/Logo.PNG" serves a file named "logo.png".
        if (!EqualsNoCase(file->Name(), name)) continue;
        response.content_type = MimeTypeOf(file->Name());
        const TBytes& bytes = file->Bytes();
        // The bytes are copied into the body, so the reply does not depend on the list once the
        // lock is released.
        response.body.assign(bytes.begin(), bytes.end());
        return true;
    }
    return false;
}

void TCorePageServer::HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response) {
    if (ServeWebFile(request, response)) return;
    // A path that names no web file and is not the root is answered 404 with the ENOENT text.
    if (!IsPagePath(request)) Fail(kStatusNotFound, std::strerror(ENOENT));
    TWebTemplate page;
    FillTemplate(request, page);
    const auto output = request.params.find("output");
    // The first argument is true only when the output parameter is "json" in any case; a missing
    // parameter gives false.
    page.Render(output != request.params.end() && EqualsNoCase(output->second, "json"), response);
}

// --- TCoreHttpWebInfo ---

// Records how long the rule list lock was held, in wall-clock time and in
// time the thread ran; made after the guard, so it ends before the lock is
// released.
class TCoreHttpWebInfo::THoldTimer {
public:
    explicit THoldTimer(TCoreHttpWebInfo& server)
        : server_(server), start_(std::chrono::steady_clock::now()), ran_since_(RunNs()) {}
    ~THoldTimer() {
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count();
        // Each hold only raises the stored maxima, never lowers them.
        Raise(server_.longest_rule_hold_ns_, ns);
        Raise(server_.longest_rule_hold_run_ns_, RunNs() - ran_since_);
    }
    THoldTimer(const THoldTimer&) = delete;
    THoldTimer& operator=(const THoldTimer&) = delete;

private:
    // CPU time of the calling thread, so the difference leaves out time the thread waited or was
    // not scheduled while holding the lock.
    static int64_t RunNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    static void Raise(std::atomic<int64_t>& longest, int64_t value) {
        int64_t seen = longest.load(std::memory_order_relaxed);
        // On failure compare_exchange_weak reloads seen, so the loop ends once this value is
        // stored or another thread has stored one at least as large; spurious failures just retry.
        while (value > seen && !longest.compare_exchange_weak(seen, value)) {
        }
    }

    TCoreHttpWebInfo& server_;
    std::chrono::steady_clock::time_point start_;
    int64_t ran_since_;
};

// What a page shows of one rule, copied under the rule list lock.
struct TCoreHttpWebInfo::TShownRule {
    struct TStream {
        uint32_t id = 0;  // 0: no row yet, nothing booked
        std::string address;
        uint64_t recv = 0;
        uint64_t send = 0;
        uint64_t pending_recv = 0;  // counted but not yet booked to the day
        uint64_t pending_send = 0;
        int32_t rate_in = 0;
        int32_t rate_out = 0;
    };
    uint32_t id = 0;
    std::string name;
    TRuleTracking tracking = TRuleTracking::rtNone;
    TRuleRateType rate_type = TRuleRateType::rtValue;
    uint32_t quota_id = 0;
    int32_t rate_in = 0;
    int32_t rate_out = 0;
    std::vector<TStream> streams;

    // Called only under the rule list lock; afterwards the page works from these copies alone.
    void CopyStream(const TCoreRuleStreamItem& s) {
        TStream& shown = streams.emplace_back();
        shown.id = s.ID();
        shown.address = s.ToString();
        shown.recv = s.RecvBytes();
        shown.send = s.SendBytes();
        shown.pending_recv = s.PendingRecv();
        shown.pending_send = s.PendingSend();
        shown.rate_in = s.RateValue().In();
        shown.rate_out = s.RateValue().Out();
    }
};

// The resolver starts as ResolveHWAddr; FillTemplate skips the hardware-address lookup when it is
// empty.
TCoreHttpWebInfo::TCoreHttpWebInfo(TCoreMain& core) : core_(core), hw_resolver_(&ResolveHWAddr) {}

TCoreWebFileList& TCoreHttpWebInfo::WebFiles() { return core_.WebFiles(); }

// The server is stopped first so that no request still runs while this object's members are
// destroyed.
TCoreHttpWebInfo::~TCoreHttpWebInfo() { TCoreHttpServer::Stop(); }

bool TCoreHttpWebInfo::AuthenticateGet(const TCoreHttpRequest& request, bool& limited) {
    limited = false;
    // An empty password fails before the rule list lock is taken; LogsIn would refuse it anyway.
    if (request.password.empty()) return false;
    TCoreRuleList& rules = core_.Rules();
    TLockableGuard guard(rules);
    THoldTimer timer(*this);
    for (const auto& rule : rules) {
        // Any rule whose name and password match admits the request; limited is never set to true
        // here.
        if (LogsIn(*rule, request)) return true;
    }
    return false;
}

void TCoreHttpWebInfo::FillTemplate(const TCoreHttpRequest& request, TWebTemplate& page) {
    TCommonSettings settings;
    {
        // The settings are copied under their lock, so the whole page uses one consistent snapshot
        // without holding it.
        TLockGuard guard(core_.Settings().SettingsLock());
        settings.AssignAll(core_.Settings());
    }
    auto join = [](std::string a, const std::string& b) {
        // Parts are joined with CRLF unless the first is empty or already ends in a newline, e.g.
        // "Head" and "Body" give "Head\r\nBody".
        if (!a.empty() && a.back() != '\n') a += "\r\n";
        return a + b;
    };
    page.SetText(
        join(join(settings.WebPageHeader(), settings.WebPageUsage()), settings.WebPageFooter()));

    // The caller's stream key, by IP address; by hardware address once a rule
    // tracked that way needs it.
    std::optional<TStreamAddress> caller_ip;
    try {
        TStreamAddress address;
        // A remote address that does not parse leaves caller_ip empty, so no tracked rule shows a
        // stream.
        address.ip_addr = TIPAddr::Parse(request.remote_ip);
        caller_ip = address;
    } catch (const std::exception&) {
        // No address: the caller has no stream of a tracked rule.
    }

    std::vector<TShownRule> shown;
    std::vector<size_t> by_hw;  // indexes into shown of rules tracked by hardware address
    TCoreRuleList& rules = core_.Rules();
    {
        TLockableGuard guard(rules);
        THoldTimer timer(*this);
        for (const auto& rule : rules) {
            // Every rule the login matches is shown, so several rules sharing a name and password
            // each appear.
            if (!LogsIn(*rule, request)) continue;
            TShownRule& r = shown.emplace_back();
            r.id = rule->ID();
            r.name = rule->Name();
            r.tracking = rule->Tracking();
            r.rate_type = rule->RateType();
            r.quota_id = rule->QuotaID();
            r.rate_in = rule->RateValue().In();
            r.rate_out = rule->RateValue().Out();
            // Untracked rules show all their streams; IP-tracked rules show only the caller's
            // stream, found by key and then checked by type and address, since the key alone is
            // not taken as proof.
            if (r.tracking == TRuleTracking::rtNone) {
                for (const TCoreRuleStreamItem* s : rule->Streams().Values()) r.CopyStream(*s);
            } else if (TracksHWAddr(r.tracking)) {
                // An index, not a pointer: shown may still grow and move its elements.
                by_hw.push_back(shown.size() - 1);
            } else if (caller_ip) {
                const TCoreRuleStreamItem* s = rule->Streams().ItemByKey(caller_ip->Key());
                if (s != nullptr && s->AddrType() == TCommonRuleStreamAddrType::atIPAddr &&
                    TIPAddr::Equals(s->IPAddr(), caller_ip->ip_addr)) {
                    r.CopyStream(*s);
                }
            }
        }
    }
    if (!by_hw.empty() && caller_ip && hw_resolver_) {
        // The neighbour table is read without any lock held.
        if (const std::optional<THWAddr> hw = hw_resolver_(caller_ip->ip_addr)) {
            TStreamAddress address;
            address.type = TCommonRuleStreamAddrType::atHWAddr;
            address.hw_addr = *hw;
            const uint32_t key = address.Key();
            // The lock is taken again, so a rule may have been removed in between; FindByID then
            // gives null and the rule is skipped.
            TLockableGuard guard(rules);
            THoldTimer timer(*this);
            for (const size_t index : by_hw) {
                TShownRule& r = shown[index];
                const TCoreRuleItem* rule = rules.FindByID(r.id);
                if (rule == nullptr) continue;
                const TCoreRuleStreamItem* s = rule->Streams().ItemByKey(key);
                if (s != nullptr && s->AddrType() == TCommonRuleStreamAddrType::atHWAddr &&
                    THWAddr::Equals(s->HWAddr(), *hw)) {
                    r.CopyStream(*s);
                }
            }
        }
    }

    // Today follows the quota engine's current time; it decides the day pending bytes belong to
    // and the week and month windows.
    const TDateTime today = DateOf(core_.QuotaEngine().Current());
    TWebTemplate::TDocument list = TWebTemplate::TDocument::array();
    for (TShownRule& r : shown) {
        // An untracked rule shows its totals even before its first frame.
        if (r.tracking == TRuleTracking::rtNone && r.streams.empty()) r.streams.emplace_back();

        std::optional<TCoreQuotaItem> quota;
        TVolumeThreshold boost;
        TCommonQuotaStreamUsageList quota_usage;
        if (r.rate_type == TRuleRateType::rtQuota) {
            {
                TLockableGuard guard(core_.Quotas());
                const TCoreQuotaItem* live = core_.Quotas().ItemByID(r.quota_id);
                quota.emplace();
                // Copied under the quota list lock so formatting later does not hold it;
                // SetSettings points the copy at the local settings snapshot, which lives until
                // this function returns.
                managed_list::CopyPublishedProperties(*live, *quota);
                quota->SetSettings(&settings);
            }
            // The period volumes as the quota pass counts them; it takes the
            // rule list in its own short turns.
            core_.QuotaEngine().EvaluateRule(r.id, quota_usage, false);
            TLockableGuard guard(core_.QuotaBoosts());
            // No boost list for this rule and quota leaves boost at its default.
            if (const TQuotaBoostList* boosts = core_.QuotaBoosts().Find({r.id, r.quota_id})) {
                boost = boosts->Total();
            }
        }
        // Per-day rows appear for rules without a quota and for quotas not counted per hour or per
        // minute, such as daily, weekly and monthly ones.
        const bool per_day = !quota || (quota->Period() != TQuotaPeriod::qpPerHour &&
                                        quota->Period() != TQuotaPeriod::qpPerMin);
        // Keeps every day without a quota; with one, only today for a daily quota, days inside the
        // window around today for a weekly or monthly quota, and every day for other periods.
        auto in_period = [&](TDateTime day) {
            if (!quota) return true;
            switch (quota->Period()) {
                case TQuotaPeriod::qpPerDay:
                    return day == today;
                case TQuotaPeriod::qpPerWeek: {
                    const TQuotaWindow w = quota->WeekWindow(today);
                    return day >= w.first && day <= w.last;
                }
                case TQuotaPeriod::qpPerMonth: {
                    const TQuotaWindow w = quota->MonthWindow(today);
                    return day >= w.first && day <= w.last;
                }
                default:
                    return true;
            }
        };

        for (const TShownRule::TStream& s : r.streams) {
            TWebTemplate::TDocument item = TWebTemplate::TDocument::object();
            item["name"] =
                r.tracking == TRuleTracking::rtNone ? r.name : r.name + " [" + s.address + "]";
            // A quota rule shows each stream's own rate, any other rule the rule's rate.
            item["rate"] = r.rate_type == TRuleRateType::rtQuota
                               ? settings.FormatRate(s.rate_in, s.rate_out)
                               : settings.FormatRate(r.rate_in, r.rate_out);
            uint64_t recv = s.recv;
            uint64_t send = s.send;
            if (quota) {
                // A stream without a row yet has only what it counted since.
                double used = 0;
                // With a quota, totals come from the quota pass's row for the stream with the same
                // ID; pending bytes are the fallback, and a stream with ID 0 never matches, so its
                // used stays 0.
                recv = s.pending_recv;
                send = s.pending_send;
                for (const auto& u : quota_usage) {
                    if (s.id != 0 && u->ID() == s.id) {
                        recv = u->RecvBytes();
                        send = u->SendBytes();
                        used = u->UsedValue();
                        break;
                    }
                }
                item["quota"] = {
                    {"name", quota->Name()},
                    {"type", BoostedText(*quota, boost)},
                    {"expire", ResetText(*quota)},
                    {"used", std::to_string(QuotaUsagePercent(used)) + "%"},
                };
            }
            item["recv"] = settings.FormatSize(recv);
            item["send"] = settings.FormatSize(send);
            item["total"] = settings.FormatSize(recv + send);
            if (per_day) {
                TCoreUsageUngroupedList days;
                // A stream with no row has no stored days, so only its pending bytes can give a
                // row.
                if (s.id != 0) {
                    TUsageFilter filter;
                    filter.rule_id = r.id;
                    filter.stream_id = s.id;
                    days.Fill(core_.DB(), filter);
                }
                // Bytes counted since the last booking belong to today.
                bool today_seen = false;
                TWebTemplate::TDocument rows = TWebTemplate::TDocument::array();
                auto add_row = [&](TDateTime day, uint64_t day_recv, uint64_t day_send) {
                    if (!in_period(day)) return;
                    rows.push_back({{"date", settings.FormatDate(day)},
                                    {"recv", settings.FormatSize(day_recv)},
                                    {"send", settings.FormatSize(day_send)},
                                    {"total", settings.FormatSize(day_recv + day_send)}});
                };
                for (const auto& day : days) {
                    uint64_t day_recv = day->RecvBytes();
                    uint64_t day_send = day->SendBytes();
                    // E.g. a stored today of 100 received bytes and 20 pending shows 120.
                    if (day->Day() == today) {
                        today_seen = true;
                        day_recv += s.pending_recv;
                        day_send += s.pending_send;
                    }
                    add_row(day->Day(), day_recv, day_send);
                }
                // Without a stored row for today, pending bytes make a row of their own; with
                // nothing pending no row is added.
                if (!today_seen && (s.pending_recv != 0 || s.pending_send != 0)) {
                    add_row(today, s.pending_recv, s.pending_send);
                }
                item["perday"] = std::move(rows);
            }
            list.push_back(std::move(item));
        }
    }
    // Every stream of every shown rule is one entry of the "rule" array.
    page.Data()["rule"] = std::move(list);
}

}  // namespace qb
