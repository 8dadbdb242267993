// Rules that name a domain, on real traffic through the core in the namespace
// lab (root only). In srv a small DNS responder of this test (a UDP socket on
// port 53 of srv's address) answers for a made-up domain and openssl s_server
// serves a file over HTTPS; the client in cli asks the responder and fetches
// the file with curl. Rules come in through qbctl. Forged answers (one that
// answers no query, one from a port other than 53) teach nothing; a TLS
// greeting teaches its name; once the client resolved the server's name, the
// rule for that domain limits the transfer, and a later greeting naming
// another domain does not take the name over. The lab gets its own prefix
// (with the PID), uses only 10.77.x addresses and is removed in TearDown;
// only processes this test started are stopped, by their PID.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kClientAddr = "10.77.1.2";

// The server's names: the one the DNS responder gives out and one under
// another domain that only TLS greetings carry.
constexpr const char* kServerName = "files.brookfield.test";
constexpr const char* kServerDomain = "brookfield.test";
constexpr const char* kOtherName = "www.elsewhere.test";
constexpr const char* kOtherDomain = "elsewhere.test";

// The file the client fetches; at 1,000,000 B/s it takes three seconds.
constexpr size_t kFileSize = 3000000;

// A socket descriptor, closed with its owner.
class TSocket {
public:
    explicit TSocket(int fd = -1) : fd_(fd) {}
    TSocket(const TSocket&) = delete;
    TSocket& operator=(const TSocket&) = delete;
    ~TSocket() {
        if (fd_ >= 0) close(fd_);
    }
    int Fd() const { return fd_; }

private:
    int fd_;
};

// A UDP socket in a lab namespace, bound to addr:port. A thread of its own
// enters the namespace (a thread's network namespace is its own); the socket
// stays in that namespace when the thread ends. -1 on failure.
int UdpSocketIn(const std::string& ns, const char* addr, uint16_t port) {
    int fd = -1;
    std::thread([&] {
        const int ns_fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0) return;
        if (setns(ns_fd, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            inet_pton(AF_INET, addr, &sa.sin_addr);
            if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
                close(fd);
                fd = -1;
            }
        }
        close(ns_fd);
    }).join();
    return fd;
}

sockaddr_in SockAddr(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

bool SendTo(int fd, const std::vector<uint8_t>& message, const sockaddr_in& to) {
    return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(message.size());
}

// The next datagram on fd, waiting at most two seconds; `from` gets its
// sender. Nothing when none came.
std::optional<std::vector<uint8_t>> Receive(int fd, sockaddr_in* from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return std::nullopt;
    std::vector<uint8_t> message(1500);
    sockaddr_in sender{};
    socklen_t length = sizeof(sender);
    const ssize_t n = recvfrom(fd, message.data(), message.size(), 0,
                               reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return std::nullopt;
    message.resize(static_cast<size_t>(n));
    if (from != nullptr) *from = sender;
    return message;
}

// A standard query for the A record of `name`.
std::vector<uint8_t> DnsQuery(uint16_t id, const std::string& name) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(id >> 8),
                              static_cast<uint8_t>(id),
                              0x01,
                              0x00,
                              0,
                              1,
                              0,
                              0,
                              0,
                              0,
                              0,
                              0};
    size_t start = 0;
    while (start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
    return m;
}

// The answer to `query` (its ID and question): one A record with `addr`,
// TTL 300.
std::vector<uint8_t> DnsAnswer(const std::vector<uint8_t>& query, const char* addr) {
    std::vector<uint8_t> m = query;
    m[2] = 0x81;  // a response, recursion desired
    m[3] = 0x80;  // recursion available, no error
    m[7] = 1;     // one answer
    in_addr a{};
    inet_pton(AF_INET, addr, &a);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&a.s_addr);
    m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4});
    m.insert(m.end(), bytes, bytes + 4);
    return m;
}

// The address of the first answer record of a reply to one question.
std::string AnswerAddr(const std::vector<uint8_t>& answer) {
    if (answer.size() < 4) return "";
    const uint8_t* a = answer.data() + answer.size() - 4;
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

class NameLabTest : public TCoreLabTest {
protected:
    void SetUp() override {
        TCoreLabTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const char* program : {kOpenSSL, kCurl}) {
            if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not available";
        }
    }

    // A rule on the client's side for the domain at `rate` bytes per second,
    // added through qbctl after the rules already there.
    void AddDomainRule(const std::string& domain, int32_t rate) {
        TCommonRuleItem rule = LabRule(domain, AdapterID("to-cli"), rate);
        ASSERT_NE(rule.AdapterID(), 0u);
        rule.DstAddr().SetAddrType(TRuleAddrType::atDomainName);
        rule.DstAddr().SetAsString(domain);
        const TCommandResult added = Ctl({"-a", "-", "XmlAddRule"}, ItemRequest(rule));
        ASSERT_EQ(added.exit_code, 0) << added.output;
    }

    // openssl s_server in srv on port 443 serving the scratch folder (the
    // file data.bin in it), with a certificate for the DNS name.
    void StartHttpsServer() {
        std::ofstream(dir_ / "data.bin", std::ios::binary) << std::string(kFileSize, 'q');
        const std::string key = (dir_ / "key.pem").string();
        const std::string cert = (dir_ / "cert.pem").string();
        const TCommandResult made =
            RunCommand({kOpenSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                        "2", "-subj", std::string("/CN=") + kServerName},
                       {}, 20s);
        ASSERT_EQ(made.exit_code, 0) << made.output;
        const std::string command = "cd '" + dir_.string() + "' && exec " + kIp + " netns exec " +
                                    Ns("srv") + " " + kOpenSSL +
                                    " s_server -4 -quiet -WWW -accept 443 -cert '" + cert +
                                    "' -key '" + key + "'";
        const pid_t pid = Spawn({"/bin/sh", "-c", command}, (dir_ / "s_server.log").string());
        ASSERT_GT(pid, 0);
        AddChild(pid);
        ASSERT_TRUE(Eventually(
            [&] {
                return InNs("srv", {"/bin/cat", "/proc/net/tcp"})
                           .output.find(":01BB 00000000:0000 0A") != std::string::npos;
            },
            10s));
    }

    // Fetches data.bin from the server in cli, naming `server_name` in the
    // TLS greeting (none when empty: the address itself is the host). The
    // average payload rate in bytes per second (-1 when the fetch failed).
    // TLS 1.2 at most: curl's TLS 1.3 greeting is padded to 517 bytes, past
    // the segment size the core reads greetings from.
    double Fetch(const std::string& server_name) {
        std::vector<std::string> argv = {kCurl,        "-q",
                                         "-sS",        "-k",
                                         "--noproxy",  "*",
                                         "--tls-max",  "1.2",
                                         "--max-time", "30",
                                         "-o",         "/dev/null",
                                         "-w",         "%{size_download} %{speed_download}"};
        if (server_name.empty()) {
            argv.push_back(std::string("https://") + kServer + "/data.bin");
        } else {
            argv.insert(argv.end(), {"--resolve", server_name + ":443:" + kServer,
                                     "https://" + server_name + "/data.bin"});
        }
        const TCommandResult r = InNs("cli", argv, 40s);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        if (r.exit_code != 0) return -1;
        char* end = nullptr;
        const double size = std::strtod(r.output.c_str(), &end);
        EXPECT_EQ(size, static_cast<double>(kFileSize)) << r.output;
        return std::strtod(end, nullptr);
    }
};

TEST_F(NameLabTest, DomainRuleLimitsTheServerOnceTheClientResolvedItsName) {
    StartCore();
    StartHttpsServer();
    // First match wins: the DNS name's domain before the greeting's.
    AddDomainRule(kServerDomain, 1000000);
    AddDomainRule(kOtherDomain, 2000000);

    const TSocket client(UdpSocketIn(Ns("cli"), kClientAddr, 0));
    const TSocket dns(UdpSocketIn(Ns("srv"), kServer, 53));
    const TSocket other_port(UdpSocketIn(Ns("srv"), kServer, 5353));
    ASSERT_GE(client.Fd(), 0);
    ASSERT_GE(dns.Fd(), 0);
    ASSERT_GE(other_port.Fd(), 0);
    const sockaddr_in to_client = SockAddr(kClientAddr, LocalPort(client.Fd()));
    const sockaddr_in to_dns = SockAddr(kServer, 53);

    {
        SCOPED_TRACE("forged answers");
        // From port 53 without a query.
        ASSERT_TRUE(SendTo(dns.Fd(), DnsAnswer(DnsQuery(0x1001, kServerName), kServer), to_client));
        // From another port, to a query that went out.
        const std::vector<uint8_t> query = DnsQuery(0x1002, kServerName);
        ASSERT_TRUE(SendTo(client.Fd(), query, to_dns));
        ASSERT_TRUE(Receive(dns.Fd()).has_value());
        ASSERT_TRUE(SendTo(other_port.Fd(), DnsAnswer(query, kServer), to_client));
        // Both passed the core.
        for (int i = 0; i < 2; ++i) {
            const std::optional<std::vector<uint8_t>> answer = Receive(client.Fd());
            ASSERT_TRUE(answer.has_value()) << "answer " << i << " did not arrive";
            EXPECT_EQ(AnswerAddr(*answer), kServer);
        }
        const double rate = Fetch("");
        std::cout << "after forged answers, no name in the greeting: " << rate << " B/s\n";
        EXPECT_GT(rate, 3e6);
    }
    {
        SCOPED_TRACE("a greeting naming the other domain");
        const double rate = Fetch(kOtherName);
        std::cout << "greeting naming " << kOtherName << ": " << rate << " B/s\n";
        EXPECT_GE(rate, 1.6e6);
        EXPECT_LE(rate, 2.1e6);
    }
    {
        SCOPED_TRACE("the client resolves the name");
        const std::vector<uint8_t> query = DnsQuery(0x1003, kServerName);
        ASSERT_TRUE(SendTo(client.Fd(), query, to_dns));
        sockaddr_in asker{};
        const std::optional<std::vector<uint8_t>> asked = Receive(dns.Fd(), &asker);
        ASSERT_TRUE(asked.has_value());
        ASSERT_TRUE(SendTo(dns.Fd(), DnsAnswer(*asked, kServer), asker));
        const std::optional<std::vector<uint8_t>> answer = Receive(client.Fd());
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(AnswerAddr(*answer), kServer);
        // The greeting still names the other domain; the resolver's name stays.
        const double rate = Fetch(kOtherName);
        std::cout << "after the answer, greeting naming " << kOtherName << ": " << rate << " B/s\n";
        EXPECT_GE(rate, 0.8e6);
        EXPECT_LE(rate, 1.05e6);
    }
    EXPECT_TRUE(CoreRunning());
}

}  // namespace
}  // namespace qb
