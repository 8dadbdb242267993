/*
 * Loads the core settings from CONFIG rows (one name and one value text per setting), saves them
 * back and pushes them to the hooks. Load and Save take the settings lock and then the database
 * lock, never the other way round. Load reads every row through one TConfigReader statement,
 * rebuilds the LAN filter list from numbered item rows, and logs bad ranges only after the
 * database lock is released. Save writes every row and filter item in one transaction. Both end
 * with Apply, which hands the filter and mail settings to the hooks. UpdateDetectionSet keeps the
 * active DPI set under its own mutex.
 */
#include "core/store/Settings.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "common/Error.h"
#include "common/TextUtil.h"
#include "core/store/DB.h"
#include "core/store/SQLiteDB.h"

namespace qb {
namespace {

// Every CONFIG value is stored and read as its exact text (core/DB.h binds it
// as a blob so the column's numeric affinity cannot turn "007" into 7).
// Numbers are written and parsed in the C locale.

std::string IntText(int64_t value) {
    // The longest int64 text is 20 characters ("-9223372036854775808"), so 24 bytes always suffice
    // and res.ptr marks the end of the digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::string BoolText(bool value) { return value ? "1" : "0"; }

// Control characters and spaces are trimmed from both ends, then one '+' is dropped, and the
// digits must fill the rest: " +007\n" gives 7, "12a", "++1", "" and a value beyond int64 give
// nullopt.
std::optional<int64_t> ParseInt(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    // std::from_chars accepts a leading '-' but not a '+'.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end-pointer test rejects trailing text that from_chars stopped at, such as "5x".
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Frees the wrapper's one statement when the scope ends, also on error.
class TQueryScope {
public:
    explicit TQueryScope(TSQLiteDB& db) : db_(db) {}
    // A destructor that throws during unwinding would terminate the program, so the error from
    // FreeQuery is dropped.
    ~TQueryScope() {
        try {
            db_.FreeQuery();
        } catch (...) {
            // Finalizing only reports an earlier failure, which is already on its way.
        }
    }
    TQueryScope(const TQueryScope&) = delete;
    TQueryScope& operator=(const TQueryScope&) = delete;

private:
    TSQLiteDB& db_;
};

// Reads CONFIG rows through one prepared statement; the caller holds the
// database lock.
class TConfigReader {
public:
    // REQUIRES makes the thread-safety analysis demand the database lock at construction. The
    // statement is prepared once and rebound for every key. scope_ finalizes it when the reader
    // goes out of scope.
    explicit TConfigReader(TSQLiteDBEx& db) REQUIRES(db) : db_(db), scope_(db) {
        db_.OpenQuery("SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
    }

    // nullopt for a missing row or NULL.
    std::optional<std::string> Text(std::string_view key) {
        db_.BindText(1, key);
        std::optional<std::string> value;
        // Only the first matching row is read. A NULL value leaves the result empty, the same as a
        // missing row.
        if (db_.Next() && !db_.GetFieldIsNull(0)) value = db_.GetFieldAsString(0);
        // Reset lets the next Text call bind the statement again. SQLite refuses to bind a
        // statement that has been stepped and not reset.
        db_.Reset();
        return value;
    }

    // A row holding an empty text returns "", not def.
    std::string TextOr(std::string_view key, std::string def) {
        auto v = Text(key);
        return v ? std::move(*v) : std::move(def);
    }

    // The default also for a value that is no integer or lies outside [lo, hi].
    int64_t IntOr(std::string_view key, int64_t def, int64_t lo, int64_t hi) {
        // Example: "rate.format" stored as "9" with the range 0..4 gives 0. A range check comes
        // before each enum cast in Load.
        auto v = Text(key);
        if (!v) return def;
        auto n = ParseInt(*v);
        if (!n || *n < lo || *n > hi) return def;
        return *n;
    }

    // Any nonzero integer reads true ("2" gives true). A text that is not an integer, such as
    // "yes", gives def.
    bool BoolOr(std::string_view key, bool def) {
        auto v = Text(key);
        if (!v) return def;
        auto n = ParseInt(*v);
        return n ? *n != 0 : def;
    }

private:
    TSQLiteDB& db_;
    TQueryScope scope_;
};

// Used as the upper bound so the later static_cast<int32_t> cannot change a value.
constexpr int64_t kInt32Max = INT32_MAX;
// A larger stored count can only come from a damaged row; it reads as 0.
constexpr int64_t kMaxFilterItems = 65535;

const char* const kCRLF = "\r\n";

// Every line, the last included, ends in CRLF. Example: {"a","b"} gives "a\r\nb\r\n".
std::string Lines(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += kCRLF;
    }
    return out;
}

}  // namespace

// These defaults equal what Load produces from a database without the webpage rows. An empty
// "webinfo.header" gives DefaultWebPageHeader() + "". An empty "webinfo.footer" gives "" + CRLF +
// DefaultWebPageFooter().
TCoreSettings::TCoreSettings() {
    SetWebPageHeader(DefaultWebPageHeader());
    SetWebPageFooter(std::string(kCRLF) + DefaultWebPageFooter());
    SetWebPageUsage(DefaultWebPageUsage());
    for (const auto& range : TFilterList::DefaultRanges()) FilterList().AddUnique(range);
}

TCoreSettings::~TCoreSettings() = default;

// Database() reads db_ without taking lock_, so it relies on its callers holding lock_.
void TCoreSettings::SetDatabase(TCoreDB* db) {
    TLockGuard guard(lock_);
    db_ = db;
}

void TCoreSettings::SetHooks(TCoreSettingsHooks hooks) {
    TLockGuard guard(lock_);
    hooks_ = std::move(hooks);
}

TCoreDB& TCoreSettings::Database() const {
    if (db_ == nullptr) throw EHardException("The settings have no database");
    return *db_;
}

// An empty sink makes logging a no-op.
void TCoreSettings::Log(const std::function<void(const std::string&)>& sink,
                        const std::string& text) const {
    if (sink) sink(text);
}

const std::string& TCoreSettings::DefaultWebPageHeader() {
    // A function-local static is built once, on the first call, and C++ makes that initialization
    // thread-safe.
    static const std::string kText = Lines({
        "<!DOCTYPE html>",
        "<html>",
        "<head>",
        "<meta charset=\"UTF-8\">",
        "<title>Quenbrook</title>",
        "<style>",
        "th { background-color: gold; }",
        "td { background-color: lightyellow; padding: 10px; }",
        "table { border-spacing: 2px; }",
        ".sum { font-weight: bold; }",
        "</style>",
        "</head>",
        "<body>",
        "<!-- Insert your custom header here -->",
    });
    return kText;
}

const std::string& TCoreSettings::DefaultWebPageFooter() {
    static const std::string kText = Lines({
        "<!-- Insert your custom footer here -->",
        "</body>",
        "</html>",
    });
    return kText;
}

const std::string& TCoreSettings::DefaultWebPageUsage() {
    static const std::string kText = Lines({
        "{{#rule}}",
        "<table>",
        "<caption>Usage summary for {{name}}</caption>",
        "<tr>",
        "<th>Current rate</th>",
        "{{#quota}}",
        "<th>Quota name</th>",
        "<th>Quota type</th>",
        "<th>Quota expires</th>",
        "<th>Quota used</th>",
        "{{/quota}}",
        "<th>Received</th>",
        "<th>Sent</th>",
        "<th>Total</th>",
        "</tr>",
        "<tr>",
        "<td>{{rate}}</td>",
        "{{#quota}}",
        "<td>{{name}}</td>",
        "<td>{{type}}</td>",
        "<td>{{expire}}</td>",
        "<td>{{used}}</td>",
        "{{/quota}}",
        "<td>{{recv}}</td>",
        "<td>{{send}}</td>",
        "<td class=\"sum\">{{total}}</td>",
        "</tr>",
        "</table>",
        "<table>",
        "<caption>Usage per day for {{name}}</caption>",
        "<tr>",
        "<th>Date</th>",
        "<th>Received</th>",
        "<th>Sent</th>",
        "<th>Total</th>",
        "</tr>",
        "{{#perday}}",
        "<tr>",
        "<td>{{date}}</td>",
        "<td>{{recv}}</td>",
        "<td>{{send}}</td>",
        "<td class=\"sum\">{{total}}</td>",
        "</tr>",
        "{{/perday}}",
        "</table>",
        "{{/rule}}",
    });
    return kText;
}

void TCoreSettings::Load() {
    TLockGuard settings_guard(lock_);
    // Raises EHardException before anything is read when no database was set.
    TCoreDB& db = Database();
    std::vector<std::string> bad_ranges;
    {
        // The database lock is taken after lock_, the order Save also keeps.
        TSQLiteLockGuard db_guard(db);
        TConfigReader r(db);
        SetRateFormat(static_cast<TValueFormat>(r.IntOr("rate.format", 0, 0, 4)));
        SetSizeFormat(static_cast<TValueFormat>(r.IntOr("size.format", 0, 0, 4)));
        SetRateDisplay(static_cast<TRateDisplay>(r.IntOr("rate.display", 0, 0, 1)));
        SetUserPassword(r.TextOr("user.password", ""));
        SetWeekBeginsOn(static_cast<int>(r.IntOr("dates.week.begins", 1, 1, 7)));
        SetMonthBeginsOn(static_cast<int>(r.IntOr("dates.month.begins", 1, 1, 31)));
        // A stored value outside what the settings accept falls back to the default.
        SetMaxQueueSize(static_cast<int32_t>(
            r.IntOr("queue.maxsize", 500, kMinMaxQueueSize, kMaxMaxQueueSize)));
        SetDontQueueACK(r.BoolOr("queue.dontqueueack", true));
        SetFloodThreshold(static_cast<int32_t>(r.IntOr("flood.threshold", 0, 0, kMaxFloodBytes)));
        SetFloodPadding(static_cast<int32_t>(r.IntOr("flood.padding", 0, 0, kMaxFloodBytes)));
        // SetDPIOffString raises EConvertError for text it cannot parse. The DPI-off set then
        // falls back to empty.
        try {
            SetDPIOffString(r.TextOr("dpi.inactive", ""));
        } catch (const EConvertError&) {
            SetDPIOffSet({});
        }
        SetEnableWebInfo(r.BoolOr("webinfo.enabled", false));
        // The range 0..65535 makes the uint16_t cast exact.
        SetWebInfoPortNo(static_cast<uint16_t>(r.IntOr("webinfo.port", 80, 0, 65535)));
        SetDBKeepRecords(static_cast<TDBKeepRecords>(r.IntOr("db.keeprecords", 3, 0, 6)));

        TEmailSettings& mail = Email();
        mail.SetEnabled(r.BoolOr("email.enabled", false));
        // The three header texts were checked when they were set; a row edited
        // behind our back with control characters falls back to empty.
        auto header_text = [&](std::string_view key, void (TEmailSettings::*set)(std::string)) {
            try {
                (mail.*set)(r.TextOr(key, ""));
            } catch (const ESoftException&) {
                (mail.*set)("");
            }
        };
        header_text("email.server.name", &TEmailSettings::SetServName);
        header_text("email.from.address", &TEmailSettings::SetFromAddr);
        header_text("email.from.name", &TEmailSettings::SetFromName);
        mail.SetAuthType(
            static_cast<TEmailSettings::TAuthType>(r.IntOr("email.auth.type", 0, 0, 2)));
        mail.SetAuthUser(r.TextOr("email.auth.username", ""));
        mail.SetAuthPass(r.TextOr("email.auth.password", ""));
        mail.SetConnType(
            static_cast<TEmailSettings::TConnType>(r.IntOr("email.conn.type", 0, 0, 2)));

        SetRecvLabel(r.TextOr("label.recv", "Received"));
        SetSendLabel(r.TextOr("label.send", "Sent"));
        SetFilterUsed(r.BoolOr("filter.enabled", false));
        // Read here, while the reader is open. It is used below to fetch the items
        // "kFilterItemPrefix + index" for 0..count-1.
        const int64_t filter_count = r.IntOr("filter.count", 0, 0, kMaxFilterItems);

        // Older releases kept the custom parts of the page frame under
        // "webinfo."; a database without the whole texts gets them wrapped
        // around the built-in frame.
        if (auto header = r.Text("webpage.header")) {
            SetWebPageHeader(std::move(*header));
        } else {
            SetWebPageHeader(DefaultWebPageHeader() + r.TextOr("webinfo.header", ""));
        }
        if (auto footer = r.Text("webpage.footer")) {
            SetWebPageFooter(std::move(*footer));
        } else {
            // Example: "webinfo.footer" = "<p>x</p>" gives "<p>x</p>\r\n" followed by the three
            // default footer lines, each ending in CRLF.
            SetWebPageFooter(r.TextOr("webinfo.footer", "") + kCRLF + DefaultWebPageFooter());
        }
        SetWebPageUsage(r.TextOr("webpage.usage", DefaultWebPageUsage()));
        SetLimitedPassword(r.TextOr("limited.password", ""));
        SetLimitedEnabledSet(
            TLimitedEnabledSet(static_cast<uint16_t>(r.IntOr("limited.enabled", 0, 0, 0xFFFF))));
        SetMaxStreamsPerRule(static_cast<int32_t>(
            r.IntOr("streams.maxperrule", kDefaultStreamsPerRuleLimit, 1, kInt32Max)));
        SetMaxStreams(
            static_cast<int32_t>(r.IntOr("streams.maxtotal", kDefaultStreamsLimit, 1, kInt32Max)));
        // Only a stored 1 enables fairness. Any other value reads as 0 and so false.
        SetQueueFairness(r.IntOr("queue.fairness", 0, 0, 1) == 1);
        SetQueueTarget(
            static_cast<int32_t>(r.IntOr("queue.target", kDefaultQueueTarget, 1, kMaxQueueTarget)));

        TFilterList& filters = FilterList();
        // The list is cleared before rebuilding. A count of 0 therefore reloads the default
        // ranges, as the constructor has them.
        filters.Clear();
        if (filter_count > 0) {
            for (int64_t i = 0; i < filter_count; ++i) {
                auto text = r.Text(kFilterItemPrefix + IntText(i));
                // A missing item row is skipped, so a count of 3 with item 1 absent yields two
                // ranges.
                if (!text) continue;
                try {
                    filters.AddUnique(*text);
                } catch (const EConvertError&) {
                    bad_ranges.push_back(*text);
                }
            }
        } else {
            for (const auto& range : TFilterList::DefaultRanges()) filters.AddUnique(range);
        }
    }
    // Logging waits until the database lock is released; that lock is the innermost of the core,
    // and a sink may take other locks.
    for (const auto& range : bad_ranges) {
        Log(hooks_.log_warning,
            Format("Ignored an invalid LAN filter range in the settings (%s)", range.c_str()));
    }
    // Apply takes lock_ again while Load still holds it, so lock_ is taken re-entrantly here.
    Apply();
}

void TCoreSettings::Save() {
    TLockGuard settings_guard(lock_);
    TCoreDB& db = Database();
    const TEmailSettings& mail = Email();
    // Every value is turned into text before the database lock is taken, so the getters run only
    // under lock_.
    const std::pair<const char*, std::string> rows[] = {
        {"rate.format", IntText(static_cast<int>(RateFormat()))},
        {"size.format", IntText(static_cast<int>(SizeFormat()))},
        {"rate.display", IntText(static_cast<int>(RateDisplay()))},
        {"user.password", UserPassword()},
        {"dates.week.begins", IntText(WeekBeginsOn())},
        {"dates.month.begins", IntText(MonthBeginsOn())},
        {"queue.maxsize", IntText(MaxQueueSize())},
        {"queue.dontqueueack", BoolText(DontQueueACK())},
        {"flood.threshold", IntText(FloodThreshold())},
        {"flood.padding", IntText(FloodPadding())},
        {"dpi.inactive", DPIOffString()},
        {"webinfo.enabled", BoolText(EnableWebInfo())},
        {"webinfo.port", IntText(WebInfoPortNo())},
        {"db.keeprecords", IntText(static_cast<int>(DBKeepRecords()))},
        {"email.enabled", BoolText(mail.Enabled())},
        {"email.server.name", mail.ServName()},
        {"email.from.address", mail.FromAddr()},
        {"email.from.name", mail.FromName()},
        {"email.auth.type", IntText(static_cast<int>(mail.AuthType()))},
        {"email.auth.username", mail.AuthUser()},
        {"email.auth.password", mail.AuthPass()},
        {"email.conn.type", IntText(static_cast<int>(mail.ConnType()))},
        {"label.recv", RecvLabel()},
        {"label.send", SendLabel()},
        {"filter.enabled", BoolText(FilterUsed())},
        {"filter.count", IntText(FilterList().Count())},
        {"webpage.header", WebPageHeader()},
        {"webpage.footer", WebPageFooter()},
        {"webpage.usage", WebPageUsage()},
        {"limited.password", LimitedPassword()},
        {"limited.enabled", IntText(LimitedEnabledSet().Bits())},
        {"streams.maxperrule", IntText(MaxStreamsPerRule())},
        {"streams.maxtotal", IntText(MaxStreams())},
        {"queue.fairness", IntText(QueueFairness() ? 1 : 0)},
        {"queue.target", IntText(QueueTarget())},
    };
    {
        TSQLiteLockGuard db_guard(db);
        // Declared after db_guard, so a rollback after an exception still runs under the database
        // lock. Any failing write leaves CONFIG as it was.
        TSQLiteTransaction transaction(db);
        {
            // The inner block finalizes the statement before Commit, and before the rollback when
            // an error unwinds.
            TQueryScope scope(db);
            db.OpenQuery("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)");
            auto write = [&](std::string_view key, std::string_view value) {
                db.BindText(1, key);
                TCoreDB::BindConfigValue(db, 2, value);
                // Exec steps and resets, so the one INSERT OR REPLACE statement serves every row.
                db.Exec();
            };
            for (const auto& [key, value] : rows) write(key, value);
            const TFilterList& filters = FilterList();
            // Items are written as indexes 0..Count-1, matching "filter.count". Rows with higher
            // indexes from a longer earlier list stay in the table, but Load never reads them.
            for (int i = 0; i < filters.Count(); ++i) {
                write(kFilterItemPrefix + IntText(i), filters.Item(i).AsString());
            }
        }
        transaction.Commit();
    }
    Apply();
}

// Each hook is optional. A failing filter or mail hook is logged and does not stop the rest, and
// "applied" runs last.
void TCoreSettings::Apply() {
    TLockGuard settings_guard(lock_);
    if (FilterUsed()) {
        if (hooks_.set_lan_filter) {
            try {
                hooks_.set_lan_filter(FilterList());
            } catch (const std::exception&) {
                Log(hooks_.log_error, "Unable to setup LAN filter");
            }
        }
    } else if (hooks_.reset_lan_filter) {
        try {
            hooks_.reset_lan_filter();
        } catch (const std::exception&) {
            Log(hooks_.log_error, "Unable to remove LAN filter");
        }
    }

    if (hooks_.set_mail_settings) {
        try {
            hooks_.set_mail_settings(Email());
        } catch (const std::exception& e) {
            Log(hooks_.log_error, Format("Mail settings error: %s", e.what()));
        }
    }

    if (hooks_.applied) hooks_.applied(*this);
}

bool TCoreSettings::UpdateDetectionSet() {
    TLockGuard settings_guard(lock_);
    // No mask hook, or a mask of 0, leaves the set empty. Protocols switched off in DPIOffSet are
    // removed in any case.
    const uint32_t mask = hooks_.enabled_rules_dpi_mask ? hooks_.enabled_rules_dpi_mask() : 0;
    TDPIProtocolSet set;
    if (mask != 0 && hooks_.group_protocols) set = hooks_.group_protocols(mask);
    set &= ~DPIOffSet();
    // detection_lock_ guards active_detection_set_ apart from lock_, so ActiveDetectionSet does
    // not need the settings lock.
    TMutexGuard guard(detection_lock_);
    // Returns true only when the set changed. Example: an active set that is not empty, with a
    // mask of 0, becomes empty and returns true.
    if (set == active_detection_set_) return false;
    active_detection_set_ = set;
    return true;
}

TDPIProtocolSet TCoreSettings::ActiveDetectionSet() const {
    TMutexGuard guard(detection_lock_);
    return active_detection_set_;
}

std::string TCoreSettings::VersionString() const { return GetFileVersionText(); }

std::string TCoreSettings::RunTimeDBPath() const {
    // Without a database the base class value is returned.
    if (db_ == nullptr) return TCommonSettings::RunTimeDBPath();
    return db_->FileName();
}

uint64_t TCoreSettings::RunTimeDBSize() const {
    if (db_ == nullptr) return TCommonSettings::RunTimeDBSize();
    TSQLiteLockGuard db_guard(*db_);
    auto pragma = [&](const char* sql) -> int64_t {
        TQueryScope scope(*db_);
        db_->OpenQuery(sql);
        return db_->Next() ? db_->GetFieldAsInt64(0) : 0;
    };
    const int64_t page_size = pragma("PRAGMA page_size");
    const int64_t page_count = pragma("PRAGMA page_count");
    return static_cast<uint64_t>(page_size) * static_cast<uint64_t>(page_count);
}

}  // namespace qb
