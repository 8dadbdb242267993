#pragma once

// Installing qbcore as the systemd service "qbservice", and the silent install
// and uninstall modes with their bounded waits.

#include <chrono>
#include <string>

namespace qb {

inline constexpr const char* kServiceUnitName = "qbservice.service";

struct TInstallEnv {
    std::string unit_dir = "/etc/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    std::string config_file = "/etc/quenbrook/qbcore.conf";
    // The installed program, written into the unit; empty: this process's own.
    std::string exe_path;
    // Silent modes: how long the child install/uninstall may take, and how
    // often (once per poll_period) the service state is asked for.
    std::chrono::milliseconds child_wait{30000};
    std::chrono::milliseconds poll_period{1000};
    int state_polls = 30;
};

// The unit file's text for the given program path.
std::string ServiceUnitText(const std::string& exe_path);

// /INSTALL: writes the unit (0644) and a default configuration file when
// there is none, reloads systemd and enables the unit. Returns 0 on success;
// unless silent, failures are printed to standard error.
int InstallService(const TInstallEnv& env, bool silent);
// /UNINSTALL: disables the unit, removes it and reloads systemd. The
// configuration file and the database stay.
int UninstallService(const TInstallEnv& env, bool silent);

// sinstall: when the unit does not exist yet, runs this program with
// "/INSTALL /SILENT" (waiting at most child_wait), then starts the service and
// polls until it is active (at most state_polls times). Does nothing when the
// unit exists. Ignores every failure.
void SilentInstall(const TInstallEnv& env);
// suninstall: when the unit exists, stops the service if it is active
// (polling until it is not, at most state_polls times), then runs this
// program with "/UNINSTALL /SILENT" (waiting at most child_wait). Ignores every
// failure.
void SilentUninstall(const TInstallEnv& env);

}  // namespace qb
