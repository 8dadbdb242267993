#pragma once

// The core's top-level object: creates the global objects in a fixed order,
// keeps the configuration in step with the database, and takes everything
// down in reverse order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Logger.h"
#include "core/Service.h"

namespace qb {

class TCoreDB;
class TCoreTimer;
class TCoreSettings;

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
    };

    // The whole start-up. Raises on failure after releasing what it created.
    explicit TCoreMain(TOptions options);
    // The whole shutdown.
    ~TCoreMain();
    TCoreMain(const TCoreMain&) = delete;
    TCoreMain& operator=(const TCoreMain&) = delete;

    // Reloads the settings and the configuration from the database.
    void ReloadConfiguration();
    // Timer job: reloads when another connection changed the database file.
    void PollDatabaseChanges();
    // Timer job: the daily database maintenance.
    void Maintain();

    TCoreDB& DB() { return *db_; }
    TCoreLogger& Logger() { return *logger_; }
    TCoreTimer& Timer() { return *timer_; }
    TCoreSettings& Settings() { return *settings_; }
    int ReloadCount() const { return reload_count_.load(); }

private:
    void Shutdown() noexcept;
    void LoadSettings();

    TOptions options_;
    // Declared in start-up order.
    std::unique_ptr<TCoreDB> db_;
    std::unique_ptr<TCoreLogger> logger_;
    std::unique_ptr<TCoreSettings> settings_;
    std::unique_ptr<TCoreTimer> timer_;
    int32_t last_data_version_ = 0;
    std::atomic<int> reload_count_{0};
    bool started_ = false;
};

}  // namespace qb
