// Rule matching with address groups and domain names, and the cost of reading
// a DNS answer. FindRule over 1,000 rules for frames no rule takes (a full
// scan; misses are never cached): 100 rules name a group of 1,000 addresses
// (names 1) or of 1,000 ranges of 256 addresses (names 2) and 100 name a
// domain, against the same list with single addresses in their place. "cold"
// moves the clock every frame, so the groups look the address up in their
// tables instead of answering from their per-tick cache. IndexBuild: the
// tables of one group of 1,000 addresses or ranges, built again as the first
// lookup after a change does. SnoopAnswer: one query and its answer (a CNAME
// and an A record) through the name cache.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/Frame.h"
#include "core/policy/DNS.h"
#include "core/policy/GroupIndex.h"
#include "core/policy/Groups.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::string Addr(const char* prefix, int i) {
    return prefix + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

class TNameBench {
public:
    // names: 0 plain list, 1 groups of single addresses, 2 groups of ranges.
    explicit TNameBench(int names) {
        std::string tmpl = (fs::temp_directory_path() / "qb_name_bench_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        db_ = std::make_unique<TCoreDB>(root_ + "/data");
        {
            TSQLiteLockGuard lock(*db_);
            db_->ExecSQL("PRAGMA synchronous = OFF");
        }
        dns_ = std::make_unique<TCoreDNSCache>(ticks_);
        groups_ = std::make_unique<TCoreGroupList>(*db_);
        rules_ = std::make_unique<TCoreRuleList>(*db_, ticks_);
        rules_->SetGroups(groups_.get());
        rules_->SetDNSCache(dns_.get());
        TLockableGuard guard(*rules_);
        for (int i = 0; i < 1000; ++i) {
            auto rule = std::make_unique<TCoreRuleItem>();
            rule->SetName("r" + std::to_string(i));
            rule->SetEnabled(true);
            TRuleAddr& dst = rule->DstAddr();
            if (names != 0 && i % 10 == 0) {
                auto group = std::make_unique<TCoreGroupItem>();
                group->SetName("g" + std::to_string(i));
                FillGroup(*group, names == 2);
                dst.SetAddrType(TRuleAddrType::atGroup);
                dst.SetGroupID(groups_->AddItemLocked(std::move(group))->ID());
            } else if (names != 0 && i % 10 == 1) {
                dst.SetAddrType(TRuleAddrType::atDomainName);
                dst.SetAsString("d" + std::to_string(i) + ".example.com");
            } else {
                dst.SetAddrType(TRuleAddrType::atSingleIPv4);
                dst.SetAsString(Addr("10.1.", i));
            }
            rules_->AddRule(std::move(rule));
        }
        frame_.flags = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;
        frame_.direction = 1;
        frame_.SetEtherTypeValue(kEtherTypeIPv4);
        frame_.ip_proto = kIPProtoTCP;
        frame_.src_ip_addr = TIPAddr::Parse("10.0.0.5");
        frame_.dst_ip_addr = TIPAddr::Parse("172.16.0.1");
        frame_.src_port_num = 40000;
        frame_.dst_port_num = 80;
    }
    // 1,000 single addresses, or 1,000 ranges 10.2.0.0/24 ... 10.5.231.0/24.
    static void FillGroup(TCoreGroupItem& group, bool ranges) {
        for (int e = 0; e < 1000; ++e) {
            auto entry = std::make_unique<TGroupAddrItem>();
            if (ranges) {
                const std::string net =
                    "10." + std::to_string(2 + e / 256) + "." + std::to_string(e % 256) + ".";
                entry->SetAddrType(TRuleAddrType::atRangeIPv4);
                entry->SetAsString(net + "0," + net + "255");
            } else {
                entry->SetAddrType(TRuleAddrType::atSingleIPv4);
                entry->SetAsString(Addr("10.2.", e));
            }
            group.Items().Add(std::move(entry));
        }
    }

    ~TNameBench() {
        rules_.reset();
        groups_.reset();
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    TManualTickSource ticks_{1000};
    std::string root_;
    std::unique_ptr<TCoreDB> db_;
    std::unique_ptr<TCoreDNSCache> dns_;
    std::unique_ptr<TCoreGroupList> groups_;
    std::unique_ptr<TCoreRuleList> rules_;
    TFrameInfo frame_;
};

// names: 0 plain list, 1 with groups of addresses and domains, 2 with groups
// of ranges and domains; cold: clock moves each frame.
void BM_FindRuleMiss(benchmark::State& state) {
    TNameBench bench(static_cast<int>(state.range(0)));
    const bool cold = state.range(1) != 0;
    TCoreRuleList& rules = *bench.rules_;
    TLockableGuard guard(rules);
    TCoreRuleStreamItem* stream = nullptr;
    for (auto _ : state) {
        if (cold) bench.ticks_.Advance();
        benchmark::DoNotOptimize(rules.FindRule(bench.frame_, {}, stream));
    }
}
BENCHMARK(BM_FindRuleMiss)
    ->ArgNames({"names", "cold"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1});

// ranges: 0 single addresses, 1 ranges.
void BM_IndexBuild(benchmark::State& state) {
    TCoreGroupItem group;
    TNameBench::FillGroup(group, state.range(0) != 0);
    TGroupAddrIndex index;
    for (auto _ : state) {
        index.Build(group.Items());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_IndexBuild)->ArgName("ranges")->Arg(0)->Arg(1);

// An Ethernet/IPv4/UDP frame with `dns` as its payload.
std::vector<uint8_t> UdpFrame(const char* src, const char* dst, uint16_t sport, uint16_t dport,
                              const std::vector<uint8_t>& dns) {
    std::vector<uint8_t> f(14, 0);
    f[12] = 0x08;
    const size_t ip_length = 20 + 8 + dns.size();
    const uint32_t s = TIPAddr::Parse(src).V4Addr();
    const uint32_t d = TIPAddr::Parse(dst).V4Addr();
    const uint8_t ip[20] = {0x45,
                            0,
                            static_cast<uint8_t>(ip_length >> 8),
                            static_cast<uint8_t>(ip_length),
                            0,
                            0,
                            0x40,
                            0,
                            64,
                            17,
                            0,
                            0};
    f.insert(f.end(), ip, ip + 20);
    std::memcpy(f.data() + 26, &s, 4);
    std::memcpy(f.data() + 30, &d, 4);
    const size_t udp_length = 8 + dns.size();
    const uint8_t udp[8] = {static_cast<uint8_t>(sport >> 8),
                            static_cast<uint8_t>(sport),
                            static_cast<uint8_t>(dport >> 8),
                            static_cast<uint8_t>(dport),
                            static_cast<uint8_t>(udp_length >> 8),
                            static_cast<uint8_t>(udp_length),
                            0,
                            0};
    f.insert(f.end(), udp, udp + 8);
    f.insert(f.end(), dns.begin(), dns.end());
    return f;
}

void BM_SnoopAnswer(benchmark::State& state) {
    TManualTickSource ticks(1000);
    TCoreDNSCache cache(ticks);
    // shop.example.com A?; answer CNAME edge.cdn.test, A 192.0.2.7.
    const std::vector<uint8_t> question = {
        0, 1,   0x01, 0x00, 0,   1,   0,   0,   0, 0,   0,   0,   4, 's', 'h', 'o', 'p',
        7, 'e', 'x',  'a',  'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0,   1,   0,   1};
    std::vector<uint8_t> answer = question;
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[7] = 2;
    const std::vector<uint8_t> records = {0xC0, 12,  0,   5,   0,   1,    0,   0,   1,   44,  0,
                                          15,   4,   'e', 'd', 'g', 'e',  3,   'c', 'd', 'n', 4,
                                          't',  'e', 's', 't', 0,   0xC0, 46,  0,   1,   0,   1,
                                          0,    0,   1,   44,  0,   4,    192, 0,   2,   7};
    answer.insert(answer.end(), records.begin(), records.end());
    const auto query_frame = UdpFrame("10.0.0.5", "10.0.0.53", 40000, 53, question);
    const auto answer_frame = UdpFrame("10.0.0.53", "10.0.0.5", 53, 40000, answer);
    const TFrameInfo query_info = DecodeFrame(query_frame, 1);
    const TFrameInfo answer_info = DecodeFrame(answer_frame, 2);
    cache.SnoopFrame(query_info, query_frame);
    cache.SnoopFrame(answer_info, answer_frame);
    if (cache.NameOf(TIPAddr::Parse("192.0.2.7")) != "shop.example.com") {
        state.SkipWithError("the answer was not learned");
        return;
    }
    for (auto _ : state) {
        cache.SnoopFrame(query_info, query_frame);
        cache.SnoopFrame(answer_info, answer_frame);
    }
}
BENCHMARK(BM_SnoopAnswer);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
