#pragma once

// The core's live settings: loaded from and saved to the CONFIG table and
// applied to the LAN filter and the mailer; whoever else follows them (the
// user web pages) is told after every Apply. The daily
// retention maintenance that reads them is core/service/Maintenance.h.
//
// Lock order: the settings lock, then the rule-list lock or a list lock, then
// the database lock. Load, Save and Apply take the settings lock themselves
// (it is re-entrant, so callers may hold it already).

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
    // Hands the mail settings to the mailer.
    std::function<void(const TEmailSettings&)> set_mail_settings;
    // Told at the end of every Apply (so after Load and Save too), under the
    // settings lock; reads what it follows from the settings. Must not throw.
    std::function<void(const TCommonSettings&)> applied;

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

private:
    void Log(const std::function<void(const std::string&)>& sink, const std::string& text) const;
    TCoreDB& Database() const;

    TRecursiveLock lock_ ACQUIRED_BEFORE(detection_lock_);
    TCoreDB* db_ = nullptr;
    TCoreSettingsHooks hooks_;

    mutable TMutex detection_lock_;  // leaf lock: guards only the set below
    TDPIProtocolSet active_detection_set_ GUARDED_BY(detection_lock_);
};

}  // namespace qb
