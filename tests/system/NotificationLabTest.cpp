// A quota crossing on real TCP through the core in the namespace lab (root
// only) mails its notification: the test's SMTP server listens on the
// router namespace's loopback, where the core runs, and checks the mail's
// recipient, subject and body with its placeholders and query filled in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "SmtpServer.h"
#include "common/Notifications.h"
#include "common/Quotas.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

class NotificationLabTest : public TCoreLabTest {
protected:
    // The SMTP server, made on a thread that entered the router's network
    // namespace: its socket lives there, on the loopback the core sees.
    std::unique_ptr<test::TSmtpServer> ServerInRouter() {
        std::unique_ptr<test::TSmtpServer> server;
        std::thread maker([&] {
            const int ns = ::open(("/var/run/netns/" + Ns("rtr")).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0) return;
            if (::setns(ns, CLONE_NEWNET) == 0) server = std::make_unique<test::TSmtpServer>();
            ::close(ns);
        });
        maker.join();
        return server;
    }
};

TEST_F(NotificationLabTest, AQuotaCrossingMailsTheFilledInNotification) {
    const std::unique_ptr<test::TSmtpServer> smtp = ServerInRouter();
    ASSERT_TRUE(smtp && smtp->Bound());
    StartCore();
    StartIperfServer();

    TCommonSettings settings;
    settings.Email().SetEnabled(true);
    settings.Email().SetServName(smtp->Address());
    settings.Email().SetFromAddr("gateway@lab.test");
    settings.Email().SetFromName("Lab gateway");
    Add("XmlSetSettings", settings, "");

    TCommonNotificationItem exceeded;
    exceeded.SetName("exceeded");
    exceeded.SetNotificationType(TNotificationType::ntQuotaExceeded);
    exceeded.SetSubject("Kontingent überschritten");
    exceeded.SetBodyText(
        "Rule {RULE_NAME}, stream {STREAM_ADDR}: {OLD_RATE} -> {NEW_RATE}\n"
        "Quota {QUOTA_TOTAL}, used {QUOTA_USED}, left {QUOTA_LEFT}\n"
        "Page {WEBINFO_PATH}\n"
        "Quotas: `SELECT COUNT(*) AS N FROM QUOTA`");
    const int64_t notification_id = Add("XmlAddNotification", exceeded, "XmlGetNotifications");
    ASSERT_NE(notification_id, 0);

    TLabQuota quota;
    quota.SetName("small");
    quota.InitialRate().SetValues(10000000, 10000000);
    quota.ReducedRate().SetValues(1000000, 1000000);
    quota.Threshold().SetValues(5, 5);
    quota.SetPeriod(TQuotaPeriod::qpPerHour);
    quota.SetHours(1);
    const int64_t quota_id = Add("XmlAddQuota", quota, "XmlGetQuotas");
    ASSERT_NE(quota_id, 0);

    TCommonRuleItem rule = LabRule("lab user", AdapterID("to-cli"), 0);
    rule.SetRateType(TRuleRateType::rtQuota);
    rule.SetQuotaID(static_cast<uint32_t>(quota_id));
    rule.RateValue().SetValues(10000000, 10000000);
    rule.SetUserPassword("pw&1");
    rule.SetUserEmail("user@lab.test");
    rule.Notifications().Ids().Add(static_cast<uint32_t>(notification_id));
    ASSERT_NE(Add("XmlAddRule", rule, "XmlGetRules"), 0);

    // Three seconds at the initial rate move far more than 5 MiB; the next
    // quota pass (every 30 s) slows the stream and queues the mail.
    TIperfRun run;
    run.receiver_intervals = false;
    ASSERT_EQ(RunIperf(run).exit_code, 0);
    ASSERT_TRUE(smtp->WaitForMails(1, 45s)) << "no mail arrived";

    const test::TReceivedMail mail = smtp->Mails()[0];
    EXPECT_EQ(mail.from, "gateway@lab.test");
    EXPECT_EQ(mail.rcpts, std::vector<std::string>{"user@lab.test"});
    EXPECT_EQ(test::MailHeader(mail.data, "Subject"), "Kontingent überschritten");
    const std::string body = test::MailBody(mail.data);
    // The untracked stream's text is "---"; rates and sizes in the settings'
    // formats (binary megabytes).
    EXPECT_NE(body.find("Rule lab user, stream ---: 9.54 MB/s -> 0.95 MB/s\r\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("Quota 5 MB, used "), std::string::npos) << body;
    EXPECT_NE(body.find(", left 0%\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Page ?user=lab%20user&pass=pw%261\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Quotas: N 1\r\n\r\n"), std::string::npos) << body;
    EXPECT_EQ(smtp->Mails().size(), 1u) << "one crossing, one mail";
}

}  // namespace
}  // namespace qb
