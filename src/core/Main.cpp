/*
 * Builds the core's objects in dependency order (database, logger, timer, settings), wires the
 * timer's failures and the settings' messages into the logger, and registers the periodic jobs
 * before the first load and maintenance. Shutdown removes those jobs and stops the timer before
 * freeing anything they reach, then frees the rest with the database last. It runs from the
 * destructor and from a failed constructor.
 */
#include "core/Main.h"

#include <cstdio>

#include "common/TextUtil.h"
#include "core/DB.h"
#include "core/Settings.h"
#include "core/Timer.h"

namespace qb {

TCoreMain::TCoreMain(TOptions options) : options_(std::move(options)) {
    // A constructor that throws never runs the destructor, so the catch below frees what was built
    // before rethrowing.
    try {
        db_ = std::make_unique<TCoreDB>(options_.data_dir);
        logger_ = std::make_unique<TCoreLogger>(*db_, options_.exit_handler);
        if (!options_.pending_error.empty()) logger_->Error(options_.pending_error);

        timer_ = std::make_unique<TCoreTimer>(
            [this](const std::string& who, const std::string& message) {
                logger_->Critical(who + ": " + message);
            });
        timer_->Add(1, &TCoreMain::PollDatabaseChanges, this);
        timer_->Add(1, &TCoreLogger::Flush, logger_.get());

        settings_ = std::make_unique<TCoreSettings>();
        settings_->SetDatabase(db_.get());
        TCoreSettingsHooks hooks;
        hooks.log_info = [this](const std::string& text) { logger_->Info(text); };
        hooks.log_warning = [this](const std::string& text) { logger_->Warning(text); };
        hooks.log_error = [this](const std::string& text) { logger_->Error(text); };
        settings_->SetHooks(std::move(hooks));
        timer_->Add(86400, &TCoreMain::Maintain, this);

        // The first load and maintenance run here, on this thread, before the timer is started.
        LoadSettings();
        Maintain();
        if (options_.start_timer) timer_->Start();

        logger_->Info("Quenbrook version " + GetFileVersionText() + " started");
        started_ = true;
    } catch (const std::exception& e) {
        if (logger_) logger_->Error(e.what());
        Shutdown();
        throw;
    }
}

TCoreMain::~TCoreMain() { Shutdown(); }

void TCoreMain::Shutdown() noexcept {
    try {
        if (logger_) {
            logger_->Info("Quenbrook version " + GetFileVersionText() + " stopped");
        }
        if (timer_) {
            timer_->Remove(&TCoreMain::PollDatabaseChanges);
            timer_->Remove(&TCoreMain::Maintain);
            timer_->Remove(&TCoreLogger::Flush);
            timer_->Stop();
        }
    } catch (const std::exception& e) {
        // The logger may be the part that failed, and nothing may escape a noexcept function.
        std::fprintf(stderr, "qbcore: error while stopping: %s\n", e.what());
    }
    timer_.reset();
    settings_.reset();
    logger_.reset();  // writes what is still queued
    db_.reset();
}

void TCoreMain::LoadSettings() {
    TLockGuard settings_lock(settings_->SettingsLock());
    settings_->Load();
    settings_->Apply();
}

void TCoreMain::Maintain() { settings_->Maintain(); }

void TCoreMain::ReloadConfiguration() {
    LoadSettings();
    Maintain();
    ++reload_count_;
}

// SQLite's data_version changes when another connection commits. Example: the first poll reads 3
// with the last value 0, so nothing reloads; the next reads 3 again; after an outside commit it
// reads 4 and reloads.
void TCoreMain::PollDatabaseChanges() {
    int32_t version = 0;
    {
        TSQLiteLockGuard db_lock(*db_);
        db_->FetchTable("PRAGMA data_version");
        version = std::stoi(db_->GetResultSet(1));
    }
    bool changed = version != last_data_version_ && last_data_version_ != 0;
    last_data_version_ = version;
    if (changed) ReloadConfiguration();
}

}  // namespace qb
