/*
 * Exercises the HTTP server of the control interface over real loopback sockets: a subclass echoes
 * request bodies and decides logins, and a fixture starts it on a port the system picks, with
 * small limits. Tests drive it either through the control client's PostCommand or through raw
 * sockets that send hand-made bytes and read until the server closes, which is how partial
 * requests, headers alone and resets are produced. The handled counter shows whether a request
 * ever reached the handler, so a test can prove a refusal came before it. Several tests are timed
 * against the server's idle, request and log intervals.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Compress.h"
#include "common/Remoting.h"
#include "core/service/HttpServer.h"
#include "ctl/Client.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Echoes the (unpacked) body; "admin"/"secret" is a full login, "admin"/"part"
// a limited one.
class TEchoServer : public TCoreHttpServer {
public:
    // Counts the calls into HandlePost; atomic because the test reads it from its own thread while
    // the server is serving requests.
    std::atomic<int> handled{0};

protected:
    // The tests expect a body of fail404 to come back as status 404 with body "No such page", and
    // throw as status 500 carrying the exception's message, not as an echo.
    void HandlePost(TCoreHttpRequest& request, TCoreHttpResponse& response) override {
        ++handled;
        if (request.body == "fail404") Fail(404, "No such page");
        if (request.body == "throw") throw ESoftException("Something broke");
        response.body = (request.limited ? "limited:" : "full:") + request.body;
    }
    // limited is set before the check, so it is true for password "part" even when the user name
    // is wrong; it only matters once this returns true. The comparison is case-sensitive, so
    // "Secret" is refused with 403.
    bool AuthenticatePost(const TCoreHttpRequest& request, bool& limited) override {
        limited = request.password == "part";
        return request.user_name == "admin" &&
               (request.password == "secret" || request.password == "part");
    }
};

// Connects to the loopback port, sends text, and reads until the server
// closes or `wait` passes.
std::string RawExchange(uint16_t port, const std::string& text,
                        std::chrono::milliseconds wait = 3000ms, bool* closed = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return "connect failed";
    }
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL keeps a server that has already closed from raising SIGPIPE in the test
        // process. A short send loops; a failed send stops sending, and the function still goes on
        // to read whatever the server answered, such as a 403 sent before the body.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Reset first, so a caller that reuses one flag sees only this exchange's result.
    if (closed != nullptr) *closed = false;
    // Polls in 50 ms steps until the deadline; a poll with nothing to read just loops. recv
    // returning 0 or an error marks the connection as closed by the server, which tests use to
    // tell a drop from silence.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The caller's headers must each end in CRLF; the blank line before the body is added here. For
// example, Post("", "x") ends in "Content-Length: 1\r\n\r\nx".
std::string Post(const std::string& headers, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// user_pass is "user:password" as Basic authentication sends it, base64-encoded.
std::string Basic(const std::string& user_pass) {
    return "Authorization: Basic " + EncodeBase64(user_pass) + "\r\n";
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The body cap is 1 << 20 = 1,048,576 bytes and the unpacked cap 2 << 20 = 2,097,152; the
        // 5,000,000-byte request and the 8 MiB gzip test are sized to cross them. A 2 s idle time
        // keeps the half-sent request test short.
        TCoreHttpServer::TLimits limits;
        limits.max_body = 1 << 20;
        limits.max_unpacked_body = 2 << 20;
        limits.idle_timeout_s = 2;
        server_.SetLimits(limits);
        // Port 0 lets the system choose a free port, read back after Start by BoundPort.
        server_.SetDefaultPort(0);
        server_.Start();
        port_ = server_.BoundPort();
        ASSERT_NE(port_, 0);
    }

    // Goes through the real control client; the tests rely on the user name it sends by default
    // being the "admin" the echo server accepts.
    THttpReply Send(const std::string& body, const std::string& password = "secret",
                    bool gzip = false,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        TCtlConnection c;
        c.port = port_;
        c.password = password;
        c.gzip_request = gzip;
        c.timeout_s = 10;
        return PostCommand(c, body, headers);
    }

    TEchoServer server_;
    uint16_t port_ = 0;
};

TEST_F(HttpServerTest, LoginFromHeadersOrQueryParameters) {
    EXPECT_EQ(Send("hello").body, "full:hello");
    EXPECT_EQ(Send("hello", "part").body, "limited:hello");
    THttpReply wrong = Send("hello", "Secret");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "Forbidden");

    // No Authorization header at all gets 401 with a Basic challenge, while a wrong password gets
    // 403.
    const std::string none = RawExchange(port_, Post("", "x"));
    EXPECT_NE(none.find("HTTP/1.1 401"), std::string::npos) << none;
    EXPECT_NE(none.find("Basic realm=\"Login required\""), std::string::npos) << none;

    // Credentials in the query string also log in. Connection: close makes the server close after
    // answering, so RawExchange returns at once instead of waiting out its 3 s.
    const std::string query = RawExchange(port_,
                                          "POST /?user=admin&pass=secret HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Length: 2\r\nConnection: close\r\n\r\nhi");
    EXPECT_NE(query.find("full:hi"), std::string::npos) << query;
    // Three: the two accepted Send calls and the query login; the 403 and the 401 never reach the
    // handler.
    EXPECT_EQ(server_.handled, 3);
}

// One listener serves IPv4 and IPv6 clients.
TEST_F(HttpServerTest, ListensOnIPv4AndIPv6) {
    // Binds a throwaway socket to ::1 to learn whether this machine has an IPv6 loopback; without
    // one the test is skipped rather than failed.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 loop6{};
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    const bool has_v6 =
        probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loop6), sizeof(loop6)) == 0;
    if (probe >= 0) ::close(probe);
    if (!has_v6) GTEST_SKIP() << "this machine has no IPv6 loopback";
    TCtlConnection c;
    c.port = port_;
    c.password = "secret";
    c.timeout_s = 10;
    c.host = "::1";
    EXPECT_EQ(PostCommand(c, "six").body, "full:six");
    c.host = "127.0.0.1";
    EXPECT_EQ(PostCommand(c, "four").body, "full:four");
}

TEST_F(HttpServerTest, MethodsAndHandlerErrorsMapToStatuses) {
    // A GET with no body is refused with 405 before any login is asked for.
    const std::string get = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(get.find("HTTP/1.1 405"), std::string::npos) << get;
    EXPECT_NE(get.find("Method not allowed"), std::string::npos);

    THttpReply missing = Send("fail404");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "No such page");
    THttpReply broke = Send("throw");
    EXPECT_EQ(broke.status, 500);
    EXPECT_EQ(broke.body, "Something broke");
}

// The login is decided from the headers: a refused client never gets to send
// its body, and an oversized body is refused before it is read.
TEST_F(HttpServerTest, RefusesBeforeReadingTheBody) {
    // The headers promise 900,000 bytes, under the 1,048,576-byte cap, yet none are sent, so the
    // 403 and the close can come only from the headers.
    const std::string headers_only =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 900000\r\n" + Basic("admin:nope") + "\r\n";
    bool closed = false;
    const std::string refused = RawExchange(port_, headers_only, 3000ms, &closed);
    EXPECT_NE(refused.find("HTTP/1.1 403"), std::string::npos) << refused;
    EXPECT_TRUE(closed);

    // 5,000,000 exceeds max_body, so the answer is 413 with a close while the body is still
    // unsent.
    const std::string too_big = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n" +
                                Basic("admin:secret") + "\r\n";
    const std::string answer = RawExchange(port_, too_big, 3000ms, &closed);
    EXPECT_NE(answer.find("HTTP/1.1 413"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
    EXPECT_EQ(server_.handled, 0);
}

TEST_F(HttpServerTest, GzipBodiesBothWaysWithAnOutputLimit) {
    const std::string text(100000, 'a');
    EXPECT_EQ(Send(text, "secret", true).body, "full:" + text);

    // Content-Encoding in capitals is still gzip.
    const std::string packed = CompressStream("capital");
    const std::string upper =
        RawExchange(port_, Post(Basic("admin:secret") + "Content-Encoding: GZIP\r\n"
                                                        "Connection: close\r\n",
                                packed));
    EXPECT_NE(upper.find("full:capital"), std::string::npos) << upper;

    // 8 << 20 = 8,388,608 zero bytes pack to under 1 MiB and so pass max_body, but unpack past
    // max_unpacked_body, so the server answers 500. The header is set by hand with gzip off so the
    // client does not pack it a second time.
    const std::string bomb = CompressStream(std::string(8 << 20, '\0'));
    ASSERT_LT(bomb.size(), 1u << 20);
    THttpReply exploded = Send(bomb, "secret", false, {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(exploded.status, 500);
    THttpReply truncated =
        Send(packed.substr(0, packed.size() / 2), "secret", false, {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(truncated.status, 500);
    // After the bomb and a gzip stream cut in half, both 500, the server still serves normally.
    EXPECT_EQ(Send("still here").body, "full:still here");

    const std::string gz_reply =
        RawExchange(port_, Post(Basic("admin:secret") + "Accept-Encoding: deflate, gzip\r\n"
                                                        "Connection: close\r\n",
                                "zip me"));
    EXPECT_NE(gz_reply.find("Content-Encoding: gzip"), std::string::npos) << gz_reply;
    // "gzip;q=1" is not taken as accepting gzip, as the AcceptsGzip checks below also show, so the
    // reply comes back unpacked.
    const std::string q_reply = RawExchange(
        port_, Post(Basic("admin:secret") + "Accept-Encoding: gzip;q=1\r\nConnection: close\r\n",
                    "plain"));
    EXPECT_EQ(q_reply.find("Content-Encoding: gzip"), std::string::npos) << q_reply;
    EXPECT_NE(q_reply.find("full:plain"), std::string::npos);
}

// A client that sends half a request and waits is dropped after the idle
// time; others are served meanwhile. Oversized headers end the connection.
TEST_F(HttpServerTest, HalfSentRequestsAndHugeHeadersDoNotBlockOthers) {
    std::string half_answer;
    bool closed = false;
    // Promises 100 body bytes but sends 10, then waits up to 8 s for an answer or a close.
    std::thread slow([&] {
        half_answer = RawExchange(port_,
                                  "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n" +
                                      Basic("admin:secret") + "\r\n0123456789",
                                  8000ms, &closed);
    });
    // Gives the slow client time to connect before the next request.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send("meanwhile").body, "full:meanwhile");
    // Answered within 1.5 s, well before the 2 s idle time runs out, so the half request does not
    // hold the server up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    slow.join();
    EXPECT_TRUE(closed);
    // The slow client is closed after the idle time without being answered.
    EXPECT_EQ(half_answer.find("full:"), std::string::npos);

    // A single header line of 200,000 bytes; the connection ends without reaching the handler, and
    // the next request is still served.
    const std::string huge = "POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200000, 'p') +
                             "\r\n" + Basic("admin:secret") + "Content-Length: 1\r\n\r\nz";
    const std::string answer = RawExchange(port_, huge, 3000ms, &closed);
    EXPECT_EQ(answer.find("full:"), std::string::npos);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Send("after").body, "full:after");
}

// A connection from `source` (a loopback address) that has sent `text` and
// is left open; -1 when it could not connect.
int OpenFrom(const char* source, uint16_t port, const std::string& text) {
    // Binding to a chosen 127.x.x.x source before connecting gives each connection its own client
    // address on loopback; -1 when bind or connect fails. The result of send is not checked.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
}

// True once the server closed the connection, within `wait`.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
    // recv returning 0 or an error within the wait means the server closed; data that arrives is
    // read, dropped, and polling goes on.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        if (::recv(fd, buffer, sizeof(buffer), 0) <= 0) return true;
    }
    return false;
}

// Clients that send their headers a line at a time hold every slot of the
// default caps, from four addresses, as long as they like: the administrator
// on loopback must still be answered at once, and a request that takes too
// long to arrive is dropped even when nobody else waits.
TEST(HttpServerSlotsTest, SlowClientsCannotKeepOthersOut) {
    TEchoServer server;
    TCoreHttpServer::TLimits limits;
    // Every other limit keeps its default, so max_connections and displace_after_ms below are the
    // defaults the server uses.
    limits.request_timeout_s = 6;
    server.SetLimits(limits);
    server.Start();
    const uint16_t port = server.BoundPort();

    std::vector<int> slow;
    const char* const sources[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    // Opens exactly max_connections connections, spread round robin over four source addresses,
    // each sending only a request line and Host.
    for (unsigned i = 0; i < limits.max_connections; ++i) {
        const int fd = OpenFrom(sources[i % 4], port, "POST / HTTP/1.1\r\nHost: x\r\n");
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
    }
    // Past the time a waiting connection is safe, every slot still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(limits.displace_after_ms) + 300ms);
    for (const int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);

    // Three administrator requests from loopback, each answered within 5 s although every slot was
    // held.
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        TCtlConnection c;
        c.port = port;
        c.password = "secret";
        c.timeout_s = 10;
        EXPECT_EQ(PostCommand(c, "admin").body, "full:admin") << round;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << round;
    }
    // Each answer displaced the oldest slow connection, no more.
    int displaced = 0;
    // A 10 ms look at each slow connection counts those already closed by the server.
    for (const int fd : slow) displaced += ClosedWithin(fd, 10ms) ? 1 : 0;
    EXPECT_GE(displaced, 1);
    EXPECT_LE(displaced, 6);

    // Without any newcomer, a request still unsent after the request time
    // ends its connection, however busily it trickles.
    const int trickle = OpenFrom("127.0.0.5", port, "POST / HTTP/1.1\r\n");
    ASSERT_GE(trickle, 0);
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    while (!closed && std::chrono::steady_clock::now() - start < 10s) {
        ::send(trickle, "X: y\r\n", 6, MSG_NOSIGNAL);
        closed = ClosedWithin(trickle, 500ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
    ::close(trickle);
    for (const int fd : slow) ::close(fd);
    // Only the three administrator requests reached the handler.
    EXPECT_EQ(server.handled, 3);
}

// Every connection cut short makes the HTTP library say so; from outside
// they must not fill the event log: one line per kind and minute, then the
// count.
TEST(HttpServerSlotsTest, LibraryMessagesAreSummedUpNotLoggedOneByOne) {
    TEchoServer server;
    std::mutex lock;
    std::vector<std::string> lines;
    // The callback appends under a mutex because it can run while the test thread reads lines.
    server.SetErrorLog([&](const std::string& text) {
        std::lock_guard guard(lock);
        lines.push_back(text);
    });
    TCoreHttpServer::TLimits limits;
    // Messages are summed up every 2 s.
    limits.log_interval_s = 2;
    server.SetLimits(limits);
    server.Start();
    const uint16_t port = server.BoundPort();
    // Requests that promise a body and go away after half of it.
    for (int i = 0; i < 300; ++i) {
        // Post gives 88 bytes of headers here plus 100 of body; keeping 120 bytes sends the
        // headers and 32 body bytes.
        const int fd = OpenFrom("127.0.0.1", port,
                                Post(Basic("admin:secret"), std::string(100, 'x')).substr(0, 120));
        ASSERT_GE(fd, 0);
        // Linger on with a zero time makes close send a reset.
        linger off{1, 0};  // a reset, not an orderly close
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        ::close(fd);
    }
    std::this_thread::sleep_for(500ms);
    size_t during = 0;
    {
        std::lock_guard guard(lock);
        during = lines.size();
    }
    // 300 aborted requests leave between one and three lines in the first 500 ms.
    EXPECT_GE(during, 1u);
    EXPECT_LE(during, 3u);
    // After the interval the rest is summed up in one line per kind.
    std::this_thread::sleep_for(3500ms);
    std::lock_guard guard(lock);
    ASSERT_GT(lines.size(), during);
    EXPECT_LE(lines.size(), 2 * during);
    EXPECT_NE(lines.back().find(" times in the last "), std::string::npos) << lines.back();
}

TEST(HttpServerHelpers, AcceptEncodingLoopbackAndSecretCompare) {
    // AcceptsGzip wants a bare gzip token in any case, separated by commas or spaces; a parameter
    // such as ";q=1" or a prefix such as "x-" rejects it, as does empty text.
    EXPECT_TRUE(TCoreHttpServer::AcceptsGzip("deflate, gzip"));
    EXPECT_TRUE(TCoreHttpServer::AcceptsGzip("GZIP"));
    EXPECT_TRUE(TCoreHttpServer::AcceptsGzip("br gzip"));
    EXPECT_FALSE(TCoreHttpServer::AcceptsGzip("gzip;q=1"));
    EXPECT_FALSE(TCoreHttpServer::AcceptsGzip("x-gzip"));
    EXPECT_FALSE(TCoreHttpServer::AcceptsGzip(""));

    EXPECT_TRUE(TCoreHttpServer::IsLoopback("127.0.0.1"));
    EXPECT_TRUE(TCoreHttpServer::IsLoopback("127.5.6.7"));
    EXPECT_TRUE(TCoreHttpServer::IsLoopback("::1"));
    EXPECT_TRUE(TCoreHttpServer::IsLoopback("::ffff:127.0.0.1"));
    EXPECT_FALSE(TCoreHttpServer::IsLoopback("10.77.1.2"));
    EXPECT_FALSE(TCoreHttpServer::IsLoopback("::2"));
    EXPECT_FALSE(TCoreHttpServer::IsLoopback(""));

    EXPECT_TRUE(ConstantTimeEquals("", ""));
    EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
    EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
    EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
    EXPECT_FALSE(ConstantTimeEquals("", "a"));
    // A string with an embedded NUL is compared by its full length of 3, so it differs from "a".
    EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace qb
