/*
 * Implements a command-line client that sends one XML command document to the core over HTTP or
 * HTTPS and prints the reply. RunCtl parses the options into a TCtlConnection and reads the
 * argument document, then calls RunCommand. RunCommand builds the request with BuildRequest, posts
 * it with PostCommand, and checks both the HTTP status and the reply's own status; ReplyToJson can
 * then convert the reply. PostCommand checks TLS peers through TTlsPeerCheck against an explicit
 * fingerprint or one remembered in a known-hosts file. Failures surface as ECtlError, whose result
 * RunCtl returns as the exit code.
 */
#include "ctl/Client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "common/Compress.h"
#include "common/Streaming.h"
#include "common/Tls.h"

namespace qb {

namespace {

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full count, because returning less makes libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// curl_global_init runs at most once per process, guarded by std::call_once, before any easy
// handle is created.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HostPort(const TCtlConnection& c) {
    const bool v6 = c.host.find(':') != std::string::npos && c.host.front() != '[';
    return (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);
}

std::string UrlOf(const TCtlConnection& c) {
    return (c.tls ? "https://" : "http://") + HostPort(c) + "/";
}

// The host as the certificate names it: without brackets.
std::string BareHost(const std::string& host) {
    // The size must exceed 2, so "[]" is returned unchanged.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Converts an element recursively. A leaf becomes its text. An element whose element children all
// carry its own name minus the last character becomes an array. Anything else becomes an object
// keyed by child name; <rules><rule>a</rule><rule>b</rule></rules> gives ["a","b"].
nlohmann::ordered_json ToJson(const pugi::xml_node& node) {
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child : node.children()) {
        // Only element children count; text, comments and other node kinds are not collected here.
        if (child.type() == pugi::node_element) children.push_back(child);
    }
    // An empty reply list is an empty array, not an empty text.
    if (children.empty() && std::string_view(node.name()) == "items" && !node.text()) {
        return nlohmann::ordered_json::array();
    }
    if (children.empty()) return node.text().get();
    const std::string name = node.name();
    // One-character names never form lists, since dropping the last character would leave an empty
    // child name.
    bool list = name.size() > 1;
    for (const pugi::xml_node& child : children) {
        if (std::string(child.name()) != name.substr(0, name.size() - 1)) list = false;
    }
    if (list) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const pugi::xml_node& child : children) array.push_back(ToJson(child));
        return array;
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // This records names already wrapped into arrays, so the third and later repeats are appended
    // instead of wrapped again: <a><x>1</x><x>2</x><x>3</x></a> gives {"x":["1","2","3"]}.
    std::set<std::string> repeated;
    for (const pugi::xml_node& child : children) {
        nlohmann::ordered_json value = ToJson(child);
        auto it = object.find(child.name());
        if (it == object.end()) {
            object[child.name()] = std::move(value);
        } else {
            // Repeated element names: collected in an array.
            if (repeated.insert(child.name()).second) *it = nlohmann::ordered_json::array({*it});
            it->push_back(std::move(value));
        }
    }
    return object;
}

}  // namespace

// Posts the body to the connection's root URL with basic authentication and returns the status and
// body. It throws ECtlError on a TLS refusal or a transport failure, but not on a non-200 status,
// which callers judge.
THttpReply PostCommand(const TCtlConnection& connection, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& extra_headers) {
    InitCurlOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw ECtlError(TCtlResult::crConnectionFailed, "libcurl cannot start");
    // The payload must outlive curl_easy_perform, because CURLOPT_POSTFIELDS points at this buffer
    // rather than copying it.
    std::string payload = connection.gzip_request ? CompressStream(body) : body;
    THttpReply reply;
    curl_slist* headers = nullptr;
    // A header with nothing after the colon makes libcurl drop the Content-Type it would otherwise
    // send with a POST.
    headers = curl_slist_append(headers, "Content-Type:");
    if (connection.gzip_request) headers = curl_slist_append(headers, "Content-Encoding: gzip");
    for (const auto& [name, value] : extra_headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    const std::string url = UrlOf(connection);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, connection.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, connection.password.c_str());
    // Offers gzip for the reply; libcurl decompresses it before AppendBody sees the data.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, connection.timeout_s);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Keeps libcurl from using signals for its timeouts, which matters when requests run on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    TTlsPeerCheck check;
    std::string known_hosts;
    std::string remembered;
    // For TLS, an explicit fingerprint takes precedence over the one remembered for this host and
    // port. The certificate name is checked against the host without brackets.
    if (connection.tls) {
        known_hosts =
            connection.known_hosts.empty() ? DefaultKnownHostsFile() : connection.known_hosts;
        remembered = KnownFingerprint(known_hosts, HostPort(connection));
        check.Apply(curl, BareHost(connection.host), connection.ca_file,
                    connection.fingerprint.empty() ? remembered : connection.fingerprint);
    }
    const CURLcode rc = curl_easy_perform(curl);
    // libcurl reports 0 here when no HTTP response arrived; the checks below use that to tell an
    // unreachable core from a broken transfer.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The header list and the handle are freed before any of the throws below.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A TLS peer refusal is reported first. With no --fingerprint but a remembered one, the text
    // says the certificate differs from the remembered fingerprint. With neither, it suggests
    // trusting the fingerprint seen.
    if (rc != CURLE_OK && check.Refused()) {
        std::string text = check.RefusalText();
        if (connection.fingerprint.empty() && !remembered.empty()) {
            text = "certificate not trusted: fingerprint " + check.SeenFingerprint() +
                   " differs from the one remembered for " + HostPort(connection) + " in " +
                   known_hosts + " (" + remembered + ")";
        } else if (connection.fingerprint.empty()) {
            text +=
                "; if that is the core's certificate (the core logs its fingerprint at "
                "start), trust it with --fingerprint " +
                check.SeenFingerprint();
        }
        throw ECtlError(TCtlResult::crNotTrusted, text);
    }
    // With no status, the core was never reached. Over plain HTTP these error codes are typical of
    // a listener that expects TLS, hence the hint.
    if (rc != CURLE_OK && reply.status == 0) {
        std::string hint;
        if (!connection.tls &&
            (rc == CURLE_GOT_NOTHING || rc == CURLE_RECV_ERROR || rc == CURLE_WEIRD_SERVER_REPLY ||
             rc == CURLE_UNSUPPORTED_PROTOCOL)) {
            hint = " (does the core speak TLS? --tls)";
        }
        throw ECtlError(TCtlResult::crConnectionFailed,
                        "Cannot reach the core at " + url + ": " + curl_easy_strerror(rc) + hint);
    }
    // A status arrived, but the transfer still failed partway through.
    if (rc != CURLE_OK) {
        throw ECtlError(TCtlResult::crConnectionFailed,
                        "The connection to the core broke: " + std::string(curl_easy_strerror(rc)));
    }
    // The fingerprint is remembered only when it was given explicitly, the certificate matched it,
    // and the file does not already hold it (compared normalized). So a repeated --fingerprint
    // writes the file once.
    if (connection.tls && !connection.fingerprint.empty() &&
        NormalizeFingerprint(check.SeenFingerprint()) ==
            NormalizeFingerprint(connection.fingerprint) &&
        NormalizeFingerprint(remembered) != NormalizeFingerprint(connection.fingerprint)) {
        RememberFingerprint(known_hosts, HostPort(connection), check.SeenFingerprint());
    }
    return reply;
}

// XDG_CONFIG_HOME counts only when it is an absolute path; otherwise $HOME/.config is used, and
// with HOME unset the path begins at "/.config".
std::string DefaultKnownHostsFile() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string folder;
    if (config != nullptr && *config == '/') {
        folder = config;
    } else {
        const char* home = std::getenv("HOME");
        folder = std::string(home != nullptr ? home : "") + "/.config";
    }
    return folder + "/quenbrook/known_hosts";
}

// Returns the first line whose first word is host_port and whose second word normalizes to a
// fingerprint. A missing or unreadable file, or no such line, gives an empty string.
std::string KnownFingerprint(const std::string& file, const std::string& host_port) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string host;
        std::string fingerprint;
        if (words >> host >> fingerprint && host == host_port &&
            !NormalizeFingerprint(fingerprint).empty()) {
            return fingerprint;
        }
    }
    return {};
}

void RememberFingerprint(const std::string& file, const std::string& host_port,
                         const std::string& fingerprint) {
    // Every existing line for host_port is dropped and one new line is appended at the end; other
    // lines, blank ones included, keep their text and order.
    std::vector<std::string> lines;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string host;
            if (words >> host && host == host_port) continue;
            lines.push_back(line);
        }
    }
    lines.push_back(host_port + " " + fingerprint);
    const size_t slash = file.rfind('/');
    // Creates each ancestor folder in turn, starting past the root slash:
    // "/home/u/.config/x/known_hosts" gives "/home", "/home/u", "/home/u/.config", then
    // "/home/u/.config/x". mkdir errors, such as a folder that already exists, are ignored.
    if (slash != std::string::npos && slash > 0) {
        // The folder and its parents (~/.config may be missing too).
        for (size_t at = file.find('/', 1); at != std::string::npos && at <= slash;
             at = file.find('/', at + 1)) {
            ::mkdir(file.substr(0, at).c_str(), 0700);
        }
    }
    // Writes to a ".new" file and renames it over the original, so a reader sees either the old
    // content or the complete new content.
    const std::string temp = file + ".new";
    {
        // A 077 umask while the stream opens means a newly created file is accessible only to its
        // owner; the old mask is restored right after.
        const mode_t old_mask = ::umask(077);
        std::ofstream out(temp, std::ios::trunc);
        ::umask(old_mask);
        for (const std::string& line : lines) out << line << "\n";
        // A stream that failed to open also fails this flush, so an unwritable folder is reported
        // here.
        if (!out.flush()) {
            throw ECtlError(TCtlResult::crUsage, "Cannot write " + temp);
        }
    }
    if (std::rename(temp.c_str(), file.c_str()) != 0) {
        throw ECtlError(TCtlResult::crUsage, "Cannot write " + file);
    }
}

// Unknown command names are rejected before any network traffic. The request holds the copied
// argument elements, then the scalars, then command and status.
std::string BuildRequest(std::string_view command, std::string_view args,
                         const std::vector<std::pair<std::string, std::string>>& scalars) {
    if (XMLCommandFromName(command) == TXMLCommand::XmlInvalidCommand) {
        throw ECtlError(TCtlResult::crUsage, "Unknown command \"" + std::string(command) + "\"");
    }
    pugi::xml_document request;
    pugi::xml_node root = request.append_child("root");
    // A whitespace-only argument text counts as no document, so only the scalars are added.
    bool blank = args.find_first_not_of(" \t\r\n") == std::string_view::npos;
    if (!blank) {
        pugi::xml_document source;
        pugi::xml_parse_result parsed = source.load_buffer(args.data(), args.size());
        if (!parsed) {
            throw ECtlError(TCtlResult::crUsage, std::string("The argument document is not XML: ") +
                                                     parsed.description());
        }
        pugi::xml_node source_root = source.document_element();
        if (std::string(source_root.name()) != "root") {
            throw ECtlError(TCtlResult::crUsage,
                            "The argument document's element must be \"root\"");
        }
        for (pugi::xml_node child : source_root.children()) {
            const std::string name = child.name();
            // command and status from the argument document are skipped because they are appended
            // below, from the command name and with status value "0" and an empty message.
            if (name == "command" || name == "status") continue;
            root.append_copy(child);
        }
    }
    for (const auto& [name, value] : scalars) {
        root.append_child(name.c_str()).text().set(value.c_str());
    }
    root.append_child("command").text().set(std::string(command).c_str());
    pugi::xml_node status = root.append_child("status");
    status.append_child("value").text().set("0");
    status.append_child("message");
    std::ostringstream out;
    // Raw format with no indentation and no XML declaration; args "<root><id>5</id></root>" with
    // scalar enabled=1 yield id, enabled, command and status elements under root, in that order.
    request.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

std::string RunCommand(const TCtlConnection& connection, std::string_view command,
                       std::string_view args,
                       const std::vector<std::pair<std::string, std::string>>& scalars) {
    const std::string request = BuildRequest(command, args, scalars);
    THttpReply reply = PostCommand(connection, request);
    // 401 and 403 mean a refused login. Any other non-200 status is a protocol error that quotes
    // at most the first 500 bytes of the body.
    if (reply.status == 401 || reply.status == 403) {
        throw ECtlError(TCtlResult::crLoginFailed,
                        "The core refused the login (HTTP " + std::to_string(reply.status) + ")");
    }
    if (reply.status != 200) {
        std::string text = reply.body.substr(0, 500);
        throw ECtlError(TCtlResult::crProtocolError,
                        "The core answered HTTP " + std::to_string(reply.status) +
                            (text.empty() ? std::string() : ": " + text));
    }
    TCMDReader reader(reply.body);
    try {
        reader.Load();
    } catch (const std::exception& e) {
        throw ECtlError(TCtlResult::crProtocolError,
                        std::string("The reply is not a command document: ") + e.what());
    }
    // The HTTP exchange succeeded but the reply's status reports failure; the core's message
    // becomes the error text.
    if (!reader.Success()) {
        ECtlError error(TCtlResult::crCommandFailed, reader.Message());
        throw error;
    }
    return reply.body;
}

std::string ReplyToJson(std::string_view reply) {
    pugi::xml_document document;
    if (!document.load_buffer(reply.data(), reply.size())) {
        throw ECtlError(TCtlResult::crProtocolError, "The reply is not XML");
    }
    nlohmann::ordered_json json = ToJson(document.document_element());
    // A root that converts to an array or a text becomes {}, so the output is always a JSON
    // object, indented by two spaces.
    if (!json.is_object()) json = nlohmann::ordered_json::object();
    return json.dump(2) + "\n";
}

std::string CtlUsageText() {
    return "usage: qbctl [options] COMMAND\n"
           "Sends one command (XmlGetRules, XmlAddRule, ...) to a Quenbrook core and prints\n"
           "the reply document.\n"
           "  -H, --host HOST          the core's address (127.0.0.1)\n"
           "  -p, --port PORT          its command port (8701)\n"
           "  -P, --password TEXT      the administrator or the limited password\n"
           "                           (default: the QB_PASSWORD environment variable)\n"
           "      --password-file FILE read the password from the first line of FILE\n"
           "  -a, --args FILE          argument document (<root>...</root>); - reads stdin\n"
           "  -s, --arg NAME=VALUE     one more argument element (id=5, enabled=1)\n"
           "  -z, --gzip               compress the request\n"
           "  -j, --json               print the reply as JSON\n"
           "  -t, --timeout SECONDS    give up after this long (600)\n"
           "  -S, --tls                connect by https (or -H https://HOST)\n"
           "      --ca-file FILE       trust the authorities in FILE (PEM), not the system's\n"
           "      --fingerprint SHA256:...\n"
           "                           trust the core's certificate by its fingerprint and\n"
           "                           remember it for the host and port\n"
           "      --known-hosts FILE   remembered fingerprints\n"
           "                           ($XDG_CONFIG_HOME/quenbrook/known_hosts)\n"
           "exit codes: 0 done, 1 the core refused the command, 2 usage, 3 no connection,\n"
           "            4 login refused, 5 unexpected answer, 6 certificate not trusted\n";
}

// Options are processed left to right, so a later one overrides an earlier one, and QB_PASSWORD is
// only the starting password. The reply goes to out and messages to err; the return value is the
// exit code.
int RunCtl(const std::vector<std::string>& args, const std::function<std::string()>& read_stdin,
           std::string& out, std::string& err) {
    TCtlConnection connection;
    if (const char* env = std::getenv("QB_PASSWORD")) connection.password = env;
    std::string command;
    std::string args_file;
    bool json = false;
    std::vector<std::pair<std::string, std::string>> scalars;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            // Consumes the next argument by advancing i, so the loop does not read it again; a
            // missing value is a usage error.
            auto value = [&]() -> const std::string& {
                if (i + 1 >= args.size()) {
                    throw ECtlError(TCtlResult::crUsage, "Option " + a + " needs a value");
                }
                return args[++i];
            };
            if (a == "-H" || a == "--host") {
                connection.host = value();
                if (connection.host.rfind("https://", 0) == 0) {
                    connection.host.erase(0, 8);
                    connection.tls = true;
                }
            } else if (a == "-S" || a == "--tls") {
                connection.tls = true;
            } else if (a == "--ca-file") {
                connection.ca_file = value();
            } else if (a == "--fingerprint") {
                connection.fingerprint = value();
                // The fingerprint is checked at parse time and implies TLS.
                if (NormalizeFingerprint(connection.fingerprint).empty()) {
                    throw ECtlError(TCtlResult::crUsage,
                                    "Not a SHA-256 fingerprint: " + connection.fingerprint);
                }
                connection.tls = true;
            } else if (a == "--known-hosts") {
                connection.known_hosts = value();
            } else if (a == "-p" || a == "--port") {
                const std::string& v = value();
                char* end = nullptr;
                const long port = std::strtol(v.c_str(), &end, 10);
                // "" , "8701x" (trailing text left in end), "0" and "70000" are all rejected.
                if (v.empty() || *end != '\0' || port < 1 || port > 65535) {
                    throw ECtlError(TCtlResult::crUsage, "Not a port number: " + v);
                }
                connection.port = static_cast<uint16_t>(port);
            } else if (a == "-P" || a == "--password" || a == "--limited-password") {
                connection.password = value();
            } else if (a == "--password-file") {
                std::ifstream in(value());
                // value() has already advanced i, so args[i] is the file name.
                if (!in) throw ECtlError(TCtlResult::crUsage, "Cannot read " + args[i]);
                std::getline(in, connection.password);
            } else if (a == "-a" || a == "--args") {
                args_file = value();
            } else if (a == "-s" || a == "--arg") {
                const std::string& v = value();
                const size_t eq = v.find('=');
                if (eq == std::string::npos || eq == 0) {
                    throw ECtlError(TCtlResult::crUsage, "An argument is NAME=VALUE: " + v);
                }
                scalars.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            } else if (a == "-z" || a == "--gzip") {
                connection.gzip_request = true;
            } else if (a == "-j" || a == "--json") {
                json = true;
            } else if (a == "-t" || a == "--timeout") {
                connection.timeout_s = std::atol(value().c_str());
            } else if (a == "-h" || a == "--help") {
                // Help returns at once, so arguments after it are not parsed.
                out = CtlUsageText();
                return 0;
            } else if (!a.empty() && a[0] == '-') {
                throw ECtlError(TCtlResult::crUsage, "Unknown option " + a);
            } else if (command.empty()) {
                command = a;
            } else {
                throw ECtlError(TCtlResult::crUsage, "Only one command at a time: " + a);
            }
        }
        if (command.empty()) throw ECtlError(TCtlResult::crUsage, "No command given");
        std::string argument_text;
        // "-" reads the argument document through the caller's read_stdin function.
        if (args_file == "-") {
            argument_text = read_stdin();
        } else if (!args_file.empty()) {
            std::ifstream in(args_file, std::ios::binary);
            if (!in) throw ECtlError(TCtlResult::crUsage, "Cannot read " + args_file);
            std::ostringstream text;
            text << in.rdbuf();
            argument_text = text.str();
        }
        const std::string reply = RunCommand(connection, command, argument_text, scalars);
        out = json ? ReplyToJson(reply) : reply + "\n";
        return 0;
    } catch (const ECtlError& e) {
        err = "qbctl: " + std::string(e.what()) + "\n";
        // Usage errors also print the usage text.
        if (e.Result() == TCtlResult::crUsage) err += CtlUsageText();
        return static_cast<int>(e.Result());
    } catch (const std::exception& e) {
        err = "qbctl: " + std::string(e.what()) + "\n";
        return static_cast<int>(TCtlResult::crProtocolError);
    }
}

}  // namespace qb
