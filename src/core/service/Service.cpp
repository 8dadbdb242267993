/*
 * Turns qbcore's command line and configuration file into settings. ParseCommandLine fills
 * TCoreOptions. Each Read* function scans the configuration file for its keys and returns a
 * setting struct holding defaults plus an error text, instead of throwing. ConfigValue rereads the
 * file on every call, while ReadTlsSetting scans the file itself. LoadTlsFiles takes
 * ReadTlsSetting's result and reads the certificate and key, first writing a self-signed pair into
 * the data folder when that is asked for and the files are missing. It then passes the pair to
 * CheckIdentity.
 */
#include "core/service/Service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include "common/Error.h"
#include "common/Tls.h"
#include "core/platform/HandBackControl.h"

namespace qb {
namespace {

std::string Lower(std::string s) {
    // Each byte goes through unsigned char because std::tolower on a negative char is undefined;
    // only ASCII letters change.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Trim(const std::string& s) {
    // Only spaces, tabs, CR and LF are trimmed; an all-blank string gives the empty string.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Strips one of the switch prefixes; returns false when there is none.
bool StripSwitch(const std::string& arg, std::string& name) {
    // "--" is tested first so that "--data-dir" loses two characters, not one. "-" or "--" alone
    // leaves an empty name and returns false, so it then fails as an unknown bare word.
    if (arg.rfind("--", 0) == 0) {
        name = arg.substr(2);
    } else if (!arg.empty() && (arg[0] == '-' || arg[0] == '/')) {
        name = arg.substr(1);
    } else {
        return false;
    }
    return !name.empty();
}

}  // namespace

std::string UsageText() {
    return "Usage: qbcore run [--data-dir DIR] [--config FILE] [--driver nfqueue|memory]\n"
           "       qbcore sinstall | suninstall\n"
           "       qbcore /INSTALL | /UNINSTALL [/SILENT]\n"
           "       qbcore classify [--json] FILE.pcap\n"
           "       qbcore --version\n"
           "Installation options: [--config FILE] [--unit-dir DIR] [--systemctl PATH]\n";
}

TCoreOptions ParseCommandLine(const std::vector<std::string>& args) {
    TCoreOptions opts;
    bool have_mode = false;
    // Repeating the same mode is allowed, but a different second mode throws. Example: "run --run"
    // passes, while "run /install" throws naming "/install".
    auto set_mode = [&](TCoreOptions::TMode mode, const std::string& arg) {
        if (have_mode && opts.mode != mode) {
            throw ESoftException("Conflicting command line arguments: " + arg);
        }
        opts.mode = mode;
        have_mode = true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The capture of classify may be an absolute path, which would read
        // as a "/" switch.
        if (have_mode && opts.mode == TCoreOptions::TMode::Classify && opts.capture_file.empty() &&
            !arg.empty() && arg[0] != '-') {
            opts.capture_file = arg;
            continue;
        }
        std::string name;
        if (!StripSwitch(arg, name)) {
            // The commands may also stand alone, without a switch prefix.
            const std::string word = Lower(arg);
            if (word == "run") {
                set_mode(TCoreOptions::TMode::Run, arg);
            } else if (word == "sinstall") {
                set_mode(TCoreOptions::TMode::SInstall, arg);
            } else if (word == "suninstall") {
                set_mode(TCoreOptions::TMode::SUninstall, arg);
            } else if (word == "classify") {
                set_mode(TCoreOptions::TMode::Classify, arg);
            } else {
                throw ESoftException("Unknown command line argument: " + arg);
            }
            continue;
        }
        std::string value;
        bool has_value = false;
        // The split happens before lowering, so "--CONFIG=/Etc/X" gives key "config" and keeps the
        // value's case.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        std::string key = Lower(name);
        if (key == "data-dir" || key == "config" || key == "driver" || key == "unit-dir" ||
            key == "systemctl") {
            if (!has_value) {
                // Without "=", the next argument is consumed as the value even when it looks like
                // a switch: "--config --run" sets config_file to "--run".
                if (i + 1 >= args.size()) throw ESoftException("Missing value for " + arg);
                value = args[++i];
            }
            // "--config=" reaches here with an empty value and throws.
            if (value.empty()) throw ESoftException("Empty value for " + arg);
            if (key == "data-dir") {
                opts.data_dir = value;
            } else if (key == "config") {
                opts.config_file = value;
            } else if (key == "unit-dir") {
                opts.unit_dir = value;
            } else if (key == "systemctl") {
                opts.systemctl = value;
            } else {
                // Driver names are compared case-sensitively.
                if (value != "nfqueue" && value != "memory") {
                    throw ESoftException("Unknown packet driver: " + value);
                }
                opts.driver = value;
            }
            continue;
        }
        // Flags take no value, so "/silent=1" is rejected.
        if (has_value) throw ESoftException("Unknown command line argument: " + arg);
        if (key == "run") {
            set_mode(TCoreOptions::TMode::Run, arg);
        } else if (key == "sinstall") {
            set_mode(TCoreOptions::TMode::SInstall, arg);
        } else if (key == "suninstall") {
            set_mode(TCoreOptions::TMode::SUninstall, arg);
        } else if (key == "install") {
            set_mode(TCoreOptions::TMode::Install, arg);
        } else if (key == "uninstall") {
            set_mode(TCoreOptions::TMode::Uninstall, arg);
        } else if (key == "silent") {
            // silent and json are flags that may appear in any mode and any position; json is
            // checked against the mode after the loop.
            opts.silent = true;
        } else if (key == "json") {
            opts.json = true;
        } else if (key == "version") {
            set_mode(TCoreOptions::TMode::Version, arg);
        } else if (key == "help" || key == "h" || key == "?") {
            set_mode(TCoreOptions::TMode::Help, arg);
        } else {
            throw ESoftException("Unknown command line argument: " + arg);
        }
    }
    // These checks wait for the end of the loop because the mode and the capture may come in any
    // order.
    if (opts.mode == TCoreOptions::TMode::Classify && opts.capture_file.empty()) {
        throw ESoftException("classify needs a capture file");
    }
    if (opts.json && opts.mode != TCoreOptions::TMode::Classify) {
        throw ESoftException("--json belongs to classify");
    }
    return opts;
}

namespace {

// The value of the last "key=value" line for the key, nullopt without one.
std::optional<std::string> ConfigValue(const std::string& config_file, std::string_view key) {
    // A file that cannot be opened gives nullopt, just like a missing key.
    std::ifstream in(config_file);
    if (!in) return std::nullopt;
    std::string line;
    std::optional<std::string> value;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        // Lines whose first non-blank character is '#' or ';' are comments.
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Keys match exactly and case-sensitively, and the split is at the first '='. So "A = b=c"
        // gives key "A" and value "b=c", and a later line for the same key wins.
        if (Trim(t.substr(0, eq)) == key) value = Trim(t.substr(eq + 1));
    }
    return value;
}

std::optional<uint16_t> PortNumber(const std::string& value) {
    unsigned port = 0;
    // The whole string must be decimal digits: "80x", " 80", "+80", "" and anything past unsigned
    // range all fail. 0 passes here and callers decide about it.
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || ptr != value.data() + value.size() || port > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(port);
}

}  // namespace

THandBackSetting ReadHandBackSetting(const std::string& config_file) {
    THandBackSetting result;
    if (std::optional<std::string> value = ConfigValue(config_file, "HandBack")) {
        const std::string t = Lower(*value);
        // An unknown HandBack value keeps hand-back on and only sets error; only the mask can
        // switch it off with an error.
        if (t == "0" || t == "off" || t == "no" || t == "false") {
            result.on = false;
        } else if (t != "1" && t != "on" && t != "yes" && t != "true") {
            result.error = "HandBack=" + *value + " is neither on nor off; hand-back is on";
        }
    }
    // This is read after HandBack, so a mask error replaces an earlier HandBack error text.
    if (std::optional<std::string> value = ConfigValue(config_file, "HandBackMarkMask")) {
        char* end = nullptr;
        errno = 0;
        // Base 0 accepts "0xFFFF0000", decimal, or octal with a leading 0. "-1" parses to the
        // largest value and then fails the 32-bit bound.
        const unsigned long long mask = std::strtoull(value->c_str(), &end, 0);
        const bool number = !value->empty() && *end == '\0' && errno == 0 && mask <= 0xFFFFFFFFull;
        // LayoutFor giving a zero mask means these bits cannot hold the layout.
        if (!number || THandBackControl::LayoutFor(static_cast<uint32_t>(mask)).mask == 0) {
            result.error = "HandBackMarkMask=" + *value +
                           " cannot hold hand-back's marks (one run of at least 8 bits: a flag, "
                           "4 generation bits and 2 bits per adapter); hand-back is off";
            result.on = false;
        } else {
            result.mask = static_cast<uint32_t>(mask);
        }
    }
    return result;
}

int DefaultQueuesPerAdapter(unsigned cores) {
    // Example: 1 or 2 cores give 1 queue, 4 give 4, and 16 give 8.
    if (cores <= 2) return 1;
    return static_cast<int>(std::min(cores, 8u));
}

TQueuesSetting ReadQueuesPerAdapter(const std::string& config_file, unsigned cores) {
    TQueuesSetting result;
    result.queues = DefaultQueuesPerAdapter(cores);
    const std::optional<std::string> value = ConfigValue(config_file, "QueuesPerAdapter");
    // A missing file, a missing key or an empty value keep the default silently.
    if (!value || value->empty()) return result;
    int queues = 0;
    auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), queues);
    // Trailing text, overflow, 0 and 9 all land here, and the message names the default that
    // stays.
    if (ec != std::errc() || ptr != value->data() + value->size() || queues < 1 || queues > 8) {
        result.error = Format("QueuesPerAdapter=%s is not from 1 to 8; %d queues per adapter",
                              value->c_str(), result.queues);
        return result;
    }
    result.queues = queues;
    return result;
}

TCommandPortSetting ReadCommandPort(const std::string& config_file) {
    TCommandPortSetting result;
    const std::optional<std::string> value = ConfigValue(config_file, "CommandPort");
    // Unlike MetricsPort, an empty "CommandPort=" is not skipped: PortNumber fails on it and sets
    // the error.
    if (!value) return result;
    const std::optional<uint16_t> port = PortNumber(*value);
    // Port 0 is rejected here, though PortNumber allows it.
    if (!port || *port == 0) {
        result.error = "Custom command port value is invalid";
        return result;
    }
    result.port = *port;
    return result;
}

TMetricsSetting ReadMetricsSetting(const std::string& config_file) {
    TMetricsSetting result;
    const std::optional<std::string> port_text = ConfigValue(config_file, "MetricsPort");
    // An empty value leaves metrics off without an error. "MetricsPort=0" passes PortNumber and
    // stores 0, which is the off value too.
    if (!port_text || port_text->empty()) return result;
    const std::optional<uint16_t> port = PortNumber(*port_text);
    if (!port) {
        result.error = "The metrics port \"" + *port_text + "\" is invalid; metrics are off";
        return result;
    }
    // The address is checked only once the port is readable. It must be an IPv4 or IPv6 literal,
    // since host names fail inet_pton; in6_addr is large enough for either result.
    if (const std::optional<std::string> address = ConfigValue(config_file, "MetricsAddress");
        address && !address->empty()) {
        in6_addr scratch{};
        if (inet_pton(AF_INET, address->c_str(), &scratch) != 1 &&
            inet_pton(AF_INET6, address->c_str(), &scratch) != 1) {
            result.error = "The metrics address \"" + *address + "\" is invalid; metrics are off";
            return result;
        }
        result.address = *address;
    }
    result.port = *port;
    return result;
}

namespace {

// yes/no and friends; false when the text is none of them.
bool ParseSwitch(const std::string& text, bool& value) {
    // On failure `value` keeps what it held before.
    const std::string t = Lower(text);
    if (t == "yes" || t == "on" || t == "true" || t == "1") {
        value = true;
    } else if (t == "no" || t == "off" || t == "false" || t == "0") {
        value = false;
    } else {
        return false;
    }
    return true;
}

std::string ReadWhole(const std::string& path) {
    // Binary mode keeps the PEM bytes exactly as stored.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw EHardException("Cannot read " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Written beside and renamed into place, so that a crash leaves the old file
// or the new one; created with `mode` from the start.
void WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary name is fixed, so a leftover file from an earlier failed write is truncated
    // and reused.
    const std::string temp = path + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw EHardException("Cannot write " + temp + ": " + std::strerror(errno));
    ::fchmod(fd, mode);  // whatever the umask let through
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues from `done` until all are
    // written.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw EHardException("Cannot write " + temp + ": " + std::strerror(error));
        }
        done += static_cast<size_t>(n);
    }
    // fsync runs before rename so the data is on disk before the name points at it. The
    // short-circuit stops at the first step that fails.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        throw EHardException("Cannot write " + path + ": " + std::strerror(errno));
    }
}

}  // namespace

TTlsSetting ReadTlsSetting(const std::string& config_file) {
    TTlsSetting result;
    // A file that cannot be opened leaves TLS off with no error.
    std::ifstream in(config_file);
    if (!in) return result;
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(t.substr(0, eq));
        const std::string value = Trim(t.substr(eq + 1));
        // Keys are case-sensitive; any other key is ignored.
        bool* flag = key == "CommandTls"      ? &result.command
                     : key == "WebTls"        ? &result.web
                     : key == "TlsSelfSigned" ? &result.self_signed
                                              : nullptr;
        if (flag != nullptr) {
            // A bad switch keeps that flag's earlier value, and only the first bad switch is
            // reported.
            if (!ParseSwitch(value, *flag) && result.error.empty()) {
                result.error = key + "=" + value + " is not yes or no";
            }
        } else if (key == "TlsCertificate") {
            result.certificate_file = value;
        } else if (key == "TlsKey") {
            result.key_file = value;
        }
    }
    // A key without a certificate is not flagged here.
    if (result.error.empty() && !result.certificate_file.empty() && result.key_file.empty()) {
        result.error = "TlsCertificate= needs TlsKey=";
    }
    return result;
}

TTlsFiles LoadTlsFiles(const TTlsSetting& setting, const std::string& data_dir,
                       const std::string& host_name) {
    TTlsFiles files;
    std::string key_file = setting.key_file;
    files.certificate_file = setting.certificate_file;
    // Without a configured certificate, the configured TlsKey is replaced below by the data
    // folder's key.
    if (files.certificate_file.empty()) {
        if (!setting.self_signed) {
            throw EHardException(
                "TLS is on but has no certificate: set TlsCertificate= and TlsKey=, or "
                "TlsSelfSigned=yes");
        }
        files.certificate_file = data_dir + "/tls-certificate.pem";
        key_file = data_dir + "/tls-key.pem";
        // If either file is missing both are made anew, so a lone leftover key or certificate is
        // overwritten.
        if (::access(files.certificate_file.c_str(), F_OK) != 0 ||
            ::access(key_file.c_str(), F_OK) != 0) {
            const TTlsIdentity identity = CreateSelfSignedIdentity(host_name);
            // The key is written with owner-only 0600 and the certificate with 0644.
            WriteFileAtomically(key_file, identity.key_pem, 0600);
            WriteFileAtomically(files.certificate_file, identity.certificate_pem, 0644);
            files.created = true;
        }
    }
    // The pair is read back even when just written, so what gets checked is the text on disk.
    files.certificate_pem = ReadWhole(files.certificate_file);
    files.key_pem = ReadWhole(key_file);
    try {
        // CheckIdentity's soft error is raised as a hard one naming both paths.
        CheckIdentity({files.certificate_pem, files.key_pem});
    } catch (const ESoftException& e) {
        throw EHardException("TLS certificate " + files.certificate_file + " and key " + key_file +
                             ": " + e.what());
    }
    return files;
}

}  // namespace qb
