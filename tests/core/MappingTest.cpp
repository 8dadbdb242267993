// Mappings on the packet path of the whole core, on the memory driver: mapped
// connections rewritten to the adapter's own address and the mapping's port,
// replies given the original source back, translations that expire, frames
// left alone (no ports, no local address of their version, a rule that moved
// while its frames waited), and the redirect servers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "RuleTestFrame.h"
#include "ScratchDir.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Mappings.h"
#include "core/policy/Rule.h"
#include "core/policy/Translations.h"
#include "core/service/Main.h"
#include "core/service/Timer.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kCommandPort = 17702;
constexpr uint16_t kProxyPort = 3128;
const THWAddr kLanMac = [] {
    THWAddr mac;
    mac.Parse("020000000001");
    return mac;
}();

std::vector<uint8_t> BytesOf(const TDriverFrame& frame) {
    const auto bytes = frame.Bytes();
    return {bytes.begin(), bytes.end()};
}

// True when the frame's IPv4 header and TCP/UDP checksums are right: writing
// its own record back (which recomputes them) changes no byte.
bool ChecksumsValid(std::vector<uint8_t> bytes) {
    const std::vector<uint8_t> before = bytes;
    EncodeFrame(bytes, DecodeFrame(bytes, kFrameReceived));
    return bytes == before;
}

// One GET to the loopback port (IPv4 or IPv6); the whole answer.
std::string Get(uint16_t port, bool ipv6) {
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_port = htons(port);
        addr->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_port = htons(port);
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(fd);
        return "connect failed";
    }
    const std::string request = "GET /some/page?x=1 HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return "send failed";
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

class MappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Path();
        TCoreMain::TOptions o;
        o.data_dir = dir_.string();
        o.command_port = kCommandPort;
        o.start_timer = false;
        o.exit_handler = [this](int code) { exit_code_ = code; };
        o.driver_factory = [this]() -> std::unique_ptr<TPacketDriver> {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            lan_ = driver->AddAdapter("lan0", kLanMac);
            return driver;
        };
        core_ = std::make_unique<TCoreMain>(std::move(o));
        ASSERT_TRUE(WaitFor([&] { return memory_->InTunnelMode(lan_); }));
        SetLocalAddresses({"10.77.1.1", "fd00::1"});
    }
    void TearDown() override {
        core_.reset();
        EXPECT_EQ(exit_code_, -1);
    }

    static bool WaitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The adapter's own addresses as the hardware-address map lists them.
    void SetLocalAddresses(const std::vector<std::string>& addresses) {
        std::vector<THWMap::TEntry> entries;
        for (const std::string& a : addresses) entries.emplace_back(kLanMac, TIPAddr::Parse(a));
        core_->HWMap().Rebuild(entries);
    }

    uint32_t AddMapping(TMappingType type, uint16_t local_port, const std::string& url = {}) {
        auto item = std::make_unique<TCoreMappingItem>();
        item->SetName("mapping " + std::to_string(local_port));
        item->SetMappingType(type);
        item->SetLocalPort(local_port);
        item->SetRedirectURL(url);
        return core_->Mappings().AddItemLocked(std::move(item))->ID();
    }

    // An enabled rule for received frames, mapped to `mapping_id` on the
    // given ports ("" for any port); inserted before rule `before_id` when set.
    uint32_t AddRule(uint32_t mapping_id, const std::string& ports = "80",
                     const std::string& rate = "Unlimited", uint32_t before_id = 0) {
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("mapped " + std::to_string(mapping_id));
        rule->SetEnabled(true);
        rule->SetDirection(TRuleDirection::rdIn);
        rule->RateValue().SetAsString(rate);
        rule->SetMapped(true);
        rule->SetMappingID(mapping_id);
        if (!ports.empty()) {
            rule->MappingPort().SetPortType(TRulePortType::ptSpecific);
            rule->MappingPort().SetAsString(ports);
        }
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        if (before_id != 0) return rules.InsertRuleAt(std::move(rule), before_id)->ID();
        return rules.AddRule(std::move(rule))->ID();
    }

    // Injects the frame on the adapter and returns what the core handed on
    // (bounded wait): to the stack for received frames, else to the network.
    TDriverFrame PassThrough(const TTestFrame& frame) {
        EXPECT_NE(memory_->Inject(lan_, frame.direction, frame.Build()), 0u);
        return Collect(frame.direction);
    }

    TDriverFrame Collect(uint32_t direction) {
        const std::vector<TDriverFrame> out = CollectAll(direction, 1);
        return out.size() == 1 ? out[0] : TDriverFrame{};
    }

    // Waits (bounded) for `count` frames handed on in the direction.
    std::vector<TDriverFrame> CollectAll(uint32_t direction, size_t count) {
        std::vector<TDriverFrame> out;
        const bool arrived = WaitFor([&] {
            for (const auto& handed : direction == kFrameReceived ? memory_->TakeSentToStack()
                                                                  : memory_->TakeSentToNetwork()) {
                out.push_back(handed.frame);
            }
            return out.size() >= count;
        });
        EXPECT_TRUE(arrived);
        EXPECT_EQ(out.size(), count);
        return out;
    }

    int Translations() { return core_->FrameMapper().TranslationCount(); }

    qb::test::TScratchDir scratch_{"mapping"};
    fs::path dir_;
    std::unique_ptr<TCoreMain> core_;
    TMemoryDriver* memory_ = nullptr;
    TAdapterHandle lan_ = 0;
    int exit_code_ = -1;
};

// A client's SYN to the server: received on lan0.
TTestFrame Syn(const std::string& client, const std::string& server, uint16_t port = 80) {
    TTestFrame f;
    f.src = client;
    f.dst = server;
    f.sport = 40000;
    f.dport = port;
    f.src_mac = "020000000099";
    f.dst_mac = "020000000001";
    f.direction = kFrameReceived;
    return f;
}

TEST_F(MappingTest, MappedConnectionReachesTheLocalPortAndRepliesLeaveAsTheServer) {
    AddRule(AddMapping(TMappingType::mtLocalPort, kProxyPort));
    struct TCase {
        const char* client;
        const char* server;
        const char* local;
    };
    for (const TCase& c : {TCase{"10.77.1.2", "203.0.113.5", "10.77.1.1"},
                           TCase{"fd00::2", "2001:db8::5", "fd00::1"}}) {
        SCOPED_TRACE(c.client);
        const TTestFrame syn = Syn(c.client, c.server);
        const TDriverFrame in = PassThrough(syn);
        EXPECT_TRUE(in.modified);
        const TFrameInfo mapped = DecodeFrame(in.Bytes(), kFrameReceived);
        EXPECT_EQ(mapped.dst_ip_addr, TIPAddr::Parse(c.local));
        EXPECT_EQ(mapped.dst_port_num, kProxyPort);
        EXPECT_EQ(mapped.src_ip_addr, TIPAddr::Parse(c.client));
        EXPECT_EQ(mapped.src_port_num, 40000);
        EXPECT_TRUE(ChecksumsValid(BytesOf(in)));

        // The proxy's answer leaves as the server's.
        TTestFrame reply = syn.Reply();
        reply.src = c.local;
        reply.sport = kProxyPort;
        const TDriverFrame out = PassThrough(reply);
        EXPECT_TRUE(out.modified);
        const TFrameInfo restored = DecodeFrame(out.Bytes(), kFrameSent);
        EXPECT_EQ(restored.src_ip_addr, TIPAddr::Parse(c.server));
        EXPECT_EQ(restored.src_port_num, 80);
        EXPECT_EQ(restored.dst_ip_addr, TIPAddr::Parse(c.client));
        EXPECT_TRUE(ChecksumsValid(BytesOf(out)));

        // Another port of the server is not mapped, and what the machine
        // sends the client from elsewhere keeps its source.
        const TTestFrame other_port = Syn(c.client, c.server, 443);
        EXPECT_EQ(BytesOf(PassThrough(other_port)), other_port.Build());
        TTestFrame elsewhere = reply;
        elsewhere.sport = 22;
        EXPECT_EQ(BytesOf(PassThrough(elsewhere)), elsewhere.Build());
    }
    EXPECT_EQ(Translations(), 2);
    EXPECT_EQ(memory_->Counters().held, 0u);
}

TEST_F(MappingTest, TranslationOutlivesThirtySilentTicksOnlyWhileTheClientSpeaks) {
    AddRule(AddMapping(TMappingType::mtLocalPort, kProxyPort));
    const TTestFrame syn = Syn("10.77.1.2", "203.0.113.5");
    TTestFrame reply = syn.Reply();
    reply.src = "10.77.1.1";
    reply.sport = kProxyPort;
    const auto reply_source = [&] {
        return DecodeFrame(PassThrough(reply).Bytes(), kFrameSent).src_ip_addr.AsString();
    };
    const auto step = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) core_->Timer().Step();
    };

    PassThrough(syn);
    step(29);
    EXPECT_EQ(reply_source(), "203.0.113.5");  // replies do not renew it
    PassThrough(syn);                          // the client's frames do
    step(29);
    EXPECT_EQ(reply_source(), "203.0.113.5");
    step(1);
    // Thirty ticks of silence: late replies keep the proxy's address, and the
    // timer's purge drops the translation.
    EXPECT_EQ(reply_source(), "10.77.1.1");
    step(30);
    EXPECT_EQ(Translations(), 0);
}

TEST_F(MappingTest, FramesWithoutPortsOrLocalAddressOfTheirVersionPassUnchanged) {
    AddRule(AddMapping(TMappingType::mtLocalPort, kProxyPort), "");
    SetLocalAddresses({"10.77.1.1"});  // no IPv6 address on lan0
    TTestFrame icmp = Syn("10.77.1.2", "203.0.113.5");
    icmp.proto = 1;
    TTestFrame gre = Syn("10.77.1.2", "203.0.113.5");
    gre.proto = 47;
    const TTestFrame v6 = Syn("fd00::2", "2001:db8::5");
    for (const TTestFrame& frame : {icmp, gre, v6}) {
        const TDriverFrame in = PassThrough(frame);
        EXPECT_FALSE(in.modified) << frame.dst;
        EXPECT_EQ(BytesOf(in), frame.Build());
    }
    EXPECT_EQ(Translations(), 0);

    // With any port mapped, UDP is mapped as TCP is.
    TTestFrame udp = Syn("10.77.1.2", "203.0.113.5", 53);
    udp.proto = kIPProtoUDP;
    const TFrameInfo mapped = DecodeFrame(PassThrough(udp).Bytes(), kFrameReceived);
    EXPECT_EQ(mapped.dst_ip_addr, TIPAddr::Parse("10.77.1.1"));
    EXPECT_EQ(mapped.dst_port_num, kProxyPort);
    EXPECT_EQ(Translations(), 1);
}

// Frames wait in the queue of a limited mapped rule while another mapped rule
// is inserted ahead of it: the index they carry now names the other rule, and
// they must not take its mapping. They pass unmapped, as frames of no rule.
TEST_F(MappingTest, QueuedFramesOfARuleThatMovedAreNotMappedByTheRuleNowAtTheirIndex) {
    const uint32_t limited =
        AddRule(AddMapping(TMappingType::mtLocalPort, kProxyPort), "80", "2000:2000");
    constexpr int kFrames = 3;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_NE(memory_->Inject(lan_, kFrameReceived, Syn("10.77.1.2", "203.0.113.5").Build()),
                  0u);
    }
    const auto queued = [&] {
        TLockableGuard guard(core_->Rules());
        return core_->Rules().HeldFrames();
    };
    ASSERT_TRUE(WaitFor([&] { return queued() == kFrames; }));
    AddRule(AddMapping(TMappingType::mtLocalPort, 8080), "80", "Unlimited", limited);

    size_t released = 0;
    for (int tick = 0; tick < 300 && released < kFrames; ++tick) {
        core_->TokenTick();
        released += core_->DequeueRound();
    }
    ASSERT_EQ(released, static_cast<size_t>(kFrames));
    for (const TDriverFrame& frame : CollectAll(kFrameReceived, kFrames)) {
        const TFrameInfo info = DecodeFrame(frame.Bytes(), kFrameReceived);
        EXPECT_EQ(info.dst_ip_addr, TIPAddr::Parse("203.0.113.5"));
        EXPECT_EQ(info.dst_port_num, 80);
    }
    EXPECT_EQ(Translations(), 0);
    EXPECT_EQ(memory_->Counters().held, 0u);
}

TEST_F(MappingTest, RedirectServerAnswersEveryRequestWithItsCurrentURL) {
    const uint32_t id = AddMapping(TMappingType::mtRedirectURL, 0, "http://portal.example/notice");
    uint16_t port = 0;
    {
        TLockableGuard guard(core_->Mappings());
        port = core_->Mappings().ItemByID(id)->RedirectPort();
    }
    ASSERT_NE(port, 0);
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        const std::string answer = Get(port, ipv6);
        EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\nLocation: http://portal.example/notice\r\n"), std::string::npos)
            << answer;
    }

    // The mapping's frames go to its server's port.
    const uint32_t rule_id = AddRule(id);
    const TFrameInfo mapped =
        DecodeFrame(PassThrough(Syn("10.77.1.2", "203.0.113.5")).Bytes(), kFrameReceived);
    EXPECT_EQ(mapped.dst_port_num, port);

    // An edit reaches the running server; a URL that could end the header is
    // refused and the old one stays.
    {
        TLockableGuard guard(core_->Mappings());
        TCoreMappingItem* item = core_->Mappings().ItemByID(id);
        item->SetRedirectURL("https://other.example/");
        EXPECT_THROW(item->SetRedirectURL("http://x/\r\nSet-Cookie: a=b"), ESoftException);
    }
    const std::string answer = Get(port, false);
    EXPECT_NE(answer.find("\r\nLocation: https://other.example/\r\n"), std::string::npos) << answer;

    // Deleting the mapping stops its server.
    {
        TLockableGuard rules_guard(core_->Rules());
        core_->Rules().DeleteRule(rule_id);
        TLockableGuard guard(core_->Mappings());
        core_->Mappings().DeleteByID(id);
    }
    EXPECT_EQ(Get(port, false), "connect failed");
}

}  // namespace
}  // namespace qb
