// A quota rule on real TCP through the core in the namespace lab (root only),
// set up and changed through qbctl as a console would: 10,000,000 B/s until
// the stream has moved 20 MiB in the hour, then 1,000,000 B/s; the slowed
// stream stays slowed after the core restarts, and a boost of 50 MiB lifts
// it again. The lab gets its own prefix (with the PID), uses only 10.77.x
// addresses and is removed in TearDown; only processes this test started are
// stopped, by their PID.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/QuotaBoosts.h"
#include "common/Quotas.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

class QuotaLabTest : public TCoreLabTest {
protected:
    bool RateChangedLogged(int at_least) { return CountEvents("Rate limit changed") >= at_least; }
};

TEST_F(QuotaLabTest, HourlyQuotaSlowsTheStreamAcrossARestartUntilABoost) {
    // The test takes about two minutes; a new hour would reset the quota.
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    if (local.tm_min >= 57)
        std::this_thread::sleep_for(std::chrono::seconds(61 * (60 - local.tm_min)));

    StartCore();
    StartIperfServer();

    TLabQuota quota;
    quota.SetName("hourly");
    quota.InitialRate().SetValues(10000000, 10000000);
    quota.ReducedRate().SetValues(1000000, 1000000);
    quota.Threshold().SetValues(20, 20);
    quota.SetPeriod(TQuotaPeriod::qpPerHour);
    quota.SetHours(1);
    const int64_t quota_id = Add("XmlAddQuota", quota, "XmlGetQuotas");
    ASSERT_NE(quota_id, 0);

    TCommonRuleItem rule = LabRule("lab", AdapterID("to-cli"), 0);
    rule.SetRateType(TRuleRateType::rtQuota);
    rule.SetQuotaID(static_cast<uint32_t>(quota_id));
    rule.RateValue().SetValues(10000000, 10000000);
    const int64_t rule_id = Add("XmlAddRule", rule, "XmlGetRules");
    ASSERT_NE(rule_id, 0);
    ASSERT_NE(rule.AdapterID(), 0u);

    // 10,000,000 B/s on the wire carries about 9.56 MB/s of TCP payload. Four
    // seconds move about 38 MiB, well past the 20 MiB.
    std::this_thread::sleep_for(2s);
    const double initial = Goodput(false, 4, 1);
    std::cout << "goodput under the initial rate: " << initial << " B/s\n";
    EXPECT_GE(initial, 9.2e6);
    EXPECT_LE(initial, 9.8e6);

    // The next quota pass (every 30 s) slows the stream down.
    ASSERT_TRUE(Eventually([&] { return RateChangedLogged(1); }, 40s));
    const double reduced = Goodput(false, 5, 2);
    std::cout << "goodput once the quota is used up: " << reduced << " B/s\n";
    EXPECT_GE(reduced, 0.90e6);
    EXPECT_LE(reduced, 0.98e6);

    // A restart brings the state back from the stored usage.
    StopCore();
    StartCore();
    std::this_thread::sleep_for(2s);
    const double restarted = Goodput(false, 5, 2);
    std::cout << "goodput after a restart: " << restarted << " B/s\n";
    EXPECT_GE(restarted, 0.90e6);
    EXPECT_LE(restarted, 0.98e6);

    // 50 MiB more for this hour: the usage (about 45 MiB) is under 70 MiB.
    TQuotaBoostItem boost;
    boost.Threshold().SetValues(50, 50);
    boost.SetComment("lab");
    Add("XmlAddQuotaBoost", boost, "",
        TQuotaBoostKey{static_cast<uint32_t>(rule_id), static_cast<uint32_t>(quota_id)}.Text());
    std::this_thread::sleep_for(2s);
    const double boosted = Goodput(false, 2, 1);
    std::cout << "goodput after a boost of 50 MiB: " << boosted << " B/s\n";
    EXPECT_GE(boosted, 9.2e6);
    EXPECT_LE(boosted, 9.8e6);
    EXPECT_TRUE(CoreRunning());
}

}  // namespace
}  // namespace qb
