/*
 * Sends mail over SMTP with libcurl. Send checks the recipients, the sender and the server host,
 * then reuses the easy handle kept in curl_. It resets the handle's options and sets URL, TLS,
 * timeouts, login and envelope before uploading the text built by BuildMailText. The handle keeps
 * its connection between mails; Configure, a failed send and the destructor drop it through
 * Disconnect. Every failure Send raises itself is an ESmtpError, whose second argument is true
 * when the fault lies in the mail rather than the server set-up.
 */
#include "core/service/SmtpClient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include "common/Remoting.h"
#include "lib/Error.h"

namespace qb {

namespace {

bool HasControlChars(std::string_view text) {
    // Tab, CR and LF count as control characters too; bytes from 0x80 up pass so that UTF-8 text
    // is allowed.
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool IsPrintableAscii(std::string_view text) {
    // An empty text counts as printable.
    for (const unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// A display name as a phrase: plain when it holds no special character, a
// quoted string when it is ASCII, encoded words otherwise.
std::string EncodeDisplayName(std::string_view name) {
    // Example: "Smith, John" becomes "\"Smith, John\"", and A "b" becomes "A \"b\"" with its
    // quotes escaped.
    if (!IsPrintableAscii(name)) return EncodeHeaderText(name);
    if (name.find_first_of("()<>[]:;@\\,.\"") == std::string_view::npos) return std::string(name);
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The date header in the fixed English form mail readers expect, whatever
// the process locale.
std::string DateHeader() {
    // Fixed tables are used because strftime's day and month names follow the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Example: an offset of -330 minutes prints "-0530" as 330/60 = 5 and 330%60 = 30.
    const long offset_min = local.tm_gmtoff / 60;
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    return Format("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday],
                  local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec, offset_min < 0 ? '-' : '+', abs_min / 60,
                  abs_min % 60);
}

std::vector<std::string> BodyLines(const std::string& body) {
    std::vector<std::string> lines;
    std::string line;
    // CR, LF and CRLF each end one line. "a\r\nb\n" gives "a", "b" and "", and an empty body gives
    // one empty line.
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
            if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else {
            line += c;
        }
    }
    lines.push_back(std::move(line));
    return lines;
}

// Host names only: letters, digits, dots, hyphens and underscores, so the
// text cannot change the URL it is put into.
bool IsValidHost(std::string_view host) {
    // No colon or bracket passes, so IPv6 literals are rejected too.
    if (host.empty()) return false;
    for (const unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

void GlobalInit() {
    static std::once_flag once;
    // curl_global_init must not run concurrently or more than once; call_once ensures both.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TUpload {
    // Cursor into the mail text; the text must outlive curl_easy_perform.
    const std::string* text;
    size_t pos = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<TUpload*>(user);
    // Copies at most what curl's buffer holds and returns 0 once pos reaches the end, which tells
    // curl the upload is complete.
    const size_t n = std::min(size * count, upload->text->size() - upload->pos);
    std::memcpy(buffer, upload->text->data() + upload->pos, n);
    upload->pos += n;
    return n;
}

struct TSList {
    curl_slist* list = nullptr;
    // Frees the list on every exit from Send, throws included.
    ~TSList() { curl_slist_free_all(list); }
};

}  // namespace

std::string EncodeHeaderText(std::string_view text) {
    if (IsPrintableAscii(text)) return std::string(text);
    // 45 bytes give 60 Base64 characters: 72 with the word's frame.
    constexpr size_t kChunk = 45;
    std::string encoded;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = std::min(text.size(), pos + kChunk);
        // Never cut a UTF-8 sequence: back up to the start of the one cut.
        while (end < text.size() && end > pos + 1 &&
               (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            --end;
        }
        // Each further encoded word goes on a folded line beginning with a space.
        if (!encoded.empty()) encoded += "\r\n ";
        encoded += "=?UTF-8?B?" + EncodeBase64(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return encoded;
}

std::string BuildMailText(const TEmailSettings& settings, const TCoreEmailMessage& message) {
    std::string text;
    text += "Date: " + DateHeader() + "\r\n";
    // Without a display name the header holds only the bracketed address.
    if (settings.FromName().empty()) {
        text += "From: <" + settings.FromAddr() + ">\r\n";
    } else {
        text += "From: " + EncodeDisplayName(settings.FromName()) + " <" + settings.FromAddr() +
                ">\r\n";
    }
    std::string to;
    // Each recipient goes on its own folded line.
    for (const std::string& item : SplitRecipients(message.recipients)) {
        if (!to.empty()) to += ",\r\n ";
        to += item;
    }
    text += "To: " + to + "\r\n";
    text += "Subject: " + EncodeHeaderText(message.subject) + "\r\n";
    const size_t at = settings.FromAddr().rfind('@');
    const std::string domain = at == std::string::npos || at + 1 == settings.FromAddr().size()
                                   ? std::string("localhost")
                                   : settings.FromAddr().substr(at + 1);
    // Seeded once per process and shared by all clients, so draws are serialised by the mutex.
    static std::mt19937_64 random{std::random_device{}()};
    static std::mutex random_lock;
    uint64_t unique;
    {
        std::lock_guard guard(random_lock);
        unique = random();
    }
    text += Format("Message-ID: <%016llx.%lld@%s>\r\n", static_cast<unsigned long long>(unique),
                   static_cast<long long>(std::time(nullptr)), domain.c_str());
    text += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";

    const std::vector<std::string> lines = BodyLines(message.body);
    bool plain = true;
    for (const std::string& line : lines) {
        // A line over 998 bytes, a NUL, or any byte above 0x7E sends the whole body as Base64;
        // other control bytes stay 7bit.
        if (line.size() > 998) plain = false;
        for (const unsigned char c : line) {
            if (c == 0 || c > 0x7E) plain = false;
        }
    }
    std::string body;
    for (const std::string& line : lines) body += line + "\r\n";
    if (plain) {
        text += "Content-Transfer-Encoding: 7bit\r\n\r\n" + body;
    } else {
        text += "Content-Transfer-Encoding: base64\r\n\r\n";
        const std::string encoded = EncodeBase64(body);
        // The Base64 text is cut into lines of 76 characters.
        for (size_t i = 0; i < encoded.size(); i += 76) text += encoded.substr(i, 76) + "\r\n";
    }
    return text;
}

// Global initialisation runs before any handle can be made.
TSmtpClient::TSmtpClient() { GlobalInit(); }

TSmtpClient::~TSmtpClient() { Disconnect(); }

void TSmtpClient::Configure(const TEmailSettings& settings) {
    // Dropping the connection makes the next Send connect with the new settings.
    Disconnect();
    settings_ = settings;
}

void TSmtpClient::Disconnect() {
    // Safe to call repeatedly; curl_ is null after the first call.
    if (curl_ != nullptr) {
        // Closes the cached connection with QUIT.
        curl_easy_cleanup(static_cast<CURL*>(curl_));
        curl_ = nullptr;
    }
}

int TSmtpClient::Progress(void* self, long long, long long, long long, long long) {
    const auto* client = static_cast<const TSmtpClient*>(self);
    // Non-zero makes curl abort the transfer; without an abort_check_ the transfer continues.
    return client->abort_check_ && client->abort_check_() ? 1 : 0;
}

void TSmtpClient::Send(const TCoreEmailMessage& message) {
    // These faults are in the mail, so retrying cannot help and they are marked true.
    if (HasControlChars(message.recipients) || HasControlChars(message.subject)) {
        throw ESmtpError("The recipients or the subject contain control characters", true);
    }
    const std::vector<std::string> recipients = SplitRecipients(message.recipients);
    if (recipients.empty()) throw ESmtpError("The mail has no recipient", true);
    // Checked again where they go out: an address that could close the
    // envelope's brackets would add parameters of its own.
    try {
        CheckRecipients(message.recipients, "recipient");
    } catch (const ESoftException& e) {
        throw ESmtpError(e.what(), true);
    }
    // A bad sender comes from the settings, so it is marked false like the other set-up faults.
    if (!IsEnvelopeAddress(settings_.FromAddr())) {
        throw ESmtpError("The sender address is not a valid e-mail address", false);
    }

    std::string host;
    uint16_t port = 25;
    // ServerHost or ServerPort may throw; the message is wrapped with the reason.
    try {
        host = settings_.ServerHost();
        port = settings_.ServerPort();
    } catch (const std::exception& e) {
        throw ESmtpError(Format("The mail server name is not valid: %s", e.what()), false);
    }
    if (!IsValidHost(host)) throw ESmtpError("The mail server name is not valid", false);

    // The handle is made on first use and kept until Disconnect.
    if (curl_ == nullptr) {
        curl_ = curl_easy_init();
        if (curl_ == nullptr) throw ESmtpError("The mail client could not be created", false);
    }
    CURL* curl = static_cast<CURL*>(curl_);
    // Keeps the open connection in the handle's cache.
    curl_easy_reset(curl);

    const bool implicit_tls = settings_.ConnType() == TEmailSettings::TConnType::ctTLS;
    const std::string url =
        Format("%s://%s:%u", implicit_tls ? "smtps" : "smtp", host.c_str(), port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only smtp and smtps may be used whatever the URL holds.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (settings_.ConnType() == TEmailSettings::TConnType::ctStartTLS) {
        curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    // Peer certificate and host-name checks are on for every connection; ca_file_ replaces curl's
    // default bundle only when set.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()));
    // Timeouts then work without signals, which matters when several threads use curl.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // XFERINFOFUNCTION is only called when NOPROGRESS is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TSmtpClient::Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

    switch (settings_.AuthType()) {
        case TEmailSettings::TAuthType::atNone:
            break;
        case TEmailSettings::TAuthType::atAuth:
            curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.AuthUser().c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.AuthPass().c_str());
            // atAuth forces the LOGIN mechanism, while atSASL lets curl pick any the server
            // offers.
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
            break;
        case TEmailSettings::TAuthType::atSASL:
            curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.AuthUser().c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.AuthPass().c_str());
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=*");
            break;
    }

    const std::string from = "<" + settings_.FromAddr() + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    TSList rcpt;
    for (const std::string& item : recipients) {
        // Each recipient is reduced to its bare address for the RCPT command.
        const std::string address = "<" + MailboxAddress(item) + ">";
        curl_slist* next = curl_slist_append(rcpt.list, address.c_str());
        // On failure the earlier list is still in rcpt and is freed by its destructor.
        if (next == nullptr) throw ESmtpError("Out of memory", false);
        rcpt.list = next;
    }
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt.list);

    const std::string text = BuildMailText(settings_, message);
    TUpload upload{&text, 0};
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    // The size is known in advance because the whole text is built before sending.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));

    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    const CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) return;

    long reply = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    // Only a 5xx reply to the mail's own commands (MAIL, RCPT, DATA, or the
    // end of its text) is about the mail; a 5xx greeting, a refused login or
    // TLS start is about the server's set-up and is retried.
    const bool greeting = std::strncmp(error, "Got unexpected smtp-server response", 35) == 0;
    // Example: 550 to RCPT gives CURLE_SEND_ERROR and is permanent, while a refused login gives
    // another code and is not.
    const bool permanent =
        reply >= 500 && reply <= 599 &&
        (result == CURLE_SEND_ERROR || (result == CURLE_WEIRD_SERVER_REPLY && !greeting));
    // The buffer's detailed text is preferred; otherwise curl's generic text for the code is used.
    std::string what = error[0] != '\0' ? error : curl_easy_strerror(result);
    // After any failure the next Send opens a fresh connection.
    Disconnect();
    throw ESmtpError(what, permanent);
}

}  // namespace qb
