#pragma once

// TCoreHttpServer: the core's reusable HTTP server on libmicrohttpd, one thread
// per connection, listening on every local IPv4 and IPv6 address of one port.
// It decides which methods are served, authenticates every request from its
// headers before a byte of the body is read, collects and (for
// "Content-Encoding: gzip") unpacks the body within fixed caps, hands a neutral
// request and response to the derived class, gzips the reply when the client
// lists "gzip" in Accept-Encoding, and turns ECoreHttpException into statuses.
//
// Caps (TLimits, defaults chosen so that a database restore of several
// hundred megabytes still fits):
//   body as sent          512 MiB   (413 before the body is read when
//                                     Content-Length says more; a chunked body
//                                     that grows past it ends the connection)
//   body after gunzip       1 GiB   (a gzip bomb stops there: 500)
//   headers per connection 64 KiB   (the connection's memory pool)
//   open connections           64   (8 of them kept for loopback clients)
//   connections per address    16
//   idle time                  30 s (a half-sent request is dropped after it)
//   time to send a request     30 s (from the connection or the end of the
//                                     previous request until the request is
//                                     admitted; then the connection is closed)
//
// Slow clients cannot hold every slot: a connection whose request has not
// been admitted (its headers arrived and its login, where one is asked,
// passed) is displaced by a newcomer when the caps are reached and it has
// been waiting for more than 2 s (the oldest first); a connection that logged
// in once is never displaced. A newcomer that finds no such connection is
// refused at once.
//
// Messages of the HTTP library itself (a client that went away half-way, a
// refused connection) are caused from outside: the first of a kind is logged,
// the others within the next minute are counted, and once the minute is over
// they are logged as one line with their count.
//
// With a certificate and key set (SetTls), the server speaks only TLS, 1.2 or
// later with the TLS library's secure suites, on its port; the caps above hold
// as they do in clear, and the idle time also bounds a handshake that stalls.
//
// Credentials come from HTTP Basic authorization, or from the "user" and
// "pass" query parameters when no authorization header is sent. Form
// parameters in a POST body are not looked at: the body is read only after
// the login has been accepted. Nothing here logs a password.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/Error.h"
#include "common/Lock.h"
#include "common/ThreadAnnotations.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace qb {

// Ends the request with an HTTP status: 302 sends its text as Location, 401
// as the Basic realm, 403 and 404 (and the caps' 413) as the body; other
// codes send only the status.
class ECoreHttpException : public QbError {
public:
    ECoreHttpException(int status, const std::string& text) : QbError(text), status_(status) {}
    int Status() const { return status_; }

private:
    int status_;
};

struct TCoreHttpRequest {
    std::string uri;        // path and query as sent
    std::string document;   // the path part
    std::string remote_ip;  // the client's address as text (IPv4-mapped shown as IPv4)
    bool remote_loopback = false;
    std::string method;
    std::string body;  // already gunzipped; empty for GET
    std::string user_name;
    std::string password;  // never logged
    bool limited = false;
    std::map<std::string, std::string> params;  // query parameters
};

struct TCoreHttpResponse {
    std::string content_type;  // empty: none set
    std::string body;
};

enum THttpMethod : uint8_t { hmGet = 1, hmPost = 2 };

class TCoreHttpServer {
public:
    struct TLimits {
        uint64_t max_body = 512ull << 20;
        uint64_t max_unpacked_body = 1ull << 30;
        size_t max_header_memory = 64 * 1024;
        unsigned max_connections = 64;
        unsigned max_connections_per_ip = 16;
        unsigned idle_timeout_s = 30;
        unsigned loopback_reserve = 8;
        unsigned request_timeout_s = 30;
        // How long a connection waiting for its request is safe from being
        // displaced, milliseconds.
        unsigned displace_after_ms = 2000;
        // Library messages of one kind within this time are counted, not logged.
        unsigned log_interval_s = 60;
    };

    TCoreHttpServer();
    virtual ~TCoreHttpServer();
    TCoreHttpServer(const TCoreHttpServer&) = delete;
    TCoreHttpServer& operator=(const TCoreHttpServer&) = delete;

    // Set before Start.
    void SetServedMethods(uint8_t methods) { served_ = methods; }
    void SetAuthenticatedMethods(uint8_t methods) { authenticated_ = methods; }
    void SetCompressReplies(bool on) { compress_ = on; }
    void SetKeepAlive(bool on) { keep_alive_ = on; }
    // 0: the kernel picks a free port (BoundPort tells which).
    void SetDefaultPort(uint16_t port) { port_ = port; }
    uint16_t DefaultPort() const { return port_; }
    // An IPv4 or IPv6 address to listen on alone; empty (the default): every
    // address. Start raises EHardException for a text that is no address.
    void SetBindAddress(std::string address) { bind_address_ = std::move(address); }
    void SetLimits(const TLimits& limits) { limits_ = limits; }
    const TLimits& Limits() const { return limits_; }
    // PEM texts of the certificate (its chain may follow) and of its
    // unlocked key: the server speaks TLS. Empty texts: clear HTTP.
    void SetTls(std::string certificate_pem, std::string key_pem) {
        tls_certificate_ = std::move(certificate_pem);
        tls_key_ = std::move(key_pem);
    }
    bool Tls() const { return !tls_certificate_.empty(); }
    // Errors of the HTTP library (sockets, threads), as sentences.
    void SetErrorLog(std::function<void(const std::string&)> log) { error_log_ = std::move(log); }

    // Listens on every IPv6 and IPv4 address of the port (IPv4 only when the
    // machine has no IPv6). Raises EHardException when the port cannot be
    // bound, or TLS is asked for and the library cannot serve it with the
    // certificate and key.
    void Start();
    // Closes the listening socket and every connection, and waits for the
    // connection threads.
    void Stop();
    bool Active() const { return daemon_ != nullptr; }
    uint16_t BoundPort() const { return bound_port_; }

    // Requests that reached a handler since Start.
    uint64_t HandledCount() const { return handled_.load(); }

    // "text/html" and friends by the file name's extension;
    // "application/octet-stream" for the rest.
    static std::string MimeTypeOf(std::string_view file_name);
    [[noreturn]] static void Fail(int status, const std::string& text) {
        throw ECoreHttpException(status, text);
    }

    // True when the comma- or space-separated list holds the item "gzip" (any
    // letter case); "gzip;q=1" is another item.
    static bool AcceptsGzip(std::string_view accept_encoding);
    // Loopback addresses: 127.0.0.0/8, ::1 and their IPv4-mapped forms.
    static bool IsLoopback(std::string_view ip);

protected:
    virtual void HandlePost(TCoreHttpRequest& request, TCoreHttpResponse& response);
    virtual void HandleGet(TCoreHttpRequest& request, TCoreHttpResponse& response);
    // Accept or refuse the credentials; `limited` marks a limited session.
    // Called on the connection's thread before the body is read.
    virtual bool AuthenticatePost(const TCoreHttpRequest& request, bool& limited);
    virtual bool AuthenticateGet(const TCoreHttpRequest& request, bool& limited);

private:
    friend struct THttpServerGlue;
    struct TConnectionState;
    using TClock = std::chrono::steady_clock;
    // A connection as the slot keeping sees it.
    struct TTracked {
        int fd = -1;  // a duplicate of its socket, ours to shut down and close
        std::string ip;
        bool loopback = false;
        bool trusted = false;  // a request of it passed the login
        bool awaiting = true;  // its current request is not admitted yet
        bool displaced = false;
        TClock::time_point since;  // when its current request began
    };
    struct TLogKind {
        TClock::time_point logged;
        uint64_t left_out = 0;
        std::string last;
    };

    // From the library's listening thread: whether a client of `ip` may
    // connect now, displacing a waiting connection if the caps are reached.
    bool AcceptClient(const std::string& ip);
    void Track(MHD_Connection* connection, bool started);
    // The connection's current request was admitted (trusted: after a login),
    // or it ended and the next one begins.
    void MarkAdmitted(MHD_Connection* connection, bool trusted);
    void MarkRequestEnded(MHD_Connection* connection);
    // The oldest waiting connection, of `ip` when not empty, that has waited
    // at least `waited`; or none.
    TTracked* OldestWaiting(const std::string& ip, TClock::duration waited, bool remote_only)
        REQUIRES(tracked_lock_);
    void Displace(TTracked& connection) REQUIRES(tracked_lock_);
    void WatchRequests(std::stop_token stop);
    void LogLibraryMessage(const char* kind, const std::string& text);
    void FlushLibraryMessages();
    // MHD_YES (1) or MHD_NO (0).
    int Access(MHD_Connection* connection, const char* url, const char* method,
               const char* upload_data, size_t* upload_data_size, void** con_cls);
    // Method, caps and login from the headers, on the first call for a
    // request; true when the body may come, false when a refusal was queued.
    bool Admit(MHD_Connection* connection, TConnectionState& state, int& result);
    int Finish(MHD_Connection* connection, TConnectionState& state);
    void LogError(const std::string& text) const;

    uint8_t served_ = hmPost;
    uint8_t authenticated_ = hmPost;
    bool compress_ = true;
    bool keep_alive_ = true;
    uint16_t port_ = 0;
    std::string bind_address_;
    uint16_t bound_port_ = 0;
    TLimits limits_;
    std::string tls_certificate_;
    std::string tls_key_;
    std::function<void(const std::string&)> error_log_;
    MHD_Daemon* daemon_ = nullptr;
    std::atomic<uint64_t> handled_{0};

    TMutex tracked_lock_;
    // Keyed by the library's connection; not owned.
    std::map<MHD_Connection*, TTracked> tracked_ GUARDED_BY(tracked_lock_);
    std::mutex watch_wait_lock_;  // only for the watch thread's wait
    std::condition_variable_any watch_wake_;
    std::jthread watch_;

    TMutex log_lock_;
    std::map<std::string, TLogKind> log_kinds_ GUARDED_BY(log_lock_);
};

// Compares two secrets in time that depends only on their lengths, not on
// where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qb
