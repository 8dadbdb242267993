#include "core/service/HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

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

std::string ClientAddress(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const sockaddr* addr = info->client_addr;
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

std::string HeaderValue(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

enum MHD_Result CollectParam(void* cls, enum MHD_ValueKind /*kind*/, const char* key,
                             const char* value) {
    auto* params = static_cast<std::map<std::string, std::string>*>(cls);
    if (key != nullptr) params->emplace(key, value != nullptr ? value : "");
    return MHD_YES;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void FreeBody(void* cls) { delete static_cast<std::string*>(cls); }

// Queues body with status; the body is moved into the response.
int Queue(MHD_Connection* connection, int status, std::string body, bool keep_alive,
          const std::function<void(MHD_Response*)>& decorate = {}) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), &FreeBody, owned);
    if (response == nullptr) {
        delete owned;
        return MHD_NO;
    }
    if (!keep_alive) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (decorate) decorate(response);
    enum MHD_Result result;
    if (status == kStatusUnauthorized) {
        result = MHD_queue_basic_auth_fail_response(connection, "Login required", response);
    } else {
        result = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    }
    MHD_destroy_response(response);
    return result;
}

}  // namespace

struct TCoreHttpServer::TConnectionState {
    TCoreHttpRequest request;
    bool refused = false;
    bool overflow = false;
};

// The C callbacks of the library, routed to the server object.
struct THttpServerGlue {
    static enum MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                                    const char* method, const char* /*version*/,
                                    const char* upload_data, size_t* upload_data_size,
                                    void** con_cls) {
        auto* server = static_cast<TCoreHttpServer*>(cls);
        return server->Access(connection, url, method, upload_data, upload_data_size, con_cls)
                   ? MHD_YES
                   : MHD_NO;
    }
    static void OnCompleted(void* /*cls*/, MHD_Connection* /*connection*/, void** con_cls,
                            enum MHD_RequestTerminationCode /*toe*/) {
        delete static_cast<TCoreHttpServer::TConnectionState*>(*con_cls);
        *con_cls = nullptr;
    }
    static void OnLog(void* cls, const char* fmt, va_list ap) {
        char text[512];
        std::vsnprintf(text, sizeof(text), fmt, ap);
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        static_cast<TCoreHttpServer*>(cls)->LogError("HTTP server: " + line);
    }
};

TCoreHttpServer::TCoreHttpServer() = default;

TCoreHttpServer::~TCoreHttpServer() { Stop(); }

void TCoreHttpServer::Start() {
    if (daemon_ != nullptr) return;
    unsigned base_flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                          MHD_USE_ITC | MHD_USE_ERROR_LOG;
    // A bind address is one socket of its own family; without one, the
    // library binds the wildcard address of the port.
    sockaddr_in in4{};
    sockaddr_in6 in6{};
    const sockaddr* bind_to = nullptr;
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
        {MHD_OPTION_CONNECTION_LIMIT, limits_.max_connections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.max_connections_per_ip, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_s, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits_.max_header_memory),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&THttpServerGlue::OnCompleted),
         this},
    };
    if (bind_to != nullptr) {
        options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(bind_to)});
    }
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
    options.push_back({MHD_OPTION_END, 0, nullptr});
    auto start = [&](unsigned flags) {
        return MHD_start_daemon(flags, port_, nullptr, nullptr, &THttpServerGlue::OnAccess, this,
                                MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    };
    daemon_ = start(base_flags | family_flags);
    // A machine without IPv6 still gets its IPv4 listener.
    if (daemon_ == nullptr && bind_to == nullptr) daemon_ = start(base_flags);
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
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    bound_port_ = info != nullptr ? info->port : port_;
}

void TCoreHttpServer::Stop() {
    if (daemon_ == nullptr) return;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    bound_port_ = 0;
}

void TCoreHttpServer::LogError(const std::string& text) const {
    if (error_log_) error_log_(text);
}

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

bool TCoreHttpServer::Admit(MHD_Connection* connection, TConnectionState& state, int& result) {
    TCoreHttpRequest& request = state.request;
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
        if (errno != 0 || declared > limits_.max_body) {
            result = Queue(connection, kStatusTooLarge, "Request body too large", false);
            return false;
        }
    }

    request.remote_ip = ClientAddress(connection);
    request.remote_loopback = IsLoopback(request.remote_ip);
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

    if (authenticated_ != 0) {
        char* password = nullptr;
        char* user = MHD_basic_auth_get_username_password(connection, &password);
        if (user != nullptr) {
            request.user_name = user;
            request.password = password != nullptr ? password : "";
            MHD_free(user);
            if (password != nullptr) {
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
        bool limited = false;
        const bool accepted = method == hmGet ? AuthenticateGet(request, limited)
                                              : AuthenticatePost(request, limited);
        if (!accepted) {
            result = Queue(connection, kStatusForbidden, "Forbidden", false);
            return false;
        }
        request.limited = limited;
    }
    // Room for the declared body at once, once the client got in: a large
    // upload (a restore) then takes its size, not up to twice that from
    // growing a piece at a time.
    if (declared > 0) request.body.reserve(static_cast<size_t>(declared));
    result = MHD_YES;
    return true;
}

int TCoreHttpServer::Finish(MHD_Connection* connection, TConnectionState& state) {
    TCoreHttpRequest& request = state.request;
    TCoreHttpResponse response;
    int status = MHD_HTTP_OK;
    std::string location;
    try {
        const std::string encoding = HeaderValue(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
        if (request.method == "POST" && EqualsNoCase(TrimBlanks(encoding), "gzip")) {
            request.body = DecompressStream(request.body, limits_.max_unpacked_body);
        }
        handled_.fetch_add(1);
        if (request.method == "GET") {
            HandleGet(request, response);
        } else {
            HandlePost(request, response);
        }
    } catch (const ECoreHttpException& e) {
        status = e.Status();
        response = TCoreHttpResponse();
        if (status == kStatusFound) {
            location = e.what();
        } else if (status == kStatusForbidden || status == kStatusNotFound ||
                   status == kStatusTooLarge) {
            response.body = e.what();
        }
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
    request.body.clear();
    request.body.shrink_to_fit();

    bool gzipped = false;
    if (status == MHD_HTTP_OK && compress_ &&
        AcceptsGzip(HeaderValue(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        response.body = CompressStream(response.body);
        gzipped = true;
    }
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

bool TCoreHttpServer::AuthenticatePost(const TCoreHttpRequest& /*request*/, bool& limited) {
    limited = false;
    return false;
}

bool TCoreHttpServer::AuthenticateGet(const TCoreHttpRequest& /*request*/, bool& limited) {
    limited = false;
    return false;
}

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
