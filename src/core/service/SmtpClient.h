#pragma once

// The mailer's SMTP client (libcurl): plain, STARTTLS or implicit TLS, with
// or without authentication, server certificates checked, every transfer
// bounded in time. Not thread-safe: one thread uses one client.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Error.h"
#include "common/Settings.h"
#include "common/TextUtil.h"
#include "core/policy/Notifications.h"

namespace qb {

// A delivery that failed. `permanent` is set when the server refused the
// mail itself with a 5xx reply (sender, recipient or content): sending it
// again would fail again. Connection, TLS and login failures are not
// permanent.
class ESmtpError : public ESoftException {
public:
    ESmtpError(const std::string& message, bool permanent)
        : ESoftException(message), permanent_(permanent) {}
    bool Permanent() const { return permanent_; }

private:
    bool permanent_;
};

// A header text as it may travel: unchanged when it is printable ASCII, else
// RFC 2047 encoded words (UTF-8, Base64), each at most 75 characters and never
// splitting a UTF-8 sequence.
std::string EncodeHeaderText(std::string_view text);
// The whole message as it goes after DATA: Date, From, To, Subject,
// Message-ID and MIME headers, then the body with CRLF line ends (7bit when
// it is short-lined ASCII, else Base64).
std::string BuildMailText(const TEmailSettings& settings, const TCoreEmailMessage& message);

class TSmtpClient {
public:
    TSmtpClient();
    ~TSmtpClient();
    TSmtpClient(const TSmtpClient&) = delete;
    TSmtpClient& operator=(const TSmtpClient&) = delete;

    // Takes the settings for the next Send and closes the connection.
    void Configure(const TEmailSettings& settings);
    // Certificates to trust instead of the system's store (tests).
    void SetCAFile(std::string path) { ca_file_ = std::move(path); }
    // Asked now and then during a transfer; true ends it with an error.
    void SetAbortCheck(std::function<bool()> check) { abort_check_ = std::move(check); }
    void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
        connect_timeout_ = connect;
        total_timeout_ = total;
    }

    // Sends one message, connecting first unless the last connection is
    // still open. A message with a control character in its recipients or
    // subject, or without a recipient, is refused (permanent ESmtpError).
    // Errors raise ESmtpError; the connection is then closed.
    void Send(const TCoreEmailMessage& message);
    // Closes the connection (QUIT) if one is open.
    void Disconnect();

private:
    static int Progress(void* self, long long, long long, long long, long long);

    TEmailSettings settings_;
    std::string ca_file_;
    std::function<bool()> abort_check_;
    std::chrono::milliseconds connect_timeout_{15000};
    std::chrono::milliseconds total_timeout_{60000};
    void* curl_ = nullptr;  // CURL*, kept between messages for its connection
};

}  // namespace qb
