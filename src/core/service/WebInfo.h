#pragma once

// The user web pages. End users sign in with a rule's name and the rule's
// user password (Basic authorization, or the "user" and "pass" query
// parameters) and see that rule's rate, quota and usage; other paths serve
// the web files the administrator stored.
//
// TCorePageServer: GET of a stored web file (by name, letter case ignored,
// found in the list only, never on the file system), else of a page path:
// the derived class fills a TWebTemplate, which renders as HTML or, with
// "output=json", as the data document.
//
// TCoreHttpWebInfo: the page server the settings switch on and off. Safe
// forms kept here:
//   - a rule with an empty user password has no page: its name never logs in;
//   - passwords are compared in constant time and never logged;
//   - a tracked rule shows a caller only the stream of the caller's own
//     address (or of the hardware address that address resolves to);
//   - every value in a page is HTML-escaped, the JSON output is proper JSON;
//   - the limits of the HTTP server (login before the body, body and header
//     caps, idle time) are those of the command server.
//
// Locks: the settings lock, the rule list, the quota list and the boosts are
// each taken on their own, only to copy what the page needs. A view holds the
// rule list once for the login and once for the page (once more for rules
// tracked by hardware address, after the neighbour table was read without
// it); a quota rule's period volumes come from the quota engine, which takes
// the list in its own short turns. Stored usage is read without any list
// lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/Types.h"
#include "core/service/HttpServer.h"
#include "core/service/WebTemplate.h"
#include "core/store/Settings.h"

namespace qb {

class TCoreMain;
class TCoreWebFileList;

// The switch and port of the user web-page server.
class TWebInfoControl {
public:
    virtual ~TWebInfoControl() = default;
    virtual bool Active() const = 0;
    virtual uint16_t Port() const = 0;
    virtual void SetPort(uint16_t port) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
};

// Brings the server in line with the settings (EnableWebInfo, WebInfoPortNo),
// restarting it only when either changed. A server that cannot start is
// logged through `log_error` ("Web-info error: ..."), never raised.
void FollowWebInfoSettings(TWebInfoControl& web, const TCommonSettings& settings,
                           const std::function<void(const std::string&)>& log_error);

class TCorePageServer : public TCoreHttpServer {
public:
    TCorePageServer();

protected:
    // The stored web files; alive while the server runs.
    virtual TCoreWebFileList& WebFiles() = 0;
    void HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response) override;
    // True for the path of the page: "/".
    virtual bool IsPagePath(const TCoreHttpRequest& request) const;
    virtual void FillTemplate(const TCoreHttpRequest& request, TWebTemplate& page) = 0;

private:
    // The stored file whose name, after a "/", is the request path (letter
    // case ignored); false when there is none.
    bool ServeWebFile(const TCoreHttpRequest& request, TCoreHttpResponse& response);
};

class TCoreHttpWebInfo : public TCorePageServer, public TWebInfoControl {
public:
    using THWResolver = std::function<std::optional<THWAddr>(const TIPAddr&)>;

    // The core must outlive the server; stop it before the core's lists go.
    explicit TCoreHttpWebInfo(TCoreMain& core);
    ~TCoreHttpWebInfo() override;

    // Server control for FollowWebInfoSettings.
    bool Active() const override { return TCoreHttpServer::Active(); }
    uint16_t Port() const override { return DefaultPort(); }
    void SetPort(uint16_t port) override { SetDefaultPort(port); }
    void Start() override { TCoreHttpServer::Start(); }
    void Stop() override { TCoreHttpServer::Stop(); }

    // How a caller's address becomes a hardware address for rules tracked by
    // hardware address; default: the neighbour table.
    void SetHWResolver(THWResolver resolver) { hw_resolver_ = std::move(resolver); }

    // The longest time one hold of the rule list lock by a page lasted since
    // the previous call, in nanoseconds (benchmarks): in wall-clock time, and
    // the time the page's thread ran during its longest-running hold (on a
    // busy machine the holder may wait for a CPU while it holds the lock).
    int64_t TakeLongestRuleHoldNs() { return longest_rule_hold_ns_.exchange(0); }
    int64_t TakeLongestRuleHoldRunNs() { return longest_rule_hold_run_ns_.exchange(0); }

protected:
    TCoreWebFileList& WebFiles() override;
    bool AuthenticateGet(const TCoreHttpRequest& request, bool& limited) override;
    void FillTemplate(const TCoreHttpRequest& request, TWebTemplate& page) override;

private:
    struct TShownRule;
    class THoldTimer;

    TCoreMain& core_;
    THWResolver hw_resolver_;
    std::atomic<int64_t> longest_rule_hold_ns_{0};
    std::atomic<int64_t> longest_rule_hold_run_ns_{0};
};

}  // namespace qb
