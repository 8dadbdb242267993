// Host names of the streams of IP-tracking rules: looked up outside the rule
// list lock, stored in every stream of the address, an address's own text
// taken as no name, and looked up again only once the name is old.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "core/RuleTestFrame.h"
#include "core/policy/HostNames.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"

namespace qb {
namespace {

TEST(HostNames, PassesNameTheStreamsOfTrackingRules) {
    test::TScratchDir scratch("host_names");
    TCoreDB db(scratch.Str() + "/data");
    TManualTickSource ticks(1000);
    TCoreRuleList rules(db, ticks);
    {
        TLockableGuard guard(rules);
        // 10.0.1.x goes to an untracked rule, everything else is tracked.
        for (const auto tracking : {TRuleTracking::rtNone, TRuleTracking::rtSrcIPAddr}) {
            auto rule = std::make_unique<TCoreRuleItem>();
            rule->SetName(tracking == TRuleTracking::rtNone ? "untracked" : "by source");
            rule->SetEnabled(true);
            rule->SetTracking(tracking);
            if (tracking == TRuleTracking::rtNone) {
                rule->SrcAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
                rule->SrcAddr().SetAsString("10.0.1.1,10.0.1.9");
            }
            rules.AddRule(std::move(rule));
        }
        for (const std::string src : {"127.0.0.1", "10.0.0.5", "10.0.1.5"}) {
            TTestFrame frame;  // the same address at both ends
            frame.src = src;
            frame.dst = src;
            TCoreRuleStreamItem* stream = nullptr;
            ASSERT_GE(rules.FindRule(frame.Decode(), frame.Build(), stream), 0) << src;
        }
    }
    std::vector<std::string> asked;
    // The system resolver for the loopback address; every other address
    // comes back as its own text, as a resolver without a name answers.
    const auto lookup = [&asked](const TIPAddr& addr) -> std::optional<std::string> {
        asked.push_back(addr.AsString());
        if (addr == TIPAddr::Parse("127.0.0.1")) return ResolveHostName(addr);
        return addr.AsString();
    };
    TCoreHostNameResolver resolver(rules, {}, lookup, std::chrono::milliseconds(60'000),
                                   std::chrono::milliseconds(0));
    EXPECT_EQ(resolver.Pass(), 2);
    EXPECT_EQ(asked, (std::vector<std::string>{"10.0.0.5", "127.0.0.1"}));
    const auto names = [&] {
        TLockableGuard guard(rules);
        std::vector<std::string> result;
        for (const auto& rule : rules) {
            for (const TCoreRuleStreamItem* stream : rule->Streams().Values()) {
                result.push_back(stream->IPAddr().AsString() + "=" + stream->HostName());
            }
        }
        std::sort(result.begin(), result.end());
        return result;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"0.0.0.0=", "10.0.0.5=", "127.0.0.1=localhost"}));

    EXPECT_EQ(resolver.Pass(), 0);
    ticks.Advance(3'601);  // an hour without a name: asked again
    EXPECT_EQ(resolver.Pass(), 1);
    EXPECT_EQ(asked.back(), "10.0.0.5");
}

}  // namespace
}  // namespace qb
