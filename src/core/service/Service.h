#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb {

constexpr uint16_t kDefaultCommandPort = 8701;

// What the command line of qbcore asks for.
struct TCoreOptions {
    enum class TMode : uint8_t {
        Run,         // run in the foreground (what the service unit starts)
        SInstall,    // install and start the service, silently, bounded waits
        SUninstall,  // stop and remove the service, silently, bounded waits
        Install,     // /INSTALL: install the service unit
        Uninstall,   // /UNINSTALL: remove the service unit
        Help,
        Version,   // --version: the version text
        Classify,  // classify FILE: what detection makes of a capture
    };
    TMode mode = TMode::Help;
    bool silent = false;
    std::string data_dir = "/var/lib/quenbrook";
    std::string config_file = "/etc/quenbrook/qbcore.conf";
    std::string driver = "nfqueue";
    // Where the service unit goes and which systemctl manages it (packaging
    // and tests).
    std::string unit_dir = "/etc/systemd/system";
    std::string systemctl = "/usr/bin/systemctl";
    // classify: the capture file, and JSON output (--json).
    std::string capture_file;
    bool json = false;
};

// Switches are accepted with "-", "--" or "/" and in any case ("sinstall",
// "-SInstall", "/INSTALL"); "run" may also stand alone. Options take their
// value either as "--data-dir=DIR" or "--data-dir DIR". Throws
// ESoftException naming the offending argument.
TCoreOptions ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

// The command port from the configuration file ("CommandPort=N" lines,
// "#" comments). A missing file or a missing key gives 8701 silently; a value
// that is not a port number gives 8701 and the error text to log once the
// logger exists.
struct TCommandPortSetting {
    uint16_t port = kDefaultCommandPort;
    std::string error;
};
TCommandPortSetting ReadCommandPort(const std::string& config_file);

// The metrics endpoint from the configuration file: "MetricsPort=N" switches
// it on (no key, or 0: off), "MetricsAddress=IP" is the one address it
// listens on (loopback when missing). A port or address that cannot be read
// leaves the endpoint off, with the error text to log.
struct TMetricsSetting {
    uint16_t port = 0;
    std::string address = "127.0.0.1";
    std::string error;
};
TMetricsSetting ReadMetricsSetting(const std::string& config_file);

// "HandBack=1" (or on, yes, true) in the configuration file: connections that
// no rule takes bypass the core until the rules change. Off otherwise.
bool ReadHandBack(const std::string& config_file);

}  // namespace qb
