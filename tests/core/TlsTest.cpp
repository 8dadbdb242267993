// TLS on loopback: the HTTP server with a certificate, the command-line
// client's certificate check (authorities, names, fingerprints trusted once
// and remembered), the server's caps under TLS, and a whole core that serves
// its command port and user pages over TLS with a certificate of its own.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ScratchDir.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Tls.h"
#include "core/platform/MemoryDriver.h"
#include "core/service/CommandServer.h"
#include "core/service/HttpServer.h"
#include "core/service/Main.h"
#include "core/service/Service.h"
#include "core/service/WebInfo.h"
#include "core/store/Settings.h"
#include "ctl/Client.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// An HTTP server for the client to talk to. Each authenticated POST increments handled and gets
// back its body after "echo:". Tests read handled to show that a refused connection or request
// never reached HandlePost.
class TEchoServer : public TCoreHttpServer {
public:
    int handled = 0;

protected:
    void HandlePost(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
        ++handled;
        response.body = "echo:" + request.body;
    }
    // Only user admin with password secret passes; limited is always cleared.
    bool AuthenticatePost(const TCoreHttpRequest& request, bool& limited) override {
        limited = false;
        return request.user_name == "admin" && request.password == "secret";
    }
};

// Whole file as text. A file that cannot be opened yields an empty string, which SetUp checks for.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output of a shell command, read in 512-byte blocks until fread returns 0; empty if
// popen fails. The exit status from pclose is not looked at, so a failed command shows only as
// missing output.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class TlsTest : public ::testing::Test {
protected:
    // Two self-signed identities for one name but with separate keys, so each is a wrong authority
    // and a wrong pin for the other. Their certificates go to files, so that a test can name them
    // as an authority file.
    void SetUp() override {
        identity_ = CreateSelfSignedIdentity("qb-test-core");
        other_ = CreateSelfSignedIdentity("qb-test-core");
        // One made by the openssl program, for no name of this machine.
        const std::string key = (dir_ / "elsewhere-key.pem").string();
        const std::string cert = (dir_ / "elsewhere.pem").string();
        // Standard error is discarded. If openssl fails, elsewhere.pem stays empty or absent, and
        // the assertion below stops the test.
        Shell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj /CN=elsewhere.invalid -keyout " +
            key + " -out " + cert + " 2>/dev/null");
        // Certificate first, then key, read back from the files openssl wrote.
        elsewhere_ = {ReadFile(cert), ReadFile(key)};
        ASSERT_FALSE(elsewhere_.certificate_pem.empty()) << "openssl req made no certificate";
        Write("identity.pem", identity_.certificate_pem);
        Write("other.pem", other_.certificate_pem);
    }

    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }

    // Makes a new server, destroying any earlier one, and returns the port it was bound to. TLS
    // and limits are set before Start. No port is set, so the port is only known from BoundPort
    // after Start.
    uint16_t Serve(const TTlsIdentity& identity, TCoreHttpServer::TLimits limits = {}) {
        server_ = std::make_unique<TEchoServer>();
        server_->SetTls(identity.certificate_pem, identity.key_pem);
        server_->SetLimits(limits);
        server_->Start();
        return server_->BoundPort();
    }

    // Client settings shared by the tests: TLS on, the password TEchoServer expects, a known-hosts
    // file in the scratch directory and a 10 s timeout. Host, authority file and fingerprint keep
    // their defaults unless a test sets them.
    TCtlConnection Connection(uint16_t port) {
        TCtlConnection c;
        c.port = port;
        c.tls = true;
        c.password = "secret";
        c.known_hosts = (dir_ / "known_hosts").string();
        c.timeout_s = 10;
        return c;
    }

    qb::test::TScratchDir dir_{"tls"};
    TTlsIdentity identity_;
    TTlsIdentity other_;
    TTlsIdentity elsewhere_;
    std::unique_ptr<TEchoServer> server_;
};

// CertificateFingerprint gives "SHA256:" followed by the colon-separated hex that openssl prints.
// NormalizeFingerprint keeps the 64 hex digits (32 bytes) in one letter case, and turns any other
// length or a non-hex digit into an empty string.
TEST_F(TlsTest, FingerprintsMatchTheOpensslProgramAndNormalize) {
    const std::string mine = CertificateFingerprint(elsewhere_.certificate_pem);
    const std::string theirs =
        Shell("openssl x509 -noout -fingerprint -sha256 -in " + (dir_ / "elsewhere.pem").string());
    // "sha256 Fingerprint=AB:CD:..." in OpenSSL 3.
    EXPECT_EQ(theirs.substr(theirs.find('=') + 1), mine.substr(7) + "\n");
    EXPECT_EQ(mine.substr(0, 7), "SHA256:");
    const std::string hex = NormalizeFingerprint(mine);
    ASSERT_EQ(hex.size(), 64u);
    std::string lower;
    for (const char c : hex) lower += static_cast<char>(std::tolower(c));
    EXPECT_EQ(NormalizeFingerprint(lower), hex);
    // Dropping the first two digits leaves 62, so the result must be empty.
    EXPECT_EQ(NormalizeFingerprint("SHA256:" + hex.substr(2)), "");
    // 63 digits plus G: the right length, but a non-hex character.
    EXPECT_EQ(NormalizeFingerprint(hex.substr(1) + "G"), "");
    EXPECT_THROW(CertificateFingerprint("not a certificate"), ESoftException);

    // A matching certificate and key pass; identity_'s certificate with other_'s key throws.
    CheckIdentity(identity_);
    CheckIdentity(elsewhere_);
    EXPECT_THROW(CheckIdentity({identity_.certificate_pem, other_.key_pem}), ESoftException);
}

// Each case gets its own server and known-hosts file. An accepted case must come back as the echo.
// A refused one must throw crNotTrusted, name the served certificate's fingerprint and leave
// handled at 0.
TEST_F(TlsTest, CertificateIsCheckedByAuthorityNameOrFingerprint) {
    struct TCase {
        const char* what;
        const TTlsIdentity* served;
        std::string host;
        std::string ca_file;
        std::string fingerprint;
        bool accepted;
    };
    const std::string own_ca = (dir_ / "identity.pem").string();
    const std::string other_ca = (dir_ / "other.pem").string();
    const std::string elsewhere_ca = (dir_ / "elsewhere.pem").string();
    std::string lower_fingerprint;
    // The pin in its normalized form, lowercased: no "SHA256:" and no colons.
    for (const char c : NormalizeFingerprint(CertificateFingerprint(identity_.certificate_pem))) {
        lower_fingerprint += static_cast<char>(std::tolower(c));
    }
    const TCase cases[] = {
        {"system authorities only", &identity_, "127.0.0.1", "", "", false},
        {"own certificate as authority", &identity_, "127.0.0.1", own_ca, "", true},
        {"by name", &identity_, "localhost", own_ca, "", true},
        {"over IPv6", &identity_, "::1", own_ca, "", true},
        {"another authority", &identity_, "127.0.0.1", other_ca, "", false},
        {"trusted but for another name", &elsewhere_, "127.0.0.1", elsewhere_ca, "", false},
        {"pinned, any case, no colons", &identity_, "127.0.0.1", "", lower_fingerprint, true},
        {"pinned beats a wrong name", &elsewhere_, "127.0.0.1", "",
         CertificateFingerprint(elsewhere_.certificate_pem), true},
        {"pinned another certificate", &identity_, "127.0.0.1", "",
         CertificateFingerprint(other_.certificate_pem), false},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TCtlConnection connection = Connection(Serve(*c.served));
        // Nothing remembered from an earlier case on a port the kernel gave again.
        connection.known_hosts = (dir_ / ("known_hosts_" + std::to_string(++n))).string();
        connection.host = c.host;
        connection.ca_file = c.ca_file;
        connection.fingerprint = c.fingerprint;
        const std::string seen = CertificateFingerprint(c.served->certificate_pem);
        try {
            const THttpReply reply = PostCommand(connection, "hello");
            EXPECT_TRUE(c.accepted);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, "echo:hello");
        } catch (const ECtlError& e) {
            EXPECT_FALSE(c.accepted) << e.what();
            EXPECT_EQ(e.Result(), TCtlResult::crNotTrusted) << e.what();
            EXPECT_NE(std::string(e.what()).find("certificate not trusted: fingerprint " + seen),
                      std::string::npos)
                << e.what();
            // server_ was replaced by this case's Serve, so handled counts this case alone.
            EXPECT_EQ(server_->handled, 0);
        }
    }
}

// Trust on first use. The first call is refused and suggests the fingerprint option. Once a call
// with that fingerprint succeeds, the fingerprint is stored under "host:port" and later calls need
// no option, until that port shows another certificate.
TEST_F(TlsTest, FingerprintTrustedOnceIsRememberedForItsHostAndPort) {
    TCtlConnection connection = Connection(Serve(identity_));
    const std::string fingerprint = CertificateFingerprint(identity_.certificate_pem);

    // First contact: refused, with what to do.
    try {
        PostCommand(connection, "a");
        FAIL() << "an unknown self-signed certificate was accepted";
    } catch (const ECtlError& e) {
        EXPECT_EQ(e.Result(), TCtlResult::crNotTrusted);
        EXPECT_NE(std::string(e.what()).find("--fingerprint " + fingerprint), std::string::npos)
            << e.what();
    }
    connection.fingerprint = fingerprint;
    EXPECT_EQ(PostCommand(connection, "b").body, "echo:b");
    const std::string host_port = "127.0.0.1:" + std::to_string(connection.port);
    EXPECT_EQ(KnownFingerprint(connection.known_hosts, host_port), fingerprint);
    struct stat info {};
    ASSERT_EQ(::stat(connection.known_hosts.c_str(), &info), 0);
    // The known-hosts file must be readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Later calls need no option; another port of the same host is another core.
    connection.fingerprint.clear();
    EXPECT_EQ(PostCommand(connection, "c").body, "echo:c");
    EXPECT_EQ(KnownFingerprint(connection.known_hosts, "127.0.0.1:1"), "");

    // The core now shows another certificate on that port: refused, naming both.
    const uint16_t port = connection.port;
    // The old server is destroyed first, so its port is free. SetDefaultPort then binds the new
    // one to the same port, which makes the client look up the entry remembered for it.
    server_.reset();
    server_ = std::make_unique<TEchoServer>();
    server_->SetTls(other_.certificate_pem, other_.key_pem);
    server_->SetDefaultPort(port);
    server_->Start();
    try {
        PostCommand(connection, "d");
        FAIL() << "a changed certificate was accepted";
    } catch (const ECtlError& e) {
        EXPECT_EQ(e.Result(), TCtlResult::crNotTrusted);
        const std::string text = e.what();
        EXPECT_NE(text.find(CertificateFingerprint(other_.certificate_pem) +
                            " differs from the one remembered for " + host_port),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(fingerprint), std::string::npos) << text;
    }
    // The new server's HandlePost was never reached; the mismatch stopped the call.
    EXPECT_EQ(server_->handled, 0);
}

// The server's limits and login check apply behind TLS as they do in the clear.
TEST_F(TlsTest, CapsHoldUnderTls) {
    TCoreHttpServer::TLimits limits;
    // One second of idle time and bodies of at most 1000 bytes.
    limits.idle_timeout_s = 1;
    limits.max_body = 1000;
    TCtlConnection connection = Connection(Serve(identity_, limits));
    // Pinned, so that trust is never what refuses a request here.
    connection.fingerprint = CertificateFingerprint(identity_.certificate_pem);

    // The login is refused before the body is read, the size before it is sent.
    connection.password = "wrong";
    EXPECT_EQ(PostCommand(connection, std::string(100, 'x')).status, 403);
    connection.password = "secret";
    // 1001 bytes is one over max_body, so the answer is 413 and HandlePost is not called.
    EXPECT_EQ(PostCommand(connection, std::string(1001, 'x')).status, 413);
    EXPECT_EQ(server_->handled, 0);

    // A client that never starts its handshake is dropped after the idle time.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(connection.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // Polls in 100 ms steps for up to 10 s. A readable socket where recv returns 0 (closed) or
    // less (error) means the server dropped the connection. With an idle time of 1 s, this should
    // end well before 10 s.
    while (!closed && std::chrono::steady_clock::now() - start < 10s) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char byte = 0;
            closed = ::recv(fd, &byte, 1, 0) <= 0;
        }
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "a silent client kept its connection for 10 s";

    // A client speaking clear HTTP to the TLS port gets no answer, and a hint.
    connection.tls = false;
    try {
        PostCommand(connection, "x");
        FAIL() << "clear HTTP got through";
    } catch (const ECtlError& e) {
        EXPECT_EQ(e.Result(), TCtlResult::crConnectionFailed) << e.what();
        EXPECT_NE(std::string(e.what()).find("--tls"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server_->handled, 0);
}

// Whether a client limited to the given protocol versions gets an answer.
// The client's own floor is lowered, so that only the server can refuse.
bool AnsweredWith(uint16_t port, long ssl_version) {
    // Peer and host checks are off because only the protocol version is under test. SECLEVEL=0 is
    // what lowers the client's floor. Answered means the transfer succeeded and the status was
    // 200, which also needs the admin:secret login that TEchoServer accepts.
    CURL* curl = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, ssl_version);
    curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    curl_easy_setopt(curl, CURLOPT_USERPWD, "admin:secret");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "x");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status == 200;
}

// CURLOPT_SSLVERSION takes a minimum ORed with a maximum. TLSv1_2 with MAX_TLSv1_2 pins the client
// to TLS 1.2 exactly.
long Versions(long lowest, long highest) { return lowest | highest; }

// Each case lets the client speak one protocol version only: 1.0 and 1.1 must get no answer, while
// 1.2 and 1.3 must.
TEST_F(TlsTest, OnlyTls12AndLaterAreSpoken) {
    const uint16_t port = Serve(identity_);
    struct TCase {
        const char* what;
        long version;
        bool answered;
    };
    const TCase cases[] = {
        {"TLS 1.0", Versions(CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0), false},
        {"TLS 1.1", Versions(CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1), false},
        {"TLS 1.2", Versions(CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2), true},
        {"TLS 1.3", Versions(CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3), true},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(AnsweredWith(port, c.version), c.answered) << c.what;
    }
}

// Each case rewrites qbcore.conf and reads it back. By the cases: yes, on, true and 1 switch a key
// on; no switches it off; a line starting with # is ignored; and spaces around = are allowed. An
// unknown value such as "ja" is an error. A certificate without a key is also an error, while the
// keys that were read still show.
TEST(TlsSettingTest, ConfigurationKeys) {
    qb::test::TScratchDir dir("tlsconf");
    struct TCase {
        const char* text;
        bool command, web, self_signed;
        const char* certificate;
        bool error;
    };
    const TCase cases[] = {
        {"", false, false, false, "", false},
        {"CommandTls=yes\nTlsSelfSigned=on\n", true, false, true, "", false},
        {"WebTls = true\nTlsCertificate=/c.pem\nTlsKey=/k.pem\n", false, true, false, "/c.pem",
         false},
        {"# CommandTls=yes\nCommandTls=no\n", false, false, false, "", false},
        {"CommandTls=ja\n", false, false, false, "", true},
        {"CommandTls=1\nTlsCertificate=/c.pem\n", true, false, false, "/c.pem", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(dir / "qbcore.conf") << c.text;
        const TTlsSetting s = ReadTlsSetting((dir / "qbcore.conf").string());
        EXPECT_EQ(s.command, c.command);
        EXPECT_EQ(s.web, c.web);
        EXPECT_EQ(s.self_signed, c.self_signed);
        EXPECT_EQ(s.certificate_file, c.certificate);
        EXPECT_EQ(!s.error.empty(), c.error) << s.error;
    }
    TTlsSetting on;
    on.command = true;
    // TLS switched on with no certificate file, then with files that do not exist: both throw
    // EHardException.
    EXPECT_THROW(LoadTlsFiles(on, dir.Str(), "core"), EHardException);  // no certificate
    on.certificate_file = (dir / "missing.pem").string();
    on.key_file = (dir / "missing-key.pem").string();
    EXPECT_THROW(LoadTlsFiles(on, dir.Str(), "core"), EHardException);
}

// An object as the console sends it, under "item".
std::string ItemXml(const TRemotable& object) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.OpenElement("item");
    object.SaveToXML(writer);
    writer.ToRoot();
    std::string text = writer.ToString();
    // <root> is 6 characters and </root> is 7, so the substring starts at 6 and is 13 shorter than
    // the whole.
    return text.substr(6, text.size() - 6 - 7);  // without <root> and </root>
}

// libcurl write callback. It appends to the std::string given as CURLOPT_WRITEDATA and returns the
// full size; any smaller value makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A whole core with TLS on both ports, using a self-signed certificate it makes and keeps in its
// data directory. The command port, a user page and a restart are each checked against that
// certificate.
TEST(TlsCoreTest, CommandPortAndUserPagesWithASelfSignedCertificate) {
    qb::test::TScratchDir dir("tlscore");
    TCoreMain::TOptions o;
    o.data_dir = (dir / "data").string();
    // No timer, an exit handler that does nothing, and the memory driver in place of a real one.
    // Port 0 lets the kernel pick the command port, which is read back through BoundPort.
    o.start_timer = false;
    o.exit_handler = [](int) {};
    o.serve_commands = true;
    o.command_port = 0;
    o.driver_factory = [] { return std::make_unique<TMemoryDriver>(); };
    o.tls.command = true;
    o.tls.web = true;
    o.tls.self_signed = true;
    auto core = std::make_unique<TCoreMain>(o);
    // The paths where the core writes its self-signed certificate and key.
    const std::string certificate = o.data_dir + "/tls-certificate.pem";
    const std::string key = o.data_dir + "/tls-key.pem";
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // The key file is readable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string fingerprint = CertificateFingerprint(ReadFile(certificate));

    // The command port, through the command-line client.
    TCtlConnection connection;
    connection.port = core->CommandServer()->BoundPort();
    connection.tls = true;
    // A self-signed certificate is its own authority, so naming it as the authority file lets the
    // check pass.
    connection.ca_file = certificate;
    connection.known_hosts = (dir / "known_hosts").string();
    TCommonRuleItem rule;
    rule.SetName("alice");
    rule.SetEnabled(true);
    rule.SetUserPassword("pw");
    // The rule's name and password become the login of the user page below.
    RunCommand(connection, "XmlAddRule", "<root>" + ItemXml(rule) + "</root>");
    EXPECT_NE(RunCommand(connection, "XmlGetRules", "").find("alice"), std::string::npos);

    // A user page, with libcurl's own check against the core's certificate.
    {
        // Settings change under their lock. Port 0 again lets the kernel choose, and the bound
        // port is read right after Save.
        TCoreSettings& s = core->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetEnableWebInfo(true);
        s.SetWebInfoPortNo(0);
        s.Save();
    }
    const uint16_t web_port = core->WebInfo().BoundPort();
    ASSERT_NE(web_port, 0);
    // GET through "localhost", so libcurl checks the name as well as the chain against the core's
    // certificate. It returns the libcurl code, with the body on 200 and the status as text
    // otherwise.
    auto get = [&](const std::string& scheme) {
        std::string body;
        long status = 0;
        CURL* curl = curl_easy_init();
        const std::string url =
            scheme + "://localhost:" + std::to_string(web_port) + "/?output=json";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_USERPWD, "alice:pw");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        return std::make_pair(rc, status == 200 ? body : std::to_string(status));
    };
    const auto page = get("https");
    EXPECT_EQ(page.first, CURLE_OK);
    EXPECT_NE(page.second.find("\"alice\""), std::string::npos) << page.second;
    // Clear HTTP to the TLS port fails in the transfer itself rather than with a status.
    EXPECT_NE(get("http").first, CURLE_OK);

    // A restart serves the same certificate.
    core.reset();
    core = std::make_unique<TCoreMain>(o);
    EXPECT_EQ(CertificateFingerprint(ReadFile(certificate)), fingerprint);
    connection.port = core->CommandServer()->BoundPort();
    // The command port is new, so trust now rests on the pinned fingerprint instead of the
    // authority file.
    connection.ca_file.clear();
    connection.fingerprint = fingerprint;
    EXPECT_NE(RunCommand(connection, "XmlGetRules", "").find("alice"), std::string::npos);
}

}  // namespace
}  // namespace qb
