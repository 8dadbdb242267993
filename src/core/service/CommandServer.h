#pragma once

// TCoreHttpCommandServer: the console's endpoint. One command document per
// POST (any path), authenticated as "admin" with the administrator password
// or the limited password; the reply is the payload the command wrote, then
// the envelope with the command's name, the success flag and the message.
//
// A command that fails is answered with success 0 and the error's text; only
// a request document that cannot be read at all (empty, malformed, wrong
// root) gets an HTTP error (500 with the parser's text).
//
// Safe forms kept here:
//   - an empty administrator password is accepted from loopback clients only;
//   - passwords are compared in constant time and never logged;
//   - limited sessions are refused the commands their rights do not cover,
//     and always XmlDBBackup and XmlEmailTest; they get every password masked
//     (settings and rules), and a rule edit that sends the mask back keeps the
//     rule's password;
//   - backup and restore go through a private folder (0700) of temporary files
//     (0600) next to the database, removed in every case; an upload is checked
//     on a read-only connection, upgraded as a scratch copy and only then
//     installed, so a bad upload leaves the live database untouched.
//
// Lock order, outermost first: settings, rule list, other lists, database.
// A restore holds the settings and rule locks across install and reload and
// takes the database lock only inside the install.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/Settings.h"
#include "common/Streaming.h"
#include "core/service/HttpServer.h"

namespace qb {

class TCoreMain;

// Text sent to limited sessions in place of a password, and taken back as
// "unchanged" in a rule edit.
inline constexpr const char* kMaskedSecret = "Object for this action was not found";

// Longest name an item of a configuration list may have.
inline constexpr size_t kMaxItemNameLength = 1024;

// Large replies (10,000 rules make about 18 MB of text and a DOM several
// times that) cost mostly page faults when every big block comes from a
// fresh mapping and goes back to the kernel when freed. This keeps blocks up
// to 32 MiB on the heap and up to 256 MiB of freed heap for the next reply.
// Process-wide; the program calls it once at start.
void TuneAllocatorForLargeReplies();

// What one request document, and all the documents being read at once, may
// cost as parsed nodes. A node takes about 64 bytes however short its text
// ("<a/>" is four bytes), so without a bound a small gzip body could take
// several gigabytes; with it a document takes at most about 256 MiB, and all
// of them together about 512 MiB. A request over either bound is answered
// with HTTP 413 and a sentence, before it is parsed.
inline constexpr size_t kMaxRequestNodes = 4'000'000;
inline constexpr size_t kMaxConcurrentRequestNodes = 8'000'000;
// An upper bound of the nodes and attributes the parser makes of `text`:
// every "<" begins at most one element (or other markup) and one text node
// after it, every "=" at most one attribute.
size_t XMLNodeBound(std::string_view text);

// How a command request ended: answered with success 1 or 0, refused to a
// limited session, or not readable as a command document (HTTP 500).
enum class TCommandOutcome : uint8_t { coOk, coFailed, coRefused, coUnreadable };
inline constexpr size_t kCommandOutcomes = 4;
std::string_view CommandOutcomeName(TCommandOutcome outcome);

// True when a limited session granted `rights` may run the command.
bool LimitedAllows(TXMLCommand command, TLimitedEnabledSet rights);

class TCoreHttpCommandServer : public TCoreHttpServer {
public:
    // The core must outlive the server; the server must be stopped before
    // the core's lists go.
    explicit TCoreHttpCommandServer(TCoreMain& core);
    ~TCoreHttpCommandServer() override;

    // Runs one command document and returns the reply document. Raises
    // (EStreamError or the parser's error) only when the request cannot be
    // read at all, ECoreHttpException 413 when it would take more nodes than
    // the bounds above allow.
    std::string Execute(const std::string& request, bool limited);
    // The same, reading the request in place: its text is changed and serves
    // as the request document's storage (a large upload is not held twice).
    std::string ExecuteInPlace(std::string& request, bool limited);

    // "admin" with the administrator password (an empty one from loopback
    // only), else with the non-empty limited password (a limited session).
    static bool CheckLogin(const TCommonSettings& settings, const std::string& user,
                           const std::string& password, bool loopback, bool& limited);

    // Requests since the server was made, by command and result; unreadable
    // documents count as XmlInvalidCommand. Any thread.
    uint64_t RequestCount(TXMLCommand command, TCommandOutcome outcome) const;

protected:
    void HandlePost(TCoreHttpRequest& request, TCoreHttpResponse& response) override;
    bool AuthenticatePost(const TCoreHttpRequest& request, bool& limited) override;

private:
    void CountRequest(TXMLCommand command, TCommandOutcome outcome);

    TCoreMain& core_;
    std::array<std::array<std::atomic<uint64_t>, kCommandOutcomes>, kXMLCommandCount> requests_{};
    // Nodes of the request documents being read or run now (their bounds).
    std::atomic<size_t> nodes_in_use_{0};
};

}  // namespace qb
