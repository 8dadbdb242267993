// Names learned from captured DNS answers and TLS greetings, the forms of
// traffic that must teach nothing, their lifetime, and domain conditions of
// rules matching by them.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Captures.h"
#include "ScratchDir.h"
#include "core/RuleTestFrame.h"
#include "core/engine/Frame.h"
#include "core/policy/DNS.h"
#include "core/policy/NameParse.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"

namespace qb {
namespace {

using TBytes = std::vector<uint8_t>;

// The frames of a classic little-endian Ethernet capture.
std::vector<TBytes> Capture(const std::string& name) {
    // Reads the pcap layout by fixed offsets: a 24-byte file header, then records of a 16-byte
    // header plus the captured bytes. A file that is missing or shorter than 40 bytes yields no
    // frames.
    const auto path = test::CapturePath(name);
    std::ifstream in(path, std::ios::binary);
    const TBytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<TBytes> frames;
    EXPECT_GE(file.size(), 24u) << name;
    size_t at = 24;
    while (file.size() >= at + 16) {
        uint32_t length = 0;
        // The captured length sits at byte 8 of each record header. memcpy copies it in host byte
        // order, so it reads correctly only for a little-endian file on a little-endian host.
        std::memcpy(&length, file.data() + at + 8, 4);
        at += 16;
        // Written as a subtraction so that at + length cannot overflow. A record that runs past
        // the end of the file stops the parse, and the frames before it are kept.
        if (length > file.size() - at) break;
        frames.emplace_back(file.begin() + static_cast<long>(at),
                            file.begin() + static_cast<long>(at + length));
        at += length;
    }
    return frames;
}

// IPv4 frames only: the transport header starts at 14 + IHL.
size_t TransportAt(const TBytes& frame) { return 14 + size_t{frame[14] & 0x0Fu} * 4; }

void SetSourcePort(TBytes& frame, uint16_t port) {
    // The port is stored big-endian in the first two transport bytes. With IHL 5 that is bytes 34
    // and 35.
    frame[TransportAt(frame)] = static_cast<uint8_t>(port >> 8);
    frame[TransportAt(frame) + 1] = static_cast<uint8_t>(port);
}

void SetDestination(TBytes& frame, const std::string& ip) {
    const uint32_t v4 = TIPAddr::Parse(ip).V4Addr();
    // Byte 30 is the IPv4 destination address field (14 Ethernet bytes + 16). It comes before any
    // IP options, so it does not depend on IHL.
    std::memcpy(frame.data() + 30, &v4, 4);
}

class DNSCacheTest : public ::testing::Test {
protected:
    void Snoop(const TBytes& frame) { cache_.SnoopFrame(DecodeFrame(frame, 2), frame); }
    void Snoop(const std::vector<TBytes>& frames) {
        for (const TBytes& frame : frames) Snoop(frame);
    }
    std::string Name(const std::string& ip) {
        // "-" stands for "no name known", so a failed EXPECT_EQ prints a readable value.
        return cache_.NameOf(TIPAddr::Parse(ip)).value_or("-");
    }

    // ticks_ is declared before cache_ so that it is constructed first, because cache_ holds it.
    // The clock is never reset, so every Advance in a test carries over to later steps and later
    // cases.
    TManualTickSource ticks_{1000};
    TCoreDNSCache cache_{ticks_};
};

TEST_F(DNSCacheTest, AnswersToQueriesSeenTeachNames) {
    // utorrent.com A 98.143.146.7; www.mullvad.net CNAME mullvad.net A
    // 45.83.223.209 (the name asked for is kept, not the alias target).
    Snoop(Capture("bt-dns.pcap"));
    Snoop(Capture("mullvad_dns.pcap"));
    EXPECT_EQ(Name("98.143.146.7"), "utorrent.com");
    EXPECT_EQ(Name("45.83.223.209"), "www.mullvad.net");
    const TIPAddr mullvad = TIPAddr::Parse("45.83.223.209");
    EXPECT_TRUE(cache_.DomainMatch(TDomainName("mullvad.net"), mullvad));
    EXPECT_TRUE(cache_.DomainMatch(TDomainName("WWW.Mullvad.NET"), mullvad));
    EXPECT_FALSE(cache_.DomainMatch(TDomainName("vad.net"), mullvad));
    EXPECT_FALSE(cache_.DomainMatch(TDomainName("shop.www.mullvad.net"), mullvad));
    EXPECT_FALSE(cache_.DomainMatch(TDomainName("mullvad.net"), TIPAddr::Parse("45.83.223.210")));
}

TEST_F(DNSCacheTest, ForgedAnswersTeachNothing) {
    const std::vector<TBytes> exchange = Capture("mullvad_dns.pcap");
    ASSERT_EQ(exchange.size(), 2u);
    const TBytes& query = exchange[0];
    const TBytes& answer = exchange[1];
    struct TCase {
        const char* label;
        std::vector<TBytes> frames;
        uint32_t wait;  // ticks between query and answer
    };
    TBytes other_port = answer;
    SetSourcePort(other_port, 5353);
    TBytes other_client = answer;
    SetDestination(other_client, "192.168.122.12");
    TBytes other_id = answer;
    // The UDP header is 8 bytes, so byte 8 is the high byte of the DNS ID. Flipping its low bit
    // turns ID 0x0001 into 0x0101, for example.
    other_id[TransportAt(other_id) + 8] ^= 0x01;
    const std::vector<TCase> cases = {
        {"no query", {answer}, 0},
        {"from another port", {query, other_port}, 0},
        {"to another client", {query, other_client}, 0},
        {"another ID", {query, other_id}, 0},
        {"the query in the answer's direction", {answer, query}, 0},
        {"an answer too late", {query, answer}, TCoreDNSCache::kQueryTimeToLive},
    };
    for (const TCase& c : cases) {
        // A fresh cache for each case, so one case's query cannot pair with another case's answer.
        // It is built at whatever time the shared clock has reached.
        TCoreDNSCache cache(ticks_);
        for (size_t i = 0; i < c.frames.size(); ++i) {
            // The wait goes between the first and second frame only. With kQueryTimeToLive ticks,
            // the query has lived its full lifetime when the answer arrives.
            if (i == 1) ticks_.Advance(c.wait);
            cache.SnoopFrame(DecodeFrame(c.frames[i], 2), c.frames[i]);
        }
        EXPECT_FALSE(cache.NameOf(TIPAddr::Parse("45.83.223.209"))) << c.label;
    }
    // Each query is answered once: a second answer changes nothing.
    Snoop(query);
    Snoop(answer);
    TBytes second = answer;
    second[second.size() - 1] ^= 0x01;  // the A record's last byte
    Snoop(second);
    EXPECT_EQ(Name("45.83.223.209"), "www.mullvad.net");
    EXPECT_EQ(Name("45.83.223.208"), "-");
}

TEST_F(DNSCacheTest, GreetingsTeachNamesButNeverOverrideDNS) {
    const std::vector<TBytes> tls = Capture("facebook.pcap");
    ASSERT_GT(tls.size(), 3u);
    const TBytes& hello = tls[3];  // a 196-byte ClientHello segment
    Snoop(hello);
    EXPECT_EQ(Name("66.220.156.68"), "facebook.com");

    // The same greeting to an address DNS named keeps the DNS name.
    Snoop(Capture("mullvad_dns.pcap"));
    TBytes redirected = hello;
    SetDestination(redirected, "45.83.223.209");
    Snoop(redirected);
    EXPECT_EQ(Name("45.83.223.209"), "www.mullvad.net");

    // A greeting in a segment above 512 bytes is not read.
    const std::vector<TBytes> curl = Capture("443-curl.pcap");
    ASSERT_GT(curl.size(), 3u);
    Snoop(curl[3]);
    EXPECT_EQ(Name("178.62.197.130"), "-");
}

TEST_F(DNSCacheTest, NamesLiveTwiceTheirTTLAfterTheirLastUse) {
    Snoop(Capture("mullvad_dns.pcap"));  // TTL 11
    const TIPAddr mullvad = TIPAddr::Parse("45.83.223.209");
    // The answer is learned at tick 1000, and twice the TTL is 22. After 21 ticks the entry
    // survives the purge, and the DomainMatch below counts as a use at tick 1021.
    ticks_.Advance(21);
    cache_.Purge();
    EXPECT_TRUE(cache_.DomainMatch(TDomainName("mullvad.net"), mullvad));
    ticks_.Advance(21);
    cache_.Purge();
    // For the next step to purge, this NameOf must not count as a use. The entry then dies exactly
    // 22 ticks after the DomainMatch at 1021.
    EXPECT_EQ(Name("45.83.223.209"), "www.mullvad.net");
    ticks_.Advance(1);
    cache_.Purge();
    EXPECT_EQ(Name("45.83.223.209"), "-");
}

TEST_F(DNSCacheTest, MalformedCapturesTeachNothingWrong) {
    for (const char* name : {"malformed_dns.pcap", "bad-dns-traffic.pcap", "dns_fragmented.pcap",
                             "tls_invalid_reads.pcap", "tls-esni-fuzzed.pcap"}) {
        Snoop(Capture(name));
    }
    // Only absence of a crash or sanitizer fault is checked here; what these captures teach is not
    // asserted.
    SUCCEED();
}

TEST(NameParse, DNSNamesAreCheckedAndLowerCased) {
    // ID 1, response, one question, one answer.
    const TBytes head = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    const auto message = [&](const TBytes& body) {
        TBytes m = head;
        m.insert(m.end(), body.begin(), body.end());
        return ParseDNSMessage(m);
    };
    // Ex.Com A IN, answer: pointer to the question name, A 192.0.2.7.
    const TBytes question = {2, 'E', 'x', 3, 'C', 'o', 'm', 0, 0, 1, 0, 1};
    TBytes ok = question;
    // 0xC0 12 is a compression pointer to offset 12, where the question name starts after the
    // 12-byte header. It is followed by type A, class IN, TTL 60 and a data length of 4.
    ok.insert(ok.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7});
    const auto parsed = message(ok);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->answers.size(), 1u);
    EXPECT_EQ(parsed->answers[0].owner, "ex.com");
    EXPECT_EQ(parsed->answers[0].addr, TIPAddr::Parse("192.0.2.7"));

    TBytes forward = question;  // a pointer to itself
    // The question fills offsets 12–23, so the answer's name starts at 24. A pointer to 24 refers
    // to itself.
    forward.insert(forward.end(), {0xC0, 24, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7});
    TBytes long_data = question;  // data length past the end
    // The data length is 5, but only four address bytes follow.
    long_data.insert(long_data.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 192, 0, 2, 7});
    // The single label holds a dot, so it cannot be told apart from two labels once the name is
    // written as text.
    TBytes dotted = {3, 'a', '.', 'b', 0, 0, 1, 0, 1};
    TBytes cut = question;
    // Drops the last byte of the question's class field.
    cut.resize(question.size() - 1);
    for (const TBytes& bad : {forward, long_data, dotted, cut}) EXPECT_FALSE(message(bad));
}

// Rules naming a domain match traffic to the addresses learned for it; an
// inverted one matches addresses with no name known.
TEST(DomainRules, MatchByLearnedNames) {
    test::TScratchDir scratch("domain_rules");
    TCoreDB db(scratch.Str() + "/data");
    TManualTickSource ticks(1000);
    TCoreDNSCache cache(ticks);
    TCoreRuleList rules(db, ticks);
    rules.SetDNSCache(&cache);
    {
        // The rule list's lock is held while the rules are added.
        TLockableGuard guard(rules);
        for (const auto& [name, inverted] :
             std::vector<std::pair<std::string, bool>>{{"mullvad", false}, {"unnamed", true}}) {
            auto rule = std::make_unique<TCoreRuleItem>();
            rule->SetName(name);
            rule->SetEnabled(true);
            rule->SetDirection(TRuleDirection::rdOut);
            rule->DstAddr().SetAddrType(TRuleAddrType::atDomainName);
            rule->DstAddr().SetAsString("mullvad.net");
            rule->DstAddr().SetInverted(inverted);
            rules.AddRule(std::move(rule));
        }
    }
    // Once rules naming a domain exist, the cache is expected to report that it is wanted.
    EXPECT_TRUE(cache.Wanted());
    for (const TBytes& frame : Capture("mullvad_dns.pcap")) {
        cache.SnoopFrame(DecodeFrame(frame, 2), frame);
    }
    const auto found = [&](const std::string& dst) {
        TTestFrame frame;
        frame.dst = dst;
        const TBytes bytes = frame.Build();
        TLockableGuard guard(rules);
        TCoreRuleStreamItem* stream = nullptr;
        const int index = rules.FindRule(frame.Decode(), bytes, stream);
        // FindRule returns a negative index when no rule matches.
        return index < 0 ? std::string("-") : rules.Items(index)->Name();
    };
    EXPECT_EQ(found("45.83.223.209"), "mullvad");
    EXPECT_EQ(found("98.143.146.7"), "unnamed");
}

}  // namespace
}  // namespace qb
