/*
 * Sends commands to the core as HTTP POSTs through one libcurl easy handle. BuildRequest writes
 * the command and its arguments, Send posts them and checks the certificate, status and encoding,
 * leaving the reply in reply_. Execute then loads the reader and returns it positioned at the
 * root. Remote hosts get gzip bodies and a busy callback, while "localhost" is spoken to
 * uncompressed. Reopen replaces the handle after failures and when the connection is to be
 * dropped, so the next command opens a fresh one.
 */
#include "gui/HttpClient.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <mutex>

#include "common/Compress.h"
#include "lib/IPUtil.h"

namespace qb {

namespace {

void InitCurlOnce() {
    static std::once_flag once;
    // curl_global_init must run once before any handle is made, and call_once keeps that true when
    // several clients are built.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    // Returning the full byte count tells libcurl the data was taken; a smaller value would abort
    // the transfer.
    return size * count;
}

// Keeps the Content-Encoding of the reply.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    // Called once for each header line. The name is matched without regard to case, the value is
    // trimmed of spaces and the CRLF, and a later Content-Encoding line overwrites an earlier one.
    // A line no longer than the name is ignored.
    std::string_view line(data, size * count);
    constexpr std::string_view kName = "content-encoding:";
    if (line.size() > kName.size()) {
        bool match = true;
        for (size_t i = 0; i < kName.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) match = false;
        }
        if (match) {
            std::string value(line.substr(kName.size()));
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
                value.pop_back();
            }
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
                value.erase(0, 1);
            }
            *static_cast<std::string*>(user) = value;
        }
    }
    return size * count;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

constexpr std::string_view kHttps = "https://";

// The name or address of a host text, as a certificate names it.
std::string BareHost(std::string_view host) {
    if (host.substr(0, kHttps.size()) == kHttps) host.remove_prefix(kHttps.size());
    std::string text(host);
    if (TIPAddr::IsValidIPv6Text(text)) return text;
    if (!text.empty() && text.front() == '[') return text.substr(1, text.find(']') - 1);
    const size_t colon = text.rfind(':');
    return colon == std::string::npos ? text : text.substr(0, colon);
}

// The decimal port after the last ":", or -1.
int PortSuffix(std::string_view text) {
    // Example "host:443" gives 443, while "host:", "host:70000" and "host:123456" give -1.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return -1;
    std::string_view digits = text.substr(colon + 1);
    if (digits.size() > 5) return -1;
    int port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : -1;
}

// The writer's date form is the day alone: the "@" arguments travel so.
void WriteArg(TCMDWriter& writer, const std::string& name, const TCommandArgValue& value) {
    // The value of an "@" argument is read as a double, and its name goes to the writer without
    // the "@".
    if (!name.empty() && name[0] == '@') {
        writer.WriteDate(name.substr(1), std::get<double>(value));
        return;
    }
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, int32_t>) {
                writer.WriteInteger(name, v);
            } else if constexpr (std::is_same_v<V, bool>) {
                writer.WriteBool(name, v);
            } else if constexpr (std::is_same_v<V, double>) {
                writer.WriteFloat(name, v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                writer.WriteString(name, v);
            } else if constexpr (std::is_same_v<V, int64_t>) {
                writer.WriteInt64(name, v);
            } else {
                // The writer stays inside the object's element.
                writer.OpenElement(name);
                v->SaveToXML(writer);
            }
        },
        value);
}

}  // namespace

TGUIHttpClient::TGUIHttpClient() {
    InitCurlOnce();
    Reopen();
}

TGUIHttpClient::~TGUIHttpClient() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

// The new handle has none of the options Send sets, so each Send sets them again. If init fails,
// curl_ stays null and ESocketError is thrown.
void TGUIHttpClient::Reopen() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw ESocketError("The HTTP client cannot start");
}

bool TGUIHttpClient::IsLocalHost() const { return EqualsNoCase(host_, "localhost"); }

std::string TGUIHttpClient::HostPortFor(std::string_view host) {
    // Example "::1" becomes "[::1]". The text after its last colon, "1]", is not a port, so the
    // default port is added. "[::1]:8443" and "host:8443" are kept as given, and "host" gets a
    // colon and the default port.
    if (host.substr(0, kHttps.size()) == kHttps) host.remove_prefix(kHttps.size());
    std::string text(host);
    if (TIPAddr::IsValidIPv6Text(text)) text = "[" + text + "]";
    if (text.find(':') != std::string::npos && PortSuffix(text) >= 0) return text;
    return text + ":" + std::to_string(kDefaultPort);
}

std::string TGUIHttpClient::UrlFor(std::string_view host) {
    const bool tls = host.substr(0, kHttps.size()) == kHttps;
    return (tls ? "https://" : "http://") + HostPortFor(host) + "/";
}

void TGUIHttpClient::BuildRequest(TXMLCommand command, const TCommandArgs& args) {
    // Clear drops the previous request, so each command starts from an empty writer.
    writer_.Clear();
    writer_.SetCommand(command);
    writer_.ToRoot();
    for (const auto& [name, value] : args) WriteArg(writer_, name, value);
    writer_.ToRoot();
    writer_.Flush();
}

void TGUIHttpClient::Send() {
    const bool local = IsLocalHost();
    // body must stay alive until curl_easy_perform returns, because CURLOPT_POSTFIELDS only points
    // at it.
    std::string body = local ? request_ : CompressStream(request_);
    std::string raw_reply;
    std::string encoding;
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    // A header with nothing after the colon makes libcurl leave that header out. So the POST sends
    // no Content-Type and does not wait for "Expect: 100-continue".
    last_headers_ = {"Content-Type:", "Expect:"};
    if (!local) {
        last_headers_.push_back("Content-Encoding: gzip");
        last_headers_.push_back("Accept-Encoding: gzip");
    }
    for (const std::string& h : last_headers_) headers = curl_slist_append(headers, h.c_str());
    const std::string url = UrlFor(host_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl_, CURLOPT_USERNAME, "admin");
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &raw_reply);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &encoding);
    const bool tls = std::string_view(host_).substr(0, kHttps.size()) == kHttps;
    // The host check, CA file and pinned fingerprint are applied only to https hosts.
    if (tls) tls_check_.Apply(curl_, BareHost(host_), ca_file_, trusted_fingerprint_);
    // Only remote transfers report busy, with true and false paired around the perform.
    if (!local && on_busy_) on_busy_(true);
    const CURLcode rc = curl_easy_perform(curl_);
    if (!local && on_busy_) on_busy_(false);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // error lives on this stack frame and headers is freed next, so both options are cleared from
    // the handle before either goes away.
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    // A refusal by the certificate check is reported before the general network error, and the
    // handle is replaced first. With a pinned fingerprint the reason names the mismatch; otherwise
    // it is the check's own reason.
    if (rc != CURLE_OK && tls && tls_check_.Refused()) {
        Reopen();
        std::string reason = !trusted_fingerprint_.empty()
                                 ? "it differs from the certificate trusted for this host"
                                 : tls_check_.Reason();
        const std::string text = "The certificate of " + host_ + " is not trusted (" + reason +
                                 "); its fingerprint is " + tls_check_.SeenFingerprint();
        throw ECertificateNotTrusted(text, tls_check_.SeenFingerprint(), std::move(reason));
    }
    if (rc != CURLE_OK) {
        // The libcurl error buffer is more specific; the generic text for the code is used only
        // when the buffer stayed empty.
        std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
        throw ESocketError("Cannot reach the core at " + host_ + ": " + text);
    }
    // Both 401 and 403 are reported as 403 with the login message.
    if (status == 401 || status == 403) {
        Reopen();
        throw EHttpProtocolError(403, "Login failed: incorrect password");
    }
    if (status != 200) {
        Reopen();
        throw EHttpProtocolError(
            status, "HTTP/1.1 " + std::to_string(status) + " The core did not accept the request");
    }
    // Remote replies must be gzip and are inflated up to kMaxReplySize; local replies are used as
    // received.
    if (!local && EqualsNoCase(encoding, "gzip")) {
        reply_ = DecompressStream(raw_reply, kMaxReplySize);
    } else if (local) {
        reply_ = std::move(raw_reply);
    } else {
        // A remote reply that is not gzip is not a reply of a core.
        reply_.clear();
    }
}

TCMDReader& TGUIHttpClient::Execute(TXMLCommand command, const TCommandArgs& args) {
    BuildRequest(command, args);
    // reply_ is emptied first, so a Send that throws leaves no earlier reply behind.
    reply_.clear();
    Send();
    reader_.Load();
    // A reply the reader marks as failed becomes an ESoftException carrying the reader's message.
    // On success the returned reader belongs to the client and is reused by the next Execute.
    if (!reader_.Success()) throw ESoftException(reader_.Message());
    reader_.ToRoot();
    return reader_;
}

bool TGUIHttpClient::Connected() {
    try {
        // No open socket, as right after Reopen, counts as not connected.
        curl_socket_t socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(curl_, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
            socket == CURL_SOCKET_BAD) {
            return false;
        }
        // Readable with nothing to read: the core has closed its end.
        pollfd p{socket, POLLIN, 0};
        // A zero timeout makes poll only check. Pending data counts as connected; a peek of 0
        // bytes means the peer closed, and a negative result means an error.
        if (::poll(&p, 1, 0) > 0) {
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            char byte = 0;
            if (::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
        return true;
    } catch (...) {
        // Any exception drops the handle, so the next command starts fresh.
        Reopen();
        return false;
    }
}

// false drops the handle and the open connection with it; true changes nothing.
void TGUIHttpClient::SetConnected(bool value) {
    // Opening needs no call of its own: the next command opens the connection.
    if (!value) Reopen();
}

}  // namespace qb
