#pragma once

// The core's live settings: loaded from and saved to the CONFIG table, applied
// to the LAN filter, the user web pages and the mailer, and the daily
// retention maintenance of the database.
//
// Lock order: the settings lock, then the rule-list lock or a list lock, then
// the database lock. Load, Save, Apply and Maintain take the settings lock
// themselves (it is re-entrant, so callers may hold it already).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/Lock.h"
#include "common/Settings.h"
#include "common/ThreadAnnotations.h"

namespace qb {

class TCoreDB;
class TSQLiteDBEx;

// What Apply needs from the user web-page server.
class TWebInfoControl {
public:
    virtual ~TWebInfoControl() = default;
    virtual bool Active() const = 0;
    virtual uint16_t Port() const = 0;
    virtual void SetPort(uint16_t port) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// The parts of the core the settings reach. Each hook is optional: an empty
// one is skipped, so the settings work before (and without) the rule list,
// the packet driver or the mailer. Hooks must not take the settings lock on
// another thread, and must respect the lock order above.
struct TCoreSettingsHooks {
    // The event log. Messages never contain a password.
    std::function<void(const std::string&)> log_info;
    std::function<void(const std::string&)> log_warning;
    std::function<void(const std::string&)> log_error;

    // --- Apply ---
    // Installs the static LAN filter (both directions pass, source and
    // destination inside one range); throws on failure.
    std::function<void(const TFilterList&)> set_lan_filter;
    // Removes it; throws on failure.
    std::function<void()> reset_lan_filter;
    // The user web-page server (not owned).
    TWebInfoControl* web_info = nullptr;
    // Hands the mail settings to the mailer.
    std::function<void(const TEmailSettings&)> set_mail_settings;

    // --- Maintain ---
    // Take and release the rule-list lock. Maintain holds it from before the
    // usage flush until the streams are reloaded, so no counted byte and no
    // new stream falls between the purge and the reload.
    std::function<void()> lock_rules;
    std::function<void()> unlock_rules;
    // Books the counters of every stream into the usage tables (rule lock held).
    std::function<void()> flush_usage;
    // Removes the entries of groups with Cleanup set that no stream uses any
    // more (take the group lock, then CleanupGroupEntries per group, reload
    // the groups when something went); returns the number of entries deleted.
    std::function<int()> cleanup_groups;
    // After usage rows went (rule lock held): refresh the rules' stream lists
    // from the database, then reload the quota boosts.
    std::function<void()> reload_streams;
    std::function<void()> reload_quota_boosts;
    // After anything went, with the settings lock released: recompute the quota
    // usage of all rules.
    std::function<void()> recalc_quota_usage;

    // --- UpdateDetectionSet ---
    // OR of DPIMask and the wide throttle's DPIMask over the enabled rules;
    // takes the rule-list lock itself.
    std::function<uint32_t()> enabled_rules_dpi_mask;
    // Union of the protocol sets of the detection groups whose bits are in mask.
    std::function<TDPIProtocolSet(uint32_t mask)> group_protocols;
};

class TCoreSettings : public TCommonSettings {
public:
    // Key of LAN filter range i: this prefix and i in decimal.
    static constexpr const char* kFilterItemPrefix = "filter.item.";

    TCoreSettings();
    ~TCoreSettings() override;

    // The database is not owned and must outlive the settings' use of it.
    void SetDatabase(TCoreDB* db);
    void SetHooks(TCoreSettingsHooks hooks);

    void Lock() ACQUIRE(lock_) { lock_.Lock(); }
    void Unlock() RELEASE(lock_) { lock_.Unlock(); }
    TRecursiveLock& SettingsLock() RETURN_CAPABILITY(lock_) { return lock_; }

    // Reads every key (a missing row or NULL gives the default; a stored value
    // of the wrong kind or out of range gives the default too), then Apply.
    // Database errors raise ESQLiteException.
    void Load();
    // Writes every key in one transaction, then Apply. Rows "filter.item.N"
    // beyond the new count stay in the table and are never read.
    void Save();
    // LAN filter, web pages, mail. Failures are logged, never raised.
    void Apply();
    // Deletes usage, stream, quota-boost and event rows past the retention
    // cut-off (see RetentionCutOff) and returns how many rows went (group
    // entries not counted). Uses the clock of SetClock for "now".
    int Maintain();
    // Recomputes the active detection set; true when it changed.
    bool UpdateDetectionSet();
    // A copy of the active detection set; readable from any thread without
    // the settings lock.
    TDPIProtocolSet ActiveDetectionSet() const;

    std::string VersionString() const override;
    std::string RunTimeDBPath() const override;
    uint64_t RunTimeDBSize() const override;

    // The built-in web texts, defaults of the three "webpage." keys.
    static const std::string& DefaultWebPageHeader();
    static const std::string& DefaultWebPageFooter();
    static const std::string& DefaultWebPageUsage();

    // First day whose rows are kept: today 0:00 minus a week, 1, 3, 6 or 12
    // months (the day clamped to the shorter month), or 1 day; 0 for
    // krIndefinitely.
    static TDateTime RetentionCutOff(TDBKeepRecords keep, TDateTime now);

    // Deletes the single-address entries of one group that no stream of the
    // same address kind uses; returns the number deleted. Takes the database
    // lock; the caller holds the group lock.
    static int CleanupGroupEntries(TSQLiteDBEx& db, uint32_t group_id);

private:
    void Log(const std::function<void(const std::string&)>& sink, const std::string& text) const;
    TCoreDB& Database() const;

    TRecursiveLock lock_;
    TCoreDB* db_ = nullptr;
    TCoreSettingsHooks hooks_;

    mutable TRecursiveLock detection_lock_;  // leaf lock: guards only the set below
    TDPIProtocolSet active_detection_set_ GUARDED_BY(detection_lock_);
};

}  // namespace qb
