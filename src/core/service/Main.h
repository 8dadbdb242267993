#pragma once

// The core's top-level object: creates the global objects in a fixed order,
// keeps the configuration in step with the database, and takes everything
// down in reverse order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "core/base/Types.h"
#include "core/engine/Adapters.h"
#include "core/engine/HWMap.h"
#include "core/engine/Sender.h"
#include "core/engine/Thread.h"
#include "core/engine/ThreadInfo.h"
#include "core/engine/Watch.h"
#include "core/platform/PacketDriver.h"
#include "core/service/Metrics.h"
#include "core/service/Service.h"
#include "core/store/Logger.h"
#include "core/store/Settings.h"

namespace qb {

class TCoreDB;
class TCoreTimer;
class TCoreFrameProcessor;
class TCoreMaintenance;
class TCoreRuleList;
class TCoreDNSCache;
class TDPIEngine;
class TCoreHostNameResolver;
class THighPerfTimer;
class TCoreHttpCommandServer;
class TCoreHttpWebInfo;
class TCoreBridgeList;
class TCoreGroupList;
class TCoreScheduleList;
class TCoreMappingList;
class TCoreFrameMapper;
class TCoreWebFileList;
class TCoreQuotaList;
class TCoreQuotaBoostDict;
class TCoreNotificationList;
class TCoreMailQueue;
class TCoreMailer;
class TCoreQuotaEngine;

class TCoreMain {
public:
    struct TOptions {
        std::string data_dir = "/var/lib/quenbrook";
        uint16_t command_port = kDefaultCommandPort;
        // An error found while reading the configuration file, logged once the
        // logger exists.
        std::string pending_error;
        // Replaces the logger's exit on a critical entry (tests).
        TCoreLogger::TExitHandler exit_handler;
        // Tests drive the periodic jobs themselves.
        bool start_timer = true;
        // Connections no rule takes are handed back to the system until the
        // rules change (TPacketDriver::SetHandBackGeneration).
        bool hand_back = true;
        // The mark bits hand-back uses (HandBackMarkMask=).
        uint32_t hand_back_mask = 0xFFFF0000;
        // Kernel queues and capture threads per adapter (QueuesPerAdapter=).
        int queues_per_adapter = 1;
        // The packet driver backend: "nfqueue" or "memory".
        std::string driver = "nfqueue";
        // When set, makes the driver instead of the backend named above (tests
        // keep a pointer to it). The core opens and closes it like its own.
        std::function<std::unique_ptr<TPacketDriver>()> driver_factory;
        // Serve the console's commands on command_port (0: a port the kernel
        // picks). The program sets it; in-process tests ask for it.
        bool serve_commands = false;
        // Serve the metrics endpoint on metrics_port (0: a port the kernel
        // picks) of the one address metrics_address; with serve_commands only.
        bool serve_metrics = false;
        uint16_t metrics_port = 0;
        std::string metrics_address = "127.0.0.1";
        // TLS of the command port and the user pages (off by default).
        TTlsSetting tls;
        // The local time the schedule job switches rules by (empty: Now).
        std::function<TDateTime()> clock;
    };

    // One capture thread's adapter and its frame counts so far.
    struct TAdapterTraffic {
        TCoreThreadAdapter adapter;
        TFrameCounts counts;
    };

    // The whole start-up. Raises on failure after releasing what it created.
    explicit TCoreMain(TOptions options);
    // The whole shutdown.
    ~TCoreMain();
    TCoreMain(const TCoreMain&) = delete;
    TCoreMain& operator=(const TCoreMain&) = delete;

    // Reloads the settings and the configuration from the database.
    void ReloadConfiguration();
    // Reads the settings and every list ReloadConfiguration loads from db into
    // throwaway objects, through the same loaders; raises what a load raises.
    // For a database about to replace the live one. Takes only db's lock.
    static void CheckConfiguration(TCoreDB& db);
    // Timer job: reloads when another connection changed the database file.
    void PollDatabaseChanges();
    // Timer job: the daily database maintenance.
    void Maintain();
    // Timer job: one warning once frames too long for the driver pass it
    // unshaped and uncounted.
    void CheckUnreadFrames();

    // Timer jobs of the rule list, each under its lock: cache entries unused
    // for 30 s go (every 30 s), expired connections go (every 5 s), the
    // streams' counters are booked to the usage tables (every 30 s and once
    // at shutdown), new streams get their rows (every second). The last two
    // write to the database without holding the lock.
    void PurgeRuleCache();
    void PurgeRuleConnections();
    void FlushUsage();
    void StoreNewStreams();
    // Timer job (every second, with hand-back on): what connections handed
    // back under a rule carried goes onto their streams.
    void BookHandBack();
    // Timer job (every 30 s): every quota rule's streams get their rates,
    // rate changes are logged and their notifications queued.
    void EvaluateQuotas();
#ifdef QB_LOCK_TIMING
    // Lock-timing builds: every second, the rule list lock's longest hold
    // of that second on standard error, with the timer job that held it
    // ("-" outside timer jobs), then the longest hold of each holder's name
    // (a timer job, the rules' reload; "-": unnamed, such as the packet path).
    void ReportLockHold();
#endif

    // The token timer's tick: refills every stream's buckets for one period.
    // The timer sets NewTokensAdded after it.
    void TokenTick();
    // The dequeue thread's round: releases the queued frames the tokens
    // cover, each counted on its stream and forwarded. Returns their number.
    size_t DequeueRound();

    // Switches the scheduled rules by their schedules and dates at the local
    // time of the clock (every 30 s, after loading, after the commands that
    // change rules or schedules). Takes the rule list, then the schedules.
    // A rule naming a missing schedule is logged as an error.
    void ApplySchedules();

    // 30 s: drops the address groups' unused match outcomes.
    void PurgeGroupCaches();
    // The daily cleanup of groups with Cleanup set: their single-address
    // entries that no stream uses go, and the groups are read again when
    // some went. Returns the entries deleted.
    int CleanupGroups();

    // Stops every capture thread and starts one per current adapter.
    void RestartAdapterThreads();
    // The adapter-change reaction: RestartAdapterThreads with failing driver
    // calls of the stopping threads kept out of the log.
    void AdaptersChanged();
    // The address-change reaction: reloads the local addresses and rebuilds
    // the hardware-address map.
    void AddressesChanged();

    // The running capture threads' adapters and counts, in adapter order.
    std::vector<TAdapterTraffic> Traffic();

    TCoreDB& DB() { return *db_; }
    TCoreLogger& Logger() { return *logger_; }
    TCoreTimer& Timer() { return *timer_; }
    TCoreSettings& Settings() { return *settings_; }
    // Take its lock (TLockableGuard) around every use.
    TCoreRuleList& Rules() { return *rules_; }
    // Each has its own lock; the engine takes them in the global order.
    TCoreQuotaList& Quotas() { return *quotas_; }
    TCoreQuotaBoostDict& QuotaBoosts() { return *quota_boosts_; }
    TCoreNotificationList& Notifications() { return *notifications_; }
    TCoreQuotaEngine& QuotaEngine() { return *quota_engine_; }
    // The composed mails until the mailer sends them.
    TCoreMailQueue& MailQueue() { return *mail_queue_; }
    // Delivers them; takes no list lock.
    TCoreMailer& Mailer() { return *mailer_; }
    TCoreDNSCache& DNSCache() { return *dns_; }
    TDPIEngine& DPI() { return *dpi_; }
    // The one-second job: the rules' protocol groups and the switched-off
    // protocols to the detection engine's active set.
    void UpdateDetectionSet();
    int ReloadCount() const { return reload_count_.load(); }
    TPacketDriver& Driver() { return *driver_; }
    TCoreFrameSender& FrameSender() { return *frame_sender_; }
    TCoreFrameProcessor& FrameProcessor() { return *frame_processor_; }
    // Signalled by the token timer after each refill; wakes the dequeue thread.
    TEvent& NewTokensAdded() { return new_tokens_added_; }
    TDequeueThread& DequeueThread() { return *dequeue_thread_; }
    TCoreAdapterList& Adapters() { return *adapters_; }
    // The configuration lists; take each one's lock (after the rule list's,
    // in this order) around every use.
    TCoreBridgeList& Bridges() { return *bridges_; }
    TCoreGroupList& Groups() { return *groups_; }
    TCoreScheduleList& Schedules() { return *schedules_; }
    TCoreMappingList& Mappings() { return *mappings_; }
    // The translations of mapped connections.
    TCoreFrameMapper& FrameMapper() { return *frame_mapper_; }
    TCoreWebFileList& WebFiles() { return *web_files_; }
    TCoreLocalAddrList& LocalAddresses() { return local_addrs_; }
    THWMap& HWMap() { return hw_map_; }
    TCoreWatch& Watch() { return *watch_; }
    // Null unless serve_commands was set.
    TCoreHttpCommandServer* CommandServer() { return command_server_.get(); }
    uint16_t CommandPort() const { return options_.command_port; }
    // Null while metrics are off or their port could not be bound.
    TCoreHttpMetricsServer* MetricsServer() { return metrics_server_.get(); }
    // How long the usage flushes and the quota passes took.
    TDurationHistogram& FlushDurations() { return flush_durations_; }
    TDurationHistogram& QuotaDurations() { return quota_durations_; }
    // The user web pages; the settings start and stop it.
    TCoreHttpWebInfo& WebInfo() { return *web_info_; }

    // Hands the live settings' shaping values to the frame processor and the
    // stream limits to the rules. Takes the settings lock, then the rule list.
    void ApplyShapingSettings();

private:
    void Shutdown() noexcept;
    // Logs an error and leaves metrics off when the port cannot be bound.
    void StartMetricsServer();
    void LoadSettings();
    // Quotas, boosts and notifications, before the rules that name them.
    void LoadQuotaLists();
    // Start-up and reload: rates from the stored usage, without notifications;
    // an error is logged.
    void EvaluateQuotasQuietly();
    // Books what the streams counted, then reads the rules afresh.
    void LoadRules();
    // Reads the other configuration lists afresh, each under its own lock.
    void LoadConfigLists();
    void OpenDriver();
    // Refreshes the adapter list from the driver (and ADAPTER with it); the
    // adapters to capture on, in list order.
    std::vector<TCoreThreadAdapter> RefreshAdapters();
    void LogFromThread(TLogItemSeverity severity, const std::string& text);
    void CriticalFromThread(const std::string& who, const std::string& message);

    TOptions options_;
    // Declared in start-up order.
    // The global lock order, as far as this class takes the locks together:
    // the settings lock, then the rule list, then the other lists, then the
    // database.
    std::unique_ptr<TCoreDB> db_ ACQUIRED_AFTER(adapters_, local_addrs_, hw_map_);
    std::unique_ptr<TCoreAdapterList> adapters_ ACQUIRED_AFTER(rules_);
    std::unique_ptr<TCoreLogger> logger_;
    std::unique_ptr<TCoreSettings> settings_;
    std::unique_ptr<TCoreTimer> timer_;
    // Names learned from traffic; its lock comes after the rule list's and
    // the groups'.
    std::unique_ptr<TCoreDNSCache> dns_;
    std::unique_ptr<TDPIEngine> dpi_;
    std::unique_ptr<TCoreRuleList> rules_ ACQUIRED_AFTER(settings_->SettingsLock());
    std::unique_ptr<TCoreQuotaList> quotas_ ACQUIRED_AFTER(rules_);
    std::unique_ptr<TCoreQuotaBoostDict> quota_boosts_ ACQUIRED_AFTER(quotas_);
    std::unique_ptr<TCoreNotificationList> notifications_ ACQUIRED_AFTER(quota_boosts_);
    std::unique_ptr<TCoreMailQueue> mail_queue_;
    std::unique_ptr<TCoreMailer> mailer_;
    std::unique_ptr<TCoreQuotaEngine> quota_engine_;
    std::unique_ptr<TCoreMaintenance> maintenance_;
    // The capture threads by adapter, which bridged frames cross to.
    TCoreThreadInfoList thread_info_;
    std::unique_ptr<TCoreBridgeList> bridges_ ACQUIRED_AFTER(rules_);
    std::unique_ptr<TCoreGroupList> groups_ ACQUIRED_AFTER(rules_, bridges_);
    std::unique_ptr<TCoreScheduleList> schedules_ ACQUIRED_AFTER(rules_, groups_);
    std::unique_ptr<TCoreMappingList> mappings_ ACQUIRED_AFTER(rules_, schedules_);
    std::unique_ptr<TCoreFrameMapper> frame_mapper_;
    std::unique_ptr<TCoreWebFileList> web_files_ ACQUIRED_AFTER(rules_);
    TCoreLocalAddrList local_addrs_ ACQUIRED_AFTER(rules_);
    THWMap hw_map_ ACQUIRED_AFTER(rules_);
    std::unique_ptr<TPacketDriver> driver_;
    std::unique_ptr<TCoreFrameSender> frame_sender_;
    std::unique_ptr<TCoreFrameProcessor> frame_processor_;
    TEvent new_tokens_added_;  // "NewTokensAdded"
    std::unique_ptr<TDequeueThread> dequeue_thread_;
    std::unique_ptr<TCoreHostNameResolver> host_names_;
    std::unique_ptr<TCoreHttpCommandServer> command_server_;
    TDurationHistogram flush_durations_;
    TDurationHistogram quota_durations_;
    std::unique_ptr<TCoreHttpMetricsServer> metrics_server_;
    // Made before the settings, which start it, and freed after them.
    std::unique_ptr<TCoreHttpWebInfo> web_info_;
    TTlsFiles tls_files_;
    std::unique_ptr<THighPerfTimer> token_timer_;
    uint32_t token_period_ms_ = 0;
    uint64_t dequeue_wake_ups_ GUARDED_BY(rules_) = 0;
    std::unique_ptr<TCoreWatch> watch_;
    // Held while the capture threads are replaced or read.
    TMutex threads_lock_;
    std::vector<std::unique_ptr<TCoreThread>> capture_threads_ GUARDED_BY(threads_lock_);
    std::atomic<bool> adapters_restarting_{false};
    int32_t last_data_version_ = 0;
    std::atomic<int> reload_count_{0};
    bool started_ = false;
    bool unread_frames_warned_ = false;  // timer thread only
};

}  // namespace qb
