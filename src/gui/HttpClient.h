#pragma once

// The console's one connection to a core: builds a command document from a
// command and named arguments, posts it (Basic authentication as "admin",
// gzip both ways unless the host is "localhost"), and parses the reply.
//
// Blocking by design: the console runs one command at a time on its user
// interface thread, and the connection stays open between commands. No Qt
// here, so the tests and the benchmarks drive it without a window.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/Error.h"
#include "common/Remoting.h"
#include "common/Streaming.h"
#include "common/Tls.h"

using CURL = void;

namespace qb {

// An HTTP status other than 200 (403 for a wrong password).
class EHttpProtocolError : public QbError {
public:
    EHttpProtocolError(long code, const std::string& text) : QbError(text), code_(code) {}
    long Code() const { return code_; }

private:
    long code_;
};

// No exchange took place: host unknown or unreachable, connection refused or
// broken.
class ESocketError : public QbError {
public:
    using QbError::QbError;
};

// The core's TLS certificate is neither signed by a trusted authority for its
// name nor the one trusted for the host by its fingerprint.
class ECertificateNotTrusted : public ESocketError {
public:
    ECertificateNotTrusted(const std::string& text, std::string fingerprint, std::string reason)
        : ESocketError(text), fingerprint_(std::move(fingerprint)), reason_(std::move(reason)) {}
    // "SHA256:" and the digest's bytes in hex, colon-separated.
    const std::string& Fingerprint() const { return fingerprint_; }
    // Why the certificate was refused, lower case ("self-signed certificate").
    const std::string& Reason() const { return reason_; }

private:
    std::string fingerprint_;
    std::string reason_;
};

// An argument of a command. A double under a name beginning with "@" is a date
// (written as the day alone, under the name without "@"); an object is
// serialised into an element of the argument's name, and every later argument
// lands inside that element.
using TCommandArgValue =
    std::variant<int32_t, bool, double, std::string, int64_t, const TRemotable*>;
using TCommandArgs = std::vector<std::pair<std::string, TCommandArgValue>>;

class TGUIHttpClient {
public:
    static constexpr uint16_t kDefaultPort = 8701;
    // Replies are gunzipped up to this size; a database backup is the largest.
    static constexpr size_t kMaxReplySize = size_t{1} << 31;

    TGUIHttpClient();
    ~TGUIHttpClient();
    TGUIHttpClient(const TGUIHttpClient&) = delete;
    TGUIHttpClient& operator=(const TGUIHttpClient&) = delete;

    // As the user typed it: a name, an IPv4 or IPv6 address, each with an
    // optional ":port" (an IPv6 address with a port in brackets), and
    // "https://" before it for a core that speaks TLS.
    const std::string& Host() const { return host_; }
    void SetHost(std::string host) { host_ = std::move(host); }
    const std::string& Password() const { return password_; }
    void SetPassword(std::string password) { password_ = std::move(password); }

    // TLS: the fingerprint of a certificate trusted whatever its chain and
    // names (empty: none), and the PEM authorities trusted instead of the
    // system's (empty: the system's).
    void SetTrustedFingerprint(std::string fingerprint) {
        trusted_fingerprint_ = std::move(fingerprint);
    }
    void SetCaFile(std::string file) { ca_file_ = std::move(file); }

    // Sends one command and returns the reply reader at the reply's root. The
    // reader stays valid until the next Execute. A reply with success 0
    // raises ESoftException with the core's message.
    TCMDReader& Execute(TXMLCommand command, const TCommandArgs& args = {});

    // Whether the connection to the core is open now (the core closes idle
    // connections; the next command opens a new one).
    bool Connected();
    // false closes the connection; the next command opens it again.
    void SetConnected(bool value);

    // The host is "localhost" (any case): no compression.
    bool IsLocalHost() const;

    // http://host:port/ for a host text (IPv6 in brackets, 8701 unless the
    // text ends in a port); https:// when the text begins so.
    static std::string UrlFor(std::string_view host);
    // "host:port" of a host text as UrlFor completes it: what a trusted
    // fingerprint is remembered for.
    static std::string HostPortFor(std::string_view host);

    // Called with true before and false after a request to a remote host
    // (the window shows the busy cursor meanwhile).
    void SetOnBusy(std::function<void(bool)> on_busy) { on_busy_ = std::move(on_busy); }

    // The request body of the last Execute (tests).
    const std::string& RequestBody() const { return request_; }
    // Header lines sent with the last request (tests).
    const std::vector<std::string>& LastRequestHeaders() const { return last_headers_; }

private:
    void BuildRequest(TXMLCommand command, const TCommandArgs& args);
    void Send();
    void Reopen();

    CURL* curl_ = nullptr;
    std::string request_;
    std::string reply_;
    TCMDReader reader_{reply_};
    TCMDWriter writer_{request_};
    std::string host_;
    std::string password_;
    std::string trusted_fingerprint_;
    std::string ca_file_;
    TTlsPeerCheck tls_check_;
    std::function<void(bool)> on_busy_;
    std::vector<std::string> last_headers_;
};

}  // namespace qb
