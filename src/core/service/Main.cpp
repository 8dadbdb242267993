/*
 * Builds, runs and tears down the whole shaping core: the constructor creates each part after the
 * parts it uses, registers periodic jobs on the timer, opens the packet driver, loads the
 * configuration, and only then starts the servers and the worker and capture threads. Shutdown
 * undoes this roughly in reverse, stopping threads and jobs before the objects they point into are
 * destroyed, and books the last usage while the rule list still exists. The configuration is
 * reloaded in the start-up order whenever another database connection commits a change.
 */
#include "core/service/Main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#ifdef QB_LOCK_TIMING
#include <dlfcn.h>
#endif

#include "common/DateTime.h"
#include "common/TextUtil.h"
#include "common/Tls.h"
#include "core/engine/Bridges.h"
#include "core/policy/DNS.h"
#include "core/policy/Groups.h"
#include "core/policy/HostNames.h"
#include "core/policy/Mappings.h"
#include "core/policy/Notifications.h"
#include "core/policy/Process.h"
#include "core/policy/QuotaEngine.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/policy/Schedules.h"
#include "core/policy/Shaping.h"
#include "core/policy/Translations.h"
#include "core/service/CommandServer.h"
#include "core/service/Detection.h"
#include "core/service/Mailer.h"
#include "core/service/Maintenance.h"
#include "core/service/MappingRedirector.h"
#include "core/service/Metrics.h"
#include "core/service/Timer.h"
#include "core/service/WebFiles.h"
#include "core/service/WebInfo.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {

// The database, the adapter list and the logger come first, so any later failure can be logged. A
// constructor that throws never runs the destructor, so the catch at the end calls Shutdown itself
// and rethrows.
TCoreMain::TCoreMain(TOptions options) : options_(std::move(options)) {
    try {
        db_ = std::make_unique<TCoreDB>(options_.data_dir);
        adapters_ = std::make_unique<TCoreAdapterList>(*db_);
        logger_ = std::make_unique<TCoreLogger>(*db_, options_.exit_handler);
        // An error gathered before the logger existed is logged as soon as it does.
        if (!options_.pending_error.empty()) logger_->Error(options_.pending_error);

        // Errors reported to the timer's callback are logged as critical, prefixed by who reported
        // them.
        timer_ = std::make_unique<TCoreTimer>(
            [this](const std::string& who, const std::string& message) {
                logger_->Critical(who + ": " + message);
            });
        // The first argument of Add is the period in seconds: 1 here, 86400 (a day) for
        // maintenance.
        timer_->Add(1, &TCoreMain::PollDatabaseChanges, this);
        timer_->Add(1, &TCoreLogger::Flush, logger_.get());

        dns_ = std::make_unique<TCoreDNSCache>(*timer_);
        timer_->Add(60, &TCoreDNSCache::Purge, dns_.get());
        // The rule list keeps a pointer to local_addrs_, which is filled only further down, before
        // the driver opens.
        rules_ = std::make_unique<TCoreRuleList>(*db_, *timer_, &local_addrs_);
        rules_->SetDNSCache(dns_.get());
        dpi_ = std::make_unique<TDPIEngine>(*timer_);
        ConnectDetection(*rules_, *dpi_);
        timer_->Add(60, &TDPIEngine::Purge, dpi_.get());
#ifdef QB_LOCK_TIMING
        rules_->SetHoldTiming(true);
#endif
        rules_->SetErrorLog([this](const std::string& message) { logger_->Error(message); });
        rules_->SetWarningLog([this](const std::string& message) { logger_->Warning(message); });
        // The held packets of queued frames the list frees are dropped.
        rules_->SetQueuedFrameSink([this](TQueuedFrame&& queued) {
            if (frame_sender_) {
                frame_sender_->DropFrame(queued.origin.handle, queued.frame);
            } else {
                DropHeldFrame(*driver_, queued.frame);
            }
        });
        timer_->Add(30, &TCoreMain::PurgeRuleCache, this);
        timer_->Add(1, &TCoreMain::CheckUnreadFrames, this);
        timer_->Add(5, &TCoreMain::PurgeRuleConnections, this);
        timer_->Add(30, &TCoreMain::FlushUsage, this);
        timer_->Add(1, &TCoreMain::StoreNewStreams, this);
#ifdef QB_LOCK_TIMING
        timer_->Add(1, &TCoreMain::ReportLockHold, this);
#endif

        web_info_ = std::make_unique<TCoreHttpWebInfo>(*this);
        web_info_->SetErrorLog([this](const std::string& text) { logger_->Error(text); });
        if (options_.tls.Any()) {
            // The zero-filled buffer and the size less one keep the host name terminated even when
            // gethostname truncates it.
            char host[256] = {};
            ::gethostname(host, sizeof(host) - 1);
            // created tells whether LoadTlsFiles had to make a self-signed certificate; the
            // options' web and command flags decide which server uses the pair.
            tls_files_ = LoadTlsFiles(options_.tls, options_.data_dir, host);
            logger_->Info((tls_files_.created ? "Created the self-signed TLS certificate "
                                              : "TLS certificate ") +
                          tls_files_.certificate_file + ", fingerprint " +
                          CertificateFingerprint(tls_files_.certificate_pem));
            if (options_.tls.web) web_info_->SetTls(tls_files_.certificate_pem, tls_files_.key_pem);
        }
        settings_ = std::make_unique<TCoreSettings>();
        settings_->SetDatabase(db_.get());
        TCoreSettingsHooks hooks;
        hooks.log_info = [this](const std::string& text) { logger_->Info(text); };
        hooks.log_warning = [this](const std::string& text) { logger_->Warning(text); };
        hooks.log_error = [this](const std::string& text) { logger_->Error(text); };
        // The mailer is created further down and destroyed before the settings, so the push is
        // skipped while mailer_ is empty.
        hooks.set_mail_settings = [this](const TEmailSettings& email) {
            if (mailer_) mailer_->UpdateSettings(email);
        };
        // The user pages follow every change of the settings.
        hooks.applied = [this](const TCommonSettings& settings) {
            // web_info_ is empty only while the core is being built or torn down.
            if (!web_info_) return;
            FollowWebInfoSettings(*web_info_, settings,
                                  [this](const std::string& text) { logger_->Error(text); });
        };
        settings_->SetHooks(std::move(hooks));
        quotas_ = std::make_unique<TCoreQuotaList>(*db_, settings_.get());
        quota_boosts_ = std::make_unique<TCoreQuotaBoostDict>(*db_);
        notifications_ = std::make_unique<TCoreNotificationList>(*db_);
        mail_queue_ = std::make_unique<TCoreMailQueue>();
        mail_queue_->SetLogs([this](const std::string& text) { logger_->Warning(text); },
                             [this](const std::string& text) { logger_->Error(text); });
        mailer_ = std::make_unique<TCoreMailer>(
            *mail_queue_,
            TCoreMailer::TLogs{[this](const std::string& text) { logger_->Info(text); },
                               [this](const std::string& text) { logger_->Warning(text); },
                               [this](const std::string& text) { logger_->Error(text); }},
            [this](const std::string& who, const std::string& message) {
                CriticalFromThread(who, message);
            });
        // Started at once; its cycles send nothing until mail settings reach it through the
        // set_mail_settings hook, since a new mailer starts disabled.
        mailer_->Start();
        quota_engine_ = std::make_unique<TCoreQuotaEngine>(TCoreQuotaEngine::TParts{
            *settings_, *rules_, *quotas_, *quota_boosts_, *notifications_, *db_, *mail_queue_});
        quota_engine_->SetClock([this] { return settings_->Current(); });
        quota_engine_->SetInfoLog([this](const std::string& text) { logger_->Info(text); });
        // Quotas are evaluated every 30 s, and once more during start-up and at each reload.
        timer_->Add(30, &TCoreMain::EvaluateQuotas, this);
        TCoreMaintenanceHooks maintenance_hooks;
        maintenance_hooks.log_info = [this](const std::string& text) { logger_->Info(text); };
        maintenance_hooks.reload_quota_boosts = [this] { quota_boosts_->LoadBoosts(); };
        maintenance_hooks.recalc_quota_usage = [this] { quota_engine_->EvaluateQuotas(false); };
        maintenance_hooks.cleanup_groups = [this] { return CleanupGroups(); };
        maintenance_ = std::make_unique<TCoreMaintenance>(*settings_, *rules_, *db_,
                                                          std::move(maintenance_hooks));
        // Maintenance runs daily from the timer, once during start-up and at every reload.
        timer_->Add(86400, &TCoreMain::Maintain, this);
        bridges_ = std::make_unique<TCoreBridgeList>(*db_);
        {
            // The thread info pointer is set while the bridge list's lock is held.
            TLockableGuard guard(*bridges_);
            bridges_->SetThreadInfo(&thread_info_);
        }
        groups_ = std::make_unique<TCoreGroupList>(*db_);
        rules_->SetGroups(groups_.get());
        groups_->SetDNSCache(dns_.get());
        timer_->Add(30, &TCoreMain::PurgeGroupCaches, this);
        schedules_ = std::make_unique<TCoreScheduleList>(*db_);
        mappings_ = std::make_unique<TCoreMappingList>(*db_);
        {
            TLockableGuard guard(*mappings_);
            mappings_->SetRedirectorFactory(TCoreHttpMappingRedirector::Factory(
                [this](const std::string& text) { logger_->Error(text); }));
        }
        frame_mapper_ = std::make_unique<TCoreFrameMapper>(*rules_, *mappings_, hw_map_, *timer_);
        timer_->Add(30, &TCoreFrameMapper::PurgeTranslations, frame_mapper_.get());
        web_files_ = std::make_unique<TCoreWebFileList>(*db_);

        {
            // The local addresses are read under their own lock, released before the hardware map
            // is rebuilt, in the same way as AddressesChanged.
            TLockableGuard guard(local_addrs_);
            local_addrs_.GetLocal(true, true);
        }
        hw_map_.Rebuild();
        // Raises EHardException when the driver cannot load; the catch below turns that into a
        // failed start.
        OpenDriver();
        if (const std::string unseen = driver_->UnseenTraffic(); !unseen.empty()) {
            logger_->Warning(unseen);
        }
        // Connections no rule takes bypass the core until the rules change.
        if (options_.hand_back) {
            // The rule list reports each generation to the driver; handed-back traffic is booked
            // every second and once more during Shutdown.
            rules_->SetHandBackHook(
                [this](uint32_t generation) { driver_->SetHandBackGeneration(generation); });
            timer_->Add(1, &TCoreMain::BookHandBack, this);
        }
        // LoadSettings updates shaping only when frame_processor_ exists, which it does not yet,
        // so ApplyShapingSettings runs below once the processor is built.
        LoadSettings();
        LoadQuotaLists();
        LoadRules();
        LoadConfigLists();
        ApplySchedules();
        timer_->Add(30, &TCoreMain::ApplySchedules, this);
        UpdateDetectionSet();
        timer_->Add(1, &TCoreMain::UpdateDetectionSet, this);

        auto critical = [this](const std::string& who, const std::string& message) {
            CriticalFromThread(who, message);
        };
        // The sender needs the open driver; from here on the queued-frame sink drops frames
        // through it.
        frame_sender_ = std::make_unique<TCoreFrameSender>(*driver_, critical);
        frame_sender_->SetBridging(bridges_.get(), &thread_info_);
        frame_processor_ = std::make_unique<TCoreFrameProcessor>(*frame_sender_);
        ApplyShapingSettings();
        frame_processor_->SetDNSCache(dns_.get());
        frame_processor_->SetRules(rules_.get());
        frame_processor_->SetMapper(frame_mapper_.get());
        frame_sender_->SetMapper(frame_mapper_.get());
        // Start raises when the port cannot be bound, which fails the whole start; a failing
        // metrics server only logs, and metrics are served only alongside the command server.
        if (options_.serve_commands) {
            command_server_ = std::make_unique<TCoreHttpCommandServer>(*this);
            command_server_->SetDefaultPort(options_.command_port);
            if (options_.tls.command) {
                command_server_->SetTls(tls_files_.certificate_pem, tls_files_.key_pem);
            }
            command_server_->SetErrorLog([this](const std::string& text) { logger_->Error(text); });
            command_server_->Start();
            logger_->InfoFmt(command_server_->Tls() ? "The command server listens on port %u (TLS)"
                                                    : "The command server listens on port %u",
                             static_cast<unsigned>(command_server_->BoundPort()));
            if (options_.serve_metrics) StartMetricsServer();
        }
        // The dequeue thread and the token timer share new_tokens_added_; the timer's period is
        // kept for TokenTick and the shaping settings.
        dequeue_thread_ = std::make_unique<TDequeueThread>(
            new_tokens_added_, [this] { DequeueRound(); }, critical);
        dequeue_thread_->Start();
        host_names_ = std::make_unique<TCoreHostNameResolver>(*rules_, critical);
        host_names_->Start();
        token_timer_ =
            std::make_unique<THighPerfTimer>([this] { TokenTick(); }, new_tokens_added_, critical);
        token_period_ms_ = token_timer_->Period();
        // Without start_timer neither the token timer nor the job timer runs, and their work
        // happens only when called directly.
        if (options_.start_timer) token_timer_->Start();
        // Created disarmed: it reacts to changes only once the threads run.
        watch_ = std::make_unique<TCoreWatch>(
            *driver_, [this] { AdaptersChanged(); }, [this] { AddressesChanged(); }, critical);
        watch_->Start();

        Maintain();
        // Streams over their quota are slowed before the first frame.
        EvaluateQuotasQuietly();
        RestartAdapterThreads();
        watch_->SetArmed(true);
        // The job timer starts last, so no periodic job runs on a core that is still being built.
        if (options_.start_timer) timer_->Start();

        logger_->Info("Quenbrook version " + GetFileVersionText() + " started");
        // Set only when every step above succeeded.
        started_ = true;
    } catch (const std::exception& e) {
        // logger_ is empty when the database or the logger itself failed.
        if (logger_) logger_->Error(e.what());
        Shutdown();
        throw;
    }
}

TCoreMain::~TCoreMain() { Shutdown(); }

// Every step checks its member first, so it also works on the partly built core the constructor's
// catch hands it. Errors while stopping go to standard error, those of the final flush to the log,
// and none leaves the function.
void TCoreMain::Shutdown() noexcept {
    try {
        if (logger_) {
            logger_->Info("Quenbrook version " + GetFileVersionText() + " stopped");
        }
        // The threads that feed or restart the others stop first, then the servers, then the
        // capture threads.
        token_timer_.reset();
        dequeue_thread_.reset();
        host_names_.reset();
        watch_.reset();
        // Waits for the scrapes and the commands in progress.
        metrics_server_.reset();
        command_server_.reset();
        // Stopped here but destroyed near the end, after the settings whose hook reaches it.
        if (web_info_) web_info_->Stop();
        {
            // Each thread leaves tunnel mode, drops what its senders still
            // hold and logs its adapter's counts.
            TMutexGuard guard(threads_lock_);
            for (auto& thread : capture_threads_) thread->RequestStop();
            capture_threads_.clear();
        }
        // The processor and the sender lose their rule list and mapper pointers before those
        // objects are destroyed below.
        if (frame_processor_) {
            frame_processor_->SetRules(nullptr);
            frame_processor_->SetMapper(nullptr);
        }
        if (frame_sender_) frame_sender_->SetMapper(nullptr);
        // Each job the constructor adds is removed, BookHandBack also when hand-back is off,
        // before the timer stops, so no job runs during the destruction below.
        if (timer_) {
            timer_->Remove(&TCoreMain::PurgeRuleCache);
            timer_->Remove(&TCoreMain::CheckUnreadFrames);
            timer_->Remove(&TCoreMain::PurgeRuleConnections);
            timer_->Remove(&TCoreMain::FlushUsage);
            timer_->Remove(&TCoreMain::BookHandBack);
            timer_->Remove(&TCoreMain::StoreNewStreams);
            timer_->Remove(&TCoreMain::EvaluateQuotas);
#ifdef QB_LOCK_TIMING
            timer_->Remove(&TCoreMain::ReportLockHold);
#endif
            timer_->Remove(&TCoreMain::PollDatabaseChanges);
            timer_->Remove(&TCoreMain::Maintain);
            timer_->Remove(&TCoreMain::ApplySchedules);
            timer_->Remove(&TCoreMain::PurgeGroupCaches);
            timer_->Remove(&TCoreFrameMapper::PurgeTranslations);
            timer_->Remove(&TCoreDNSCache::Purge);
            timer_->Remove(&TDPIEngine::Purge);
            timer_->Remove(&TCoreMain::UpdateDetectionSet);
            timer_->Remove(&TCoreLogger::Flush);
            timer_->Stop();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qbcore: error while stopping: %s\n", e.what());
    }
    // Usage is flushed only while the rule list exists; an error is logged, since the stop has to
    // finish.
    if (rules_) {
        try {
            // Handed-back connections come back, and what they carried is
            // booked with the rest.
            if (options_.hand_back && driver_ && driver_->IsLoaded()) {
                driver_->SettleHandBack();
                BookHandBack();
            }
            FlushUsage();
        } catch (const std::exception& e) {
            if (logger_) logger_->Error(e.what());
        }
    }
    // Queued frames leave through the frame sender's drops.
    maintenance_.reset();
    web_files_.reset();
    frame_mapper_.reset();
    mappings_.reset();
    schedules_.reset();
    // The rule list drops its groups pointer before the group list goes.
    if (rules_) rules_->SetGroups(nullptr);
    groups_.reset();
    bridges_.reset();
    quota_engine_.reset();
    // The timer has stopped: nothing adds mails any more.
    mailer_.reset();
    // The mailer's destructor empties the queue, so the queue goes after it.
    mail_queue_.reset();
    notifications_.reset();
    quota_boosts_.reset();
    quotas_.reset();
    rules_.reset();
    frame_processor_.reset();
    dpi_.reset();
    dns_.reset();
    frame_sender_.reset();
    timer_.reset();
    settings_.reset();
    web_info_.reset();
    // The driver's counters are read while the logger still exists.
    if (driver_) {
        try {
            const TDriverCounters counts = driver_->Counters();
            if (counts.passed_unread != 0 && logger_) {
                logger_->Info(Format(
                    "Frames that passed without reaching the core: %llu, %llu of them too long",
                    static_cast<unsigned long long>(counts.passed_unread),
                    static_cast<unsigned long long>(counts.passed_too_long)));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "qbcore: error while stopping: %s\n", e.what());
        }
    }
    logger_.reset();  // writes what is still queued
    adapters_.reset();
    db_.reset();
    // The driver is closed last, after the database and the logger.
    if (driver_) {
        // Drops whatever is still held and removes what the driver installed.
        if (driver_->IsLoaded()) driver_->Close();
        driver_.reset();
    }
}

// The server is built on a local pointer and kept only when Start succeeded, so metrics_server_
// holds a listening server or nothing.
void TCoreMain::StartMetricsServer() {
    auto server = std::make_unique<TCoreHttpMetricsServer>(*this);
    server->SetDefaultPort(options_.metrics_port);
    server->SetBindAddress(options_.metrics_address);
    server->SetErrorLog([this](const std::string& text) { logger_->Error(text); });
    try {
        server->Start();
    } catch (const std::exception& e) {
        // Shaping goes on without metrics.
        logger_->Error(Format("Metrics are off: %s", e.what()));
        return;
    }
    logger_->InfoFmt("Metrics are served on %s port %u", options_.metrics_address.c_str(),
                     static_cast<unsigned>(server->BoundPort()));
    metrics_server_ = std::move(server);
}

void TCoreMain::OpenDriver() {
    // A factory in the options replaces the real driver.
    driver_ = options_.driver_factory
                  ? options_.driver_factory()
                  : CreatePacketDriver(
                        options_.driver,
                        {.hand_back_mask = options_.hand_back_mask,
                         .queues_per_adapter = options_.queues_per_adapter,
                         .state_dir = options_.data_dir,
                         .warn = [this](const std::string& text) { logger_->Warning(text); }});
    // The driver's own error text, when it has one, is logged before the general exception.
    if (!driver_ || !driver_->Open() || !driver_->IsLoaded()) {
        if (driver_ && !driver_->LastError().empty()) logger_->Error(driver_->LastError());
        throw EHardException("Error loading network driver");
    }
}

std::vector<TCoreThreadAdapter> TCoreMain::RefreshAdapters() {
    // The list is refreshed from the driver under its lock and copied into plain values, so
    // capture threads hold no reference into the list.
    std::vector<TCoreThreadAdapter> adapters;
    TLockableGuard guard(*adapters_);
    adapters_->Refresh(*driver_);
    adapters.reserve(static_cast<size_t>(adapters_->Count()));
    for (const auto& item : *adapters_) {
        adapters.push_back({item->ID(), item->Name(), item->HWAddr(),
                            static_cast<TAdapterHandle>(item->Handle())});
    }
    return adapters;
}

void TCoreMain::AddressesChanged() {
    {
        TLockableGuard guard(local_addrs_);
        local_addrs_.GetLocal(true, true);
    }
    hw_map_.Rebuild();  // takes the map's own lock
}

void TCoreMain::RestartAdapterThreads() {
    // threads_lock_ is held across the stop and the restart, so Traffic and Shutdown see either
    // the old threads or the new ones.
    TMutexGuard guard(threads_lock_);
    // All stop requests first, so the threads wind down together.
    for (auto& thread : capture_threads_) thread->RequestStop();
    capture_threads_.clear();

    // Each thread gets references to the shared driver, sender, processor and restart flag, and
    // callbacks that route its log lines and critical errors to the logger.
    const TCoreThreadContext context{
        *driver_,
        *frame_sender_,
        *frame_processor_,
        adapters_restarting_,
        [this](TLogItemSeverity severity, const std::string& text) {
            LogFromThread(severity, text);
        },
        [this](const std::string& who, const std::string& message) {
            CriticalFromThread(who, message);
        },
    };
    for (TCoreThreadAdapter& adapter : RefreshAdapters()) {
        auto thread = std::make_unique<TCoreThread>(context, std::move(adapter));
        thread->Start();
        capture_threads_.push_back(std::move(thread));
    }
}

void TCoreMain::AdaptersChanged() {
    // The flag is up for the whole restart and comes down on every exit, including a raised
    // exception.
    adapters_restarting_ = true;
    try {
        RestartAdapterThreads();
    } catch (...) {
        adapters_restarting_ = false;
        throw;
    }
    adapters_restarting_ = false;
}

std::vector<TCoreMain::TAdapterTraffic> TCoreMain::Traffic() {
    // Counts are read under threads_lock_, so a restart cannot destroy a thread while it is read.
    TMutexGuard guard(threads_lock_);
    std::vector<TAdapterTraffic> traffic;
    traffic.reserve(capture_threads_.size());
    for (const auto& thread : capture_threads_) {
        traffic.push_back({thread->Adapter(), thread->Counts()});
    }
    return traffic;
}

void TCoreMain::LogFromThread(TLogItemSeverity severity, const std::string& text) {
    // A severity outside these four logs nothing.
    switch (severity) {
        case TLogItemSeverity::isError:
            logger_->Error(text);
            break;
        case TLogItemSeverity::isWarning:
            logger_->Warning(text);
            break;
        case TLogItemSeverity::isInfo:
            logger_->Info(text);
            break;
        case TLogItemSeverity::isCritical:
            logger_->Critical(text);
            break;
    }
}

void TCoreMain::CriticalFromThread(const std::string& who, const std::string& message) {
    logger_->Critical(who + " " + message);
}

void TCoreMain::LoadSettings() {
    // The settings lock is held across loading, applying and the shaping update.
    TLockGuard settings_lock(settings_->SettingsLock());
    settings_->Load();
    settings_->Apply();
    if (frame_processor_) ApplyShapingSettings();
}

void TCoreMain::ApplyShapingSettings() {
    // Lock order: the settings first, then the rule list.
    TLockGuard settings_lock(settings_->SettingsLock());
    TLockableGuard rules_lock(*rules_);
    frame_processor_->AssertRulesHeld(*rules_);
    frame_processor_->SetShapingSettings(
        MakeShapingSettings(*settings_, options_.command_port, token_period_ms_));
    rules_->SetStreamLimits(settings_->MaxStreamsPerRule(), settings_->MaxStreams());
}

void TCoreMain::LoadQuotaLists() {
    {
        // Each list is loaded under its own lock, taken one at a time.
        TLockableGuard guard(*quotas_);
        quotas_->Load();
    }
    quota_boosts_->LoadBoosts();
    TLockableGuard guard(*notifications_);
    notifications_->Load();
}

namespace {

// Runs `job` and adds its duration to `histogram`, also when it raises.
template <class F>
void Timed(TDurationHistogram& histogram, F&& job) {
    const auto start = std::chrono::steady_clock::now();
    // The observer's destructor records the time, so a job that raises is measured too while its
    // exception passes on.
    struct TObserve {
        TDurationHistogram& histogram;
        std::chrono::steady_clock::time_point start;
        ~TObserve() {
            histogram.Observe(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    } observe{histogram, start};
    job();
}

}  // namespace

void TCoreMain::EvaluateQuotas() {
    Timed(quota_durations_, [this] { quota_engine_->EvaluateQuotas(true); });
}

void TCoreMain::EvaluateQuotasQuietly() {
    try {
        // Used during start-up and after a reload, where a failed evaluation must not stop the
        // core.
        Timed(quota_durations_, [this] { quota_engine_->EvaluateQuotas(false); });
    } catch (const std::exception& e) {
        // The 30-second job tries again and reports what still fails.
        logger_->Error(e.what());
    }
}

// Both take the rule list lock themselves, and not while they read or write:
// the reload keeps the rules that did not change, with their streams and
// whatever they counted since the flush.
void TCoreMain::LoadRules() {
    try {
        // The usage counted so far is stored before the reload; a failed flush does not hold the
        // reload back.
        rules_->FlushUsage(Now());
    } catch (const std::exception& e) {
        // The bytes stay pending on their streams for the next flush.
        logger_->Error(e.what());
    }
    rules_->Reload();
}

void TCoreMain::LoadConfigLists() {
    {
        // Each list is loaded under its own lock, released before the next, so no two list locks
        // are held together.
        TLockableGuard guard(*bridges_);
        bridges_->LoadAll();
    }
    {
        TLockableGuard guard(*groups_);
        groups_->Load();
    }
    {
        TLockableGuard guard(*schedules_);
        schedules_->LoadAll();
    }
    {
        TLockableGuard guard(*mappings_);
        mappings_->LoadAll();
    }
    TLockableGuard guard(*web_files_);
    web_files_->LoadAll();
}

void TCoreMain::ApplySchedules() {
    // options_.clock, when set, replaces the wall clock.
    const TDateTime now = options_.clock ? options_.clock() : Now();
    // Lock order: the rule list, then the schedules.
    TLockableGuard rules_guard(*rules_);
    TLockableGuard schedules_guard(*schedules_);
    try {
        qb::ApplySchedules(*rules_, *schedules_, now);
    } catch (const std::exception& e) {
        // Not critical for the whole core: the other rules keep running.
        logger_->Error(Format("Schedules were not applied: %s", e.what()));
    }
}

void TCoreMain::PurgeGroupCaches() { groups_->PurgeMatchCaches(timer_->Ticks()); }

// Reached through the maintenance hook: deletes the stored entries of each group whose Cleanup
// answers true, reloads the list only when something was deleted, and returns the count.
int TCoreMain::CleanupGroups() {
    TLockableGuard guard(*groups_);
    int deleted = 0;
    for (const auto& group : *groups_) {
        if (group->Cleanup()) deleted += TCoreMaintenance::CleanupGroupEntries(*db_, group->ID());
    }
    if (deleted > 0) groups_->Load();
    return deleted;
}

// The cache has its own lock, which the purge takes in slices; the rule list
// lock is not needed.
void TCoreMain::PurgeRuleCache() { rules_->PurgeCache(); }

// Takes the rule list lock itself, in turns.
void TCoreMain::PurgeRuleConnections() { rules_->PurgeConnections(); }

// Both take the rule list lock themselves, and not while they write.
void TCoreMain::BookHandBack() {
    std::vector<THandBackUsage> usage = driver_->TakeHandBackUsage();
    if (usage.empty()) return;
    TLockableGuard guard(*rules_);
    for (const THandBackUsage& carried : usage) {
        // A rule deleted meanwhile took its streams along; a changed one
        // keeps its ID and books what went before the change.
        TCoreRuleItem* rule = rules_->FindByID(carried.rule_id);
        if (rule == nullptr) continue;
        const TFrameInfo info = DecodeFrame(carried.head, carried.device_flags);
        TCoreRuleStreamItem* stream = rules_->StreamForFrame(*rule, info);
        if (stream == nullptr) continue;
        // kFrameReceived books the bytes and frames as received; any other flag books them as
        // sent.
        if (carried.device_flags == kFrameReceived) {
            stream->CountRecv(carried.bytes, carried.frames);
        } else {
            stream->CountSend(carried.bytes, carried.frames);
        }
    }
}

void TCoreMain::FlushUsage() {
    Timed(flush_durations_, [this] { rules_->FlushUsage(Now()); });
}

void TCoreMain::StoreNewStreams() { rules_->StoreNewStreams(); }

#ifdef QB_LOCK_TIMING
void TCoreMain::ReportLockHold() {
    const TLockable::THoldStats stats = rules_->TakeHoldStats();
    // The place as an offset into its file, for addr2line.
    Dl_info info{};
    uintptr_t offset = reinterpret_cast<uintptr_t>(stats.run_where);
    // When dladdr fails, the absolute address is printed instead.
    if (stats.run_where != nullptr && dladdr(stats.run_where, &info) != 0) {
        offset -= reinterpret_cast<uintptr_t>(info.dli_fbase);
    }
    std::fprintf(stderr,
                 "qbcore: rule list lock held at most %lld us, running at most %lld us, "
                 "at +0x%lx, in %s\n",
                 static_cast<long long>(stats.longest_us),
                 static_cast<long long>(stats.longest_run_us), static_cast<unsigned long>(offset),
                 stats.run_context != nullptr ? stats.run_context : "-");
    for (const TLockable::TNamedHold& hold : rules_->TakeNamedHolds()) {
        std::fprintf(stderr,
                     "qbcore: rule list lock hold in %s: at most %lld us, running at most %lld "
                     "us\n",
                     hold.context != nullptr ? hold.context : "-",
                     static_cast<long long>(hold.longest_us),
                     static_cast<long long>(hold.longest_run_us));
    }
}
#endif

void TCoreMain::TokenTick() {
    TLockableGuard guard(*rules_);
    // The rules are advanced by one token period, with today's date, under the rule list lock.
    rules_->TokenTick(token_period_ms_, Today());
}

size_t TCoreMain::DequeueRound() {
    TLockableGuard guard(*rules_);
    frame_processor_->AssertRulesHeld(*rules_);
    // Each round gets a wake-up number one higher than the last; the frames it releases are
    // forwarded through the frame sender with their origin, rule index and rule ID while the rule
    // lock is still held.
    return rules_->DequeueRound(
        frame_processor_->ShapingSettings(), ++dequeue_wake_ups_, [this](TQueuedFrame&& queued) {
            frame_sender_->ForwardFrame(queued.origin, {queued.rule_index, queued.rule_id},
                                        queued.frame);
        });
}

void TCoreMain::Maintain() { maintenance_->Run(); }

void TCoreMain::UpdateDetectionSet() { qb::UpdateDetectionSet(*settings_, *rules_, *dpi_); }

void TCoreMain::CheckUnreadFrames() {
    // The warning appears at most once per process, on the first tick that finds a too-long frame.
    if (unread_frames_warned_) return;
    const uint64_t too_long = driver_->Counters().passed_too_long;
    if (too_long == 0) return;
    unread_frames_warned_ = true;
    logger_->Warning(Format(
        "Frames longer than the packet queue takes pass unshaped and uncounted (%llu so far); "
        "check the adapters' MTU.",
        static_cast<unsigned long long>(too_long)));
}

// Same order as start-up: the settings before the lists and rules that use them, schedules after
// the rules, then maintenance and a quiet quota pass.
void TCoreMain::ReloadConfiguration() {
    LoadSettings();
    LoadQuotaLists();
    LoadRules();
    LoadConfigLists();
    ApplySchedules();
    Maintain();
    EvaluateQuotasQuietly();
    ++reload_count_;
}

// Loads every list into throwaway instances on the given database, as start-up would, so a broken
// entry raises here without touching a running core; the settings are loaded but not applied, and
// the rules run on a manual tick source.
void TCoreMain::CheckConfiguration(TCoreDB& db) {
    TCoreSettings settings;
    settings.SetDatabase(&db);
    settings.Load();
    TCoreQuotaList quotas(db, &settings);
    {
        TLockableGuard guard(quotas);
        quotas.Load();
    }
    TCoreQuotaBoostDict(db).LoadBoosts();
    TCoreNotificationList notifications(db);
    {
        TLockableGuard guard(notifications);
        notifications.Load();
    }
    TCoreGroupList groups(db);
    {
        TLockableGuard guard(groups);
        groups.Load();
    }
    const TManualTickSource ticks;
    TCoreRuleList rules(db, ticks);
    rules.SetGroups(&groups);
    {
        TLockableGuard guard(rules);
        rules.Load();
    }
    TCoreAdapterList adapters(db);
    {
        TLockableGuard guard(adapters);
        adapters.LoadAll();
    }
    TCoreBridgeList bridges(db);
    {
        TLockableGuard guard(bridges);
        bridges.LoadAll();
    }
    TCoreScheduleList schedules(db);
    {
        TLockableGuard guard(schedules);
        schedules.LoadAll();
    }
    TCoreMappingList mappings(db);
    {
        TLockableGuard guard(mappings);
        mappings.LoadAll();
    }
    TCoreWebFileList web_files(db);
    TLockableGuard guard(web_files);
    web_files.LoadAll();
}

void TCoreMain::PollDatabaseChanges() {
    int32_t version = 0;
    {
        TSQLiteLockGuard db_lock(*db_);
        // SQLite's data_version changes when another connection commits, not when this connection
        // writes, so the core's own writes trigger no reload.
        db_->FetchTable("PRAGMA data_version");
        version = std::stoi(db_->GetResultSet(1));
    }
    // The first poll only records the version. Example: last 5, now 6: reload; last 0, now 6: only
    // stored.
    bool changed = version != last_data_version_ && last_data_version_ != 0;
    last_data_version_ = version;
    if (changed) ReloadConfiguration();
}

}  // namespace qb
