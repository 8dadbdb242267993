/*
 * Runs an SMTP server for tests. The constructor binds a loopback port and starts an accept
 * thread, which gives each connection its own thread running Serve. Serve reads CRLF lines through
 * ReadLine, answers through Write, and switches both to TLS once SSL_accept succeeds. Finished
 * mails go into mails_ under lock_, which also guards the refusal text and the rejected recipient
 * that a test may change while connections run. The destructor sets stop_, which every poll loop
 * checks at least every 50 ms, then joins the threads.
 */
#pragma once

// A small SMTP server on loopback for the mail tests: real sockets, a real
// STARTTLS handshake with a certificate made on the spot, AUTH LOGIN and
// AUTH PLAIN. It records what arrived and can be told to fail: refuse the
// next connections with 421, or answer 550 to one recipient.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Remoting.h"

namespace qb::test {

// One mail as Serve recorded it once a DATA ended with "."; a connection lost before that leaves
// no record.
struct TReceivedMail {
    std::string from;                // MAIL FROM address, without brackets
    std::vector<std::string> rcpts;  // RCPT TO addresses, without brackets
    std::string data;                // the DATA text, dot-unstuffed, CRLF line ends
    bool tls = false;                // sent after STARTTLS
    std::string user, password;      // what AUTH gave, if anything
};

class TSmtpServer {
public:
    // Listens on 127.0.0.1:port (0: a port the kernel picks). Bound() tells
    // whether that worked. With cert_file set, makes a self-signed
    // certificate for 127.0.0.1 there, offers STARTTLS and refuses AUTH and
    // MAIL before it; with `implicit_tls` as well, speaks TLS from the first
    // byte instead.
    explicit TSmtpServer(uint16_t port = 0, const std::string& cert_file = {},
                         bool implicit_tls = false)
        : implicit_tls_(implicit_tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure fd_ is -1 and no thread starts, so Bound() is false and the destructor has
        // nothing to join.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // With port 0 the kernel chose the port; getsockname reads it back so that Port() and
        // Address() report it.
        port_ = ntohs(addr.sin_port);
        // The TLS context must exist before the accept thread starts, since Serve reads ctx_
        // without a lock.
        if (!cert_file.empty()) MakeTls(cert_file);
        accept_thread_ = std::thread([this] { AcceptLoop(); });
    }
    ~TSmtpServer() {
        // Setting stop_ ends AcceptLoop within one 50 ms poll and makes every ReadLine give up, so
        // the joins below return. The accept thread is joined first because it alone adds to
        // connections_.
        stop_ = true;
        if (accept_thread_.joinable()) accept_thread_.join();
        for (std::thread& t : connections_) t.join();
        if (fd_ >= 0) ::close(fd_);
        // Freed only after every connection thread has ended, since their SSL objects were made
        // from it.
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }
    TSmtpServer(const TSmtpServer&) = delete;
    TSmtpServer& operator=(const TSmtpServer&) = delete;

    bool Bound() const { return fd_ >= 0; }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next `count` connections get `reply` as their greeting and close.
    void RefuseConnections(int count, std::string reply = "421 Service not available, try later") {
        std::lock_guard guard(lock_);
        refusal_ = std::move(reply);
        // refuse_ is atomic and Serve reads it without the lock; the reply text is read under the
        // lock.
        refuse_ = count;
    }
    void RejectRecipient(std::string address) {
        std::lock_guard guard(lock_);
        rejected_ = std::move(address);
    }

    std::vector<TReceivedMail> Mails() const {
        std::lock_guard guard(lock_);
        return mails_;
    }
    int Connections() const { return connections_count_; }

    // Waits (bounded) until `count` mails arrived.
    bool WaitForMails(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Checks every 10 ms, so the default 20 s limit allows about 2000 checks before giving up.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Mails().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    struct TConn {
        int fd;
        SSL* ssl = nullptr;
        std::string buffer;
    };

    void MakeTls(const std::string& cert_file) {
        // A P-256 key. Version value 2 means an X.509 v3 certificate, which the extensions added
        // below need.
        EVP_PKEY* key = EVP_EC_gen("prime256v1");
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one hour before now until one day after now; the issuer set below equals the
        // subject, so the certificate signs itself.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        // A client test reads this PEM file to trust the server. A file that cannot be opened is
        // skipped without notice, and the context is still set up.
        if (FILE* f = std::fopen(cert_file.c_str(), "w")) {
            PEM_write_X509(f, cert);
            std::fclose(f);
        }
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // The context keeps its own references to the certificate and key, so the local ones are
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    void AcceptLoop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets the loop notice stop_ even when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_count_;
            // The socket is captured by value and closed in the thread once Serve returns, after
            // any TLS shutdown.
            connections_.emplace_back([this, client] {
                TConn conn{client, nullptr, {}};
                Serve(conn);
                if (conn.ssl != nullptr) {
                    SSL_shutdown(conn.ssl);
                    SSL_free(conn.ssl);
                }
                ::close(client);
            });
        }
    }

    bool Write(TConn& c, const std::string& text) {
        if (c.ssl != nullptr)
            return SSL_write(c.ssl, text.data(), static_cast<int>(text.size())) > 0;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a short
        // send counts as failure.
        return ::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // One line without its CRLF; false on close, error, stop or 20 s of silence.
    bool ReadLine(TConn& c, std::string& line) {
        // 400 idle rounds of 50 ms make up the 20 s silence limit.
        for (int idle = 0; idle < 400 && !stop_;) {
            if (const size_t end = c.buffer.find("\r\n"); end != std::string::npos) {
                line = c.buffer.substr(0, end);
                c.buffer.erase(0, end + 2);
                return true;
            }
            // Bytes that SSL has already decrypted sit in its own buffer and do not make the
            // socket readable, so poll is skipped while SSL_pending reports any.
            if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
                pollfd p{c.fd, POLLIN, 0};
                if (::poll(&p, 1, 50) == 0) {
                    ++idle;
                    continue;
                }
            }
            char buf[4096];
            const int n = c.ssl != nullptr ? SSL_read(c.ssl, buf, sizeof buf)
                                           : static_cast<int>(::recv(c.fd, buf, sizeof buf, 0));
            if (n <= 0) return false;
            c.buffer.append(buf, static_cast<size_t>(n));
        }
        return false;
    }
    static std::string Address(const std::string& arg) {
        const size_t open = arg.find('<');
        // Searches for '>' only after '<'. For example, "FROM:<a@b> SIZE=10" gives "a@b"; text
        // without both brackets is returned whole.
        const size_t close = arg.find('>', open);
        if (open == std::string::npos || close == std::string::npos) return arg;
        return arg.substr(open + 1, close - open - 1);
    }
    static std::string Upper(std::string text) {
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return text;
    }
    static std::string Decode(const std::string& base64) {
        const TBytes bytes = DecodeBase64(base64);
        return std::string(bytes.begin(), bytes.end());
    }

    void Serve(TConn& c) {
        // Implicit TLS completes the handshake before anything else, so even a refusal greeting
        // goes out encrypted.
        if (implicit_tls_ && ctx_ != nullptr) {
            c.ssl = SSL_new(ctx_);
            SSL_set_fd(c.ssl, c.fd);
            if (SSL_accept(c.ssl) <= 0) return;
        }
        // Each refused connection takes one from the count set by RefuseConnections; the reply is
        // sent and the connection closed without reading anything.
        if (refuse_ > 0) {
            --refuse_;
            std::string refusal;
            {
                std::lock_guard guard(lock_);
                refusal = refusal_;
            }
            Write(c, refusal + "\r\n");
            return;
        }
        Write(c, "220 test ESMTP\r\n");
        TReceivedMail mail;
        std::string user, password;
        std::string line;
        while (ReadLine(c, line)) {
            // The verb is the text up to the first space, upper-cased. For example, "mail
            // FROM:<a@b>" gives verb "MAIL" and arg "FROM:<a@b>"; a line without a space is all
            // verb with an empty arg.
            const std::string verb = Upper(line.substr(0, line.find(' ')));
            const std::string arg = line.size() > verb.size() ? line.substr(verb.size() + 1) : "";
            // True only while a TLS context exists and this connection is still plain. Implicit
            // TLS sets c.ssl before the loop, so it is never true there.
            const bool need_tls = ctx_ != nullptr && c.ssl == nullptr;
            if (verb == "EHLO") {
                // STARTTLS is advertised only while it can be used. AUTH is always listed, but
                // AUTH before STARTTLS is refused further down.
                Write(c, std::string("250-test\r\n") + (need_tls ? "250-STARTTLS\r\n" : "") +
                             "250 AUTH LOGIN PLAIN\r\n");
            } else if (verb == "HELO" || verb == "NOOP" || verb == "RSET") {
                if (verb == "RSET") mail = {};
                Write(c, "250 OK\r\n");
            } else if (verb == "STARTTLS" && need_tls) {
                Write(c, "220 Go ahead\r\n");
                c.ssl = SSL_new(ctx_);
                SSL_set_fd(c.ssl, c.fd);
                if (SSL_accept(c.ssl) <= 0) return;
                // Anything read before the handshake is dropped, so plain-text commands sent ahead
                // of it are not run as if they had arrived under TLS.
                c.buffer.clear();
            } else if (need_tls && (verb == "AUTH" || verb == "MAIL")) {
                Write(c, "530 Must issue a STARTTLS command first\r\n");
            } else if (verb == "AUTH") {
                const std::string mech = Upper(arg.substr(0, arg.find(' ')));
                // An optional initial response follows the mechanism after one space; without it,
                // the client is prompted with 334.
                std::string initial =
                    arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
                if (mech == "PLAIN") {
                    if (initial.empty()) {
                        Write(c, "334 \r\n");
                        if (!ReadLine(c, initial)) return;
                    }
                    const std::string plain = Decode(initial);
                    // PLAIN decodes to authzid NUL user NUL password. For example, "\0u\0pw" gives
                    // a = 0 and b = 2, so user is "u" and password is "pw". If either NUL is
                    // missing, the reply is 501 and the loop goes on.
                    const size_t a = plain.find('\0');
                    const size_t b = plain.find('\0', a + 1);
                    if (a == std::string::npos || b == std::string::npos) {
                        Write(c, "501 Bad PLAIN\r\n");
                        continue;
                    }
                    user = plain.substr(a + 1, b - a - 1);
                    password = plain.substr(b + 1);
                } else if (mech == "LOGIN") {
                    std::string u = initial;
                    if (u.empty()) {
                        // The LOGIN prompts are Base64 texts. A username given with AUTH LOGIN
                        // skips the first prompt; the password is always asked for.
                        Write(c, "334 VXNlcm5hbWU6\r\n");
                        if (!ReadLine(c, u)) return;
                    }
                    std::string p;
                    Write(c, "334 UGFzc3dvcmQ6\r\n");
                    if (!ReadLine(c, p)) return;
                    user = Decode(u);
                    password = Decode(p);
                } else {
                    Write(c, "504 Unrecognized authentication type\r\n");
                    continue;
                }
                // Any credentials are accepted; they are only stored and copied into each later
                // mail on this connection.
                Write(c, "235 Authentication successful\r\n");
            } else if (verb == "MAIL") {
                // MAIL starts a new mail and drops the recipients of an unfinished one.
                mail = {};
                mail.from = Address(arg);
                Write(c, "250 OK\r\n");
            } else if (verb == "RCPT") {
                const std::string address = Address(arg);
                std::string rejected;
                {
                    std::lock_guard guard(lock_);
                    rejected = rejected_;
                }
                // Only the one address set by RejectRecipient gets 550. Other recipients are kept,
                // so DATA can still succeed with them.
                if (address == rejected) {
                    Write(c, "550 5.1.1 No such user here\r\n");
                } else {
                    mail.rcpts.push_back(address);
                    Write(c, "250 OK\r\n");
                }
            } else if (verb == "DATA") {
                // With no accepted recipient, for example when all were rejected with 550, DATA is
                // refused with 554 and no data is read.
                if (mail.rcpts.empty()) {
                    Write(c, "554 No valid recipients\r\n");
                    continue;
                }
                Write(c, "354 End data with <CR><LF>.<CR><LF>\r\n");
                std::string data_line;
                bool ended = false;
                while (ReadLine(c, data_line)) {
                    if (data_line == ".") {
                        ended = true;
                        break;
                    }
                    // A line the client sent as "..x" is stored as ".x"; only a lone "." ends the
                    // data.
                    if (!data_line.empty() && data_line[0] == '.') data_line.erase(0, 1);
                    mail.data += data_line + "\r\n";
                }
                if (!ended) return;
                mail.tls = c.ssl != nullptr;
                mail.user = user;
                mail.password = password;
                {
                    std::lock_guard guard(lock_);
                    mails_.push_back(mail);
                }
                mail = {};
                Write(c, "250 OK queued\r\n");
            } else if (verb == "QUIT") {
                Write(c, "221 Bye\r\n");
                return;
            } else {
                Write(c, "502 Command not implemented\r\n");
            }
        }
    }

    bool implicit_tls_;
    int fd_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> refuse_{0};
    std::atomic<int> connections_count_{0};
    std::thread accept_thread_;
    std::vector<std::thread> connections_;  // accept thread only, then the destructor
    mutable std::mutex lock_;
    std::string rejected_;
    std::string refusal_;
    std::vector<TReceivedMail> mails_;
};

// Header `name` of a mail's text, unfolded; RFC 2047 words (UTF-8, B or Q
// not needed here: B only) decoded.
inline std::string MailHeader(const std::string& data, const std::string& name) {
    // With no blank line, the whole text is taken as headers.
    const size_t end_of_headers = data.find("\r\n\r\n");
    // The leading CRLF lets the first header match the same "CRLF Name: " pattern as the rest, and
    // keeps a match from starting in the middle of another header's name.
    const std::string headers = "\r\n" + data.substr(0, end_of_headers);
    const size_t start = headers.find("\r\n" + name + ": ");
    if (start == std::string::npos) return {};
    std::string value;
    size_t pos = start + 2 + name.size() + 2;
    while (pos < headers.size()) {
        size_t eol = headers.find("\r\n", pos);
        if (eol == std::string::npos) eol = headers.size();
        value += headers.substr(pos, eol - pos);
        // A line starting with a space or tab continues the header; its CRLF is dropped and the
        // leading whitespace kept.
        if (eol + 2 < headers.size() && (headers[eol + 2] == ' ' || headers[eol + 2] == '\t')) {
            pos = eol + 2;  // folded: the continuation follows
        } else {
            break;
        }
    }
    // Decode encoded words; whitespace between two of them disappears.
    std::string decoded;
    size_t i = 0;
    bool last_was_word = false;
    while (i < value.size()) {
        // 10 is the length of "=?UTF-8?B?"; only this exact upper-case prefix is recognised, and a
        // word without "?=" ends decoding.
        if (value.compare(i, 10, "=?UTF-8?B?") == 0) {
            const size_t close = value.find("?=", i + 10);
            if (close == std::string::npos) break;
            const TBytes bytes = DecodeBase64(value.substr(i + 10, close - i - 10));
            // Spaces between two encoded words are removed, so two adjacent words join into one
            // decoded text; spaces after ordinary text stay.
            if (last_was_word) {
                while (!decoded.empty() && decoded.back() == ' ') decoded.pop_back();
            }
            decoded.append(bytes.begin(), bytes.end());
            i = close + 2;
            last_was_word = true;
        } else {
            if (value[i] != ' ') last_was_word = false;
            decoded += value[i++];
        }
    }
    return decoded;
}

// The body of a mail's text, Base64 undone when the header says so.
inline std::string MailBody(const std::string& data) {
    const size_t split = data.find("\r\n\r\n");
    if (split == std::string::npos) return {};
    const std::string body = data.substr(split + 4);
    // The header must read exactly "base64", in lower case, for the body to be decoded.
    if (MailHeader(data, "Content-Transfer-Encoding") != "base64") return body;
    const TBytes bytes = DecodeBase64(body);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace qb::test
