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

// Hand-back from the configuration file: connections that no rule takes
// bypass the core until the rules change. On unless "HandBack=0" (or off, no,
// false); "HandBackMarkMask=" (hex or decimal) names the mark bits it uses,
// one run of at least 8 bits (a flag, 4 generation bits and a pair per
// adapter). A value that cannot be used leaves hand-back off with `error`.
struct THandBackSetting {
    bool on = true;
    uint32_t mask = 0xFFFF0000;
    std::string error;
};
THandBackSetting ReadHandBackSetting(const std::string& config_file);

// "QueuesPerAdapter=" (1 to 8): kernel queues, each with a capture thread of
// its own, per adapter. Without it: 1 on a machine with 2 cores or fewer,
// else the number of cores, at most 8. A value out of range keeps the
// default with `error`.
struct TQueuesSetting {
    int queues = 1;
    std::string error;
};
int DefaultQueuesPerAdapter(unsigned cores);
TQueuesSetting ReadQueuesPerAdapter(const std::string& config_file, unsigned cores);

// TLS of the command port and of the user pages, from the configuration
// file. Both are off unless switched on; one certificate serves both:
//   CommandTls=yes       the command port speaks only TLS
//   WebTls=yes           the user pages speak only TLS
//   TlsCertificate=FILE  PEM certificate (its chain may follow)
//   TlsKey=FILE          PEM key, unlocked
//   TlsSelfSigned=yes    without TlsCertificate: a self-signed certificate
//                        and key made at first start in the data folder
// Switches take yes/no, on/off, true/false, 1/0. A value of another kind
// leaves error set: the core does not start rather than serve in clear.
struct TTlsSetting {
    bool command = false;
    bool web = false;
    std::string certificate_file;
    std::string key_file;
    bool self_signed = false;
    std::string error;
    bool Any() const { return command || web; }
};
TTlsSetting ReadTlsSetting(const std::string& config_file);

// The certificate and key that TLS serves, and where the certificate lives.
struct TTlsFiles {
    std::string certificate_pem;
    std::string key_pem;
    std::string certificate_file;
    bool created = false;  // made just now (TlsSelfSigned, first start)
};
// Reads the configured pair, or with TlsSelfSigned the pair in data_dir
// (tls-certificate.pem, and tls-key.pem readable by its owner only), made
// for host_name when it is not there yet. Raises EHardException naming the
// file or the fault.
TTlsFiles LoadTlsFiles(const TTlsSetting& setting, const std::string& data_dir,
                       const std::string& host_name);

}  // namespace qb
