/*
 * Runs an HTTP server on libmicrohttpd with one thread per connection, routing the library's C
 * callbacks through THttpServerGlue to this object. Each request's state lives in the connection's
 * context: the first Access call admits or refuses it, later calls collect the body, and the last
 * one hands it to Finish, which calls HandleGet or HandlePost and queues the reply. Every
 * connection is also recorded in tracked_ under tracked_lock_. AcceptClient keeps the caps by
 * displacing idle connections, and a watcher thread displaces stalled ones and writes rate-limited
 * library messages. Start must run before serving; Stop undoes it.
 */
#include "core/service/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/Compress.h"

namespace qb {

namespace {

constexpr const char* kTlsPriorities = "SECURE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

constexpr int kStatusFound = 302;
constexpr int kStatusUnauthorized = 401;
constexpr int kStatusForbidden = 403;
constexpr int kStatusNotFound = 404;
constexpr int kStatusMethodNotAllowed = 405;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusServerError = 500;

// Connections the library may hold beyond the caps: displaced ones that
// have not closed yet.
constexpr unsigned kDisplacedHeadroom = 16;
// More kinds of library messages than this are counted as one.
constexpr size_t kMaxLogKinds = 64;

std::string AddressText(const sockaddr* addr) {
    if (addr == nullptr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    } else if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, 4);
            inet_ntop(AF_INET, &v4, text, sizeof(text));
        } else {
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        }
    }
    return text;
}

// Empty when the library reports no address; IsLoopback then answers false for it.
std::string ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr) return {};
    return AddressText(info->client_addr);
}

// An absent header reads as an empty string, which the callers here treat like no header.
std::string HeaderValue(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// Iterator callback for MHD_get_connection_values that stores each query argument in the map
// behind cls. emplace keeps the first value of a repeated key, so ?a=1&a=2 leaves a=1; a key
// without a value is stored as empty. Returning MHD_YES continues the iteration.
enum MHD_Result CollectParam(void* cls, enum MHD_ValueKind /*kind*/, const char* key,
                             const char* value) {
    auto* params = static_cast<std::map<std::string, std::string>*>(cls);
    if (key != nullptr) params->emplace(key, value != nullptr ? value : "");
    return MHD_YES;
}

// ASCII case-insensitive equality. Sizes are compared first, so strncasecmp never reads past
// either view, since views need not be NUL-terminated.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips spaces and tabs at both ends, so a Content-Encoding of " GZIP " still matches gzip.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void FreeBody(void* cls) { delete static_cast<std::string*>(cls); }

// Queues body with status; the body is moved into the response.
int Queue(MHD_Connection* connection, int status, std::string body, bool keep_alive,
          const std::function<void(MHD_Response*)>& decorate = {}) {
    // The body goes to the heap so its bytes outlive this call, and the response owns it through
    // FreeBody. If creating the response fails, the string is deleted here and MHD_NO ends the
    // connection.
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), &FreeBody, owned);
    if (response == nullptr) {
        delete owned;
        return MHD_NO;
    }
    // Without keep-alive, the Connection: close header ends the connection after this reply.
    if (!keep_alive) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (decorate) decorate(response);
    enum MHD_Result result;
    // A 401 goes out as a Basic authentication challenge with this fixed realm, not as a plain
    // status.
    if (status == kStatusUnauthorized) {
        result = MHD_queue_basic_auth_fail_response(connection, "Login required", response);
    } else {
        result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    }
    // The queued response holds its own reference in the library, so dropping this one does not
    // free the body before it is sent.
    MHD_destroy_response(response);
    return result;
}

}  // namespace

// Per-request state kept in the library's connection context from the first Access call until
// OnCompleted deletes it. refused marks a request whose refusal Admit already queued; overflow
// marks one whose body passed max_body.
struct TCoreHttpServer::TConnectionState {
    TCoreHttpRequest request;
    bool refused = false;
    bool overflow = false;
};

// The C callbacks of the library, routed to the server object.
struct THttpServerGlue {
    // A false from Access becomes MHD_NO, which makes the library close the connection.
    static enum MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                                    const char* method, const char* /*version*/,
                                    const char* upload_data, size_t* upload_data_size,
                                    void** con_cls) {
        auto* server = static_cast<TCoreHttpServer*>(cls);
        return server->Access(connection, url, method, upload_data, upload_data_size, con_cls)
                   ? MHD_YES
                   : MHD_NO;
    }
    // Called however a request ends. It frees the state, clears the pointer so a following request
    // on the same connection starts fresh in Access, and marks the connection as waiting again.
    static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                            enum MHD_RequestTerminationCode /*toe*/) {
        delete static_cast<TCoreHttpServer::TConnectionState*>(*con_cls);
        *con_cls = nullptr;
        static_cast<TCoreHttpServer*>(cls)->MarkRequestEnded(connection);
    }
    // Decides on each new connection before it is served; a refusal from AcceptClient makes the
    // library drop the socket.
    static enum MHD_Result OnAcceptPolicy(void* cls, const sockaddr* addr, socklen_t /*len*/) {
        return static_cast<TCoreHttpServer*>(cls)->AcceptClient(AddressText(addr)) ? MHD_YES
                                                                                   : MHD_NO;
    }
    static void OnConnection(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                             enum MHD_ConnectionNotificationCode toe) {
        static_cast<TCoreHttpServer*>(cls)->Track(connection, toe == MHD_CONNECTION_NOTIFY_STARTED);
    }
    // The message is cut to 511 characters and its line ends are stripped. The format string
    // pointer, not the text, is the kind, so all messages from one format share one rate limit.
    static void OnLog(void* cls, const char* fmt, va_list ap) {
        char text[512];
        std::vsnprintf(text, sizeof(text), fmt, ap);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        static_cast<TCoreHttpServer*>(cls)->LogLibraryMessage(fmt, line);
    }
};

TCoreHttpServer::TCoreHttpServer() = default;

// Stopping first joins the watcher and stops the library before the members its callbacks use are
// destroyed.
TCoreHttpServer::~TCoreHttpServer() { Stop(); }

// A second call while running does nothing. Throws EHardException when the bind address is no IP
// address, when TLS is wanted but unsupported, or when the library cannot start; the server then
// stays stopped.
void TCoreHttpServer::Start() {
    if (daemon_ != nullptr) return;
    // MHD_USE_ERROR_LOG is what lets the library's messages reach OnLog at all.
    unsigned base_flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                          MHD_USE_ITC | MHD_USE_ERROR_LOG;
    // A bind address is one socket of its own family; without one, the
    // library binds the wildcard address of the port.
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    const sockaddr* bind_to = nullptr;
    // Without a bind address, one socket takes both IPv4 and IPv6. An IPv4 address drops that
    // flag, and an IPv6 address asks for an IPv6 socket.
    unsigned family_flags = MHD_USE_DUAL_STACK;
    if (!bind_address_.empty()) {
        if (inet_pton(AF_INET, bind_address_.c_str(), &in4.sin_addr) == 1) {
            in4.sin_family = AF_INET;
            in4.sin_port = htons(port_);
            bind_to = reinterpret_cast<const sockaddr*>(&in4);
            family_flags = 0;
        } else if (inet_pton(AF_INET6, bind_address_.c_str(), &in6.sin6_addr) == 1) {
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port_);
            bind_to = reinterpret_cast<const sockaddr*>(&in6);
            family_flags = MHD_USE_IPv6;
        } else {
            throw EHardException("The HTTP server cannot listen on \"" + bind_address_ +
                                 "\": that is no IP address");
        }
    }
    // First, so that the library's own logger never writes a line.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&THttpServerGlue::OnLog), this},
        // The caps are kept by AcceptClient, which can make room; the
        // library's own limit only bounds what displaced connections add.
        {MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections + kDisplacedHeadroom, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_s, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&THttpServerGlue::OnConnection),
         this},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.max_header_memory),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&THttpServerGlue::OnCompleted),
         this},
    };
    if (bind_to != nullptr) {
        // Added only with a bind address; the wildcard case leaves the address to the library.
        options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(bind_to)});
    }
    // When Tls() holds, the certificate and key members are passed to the library as in-memory
    // texts.
    if (Tls()) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            throw EHardException("The HTTP library of this system cannot serve TLS");
        }
        base_flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, tls_certificate_.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, tls_key_.data()});
        // The library's secure suites, and nothing older than TLS 1.2.
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    }
    // The array must end with MHD_OPTION_END, so it is appended after every other entry.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    auto start = [&](unsigned flags) {
        return MHD_start_daemon(flags, port_, &THttpServerGlue::OnAcceptPolicy, this,
                                &THttpServerGlue::OnAccess, this, MHD_OPTION_ARRAY, options.data(),
                                MHD_OPTION_END);
    };
    daemon_ = start(base_flags | family_flags);
    // A machine without IPv6 still gets its IPv4 listener.
    if (daemon_ == nullptr && bind_to == nullptr) daemon_ = start(base_flags);
    // The TLS message is chosen first, then the bind-address one, so a failed TLS start always
    // asks about certificate and key.
    if (daemon_ == nullptr) {
        const unsigned port = port_;
        if (Tls()) {
            throw EHardException(
                Format("The HTTP server cannot serve TLS on port %u (is the port "
                       "free, and do certificate and key match?)",
                       port));
        }
        if (bind_to != nullptr) {
            throw EHardException(
                Format("The HTTP server cannot listen on %s port %u", bind_address_.c_str(), port));
        }
        throw EHardException(Format("The HTTP server cannot listen on port %u", port));
    }
    // With port_ 0 the system picks the port, and bound_port_ reports the real one; it falls back
    // to port_ when the library cannot tell.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    bound_port_ = info != nullptr ? info->port : port_;
    // The watcher starts only once the daemon runs, so Stop's daemon_ check also covers whether
    // there is a watcher to join.
    watch_ = std::jthread([this](std::stop_token stop) { WatchRequests(stop); });
}

// Undoes Start in order. The watcher is stopped and joined first so it no longer displaces
// connections, then the library stops. Last, the duplicate descriptors still recorded are closed
// and the record is emptied. Calling it while stopped does nothing.
void TCoreHttpServer::Stop() {
    if (daemon_ == nullptr) return;
    watch_.request_stop();
    watch_wake_.notify_all();
    if (watch_.joinable()) watch_.join();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    bound_port_ = 0;
    TMutexGuard guard(tracked_lock_);
    for (auto& [connection, tracked] : tracked_) {
        if (tracked.fd >= 0) ::close(tracked.fd);
    }
    tracked_.clear();
}

void TCoreHttpServer::LogError(const std::string& text) const {
    if (error_log_) error_log_(text);
}

// Runs before the connection is tracked, so the counts leave the newcomer out; displaced
// connections are skipped because they are already closing. Only untrusted connections that have
// waited for their next request for at least displace_after_ms can be displaced.
bool TCoreHttpServer::AcceptClient(const std::string& ip) {
    const bool loopback = IsLoopback(ip);
    const TClock::duration grace = std::chrono::milliseconds(limits_.displace_after_ms);
    TMutexGuard guard(tracked_lock_);
    unsigned total = 0;
    unsigned remote = 0;
    unsigned same = 0;
    for (const auto& [connection, tracked] : tracked_) {
        if (tracked.displaced) continue;
        ++total;
        if (!tracked.loopback) ++remote;
        if (tracked.ip == ip) ++same;
    }
    // Loopback clients keep loopback_reserve slots that remote ones cannot take: with
    // max_connections 10 and a reserve of 2, remote clients stop at 8. A reserve not below
    // max_connections is ignored, so 4 and 4 give 4.
    const unsigned remote_cap = limits_.max_connections > limits_.loopback_reserve
                                    ? limits_.max_connections - limits_.loopback_reserve
                                    : limits_.max_connections;
    // Each cap the newcomer would pass frees one slot, or the newcomer is
    // refused: its address's, then the one of clients from elsewhere, then
    // the overall one.
    for (int cap = 0; cap < 3; ++cap) {
        // Example: with max_connections_per_ip 4 and four live connections from the newcomer's
        // address, cap 0 is reached. The oldest idle one from that address is displaced and the
        // counts drop. Because that victim also counted as remote and in the total, the next two
        // caps may then pass without another displacement.
        const bool reached = cap == 0   ? same >= limits_.max_connections_per_ip
                             : cap == 1 ? !loopback && remote >= remote_cap
                                        : total >= limits_.max_connections;
        if (!reached) continue;
        // The per-address cap searches only that address, the remote cap only remote connections,
        // and the overall cap any connection. With no candidate the newcomer is refused, while
        // displacements already made in this call stay made.
        TTracked* victim = OldestWaiting(cap == 0 ? ip : std::string(), grace, cap == 1);
        if (victim == nullptr) return false;
        --total;
        if (!victim->loopback) --remote;
        if (victim->ip == ip) --same;
        Displace(*victim);
    }
    return true;
}

// Records a new connection or forgets a closed one; on close, the duplicate descriptor is closed
// after the lock is released.
void TCoreHttpServer::Track(MHD_Connection* connection, bool started) {
    if (!started) {
        int fd = -1;
        {
            TMutexGuard guard(tracked_lock_);
            auto it = tracked_.find(connection);
            if (it == tracked_.end()) return;
            fd = it->second.fd;
            tracked_.erase(it);
        }
        if (fd >= 0) ::close(fd);
        return;
    }
    TTracked tracked;
    // A duplicate of the socket: shutting it down ends the connection, and as
    // long as it is open the descriptor number cannot name another socket.
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    // F_DUPFD_CLOEXEC keeps the duplicate out of child processes. A failed fcntl leaves fd at -1,
    // and Displace then only marks the connection.
    if (info != nullptr) tracked.fd = ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0);
    tracked.ip = ClientAddress(connection);
    tracked.loopback = IsLoopback(tracked.ip);
    tracked.since = TClock::now();
    TMutexGuard guard(tracked_lock_);
    // operator[] replaces any stale entry under the same connection pointer.
    tracked_[connection] = std::move(tracked);
}

// Called when a request is admitted; from then on the connection no longer counts as idle. trusted
// is only ever set, never cleared, so a connection that once authenticated a user is never
// displaced again.
void TCoreHttpServer::MarkAdmitted(MHD_Connection* connection, bool trusted) {
    TMutexGuard guard(tracked_lock_);
    auto it = tracked_.find(connection);
    if (it == tracked_.end()) return;
    it->second.awaiting = false;
    if (trusted) it->second.trusted = true;
}

// From OnCompleted: the connection is idle from now until its next request is admitted. That makes
// it a candidate for displacement and for the request timeout.
void TCoreHttpServer::MarkRequestEnded(MHD_Connection* connection) {
    TMutexGuard guard(tracked_lock_);
    auto it = tracked_.find(connection);
    if (it == tracked_.end()) return;
    it->second.awaiting = true;
    it->second.since = TClock::now();
}

// The caller must hold tracked_lock_; the returned pointer points into tracked_ and is valid only
// while the lock is held. Candidates are untrusted, not displaced, awaiting, and idle for at least
// waited. An empty ip matches any address, and remote_only skips loopback clients. The one idle
// longest wins; the result is null when there is none.
TCoreHttpServer::TTracked* TCoreHttpServer::OldestWaiting(const std::string& ip,
                                                          TClock::duration waited,
                                                          bool remote_only) {
    const TClock::time_point before = TClock::now() - waited;
    TTracked* oldest = nullptr;
    for (auto& [connection, tracked] : tracked_) {
        if (tracked.displaced || tracked.trusted || !tracked.awaiting || tracked.since > before) {
            continue;
        }
        if ((!ip.empty() && tracked.ip != ip) || (remote_only && tracked.loopback)) continue;
        if (oldest == nullptr || tracked.since < oldest->since) oldest = &tracked;
    }
    return oldest;
}

// Marking comes first, so counts and searches skip the connection at once; its entry stays until
// the library reports the close.
void TCoreHttpServer::Displace(TTracked& connection) {
    connection.displaced = true;
    // The connection's thread sees the end of its input and closes it.
    if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
}

// Wakes once a second, or at once on Stop. Each time it displaces connections idle longer than
// request_timeout_s (0 turns this off) and writes the summaries of held-back library messages.
void TCoreHttpServer::WatchRequests(std::stop_token stop) {
    const TClock::duration limit = std::chrono::seconds(limits_.request_timeout_s);
    std::unique_lock wait_lock(watch_wait_lock_);
    while (!stop.stop_requested()) {
        // The predicate is always false, so only the timeout or the stop token ends the wait.
        watch_wake_.wait_for(wait_lock, stop, std::chrono::seconds(1), [] { return false; });
        if (stop.stop_requested()) break;
        if (limits_.request_timeout_s > 0) {
            // The inner loop ends because each Displace marks its victim and OldestWaiting skips
            // marked ones.
            TMutexGuard guard(tracked_lock_);
            while (TTracked* late = OldestWaiting({}, limit, false)) Displace(*late);
        }
        FlushLibraryMessages();
    }
}

// Writes at most one line per kind per log_interval_s; repeats within the interval are only
// counted, and the last text is kept for FlushLibraryMessages. Past 64 kinds, every new kind
// shares the key "*".
void TCoreHttpServer::LogLibraryMessage(const char* kind, const std::string& text) {
    std::string line;
    {
        const TClock::time_point now = TClock::now();
        const TClock::duration interval = std::chrono::seconds(limits_.log_interval_s);
        TMutexGuard guard(log_lock_);
        std::string key = kind != nullptr ? kind : "";
        if (!log_kinds_.contains(key) && log_kinds_.size() >= kMaxLogKinds) key = "*";
        auto [it, first] = log_kinds_.try_emplace(key);
        TLogKind& entry = it->second;
        // A kind seen for the first time always logs. With a 60 s interval, a repeat 10 s after
        // the last logged line is only counted.
        if (!first && now - entry.logged < interval) {
            ++entry.left_out;
            entry.last = text;
            return;
        }
        line = "HTTP server: " + text;
        entry.logged = now;
        entry.left_out = 0;
    }
    // Written after log_lock_ is released, so the error log callback runs without that lock held.
    LogError(line);
}

// Each kind with held-back messages whose interval has passed gets one line with the last text and
// the count, and then starts a new interval. Example: logged at t=0, three repeats counted, and at
// t=61 the line ends "(3 times in the last 61 s)".
void TCoreHttpServer::FlushLibraryMessages() {
    std::vector<std::string> lines;
    {
        const TClock::time_point now = TClock::now();
        const TClock::duration interval = std::chrono::seconds(limits_.log_interval_s);
        TMutexGuard guard(log_lock_);
        for (auto& [kind, entry] : log_kinds_) {
            if (entry.left_out == 0 || now - entry.logged < interval) continue;
            lines.push_back(Format(
                "HTTP server: %s (%llu times in the last %u s)", entry.last.c_str(),
                static_cast<unsigned long long>(entry.left_out),
                static_cast<unsigned>(
                    std::chrono::duration_cast<std::chrono::seconds>(now - entry.logged).count())));
            entry.logged = now;
            entry.left_out = 0;
        }
    }
    for (const std::string& line : lines) LogError(line);
}

// The library calls this first with the headers and *con_cls null, then once per piece of body,
// and last with *upload_data_size 0. The first call creates the state and admits or refuses; a
// refusal is queued at once, and the return value only says whether the connection lives on.
int TCoreHttpServer::Access(MHD_Connection* connection, const char* url, const char* method,
                            const char* upload_data, size_t* upload_data_size, void** con_cls) {
    if (*con_cls == nullptr) {
        auto* state = new TConnectionState;
        *con_cls = state;
        state->request.method = method != nullptr ? method : "";
        state->request.document = url != nullptr ? url : "";
        int result = MHD_YES;
        if (!Admit(connection, *state, result)) state->refused = true;
        return result;
    }
    auto* state = static_cast<TConnectionState*>(*con_cls);
    if (*upload_data_size != 0) {
        const size_t size = *upload_data_size;
        *upload_data_size = 0;
        if (state->refused) return MHD_YES;  // a refusal is queued; the rest is dropped
        if (state->request.body.size() + size > limits_.max_body) {
            // Too late for a status: the body has begun. The connection ends.
            state->overflow = true;
            return MHD_NO;
        }
        state->request.body.append(upload_data, size);
        return MHD_YES;
    }
    if (state->refused) return MHD_YES;
    return Finish(connection, *state);
}

// Either queues a refusal and returns false, or returns true with the request filled in; result is
// what Access returns. The checks run in order: method, declared size, address and query, then
// credentials.
bool TCoreHttpServer::Admit(MHD_Connection* connection, TConnectionState& state, int& result) {
    TCoreHttpRequest& request = state.request;
    // Anything but GET or POST, or a method missing from served_, is refused with 405 and the
    // connection is closed.
    const uint8_t method = request.method == "GET" ? hmGet : request.method == "POST" ? hmPost : 0;
    if (method == 0 || (served_ & method) == 0) {
        result = Queue(connection, kStatusMethodNotAllowed, "Method not allowed", false);
        return false;
    }
    const std::string length = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    unsigned long long declared = 0;
    if (!length.empty()) {
        char* end = nullptr;
        errno = 0;
        declared = std::strtoull(length.c_str(), &end, 10);
        // A Content-Length too large for unsigned long long sets errno to ERANGE and is refused
        // with 413, like one above max_body.
        if (errno != 0 || declared > limits_.max_body) {
            result = Queue(connection, kStatusTooLarge, "Request body too large", false);
            return false;
        }
    }

    request.remote_ip = ClientAddress(connection);
    request.remote_loopback = IsLoopback(request.remote_ip);
    // Query arguments go into params in key order, and uri is rebuilt from them, so /x?b=2&a=1
    // gives /x?a=1&b=2.
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectParam, &request.params);
    request.uri = request.document;
    if (!request.params.empty()) {
        std::string query;
        for (const auto& [key, value] : request.params) {
            if (key == "pass") continue;  // the URI may end up in messages
            query += query.empty() ? "?" : "&";
            query += key + "=" + value;
        }
        request.uri += query;
    }

    // Credentials come from a Basic Authorization header first, else from the user and pass query
    // arguments. With no user at all, a 401 challenge is queued.
    if (authenticated_ != 0) {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(connection, &password);
        if (user != nullptr) {
            request.user_name = user;
            request.password = password != nullptr ? password : "";
            MHD_free(user);
            if (password != nullptr) {
                // The library's copy of the password is zeroed before it is freed.
                std::memset(password, 0, std::strlen(password));
                MHD_free(password);
            }
        } else {
            auto u = request.params.find("user");
            if (u == request.params.end()) {
                result = Queue(connection, kStatusUnauthorized, "", false);
                return false;
            }
            request.user_name = u->second;
            auto p = request.params.find("pass");
            if (p != request.params.end()) request.password = p->second;
        }
        // AuthenticateGet or AuthenticatePost decides, depending on the method, and limited keeps
        // their verdict on the request. A refusal becomes a 403 and closes the connection.
        bool limited = false;
        const bool accepted = method == hmGet ? AuthenticateGet(request, limited)
                                              : AuthenticatePost(request, limited);
        if (!accepted) {
            result = Queue(connection, kStatusForbidden, "Forbidden", false);
            return false;
        }
        request.limited = limited;
    }
    // Trusted only when authentication is on and a user name was given; such connections are then
    // never chosen for displacement.
    MarkAdmitted(connection, authenticated_ != 0 && !request.user_name.empty());
    // Room for the declared body at once, once the client got in: a large
    // upload (a restore) then takes its size, not up to twice that from
    // growing a piece at a time.
    if (declared > 0) request.body.reserve(static_cast<size_t>(declared));
    result = MHD_YES;
    return true;
}

// Runs once the whole body is in. Handler exceptions become the reply: an ECoreHttpException
// carries its own status, and any other std::exception gives a 500 with its message.
int TCoreHttpServer::Finish(MHD_Connection* connection, TConnectionState& state) {
    TCoreHttpRequest& request = state.request;
    TCoreHttpResponse response;
    int status = MHD_HTTP_OK;
    std::string location;
    try {
        const std::string encoding = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
        // A gzip body is unpacked before the handler sees it, capped at max_unpacked_body. If
        // unpacking throws, the catch below turns that into the reply.
        if (request.method == "POST" && EqualsNoCase(TrimBlanks(encoding), "gzip")) {
            request.body = DecompressStream(request.body, limits_.max_unpacked_body);
        }
        // Counted before the handler runs, so failed requests count too.
        handled_.fetch_add(1);
        if (request.method == "GET") {
            HandleGet(request, response);
        } else {
            HandlePost(request, response);
        }
    } catch (const ECoreHttpException& e) {
        status = e.Status();
        response = TCoreHttpResponse();
        // For a 302, the exception's text becomes the Location. Only 403, 404 and 413 show their
        // text as the body; other statuses go out with an empty one.
        if (status == kStatusFound) {
            location = e.what();
        } else if (status == kStatusForbidden || status == kStatusNotFound ||
                   status == kStatusTooLarge) {
            response.body = e.what();
        }
        // A 401 bypasses Queue so the realm can be the exception's text; the empty body is still
        // owned and freed through FreeBody.
        if (status == kStatusUnauthorized) {
            // The realm is the exception's text.
            auto* owned = new std::string();
            MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
                0, owned->data(), &FreeBody, owned);
            if (r == nullptr) {
                delete owned;
                return MHD_NO;
            }
            const enum MHD_Result queued =
                MHD_queue_basic_auth_fail_response(connection, e.what(), r);
            MHD_destroy_response(r);
            return queued;
        }
    } catch (const std::exception& e) {
        status = kStatusServerError;
        response = TCoreHttpResponse();
        response.body = e.what();
    }
    // The request body is freed before the reply is built, so a large upload does not stay in
    // memory while the response is compressed and sent.
    request.body.clear();
    request.body.shrink_to_fit();

    bool gzipped = false;
    // Only a 200 is compressed, and only when compress_ is on and the client lists gzip.
    if (status == MHD_HTTP_OK && compress_ &&
        AcceptsGzip(HeaderValue(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        response.body = CompressStream(response.body);
        gzipped = true;
    }
    // Keep-alive survives only for statuses below 400. The decorator captures locals by reference,
    // which holds because Queue calls it before returning.
    return Queue(connection, status, std::move(response.body), keep_alive_ && status < 400,
                 [&](MHD_Response* r) {
                     if (gzipped) {
                         MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
                     }
                     if (!response.content_type.empty()) {
                         MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                                                 response.content_type.c_str());
                     }
                     if (!location.empty()) {
                         MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location.c_str());
                     }
                 });
}

void TCoreHttpServer::HandlePost(TCoreHttpRequest& /*request*/, TCoreHttpResponse& /*response*/) {
    Fail(kStatusMethodNotAllowed, "Method not allowed");
}

void TCoreHttpServer::HandleGet(TCoreHttpRequest& /*request*/, TCoreHttpResponse& /*response*/) {
    Fail(kStatusMethodNotAllowed, "Method not allowed");
}

// Both defaults refuse every credential and set limited to false.
bool TCoreHttpServer::AuthenticatePost(const TCoreHttpRequest& /*request*/, bool& limited) {
    limited = false;
    return false;
}

bool TCoreHttpServer::AuthenticateGet(const TCoreHttpRequest& /*request*/, bool& limited) {
    limited = false;
    return false;
}

// Splits on commas, spaces and tabs and looks for a token equal to gzip, ignoring case: "deflate,
// GZIP" gives true and "x-gzip" false. An empty header yields one empty token and false.
bool TCoreHttpServer::AcceptsGzip(std::string_view accept_encoding) {
    size_t pos = 0;
    while (pos <= accept_encoding.size()) {
        size_t end = accept_encoding.find_first_of(", \t", pos);
        if (end == std::string_view::npos) end = accept_encoding.size();
        if (EqualsNoCase(accept_encoding.substr(pos, end - pos), "gzip")) return true;
        pos = end + 1;
    }
    return false;
}

bool TCoreHttpServer::IsLoopback(std::string_view ip) {
    if (ip == "::1") return true;
    if (ip.substr(0, 7) == "::ffff:") ip.remove_prefix(7);
    in_addr v4{};
    const std::string text(ip);
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string TCoreHttpServer::MimeTypeOf(std::string_view file_name) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "application/javascript"},
        {"json", "application/json"}, {"xml", "text/xml"},
        {"txt", "text/plain"},        {"png", "image/png"},
        {"gif", "image/gif"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},      {"webp", "image/webp"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"pdf", "application/pdf"},
    };
    const size_t dot = file_name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view ext = file_name.substr(dot + 1);
        for (const auto& [e, type] : kTypes) {
            if (EqualsNoCase(ext, e)) return type;
        }
    }
    return "application/octet-stream";
}

// Always walks the longer length and ORs the byte differences, so the time depends on the lengths
// but not on where the texts first differ; a length mismatch alone sets diff. Example: "ab"
// against "abc" compares c with 0 and returns false.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= ca ^ cb;
    }
    return diff == 0;
}

}  // namespace qb
