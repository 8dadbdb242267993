#pragma once

// The command-line client's side of the command protocol: builds a command
// document from an argument document, posts it to a core with Basic
// authentication, and reads the reply. qbctl and the system tests use it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Error.h"

namespace qb {

// Exit codes of qbctl, one per kind of failure.
enum class TCtlResult : int {
    crSuccess = 0,
    crCommandFailed = 1,     // the core answered with success 0
    crUsage = 2,             // bad command line or argument document
    crConnectionFailed = 3,  // no connection, or it broke
    crLoginFailed = 4,       // 401 or 403
    crProtocolError = 5,     // another HTTP status or an unreadable reply
    crNotTrusted = 6,        // the core's TLS certificate is not trusted
};

class ECtlError : public QbError {
public:
    ECtlError(TCtlResult result, const std::string& text) : QbError(text), result_(result) {}
    TCtlResult Result() const { return result_; }

private:
    TCtlResult result_;
};

struct TCtlConnection {
    std::string host = "127.0.0.1";
    uint16_t port = 8701;
    std::string user = "admin";
    std::string password;  // the administrator's or the limited one
    bool gzip_request = false;
    long timeout_s = 600;  // a restore of a large database takes a while
    // https: the certificate must chain to an authority of ca_file (or of
    // the system) and name the host, or have the fingerprint trusted for
    // this call (which is then remembered in known_hosts) or remembered
    // there for host:port before.
    bool tls = false;
    std::string ca_file;
    std::string fingerprint;
    std::string known_hosts;  // empty: DefaultKnownHostsFile()
};

// $XDG_CONFIG_HOME/quenbrook/known_hosts, or ~/.config/quenbrook/known_hosts.
// One line per core: "host:port SHA256:..." ("[v6]:port" for IPv6).
std::string DefaultKnownHostsFile();
// The fingerprint remembered for "host:port", or empty.
std::string KnownFingerprint(const std::string& file, const std::string& host_port);
// Replaces or adds the line of host_port; the file and its folder are made
// when missing, readable by the owner only.
void RememberFingerprint(const std::string& file, const std::string& host_port,
                         const std::string& fingerprint);

struct THttpReply {
    long status = 0;
    std::string body;  // gunzipped when the core compressed it
};

// Posts body to the command port. Raises ECtlError crConnectionFailed when no
// exchange took place; any HTTP status is returned.
THttpReply PostCommand(const TCtlConnection& connection, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

// A request document: the children of the argument document's root (none
// when args is empty or blank), then "command" and "status" (0, empty
// message). The argument document must have the element "root"; a scalar
// argument "name=value" is appended as one more child. Raises ECtlError
// crUsage for an unknown command or a malformed argument document.
std::string BuildRequest(std::string_view command, std::string_view args,
                         const std::vector<std::pair<std::string, std::string>>& scalars = {});

// The reply of a command: the reply document on success; ECtlError with
// crCommandFailed and the core's message when it says success 0,
// crLoginFailed for 401/403, crProtocolError for other statuses or a reply
// that is not a command document.
std::string RunCommand(const TCtlConnection& connection, std::string_view command,
                       std::string_view args,
                       const std::vector<std::pair<std::string, std::string>>& scalars = {});

// The reply's element tree as JSON: an element with children becomes an
// object, a leaf its text; a list element ("items" holding only "item"
// children, or any name minus its last letter) becomes an array; repeated
// names become arrays; an empty "items" is an empty array. Indented by two
// spaces.
std::string ReplyToJson(std::string_view reply);

// The whole program: parses argv (without the program name), runs, prints
// the reply to out and errors to err; returns the exit code.
int RunCtl(const std::vector<std::string>& args, const std::function<std::string()>& read_stdin,
           std::string& out, std::string& err);

std::string CtlUsageText();

}  // namespace qb
